// Message logic on every dialect: who sees which messages, the caller's own
// read and recycle-bin filters and state, the state walk of delete, restore
// and read, and the writes that keep or empty the stored columns.
#include "internal/app/bll/b_message.h"

#include <algorithm>
#include <cstdlib>
#include <regex>

#include "internal/app/model/model/role_store_for_test.h"
#include "json/json.h"
#include "service/reldb/typed.h"
#include "service/util/timex/timex.h"

namespace nb::internal::app::bll {
namespace {

namespace entitys = service::entitys;
namespace reldb = service::reldb;
namespace timex = service::util::timex;

// Fixture with one project, a root user, an administrator and three plain users. The models are
// kept beside the logic, so a test can rebuild the logic with another root name over the same
// data, or read rows without the logic's scope.
class MessageLogicTest : public model::testing::Store {
 protected:
  void SetUp() override {
    Store::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so without this check the
    // models would be built on a store that was not set up.
    if (HasFatalFailure()) return;
    messages = *model::Message::New(db);
    roles = *model::Role::New(db);
    logic = Build("root");
    AddUser("root");
    AddUser("admin", true);
    AddUser("u1");
    AddUser("u2");
    AddUser("u3");
  }

  Caller As(const std::string& user) {
    Caller c;
    c.Ctx = ctx;
    c.ProjectID = project;
    c.UserID = user;
    return c;
  }
  // Sends as root; the readers come from the "user" list of the JSON, not from the sender. The
  // assertions only leave this helper, not the calling test.
  void Send(const std::string& json) {
    entitys::MessageSchema doc;
    ASSERT_TRUE(json::Unmarshal(json, doc));
    auto r = logic->Create(As("root"), doc);
    ASSERT_TRUE(r) << r.error().Error();
  }
  static reldb::QueryOption Option(const std::string& json) {
    auto q = reldb::ParseQueryOption(json);
    EXPECT_TRUE(q) << q.error().Error();
    // A text that does not parse is reported above and then stands for an empty option.
    return q.value_or(reldb::QueryOption{});
  }
  // "id:isRead/isDelete" per document, sorted; "-" for a state not carried.
  std::vector<std::string> List(const std::string& user, const std::string& option = "{}",
                                std::int64_t* total = nullptr) {
    // Query rewrites the option in place, so each call parses its own.
    auto q = Option(option);
    auto r = logic->Query(As(user), q);
    EXPECT_TRUE(r) << user << ": " << r.error().Error();
    std::vector<std::string> out;
    // On an error total keeps the value the test gave it.
    if (!r) return out;
    if (total) *total = r->first;
    auto flag = [](const std::optional<bool>& b) { return b ? (*b ? "1" : "0") : "-"; };
    for (const auto& d : r->second) out.push_back(d.ID + ":" + flag(d.IsRead) + "/" + flag(d.IsDelete));
    // Makes the expected lists independent of the order the store returns.
    std::sort(out.begin(), out.end());
    return out;
  }
  // (isRead, isDelete) of the user's row; nullopt without one.
  std::optional<std::pair<bool, bool>> Row(const std::string& message, const std::string& user) {
    auto rows = messages->QueryReadDeleteStatus(ctx, project, user, {message});
    EXPECT_TRUE(rows) << rows.error().Error();
    if (!rows || rows->empty()) return std::nullopt;
    // A state without a value counts as false here, whereas List shows it as "-".
    return std::pair{rows->front().IsRead.value_or(false), rows->front().IsDelete.value_or(false)};
  }

  std::shared_ptr<Message> Build(const std::string& root) {
    auto l = Message::New({.MessageModel = messages, .RoleModel = roles, .RootUserName = root});
    EXPECT_TRUE(l) << l.error().Error();
    return l ? *l : nullptr;
  }

