// In-app messages through the running server: the built `core` on SQLite,
// PostgreSQL and MariaDB, reached with a real HTTP client and checked in the
// database it writes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <regex>

#include "service/entitys/backup.h"
#include "service/entitys/user.h"
#include "service/reldb/typed.h"
#include "tests/support/core_http.h"

namespace {

namespace fs = std::filesystem;
namespace reldb = nb::service::reldb;
namespace entitys = nb::service::entitys;
namespace support = nb::tests::support;
using nb::json::Value;

// Seed does not create this user, yet its token is accepted for sending, and the tests expect it
// to see every message whether or not it is an addressee.
constexpr const char* kRoot = "rootadmin";

// Each test acts on the server over HTTP and then checks both the reply and the database. Rows,
// Stored and Messages read the tables directly through reldb, so a reply that reports success
// without the matching stored change still fails. Every test but the first calls Seed before its
// first request.
class MessageHttp : public nb::tests::CoreHttpTest {
 protected:
  bool SharesCore() const override { return true; }
  // The tests reuse ids such as m1 and compare exact counts, so each one has to start with no
  // messages left in its project.
  void SetUp() override { Start("msg"); }

  // Users of the project; "admin" is an administrator.
  void Seed() {
    std::vector<entitys::User> users;
    for (const char* id : {"u1", "u2", "u3", "admin"}) {
      entitys::User u;
      u.ID = id;
      u.Name = id;
      if (std::string(id) == "admin") u.IsSuper = true;
      users.push_back(u);
    }
    // Written straight to the database, not through the server. A failed ASSERT here leaves only
    // Seed; the calling test records the failure and carries on.
    auto r = reldb::InsertAs(Db(), ctx, project, users);
    ASSERT_TRUE(r) << r.error().Error();
  }

  // The option is JSON and has to be escaped to survive as one query parameter. An empty user
  // sends an empty token; path lets the same helper reach /message/read.
  support::Reply List(const std::string& user, const std::string& option, const std::string& path = "/message") {
    return Do("GET", path + "?query=" + support::Escape(option), "", user.empty() ? "" : Token(user));
  }
  // The new message's id; addressed to the listed users.
  std::string Send(const std::string& body) {
    // Sent as root. A refused request is recorded by EXPECT but does not stop the test, and the id
    // comes back as an empty string if the reply holds none.
    auto r = Do("POST", "/message", body, Token(kRoot));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["InsertedID"].get_string().value_or("");
  }
  // "user:isRead/isDelete" of the message's rows, sorted.
  std::vector<std::string> Rows(const std::string& messageId) {
    reldb::QueryOption q;
    q.Filter["messageId"] = Value(messageId);
    std::vector<entitys::MessageStatus> rows;
    auto r = reldb::FindManyAs(Db(), ctx, project, q, rows);
    EXPECT_TRUE(r) << r.error().Error();
    std::vector<std::string> out;
    // An unset flag is shown as 1, so an expected "u1:0/0" proves that both flags were stored as
    // false and not left null.
    for (const auto& s : rows)
      out.push_back(s.UserId + ":" + (s.IsRead.value_or(true) ? "1" : "0") + "/" +
                    (s.IsDelete.value_or(true) ? "1" : "0"));
    // The query asks for no order, so sorting is what makes the result comparable on all three
    // databases.
    std::sort(out.begin(), out.end());
    return out;
  }
  // If the lookup fails, the failure is recorded and the caller gets a default Message with its
  // optional fields unset.
  entitys::Message Stored(const std::string& id) {
    entitys::Message m;
    auto r = reldb::FindByIDAs(Db(), ctx, project, Value(id), m);
    EXPECT_TRUE(r) << r.error().Error();
    return m;
  }
  std::int64_t Messages() {
    auto n = reldb::CountAs<entitys::Message>(Db(), ctx, project, {});
    EXPECT_TRUE(n) << n.error().Error();
    // A failed count gives -1, which can't equal an expected number of messages.
    return n.value_or(-1);
  }

