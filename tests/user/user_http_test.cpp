// Users, applications, the project setting and the first-start registration
// through the running server: the built `core` on SQLite, PostgreSQL and
// MariaDB, reached with a real HTTP client, checked in the database and
// Redis it writes and on the broker it publishes to.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <regex>
#include <set>

#include <fmt/format.h>

#include "pkg/utils/password.h"
#include "service/entitys/dashboard.h"
#include "service/entitys/log.h"
#include "service/entitys/setting.h"
#include "service/entitys/site.h"
#include "service/entitys/table.h"
#include "service/entitys/user.h"
#include "service/mq/mq.h"
#include "service/mq/test_util.h"
#include "service/reldb/typed.h"
#include "service/util/timex/timex.h"
#include "tests/support/core_http.h"

namespace {

namespace fs = std::filesystem;
namespace reldb = nb::service::reldb;
namespace entitys = nb::service::entitys;
namespace support = nb::tests::support;
using nb::json::Value;
using nb::service::mq::testing::Inbox;

// The id and name the server gives the first administrator when the registration sends none;
// FirstStartRegistration checks both.
constexpr const char* kRoot = "rootadmin";

// One server per test; extraRoot: configuration lines beside App.
class UserHttp : public nb::tests::CoreHttpTest {
 protected:
  bool SharesCore() const override { return true; }
  // Uses the dialect the test is instantiated with. UserHttpDefault replaces this with an empty
  // SetUp and calls Open from the test body with its own configuration.
  void SetUp() override { Open(GetParam(), ""); }
  // extra has to be stored before StartOn, because ExtraConfig hands it out while the server's
  // configuration is being written.
  void Open(const std::string& dialect, const std::string& extraRoot, const std::string& name = "") {
    extra = extraRoot;
    StartOn(dialect, "usr", name);
  }
  std::string ExtraConfig() override { return extra; }
  void BeforeStart() override { ClearLogins(); }
  void AfterStop() override { ClearLogins(); }
  // The hash has one field per logged-in user id. Deleting the whole key before and after a run
  // keeps a login of an earlier run from being found by the checks on this hash.
  void ClearLogins() { (void)Redis().Del({}, project + "/login"); }

  // Takes the body before the token. An empty token leaves the Authorization header out instead of
  // sending it empty.
  support::Reply Do(const std::string& method, const std::string& path, const std::string& body,
                    const std::string& token) {
    std::vector<std::string> headers;
    if (!token.empty()) headers.push_back("Authorization: " + token);
    return nb::tests::CoreHttpTest::Do(method, path, body, "", std::move(headers));
  }
  // Signs a token for a user id without a login, so nothing is written to the login hash and the
  // user need not even have a row. Tests that depend on the hash log in through /auth/login
  // instead.
  std::string Bearer(const std::string& user) { return "Bearer " + tokens.Of(user, project); }
  // Registers the administrator; its token ("Bearer ...").
  std::string Register() {
    // Creates the first user, so a test may call it once and before it adds users of its own; the
    // route refuses a project that already has users. A failure is reported without ending the
    // test, as a function with a return value cannot use a fatal assertion.
    auto r = Do("POST", "/register/admin", R"({"password":"abcd1234"})", "");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.header("token");
  }
  // Reads the table without a filter, so applications and share users are included in counts made
  // from it.
  std::vector<entitys::User> Users() {
    std::vector<entitys::User> users;
    auto r = reldb::FindManyAs(Db(), ctx, project, {}, users);
    EXPECT_TRUE(r) << r.error().Error();
    return users;
  }
  // Reads the store again on each call, so a test sees the effect of the request just made. A
  // missing name is recorded as a failure and gives an empty user, which lets the caller's
  // remaining checks run.
  entitys::User UserNamed(const std::string& name) {
    for (auto& u : Users())
      if (u.Name == name) return u;
    ADD_FAILURE() << "no user " << name;
    return {};
  }
  // Returns the rows as a list because the tests also check that there is no more than one.
  std::vector<entitys::Setting> Settings() {
    std::vector<entitys::Setting> rows;
    auto r = reldb::FindManyAs(Db(), ctx, project, {}, rows);
    EXPECT_TRUE(r) << r.error().Error();
    return rows;
  }

  const nb::logger::Context ctx;
  std::string extra;
};

TEST_P(UserHttp, FirstStartRegistration) {
  // Without a password nothing is created.
  auto none = Do("POST", "/register/admin", "{}", "");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.code(), 120190005) << none.body;
  EXPECT_EQ(none.message(), "传入参数中password字段为空");
  // The refusal has to leave no half-made administrator behind, or the registration that follows
  // would be rejected for finding user data.
  EXPECT_TRUE(Users().empty());

  auto r = Do("POST", "/register/admin", R"({"password":"abcd1234"})", "");
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = r.json();
  // The token is delivered twice, in the header and in the body. The two different fallbacks in
  // these checks keep a missing token from comparing equal.
  EXPECT_EQ(r.header("token"), body["token"].get_string().value_or("x"));
  EXPECT_EQ(r.header("token").rfind("Bearer ", 0), 0u);
  EXPECT_EQ(body["id"].get_string().value_or(""), kRoot);
  EXPECT_EQ(body["username"].get_string().value_or(""), kRoot);
  // The login entry under the user's id holds the same JSON as the reply. It is parsed before
  // comparing, so the order of members does not matter.
  auto stored = Redis().HGet(ctx, project + "/login", kRoot);
  ASSERT_FALSE(stored.Err());
  EXPECT_EQ(nb::json::Parse(stored.Val()).value_or(Value()), body);

  auto users = Users();
  ASSERT_EQ(users.size(), 1u);
  // The password is stored as an Argon2id hash. The prefix check proves that it is not the plain
  // text, and the verification proves that it belongs to the sent password.
  EXPECT_EQ(users[0].Password.rfind("$argon2id$", 0), 0u);
  EXPECT_TRUE(nb::pkg::utils::VerifyPassword(users[0].Password, "abcd1234"));
  EXPECT_TRUE(users[0].IsSuper.value_or(false));
  // The first administrator chose this password himself and is not marked as logging in for the
  // first time, unlike users made through POST /user.
  EXPECT_FALSE(users[0].IsFirstLogin.value_or(true));
  auto settings = Settings();
  // One registration fills five tables, and each must hold exactly one row: the user above, then
  // the setting, the role, the site and the log of the login.
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_NE(settings[0].Warning.value_or("").find("ada21497-888f-4f6d-acc3-cb04250d8037"), std::string::npos);
  std::vector<entitys::Role> roles;
  ASSERT_TRUE(reldb::FindManyAs(Db(), ctx, project, {}, roles));
  ASSERT_EQ(roles.size(), 1u);
  EXPECT_EQ(roles[0].Name, "超级管理员");
  std::vector<entitys::Site> sites;
  ASSERT_TRUE(reldb::FindManyAs(Db(), ctx, project, {}, sites));
  ASSERT_EQ(sites.size(), 1u);
  EXPECT_EQ(sites[0].ID, "641d3aab05587f4e04934334");
  std::vector<entitys::Log> logRows;
  ASSERT_TRUE(reldb::FindManyAs(Db(), ctx, project, {}, logRows));
  ASSERT_EQ(logRows.size(), 1u);
  EXPECT_EQ(logRows[0].Type, "用户登录");

  // The issued token is a working project token.
  auto created = Do("POST", "/user", R"({"name":"after","password":"abcd"})", r.header("token"));
  EXPECT_EQ(created.status, 200) << created.body;

  auto again = Do("POST", "/register/admin", R"({"password":"abcd1234"})", "");
  // Registration is open without a token, so the existence of a user is what closes it. The check
  // holds even for the identical request.
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.code(), 120190012);
  EXPECT_EQ(again.message(), "包含用户数据");
}

TEST_P(UserHttp, CreateUsersAndApplications) {
  std::string admin = Register();
  EXPECT_EQ(Do("POST", "/user", R"({"name":"u0","password":"abcd"})", "").status, 401);

  // Three characters are one too few; the accepted requests below use "abcd", which just reaches
  // the minimum of four.
  auto weak = Do("POST", "/user", R"({"name":"u1","password":"abc"})", admin);
  EXPECT_EQ(weak.status, 400);
  EXPECT_EQ(weak.code(), 400);
  EXPECT_EQ(weak.message(), "密码长度小于4");

  // The body asks for isSuper true, isFirstLogin false and status "gone"; a create sets these
  // itself, to false, true and "active", even for an administrator.
  auto ok = Do("POST", "/user",
               R"({"name":"u1","password":"abcd","isSuper":true,"isFirstLogin":false,"status":"gone",)"
               R"("startTime":{"type":"custom","time":"2024-01-01"},"expireUse":86400})",
               admin);
  ASSERT_EQ(ok.status, 200) << ok.body;
  std::string id = ok.json()["InsertedID"].get_string().value_or("");
  // A create without an id gets a generated one of 24 lowercase hexadecimal digits.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{24}"))) << id;
  auto u1 = UserNamed("u1");
  EXPECT_EQ(u1.ID, id);
  EXPECT_FALSE(u1.IsSuper.value_or(true));
  EXPECT_TRUE(u1.IsFirstLogin.value_or(false));
  EXPECT_EQ(u1.Status.value_or(""), "active");
  EXPECT_TRUE(nb::pkg::utils::VerifyPassword(u1.Password, "abcd"));
  ASSERT_TRUE(u1.TimeoutTimeUse);
  // The lifetime of 86400 s is counted from the custom start: 2024-01-01 plus one day is the 2nd.
  EXPECT_EQ(nb::service::util::timex::CivilOf(*u1.TimeoutTimeUse).day, 2);

  // The log is published after the reply, so it has to be waited for. Its payload describes the
  // user without the password member and without the hash.
  ASSERT_TRUE(logs.WaitFor(1)) << "no user log published";
  auto event = logs.Got().back();
  auto payload = nb::json::Parse(event.payload).value_or(Value());
  EXPECT_EQ(payload["logHandleType"].get_string().value_or(""), "user");
  EXPECT_EQ(payload["logHandleAction"].get_string().value_or(""), "add");
  EXPECT_EQ(event.payload.find("\"password\""), std::string::npos) << event.payload;
  EXPECT_EQ(event.payload.find("$argon2id$"), std::string::npos) << event.payload;

  // Passwords are stored as sent, also where body texts name the project.
  ASSERT_EQ(Do("POST", "/user", R"({"name":"p1","password":"__project_id__"})", admin).status, 200);
  // The text looks like a placeholder for the project. If it were replaced inside the password,
  // the user could not log in with what was sent.
  EXPECT_TRUE(nb::pkg::utils::VerifyPassword(UserNamed("p1").Password, "__project_id__"));

  // The request has no password either, and the answer is still about the name, so the name is
  // checked first.
  auto taken = Do("POST", "/user", R"({"name":"u1"})", admin);
  EXPECT_EQ(taken.code(), 120010003);
  EXPECT_EQ(taken.message(), "名称[u1]已被占用");
  auto noRoleId = Do("POST", "/user", R"({"name":"u2","password":"abcd","roles":[{"name":"x"}]})", admin);
  EXPECT_EQ(noRoleId.code(), 120190009);

  // Only an administrator grants the super-administrator role.
  std::vector<entitys::Role> roles;
  // At this point the registration's role is the only one, which makes roles[0] the
  // super-administrator role used in the grant.
  ASSERT_TRUE(reldb::FindManyAs(Db(), ctx, project, {}, roles));
  ASSERT_EQ(roles.size(), 1u);
  std::string grant = R"({"name":"u3","password":"abcd","roles":[{"id":")" + roles[0].ID + R"("}]})";
  // The same body is sent twice and only the caller differs: refused for u1, accepted for the
  // administrator. The refused attempt therefore must not have taken the name u3.
  auto refused = Do("POST", "/user", grant, Bearer(id));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.code(), 401) << refused.body;
  auto granted = Do("POST", "/user", grant, admin);
  EXPECT_EQ(granted.status, 200) << granted.body;
  // A token of another project is refused.
  EXPECT_EQ(Do("POST", "/user", R"({"name":"u4","password":"abcd"})",
               "Bearer " + tokens.Of(kRoot, project + "x"))
                .status,
            401);

  // Applications get a generated key and secret, shown once; no log. The
  // logs of u1, p1 and u3 are published in the background: wait for them,
  // and let a logged user made after the application mark the end.
  ASSERT_TRUE(logs.WaitFor(3));
  // Three logs have been waited for, so this is the baseline. The application adds none and the
  // marker user adds one, which makes published + 1 the exact count expected below.
  std::size_t published = logs.Got().size();
  auto app = Do("POST", "/app", R"({"name":"k","password":"s","type":"user"})", admin);
  ASSERT_EQ(app.status, 200) << app.body;
  // The sent name, type and password are replaced: the generated key becomes the name, the type is
  // "app", and the stored hash matches the generated secret. The plain secret is available in this
  // reply alone, as the store keeps its hash.
  auto stored = UserNamed(app.json()["appKey"].get_string().value_or("?"));
  EXPECT_EQ(stored.Type.value_or(""), "app");
  EXPECT_NE(stored.Name, "k");
  EXPECT_TRUE(nb::pkg::utils::VerifyPassword(stored.Password, app.json()["appSecret"].get_string().value_or("")));
  ASSERT_EQ(Do("POST", "/user", R"({"name":"marker","password":"abcd"})", admin).status, 200);
  ASSERT_TRUE(logs.WaitFor(published + 1));
  auto after = logs.Got();
  ASSERT_EQ(after.size(), published + 1) << "the application create was logged";
  // With the count alone, a log of the application could be mistaken for that of the marker, so
  // the last message is checked for the name.
  EXPECT_NE(after.back().payload.find("marker"), std::string::npos) << after.back().payload;
  // The type in the body turns a POST to /user into an application create with key and secret,
  // just as on /app.
  auto viaUsers = Do("POST", "/user", R"({"name":"k2","password":"s","type":"app"})", admin);
  ASSERT_EQ(viaUsers.status, 200) << viaUsers.body;
  EXPECT_TRUE(nb::pkg::utils::VerifyPassword(UserNamed(viaUsers.json()["appKey"].get_string().value_or("?")).Password,
                                             viaUsers.json()["appSecret"].get_string().value_or("")));
}