  std::shared_ptr<model::Message> messages;
  std::shared_ptr<model::Role> roles;
  std::shared_ptr<Message> logic;
};

using V = std::vector<std::string>;

// Message a is addressed to u1 and u2, b to u1, c to the administrator and d to nobody, which
// makes scope and own state tell apart in every list below.
TEST_P(MessageLogicTest, ScopeAndStateFiltersAreTheCallersOwn) {
  Send(R"({"id":"a","user":[{"id":"u1"},{"id":"u2"}]})");
  Send(R"({"id":"b","user":[{"id":"u1"}]})");
  Send(R"({"id":"c","user":[{"id":"admin"}]})");
  Send(R"({"id":"d"})");

  // Starts at -1 so that a 0 afterwards proves the count was answered.
  std::int64_t total = -1;
  EXPECT_EQ(List("u3", R"({"withCount":true})", &total), V{});
  EXPECT_EQ(total, 0);
  EXPECT_EQ(List("", R"({"withCount":true})", &total), V{}) << "the empty user is nobody";
  EXPECT_EQ(total, 0);
  // With the root name "" the empty caller id would equal it, so only the checks for an empty id
  // keep these answers empty.
  logic = Build("");
  EXPECT_EQ(List(""), V{}) << "not even without a configured root user";
  EXPECT_TRUE(logic->Get(As(""), "d")->ID.empty());
  logic = Build("root");

  EXPECT_EQ(List("u1", R"({"withCount":true})", &total), (V{"a:0/0", "b:0/0"}));
  EXPECT_EQ(total, 2);
  // The caller's own id condition and the scope both hold.
  EXPECT_EQ(List("u1", R"({"filter":{"id":"a"}})"), (V{"a:0/0"}));
  // u2's scope is {a}; an id filter on b narrows it to nothing and does not take its place.
  EXPECT_EQ(List("u2", R"({"filter":{"id":"b"}})"), V{});

  // Everything for root and administrators; state only where they are addressed.
  EXPECT_EQ(List("root"), (V{"a:-/-", "b:-/-", "c:-/-", "d:-/-"}));
  EXPECT_EQ(List("admin"), (V{"a:-/-", "b:-/-", "c:0/0", "d:-/-"}));
  // The administrator sees all four messages, but a state filter runs over the administrator's own
  // rows, and only c has one.
  EXPECT_EQ(List("admin", R"({"filter":{"isRead":false}})"), (V{"c:0/0"}));
  // Root has no row at all, so the state filter ends the query before the list is read.
  EXPECT_EQ(List("root", R"({"filter":{"isRead":false}})"), V{});

  // Leaves u1 with a read and not recycled, and b recycled but unread, so each filter in the table
  // picks a different side.
  ASSERT_TRUE(logic->Read(As("u1"), "a"));
  ASSERT_TRUE(logic->Delete(As("u1"), "b"));
  struct Case {
    const char* filter;
    V want;
  } cases[] = {
      {R"({"isRead":false})", {"b:0/1"}},
      {R"({"isRead":true})", {"a:1/0"}},
      {R"({"isDelete":true})", {"b:0/1"}},
      {R"({"isRead":true,"isDelete":false})", {"a:1/0"}},
      {R"({"isRead":true,"isDelete":true})", {}},
  };
  // In the last case each filter alone finds a message, a for isRead and b for isDelete, so the
  // empty result comes from joining both conditions and not from an early stop.
  for (const auto& c : cases)
    EXPECT_EQ(List("u1", std::string(R"({"filter":)") + c.filter + "}"), c.want) << c.filter;
  // u2's state of the same message is untouched.
  EXPECT_EQ(List("u2", R"({"filter":{"isRead":false}})"), (V{"a:0/0"}));
}

TEST_P(MessageLogicTest, ListsIdsUnlessColumnsAreProjectedAndGetShowsOnlyWhatTheCallerMaySee) {
  Send(R"({"id":"a","messageType":"通知","data":{"t":"hi"},"user":[{"id":"u1"}]})");

  // Without a projection the rows carry the id only, and root, having no row of its own, gets no
  // state either.
  auto q = Option("{}");
  auto ids = logic->Query(As("root"), q);
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->second.size(), 1u);
  EXPECT_EQ(json::Marshal(ids->second.front()).value_or(""), R"({"id":"a"})");
  auto p = Option(R"({"project":{"messageType":1,"data":1}})");
  auto cols = logic->Query(As("u1"), p);
  ASSERT_TRUE(cols);
  ASSERT_EQ(cols->second.size(), 1u);
  // The id comes back although the projection does not name it, and the state is added after the
  // read, so it needs no projection.
  EXPECT_EQ(json::Marshal(cols->second.front()).value_or(""),
            R"({"id":"a","messageType":"通知","data":{"t":"hi"},"isRead":false,"isDelete":false})");