  const nb::logger::Context ctx;
};

using V = std::vector<std::string>;

// Seed is deliberately absent here: calling it would write to the project before the server does.
TEST_P(MessageHttp, CreateMakesTheTablesAndAddressesTheUserListAllOrNothing) {
  // Nothing of the project exists yet: the first write makes its tables.
  auto made = Do("POST", "/message",
                 R"({"messageType":"通知","data":{"t":"hi"},"user":[{"id":"u1"},{"id":"u2"}],"userIds":["u3"]})",
                 Token(kRoot));
  ASSERT_EQ(made.status, 200) << made.body;
  std::string id = made.json()["InsertedID"].get_string().value_or("");
  // The body carried no id, so the server has to make one: 24 lowercase hex digits.
  EXPECT_TRUE(std::regex_match(id, std::regex("^[0-9a-f]{24}$"))) << made.body;
  EXPECT_EQ(Messages(), 1);
  // Only the "user" list creates rows; u3 from "userIds" gets none. The parentheses keep the macro
  // from splitting the braced list at its comma.
  EXPECT_EQ(Rows(id), (V{"u1:0/0", "u2:0/0"}));
  EXPECT_EQ(Stored(id).Data, std::optional<std::string>(R"({"t":"hi"})"));

  struct Case {
    const char* what;
    const char* body;
    const char* message;  // nullptr: not checked
  } refused[] = {
      {"an addressee without id", R"({"id":"m2","user":[{"id":"u1"},{"id":""}]})", "用户id为空"},
      {"the same user twice", R"({"id":"m3","user":[{"id":"u1"},{"id":"u1"}]})", nullptr},
  };
  for (const auto& c : refused) {
    auto r = Do("POST", "/message", c.body, Token(kRoot));
    EXPECT_EQ(r.status, 400) << c.what << ": " << r.body;
    EXPECT_EQ(r.code(), 120020016) << c.what << ": " << r.body;
    if (c.message) {
      EXPECT_EQ(r.message(), c.message) << c.what;
    }
  }
  EXPECT_EQ(Messages(), 1);
  EXPECT_EQ(Rows("m2"), V{});
  EXPECT_EQ(Rows("m3"), V{});

  auto anon = Do("POST", "/message", R"({"id":"m4"})", "");
  EXPECT_EQ(anon.status, 401) << anon.body;
  EXPECT_EQ(anon.code(), 100010002);
  // The token is valid, so the refusal comes from the cut-off JSON and not from authentication.
  auto broken = Do("POST", "/message", R"({"id":)", Token(kRoot));
  EXPECT_EQ(broken.status, 400) << broken.body;
  EXPECT_EQ(broken.code(), 100020001);
  EXPECT_EQ(Messages(), 1);
}

TEST_P(MessageHttp, TheTwoReadsRunForNobodyWithoutAUsableTokenAndTheRestRefuse) {
  Seed();
  std::string id = Send(R"({"data":{"t":"hi"},"user":[{"id":"u1"}]})");
  // Same user, but the token is issued for a different project name, so u1's message must stay
  // hidden from it.
  const std::string other = tokens.Of("u1", project + "x");
  // This token also names another project, but its type makes the server accept it here as u1.
  const std::string platform = tokens.Of("u1", "elsewhere", nb::service::pkg::auth::kTokenTypeSpm);

  struct Reader {
    const char* what;
    std::string token;
  } nobody[] = {{"no token", ""}, {"a bad token", "not-a-token"}, {"another project's token", other}};
  // The two reads answer 200 with an empty list or object where the other routes answer 401, so
  // these callers can't tell that the message exists.
  for (const auto& r : nobody) {
    auto list = Do("GET", "/message?query=" + support::Escape(R"({"withCount":true})"), "", r.token);
    EXPECT_EQ(list.status, 200) << r.what << ": " << list.body;
    EXPECT_EQ(list.body, "[]") << r.what;
    EXPECT_EQ(list.header("count"), "0") << r.what;
    auto one = Do("GET", "/message/" + id, "", r.token);
    EXPECT_EQ(one.status, 200) << r.what << ": " << one.body;
    EXPECT_EQ(one.body, "{}") << r.what;
  }
  // The same reads with u1's token, and with a platform token of u1 on this project.
  for (const std::string& token : {Token("u1"), platform}) {
    auto list = Do("GET", "/message?query=" + support::Escape(R"({"withCount":true})"), "", token);
    EXPECT_EQ(list.header("count"), "1") << list.body;
    EXPECT_EQ(Do("GET", "/message/" + id, "", token).json()["id"], Value(id));
  }

  // GET /message/read belongs with the writes because it marks the messages it selects as read.
  struct Write {
    const char* method;
    std::string path;
    const char* body;
  } writes[] = {
      {"DELETE", "/message/x", ""},
      {"GET", "/message/read", ""},
      {"PATCH", "/message/read/" + id, ""},
      {"PATCH", "/message/read/batch", R"(["x"])"},
      {"PATCH", "/message/restore/" + id, ""},
      {"PATCH", "/message/" + id, R"({"optType":"x"})"},
      {"PUT", "/message/" + id, R"({"optType":"x"})"},
      {"POST", "/message", R"({"id":"m9"})"},
  };
  // A missing token and one from another project both give 401 but carry different codes, so the
  // two cases stay distinguishable.
  for (const auto& w : writes) {
    auto anon = Do(w.method, w.path, w.body, "");
    EXPECT_EQ(anon.status, 401) << w.method << " " << w.path << ": " << anon.body;
    EXPECT_EQ(anon.code(), 100010002) << w.method << " " << w.path;
    auto foreign = Do(w.method, w.path, w.body, other);
    EXPECT_EQ(foreign.status, 401) << w.method << " " << w.path << ": " << foreign.body;
    EXPECT_EQ(foreign.code(), 100010005) << w.method << " " << w.path;
  }
  // Together these cover the refused calls: the row shows no read, delete or restore took effect,
  // the count shows m9 was not added, and the unset OptType shows neither PATCH nor PUT got
  // through.
  EXPECT_EQ(Rows(id), V{"u1:0/0"});
  EXPECT_EQ(Messages(), 1);
  EXPECT_FALSE(Stored(id).OptType);
}

TEST_P(MessageHttp, ReadersWalkTheirOwnReadAndRecycleBinStates) {
  Seed();
  std::string a = Send(R"({"id":"m1","user":[{"id":"u1"},{"id":"u2"}]})");
  std::string b = Send(R"({"id":"m2","user":[{"id":"u1"}]})");

  auto unread = List("u1", R"({"filter":{"isRead":false},"withCount":true,"project":{"id":1},"sort":{"id":1}})");
  ASSERT_EQ(unread.status, 200) << unread.body;
  EXPECT_EQ(unread.header("count"), "2");
  // The projection asks for id alone, yet the reader's own isRead and isDelete are still returned.
  EXPECT_EQ(unread.body, R"([{"id":"m1","isRead":false,"isDelete":false},{"id":"m2","isRead":false,"isDelete":false}])");

  auto read = Do("PATCH", "/message/read/" + a, "", Token("u1"));
  EXPECT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(read.body, R"({"status":"OK"})");
  auto left = List("u1", R"({"filter":{"isRead":false},"withCount":true})");
  EXPECT_EQ(left.header("count"), "1");
  EXPECT_EQ(left.json()[std::size_t{0}]["id"], Value(b));
  // u2 is not an addressee of m2. The batch still succeeds, marks only u2's row of m1, and neither
  // creates a row for m2 nor touches u1's.
  ASSERT_EQ(Do("PATCH", "/message/read/batch", R"(["m1","m2"])", Token("u2")).status, 200);
  EXPECT_EQ(Rows(a), (V{"u1:1/0", "u2:1/0"}));
  EXPECT_EQ(Rows(b), V{"u1:0/0"});

  // First into the recycle bin (still listed), then the reader's row away.
  ASSERT_EQ(Do("DELETE", "/message/" + a, "", Token("u1")).status, 200);
  EXPECT_EQ(Rows(a), (V{"u1:1/1", "u2:1/0"}));
  EXPECT_EQ(List("u1", R"({"withCount":true})").header("count"), "2");
  ASSERT_EQ(Do("PATCH", "/message/restore/" + a, "", Token("u1")).status, 200);
  EXPECT_EQ(Rows(a), (V{"u1:1/0", "u2:1/0"}));
  // The restore cleared isDelete, so it takes two deletes again: the first sets the flag, the
  // second removes u1's row. u2's row stays as it was.
  ASSERT_EQ(Do("DELETE", "/message/" + a, "", Token("u1")).status, 200);
  ASSERT_EQ(Do("DELETE", "/message/" + a, "", Token("u1")).status, 200);
  EXPECT_EQ(Rows(a), V{"u2:1/0"});
  EXPECT_EQ(Do("GET", "/message/" + a, "", Token("u1")).body, "{}");
  // Restoring after the row is gone answers 200 but does not bring the row back. The message
  // itself remains, so the count is still 2.
  auto gone = Do("PATCH", "/message/restore/" + a, "", Token("u1"));
  EXPECT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(Rows(a), V{"u2:1/0"});
  EXPECT_EQ(Messages(), 2);

  for (const char* method : {"DELETE", "PUT"}) {
    // method is a char pointer, so it is compared through std::string to compare text instead of
    // addresses.
    auto r = Do(method, "/message/nosuch", method == std::string("PUT") ? R"({"optType":"x"})" : "", Token("u1"));
    EXPECT_EQ(r.status, 400) << method << ": " << r.body;
    EXPECT_EQ(r.code(), 100030002) << method;
    EXPECT_EQ(r.message(), "资源不存在") << method;
  }
  EXPECT_EQ(Messages(), 2);
}

TEST_P(MessageHttp, ReadQueryMarksThePageAndAnswersOnlyTheTotal) {
  Seed();
  for (const char* id : {"m1", "m2", "m3"}) Send(std::string(R"({"id":")") + id + R"(","user":[{"id":"u1"}]})");
  // The limit bounds what is marked, not what is counted: with three messages and a limit of 2 the
  // header says 3, two become read and one stays unread. No sort is given, so the test checks how
  // many are left, not which.
  auto r = List("u1", R"({"limit":2,"withCount":true})", "/message/read");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"status":"OK"})");
  EXPECT_EQ(r.header("count"), "3");
  auto unread = List("u1", R"({"filter":{"isRead":false},"withCount":true})");
  EXPECT_EQ(unread.header("count"), "1") << unread.body;
  // Without withCount the total is 0, whatever the number of messages.
  EXPECT_EQ(List("u1", R"({"limit":1})", "/message/read").header("count"), "0");
  EXPECT_EQ(List("u1", "{}").header("count"), "0");
}