TEST_P(UserHttp, DepartmentRowsAndCustomProperties) {
  std::string admin = Register();
  std::vector<entitys::Table> defs(1);
  // The "dataAuth" function makes T a department table. From then on its id is a member of the
  // user body, and "T":["r1"] puts the user into row r1.
  defs[0].ID = "T";
  defs[0].Title = "部门表";
  defs[0].Function = R"(["dataAuth"])";
  ASSERT_TRUE(reldb::InsertAs(Db(), ctx, project, defs));
  // The definition row above was written directly, so the table itself has to be created here too.
  // Its users column is text, because the list of user ids is stored as JSON.
  ASSERT_TRUE(Db().UpdateTable(
      ctx, project, "T",
      {entitys::Column{.name = "id", .json_key = "id", .size = 64, .primary = true},
       entitys::Column{.name = "users", .json_key = "users", .type = entitys::SqlType::Varchar}}));
  reldb::Rows rows{{{"id", Value("r1")}}};
  ASSERT_TRUE(Db().Insert(ctx, project, "T", rows, {}));

  auto member = Do("POST", "/user", R"({"name":"m1","password":"abcd","T":["r1"]})", admin);
  ASSERT_EQ(member.status, 200) << member.body;
  std::string id = member.json()["InsertedID"].get_string().value_or("");
  std::vector<entitys::UserDept> links;
  ASSERT_TRUE(reldb::FindManyAs(Db(), ctx, project, {}, links));
  // Membership is recorded twice, as a link row with table and department id and in the users
  // column of the department row. Both have to agree.
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].TableId, "T");
  EXPECT_EQ(links[0].DepartmentId, "r1");
  reldb::Row r1;
  ASSERT_TRUE(Db().FindByID(ctx, project, "T", Value("r1"), r1, {}));
  EXPECT_EQ(r1["users"].get_string().value_or(""), "[\"" + id + "\"]");

  // The refused create below must not leave the user behind, so the number of users is compared
  // before and after.
  std::size_t users = Users().size();
  auto empty = Do("POST", "/user", R"({"name":"m2","password":"abcd","T":[""]})", admin);
  EXPECT_EQ(empty.code(), 120190011);
  EXPECT_EQ(empty.message(), "部门类型表(T)id为空");
  EXPECT_EQ(Users().size(), users);

  // Declares an additional user property with a unique value. It has no column of its own: the
  // value is stored as JSON in Custom, and the title is what the error message shows.
  auto expand = Do("PATCH", "/setting",
                   R"({"userExpand":{"properties":{"emp":{"type":"string","unique":true,"title":"工号"}}}})", admin);
  ASSERT_EQ(expand.status, 200) << expand.body;
  ASSERT_EQ(Do("POST", "/user", R"({"name":"e1","password":"abcd","emp":"7"})", admin).status, 200);
  EXPECT_EQ(nb::json::Parse(UserNamed("e1").Custom.value_or("")).value_or(Value()),
            Value(nb::json::Map{{"emp", Value("7")}}));
  // The names differ, so the refusal comes from the unique property alone.
  auto twice = Do("POST", "/user", R"({"name":"e2","password":"abcd","emp":"7"})", admin);
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.code(), 120010008);
  EXPECT_EQ(twice.message(), "[工号]的值[7]已被占用");
}

TEST_P(UserHttp, Settings) {
  // There is no registration in this test, so no user row stands behind the token and the settings
  // table starts out empty.
  std::string token = Bearer(kRoot);
  EXPECT_EQ(Do("PUT", "/setting", R"({"id":"s1","name":"n"})", "").status, 401);
  EXPECT_EQ(Do("PATCH", "/setting", R"({"layout":"x"})", "").status, 401);

  // No setting exists yet, so this PUT creates the row under the sent id s1, with the plain mail
  // password that the following steps try to keep.
  auto first = Do("PUT", "/setting",
                  R"({"id":"s1","name":"n","logo":"L","reception_name":"R","email":{"host":"h","password":"pw"},)"
                  R"("wechatEE":{"corpid":"c","secret":"s"}})",
                  token);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json()["InsertedID"].get_string().value_or(""), "s1");
  // Sends a different id and the mask as mail password. The project keeps one setting, so the row
  // stays s1, and six asterisks mean that the stored password remains. A client can thus send back
  // what it has read without knowing the secret.
  auto second = Do("PUT", "/setting",
                   R"({"id":"s2","name":"n","logo":"L","reception_name":"R","onlineCheck":true,)"
                   R"("email":{"host":"h","password":"******"},"wechatEE":{"corpid":"c","secret":"s"}})",
                   token);
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.json()["InsertedID"].get_string().value_or(""), "s1");
  auto rows = Settings();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ID, "s1");
  EXPECT_TRUE(rows[0].OnlineCheck.value_or(false));
  EXPECT_NE(rows[0].Email.value_or("").find("\"pw\""), std::string::npos) << rows[0].Email.value_or("");

  // The dotted key sets one entry inside a JSON column. The logo, which was not sent, keeps its
  // value, whereas onlineCheck, also not sent, reads false afterwards.
  ASSERT_EQ(Do("PATCH", "/setting", R"({"layout":"x","loginLimit.count":2})", token).status, 200);
  rows = Settings();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Layout.value_or(""), "x");
  EXPECT_FALSE(rows[0].OnlineCheck.value_or(true));
  EXPECT_EQ(rows[0].Logo.value_or(""), "L");
  EXPECT_EQ(nb::json::Parse(rows[0].LoginLimit.value_or("{}")).value_or(Value())["count"].get_int().value_or(0), 2);

  // Three kinds of empty: null clears the logo, an empty text leaves reception_name at R, and a
  // null for a name without a column is ignored instead of failing.
  ASSERT_EQ(Do("PATCH", "/setting", R"({"logo":null,"reception_name":"","notAColumn":null})", token).status, 200);
  rows = Settings();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].Logo.has_value());
  EXPECT_EQ(rows[0].ReceptionName.value_or(""), "R");

  // Without a token the mail settings are an empty object and the secret's member is missing
  // altogether. With a token the same secrets are present but masked, so the client can tell that
  // they are set.
  auto anonymous = Do("GET", "/setting", "", "");
  ASSERT_EQ(anonymous.status, 200) << anonymous.body;
  auto a = anonymous.json();
  EXPECT_EQ(a["email"], Value(nb::json::Map{}));
  EXPECT_EQ(a["wechatEE"]["corpid"].get_string().value_or(""), "c") << anonymous.body;
  EXPECT_FALSE(a["wechatEE"].contains("secret")) << anonymous.body;
  auto holder = Do("GET", "/setting", "", token);
  ASSERT_EQ(holder.status, 200) << holder.body;
  auto h = holder.json();
  EXPECT_EQ(h["email"]["password"].get_string().value_or(""), "******");
  EXPECT_EQ(h["email"]["host"].get_string().value_or(""), "h");
  EXPECT_EQ(h["wechatEE"]["secret"].get_string().value_or(""), "******");
  // Searches the raw text, quotes included, so the stored password would be found under whatever
  // member it appeared.
  EXPECT_EQ(holder.body.find("\"pw\""), std::string::npos);
}

// The first published log event whose "logHandleAction" is action; null
// when none comes within the bound.
Value WaitForAction(Inbox& inbox, const std::string& action) {
  // seen survives the rounds, so each message is parsed once and new ones are picked up where the
  // last scan ended. A call starts from the first message of the inbox, so calling again with the
  // same action finds the same event. The limit of 200 ends the loop when other events keep
  // coming.
  for (std::size_t seen = 0; seen < 200;) {
    auto got = inbox.Got();
    for (; seen < got.size(); ++seen) {
      auto v = nb::json::Parse(got[seen].payload).value_or(Value());
      if (v["logHandleAction"].get_string().value_or("") == action) return v;
    }
    // One message more than those examined is enough to go on; a timeout ends the search with
    // null, which callers test with is_map_kind.
    if (!inbox.WaitFor(seen + 1)) return Value();
  }
  return Value();
}

