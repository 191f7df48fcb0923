// The row reads through the running server: the built `core` on SQLite,
// PostgreSQL and MariaDB, reached with a real HTTP client. Definitions are
// made through the definition routes, rows, users and realtime values are
// written straight into the store and Redis the server reads.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "service/entitys/user.h"
#include "service/reldb/typed.h"
#include "tests/support/core_http.h"

namespace {

namespace fs = std::filesystem;
namespace reldb = nb::service::reldb;
namespace json = nb::json;
namespace support = nb::tests::support;
using support::Call;
using support::Escape;
using support::Env;

// Adds the two headers the tests compare to the shared reply. The constructor is not explicit, so
// a function returning this type can return the plain reply directly. The base is built first,
// which is why header() can already be called for the members. A reply without the header is
// compared as "".
struct Reply : support::Reply {
  Reply(support::Reply r) : support::Reply(std::move(r)), count(header("count")), location(header("location")) {}
  std::string count;     // header "count"
  std::string location;  // header "Location"
};

using nb::tests::support::Obj;

// Fixture for the row routes, run once per dialect. A test declares tables with Define, puts rows
// straight into the store with AddRows or realtime and login values into Redis, then sends
// requests with Do or List and checks status, body and the count header. Users exist before the
// server starts, and Redis keys noted in redisKeys go after it stops.
class RowsHttp : public nb::tests::CoreHttpTest {
 protected:
  bool SharesCore() const override { return true; }
  void SetUp() override { Start("trd"); }
  void BeforeStart() override {
    ASSERT_TRUE(Db().CreateDB(project));
    // users: the root, a plain user (narrowed) and a creator
    std::vector<nb::service::entitys::User> users(3);
    users[0].ID = kRoot;
    users[0].Name = kRoot;
    users[1].ID = "u2";
    users[1].Name = "plain";
    users[2].ID = "u1";
    users[2].Name = "Ann";
    // The relation test searches whole reply bodies for "password" and "secret". Keep "secret" in
    // this value, or a hash answered under another member name would go unnoticed there.
    for (auto& u : users) u.Password = "stored-hash-secret";
    ASSERT_TRUE(reldb::InsertAs(Db(), {}, project, users));
  }
  // The results of the deletes are dropped on purpose with the void cast: a key that was noted but
  // never written must not fail the test.
  void AfterStop() override {
    for (const auto& k : redisKeys) (void)Redis().Del({}, k);
  }

