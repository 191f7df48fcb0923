// The role and refused-call routes through the running server: the built
// `core` on SQLite, PostgreSQL and MariaDB, reached with a real HTTP client,
// checked in the database it writes and on the broker it publishes to.

#include <regex>
#include <set>

#include "service/entitys/user.h"
#include "service/reldb/typed.h"
#include "tests/support/core_http.h"

namespace {

namespace json = nb::json;
namespace reldb = nb::service::reldb;
namespace entitys = nb::service::entitys;
using nb::tests::Call;
using nb::tests::Escape;
using nb::tests::Reply;

// A stored boolean as the driver reads it back (bool, 0/1 or null).
std::optional<bool> Flag(const json::Value& v) {
  // Text other than "1", "t" or "true" counts as false, not as missing. A null passes all three
  // tests and gives nullopt, so a test can tell a flag that was never set from one stored as
  // false.
  if (const bool* b = v.if_bool()) return *b;
  if (auto n = v.get_int()) return *n != 0;
  if (const auto* s = v.if_text()) return *s == "1" || *s == "t" || *s == "true";
  return std::nullopt;
}

// A set drops the reply's order. A body that is no list gives an empty set, the same as a list
// without entries, so a test that expects no ids asserts the status first.
std::set<std::string> IdsOf(const Reply& r) {
  std::set<std::string> ids;
  auto v = r.json();
  if (const auto* list = v.if_list())
    for (const auto& e : *list) ids.insert(e["id"].get_string().value_or("?"));
  return ids;
}

// The fixture gives each test two ways to the same data: Seed, StoredRole and Members work on the
// database directly, while List and the Do calls go through the server. A test can so compare what
// a route answered with what is really stored. Published adds the third view, the operation log as
// it arrived from the broker.
class RoleHttp : public nb::tests::CoreHttpTest {
 protected:
  bool SharesCore() const override { return true; }
  void SetUp() override { Start("role"); }