  struct Case {
    const char* user;
    const char* id;
    std::string want;  // the document's JSON
  } cases[] = {
      {"u2", "a", "{}"},        // not addressed
      {"", "a", "{}"},          // nobody
      {"u1", "nosuch", "{}"},   // not there
      {"root", "nosuch", "{}"},
  };
  // Not addressed, nobody and unknown all give the same empty document with success, so the answer
  // does not tell a hidden message from a missing one.
  for (const auto& c : cases) {
    auto got = logic->Get(As(c.user), c.id);
    ASSERT_TRUE(got) << c.user << ": " << got.error().Error();
    EXPECT_EQ(json::Marshal(*got).value_or(""), c.want) << c.user << " " << c.id;
  }
  auto mine = logic->Get(As("u1"), "a");
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->MessageType, "通知");
  // Needs a flag that is present and false; an unset one would not be equal.
  EXPECT_EQ(mine->IsRead, std::optional<bool>(false));
  EXPECT_EQ(mine->IsDelete, std::optional<bool>(false));
  EXPECT_FALSE(mine->CreateTime.empty());
  auto root = logic->Get(As("root"), "a");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->ID, "a");
  // Tests the presence of the flags, not their values: root is no reader of this message.
  EXPECT_FALSE(root->IsRead || root->IsDelete);
}

TEST_P(MessageLogicTest, DeleteRestoreAndReadWalkTheReadersStates) {
  Send(R"({"id":"a","user":[{"id":"u1"},{"id":"u2"}]})");
  Send(R"({"id":"b","user":[{"id":"u1"}]})");

  ASSERT_TRUE(logic->Delete(As("u1"), "a"));
  EXPECT_EQ(Row("a", "u1"), std::pair(false, true));
  EXPECT_EQ(List("u1"), (V{"a:0/1", "b:0/0"})) << "still listed from the recycle bin";
  ASSERT_TRUE(logic->Restore(As("u1"), "a"));
  EXPECT_EQ(Row("a", "u1"), std::pair(false, false));
  // The message was restored just before, so the first of these two calls puts it back in the bin
  // and the second removes u1's row, leaving u2's alone.
  ASSERT_TRUE(logic->Delete(As("u1"), "a"));
  ASSERT_TRUE(logic->Delete(As("u1"), "a"));
  EXPECT_EQ(Row("a", "u1"), std::nullopt);
  EXPECT_EQ(Row("a", "u2"), std::pair(false, false));
  // With the row gone, u1 is no longer among those addressed.
  EXPECT_TRUE(logic->Get(As("u1"), "a")->ID.empty());
  EXPECT_EQ(logic->Get(As("root"), "a")->ID, "a") << "the message stays";
  // Nothing to restore or read any more, and no error.
  EXPECT_TRUE(logic->Restore(As("u1"), "a"));
  EXPECT_TRUE(logic->Read(As("u1"), "a"));
  EXPECT_EQ(Row("a", "u1"), std::nullopt);

  // u2 has a row for a but none for b; the batch passes over b without an error and leaves u1's
  // row of it unread.
  ASSERT_TRUE(logic->ReadBatch(As("u2"), {"a", "b"}));
  EXPECT_EQ(Row("a", "u2"), std::pair(true, false));
  EXPECT_EQ(Row("b", "u1"), std::pair(false, false)) << "only the caller's rows";
  EXPECT_TRUE(logic->ReadBatch(As("u2"), {}));

  // Delete looks the message up first, so an unknown or empty id is an error, unlike Restore and
  // Read above, which accept a message without a row.
  for (const char* id : {"nosuch", ""}) {
    auto r = logic->Delete(As("u1"), id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().StatusCode, 400);
    EXPECT_EQ(r.error().Code, errors::kCodeNotFound);
    EXPECT_EQ(r.error().Message, "资源不存在");
  }
}