  // Hides the base method and swaps its last two arguments, so the token comes before the body and
  // the body can be left out. All of them are strings, so a call in the base's order still
  // compiles and sends the token as the body.
  Reply Do(const std::string& method, const std::string& path, const std::string& token, const std::string& body = "") {
    return nb::tests::CoreHttpTest::Do(method, path, body, token);
  }
  // An empty query sends no query parameter at all, which differs from sending "{}". The query is
  // escaped here, but extra is appended as it stands and must already be in name=value form. With
  // both given, the URL ends in "?query=...&archive=true"; with extra alone, in "?archive=true".
  Reply List(const std::string& table, const std::string& query, const std::string& token, std::string extra = "") {
    std::string path = "/t/" + table + "/d";
    std::string q = query.empty() ? "" : "query=" + Escape(query);
    if (!extra.empty()) q += (q.empty() ? "" : "&") + extra;
    return Do("GET", path + (q.empty() ? "" : "?" + q), token);
  }
  // A failed ASSERT leaves only this helper, not the calling test, so later failures in the same
  // test can follow from a refused definition.
  void Define(const std::string& body) {
    auto r = Do("POST", "/t/schema", rootToken, body);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Bypasses the create route, so nothing that route does to a body or checks on it applies: the
  // rows land as written, and tables such as "pumps_@archive" can be filled too. The table must
  // exist already.
  void AddRows(const std::string& table, const std::vector<std::string>& docs) {
    reldb::Rows rows;
    for (const auto& d : docs) rows.push_back(Obj(d));
    auto r = Db().Insert({}, project, table, rows, {});
    ASSERT_TRUE(r) << r.error().Error();
  }

  std::vector<std::string> redisKeys;  // dropped at tear-down
};

TEST_P(RowsHttp, RootListsDecoratedRowsAndArchivedOnes) {
  Define(R"({"id":"pumps","title":"泵","showField":"name","schema":{"properties":{"name":{"type":"string"},
            "site":{"type":"string"}}}})");
  AddRows("pumps", {R"({"id":"r1","name":"a","site":"x"})"});
  // withCount asks for the count header, which the tests read as text.
  auto r = List("pumps", R"({"withCount":true})", rootToken);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.count, "1");
  auto row = r.json()[0];
  EXPECT_EQ(row["_table"].get_string().value_or(""), "pumps") << r.body;
  // The definition's showField is "name", so the label object holds just that member.
  EXPECT_EQ(json::Marshal(row["_label"]).value_or(""), R"({"name":"a"})") << r.body;
  EXPECT_EQ(json::Marshal(row["_parent"]).value_or(""), "[]") << r.body;
  EXPECT_EQ(json::Marshal(row["_department"]).value_or(""), "{}") << r.body;
  EXPECT_EQ(json::Marshal(row["_deptTableAndField"]).value_or(""), "{}") << r.body;
  EXPECT_EQ(row["editPermission"], json::Value(true)) << r.body;
  EXPECT_EQ(row["deletePermission"], json::Value(true)) << r.body;
  EXPECT_FALSE(row.contains("name")) << "the label field is answered only under _label: " << r.body;

  // the archive table of the same work table
  ASSERT_TRUE(Db().UpdateTable({}, project, "pumps_@archive",
                                 {nb::service::entitys::Column{.name = "id", .json_key = "id"},
                                  nb::service::entitys::Column{.name = "name", .json_key = "name"}}));
  // Two archived rows against one live row let the count alone tell which table answered: 2 for
  // the archive, 1 for the work table.
  AddRows("pumps_@archive", {R"({"id":"old1","name":"gone"})", R"({"id":"old2","name":"gone too"})"});
  auto archived = List("pumps", R"({"withCount":true})", rootToken, "archive=true");
  ASSERT_EQ(archived.status, 200) << archived.body;
  EXPECT_EQ(archived.count, "2") << archived.body;
  // An archived row still names the work table, without the "_@archive" suffix.
  EXPECT_EQ(archived.json()[0]["_table"].get_string().value_or(""), "pumps") << archived.body;
  auto notArchive = List("pumps", R"({"withCount":true})", rootToken, "archive=True");
  EXPECT_EQ(notArchive.count, "1") << "only the exact text true addresses the archive";
}

// Both booleans are stored as true, yet a list answers them only when its projection names them.
// Sending no query, an empty one, an empty projection or one naming another field all leave them
// out, while the id is answered in each case.
TEST_P(RowsHttp, AListWithoutAProjectionCarriesNoValueTheStoreDoesNotHold) {
  Define(R"({"id":"TB","title":"TB","schema":{"properties":{"name":{"type":"string"},
            "b":{"type":"boolean"},"focus":{"type":"boolean"}}}})");
  auto made = Do("POST", "/t/TB/d", rootToken, R"({"id":"x1","name":"n","b":true,"focus":true})");
  ASSERT_EQ(made.status, 200) << made.body;
  struct Case {
    const char* query;  // "" sends none
    bool named;         // the projection names b and focus
  };
  for (const Case& c : {Case{"", false}, Case{"{}", false}, Case{R"({"project":{}})", false},
                        Case{R"({"project":{"name":1}})", false}, Case{R"({"project":{"b":1,"focus":1}})", true}}) {
    auto r = List("TB", c.query, rootToken);
    ASSERT_EQ(r.status, 200) << c.query << " " << r.body;
    auto row = r.json()[0];
    EXPECT_EQ(row["id"].get_string().value_or(""), "x1") << r.body;
    for (const char* k : {"b", "focus"}) {
      // Compares presence with the expectation, so a member that appears unasked fails just as one
      // that is missing does.
      EXPECT_EQ(row.contains(k), c.named) << c.query << " " << k << ": " << r.body;
      if (row.contains(k)) { EXPECT_EQ(row[k], json::Value(true)) << c.query << " " << k << ": " << r.body; }
    }
  }
  // The single-row read has no such narrowing. It also proves that both values really are stored,
  // so their absence from the lists above is not a lost write.
  auto one = Do("GET", "/t/TB/d/x1", rootToken);
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.json()["b"], json::Value(true)) << one.body;
  EXPECT_EQ(one.json()["focus"], json::Value(true)) << one.body;
}