  // Users, roles and links written through the store client, as the user
  // routes and the project set-up would have written them.
  void Seed(std::vector<entitys::User> users, std::vector<entitys::Role> roles,
            std::vector<std::pair<std::string, std::string>> links) {
    const nb::logger::Context ctx;
    // Every seeded user carries this same text as password. Its "argon2id" is what the test of
    // role changes searches for in the published messages, to see that no member's password is
    // sent along.
    for (auto& u : users) u.Password = "$argon2id$v=19$m=65536,t=2,p=1$c2FsdA$aGFzaA";
    // Empty lists are skipped, so a test may seed just one kind of row. A failed ASSERT_TRUE
    // returns from Seed alone: the inserts after it are left out, and the calling test runs on
    // with the failure recorded.
    if (!users.empty()) {
      ASSERT_TRUE(reldb::InsertAs(Db(), ctx, project, users));
    }
    if (!roles.empty()) {
      ASSERT_TRUE(reldb::InsertAs(Db(), ctx, project, roles));
    }
    // A link is written without looking up its two ends. AdministratorCheck uses this: it links
    // "holder" to "r-admin" before that role exists.
    std::vector<entitys::UserRole> rows;
    for (const auto& [u, r] : links) {
      entitys::UserRole l;
      l.UserId = u;
      l.RoleId = r;
      rows.push_back(l);
    }
    if (!rows.empty()) {
      ASSERT_TRUE(reldb::InsertAs(Db(), ctx, project, rows));
    }
  }
  // The name is derived from the id, so "u1" becomes "name-u1". Tests that send or filter by an id
  // alone can then tell that the server looked the name up.
  static entitys::User User(const std::string& id, std::optional<bool> isSuper = std::nullopt) {
    entitys::User u;
    u.ID = id;
    u.Name = "name-" + id;
    u.IsSuper = isSuper;
    return u;
  }
  // The flag is false unless a test says otherwise, because a list call turns a null flag into
  // false and would change the seeded row.
  static entitys::Role Role(const std::string& id, const std::string& name, std::optional<bool> disabled = false) {
    entitys::Role r;
    r.ID = id;
    r.Name = name;
    r.Disabled = disabled;
    return r;
  }
  // The id is bound as a parameter and the column name quoted by the store, so one condition
  // serves all dialects. No matching row gives an empty map, which is how the tests recognise a
  // deleted role.
  json::Map StoredRole(const std::string& id) {
    auto rows = store->Rows("role", store->Quote("id") + " = " + store->P(1), {json::Value(id)});
    return rows.empty() ? json::Map{} : rows[0];
  }
  // This reads the link table alone, without joining the users, so a link to a user who has no row
  // still counts. The create test relies on it: its "u1" is never seeded.
  std::set<std::string> Members(const std::string& role) {
    std::set<std::string> out;
    for (auto& row : store->Rows("user_role", store->Quote("roleId") + " = " + store->P(1), {json::Value(role)}))
      out.insert(row["userId"].get_string().value_or("?"));
    return out;
  }
  // An empty query sends no parameter at all, which is a different request from the empty options
  // "{}". Escape keeps the quotes and braces of the JSON from breaking the URL.
  Reply List(const std::string& token, const std::string& query) {
    return Do("GET", "/role" + (query.empty() ? "" : "?query=" + Escape(query)), "", token);
  }
  // The payload of message i, counted from 0 in the order received. Too few messages or a payload
  // that is no JSON gives a null value, so the comparison fails instead of reading past the end.
  // Wait for i + 1 messages first: message 5 needs logs.WaitFor(6).
  json::Value Published(std::size_t i) {
    auto got = logs.Got();
    if (got.size() <= i) return json::Value();
    auto v = json::Parse(got[i].payload);
    return v ? *v : json::Value();
  }
};

TEST_P(RoleHttp, CreateOnAFreshProjectLogsAndChecksTheName) {
  auto anon = Do("POST", "/role", R"({"name":"Ops"})", "");
  EXPECT_EQ(anon.status, 401) << anon.body;
  EXPECT_EQ(anon.code(), 100010002);
  EXPECT_EQ(anon.message(), "无效令牌或者签名方法");

  // No database, schema or table yet: the write makes them.
  auto r = Do("POST", "/role", R"({"name":"Ops","users":[{"id":"u1"}]})", rootToken);
  ASSERT_EQ(r.status, 200) << r.body;
  std::string id = r.json()["InsertedID"].get_string().value_or("");
  // The request names no id, so the server has to make one: 24 lowercase hex digits.
  EXPECT_TRUE(std::regex_match(id, std::regex("^[0-9a-f]{24}$"))) << r.body;
  auto row = StoredRole(id);
  EXPECT_EQ(row["name"], json::Value("Ops"));
  // The flag was not sent, yet a create stores false rather than null; a PUT without it behaves
  // differently, as the test of role changes shows.
  EXPECT_EQ(Flag(row["disabled"]), std::optional<bool>(false));
  EXPECT_EQ(Members(id), std::set<std::string>{"u1"});

  // This has to be an ASSERT, as Got()[0] on the next line needs a first message.
  ASSERT_TRUE(logs.WaitFor(1)) << "no operation log published";
  auto first = logs.Got()[0];
  auto ev = Published(0);
  EXPECT_EQ(ev["logHandleType"], json::Value("role"));
  EXPECT_EQ(ev["logHandleAction"], json::Value("add"));
  EXPECT_EQ(ev["type"], json::Value("角色增加"));
  // The topic ends in the id found in the payload, so topic and body are checked against each
  // other. A missing id would put "?" there and fail the comparison.
  EXPECT_EQ(first.topic, "logHandle/" + project + "/" + ev["id"].get_string().value_or("?"));
  EXPECT_EQ(store->Rows("log").size(), 1u);

  // The same name a second time is refused, and the reply carries the text twice: as the message
  // and under the key of the field at fault, "name".
  auto again = Do("POST", "/role", R"({"name":"Ops"})", rootToken);
  EXPECT_EQ(again.status, 400) << again.body;
  EXPECT_EQ(again.code(), 120010003);
  EXPECT_EQ(again.message(), "名称[Ops]已被占用");
  EXPECT_EQ(again.json()["name"], json::Value("名称[Ops]已被占用"));
  EXPECT_TRUE(again.json().contains("detail"));

  // Only an administrator names a role after the administrator role.
  Seed({User("plain")}, {}, {});
  auto plain = Do("POST", "/role", R"({"name":"超级管理员"})", Token("plain"));
  EXPECT_EQ(plain.status, 401) << plain.body;
  EXPECT_EQ(plain.code(), 401);
  EXPECT_EQ(plain.message(), "无访问权限");
  // Still the one role "Ops": neither the taken name nor the reserved one left a row behind.
  EXPECT_EQ(store->Rows("role").size(), 1u);

  // A user's token with "Request-Type: service" is still a user's call: it logs.
  ASSERT_EQ(Do("POST", "/role", R"({"name":"Night"})", rootToken, {"Request-Type: service"}).status, 200);
  ASSERT_TRUE(logs.WaitFor(2)) << "the user's create was not logged";
  // Two creates succeeded and there are two log rows, so the refused calls in between logged
  // nothing.
  EXPECT_EQ(store->Rows("log").size(), 2u);

  auto bad = Do("POST", "/role", R"({"name":"x","users":[{"id":""}]})", rootToken);
  EXPECT_EQ(bad.code(), 120060001) << bad.body;
  EXPECT_EQ(bad.message(), "用户id为空");
  auto broken = Do("POST", "/role", R"({"name":)", rootToken);
  EXPECT_EQ(broken.code(), 100020001) << broken.body;
  // The brackets are balanced, so depth is the only thing wrong with this text. It has to end in
  // the same code as the cut-off JSON above, and the core has to go on answering the calls below.
  // The failure text is cut to 300 characters because the body could be as long as the request.
  auto deep = Do("PATCH", "/role/" + id, std::string(100'000, '[') + std::string(100'000, ']'), rootToken);
  EXPECT_EQ(deep.code(), 100020001) << deep.body.substr(0, 300);
  // Valid JSON, but a list: a change must be an object.
  auto notObject = Do("PATCH", "/role/" + id, R"(["name"])", rootToken);
  EXPECT_EQ(notObject.code(), 100020001) << notObject.body;
  // A token signed with another key is no token of this server.
  nb::service::config::JWTAuthConf other;
  // Apart from the key, these are the settings Tokens::Open uses, down to the Redis server and
  // prefix, so the signature is all that sets this token apart.
  other.Enable = true;
  other.SigningMethod = "HS256";
  other.SigningKey = "someone-elses-key";
  other.Expired = 7200;
  other.RedisPrefix = "t";
  nb::service::config::RedisConf rc;
  rc.Addrs = {nb::tests::Env("NB_REDIS_ADDR")};
  auto redis = nb::service::redisdb::NewRedisDB(rc);
  ASSERT_TRUE(redis);
  auto forger = nb::service::init::auther::NewAuth(redis->first, other);
  ASSERT_TRUE(forger);
  // The token names the root user and this very project, so neither the user nor the project can
  // be the reason for the 401.
  auto forged = (*forger)->GenerateToken({}, nb::service::pkg::auth::Custom{std::string(nb::service::pkg::auth::kTokenTypeProject)},
                                         project, kRoot);
  ASSERT_TRUE(forged);
  auto refused = Do("POST", "/role", R"({"name":"Forged"})", (*forged)->GetAccessToken());
  EXPECT_EQ(refused.status, 401) << refused.body;
  // The Redis cleanup runs by hand here, after the last use of forger, which was built on that
  // client.
  redis->second();
  // "Ops" and "Night" are the two; none of the malformed bodies nor the token with the other key
  // added a role.
  EXPECT_EQ(store->Rows("role").size(), 2u);
}

TEST_P(RoleHttp, AdministratorCheck) {
  // A name with a trailing blank is another name; MariaDB's unique index
  // would take the two as one, so the near miss is checked first alone.
  Seed({User("super", true), User("holder", false), User("near"), User("plain")},
       {Role("r-near", "超级管理员 "), Role("r-a", "A")}, {{"near", "r-near"}, {"holder", "r-admin"}, {"plain", "r-a"}});
  // Checked while "r-admin" does not exist yet, so the near miss is the one stored role that
  // resembles the administrator's.
  EXPECT_EQ(Do("GET", "/role/admin/check", "", Token("near")).body, R"({"data":false})");
  // The near miss must be gone before the real name is inserted, or MariaDB would refuse it as a
  // duplicate. The link from "near" stays, so in the table below that user points to a role that
  // no longer exists.
  ASSERT_TRUE(store->Exec("DELETE FROM " + store->Table("role") + " WHERE " + store->Quote("id") + " = " + store->P(1),
                          {json::Value("r-near")}));
  // The role is stored as disabled, and "holder" is still expected to be an administrator: the
  // flag does not take the right away. The link to it was seeded above.
  Seed({}, {Role("r-admin", "超级管理员", true)}, {});
  auto anon = Do("GET", "/role/admin/check", "", "");
  EXPECT_EQ(anon.status, 401) << anon.body;
  EXPECT_EQ(anon.code(), 100010002);
  EXPECT_EQ(anon.message(), "无效令牌或者签名方法");
  // Two separate ways lead to true: "super" has the user flag and no role, "holder" has the flag
  // off and the role. The root user gets neither from this test and is expected to be false,
  // although its token may write roles.
  struct Case {
    std::string user;
    bool admin;
  } cases[] = {{"super", true}, {"holder", true}, {"near", false}, {"plain", false}, {kRoot, false}};
  for (const auto& c : cases) {
    auto r = Do("GET", "/role/admin/check", "", Token(c.user));
    EXPECT_EQ(r.status, 200) << c.user << ": " << r.body;
    EXPECT_EQ(r.body, std::string(R"({"data":)") + (c.admin ? "true" : "false") + "}") << c.user;
  }
  // The user exists here, but the token is issued for another project. That has its own code,
  // 100010005, apart from the 100010002 of a missing token.
  auto foreign = Do("GET", "/role/admin/check", "", Token("super", project + "_b"));
  EXPECT_EQ(foreign.status, 401) << foreign.body;
  EXPECT_EQ(foreign.code(), 100010005);
}

TEST_P(RoleHttp, ChangesKeepTheAdministratorRoleAndMembersAsSent) {
  Seed({User("u1"), User("u2")}, {Role("r-admin", "超级管理员")}, {{"u1", "r-admin"}});
  for (const char* m : {"PATCH", "PUT"}) {
    auto r = Do(m, "/role/r-admin", R"({"name":"x"})", rootToken);
    EXPECT_EQ(r.status, 400) << m << ": " << r.body;
    EXPECT_EQ(r.code(), 120230001) << m;
    EXPECT_EQ(r.message(), "不允许修改超级管理员角色");
    // An unknown id is an error for PUT as well as PATCH. The refused-call routes differ here:
    // their PUT creates the record.
    auto missing = Do(m, "/role/no-such", R"({"name":"x"})", rootToken);
    EXPECT_EQ(missing.code(), 100030002) << m << ": " << missing.body;
  }
  auto del = Do("DELETE", "/role/r-admin", "", rootToken);
  EXPECT_EQ(del.code(), 120230002) << del.body;
  EXPECT_EQ(del.message(), "不允许删除超级管理员角色");
  EXPECT_EQ(Do("DELETE", "/role/no-such", "", rootToken).code(), 100030002);
  // Without a token the answer is 401 even for the protected role, so the token is checked before
  // the role's own rules.
  for (const char* m : {"PATCH", "PUT", "DELETE"})
    EXPECT_EQ(Do(m, "/role/r-admin", "{}", "").status, 401) << m;
  EXPECT_EQ(StoredRole("r-admin")["name"], json::Value("超级管理员"));

  ASSERT_EQ(Do("POST", "/role", R"({"id":"r1","name":"Ops","users":[{"id":"u1"},{"id":"u2"}],
                                   "permission":["a"]})", rootToken).status, 200);
  ASSERT_TRUE(logs.WaitFor(1));
  // PATCH touches just the keys sent: the name and both members must survive a change of the
  // permissions.
  auto p = Do("PATCH", "/role/r1", R"({"permission":["x"]})", rootToken);
  ASSERT_EQ(p.status, 200) << p.body;
  EXPECT_EQ(p.body, R"({"status":"OK"})");
  // The column holds the list as JSON text, hence the comparison with a string and not with a
  // list.
  EXPECT_EQ(StoredRole("r1")["permission"], json::Value(R"(["x"])"));
  EXPECT_EQ(StoredRole("r1")["name"], json::Value("Ops"));
  EXPECT_EQ(Members("r1"), (std::set<std::string>{"u1", "u2"}));
  ASSERT_TRUE(logs.WaitFor(2));
  auto edit = Published(1);
  EXPECT_EQ(edit["logHandleAction"], json::Value("edit"));
  EXPECT_EQ(edit["oldData"], *json::Parse(R"({"id":"r1","permission":["a"]})")) << "the old values of the keys sent";

  // A dotted key sets one member inside a JSON column: "dashboard.a" on a role without a dashboard
  // stores {"a":1}. Both sides are parsed before comparing, so the spacing a dialect stores does
  // not matter.
  ASSERT_EQ(Do("PATCH", "/role/r1", R"({"dashboard.a":1})", rootToken).status, 200);
  EXPECT_EQ(*json::Parse(StoredRole("r1")["dashboard"].get_string().value_or("null")), *json::Parse(R"({"a":1})"));
  // An empty member list removes every link, while the first PATCH, which had no "users" key, left
  // them alone.
  ASSERT_EQ(Do("PATCH", "/role/r1", R"({"users":[]})", rootToken).status, 200);
  EXPECT_TRUE(Members("r1").empty());

  // PUT replaces the whole role: the flag and the permissions, which are not sent, become null,
  // and the members become exactly the list given.
  auto put = Do("PUT", "/role/r1", R"({"name":"Ops","users":[{"id":"u2"}]})", rootToken);
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(Flag(StoredRole("r1")["disabled"]), std::nullopt);
  EXPECT_TRUE(StoredRole("r1")["permission"].is_null());
  EXPECT_EQ(Members("r1"), std::set<std::string>{"u2"});
  // This list call is made for its side effect: reading the roles writes false into the flag the
  // PUT left null.
  ASSERT_EQ(List(rootToken, "").status, 200);
  EXPECT_EQ(Flag(StoredRole("r1")["disabled"]), std::optional<bool>(false)) << "the next list repairs the flag";

  auto gone = Do("DELETE", "/role/r1", "", rootToken);
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_TRUE(StoredRole("r1").empty());
  EXPECT_TRUE(Members("r1").empty());
  // Six writes to "r1" succeeded: the create, three PATCH calls, the PUT and the DELETE, so the
  // delete is message 5 counted from 0. A message from one of the refused calls at the top would
  // shift that place.
  ASSERT_TRUE(logs.WaitFor(6));
  EXPECT_EQ(Published(5)["logHandleAction"], json::Value("delete"));
  // The members are read before they are removed: the event still names "u2", whose link is
  // already gone from the table.
  EXPECT_EQ(Published(5)["data"]["users"][0]["id"], json::Value("u2"));
  for (const auto& m : logs.Got()) EXPECT_EQ(m.payload.find("argon2id"), std::string::npos) << m.payload;
}

TEST_P(RoleHttp, ListsNarrowToOwnRolesAndResolveMemberFilters) {
  Seed({User("u1"), User("plain")}, {Role("ra", "A"), Role("rb", "B"), Role("rc", "C")},
       {{"plain", "ra"}, {"u1", "rb"}, {"u1", "rc"}});
  auto bare = List(rootToken, "");
  ASSERT_EQ(bare.status, 200) << bare.body;
  // The header says 0 although three roles follow, since counting is done on request; with
  // "withCount" below it says 3.
  EXPECT_EQ(bare.header("count"), "0");
  auto listed = bare.json();
  ASSERT_EQ(listed.size(), 3u);
  for (std::size_t i = 0; i < listed.size(); ++i) {
    std::set<std::string> keys;
    for (const auto& [k, v] : *listed[i].if_map()) keys.insert(k);
    EXPECT_EQ(keys, (std::set<std::string>{"id", "name"})) << bare.body;
  }
  auto projected = List(rootToken, R"({"project":{"permission":1,"disabled":1},"withCount":true})");
  EXPECT_EQ(projected.header("count"), "3");
  EXPECT_TRUE(projected.json()[0].contains("disabled")) << projected.body;

  // "plain" is linked to "ra" alone. The same list call without a filter returns that one role,
  // and asking for another role by id gives an empty object with no hint whether it exists.
  const std::string plain = Token("plain");
  EXPECT_EQ(IdsOf(List(plain, "")), std::set<std::string>{"ra"});
  EXPECT_EQ(Do("GET", "/role/rb", "", plain).body, "{}");
  EXPECT_EQ(Do("GET", "/role/ra", "", plain).json()["name"], json::Value("A"));
  EXPECT_EQ(Do("GET", "/role/ra", "", "").status, 401);

  // With the links plain-ra, u1-rb and u1-rc, excluding "u1" leaves "ra", and excluding an unknown
  // user leaves all three. Inside "$or" the member filter must be joined, not intersected, with
  // its neighbour: rb and rc by member plus ra by name give all three.
  struct Case {
    std::string filter;
    std::set<std::string> ids;
  } cases[] = {
      {R"({"usersId":"u1"})", {"rb", "rc"}},
      {R"({"usersId":{"$nin":["u1"]}})", {"ra"}},
      {R"({"usersId":{"$nin":["nobody"]}})", {"ra", "rb", "rc"}},
      {R"({"$or":[{"usersId":"u1"},{"name":"A"}]})", {"ra", "rb", "rc"}},
      {R"({"$or":[{"usersId":"plain"},{"name":"C"}]})", {"ra", "rc"}},
  };
  for (const auto& c : cases) {
    auto r = List(rootToken, R"({"filter":)" + c.filter + "}");
    EXPECT_EQ(r.status, 200) << c.filter << ": " << r.body;
    EXPECT_EQ(IdsOf(r), c.ids) << c.filter << ": " << r.body;
  }
  // Filtering by member also brings the members into the reply, names included, though the bare
  // list above returned just id and name.
  auto members = List(rootToken, R"({"filter":{"usersId":"plain"}})").json();
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0]["users"][0]["id"], json::Value("plain"));
  EXPECT_EQ(members[0]["users"][0]["name"], json::Value("name-plain"));

