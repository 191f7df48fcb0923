// The relation-key rewriting of list options, as JSON in and JSON out.
#include "internal/app/bll/b_relation_filter.h"

#include <gtest/gtest.h>

#include "json/json.h"

namespace nb::internal::app::bll {
namespace {

using service::reldb::QueryOption;

// The EXPECT checks record a failure without stopping, so a text that does not parse still gives
// back a default option.
QueryOption Option(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  QueryOption q;
  if (v) {
    EXPECT_TRUE(q.UnmarshalJSON(*v)) << text;
  }
  return q;
}

// Comparing text makes member order count: expectations list keys sorted, so "tableId" comes
// before "userId" although the input has them the other way round.
std::string Text(const json::Map& m) { return json::MarshalValue(json::Value(m)).value_or("?"); }

// The cases put relation keys at each level the rewrite visits: the top, an "$and" element, an
// "$or" inside it, and a top-level "$or". A text or operator object moves to the base key, while
// {"a":1} and [1] stay put yet still project the related id and name.
TEST(RelationKeys, BothPassesGiveTheExpectedOption) {
  // now is 1970-01-01T00:00:01Z, as the online rule writes it
  const json::Time now = json::Time::FromUnixNano(1'000'000'000, false);
  // Marshalled the same way as the result, so the expectations need not spell out how a time is
  // written.
  const std::string t = json::MarshalValue(json::Value(now)).value_or("?");
  const std::string notOff = R"({"$or":[{"off":false},{"off":{"$exists":false}}]})";
  // filter and project are strings because the online cases splice t and notOff into them.
  struct Case {
    const char* what;
    const char* in;
    std::string filter, project;
  } cases[] = {
      {"text moves to its base", R"({"filter":{"userId":"u1"}})", R"({"user":"u1"})",
       R"({"user.id":1,"user.name":1})"},
      {"operator object moves", R"({"filter":{"siteId":{"$in":["a","b"]}}})", R"({"site":{"$in":["a","b"]}})",
       R"({"site.id":1,"site.name":1})"},
      {"plain object and other kinds stay", R"({"filter":{"userId":{"a":1},"tableId":[1]}})",
       R"({"tableId":[1],"userId":{"a":1}})", R"({"table.id":1,"table.name":1,"user.id":1,"user.name":1})"},
      {"related key projected and kept", R"({"filter":{"user.name":"x"},"project":{"name":1}})",
       R"({"user.name":"x"})", R"({"name":1,"user.name":1})"},
      {"inside $and and its $or", R"({"filter":{"$and":[{"catalogId":"c","$or":[{"nodeId":"n"},{"site.x":1}]}]}})",
       R"({"$and":[{"$or":[{"node":"n"},{"site.x":1}],"catalog":"c"}]})",
       R"({"catalog.id":1,"catalog.name":1,"node.id":1,"node.name":1,"site.x":1})"},
      {"inside $or", R"({"filter":{"$or":[{"modelId":{"$ne":"m"}},{"x":1}]}})",
       R"({"$or":[{"model":{"$ne":"m"}},{"x":1}]})", R"({"model.id":1,"model.name":1})"},
      {"online true", R"({"filter":{"$or":[{"online":true}]}})",
       R"({"$or":[{"timeoutTime":{"$gte":)" + t + "}}," + notOff + "]}", "{}"},
      {"online false", R"({"filter":{"$or":[{"online":false,"a":1}]}})",
       R"({"$or":[{"a":1},)" + notOff + R"(,{"$or":[{"timeoutTime":{"$lt":)" + t +
           R"(}},{"timeoutTime":{"$exists":false}}]}]})",
       "{}"},
      {"online as text is left alone", R"({"filter":{"$or":[{"online":"yes"}]}})", R"({"$or":[{"online":"yes"}]})",
       "{}"},
  };
  for (const auto& c : cases) {
    auto q = Option(c.in);
    auto r = RewriteRelationKeys(q, RelationKeys{}, now);
    ASSERT_TRUE(r) << c.what << ": " << r.error().Error();
    EXPECT_EQ(Text(q.Filter), c.filter) << c.what;
    EXPECT_EQ(Text(q.Project), c.project) << c.what;
  }
}

// Under a time key the "$gte" text becomes a time and the number 5 stays a number.
TEST(RelationKeys, TimeTextsBecomeTimesOrFail) {
  auto q = Option(R"({"filter":{"createTime":{"$gte":"2024-01-02 03:04:05","$lt":5},"other":{"$gte":"x"}}})");
  ASSERT_TRUE(RewriteRelationKeys(q, RelationKeys{}, json::Time::Now()));
  EXPECT_NE(q.Filter["createTime"].find("$gte")->if_time(), nullptr);
  EXPECT_EQ(q.Filter["createTime"].find("$lt")->get_int(), std::optional<std::int64_t>(5));
  EXPECT_EQ(*q.Filter["other"].find("$gte"), json::Value("x")) << "only the time keys";
  // Month 13 is no date, so the rewrite must fail instead of passing the text on.
  auto bad = Option(R"({"filter":{"modifyTime":{"$gte":"2024-13-01"}}})");
  auto r = RewriteRelationKeys(bad, RelationKeys{}, json::Time::Now());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().StatusCode, 400);
  EXPECT_EQ(r.error().Code, kCodeRelationTime);
}

// tableId is listed in idOnly, so it projects "table.id" without "table.name".
TEST(RelationKeys, IdOnlyKeysAndTheHook) {
  RelationKeys keys;
  keys.idOnly = {"tableId"};
  // The hook moves the value to "data" and erases its own key, which the rewriter allows for by
  // looking the key up again. Answering true skips the default move, so no "node" member or
  // projection appears.
  keys.onKey = [](const std::string& key, json::Value& value, json::Map& filter) {
    if (key != "nodeId") return false;
    filter["data"] = std::move(value);
    filter.erase("nodeId");
    return true;
  };
  auto q = Option(R"({"filter":{"tableId":"t","nodeId":"n"}})");
  ASSERT_TRUE(RewriteRelationKeys(q, keys, json::Time::Now()));
  EXPECT_EQ(Text(q.Filter), R"({"data":"n","table":"t"})");
  EXPECT_EQ(Text(q.Project), R"({"table.id":1})");
}

}  // namespace
}  // namespace nb::internal::app::bll