// Pins the order of the checks as well as the answers: a malformed query without a token gets 400,
// not 401, so the query is parsed before the token is looked at. In the escape case "pu%25zzmps"
// decodes to "pu%zzmps", where "%zz" is no valid escape.
TEST_P(RowsHttp, RefusalsOfTheListRoute) {
  Define(R"({"id":"pumps","title":"泵","schema":{"properties":{"name":{"type":"string"}}}})");
  // The requests are sent while the array is being filled, in the order written, so all have been
  // answered before the first check. A code of 0 or an empty message means that part is not
  // compared.
  struct Case {
    const char* what;
    Reply got;
    long status;
    std::int64_t code;
    std::string message;
  } cases[] = {
      {"unknown table", List("nosuch", "", rootToken), 400, 120010007, "表ID[nosuch]不存在"},
      {"bad query before the token", Do("GET", "/t/pumps/d?query=%7Bbad", ""), 400, 400, ""},
      {"no token", List("pumps", "", ""), 401, 100010002, ""},
      {"bad built-in time", List("pumps", R"({"filter":{"createTime":{"$gte":"xx"}}})", rootToken), 400, 120050006, ""},
      {"bad table escape", Do("GET", "/t/pu%25zzmps/d", rootToken), 400, 400, ""},
      {"deep query", List("pumps", std::string(600, '[') + std::string(600, ']'), rootToken), 400, 400, ""},
      {"foreign project token", List("pumps", "", Token(kRoot, "elsewhere")), 401, 100010005, ""},
      {"forged token", List("pumps", "", rootToken.substr(0, rootToken.size() - 3) + "abc"), 401, 0, ""},
      {"foreign token on a row", Do("GET", "/t/pumps/d/x", Token(kRoot, "elsewhere")), 401, 100010005, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.status, c.status) << c.what << ": " << c.got.body;
    if (c.code) {
      EXPECT_EQ(c.got.code(), c.code) << c.what << ": " << c.got.body;
    }
    if (!c.message.empty()) {
      EXPECT_EQ(c.got.message(), c.message) << c.what;
    }
    EXPECT_EQ(c.got.count, "") << c.what << ": a failure has no count";
  }
  // Uses Call directly because the project header itself is under test. The root token is valid,
  // so the 400 comes from the project name.
  auto badProject = Call("GET", base + "/t/pumps/d", "", {"x-request-project: a;drop", "Authorization: Bearer " + rootToken});
  EXPECT_EQ(badProject.status, 400) << badProject.body;
  // names that reach SQL as identifiers are quoted or left out
  for (const char* q : {R"({"groupBy":{"a\" FROM x; --":"$name"},"groupFields":{"n":{"$sum":1}}})",
                        R"({"project":{"name\" FROM x; --":1}})", R"({"groupBy":{"g":"$name\"--"}})"}) {
    // A refusal and an answer are both accepted here. A 500 would mean the name broke the
    // statement, and 0 is no HTTP status at all.
    auto got = List("pumps", q, rootToken);
    EXPECT_NE(got.status, 500) << q << ": " << got.body;
    EXPECT_NE(got.status, 0) << q;
  }
  // An ordinary list still succeeds after the hostile names, so the table and the server outlived
  // them.
  EXPECT_EQ(List("pumps", R"({"withCount":true})", rootToken).status, 200);
}