TEST_P(UserHttp, PartialAndWholeChanges) {
  std::string admin = Register();
  auto created = Do("POST", "/user",
                    R"({"name":"u1","password":"abcd","email":"e@x","tableSizeSetting":{"colA":1,"colB":2}})", admin);
  ASSERT_EQ(created.status, 200) << created.body;
  std::string id = created.json()["InsertedID"].get_string().value_or("");
  // Kept to compare the creation time after the whole replace.
  auto before = UserNamed("u1");

  // PATCH and DELETE need an existing user. PUT differs, as it stores the document under an
  // unknown id further down.
  for (const char* method : {"PATCH", "DELETE"}) {
    auto missing = Do(method, "/user/nosuch", R"({"email":"x"})", admin);
    EXPECT_EQ(missing.status, 400) << method;
    EXPECT_EQ(missing.code(), 100030002) << method << missing.body;
    EXPECT_EQ(missing.message(), "资源不存在") << method;
  }
  // The registered administrator and u1: the PATCH of the unknown id has added nobody.
  EXPECT_EQ(Users().size(), 2u);

  // Dotted keys of the table settings change one entry and keep the others.
  ASSERT_EQ(Do("PATCH", "/user/" + id, R"({"tableSizeSetting.colA":120})", admin).status, 200);
  // The first value changes from 1 to 120 and the second stays 2, so the key was applied inside
  // the stored JSON and did not replace it.
  auto sizes = nb::json::Parse(UserNamed("u1").TableSizeSetting.value_or("")).value_or(Value());
  EXPECT_EQ(sizes["colA"].get_int().value_or(0), 120);
  EXPECT_EQ(sizes["colB"].get_int().value_or(0), 2);
  // Null clears; a sent false is stored.
  ASSERT_EQ(Do("PATCH", "/user/" + id, R"({"email":null,"disabled":true})", admin).status, 200);
  // Null removes the value instead of storing an empty text, which is why the check asks whether
  // the optional is set.
  EXPECT_FALSE(UserNamed("u1").Email.has_value());
  EXPECT_TRUE(UserNamed("u1").Disabled.value_or(false));
  ASSERT_EQ(Do("PATCH", "/user/" + id, R"({"disabled":false,"type":"app"})", admin).status, 200);
  EXPECT_FALSE(UserNamed("u1").Disabled.value_or(true));
  EXPECT_FALSE(UserNamed("u1").Type.has_value());  // the stored type stays

  // "isSuper" only from an administrator.
  auto self = Do("PATCH", "/user/" + id, R"({"isSuper":true})", Bearer(id));
  // Holding a token for the own id is not enough for this member. The same body is accepted from
  // the administrator afterwards, which shows that the caller was the reason.
  EXPECT_EQ(self.status, 401);
  EXPECT_EQ(self.code(), 401) << self.body;
  EXPECT_EQ(self.message(), "无访问权限");
  EXPECT_FALSE(UserNamed("u1").IsSuper.value_or(false));
  ASSERT_EQ(Do("PATCH", "/user/" + id, R"({"isSuper":true})", admin).status, 200);
  EXPECT_TRUE(UserNamed("u1").IsSuper.value_or(false));

  auto taken = Do("PATCH", "/user/" + id, R"({"name":"rootadmin"})", admin);
  EXPECT_EQ(taken.code(), 120010003) << taken.body;
  EXPECT_EQ(taken.message(), "名称[rootadmin]已被占用");

  // The whole change: isSuper false, creation time kept, and without a
  // "password" the stored one still logs in.
  auto put = Do("PUT", "/user/" + id, R"({"name":"u1","remark":"r","isSuper":true,"createTime":"2001-01-01 00:00:00"})",
                admin);
  // A replace clears what was not sent, here the table sizes. Three things do not follow the body:
  // isSuper true is stored as false, the sent creation time is ignored, and the missing password
  // keeps the old hash.
  ASSERT_EQ(put.status, 200) << put.body;
  auto after = UserNamed("u1");
  EXPECT_FALSE(after.IsSuper.value_or(true));
  EXPECT_EQ(after.Remark.value_or(""), "r");
  EXPECT_FALSE(after.TableSizeSetting.has_value());
  // Both values are optional; the fatal assertion keeps the next line from dereferencing an empty
  // one.
  ASSERT_TRUE(after.CreateTime && before.CreateTime);
  EXPECT_EQ(after.CreateTime->Unix(), before.CreateTime->Unix());
  // A real login shows that the replace left a hash that still works, which a look at the row
  // alone would not.
  auto login = Do("POST", "/auth/login", R"({"username":"u1","password":"abcd"})", "");
  EXPECT_EQ(login.status, 200) << login.body;

  // PUT of an unknown id stores the document as a new user.
  ASSERT_EQ(Do("PUT", "/user/fresh", R"({"name":"fresh","password":"wxyz"})", admin).status, 200);
  auto fresh = UserNamed("fresh");
  EXPECT_EQ(fresh.ID, "fresh");
  EXPECT_TRUE(nb::pkg::utils::VerifyPassword(fresh.Password, "wxyz"));

  auto edit = WaitForAction(logs, "edit");
  ASSERT_TRUE(edit.is_map_kind()) << "no change log published";
  EXPECT_EQ(edit["logHandleType"].get_string().value_or(""), "user");
  // Goes through the whole inbox, since creates, changes and replaces each publish their own text
  // and the hash must appear in none of them.
  for (const auto& m : logs.Got()) EXPECT_EQ(m.payload.find("$argon2id$"), std::string::npos) << m.payload;
}

TEST_P(UserHttp, PasswordChanges) {
  std::string admin = Register();
  auto created = Do("POST", "/user", R"({"name":"u1","password":"abcd"})", admin);
  ASSERT_EQ(created.status, 200) << created.body;
  std::string id = created.json()["InsertedID"].get_string().value_or("");
  ASSERT_EQ(Do("POST", "/user", R"({"name":"u2","password":"abcd"})", admin).status, 200);
  std::string other = UserNamed("u2").ID;
  std::string mine = Bearer(id);

  // A password sent together with "password2" is a change by the user himself. The reply must not
  // repeat the passwords, so the part common to both is searched for in it.
  auto differ = Do("PATCH", "/user/" + id, R"({"password":"wxyz1","password2":"wxyz2"})", mine);
  EXPECT_EQ(differ.code(), 120190014) << differ.body;
  EXPECT_EQ(differ.message(), "两次输入的新密码不一致");
  EXPECT_EQ(differ.body.find("wxyz"), std::string::npos);
  // The new password equals the current one and is refused, which requires checking it against the
  // stored hash.
  auto same = Do("PATCH", "/user/" + id, R"({"password":"abcd","password2":"abcd"})", mine);
  EXPECT_EQ(same.code(), 120190015) << same.body;
  auto none = Do("PATCH", "/user/" + id, R"({"password2":"abcd"})", mine);
  EXPECT_EQ(none.code(), 120190005) << none.body;
  // Another user's password needs an administrator.
  EXPECT_EQ(Do("PATCH", "/user/" + other, R"({"password":"wxyz","password2":"wxyz"})", mine).status, 401);
  // A "password" without "password2" is the administrator's way to set one. It is refused here for
  // another user and, on the next line, for the user's own id.
  EXPECT_EQ(Do("PATCH", "/user/" + other, R"({"password":"wxyz"})", mine).status, 401);
  EXPECT_EQ(Do("PATCH", "/user/" + id, R"({"password":"wxyz"})", mine).status, 401);
  // Makes sure the refused requests did not change the hash before they were answered.
  EXPECT_TRUE(nb::pkg::utils::VerifyPassword(UserNamed("u2").Password, "abcd"));
  ASSERT_EQ(Do("PATCH", "/user/" + other, R"({"password":"efgh"})", admin).status, 200);
  EXPECT_TRUE(nb::pkg::utils::VerifyPassword(UserNamed("u2").Password, "efgh"));

  // The token in mine was signed without a login, so the login hash would have no entry. This
  // login creates one, and its removal by the password change can then be observed.
  ASSERT_EQ(Do("POST", "/auth/login", R"({"username":"u1","password":"abcd"})", "").status, 200);
  ASSERT_FALSE(Redis().HGet(ctx, project + "/login", id).Err());
  // The email travels with the password change and must be ignored, whereas the PUT at the end of
  // the test applies its other members as well.
  auto changed = Do("PATCH", "/user/" + id, R"({"password":"wxyz","password2":"wxyz","email":"e"})", mine);
  ASSERT_EQ(changed.status, 200) << changed.body;
  auto u1 = UserNamed("u1");
  EXPECT_TRUE(nb::pkg::utils::VerifyPassword(u1.Password, "wxyz"));
  // Choosing a password oneself ends the first-login state that the create had set.
  EXPECT_FALSE(u1.IsFirstLogin.value_or(true));
  EXPECT_FALSE(u1.Email.has_value());  // a password change applies nothing else
  // IsNil tells a missing field from a failed Redis call; testing for some error would also pass
  // when Redis is unreachable.
  EXPECT_TRUE(nb::service::redisdb::IsNil(Redis().HGet(ctx, project + "/login", id).Err()));
  auto pwd = WaitForAction(logs, "pwd");
  ASSERT_TRUE(pwd.is_map_kind()) << "no password log published";
  // The event carries an empty object as old data, so no earlier state of the user is published
  // with a password change.
  EXPECT_EQ(pwd["oldData"], Value(nb::json::Map{}));

  // The own password: verify and change modes.
  auto right = Do("POST", "/user/changepwd", R"({"password":"wxyz"})", mine);
  // With "password" alone the route only verifies and answers with a text; with the old and the
  // new password it makes the change.
  ASSERT_EQ(right.status, 200) << right.body;
  EXPECT_EQ(right.json(), Value("传入参数中旧密码正确"));
  auto wrong = Do("POST", "/user/changepwd", R"({"password":"abcd"})", mine);
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.code(), 400);
  EXPECT_EQ(wrong.message(), "传入参数中旧密码不正确");
  struct Case {
    const char* body;
    const char* message;
  };
  // The checks run in this order: old password present, new password present, old password right.
  // The first two bodies are refused before a comparison is made.
  for (const Case& c : {Case{R"({"new_password":"q"})", "传入参数中旧密码字段不存在或类型错误"},
                        Case{R"({"old_password":"wxyz"})", "传入参数中新密码字段不存在或类型错误"},
                        Case{R"({"old_password":"abcd","new_password":"q"})", "传入参数中旧密码不正确"}}) {
    auto r = Do("POST", "/user/changepwd", c.body, mine);
    EXPECT_EQ(r.code(), 400) << c.body;
    EXPECT_EQ(r.message(), c.message) << c.body;
  }
  // The additional isSuper in the body must have no effect, as checked below; only the password is
  // taken from this route.
  ASSERT_EQ(Do("POST", "/user/changepwd", R"({"old_password":"wxyz","new_password":"q","isSuper":true})", mine).status,
            200);
  u1 = UserNamed("u1");
  EXPECT_TRUE(nb::pkg::utils::VerifyPassword(u1.Password, "q"));
  EXPECT_FALSE(u1.IsSuper.value_or(false));
  EXPECT_EQ(Do("POST", "/user/changepwd", R"({"password":"q"})", "").status, 401);

  // The whole change sets the password and goes on with the replace.
  ASSERT_EQ(Do("PUT", "/user/" + id, R"({"name":"u1","remark":"r","password":"newer","password2":"newer"})", mine).status,
            200);
  // Unlike the PATCH, the whole change does both: the new password is set and the remark sent
  // beside it is stored.
  u1 = UserNamed("u1");
  EXPECT_TRUE(nb::pkg::utils::VerifyPassword(u1.Password, "newer"));
  EXPECT_EQ(u1.Remark.value_or(""), "r");
  EXPECT_TRUE(WaitForAction(logs, "edit").is_map_kind());
}

