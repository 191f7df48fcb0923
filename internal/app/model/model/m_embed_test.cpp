/*
 * Pins down how listed rows get their related objects: key matching, the split of a projection,
 * the collecting of ids, the single read per kind and the final replacement. The tests follow the
 * order a listing works in, from UnderKey and Split through IDSet and ReadOnce to Projected and
 * EmbedByID. No database is involved, since the read is a lambda that records the option it was
 * given. Results are compared as JSON text, whose members come out sorted by key.
 */
#include "internal/app/model/model/m_embed.h"

#include <gtest/gtest.h>

namespace nb::internal::app::model {
namespace {

// A value that cannot be marshalled becomes "?", so the comparison fails visibly instead of
// reading an absent result.
std::string Text(const json::Value& v) { return json::MarshalValue(v).value_or("?"); }
std::string Text(const json::Map& m) { return Text(json::Value::Object(m)); }

// A text that is no JSON object marks the test failed and gives an empty map, so nothing absent is
// dereferenced.
json::Map Obj(const std::string& text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v && v->if_map()) << text;
  return v && v->if_map() ? *v->if_map() : json::Map{};
}

TEST(Embed, UnderKeyMatchesTheNameOrAPathBelowItFromTheStart) {
  struct Case {
    const char* key;
    const char* name;
    bool under;
  } cases[] = {
      {"creator", "creator", true},          {"creator.name", "creator", true},
      {"creator.a.b", "creator", true},      {"creators", "creator", false},
      {"creatorname", "creator", false},     {"x.creator", "creator", false},
      {"x.creator.name", "creator", false},  {"tableData.user.name", "user", false},
      {"confirmUser.name", "user", false},   {"user", "confirmUser", false},
      {"table", "tableData", false},         {"tableData.id", "table", false},
      {"", "creator", false},
  };
  for (const auto& c : cases) EXPECT_EQ(UnderKey(c.key, c.name), c.under) << c.key << " under " << c.name;
}

// "table.schema" alone is enough to ask for "table" and to select its column tableId in own, while
// "department" has no column and leaves no trace there.
TEST(Embed, SplitSendsEachKeyToItsRelationWithDefaultsAndColumn) {
  const Relation relations[] = {{"creator", "creator", {"id", "name"}},
                                {"table", "tableId", {"id", "title"}},
                                {"tableData", "tableData", {}},
                                {"department", "", {"id", "name"}}};
  auto s = Split(Obj(R"({"creator":1,"creator.email":1,"table.schema":0,"tableData":1,
                         "department.fullName":1,"title":1,"creators":1})"),
                 relations);
  // own: the unmatched keys as they are, the asked relations' columns
  EXPECT_EQ(Text(s.own), R"({"creator":1,"creators":1,"tableData":1,"tableId":1,"title":1})");
  EXPECT_EQ(Text(s.Fields("creator")), R"({"email":1,"id":1,"name":1})");
  // The caller's 0 for schema survives beside the defaults, which come in as 1.
  EXPECT_EQ(Text(s.Fields("table")), R"({"id":1,"schema":0,"title":1})");
  EXPECT_TRUE(s.Asked("tableData"));
  EXPECT_EQ(Text(s.Fields("tableData")), "{}") << "a bare relation without defaults asks no field";
  EXPECT_EQ(Text(s.Fields("department")), R"({"fullName":1,"id":1,"name":1})");
  EXPECT_FALSE(s.Asked("nosuch"));
  EXPECT_EQ(Text(s.Fields("nosuch")), "{}");

  auto none = Split({}, relations);
  EXPECT_TRUE(none.own.empty());
  EXPECT_TRUE(none.asked.empty());
}

TEST(Embed, IDsAreKeptOnceInOrderAndReadOnceWithIn) {
  IDSet ids;
  for (const char* id : {"b", "a", "", "b", "c", "a"}) ids.Add(std::string_view(id));
  // The number 5 and the null pointer add nothing; only the text "d" joins b, a and c.
  json::Value number(std::int64_t{5}), text("d");
  ids.Add(&number);
  ids.Add(&text);
  ids.Add(static_cast<const json::Value*>(nullptr));
  EXPECT_EQ(ids.ids(), (std::vector<std::string>{"b", "a", "c", "d"}));

  int reads = 0;
  std::string filter, project;
  auto read = [&](service::reldb::QueryOption q) -> errors::Result<ObjectsByID> {
    ++reads;
    filter = Text(q.Filter);
    project = Text(q.Project);
    ObjectsByID out;
    out["a"] = json::Value("A");
    return out;
  };
  auto got = ReadOnce<ObjectsByID>(ids, Obj(R"({"name":1})"), read);
  ASSERT_TRUE(got);
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(filter, R"({"id":{"$in":["b","a","c","d"]}})");
  EXPECT_EQ(project, R"({"name":1})");

  // The counter still stands at 1 from the first read, which shows that the lambda was not called
  // again.
  auto nothing = ReadOnce<ObjectsByID>(IDSet{}, Obj(R"({"name":1})"), read);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
  EXPECT_EQ(reads, 1) << "an empty id set reads nothing";

  auto failing = ReadOnce<ObjectsByID>(
      ids, {}, [](service::reldb::QueryOption) -> errors::Result<ObjectsByID> {
        return errors::Err(errors::New("read refused"));
      });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().Error(), "read refused") << "a failed read answers its error";
}

TEST(Embed, ObjectsReplaceTheIdsTheyStandFor) {
  ObjectsByID users;
  // "id" stays although the fields do not name it; email is empty, phone is null and password is
  // not asked for, so all three go.
  users["a"] = Projected(Obj(R"({"id":"a","name":"Ann","email":"","phone":null,"password":"h"})"),
                         Obj(R"({"name":1,"email":1,"phone":1})"));
  EXPECT_EQ(Text(users["a"]), R"({"id":"a","name":"Ann"})") << "empty and unnamed members left out";
  // Only "a" has an object. "gone" was not read and keeps its text, the number 3 is no id, and the
  // absent "missing" must not appear as a new member.
  json::Map rec = Obj(R"({"creator":"a","modifyUser":"gone","n":3})");
  EmbedByID(rec, "creator", users);
  EmbedByID(rec, "modifyUser", users);
  EmbedByID(rec, "n", users);
  EmbedByID(rec, "missing", users);
  EXPECT_EQ(Text(rec), R"({"creator":{"id":"a","name":"Ann"},"modifyUser":"gone","n":3})");
}

}  // namespace
}  // namespace nb::internal::app::model