TEST_P(RowsHttp, RelationAndCreatorConditionsReadRecordsWithoutPasswords) {
  Define(R"({"id":"sites","title":"站","showField":"name","schema":{"properties":{"name":{"type":"string"}}}})");
  // "rel" points to a row of another table and shows its name, while "owner" points to a user.
  // "creator" is declared as a plain string, yet it is answered as a record below.
  Define(R"({"id":"pumps","title":"泵","schema":{"properties":{"name":{"type":"string"},"creator":{"type":"string"},
            "rel":{"type":"object","relate":{"id":"sites","relateName":"name"}},
            "owner":{"type":"object","relateTo":"User"}}}})");
  AddRows("sites", {R"({"id":"a","name":"North"})", R"({"id":"b","name":"South"})"});
  // Relations are stored as bare ids. The reads below must turn "a" into an object with the id and
  // the name "North".
  AddRows("pumps", {R"({"id":"p1","name":"one","rel":"a","creator":"u1","owner":"u1"})",
                    R"({"id":"p2","name":"two","rel":"b","creator":"u2","owner":"u2"})"});
  // The filter names relId, not a declared field: the suffix addresses the id held by "rel". Only
  // p1 holds "a".
  auto r = List("pumps", R"({"filter":{"relId":"a"},"withCount":true})", rootToken);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.count, "1") << r.body;
  auto rel = r.json()[0]["rel"];
  EXPECT_EQ(rel["id"].get_string().value_or(""), "a") << r.body;
  EXPECT_EQ(rel["name"].get_string().value_or(""), "North") << r.body;

  // u1 is both creator and owner of p1, so a password taken along by either lookup would show in
  // this one body.
  auto c = List("pumps", R"({"filter":{"creatorId":"u1"},"project":{"owner":1}})", rootToken);
  ASSERT_EQ(c.status, 200) << c.body;
  ASSERT_EQ(c.json().size(), 1u) << c.body;
  // The projection names only the owner, but the creator is still answered, with the name from the
  // user table.
  auto creator = c.json()[0]["creator"];
  EXPECT_EQ(creator["id"].get_string().value_or(""), "u1") << c.body;
  EXPECT_EQ(creator["name"].get_string().value_or(""), "Ann") << c.body;
  EXPECT_EQ(c.body.find("password"), std::string::npos) << c.body;
  EXPECT_EQ(c.body.find("secret"), std::string::npos) << c.body;

  // SQL text in values and keys is a value or a quoted name: it matches
  // nothing, names no column, or (a sort) is left out; the table stays
  struct Hostile {
    const char* query;
    long status;
    // The expected count header: "0" when the text was compared as a value, "2" when the sort was
    // left out and both rows remain, "" when the request was refused.
    const char* count;
  } hostile[] = {
      {R"({"filter":{"name":"one' OR '1'='1"},"withCount":true})", 200, "0"},
      {R"({"filter":{"name\" OR 1=1 --":"x"},"withCount":true})", 400, ""},
      {R"({"filter":{"relId":"a' OR 1=1 --"},"withCount":true})", 200, "0"},
      {R"({"sort":{"name; DROP TABLE pumps":1},"withCount":true})", 200, "2"},
  };
  for (const auto& h : hostile) {
    auto got = List("pumps", h.query, rootToken);
    EXPECT_EQ(got.status, h.status) << h.query << ": " << got.body;
    EXPECT_EQ(got.count, h.count) << h.query << ": " << got.body;
  }
  EXPECT_EQ(List("pumps", R"({"withCount":true})", rootToken).count, "2") << "the table is still there";
}

// A caller's visible rows come from the login context in the Redis hash "<project>:loginInfo",
// under the user id. Rows out of scope are hidden, not refused: the replies keep status 200.
TEST_P(RowsHttp, NarrowedCallersAndFocusSeeOnlyWhatTheyMay) {
  Define(R"({"id":"pumps","title":"泵","function":["device"],"schema":{"properties":{"name":{"type":"string"}}}})");
  AddRows("pumps", {R"({"id":"p1","name":"one"})", R"({"id":"p2","name":"two"})"});
  // the plain user's context, without a visible-row scope for the table
  std::string key = project + ":loginInfo";
  // Noted before the write, so the key is removed even if an assertion ends the test early.
  redisKeys.push_back(key);
  // The scope covers all of "other" but does not mention "pumps", and a table left out of the
  // scope shows no rows.
  ASSERT_FALSE(Redis().HSet({}, key, "u2", R"({"id":"u2","roles":[],"nodeInUser":[{"tableId":"other","all":true}]})").Err());
  auto none = List("pumps", R"({"withCount":true})", Token("u2"));
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.body, "[]");
  EXPECT_EQ(none.count, "0");
  // A hidden row is answered exactly like an unknown id, with 200 and "{}", so the reply does not
  // reveal that p1 exists.
  auto one = Do("GET", "/t/pumps/d/p1", Token("u2"));
  EXPECT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.body, "{}");

  // a scope naming one row
  ASSERT_FALSE(
      Redis().HSet({}, key, "u2", R"({"id":"u2","roles":[],"nodeInUser":[{"tableId":"pumps","data":["p2"]}]})").Err());
  // The second write replaced the context under the same user id, and this very next request must
  // already follow it. The count covers visible rows only: 1 of 2.
  auto some = List("pumps", R"({"withCount":true})", Token("u2"));
  ASSERT_EQ(some.status, 200) << some.body;
  EXPECT_EQ(some.count, "1") << some.body;
  EXPECT_EQ(some.json()[0]["id"].get_string().value_or(""), "p2") << some.body;

  // The table declares no "focus" column, but this filter is answered with no rows, even for the
  // root. Another undeclared filter name gets 400, as the relation test shows.
  auto focus = List("pumps", R"({"filter":{"focus":true},"withCount":true})", rootToken);
  ASSERT_EQ(focus.status, 200) << focus.body;
  EXPECT_EQ(focus.body, "[]");
  EXPECT_EQ(focus.count, "0");
}