TEST_P(UserHttp, DepartmentRowsFollowTheLinks) {
  std::string admin = Register();
  std::vector<entitys::Table> defs(1);
  defs[0].ID = "T";
  defs[0].Title = "部门表";
  defs[0].Function = R"(["dataAuth"])";
  ASSERT_TRUE(reldb::InsertAs(Db(), ctx, project, defs));
  ASSERT_TRUE(Db().UpdateTable(
      ctx, project, "T",
      {entitys::Column{.name = "id", .json_key = "id", .size = 64, .primary = true},
       entitys::Column{.name = "users", .json_key = "users", .type = entitys::SqlType::Varchar}}));
  // Three rows allow a move from two departments to a third, so that both removing and adding are
  // seen in one request.
  reldb::Rows rows{{{"id", Value("r1")}}, {{"id", Value("r2")}}, {{"id", Value("r3")}}};
  ASSERT_TRUE(Db().Insert(ctx, project, "T", rows, {}));
  auto created = Do("POST", "/user", R"({"name":"m1","password":"abcd","T":["r1","r2"]})", admin);
  ASSERT_EQ(created.status, 200) << created.body;
  std::string id = created.json()["InsertedID"].get_string().value_or("");
  // Reads the row again on each call and returns the text of its users column. A failed read is
  // reported and gives an empty text, which matches neither a filled list nor "[]".
  auto users = [&](const char* row) {
    reldb::Row r;
    EXPECT_TRUE(Db().FindByID(ctx, project, "T", Value(row), r, {}));
    return r["users"].get_string().value_or("");
  };
  EXPECT_EQ(users("r2"), "[\"" + id + "\"]");

  // The sent list replaces the old one: r1 and r2 lose the user and r3 gains him. The link table
  // has to follow, leaving one row for r3.
  ASSERT_EQ(Do("PATCH", "/user/" + id, R"({"T":["r3"]})", admin).status, 200);
  // A department whose last user leaves keeps an empty JSON list, not an empty text or null.
  EXPECT_EQ(users("r1"), "[]");
  EXPECT_EQ(users("r2"), "[]");
  EXPECT_EQ(users("r3"), "[\"" + id + "\"]");
  std::vector<entitys::UserDept> links;
  ASSERT_TRUE(reldb::FindManyAs(Db(), ctx, project, {}, links));
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].DepartmentId, "r3");

  auto null = Do("PATCH", "/user/" + id, R"({"T":null})", admin);
  // Null is no way to leave the departments. It is answered with the same error as an empty id.
  EXPECT_EQ(null.code(), 120190011) << null.body;
  EXPECT_EQ(null.message(), "部门类型表(T)id为空");
  // The whole change keeps the rows in step too.
  ASSERT_EQ(Do("PUT", "/user/" + id, R"({"name":"m1","T":["r1"]})", admin).status, 200);
  // From r3 to r1 through PUT: the user is added to one row and taken out of the other, just as
  // PATCH did.
  EXPECT_EQ(users("r1"), "[\"" + id + "\"]");
  EXPECT_EQ(users("r3"), "[]");
}

TEST_P(UserHttp, DeleteRemovesLinksAndDetachesLogs) {
  std::string admin = Register();
  // Two roles and, below, three departments give the deleted user several links of each kind, so a
  // delete that stops after the first one is noticed.
  std::vector<entitys::Role> roles(2);
  roles[0].ID = "ro1", roles[0].Name = "a";
  roles[1].ID = "ro2", roles[1].Name = "b";
  ASSERT_TRUE(reldb::InsertAs(Db(), ctx, project, roles));
  std::vector<entitys::Dept> depts(3);
  for (int i = 0; i < 3; ++i) depts[i].ID = "d" + std::to_string(i), depts[i].Name = "dept" + std::to_string(i);
  ASSERT_TRUE(reldb::InsertAs(Db(), ctx, project, depts));
  auto created = Do("POST", "/user",
                    R"({"name":"gone","password":"abcd","roles":[{"id":"ro1"},{"id":"ro2"}],)"
                    R"("department":[{"id":"d0"},{"id":"d1"},{"id":"d2"}]})",
                    admin);
  ASSERT_EQ(created.status, 200) << created.body;
  std::string id = created.json()["InsertedID"].get_string().value_or("");
  // A second user with the same role: his link must survive, which shows that links are removed by
  // user and not by role.
  ASSERT_EQ(Do("POST", "/user", R"({"name":"stays","password":"abcd","roles":[{"id":"ro1"}]})", admin).status, 200);
  std::vector<entitys::Log> written(2);
  // Two logs that differ in their user: l1 belongs to the user about to be deleted, l2 to the
  // administrator. Both refer to a data row, so a change to l2 would reveal an update without the
  // user condition.
  written[0].ID = "l1", written[0].Type = "x", written[0].UserID = id, written[0].TableDataID = "row";
  written[1].ID = "l2", written[1].Type = "x", written[1].UserID = kRoot, written[1].TableDataID = "row";
  ASSERT_TRUE(reldb::InsertAs(Db(), ctx, project, written));
  // Puts an entry for the user into the login hash, so that its disappearance after the delete
  // means something.
  ASSERT_EQ(Do("POST", "/auth/login", R"({"username":"gone","password":"abcd"})", "").status, 200);

  // Refused although the administrator himself asks for it with a valid token.
  auto root = Do("DELETE", "/user/" + std::string(kRoot), "", admin);
  EXPECT_EQ(root.code(), 120190017) << root.body;
  EXPECT_EQ(root.message(), "不允许删除超级管理员");

  ASSERT_EQ(Do("DELETE", "/user/" + id, "", admin).status, 200);
  for (const auto& u : Users()) EXPECT_NE(u.ID, id);
  std::vector<entitys::UserRole> roleLinks;
  ASSERT_TRUE(reldb::FindManyAs(Db(), ctx, project, {}, roleLinks));
  // The one link left is that of the second user. The administrator has no row in this table; his
  // rights do not come from a role link.
  ASSERT_EQ(roleLinks.size(), 1u);
  EXPECT_NE(roleLinks[0].UserId, id);
  std::vector<entitys::UserDept> deptLinks;
  ASSERT_TRUE(reldb::FindManyAs(Db(), ctx, project, {}, deptLinks));
  EXPECT_TRUE(deptLinks.empty());
  std::vector<entitys::Log> logRows;
  ASSERT_TRUE(reldb::FindManyAs(Db(), ctx, project, {}, logRows));
  // The table also holds the logs of the registration and the login, so the two rows are picked
  // out by id.
  for (const auto& l : logRows) {
    if (l.ID == "l1") {
      EXPECT_EQ(l.TableDataID, "");
    }
    if (l.ID == "l2") {
      EXPECT_EQ(l.TableDataID, "row");
    }
  }
  EXPECT_TRUE(nb::service::redisdb::IsNil(Redis().HGet(ctx, project + "/login", id).Err()));
  // The delete event names the user under "dataTmpName" and leaves out "oldData", so the removed
  // row is not published.
  auto del = WaitForAction(logs, "delete");
  ASSERT_TRUE(del.is_map_kind()) << "no delete log published";
  EXPECT_FALSE(del.contains("oldData"));
  EXPECT_EQ(del["dataTmpName"].get_string().value_or(""), "gone");

  // An application leaves no log.
  auto app = Do("POST", "/app", R"({"name":"k","password":"s"})", admin);
  ASSERT_EQ(app.status, 200) << app.body;
  // Unlike the checks on published events, this compares the rows of the log table before and
  // after the application is deleted.
  std::size_t logged = 0;
  ASSERT_TRUE(reldb::FindManyAs(Db(), ctx, project, {}, logRows));
  logged = logRows.size();
  ASSERT_EQ(Do("DELETE", "/app/" + app.json()["InsertedID"].get_string().value_or(""), "", admin).status, 200);
  ASSERT_TRUE(reldb::FindManyAs(Db(), ctx, project, {}, logRows));
  EXPECT_EQ(logRows.size(), logged);
}

