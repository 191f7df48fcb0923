// Saved data-analysis queries through the running server on SQLite,
// PostgreSQL and MariaDB: names, visibility by kind and share, and who may
// change them. Users are written straight into the store.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/entitys/report.h"
#include "service/entitys/user.h"
#include "service/reldb/typed.h"
#include "tests/support/core_http.h"

namespace {

namespace fs = std::filesystem;
namespace reldb = nb::service::reldb;
namespace entitys = nb::service::entitys;
namespace json = nb::json;
namespace support = nb::tests::support;
using support::Env;
using support::Escape;

// Stored as a user by SetUp, and expected as the creator of records made with the root token.
constexpr const char* kRoot = "rootadmin";

// Gives the JSON text of a value, so whole objects compare as strings. A text value keeps its
// quotes: u2 comes out as "u2" with them.
std::string Text(const json::Value& v) { return json::MarshalValue(v).value_or("?"); }

// Serves one server and three stored users. The tokens are kept with their "Bearer " prefix,
// because this fixture's Do sends them as the whole Authorization header.
class DataRecordHttp : public nb::tests::CoreHttpTest {
 protected:
  bool SharesCore() const override { return true; }
  void SetUp() override {
    Start("drq");
    if (HasFatalFailure()) return;
    std::vector<entitys::User> users(3);
    const char* ids[] = {kRoot, "u1", "u2"};
    for (int i = 0; i < 3; ++i) {
      users[i].ID = ids[i];
      // Name equals ID, so a creator's joined name can be checked against the same short text.
      users[i].Name = ids[i];
    }
    ASSERT_TRUE(reldb::InsertAs(Db(), {}, project, users));
    root = "Bearer " + rootToken;
    u1 = "Bearer " + Token("u1");
    u2 = "Bearer " + Token("u2");
  }
  // The project's database must exist before SetUp inserts the users into it.
  void BeforeStart() override { ASSERT_TRUE(Db().CreateDB(project)); }
  // Hides the base's Do, with the token before the body. An empty token sends no Authorization
  // header at all.
  support::Reply Do(const std::string& method, const std::string& path, const std::string& token,
                    const std::string& body = "") {
    std::vector<std::string> headers;
    if (!token.empty()) headers.push_back("Authorization: " + token);
    return nb::tests::CoreHttpTest::Do(method, path, body, "", std::move(headers));
  }
  // Returns the new record's id. A refused create is recorded as a failure but does not stop the
  // test, and an answer without an id gives "".
  std::string Create(const std::string& token, const std::string& body) {
    auto r = Do("POST", "/dataRecord", token, body);
    EXPECT_EQ(r.status, 200) << body << " " << r.body;
    return r.json()["InsertedID"].get_string().value_or("");
  }
  // The ids of a list, in order.
  std::string Ids(const std::string& token) {
    // Joins the "name" of each listed record, so two records come out as "mine;open;". A record
    // without a name adds "?;".
    auto r = Do("GET", "/dataRecord", token);
    EXPECT_EQ(r.status, 200) << r.body;
    std::string out;
    json::Value v = r.json();
    if (const auto* l = v.if_list())
      for (const auto& e : *l) out += e["name"].get_string().value_or("?") + ";";
    return out;
  }