TEST_P(RowsHttp, RealtimeAggregatesPerGroup) {
  Define(R"({"id":"pumps","title":"泵","schema":{"properties":{"name":{"type":"string"},"site":{"type":"string"}}}})");
  // The site "y|z" contains a separator-like character and must come back whole as one group
  // value.
  AddRows("pumps", {R"({"id":"r1","site":"x"})", R"({"id":"r2","site":"x"})", R"({"id":"r3","site":"y|z"})"});
  // Realtime values lie in one Redis hash per row, "<project>:pumps:<row>:data", with the
  // parameter name as field and a JSON object as value; "$param-temp" reads the field "temp". r3
  // gets none, so its group has nothing to aggregate.
  for (const auto& [row, value] : {std::pair{"r1", "1.23456"}, std::pair{"r2", "2"}}) {
    std::string key = project + ":pumps:" + row + ":data";
    redisKeys.push_back(key);
    ASSERT_FALSE(Redis().HSet({}, key, "temp", std::string(R"({"value":)") + value + "}").Err());
  }
  auto r = List("pumps", R"({"groupBy":{"s":"$site"},"groupFields":{"t":{"$avg":"$param-temp"},"m":{"$max":"$param-temp"}},"withCount":true})",
                rootToken);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.count, "3") << "the count is the rows read: " << r.body;
  // The query has no sort, so the groups are looked up by site instead of by position.
  std::map<std::string, std::string> got;
  json::Value groups = r.json();
  for (std::size_t i = 0; i < groups.size(); ++i)
    if (const json::Value& g = groups[i]; true) got[g["s"].get_string().value_or("?")] = json::Marshal(g).value_or("");
  // The average of 1.23456 and 2 is 1.61728, answered with three decimals as 1.617. The maximum is
  // 2.
  EXPECT_EQ(got["x"], R"({"m":2,"s":"x","t":1.617})") << r.body;
  EXPECT_EQ(got["y|z"], R"({"m":0,"s":"y|z","t":0})") << "a group without values: " << r.body;
}

// A single row differs from a listed one: the label field is answered both at the top level and
// under _label, _settings is present and _parent is not.
TEST_P(RowsHttp, SingleRowReadAndArchiveRedirect) {
  Define(R"({"id":"pumps","title":"泵","showField":"name","schema":{"properties":{"name":{"type":"string"}}}})");
  AddRows("pumps", {R"({"id":"r1","name":"a"})"});
  auto r = Do("GET", "/t/pumps/d/r1", rootToken);
  ASSERT_EQ(r.status, 200) << r.body;
  auto row = r.json();
  EXPECT_EQ(row["name"].get_string().value_or(""), "a") << r.body;
  EXPECT_EQ(json::Marshal(row["_label"]).value_or(""), R"({"name":"a"})") << r.body;
  EXPECT_EQ(json::Marshal(row["_settings"]).value_or(""), "{}") << r.body;
  EXPECT_FALSE(row.contains("_parent")) << r.body;
  // An unknown id is no error on this route: status 200 with an empty object.
  auto unknown = Do("GET", "/t/pumps/d/nope", rootToken);
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, "{}");

  // a table served by a data interface that cannot be reached
  Define(R"({"id":"remote","title":"远","dataSource":{"get":"g1","getMany":"gm1","count":"c1"},
            "schema":{"properties":{"name":{"type":"string"}}}})");
  // A failing data interface looks the same as an absent row, and the list below as an empty table
  // with count 0.
  auto remoteOne = Do("GET", "/t/remote/d/x", rootToken);
  EXPECT_EQ(remoteOne.status, 200) << remoteOne.body;
  EXPECT_EQ(remoteOne.body, "{}");
  auto remoteList = List("remote", R"({"withCount":true})", rootToken);
  EXPECT_EQ(remoteList.status, 200) << remoteList.body;
  EXPECT_EQ(remoteList.body, "[]");
  EXPECT_EQ(remoteList.count, "0");

  // "archive" in the place of a row id is answered with a redirect to the list, even without a
  // token. The caller's query follows archive=true.
  auto redirect = Do("GET", "/t/pumps/d/archive?query=q", "");
  EXPECT_EQ(redirect.status, 302) << redirect.body;
  EXPECT_EQ(redirect.location, "/rest/core/t/pumps/d?archive=true&query=q");
  // A raw CR LF in the Location header would end that line and start a Set-Cookie header, so the
  // query must appear there escaped, with the line break as %0D%0A.
  auto hostile = Do("GET", "/t/pumps/d/archive?query=" + Escape("a\r\nSet-Cookie: x=1"), "");
  EXPECT_EQ(hostile.status, 302);
  EXPECT_EQ(hostile.location.find('\r'), std::string::npos);
  EXPECT_EQ(hostile.location, "/rest/core/t/pumps/d?archive=true&query=a%0D%0ASet-Cookie%3A%20x%3D1");
}