TEST_P(UserHttp, DashboardAndSystemShares) {
  std::string admin = Register();
  // The dashboard and the role are written straight into the store, because the share routes only
  // refer to them by id.
  std::vector<entitys::Dashboard> screens(1);
  screens[0].ID = "d1";
  screens[0].Name = "screen";
  ASSERT_TRUE(reldb::InsertAs(Db(), ctx, project, screens));
  std::vector<entitys::Role> roles(1);
  roles[0].ID = "ro1", roles[0].Name = "viewer";
  ASSERT_TRUE(reldb::InsertAs(Db(), ctx, project, roles));
  std::size_t users = Users().size();

  auto unknown = Do("POST", "/auth/shareDashboard/nosuch", "{}", admin);
  EXPECT_EQ(unknown.code(), 100030002) << unknown.body;
  // Without "shareUserType" set to "new" the share is merely logged: the reply has an empty token
  // and the number of users stays the same.
  auto plain = Do("POST", "/auth/shareDashboard/d1", "{}", admin);
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(plain.body, R"({"expires":0,"token":""})");
  auto shared = WaitForAction(logs, "share");
  ASSERT_TRUE(shared.is_map_kind()) << "no share log published";
  EXPECT_EQ(shared["logHandleType"].get_string().value_or(""), "dashboard");
  EXPECT_EQ(shared["dataTmpName"].get_string().value_or(""), "screen");
  EXPECT_EQ(Users().size(), users);
  EXPECT_EQ(Do("POST", "/auth/shareDashboard/d1", "{}", "").status, 401);

  // A share user with the roles sent as ids, living 14 days by default.
  auto fresh = Do("POST", "/auth/shareDashboard/d1", R"({"shareUserType":"new","roles":["ro1"]})", admin);
  // The roles come as a plain list of ids here, not as objects with an "id" as in the user routes.
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  auto reply = fresh.json();
  // The dashboard share answers 0 for "expires" although the user it made does expire; the
  // lifetime has to be read from the user row.
  EXPECT_EQ(reply["expires"].get_int().value_or(-1), 0);
  EXPECT_EQ(fresh.header("token"), reply["token"].get_string().value_or("x"));
  EXPECT_EQ(reply["token"].get_string().value_or("").rfind("Bearer ", 0), 0u);
  EXPECT_EQ(reply["isAdmin"], Value(false));
  std::string shareId = reply["userId"].get_string().value_or("");
  entitys::User share;
  // The reply gives the new user's id but not his name, so UserNamed cannot be used. If the id is
  // not found, share keeps an empty ID and the assertion after the loop fails.
  for (auto& u : Users())
    if (u.ID == shareId) share = u;
  ASSERT_EQ(share.ID, shareId);
  EXPECT_EQ(share.Type.value_or(""), "share");
  EXPECT_TRUE(share.IsShare.value_or(false));
  // 14 days of 86400 s are 1209600 s.
  EXPECT_EQ(share.ExpireUse.value_or(0), 1209600);
  ASSERT_TRUE(share.TimeoutTimeUse);
  // The expiry is the server's creation time plus the lifetime, while the test reads its clock
  // later; ten seconds allow for that gap.
  EXPECT_NEAR(static_cast<double>(share.TimeoutTimeUse->Unix() - nb::json::Time::Now().Unix()), 1209600, 10);
  std::vector<entitys::UserRole> links;
  ASSERT_TRUE(reldb::FindManyAs(Db(), ctx, project, {}, links));
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].RoleId, "ro1");
  // "expires" in the request is the lifetime in seconds and ends up in the same column as the
  // default, replacing the 1209600.
  auto longer = Do("POST", "/auth/shareDashboard/d1", R"({"shareUserType":"new","expires":3600})", admin);
  ASSERT_EQ(longer.status, 200) << longer.body;
  for (auto& u : Users()) {
    if (u.ID == longer.json()["userId"].get_string().value_or("")) {
      EXPECT_EQ(u.ExpireUse.value_or(0), 3600);
    }
  }

  // The system share: the lifetime in nanoseconds, and a token the gate
  // admits while the concurrent-login limit is on.
  ASSERT_EQ(Do("PATCH", "/setting", R"({"loginLimit":{"count":1,"type":"limit"}})", admin).status, 200);
  auto sys = Do("POST", "/auth/share/x", R"({"shareUserType":"new","expireUse":600})", admin);
  ASSERT_EQ(sys.status, 200) << sys.body;
  // 600 s times 1,000,000,000 gives 600000000000 ns.
  EXPECT_EQ(sys.json()["expires"].get_int().value_or(0), 600000000000);
  // Called without the fixture's Do in order to send a fingerprint and a user agent along with the
  // token. The limit of one login is active by now, and the share user's token has to pass it on
  // its first use.
  auto gate = support::Call("GET", core.Base() + "/role", "",
                            {"x-request-project: " + project, "Authorization: " + sys.header("token"),
                             "X-Fingerprint: f1", "User-Agent: ua"});
  EXPECT_EQ(gate.status, 200) << gate.body;
  // A lifetime alone does not create a user; "shareUserType" decides, as on the dashboard route.
  auto none = Do("POST", "/auth/share/x", R"({"expireUse":600})", admin);
  EXPECT_EQ(none.body, R"({"expires":0,"token":""})");
  auto bad = Do("POST", "/auth/share/x", R"({"shareUserType":"new","expireUse":"soon"})", admin);
  EXPECT_EQ(bad.status, 400) << bad.body;

  // A lifetime that carries the expiry past what a time holds is refused
  // under its member and makes no user; a long one that fits is taken.
  users = Users().size();
  // The third member names the field under which the error is expected, so a message attached to
  // the wrong member is caught. The number of users was taken just before, as none of these
  // requests may add one.
  struct {
    const char* path;
    const char* body;
    const char* field;
  } tooLong[] = {
      {"/auth/share/x", R"({"shareUserType":"new","expireUse":99999999999})", "expireUse"},
      {"/auth/share/x", R"({"shareUserType":"new","expires":1e300})", "expires"},
      // a negative lifetime whose nanoseconds the reply could not count
      {"/auth/share/x", R"({"shareUserType":"new","expireUse":-10000000000})", "expireUse"},
      {"/auth/shareDashboard/d1", R"({"shareUserType":"new","expireUse":99999999999})", "expireUse"},
      {"/auth/shareDashboard/d1", R"({"shareUserType":"new","expires":99999999999})", "expires"},
  };
  // In nanoseconds, -10000000000 s would be -10^19, below the lowest 64-bit integer of about -9.22
  // * 10^18. The positive values fail at the expiry date itself.
  for (const auto& c : tooLong) {
    auto r = Do("POST", c.path, c.body, admin);
    EXPECT_EQ(r.status, 400) << c.path << " " << c.body << ": " << r.body;
    EXPECT_EQ(r.code(), 120050006) << c.body << ": " << r.body;
    EXPECT_TRUE(r.json()[c.field].get_string().has_value()) << c.body << ": " << r.body;
  }
  EXPECT_EQ(Users().size(), users);
  // 3000000000 s are 3 * 10^18 ns, which still fits below the 64-bit limit of about 9.22 * 10^18,
  // so the reply can state it exactly.
  auto longLived = Do("POST", "/auth/share/x", R"({"shareUserType":"new","expireUse":3000000000})", admin);
  ASSERT_EQ(longLived.status, 200) << longLived.body;
  EXPECT_EQ(longLived.json()["expires"].get_int().value_or(0), 3'000'000'000'000'000'000);

  // Administrator rights are shared only by administrators.
  std::vector<entitys::Role> all;
  ASSERT_TRUE(reldb::FindManyAs(Db(), ctx, project, {}, all));
  // Found by name, because the test's own role ro1 is in the table too and the order of the rows
  // is not fixed.
  std::string superId;
  for (const auto& r : all)
    if (r.Name == "超级管理员") superId = r.ID;
  ASSERT_FALSE(superId.empty());
  // The share user made earlier holds only the role ro1, so he serves as the caller without
  // administrator rights.
  std::string plainUser = Bearer(shareId);
  users = Users().size();
  auto refused = Do("POST", "/auth/share/x", R"({"shareUserType":"new","roles":[")" + superId + R"("]})", plainUser);
  EXPECT_EQ(refused.status, 401) << refused.body;
  auto refusedToo =
      Do("POST", "/auth/shareDashboard/d1", R"({"shareUserType":"new","roles":[")" + superId + R"("]})", plainUser);
  EXPECT_EQ(refusedToo.status, 401) << refusedToo.body;
  // Neither of the two refused shares may have created its user before the roles were checked.
  EXPECT_EQ(Users().size(), users);
}

TEST_P(UserHttp, OwnProfileAndLoginPages) {
  // A project without settings has no login pages.
  auto empty = Do("GET", "/auth/login/dashboard", "", "");
  // Sent before the registration, which creates the setting row; afterwards this state could no
  // longer be reached.
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.json(), Value(nb::json::Map{}));

  std::string admin = Register();
  auto created = Do("POST", "/user", R"({"name":"u1","password":"abcd","email":"old"})", admin);
  ASSERT_EQ(created.status, 200) << created.body;
  std::string id = created.json()["InsertedID"].get_string().value_or("");
  ASSERT_EQ(Do("POST", "/user", R"({"name":"u2","password":"abcd"})", admin).status, 200);
  std::string mine = Bearer(id);

  // A body without a change is an error here, even for the administrator.
  auto nothing = Do("PUT", "/auth/user", "{}", admin);
  EXPECT_EQ(nothing.code(), 120020022) << nothing.body;
  EXPECT_EQ(nothing.message(), "用户没修改权限,本次修改内容为空");
  // The name is taken, so the email sent with it must not be stored either: the request is applied
  // as a whole or not at all. The error is attached to "username", the member the client sent.
  auto taken = Do("PUT", "/auth/user", R"({"username":"u2","email":"new"})", mine);
  EXPECT_EQ(taken.code(), 120010003) << taken.body;
  EXPECT_TRUE(taken.json().contains("username")) << taken.body;
  EXPECT_EQ(UserNamed("u1").Email.value_or(""), "old");
  auto notText = Do("PUT", "/auth/user", R"({"username":7})", mine);
  EXPECT_EQ(notText.status, 400) << notText.body;
  EXPECT_EQ(notText.code(), 400);
  // This route's "username" is what the store calls Name; a member called "name" is ignored, so
  // the user ends up as u1b.
  auto renamed = Do("PUT", "/auth/user", R"({"username":"u1b","email":"new","name":"ignored"})", mine);
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.json()["username"].get_string().value_or(""), "u1b");
  auto u1 = UserNamed("u1b");
  EXPECT_EQ(u1.Email.value_or(""), "new");
  EXPECT_EQ(Do("PUT", "/auth/user", R"({"email":"x"})", "").status, 401);

  // Login pages name dashboards: the desktop pages as records, the mobile
  // ones as stored.
  std::vector<entitys::Dashboard> screens(2);
  screens[0].ID = "in", screens[0].Name = "login";
  screens[1].ID = "out", screens[1].Name = "logout";
  ASSERT_TRUE(reldb::InsertAs(Db(), ctx, project, screens));
  ASSERT_EQ(Do("PATCH", "/setting",
               R"({"rectption_login_page":{"id":"in"},"rectption_logout_page":{"id":"out"},)"
               R"("rectption_login_next_page_hangtime":5,"mobilePage":{"rectption_logout_page":{"id":"in"}}})",
               admin)
                .status,
            200);
  auto pages = Do("GET", "/auth/login/dashboard", "", "");
  ASSERT_EQ(pages.status, 200) << pages.body;
  // The setting stores ids, and the answer contains the dashboards' names, so the pages were
  // looked up. The mobile logout page refers to the other dashboard than the desktop one, which
  // shows that the two sets are kept apart.
  auto p = pages.json();
  EXPECT_EQ(p["rectption_login_page"]["name"].get_string().value_or(""), "login") << pages.body;
  EXPECT_EQ(p["rectption_logout_page"]["name"].get_string().value_or(""), "logout") << pages.body;
  EXPECT_EQ(p["rectption_login_next_page_hangtime"].get_int().value_or(0), 5);
  EXPECT_EQ(p["mobilePage"]["rectption_logout_page"]["name"].get_string().value_or(""), "login") << pages.body;
  // The waiting time was set for the desktop only. It does not carry over to the mobile part,
  // where it reads null.
  EXPECT_TRUE(p["mobilePage"]["rectption_login_next_page_hangtime"].is_null());
  EXPECT_FALSE(p.contains("customPage"));
  ASSERT_EQ(Do("PATCH", "/setting", R"({"rectption_login_page":{"id":"gone"}})", admin).status, 200);
  // A login page that names a dashboard which does not exist fails the whole request instead of
  // being left out.
  EXPECT_EQ(Do("GET", "/auth/login/dashboard", "", "").status, 400);
}

// Percent-encodes a query value: letters, digits, minus, underscore and dot stay, other bytes
// become two hex digits, so an opening brace turns into %7B. The loop uses unsigned char because
// std::isalnum is undefined for negative values, which bytes of Chinese text would give as plain
// char.
std::string Escaped(const std::string& s) {
  std::string out;
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.') out += static_cast<char>(ch);
    else out += fmt::format("%{:02X}", ch);
  }
  return out;
}