  // What an attacker might send: broken options, member fields and odd names
  // as filter keys, a key that is no column in the projection.
  auto broken = List(rootToken, R"({"filter":)");
  // Broken options in the query answer with code 400, unlike a broken request body, which gives
  // 100020001.
  EXPECT_EQ(broken.status, 400) << broken.body;
  EXPECT_EQ(broken.code(), 400);
  auto deep = List(rootToken, R"({"filter":{"$and":)" + std::string(600, '[') + std::string(600, ']') + "}}");
  EXPECT_EQ(deep.status, 400) << deep.body.substr(0, 300);
  EXPECT_EQ(deep.code(), 400);
  auto field = List(rootToken, R"({"filter":{"users.name":"x"}})");
  EXPECT_EQ(field.status, 400) << "the store refuses a key that is no column: " << field.body;
  auto odd = List(rootToken, R"({"filter":{"name\"; DROP TABLE role; --":"x"}})");
  EXPECT_EQ(odd.status, 400) << odd.body;
  auto proj = List(rootToken, R"({"project":{"name\" FROM role; --":1}})");
  // A projection key that is no column does not fail the list, whereas the same kind of key in a
  // filter does.
  EXPECT_EQ(proj.status, 200) << proj.body;
  EXPECT_EQ(store->Rows("role").size(), 3u);
  auto time = List(rootToken, R"({"filter":{"createTime":{"$gt":"not a time"}}})");
  EXPECT_EQ(time.code(), 120050006) << time.body;
  // The time route needs no token and shows that the core still runs after all the odd input; if
  // not, the start of its log is printed.
  EXPECT_EQ(Call("GET", base + "/time", "", {}).status, 200) << core.Output().substr(0, 4000);
}