TEST_P(MessageHttp, RootSeesEverythingAndFiltersByItsOwnState) {
  Seed();
  Send(R"({"id":"m1","messageType":"通知","data":{"k":1},"user":[{"id":"u1"}]})");
  Send(R"({"id":"m2","user":[{"id":"rootadmin"}]})");

  auto all = List(kRoot, R"({"withCount":true,"sort":{"id":1}})");
  ASSERT_EQ(all.status, 200) << all.body;
  // Root has no row for m1, so that entry carries no flags; m2 is addressed to root and shows
  // them.
  EXPECT_EQ(all.body, R"([{"id":"m1"},{"id":"m2","isRead":false,"isDelete":false}])");
  EXPECT_EQ(List(kRoot, R"({"filter":{"isRead":false}})").body, R"([{"id":"m2","isRead":false,"isDelete":false}])");
  EXPECT_EQ(List("admin", R"({"withCount":true})").header("count"), "2");
  // admin sees both messages but is an addressee of neither, so a filter on isRead matches
  // nothing: the filter works on the caller's own row.
  EXPECT_EQ(List("admin", R"({"filter":{"isRead":false},"withCount":true})").header("count"), "0");

  auto cols = List(kRoot, R"({"project":{"messageType":1,"data":1},"filter":{"id":"m1"}})");
  // id is returned although the projection does not name it, and data comes back as a JSON object
  // although the column holds text.
  EXPECT_EQ(cols.body, R"([{"id":"m1","messageType":"通知","data":{"k":1}}])");

  // The messages were created just now, so a bound in 2024 keeps both and one in 2099 keeps none.
  // Text that is not a date is refused with 400.
  EXPECT_EQ(List(kRoot, R"({"filter":{"createTime":{"$gte":"2024-01-02"}},"withCount":true})").header("count"), "2");
  EXPECT_EQ(List(kRoot, R"({"filter":{"createTime":{"$gte":"2099-01-02"}},"withCount":true})").header("count"), "0");
  auto word = List(kRoot, R"({"filter":{"createTime":{"$gte":"word"}}})");
  EXPECT_EQ(word.status, 400) << word.body;
  EXPECT_EQ(word.code(), 120050006);
}