  std::string root, u1, u2;
};

TEST_P(DataRecordHttp, NamesAreUniqueAndBodiesKeptAsSent) {
  // The single quote in the value shows that the body passes through the SQL unharmed in each
  // dialect.
  auto id = Create(root, R"j({"name":"a","params":{"w":"it's p"}})j");
  ASSERT_EQ(id.size(), 24u);
  auto got = Do("GET", "/dataRecord/" + id, root);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(Text(got.json()["params"]), R"j({"w":"it's p"})j");
  EXPECT_EQ(Text(got.json()["creator"]["id"]), std::string("\"") + kRoot + "\"");

  // Sent by another user than the owner of "a": names are unique over the whole project and not
  // per creator.
  auto again = Do("POST", "/dataRecord", u1, R"j({"name":"a"})j");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.code(), 120010003);
  EXPECT_EQ(again.json()["name"].get_string().value_or(""), "名称[a]已被占用") << again.body;
  // A name of blanks is refused, while a body with no name at all is accepted below.
  auto blank = Do("POST", "/dataRecord", u1, R"j({"name":"  "})j");
  EXPECT_EQ(blank.code(), 120010002);
  // renaming a record to its own name passes; two records without a name coexist
  EXPECT_EQ(Do("PATCH", "/dataRecord/" + id, root, R"j({"name":"a"})j").status, 200);
  // Create expects status 200 itself, so the second call is the check that missing names do not
  // collide.
  Create(u1, "{}");
  Create(u1, "{}");
  EXPECT_EQ(Do("POST", "/dataRecord", "", R"j({"name":"x"})j").status, 401);
}

TEST_P(DataRecordHttp, PrivateRecordsAndWhoMayChangeThem) {
  // The permission type is sent inside a "permission" object here and as a plain key in the next
  // two. Both forms take effect, as the listings below show.
  auto mine = Create(u2, R"j({"name":"mine","permission":{"permissionType":"self"},"settings":{"w":1,"h":2}})j");
  auto open = Create(u2, R"j({"name":"open","permissionType":"public"})j");
  auto rootOwn = Create(root, R"j({"name":"rootself","permissionType":"self"})j");
  // root and administrators do not see others' private records
  EXPECT_EQ(Do("GET", "/dataRecord/" + mine, root).body, "{}");
  // rootself is private too, but root made it and so sees it.
  EXPECT_EQ(Ids(root), "open;rootself;");
  EXPECT_EQ(Ids(u2), "mine;open;");
  EXPECT_EQ(Ids(u1), "open;");
  // A record the caller may not see answers with an empty object and not with a refusal.
  EXPECT_EQ(Do("GET", "/dataRecord/" + mine, u1).body, "{}");

  // only the creator, root or an administrator changes one; nothing written
  for (const auto& [method, body] : std::vector<std::pair<std::string, std::string>>{
           {"PATCH", R"j({"name":"taken"})j"}, {"PUT", R"j({"name":"taken"})j"}, {"DELETE", ""}}) {
    // u1 can read "open", as the listing above shows, so the 401 comes from the right to change
    // and not from visibility.
    auto r = Do(method, "/dataRecord/" + open, u1, body);
    EXPECT_EQ(r.status, 401) << method << " " << r.body;
    EXPECT_EQ(r.code(), 401) << method;
  }
  // Still "open" and still there: neither the rename to "taken" nor the delete went through.
  EXPECT_EQ(Ids(u2), "mine;open;");
  for (const char* method : {"PATCH", "PUT", "DELETE"}) {
    // The comparison needs a std::string on one side, since two const char* would compare as
    // addresses. Root may change any record, so the code speaks of the missing one.
    auto r = Do(method, "/dataRecord/nosuchrecord00000000000", root, method == std::string("DELETE") ? "" : "{}");
    EXPECT_EQ(r.code(), 100030002) << method << " " << r.body;
  }

  // dotted keys merge into the stored object's column as a whole
  ASSERT_EQ(Do("PATCH", "/dataRecord/" + mine, u2, R"j({"settings.width":3})j").status, 200);
  auto patched = Do("GET", "/dataRecord/" + mine, u2);
  // The record was created with {"w":1,"h":2}. Patching "settings.width" leaves only {"width":3},
  // so w and h are gone.
  EXPECT_EQ(Text(patched.json()["settings"]), R"j({"width":3})j") << patched.body;
  const std::string created = patched.json()["createTime"].get_string().value_or("");
  // An empty time here would let the comparison after the PUT pass without proving anything.
  ASSERT_FALSE(created.empty());
  // PUT keeps the creator and the creation time
  ASSERT_EQ(Do("PUT", "/dataRecord/" + mine, root, R"j({"name":"mine2","permissionType":"self"})j").status, 200);
  // Read as u2, because the record stays private and root would get "{}". The PUT was sent by
  // root, so a creator of u2 shows that it is not taken from the caller.
  auto put = Do("GET", "/dataRecord/" + mine, u2);
  EXPECT_EQ(put.json()["name"].get_string().value_or(""), "mine2") << put.body;
  EXPECT_EQ(put.json()["createTime"].get_string().value_or(""), created);
  EXPECT_EQ(put.json()["creator"]["id"].get_string().value_or(""), "u2");
  EXPECT_EQ(Do("DELETE", "/dataRecord/" + rootOwn, root).status, 200);
  EXPECT_EQ(Ids(root), "open;");
}

TEST_P(DataRecordHttp, ListsNarrowedWithTheClientsFilter) {
  // Both "dept" records come from u2, and only this one gets a share row for u1 below. "hidden" is
  // the control that must stay out of u1's list.
  auto shared = Create(u2, R"j({"name":"shared","permissionType":"dept"})j");
  Create(u2, R"j({"name":"hidden","permissionType":"dept"})j");
  Create(u1, R"j({"name":"own"})j");
  std::vector<entitys::DataRecordUserPermission> share(1);
  share[0].DataRecordId = shared;
  share[0].UserId = "u1";
  ASSERT_TRUE(reldb::InsertAs(Db(), {}, project, share));
  EXPECT_EQ(Ids(u1), "shared;own;");
  // the client's filter holds together with the visibility, even with a
  // "$and" that is no list
  auto list = [&](const std::string& token, const std::string& q) {
    return Do("GET", "/dataRecord?query=" + Escape(q), token);
  };
  // u2 made two records, but u1 gets one: the filter narrows what is visible and does not widen
  // it. The projection asks for the creator's name, which is joined from the users.
  auto byCreator = list(u1, R"j({"filter":{"creatorId":"u2"},"project":{"creator.name":1}})j");
  ASSERT_EQ(byCreator.status, 200) << byCreator.body;
  EXPECT_EQ(byCreator.json().size(), 1u) << byCreator.body;
  EXPECT_EQ(Text(byCreator.json()[0]["creator"]["name"]), R"j("u2")j") << byCreator.body;
  // "hidden" exists and matches this filter, so the empty list shows that the visibility rule
  // still applies.
  auto odd = list(u1, R"j({"filter":{"$and":{"name":"hidden"}}})j");
  EXPECT_EQ(odd.body, "[]") << odd.body;
  auto badTime = list(root, R"j({"filter":{"createTime":{"$gt":"not a time"}}})j");
  EXPECT_EQ(badTime.status, 400);
  EXPECT_EQ(badTime.code(), 120050006) << badTime.body;
  // A date without a time is accepted. Root counts all three records, including the unshared one,
  // since only "self" records are kept from it.
  auto day = list(root, R"j({"filter":{"createTime":{"$gt":"2000-01-01"}},"withCount":true})j");
  ASSERT_EQ(day.status, 200) << day.body;
  EXPECT_EQ(day.header("count"), "3");
  // The query text is broken JSON and is refused before any filter is built.
  EXPECT_EQ(list(root, "{bad").code(), 400);
}

// Each test runs once per dialect, and the lambda puts the dialect into the test's name.
INSTANTIATE_TEST_SUITE_P(Dialects, DataRecordHttp, ::testing::Values("sqlite", "postgres", "mariadb"),
                         [](const auto& i) { return i.param; });

}  // namespace