TEST_P(RoleHttp, RefusedCallRecords) {
  Seed({User("u1")}, {}, {});
  for (const auto& [m, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/apipermission"}, {"GET", "/apipermission"}, {"GET", "/apipermission/x"},
           {"PATCH", "/apipermission/x"}, {"PUT", "/apipermission/x"}, {"DELETE", "/apipermission/x"}}) {
    auto r = Do(m, path, "{}", "");
    EXPECT_EQ(r.status, 401) << m << " " << path << ": " << r.body;
    EXPECT_EQ(r.code(), 100010002) << m << " " << path;
  }

  auto made = Do("POST", "/apipermission", R"({"url":"/core/x","method":"GET","user":{"id":"u1"}})", rootToken);
  ASSERT_EQ(made.status, 200) << made.body;
  std::string id = made.json()["InsertedID"].get_string().value_or("");
  // The id becomes part of the paths below, and an empty one would address the whole collection
  // instead of one record.
  ASSERT_EQ(id.size(), 24u);
  auto got = Do("GET", "/apipermission/" + id, "", rootToken).json();
  // No time was sent, so the server fills it in. The pattern leaves the fraction and the zone
  // open, as either "Z" or an offset is accepted.
  EXPECT_TRUE(std::regex_match(got["time"].get_string().value_or(""),
                               std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)$)")))
      << json::Marshal(got).value_or("");
  EXPECT_EQ(got["user"]["name"], json::Value("name-u1"));
  EXPECT_FALSE(got["user"].contains("password"));
  ASSERT_EQ(Do("POST", "/apipermission", R"({"id":"a2","url":"/core/y","time":"2024-05-01 08:00:00"})", rootToken)
                .status,
            200);
  EXPECT_EQ(Do("GET", "/apipermission/a2", "", rootToken).json()["time"].get_string().value_or(""),
            "2024-05-01T08:00:00Z") << "a time without offset is UTC";

  auto ids = Do("GET", "/apipermission", "", rootToken);
  ASSERT_EQ(ids.status, 200) << ids.body;
  auto records = ids.json();
  ASSERT_EQ(records.size(), 2u);
  // Without options a record shows nothing but its id, where the role list shows the name too.
  for (std::size_t i = 0; i < records.size(); ++i) {
    std::set<std::string> keys;
    for (const auto& [k, v] : *records[i].if_map()) keys.insert(k);
    EXPECT_EQ(keys, std::set<std::string>{"id"}) << ids.body;
  }
  auto withUser = Do("GET", "/apipermission?query=" + Escape(R"({"project":{"url":1,"user":1},"sort":{"id":1}})"),
                     "", rootToken)
                      .json();
  ASSERT_EQ(withUser.size(), 2u);
  // The place of the generated id relative to "a2" is not known, so the record is searched for.
  // The flag makes the test fail if the loop never meets it.
  bool seen = false;
  for (std::size_t i = 0; i < withUser.size(); ++i)
    if (withUser[i]["id"] == json::Value(id)) {
      seen = true;
      EXPECT_EQ(withUser[i]["url"], json::Value("/core/x"));
      EXPECT_EQ(withUser[i]["user"]["id"], json::Value("u1")) << json::Marshal(withUser).value_or("");
      EXPECT_EQ(withUser[i]["user"]["name"], json::Value("name-u1"));
      EXPECT_FALSE(withUser[i]["user"].contains("createTime")) << "only the user's id and name are read";
    }
  EXPECT_TRUE(seen);

  EXPECT_EQ(Do("DELETE", "/apipermission/nope", "", rootToken).code(), 100030002);
  EXPECT_EQ(Do("PATCH", "/apipermission/nope", R"({"url":"/z"})", rootToken).code(), 100030002);
  EXPECT_EQ(store->Rows("api_permission").size(), 2u) << "nothing written for an unknown id";
  auto bad = Do("PATCH", "/apipermission/" + id, R"({"time":"soon"})", rootToken);
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(bad.code(), 400);
  ASSERT_EQ(Do("PATCH", "/apipermission/" + id, R"({"url":"/core/z"})", rootToken).status, 200);
  EXPECT_EQ(Do("GET", "/apipermission/" + id, "", rootToken).json()["url"], json::Value("/core/z"));
  auto put = Do("PUT", "/apipermission/fresh", R"({"url":"/core/new"})", rootToken);
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(store->Rows("api_permission").size(), 3u) << "PUT of an unknown id creates it";
  ASSERT_EQ(Do("DELETE", "/apipermission/" + id, "", rootToken).status, 200);
  EXPECT_EQ(Do("GET", "/apipermission/" + id, "", rootToken).body, "{}");
}