TEST_P(RowsHttp, CreateStoresRowsUnderTheirIdsAndRefusesTakenOnes) {
  Define(R"({"id":"pumps","title":"泵","schema":{"properties":{"name":{"type":"string"},
            "ab":{"type":"string"},"code":{"type":"string","unique":true,"title":"编号"}}}})");
  // A numeric id is cut to its whole part, not rounded, and stored as text: 12.9 becomes "12".
  auto made = Do("POST", "/t/pumps/d", rootToken, R"({"id":12.9,"a#b":"x","code":"c1"})");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.body, R"({"InsertedID":"12"})");
  // The text "12" meets the row stored from the number 12.9, so both forms share one id space.
  auto again = Do("POST", "/t/pumps/d", rootToken, R"({"id":"12"})");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.json()["code"].get_int().value_or(0), 120010005) << again.body;
  EXPECT_EQ(again.json()["message"].get_string().value_or(""), "编号[12]已被占用") << again.body;
  // Without an id in the body, only the unique field "code" can clash, and it has an error code of
  // its own.
  auto clash = Do("POST", "/t/pumps/d", rootToken, R"({"code":"c1"})");
  EXPECT_EQ(clash.status, 400);
  EXPECT_EQ(clash.json()["code"].get_int().value_or(0), 120010008) << clash.body;

  // no id: a fresh object id; the key loses its "#"
  auto fresh = Do("POST", "/t/pumps/d", rootToken, R"({"a#b":"y"})");
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  std::string id = fresh.json()["InsertedID"].get_string().value_or("");
  // 24 characters are the hex form of a 12-byte object id.
  EXPECT_EQ(id.size(), 24u) << fresh.body;
  auto row = Do("GET", "/t/pumps/d/" + id, rootToken);
  EXPECT_EQ(row.json()["ab"].get_string().value_or(""), "y") << row.body;

  // a broken body, no token, a foreign project or a deep body write nothing
  auto broken = Do("POST", "/t/pumps/d", rootToken, "{");
  EXPECT_EQ(broken.status, 400) << broken.body;
  auto anonymous = Do("POST", "/t/pumps/d", "", R"({"id":"r9"})");
  EXPECT_EQ(anonymous.status, 401) << anonymous.body;
  auto foreign = Do("POST", "/t/pumps/d", Token(kRoot, "elsewhere"), R"({"id":"r9"})");
  EXPECT_EQ(foreign.status, 401) << foreign.body;
  auto deep = Do("POST", "/t/pumps/d", rootToken, std::string(600, '[') + std::string(600, ']'));
  EXPECT_EQ(deep.status, 400) << deep.body;
  // Two rows remain, "12" and the one with the fresh id, so none of the refused creates left
  // anything behind.
  auto list = List("pumps", R"({"withCount":true})", rootToken);
  EXPECT_EQ(list.count, "2") << list.body;
}