TEST_P(MessageHttp, PatchKeepsWhatTheBodyLacksAndPutEmptiesIt) {
  Seed();
  Send(R"({"id":"m1","messageType":"通知","optType":"o","data":{"a":1},"record":{"r":1}})");
  auto created = Stored("m1").CreateTime;
  // Stops the test here if the time is unset, since it is dereferenced further down.
  ASSERT_TRUE(created);

  // The message has no addressees, so u1 edits it without having a row for it. The unknown key is
  // ignored and does not fail the request.
  ASSERT_EQ(Do("PATCH", "/message/m1", R"({"optType":"x","unknown":1})", Token("u1")).status, 200);
  auto kept = Stored("m1");
  EXPECT_EQ(kept.OptType, std::optional<std::string>("x"));
  EXPECT_EQ(kept.MessageType, std::optional<std::string>("通知"));
  EXPECT_EQ(kept.Data, std::optional<std::string>(R"({"a":1})"));
  EXPECT_EQ(kept.Record, std::optional<std::string>(R"({"r":1})"));

  // The dotted key replaces the whole data value: {"a":1} becomes {"k":1}, with the old key gone.
  ASSERT_EQ(Do("PATCH", "/message/m1", R"({"data.k":1})", Token("u1")).status, 200);
  EXPECT_EQ(Stored("m1").Data, std::optional<std::string>(R"({"k":1})"));

  ASSERT_EQ(Do("PUT", "/message/m1", R"({"optType":"y"})", Token("u1")).status, 200);
  auto replaced = Stored("m1");
  EXPECT_EQ(replaced.OptType, std::optional<std::string>("y"));
  // One check covers three fields: it fails if any of them still holds a value. The creation time
  // is the exception that PUT leaves in place.
  EXPECT_FALSE(replaced.MessageType || replaced.Data || replaced.Record);
  ASSERT_TRUE(replaced.CreateTime);
  EXPECT_EQ(replaced.CreateTime->Unix(), created->Unix());

  auto unknown = Do("PATCH", "/message/nosuch", R"({"optType":"x"})", Token("u1"));
  EXPECT_EQ(unknown.status, 400) << unknown.body;
  EXPECT_EQ(unknown.code(), 100030002);
  EXPECT_EQ(Messages(), 1);
}