TEST_P(UserHttp, ReadsAnswerWhatTheCallerMaySee) {
  std::string admin = Register();
  std::vector<entitys::Role> roles(2);
  roles[0].ID = "r1", roles[0].Name = "a";
  roles[1].ID = "r2", roles[1].Name = "b";
  ASSERT_TRUE(reldb::InsertAs(Db(), ctx, project, roles));
  // u1 and u2 get one role each and u3 none, which the filter on role ids below needs.
  for (const char* body : {R"({"name":"u1","password":"abcd","roles":[{"id":"r1"}]})",
                           R"({"name":"u2","password":"abcd","roles":[{"id":"r2"}]})",
                           R"({"name":"u3","password":"abcd"})"})
    ASSERT_EQ(Do("POST", "/user", body, admin).status, 200) << body;
  auto app = Do("POST", "/app", R"({"name":"k","password":"s"})", admin);
  ASSERT_EQ(app.status, 200) << app.body;
  std::string appId = app.json()["InsertedID"].get_string().value_or("");
  // Written past the routes with the bare minimum of members, so this user shows what the store
  // itself fills in and what the lists do with such a row.
  std::vector<entitys::User> bare(1);
  bare[0].ID = "bare", bare[0].Name = "bare", bare[0].Password = "x";
  ASSERT_TRUE(reldb::InsertAs(Db(), ctx, project, bare));

  auto one = Do("GET", "/user/" + UserNamed("u1").ID, "", admin);
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.json()["name"].get_string().value_or(""), "u1");
  // The role links are added to the user as a list of ids, although the user row has no such
  // column.
  EXPECT_EQ(nb::json::Marshal(one.json()["rolesIds"]).value_or(""), R"(["r1"])");
  // The filter asks for applications on the user route. The route's own condition wins, so the
  // five users come back and the application does not.
  auto list = Do("GET", "/user?query=" + Escaped(R"({"filter":{"type":"app"},"withCount":true})"), "", admin);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.header("count"), "5");  // root, u1, u2, u3, bare: no application
  auto listed = list.json();
  ASSERT_TRUE(listed.if_list()) << list.body;
  for (const auto& u : *listed.if_list()) EXPECT_NE(u["id"].get_string().value_or(""), appId);
  auto apps = Do("GET", "/app", "", admin);
  ASSERT_EQ(apps.status, 200) << apps.body;
  auto appList = apps.json();
  // One route's result is the other's exclusion: /app lists the single application and none of the
  // five users.
  ASSERT_TRUE(appList.if_list() && appList.if_list()->size() == 1u) << apps.body;
  auto appOne = Do("GET", "/app/" + appId, "", admin);
  ASSERT_EQ(appOne.status, 200) << appOne.body;
  EXPECT_EQ(appOne.json()["type"].get_string().value_or(""), "app");
  // Checks the two lists and the two single reads alike. Both the member name and the start of a
  // hash are searched for, so a hash under another name is found too.
  for (const auto* r : {&one, &list, &apps, &appOne}) {
    EXPECT_EQ(r->body.find("\"password\""), std::string::npos) << r->body;
    EXPECT_EQ(r->body.find("$argon2id$"), std::string::npos) << r->body;
  }
  // No user is left without "disabled".
  reldb::QueryOption nulls;
  // A null as filter value selects rows where the column is not set. The count must be 0 even with
  // the directly written user; -1 marks a failed count.
  nulls.Filter["disabled"] = Value();
  EXPECT_EQ(reldb::CountAs<entitys::User>(Db(), ctx, project, nulls).value_or(-1), 0);

  // Roles live in a link table, and users without a link must count as having neither role. So the
  // answer holds the administrator, u3 and the bare user, not just users with some third role.
  auto neither = Do("GET", "/user?query=" + Escaped(R"({"filter":{"rolesId":{"$nin":["r1","r2"]}}})"), "", admin);
  ASSERT_EQ(neither.status, 200) << neither.body;
  std::set<std::string> names;
  auto neitherList = neither.json();
  ASSERT_TRUE(neitherList.if_list()) << neither.body;
  for (const auto& u : *neitherList.if_list()) names.insert(u["name"].get_string().value_or(""));
  EXPECT_EQ(names, (std::set<std::string>{kRoot, "u3", "bare"}));
  // There is no month 13; the value is refused before it reaches the database, where the three
  // dialects might treat it differently.
  auto badTime = Do("GET", "/user?query=" + Escaped(R"({"filter":{"createTime":{"$gte":"2024-13-01"}}})"), "", admin);
  EXPECT_EQ(badTime.status, 400);
  EXPECT_EQ(badTime.code(), 120050006) << badTime.body;

  // A caller without visible rows sees nobody, not even himself.
  auto login = Do("POST", "/auth/login", R"({"username":"u3","password":"abcd"})", "");
  // A real login with a user who has neither roles nor a scope, to show what an ordinary caller
  // gets.
  ASSERT_EQ(login.status, 200) << login.body;
  std::string u3 = login.header("token");
  auto own = Do("GET", "/user/" + UserNamed("u3").ID, "", u3);
  ASSERT_EQ(own.status, 200) << own.body;
  // The answer to an invisible user is an empty object with status 200, even when the caller asks
  // for himself. The list likewise is empty with a count of 0.
  EXPECT_EQ(own.body, "{}");
  auto nobody = Do("GET", "/user", "", u3);
  ASSERT_EQ(nobody.status, 200) << nobody.body;
  EXPECT_EQ(nobody.body, "[]");
  EXPECT_EQ(nobody.header("count"), "0");
  EXPECT_EQ(Do("GET", "/user", "", "").status, 401);
}