TEST_P(MessageLogicTest, ReadQueryMarksExactlyThePageRead) {
  for (const char* id : {"m1", "m2", "m3"})
    Send(std::string(R"({"id":")") + id + R"(","user":[{"id":"u1"},{"id":"u2"}]})");
  // Three unread messages match and the limit is two: the count answers 3, while the sort by id
  // makes the page m1 and m2.
  auto q = Option(R"({"limit":2,"withCount":true,"sort":{"id":1},"filter":{"isRead":false}})");
  auto r = logic->ReadQuery(As("u1"), q);
  ASSERT_TRUE(r) << r.error().Error();
  EXPECT_EQ(r->first, 3);
  ASSERT_EQ(r->second.size(), 2u);
  EXPECT_FALSE(r->second[0].IsRead || r->second[0].IsDelete) << "answered without state";
  // m3 matched the filter but lay outside the page, so it stays unread.
  EXPECT_EQ(List("u1", R"({"filter":{"isRead":true}})"), (V{"m1:1/0", "m2:1/0"}));
  EXPECT_EQ(List("u2", R"({"filter":{"isRead":true}})"), V{});

  auto none = Option(R"({"withCount":true})");
  // u3 is addressed by nothing, so the page is empty and an empty id list is what gets marked
  // read.
  auto stranger = logic->ReadQuery(As("u3"), none);
  ASSERT_TRUE(stranger);
  EXPECT_EQ(stranger->first, 0);
}

TEST_P(MessageLogicTest, UpdateKeepsWhatTheBodyLacksAndReplaceEmptiesIt) {
  Send(R"({"id":"a","messageType":"通知","optType":"o","data":{"k":1,"j":2},"record":{"r":1}})");
  auto before = messages->Get(ctx, project, "a");
  // The creation time is compared at the end, so it has to be there from the start.
  ASSERT_TRUE(before && before->CreateTime);

  entitys::MessageSchema opt;
  opt.OptType = "x";
  ASSERT_TRUE(logic->Update(As("u1"), "a", opt));
  auto kept = messages->Get(ctx, project, "a");
  EXPECT_EQ(kept->OptType, std::optional<std::string>("x"));
  EXPECT_EQ(kept->MessageType, std::optional<std::string>("通知"));
  // The object is the one sent, though its keys come back in sorted order, j before k.
  EXPECT_EQ(kept->Data, std::optional<std::string>(R"({"j":2,"k":1})"));
  EXPECT_EQ(kept->Record, std::optional<std::string>(R"({"r":1})"));

  entitys::MessageSchema data;
  ASSERT_TRUE(json::Unmarshal(R"({"data":{"k":3}})", data));
  ASSERT_TRUE(logic->Update(As("u1"), "a", data));
  // A present data replaces the stored object whole: j is gone, not merged with the new k.
  EXPECT_EQ(messages->Get(ctx, project, "a")->Data, std::optional<std::string>(R"({"k":3})"));

  // The same document that changed one column through Update now empties the columns it lacks.
  ASSERT_TRUE(logic->Replace(As("u1"), "a", opt));
  auto replaced = messages->Get(ctx, project, "a");
  EXPECT_EQ(replaced->OptType, std::optional<std::string>("x"));
  EXPECT_FALSE(replaced->MessageType || replaced->Data || replaced->Record);
  // Compared in whole milliseconds, so a finer difference does not count.
  EXPECT_EQ(replaced->CreateTime->UnixNano() / 1'000'000, before->CreateTime->UnixNano() / 1'000'000);

  for (bool replace : {false, true}) {
    auto r = replace ? logic->Replace(As("u1"), "nosuch", opt) : logic->Update(As("u1"), "nosuch", opt);
    ASSERT_FALSE(r) << replace;
    EXPECT_EQ(r.error().Code, errors::kCodeNotFound) << replace;
  }
  auto q = Option(R"({"withCount":true})");
  // The count of 1 shows that neither call wrote a new message for the unknown id.
  EXPECT_EQ(logic->Query(As("root"), q)->first, 1) << "nothing inserted for an unknown id";

  entitys::MessageSchema fresh;
  ASSERT_TRUE(logic->Create(As("u1"), fresh));
  EXPECT_TRUE(std::regex_match(fresh.ID, std::regex("^[0-9a-f]{24}$"))) << fresh.ID;
}

// Date texts in the filter are local wall times: under +08:00 "2024-01-02"
// begins at 2024-01-01T16:00Z.
TEST_P(MessageLogicTest, CreationTimeTextsAreLocalTimes) {
  // The value is copied at once, because setenv may invalidate the pointer getenv returned.
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  ::setenv("TZ", "Asia/Shanghai", 1);
  // Puts the time zone back from a destructor, so it also happens when an assertion leaves the
  // test early; a variable that was unset before is unset again.
  struct Restore {
    std::string tz;
    bool had;
    ~Restore() { had ? ::setenv("TZ", tz.c_str(), 1) : ::unsetenv("TZ"); }
  } restore{saved, old != nullptr};

  Send(R"({"id":"late","user":[{"id":"u1"}]})");
  Send(R"({"id":"early","user":[{"id":"u1"}]})");
  auto at = [&](const std::string& id, std::int64_t day, std::int64_t hour) {
    entitys::Message m;
    m.CreateTime = timex::MakeTime(2024, 1, day, hour, 30, 0, 0, timex::Zone::Local());
    // Only createTime is written; the other fields of m are empty and must not reach the stored
    // message.
    auto r = reldb::UpdateByIDAs(*db, ctx, project, json::Value(id), m, reldb::Columns::Only({"createTime"}));
    ASSERT_TRUE(r) << r.error().Error();
  };
  // In UTC the two times are 15:30 and 16:30 on 1 January. Read as UTC, "2024-01-02" would lie
  // after both; read as local time it is 16:00Z and falls between them.
  at("late", 1, 23);   // 2024-01-01 23:30 local
  at("early", 2, 0);   // 2024-01-02 00:30 local

  EXPECT_EQ(List("u1", R"({"filter":{"createTime":{"$gte":"2024-01-02"}}})"), (V{"early:0/0"}));
  EXPECT_EQ(List("u1", R"({"filter":{"createTime":{"$lt":"2024-01-02 00:00:00"}}})"), (V{"late:0/0"}));
  // A text with only year and month is accepted too and starts before both messages.
  EXPECT_EQ(List("u1", R"({"filter":{"createTime":{"$gte":"2024-01"}}})"), (V{"early:0/0", "late:0/0"}));

  // The caller needs a message for this: for a user without any, the query would end as an empty
  // list before the time text is read.
  auto q = Option(R"({"filter":{"createTime":{"$gte":"word"}}})");
  auto bad = logic->Query(As("u1"), q);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().StatusCode, 400);
  EXPECT_EQ(bad.error().Code, kCodeBadTimeText);
}

// Runs each test above once per dialect, so the expected lists have to hold on all three
// databases.
INSTANTIATE_TEST_SUITE_P(Dialects, MessageLogicTest,
                         ::testing::Values(service::reldb::kSqlite, service::reldb::kPostgres,
                                           service::reldb::kMySQL),
                         model::testing::DialectName);

}  // namespace
}  // namespace nb::internal::app::bll