// Creation-time bounds take every year of the calendar and texts with a
// zone name that instant (the suite runs at UTC and at UTC+8 too).
TEST_P(RoleHttp, CreationTimeFiltersTakeEveryYearAndEveryZone) {
  Seed({}, {Role("r1", "A"), Role("r2", "B")}, {});
  const auto all = IdsOf(List(rootToken, "{}"));
  // Both ids must be in the baseline: were it empty, the cases for every role and for none would
  // expect the same.
  ASSERT_TRUE(all.count("r1") && all.count("r2"));
  const std::int64_t now = json::Time::Now().Unix();
  // Writes the instant in UTC. If now is 12:00, the window is 11:00 to 13:00; reading it eight
  // hours off gives 03:00 to 05:00 or 19:00 to 21:00, and neither holds a role made just now.
  auto z = [](std::int64_t unix) { return json::Time::FromUnix(unix, 0, false).RFC3339(); };
  // 1677-01-01 and 2263-01-01 lie just outside what signed 64-bit nanoseconds since 1970 can hold,
  // about September 1677 to April 2262. A count that wrapped would land at the other end of that
  // range and match every role where none is expected.
  struct Case {
    std::string bounds;
    bool every;  // every role, else none
  } const cases[] = {
      {R"({"$gte":"2999-01-02"})", false},
      {R"({"$gte":"2263-01-01"})", false},
      {R"({"$lte":"1677-01-01"})", false},
      {R"({"$lte":"1600-01-01"})", false},
      {R"({"$lte":"0100-01-01"})", false},
      {R"({"$gte":"0100-01-01","$lte":"9999-12-31"})", true},
      // an hour either side of now, in UTC: a shifted reading misses them
      {R"({"$gte":")" + z(now - 3600) + R"(","$lte":")" + z(now + 3600) + R"("})", true},
      {R"({"$gte":")" + z(now + 3600) + R"("})", false},
  };
  for (const auto& c : cases) {
    auto r = List(rootToken, R"({"filter":{"createTime":)" + c.bounds + "}}");
    ASSERT_EQ(r.status, 200) << c.bounds << ": " << r.body;
    EXPECT_EQ(IdsOf(r), c.every ? all : std::set<std::string>{}) << c.bounds << ": " << r.body;
  }
  // There is no month 13. The reply has its own code, and the parser's wording must not reach the
  // caller.
  auto bad = List(rootToken, R"({"filter":{"createTime":{"$gte":"2024-13-01"}}})");
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(bad.code(), 120050006) << bad.body;
  EXPECT_EQ(bad.body.find("parsing"), std::string::npos) << bad.body;
}

// Each test above runs once per name, so what it expects has to hold on all three databases.
INSTANTIATE_TEST_SUITE_P(Dialects, RoleHttp, ::testing::Values("sqlite", "postgres", "mariadb"));

}  // namespace