TEST_P(UserHttp, MenuChangesNeedTheirPermissions) {
  std::string admin = Register();
  std::vector<entitys::Role> roles(2);
  // Permission is a text column holding a JSON list. One role may add menu entries, while the
  // other has an unrelated permission, so merely having a role cannot be what lets a request
  // through.
  roles[0].ID = "adder", roles[0].Name = "adder", roles[0].Permission = R"(["frontSystemMenu.add"])";
  roles[1].ID = "plain", roles[1].Name = "plain", roles[1].Permission = R"(["other"])";
  ASSERT_TRUE(reldb::InsertAs(Db(), ctx, project, roles));
  for (const char* body : {R"({"name":"m1","password":"abcd","roles":[{"id":"adder"}],"mainmenu":[{"k":1}]})",
                           R"({"name":"m2","password":"abcd","roles":[{"id":"plain"}],"mainmenu":[{"k":1}]})"})
    ASSERT_EQ(Do("POST", "/user", body, admin).status, 200) << body;
  // Logs in instead of signing a token, and reports a failure without ending the test, since the
  // lambda returns a value.
  auto token = [&](const char* name) {
    auto r = Do("POST", "/auth/login", std::string(R"({"username":")") + name + R"(","password":"abcd"})", "");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.header("token");
  };
  std::string adder = token("m1"), plain = token("m2");
  // Both users start with one menu entry, so a list of two counts as adding one.
  auto longer = R"({"mainmenu":[{"k":1},{"k":2}]})";
  auto refused = Do("PUT", "/auth/user", longer, plain);
  EXPECT_EQ(refused.code(), 120020018) << refused.body;
  EXPECT_EQ(refused.message(), "用户无添加菜单权限");
  // The list keeps its length and only the entry's content differs. That is not an addition, so
  // the right to add does not cover it and another code is returned.
  auto same = Do("PUT", "/auth/user", R"({"mainmenu":[{"k":9}]})", adder);
  EXPECT_EQ(same.code(), 120020020) << same.body;
  auto added = Do("PUT", "/auth/user", longer, adder);
  ASSERT_EQ(added.status, 200) << added.body;
  // The reply shows the user with the change applied, and the store is read as well to make sure
  // that the two agree.
  auto context = added.json();
  ASSERT_TRUE(context["mainmenu"].if_list()) << added.body;
  EXPECT_EQ(context["mainmenu"].if_list()->size(), 2u);
  auto stored = nb::json::Parse(UserNamed("m1").Mainmenu.value_or("")).value_or(Value());
  ASSERT_TRUE(stored.if_list());
  EXPECT_EQ(stored.if_list()->size(), 2u);
  // The administrator changes anything.
  EXPECT_EQ(Do("PUT", "/auth/user", R"({"mainmenu":[],"dashboard":{"id":"x"}})", admin).status, 200);

  // Open without a token; in a project without devices the four counters are present and 0. The
  // fallback -1 tells a missing counter from a zero.
  auto tags = Do("GET", "/auth/tag", "", "");
  ASSERT_EQ(tags.status, 200) << tags.body;
  for (const char* k : {"tableDevCounts", "tableComCounts", "dataDevCounts", "dataComCounts"})
    EXPECT_EQ(tags.json()[k].get_int().value_or(-1), 0) << k << tags.body;
}

// The users with their rights and their role links, to see that a refused
// write changed nothing.
std::string UserState(reldb::DBClient& db, const nb::logger::Context& ctx, const std::string& project) {
  // Renders users and role links as sorted lines: the set removes the dependence on the order in
  // which the database returns rows. The password hash is included, so a silent password change
  // alters the text. Scope settings are not part of it.
  std::vector<entitys::User> users;
  EXPECT_TRUE(reldb::FindManyAs(db, ctx, project, {}, users));
  std::vector<entitys::UserRole> links;
  EXPECT_TRUE(reldb::FindManyAs(db, ctx, project, {}, links));
  std::set<std::string> out;
  for (const auto& u : users)
    out.insert(fmt::format("user {} {} super={} disabled={} {}", u.ID, u.Name, u.IsSuper.value_or(false),
                           u.Disabled.value_or(false), u.Password));
  for (const auto& l : links) out.insert(fmt::format("role {} {}", l.UserId, l.RoleId));
  std::string text;
  for (const auto& line : out) text += line + "\n";
  return text;
}

TEST_P(UserHttp, AdministratorRightsOnEveryUserWrite) {
  std::string root = Register();
  std::vector<entitys::Role> roles;
  ASSERT_TRUE(reldb::FindManyAs(Db(), ctx, project, {}, roles));
  ASSERT_EQ(roles.size(), 1u);
  // The registration has created one role so far, so its id is that of the super-administrator
  // role.
  const std::string super = roles[0].ID;
  // Three kinds of target: a plain user, one who will get isSuper, and one who holds the
  // super-administrator role. sup needs the PATCH below, because a create stores isSuper as false.
  for (const std::string& body :
       {std::string(R"({"id":"uid1","name":"uid1","password":"abcd"})"),
        std::string(R"({"id":"sup","name":"sup","password":"abcd"})"),
        R"({"id":"holder","name":"holder","password":"abcd","roles":[{"id":")" + super + R"("}]})"})
    ASSERT_EQ(Do("POST", "/user", body, root).status, 200) << body;
  ASSERT_EQ(Do("PATCH", "/user/sup", R"({"isSuper":true})", root).status, 200);
  // Asks for a new user with the super-administrator role; the first four cases send it through
  // the different routes that can create one.
  const std::string evil = R"({"name":"evil1","password":"evilpw1","roles":[{"id":")" + super + R"("}]})";

  // uid1 is no administrator: none of these may write anything.
  const std::string uid1 = Bearer("uid1"), before = UserState(Db(), ctx, project);
  // path and body are std::string because several are put together from pieces; a pointer into
  // such a temporary would dangle once the table is built.
  struct Case {
    const char* method;
    std::string path, body;
  };
  // The cases fall into three groups: creating someone with the role, changing or deleting someone
  // who has administrator rights, and raising oneself. Even a harmless remark on the role's holder
  // is refused, so the target decides and not just the member.
  const Case refused[] = {
      {"PUT", "/user/evil1", evil},
      {"PUT", "/app/evilapp", evil},
      {"POST", "/user", evil},
      {"POST", "/app", evil},
      {"PUT", "/user/sup", R"({"name":"sup"})"},
      {"PUT", std::string("/user/") + kRoot, std::string(R"({"name":")") + kRoot + R"(","disabled":true})"},
      {"PATCH", "/user/sup", R"({"disabled":true})"},
      {"PATCH", std::string("/user/") + kRoot, R"({"disabled":true})"},
      {"PATCH", "/user/holder", R"({"roles":[]})"},
      {"PATCH", "/user/holder", R"({"remark":"x"})"},
      {"PATCH", "/user/uid1", R"({"roles":[{"id":")" + super + R"("}]})"},
      {"PUT", "/user/uid1", R"({"name":"uid1","roles":[{"id":")" + super + R"("}]})"},
      {"PATCH", "/user/uid1", R"({"isSuper":true})"},
      {"DELETE", "/user/sup", ""},
      {"DELETE", "/user/holder", ""},
  };
  for (const auto& c : refused) {
    auto r = Do(c.method, c.path, c.body, uid1);
    EXPECT_EQ(r.status, 401) << c.method << " " << c.path << " " << r.body;
    EXPECT_EQ(r.code(), 401) << c.method << " " << c.path;
    EXPECT_EQ(r.message(), "无访问权限") << c.method << " " << c.path;
  }
  // One comparison after the loop covers the fifteen requests together. It would fail if a request
  // were answered with 401 after part of it had been written.
  EXPECT_EQ(UserState(Db(), ctx, project), before);
  // His own plain changes and plain users stay his to write.
  EXPECT_EQ(Do("PATCH", "/user/uid1", R"({"remark":"mine"})", uid1).status, 200);
  // The id is unknown, so this PUT creates a user. uid1 may do so because the body grants no
  // rights.
  EXPECT_EQ(Do("PUT", "/user/plain1", R"({"name":"plain1","password":"abcd"})", uid1).status, 200);
  auto plain1 = UserNamed("plain1");
  EXPECT_TRUE(plain1.IsFirstLogin.value_or(false));  // created as a create creates
  EXPECT_EQ(plain1.Status.value_or(""), "active");
  // A PUT that inserts runs the create's checks: no password, no user.
  auto noPassword = Do("PUT", "/user/plain2", R"({"name":"plain2"})", uid1);
  // The id comes from the path, so a missing password is the only thing wrong with this request.
  EXPECT_EQ(noPassword.code(), 120190005) << noPassword.body;
  for (const auto& u : Users()) EXPECT_NE(u.ID, "plain2");

  // The root user and an administrator may do what uid1 may not.
  ASSERT_EQ(Do("PUT", "/user/evil1", evil, root).status, 200);
  std::vector<entitys::UserRole> links;
  ASSERT_TRUE(reldb::FindManyAs(Db(), ctx, project, {}, links));
  // The user was created by a PUT, and the role from the body must have been linked exactly once.
  EXPECT_EQ(std::count_if(links.begin(), links.end(),
                          [&](const entitys::UserRole& l) { return l.UserId == "evil1" && l.RoleId == super; }),
            1);
  // sup has isSuper but not the role and is not the root user, so the following requests test that
  // flag by itself.
  const std::string sup = Bearer("sup");
  ASSERT_EQ(Do("PUT", "/user/holder", R"({"name":"holder","remark":"r"})", sup).status, 200);
  EXPECT_EQ(UserNamed("holder").Remark.value_or(""), "r");
  ASSERT_EQ(Do("PUT", std::string("/user/") + kRoot, std::string(R"({"name":")") + kRoot + R"(","disabled":true})",
               sup)
                .status,
            200);
  EXPECT_TRUE(UserNamed(kRoot).Disabled.value_or(false));
  auto app = Do("PUT", "/app/newapp", R"({"type":"app","roles":[{"id":")" + super + R"("}]})", sup);
  ASSERT_EQ(app.status, 200) << app.body;
  EXPECT_EQ(app.json()["status"].get_string().value_or(""), "OK");
  // The id comes from the path while the name is the generated key; the body has no name, and the
  // client learns the key from this reply.
  auto key = app.json()["appKey"].get_string().value_or("?");
  EXPECT_EQ(UserNamed(key).ID, "newapp");
  EXPECT_TRUE(nb::pkg::utils::VerifyPassword(UserNamed(key).Password, app.json()["appSecret"].get_string().value_or("")));
  ASSERT_EQ(Do("PUT", "/user/sup", R"({"name":"sup"})", root).status, 200);
  // A replace stores isSuper as false even when root sends it, so after this request sup is a
  // plain user again.
  EXPECT_FALSE(UserNamed("sup").IsSuper.value_or(true));
}

// Applications act as platform services on gRPC: only root and
// administrators make them. A plain user can neither ask for isSuper nor
// widen his own access: a whole replace of himself keeps his scope.
TEST_P(UserHttp, OnlyAdministratorsMakeApplicationsAndNobodyWidensHisOwnAccess) {
  const std::string root = Register();
  // Two members without braces, to be spliced into the body of the create.
  const std::string scope = R"("tableDataSetting":[{"table":{"id":"T"},"selectType":"self"}],"onlyNode":true)";
  ASSERT_EQ(Do("POST", "/user", R"({"id":"u1","name":"u1","password":"abcd",)" + scope + "}", root).status, 200);
  const entitys::User stored = UserNamed("u1");
  // Without this check the later comparisons could pass on two empty settings and prove nothing.
  ASSERT_NE(stored.TableDataSetting.value_or("").find("self"), std::string::npos);
  const std::string u1 = Bearer("u1"), before = UserState(Db(), ctx, project);
  struct Case {
    const char* method;
    const char* path;
    std::string body;
  };
  // The refusals concern three things: making an application by one of three routes, asking for
  // isSuper in a create, and changing the own scope or type. Emptying the scope list and setting
  // it to null are both treated as changes to it.
  const Case refused[] = {
      {"POST", "/app", R"({"name":"u1app","password":"x"})"},
      {"POST", "/user", R"({"name":"u1app","password":"x","type":"app"})"},
      {"PUT", "/app/u1app", R"({"name":"u1app","password":"x","type":"app"})"},
      {"POST", "/user", R"({"name":"s1","password":"abcd","isSuper":true})"},
      {"PATCH", "/user/u1", R"({"tableDataSetting":[]})"},
      {"PATCH", "/user/u1", R"({"onlyNode":false})"},
      {"PUT", "/user/u1", R"({"name":"u1","tableDataSetting":null})"},
      {"PUT", "/user/u1", R"({"name":"u1","type":"app"})"},
  };
  for (const auto& c : refused) {
    auto r = Do(c.method, c.path, c.body, u1);
    EXPECT_EQ(r.status, 401) << c.method << " " << c.path << " " << c.body << ": " << r.body;
    EXPECT_EQ(r.code(), 401) << c.method << " " << c.path << " " << c.body;
    // A refusal must not hand out a secret, even if it came after one had been generated.
    EXPECT_EQ(r.json().find("appSecret"), nullptr) << r.body;
    // Compared inside the loop so that a failure names the request that caused the change.
    EXPECT_EQ(UserState(Db(), ctx, project), before) << c.method << " " << c.path << " " << c.body;
  }
  auto self = UserNamed("u1");
  // UserState does not include the scope, so it is compared separately with the value stored at
  // the start.
  EXPECT_EQ(self.TableDataSetting, stored.TableDataSetting);
  EXPECT_EQ(self.Type.value_or(""), "");

  // His whole replace of himself keeps his scope.
  ASSERT_EQ(Do("PUT", "/user/u1", R"({"name":"u1"})", u1).status, 200);
  // The body leaves the scope out. In a replace that would normally clear it, and for a scope,
  // clearing is a change the user may not make himself; so both stored members stay.
  self = UserNamed("u1");
  EXPECT_EQ(self.TableDataSetting, stored.TableDataSetting);
  EXPECT_TRUE(self.OnlyNode.value_or(false));

  // Root makes applications, and is recorded as their maker.
  auto app = Do("POST", "/app", R"({"name":"rootapp","password":"x"})", root);
  ASSERT_EQ(app.status, 200) << app.body;
  const std::string key = app.json()["appKey"].get_string().value_or("?");
  EXPECT_EQ(UserNamed(key).Type.value_or(""), "app");
  EXPECT_EQ(UserNamed(key).AppCreator.value_or(""), kRoot);
  // and his whole replace of u1 writes what he sends
  ASSERT_EQ(Do("PUT", "/user/u1", R"({"name":"u1"})", root).status, 200);
  // The same body as in the user's own replace, but sent by root: now the missing scope is taken
  // as cleared.
  EXPECT_EQ(UserNamed("u1").TableDataSetting.value_or(""), "");
}

TEST_P(UserHttp, TheRootUsersIdIsTheBootstrapsAlone) {
  // Registers the administrator under an id of his own, so no user holds the built-in root id in
  // this project and a create could otherwise claim it.
  auto r = Do("POST", "/register/admin", R"({"id":"boss","password":"abcd1234"})", "");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string boss = r.header("token");
  ASSERT_EQ(Do("POST", "/user", R"({"id":"eve","name":"eve","password":"abcd"})", boss).status, 200);
  const std::string eve = Bearer("eve");
  const std::string root = std::string(R"({"id":")") + kRoot + R"(","name":"evesroot","password":"abcd"})";
  const std::string before = UserState(Db(), ctx, project);
  // Two callers and four routes give eight requests. boss is the administrator and is refused like
  // eve, so rights do not open this id; it is reserved for the registration.
  for (const auto& token : {eve, boss})
    for (const auto& [method, path] : {std::pair{"POST", std::string("/user")}, std::pair{"POST", std::string("/app")},
                                       std::pair{"PUT", std::string("/user/") + kRoot},
                                       std::pair{"PUT", std::string("/app/") + kRoot}}) {
      auto refused = Do(method, path, root, token);
      EXPECT_EQ(refused.status, 401) << method << " " << path << " " << refused.body;
      EXPECT_EQ(refused.code(), 401) << method << " " << path;
    }
  EXPECT_EQ(UserState(Db(), ctx, project), before);
  // The name from the refused requests must not be able to log in, a second proof that no such
  // user was stored.
  EXPECT_EQ(Do("POST", "/auth/login", R"({"username":"evesroot","password":"abcd"})", "").code(), 120020001);
}

TEST_P(UserHttp, SecretMembersAreNoListConditions) {
  std::string root = Register();
  ASSERT_EQ(Do("POST", "/user", R"({"name":"u1","password":"abcd"})", root).status, 200);
  ASSERT_EQ(Do("POST", "/app", R"({"name":"k","password":"s"})", root).status, 200);
  ASSERT_EQ(Do("PUT", "/setting", R"({"name":"n","email":{"host":"h","password":"pw"}})", root).status, 200);
  // Conditions on a secret would reveal it piece by piece through which rows match, even if the
  // column is not returned. The list covers filters, a nested "$or" with the name in capitals,
  // sorting, grouping, an aggregate, dotted paths into JSON and the whole JSON column that
  // contains the secret.
  const std::pair<const char*, const char*> refused[] = {
      {"/user", R"({"filter":{"password":{"$regex":"argon2id"}}})"},
      {"/user", R"({"filter":{"$or":[{"name":"x"},{"PASSWORD":{"$gte":"$"}}]}})"},
      {"/user", R"({"sort":{"password":1}})"},
      {"/user", R"({"groupBy":{"g":"$password"}})"},
      {"/app", R"({"filter":{"password":{"$regex":"a"}}})"},
      {"/app", R"({"groupFields":{"n":{"$max":"$password"}}})"},
      {"/setting", R"({"filter":{"email.password":"pw"}})"},
      {"/setting", R"({"filter":{"email":{"$regex":"pw"}}})"},
      {"/setting", R"({"sort":{"wechatEE.secret":1}})"},
  };
  for (const auto& [path, query] : refused) {
    auto r = Do("GET", std::string(path) + "?query=" + Escaped(query), "", root);
    EXPECT_EQ(r.status, 400) << path << " " << query << " " << r.body;
    EXPECT_EQ(r.code(), 100020001) << path << " " << query;
    // The search text ends in a dollar sign because one of the queries itself contains the word
    // without it; an error that quotes the query is thus not mistaken for a hash.
    EXPECT_EQ(r.body.find("argon2id$"), std::string::npos) << r.body;
  }
  // The counterpart to the refusals: filtering and sorting by ordinary members still works, and so
  // does a path to the host beside the password.
  auto byName = Do("GET", "/user?query=" + Escaped(R"({"filter":{"name":"u1"},"sort":{"name":1}})"), "", root);
  ASSERT_EQ(byName.status, 200) << byName.body;
  ASSERT_TRUE(byName.json().if_list() && byName.json().if_list()->size() == 1u) << byName.body;
  auto byHost = Do("GET", "/setting?query=" + Escaped(R"({"filter":{"email.host":"h"}})"), "", root);
  ASSERT_EQ(byHost.status, 200) << byHost.body;
  EXPECT_EQ(byHost.json()["email"]["host"].get_string().value_or(""), "h") << byHost.body;
}

TEST_P(UserHttp, SettingMembersThatWouldLockEveryoneOut) {
  std::string root = Register();
  // A valid limit is in place first, so a refused change that had reset or overwritten it would
  // show in the comparison.
  ASSERT_EQ(Do("PATCH", "/setting", R"({"loginLimit":{"count":3,"type":"limit"}})", root).status, 200);
  const auto before = Settings();
  ASSERT_EQ(before.size(), 1u);
  // The login limits are read at each login, so a value of the wrong type would do harm there. The
  // second case sends a valid layout along, which must not be stored either.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"loginLimit.count":"x"})", "loginLimit"},
      {R"({"layout":"changed","loginLimit":{"count":"x","type":"limit"}})", "loginLimit"},
      {R"({"loginDuration.time":"1h"})", "loginDuration"},
      {R"({"errorLogin":{"count":"many"}})", "errorLogin"},
  };
  for (const auto& [body, member] : refused) {
    auto r = Do("PATCH", "/setting", body, root);
    EXPECT_EQ(r.status, 400) << body << " " << r.body;
    EXPECT_NE(r.message().find(member), std::string::npos) << body << " " << r.body;
  }
  // The whole replace has the same check as the PATCH, here for a member that has not been set
  // before.
  auto put = Do("PUT", "/setting", R"({"name":"n","loginLimitAdmin":{"count":"x"}})", root);
  EXPECT_EQ(put.status, 400) << put.body;
  auto after = Settings();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].LoginLimit, before[0].LoginLimit);
  EXPECT_EQ(after[0].Layout, before[0].Layout);
  EXPECT_EQ(after[0].LoginLimitAdmin, before[0].LoginLimitAdmin);
  // Logins keep working, the root user's included.
  auto login = Do("POST", "/auth/login", std::string(R"({"username":")") + kRoot + R"(","password":"abcd1234"})", "");
  // The effect that matters in the end: the administrator can still log in after the five refused
  // changes.
  EXPECT_EQ(login.status, 200) << login.body;
}

// Creation-time bounds take every year of the calendar and texts with a
// zone name that instant (the suite runs at UTC and at UTC+8 too).
TEST_P(UserHttp, CreationTimeFiltersTakeEveryYearAndEveryZone) {
  std::string admin = Register();
  ASSERT_EQ(Do("POST", "/user", R"({"name":"u1","password":"abcd"})", admin).status, 200);
  // Runs the list with bounds on the creation time and returns the names found. A set is used so
  // that the order of rows does not matter.
  auto names = [&](const std::string& bounds) {
    auto r = Do("GET", "/user?query=" + Escaped(R"({"filter":{"createTime":)" + bounds + "}}"), "", admin);
    EXPECT_EQ(r.status, 200) << bounds << ": " << r.body;
    std::set<std::string> out;
    // Keeps the parsed reply alive, as list points into it.
    const Value v = r.json();
    if (const auto* list = v.if_list())
      for (const auto& u : *list) out.insert(u["name"].get_string().value_or("?"));
    return out;
  };
  const auto all = names(R"({"$gte":"0100-01-01","$lte":"9999-12-31"})");
  // The bounds enclose the calendar's four-digit years almost entirely; if one of them overflowed,
  // the range would turn empty and u1 would be missing.
  ASSERT_TRUE(all.count("u1")) << "every user lies after the year 100";
  const std::int64_t now = nb::json::Time::Now().Unix();
  // Formats a Unix time as RFC 3339 with its zone, so the bound names one instant whatever zone
  // the server runs in.
  auto z = [](std::int64_t unix) { return nb::json::Time::FromUnix(unix, 0, false).RFC3339(); };
  // A signed 64-bit count of nanoseconds since 1970 reaches from September 1677 to April 2262. The
  // years 2263 and 1677 lie just outside it, and 2999, 1600 and 100 far beyond, so a conversion
  // that wraps around would wrongly return users here.
  for (const char* none : {R"({"$gte":"2999-01-02"})", R"({"$gte":"2263-01-01"})", R"({"$lte":"1677-01-01"})",
                           R"({"$lte":"1600-01-01"})", R"({"$lte":"0100-01-01"})"})
    EXPECT_EQ(names(none), std::set<std::string>{}) << none;
  // an hour either side of u1's creation, in UTC: a shifted reading misses it
  EXPECT_TRUE(names(R"({"$gte":")" + z(now - 3600) + R"(","$lte":")" + z(now + 3600) + R"("})").count("u1"));
  // The bound is one hour ahead, while a zone error of eight hours would move it well into the
  // past and return the users.
  EXPECT_EQ(names(R"({"$gte":")" + z(now + 3600) + R"("})"), std::set<std::string>{});
  auto bad = Do("GET", "/user?query=" + Escaped(R"({"filter":{"createTime":{"$gte":"2024-13-01"}}})"), "", admin);
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(bad.code(), 120050006) << bad.body;
  // The client gets the error code and no internal parser text.
  EXPECT_EQ(bad.body.find("parsing"), std::string::npos) << bad.body;
}

INSTANTIATE_TEST_SUITE_P(Dialects, UserHttp, ::testing::Values("sqlite", "postgres", "mysql"),
                         [](const auto& i) { return i.param; });

// The project "default" and the configured warning kinds, on SQLite (its
// own database file per test).
class UserHttpDefault : public UserHttp {
 protected:
  // Leaves the start to the tests, which pass their own configuration to Open. Calling the
  // inherited version would also fail, as TEST_F provides no parameter for GetParam.
  void SetUp() override {}
};

TEST_F(UserHttpDefault, DefaultProjectGetsTheBuiltInApplication) {
  Open("sqlite",
       "DefaultAppKey: 11111111-2222-3333-4444-555555555555\n"
       "DefaultAppSecret: 66666666-7777-8888-9999-000000000000\n",
       "default");
  // A fatal failure inside Open returns from Open but not from this body, so it is checked before
  // requests are sent.
  ASSERT_FALSE(HasFatalFailure());
  Register();
  // For the project "default" the registration also creates an application whose name is the
  // configured key and whose password is the hash of the configured secret; its id is fixed.
  auto app = UserNamed("11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(app.ID, "defaultApp");
  EXPECT_EQ(app.Type.value_or(""), "app");
  EXPECT_TRUE(nb::pkg::utils::VerifyPassword(app.Password, "66666666-7777-8888-9999-000000000000"));
  EXPECT_EQ(Settings().size(), 1u);
  std::string admin = Bearer(kRoot);
  // The application is protected by its id, even from the administrator. PATCH and PUT share one
  // code, the DELETE below has another.
  for (const char* method : {"PATCH", "PUT"}) {
    auto r = Do(method, "/user/defaultApp", R"({"remark":"x"})", admin);
    EXPECT_EQ(r.status, 400) << method;
    EXPECT_EQ(r.code(), 120190013) << method << r.body;
    EXPECT_EQ(r.message(), "不允许修改默认第三方应用");
  }
  auto del = Do("DELETE", "/app/defaultApp", "", admin);
  EXPECT_EQ(del.code(), 120190016) << del.body;
  EXPECT_EQ(del.message(), "不允许删除默认第三方应用");
  // The application must still be found under its key after the three refused requests.
  EXPECT_EQ(UserNamed("11111111-2222-3333-4444-555555555555").ID, "defaultApp");
}

TEST_F(UserHttpDefault, DefaultProjectWithoutAppKeysAndBadWarningKinds) {
  Open("sqlite", "Warningkind: x\n", "default");
  ASSERT_FALSE(HasFatalFailure());
  // Neither key is configured. The one reply names both missing settings, so an operator can
  // complete them in one go.
  auto noKeys = Do("POST", "/register/admin", R"({"password":"abcd1234"})", "");
  EXPECT_EQ(noKeys.status, 400);
  EXPECT_NE(noKeys.message().find("DefaultAppKey"), std::string::npos) << noKeys.body;
  EXPECT_NE(noKeys.message().find("DefaultAppSecret"), std::string::npos) << noKeys.body;
  // The keys are checked before a user is written; otherwise a second attempt after correcting the
  // configuration would be refused for finding user data.
  EXPECT_TRUE(Users().empty());
  // Later requests now name a project other than "default", for which the application keys are not
  // needed, so the registration gets as far as the configured warning kinds. The process id keeps
  // the name unique among parallel runs.
  project = "usr_kinds_" + std::to_string(getpid());
  auto badKinds = Do("POST", "/register/admin", R"({"password":"abcd1234"})", "");
  // The text "x" is not a usable list of warning kinds, and this refusal too leaves no user
  // behind.
  EXPECT_EQ(badKinds.status, 400) << badKinds.body;
  EXPECT_TRUE(Users().empty());
}

}  // namespace