TEST_P(RowsHttp, UpdateAndReplaceWriteExistingRowsAndDropTheirCacheEntry) {
  Define(R"({"id":"pumps","title":"泵","schema":{"properties":{"name":{"type":"string"},
            "note":{"type":"string"}}}})");
  AddRows("pumps", {R"({"id":"r1","name":"a","note":"n"})"});
  std::string cacheKey = project + ":pumps";
  redisKeys.push_back(cacheKey);
  // Plants a cache entry for r1 in the hash "<project>:pumps". The update must remove it, or later
  // readers of the cache would see the old row.
  ASSERT_FALSE(Redis().HSet({}, cacheKey, "r1", "{}").Err());

  auto patched = Do("PATCH", "/t/pumps/d/r1", rootToken, R"({"name":"b"})");
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(patched.body, R"({"status":"OK"})");
  // IsNil accepts only a missing field, so a failing Redis connection does not pass for a dropped
  // entry.
  EXPECT_TRUE(nb::service::redisdb::IsNil(Redis().HGet({}, cacheKey, "r1").Err()));
  auto row = Do("GET", "/t/pumps/d/r1", rootToken).json();
  EXPECT_EQ(row["name"].get_string().value_or(""), "b");
  // PATCH leaves fields that were not sent as they were; PUT further down does not.
  EXPECT_EQ(row["note"].get_string().value_or(""), "n");

  // PATCH never inserts: an unknown id is refused, where PUT creates the row.
  auto unknown = Do("PATCH", "/t/pumps/d/r9", rootToken, R"({"name":"b"})");
  EXPECT_EQ(unknown.status, 400) << unknown.body;
  EXPECT_EQ(unknown.json()["code"].get_int().value_or(0), 100030002) << unknown.body;
  auto anonymous = Do("PATCH", "/t/pumps/d/r1", "", R"({"name":"c"})");
  EXPECT_EQ(anonymous.status, 401) << anonymous.body;
  // member names never reach SQL unless they are columns of the definition
  auto hostile = Do("PATCH", "/t/pumps/d/r1", rootToken, R"({"x\"; DROP TABLE pumps;--":null,"note":"n"})");
  EXPECT_EQ(hostile.status, 200) << hostile.body;
  auto otherTable = Do("PATCH", "/t/" + Escape("pumps\" x") + "/d/r1", rootToken, R"({"name":"c"})");
  EXPECT_EQ(otherTable.status, 400) << otherTable.body;
  // Still "b": neither the anonymous request nor the one to the other table name changed the row.
  EXPECT_EQ(Do("GET", "/t/pumps/d/r1", rootToken).json()["name"].get_string().value_or(""), "b");

  // PUT clears a declared field left out and inserts an unknown id
  auto put = Do("PUT", "/t/pumps/d/r1", rootToken, R"({"name":"whole"})");
  ASSERT_EQ(put.status, 200) << put.body;
  row = Do("GET", "/t/pumps/d/r1", rootToken).json();
  EXPECT_EQ(row["name"].get_string().value_or(""), "whole");
  // A null, a missing member and an empty text all pass as cleared.
  EXPECT_EQ(row["note"].get_string().value_or(""), "") << json::Marshal(row).value_or("");
  auto inserted = Do("PUT", "/t/pumps/d/r2", rootToken, R"({"name":"new"})");
  ASSERT_EQ(inserted.status, 200) << inserted.body;
  EXPECT_EQ(Do("GET", "/t/pumps/d/r2", rootToken).json()["name"].get_string().value_or(""), "new");

  // the id change and the add check
  auto notText = Do("PATCH", "/t/pumps/d/change/r2", rootToken, R"({"id":5})");
  EXPECT_EQ(notText.json()["code"].get_int().value_or(0), 120210007) << notText.body;
  auto empty = Do("PATCH", "/t/pumps/d/change/r2", rootToken, "{}");
  EXPECT_EQ(empty.json()["code"].get_int().value_or(0), 120210008) << empty.body;
  // The row keeps its fields under the new id.
  auto moved = Do("PATCH", "/t/pumps/d/change/r2", rootToken, R"({"id":"r3"})");
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(Do("GET", "/t/pumps/d/r3", rootToken).json()["name"].get_string().value_or(""), "new");
  auto add = Do("GET", "/t/pumps/d/checkAdd", rootToken);
  EXPECT_EQ(add.body, R"({"addPermission":true})");
  EXPECT_EQ(add.count, "0");
  // "many" anywhere is the bulk update, never the row update
  auto bulk = Do("PATCH", "/t/pumps/d/germany", rootToken, R"({"name":"x"})");
  EXPECT_NE(bulk.json()["code"].get_int().value_or(0), 100030002) << bulk.body;  // not the row update's unknown row
}

// Every test above runs three times, once with each dialect name as its parameter.
INSTANTIATE_TEST_SUITE_P(Dialects, RowsHttp, ::testing::Values("sqlite", "postgres", "mariadb"));

}  // namespace