TEST_P(MessageHttp, HostileQueriesAndBodiesChangeNothing) {
  Seed();
  Send(R"({"id":"m1","user":[{"id":"u1"}]})");
  Send(R"({"id":"m2","user":[{"id":"u2"}]})");

  // 600 opening brackets that are never closed, used below both in a query and in a body.
  std::string deep(600, '[');
  struct Case {
    const char* what;
    std::string option;
  } cases[] = {
      {"a key that would end the identifier", R"({"filter":{"id\" OR 1=1 --":"x"},"withCount":true})"},
      {"a quoted identifier in the projection", R"({"project":{"id\"),(SELECT 1":1},"withCount":true})"},
      {"deep nesting", R"({"filter":{"id":)" + deep + "}}"},
      {"not JSON", "{"},
  };
  for (const auto& c : cases) {
    auto r = List("u1", c.option);
    // Either a refusal or a normal answer is accepted, but not a 500. When the answer is 200, the
    // list must still leave out m2, which is addressed only to u2.
    EXPECT_NE(r.status, 500) << c.what << ": " << r.body;
    if (r.status == 200) {
      for (std::size_t i = 0; i < r.json().size(); ++i)
        EXPECT_NE(r.json()[i]["id"], Value("m2")) << c.what << ": u1 sees u2's message";
    }
  }
  auto deepBody = Do("PATCH", "/message/m1", "{\"data\":" + deep + "}", Token("u1"));
  EXPECT_EQ(deepBody.status, 400) << deepBody.body;
  // The batch route takes an array of ids, so an object is refused even though it is valid JSON.
  auto notList = Do("PATCH", "/message/read/batch", R"({"id":"m1"})", Token("u1"));
  EXPECT_EQ(notList.status, 400) << notList.body;
  EXPECT_EQ(Rows("m1"), V{"u1:0/0"});
  EXPECT_EQ(Rows("m2"), V{"u2:0/0"});
}

// Runs every test once per database. The lambda makes the value the suffix of the test name, so a
// new value must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Dialects, MessageHttp, ::testing::Values("sqlite", "postgres", "mysql"),
                         [](const auto& i) { return i.param; });

}  // namespace
