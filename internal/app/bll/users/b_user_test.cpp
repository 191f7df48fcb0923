// User creation logic against a real store: the order of the checks and
// the field they name, the forced account state, passwords and generated
// application credentials, validity times, department-type rows and logs.
#include "internal/app/bll/users/b_user.h"

#include <fmt/format.h>

#include <functional>
#include <set>

#include "internal/app/bll/users/b_user_test_support.h"
#include "internal/app/bll/logs/b_log_writer.h"
#include "internal/app/model/model/logs/m_log.h"

#include "internal/app/model/model/role_store_for_test.h"
#include "json/json.h"
#include "pkg/utils/password.h"
#include "service/entitys/log.h"
#include "service/entitys/table.h"
#include "service/redisdb/testutil.h"
#include "service/util/timex/timex.h"

namespace nb::internal::app::bll {
namespace {

namespace entitys = service::entitys;
namespace reldb = service::reldb;

// Fixture for the writing side: the logic runs on real models, a log writer and a clock the test
// moves by hand. Tests write through the logic, mostly as root, and then read the store directly,
// so that what was stored is checked apart from what the call returned.
class UserLogicTest : public model::testing::Store {
 protected:
  void SetUp() override {
    Store::SetUp();
    if (HasFatalFailure()) return;
    // The tokens and keys below are built on this client, so the test ends here without one.
    ASSERT_TRUE(redis.cli);
    auto built = User::New({.UserModel = *model::User::New(db),
                            .SettingModel = *model::Setting::New(db),
                            .TableModel = *model::TableSchema::New(db),
                            .RoleModel = *model::Role::New(db),
                            .Auth = testsupport::TestTokens(redis.cli, project),
                            .Keys = std::make_shared<model::Keys>(redis.cli),
                            .Clock = clock,
                            .Logs = *LogWriter::New({.LogModel = *model::Log::New(db)}),
                            .RootUserName = "root"});
    ASSERT_TRUE(built) << built.error().Error();
    logic = *built;
    caller.ProjectID = project;
    caller.UserID = "root";
  }
  // Parses the body, which must be a JSON object, into doc and hands doc to the logic, which may
  // change it; tests look at doc afterwards. The caller is root unless another is given, and field
  // and app receive the refused member and the generated credentials.
  errors::Result<void> Create(const std::string& body, std::string* field = nullptr,
                              User::AppCredentials* app = nullptr, Caller* as = nullptr) {
    auto v = json::Parse(body);
    EXPECT_TRUE(v && v->if_map()) << body;
    doc = *v->if_map();
    return logic->Create(as ? *as : caller, doc, field, app);
  }
  // Reads past the logic and its access rules. When no user has the name, the result is a blank
  // user with an empty ID.
  entitys::User Named(const std::string& name) {
    reldb::QueryOption q;
    q.Filter["name"] = json::Value(name);
    std::vector<entitys::User> users;
    EXPECT_TRUE(reldb::FindManyAs(*db, ctx, project, q, users));
    return users.empty() ? entitys::User{} : users.front();
  }
  // The outcome of the read is dropped: a failure gives an empty list, which the size checks of
  // the tests then catch.
  std::vector<entitys::Log> Logs() {
    std::vector<entitys::Log> logs;
    (void)reldb::FindManyAs(*db, ctx, project, {}, logs);
    return logs;
  }

  // Periods start at the logic's clock, not at the machine's.
  static constexpr std::int64_t kNow = 1'800'000'000;
  // Shared with the logic, so advancing it here moves the time from which the logic counts
  // periods.
  std::shared_ptr<service::clock::ManualClock> clock =
      std::make_shared<service::clock::ManualClock>(service::clock::TimePoint(std::chrono::seconds(kNow)));
  service::redisdb::testutil::Client redis;
  std::shared_ptr<User> logic;
  Caller caller;
  // The body of the last Create, as the logic left it.
  json::Map doc;
};

TEST_P(UserLogicTest, RefusalsComeInOrderWithTheirField) {
  // This user makes the name "taken" collide in the second case.
  ASSERT_TRUE(Create(R"({"id":"u1","name":"taken","password":"abcd"})"));
  struct Case {
    const char* body;
    std::int64_t code;
    const char* field;
  };
  // The rows follow the order of the checks: each body passes the checks of the rows above it and
  // fails its own. A password of three characters is refused, for example, while the four of
  // "abcd" let the later rows get further.
  const Case cases[] = {
      {R"({"name":"  ","password":"abcd"})", model::kCodeNameBlank, "name"},
      {R"({"name":"taken"})", model::kCodeNameTaken, "name"},  // the name before the password
      {R"({"name":"n"})", kCodePasswordEmpty, "password"},
      {R"({"name":"n","password":"abc"})", 400, "password"},  // a plain error
      {R"({"name":"n","password":"abcd","binddingtalk":true,"phone":"1"})", kCodeDingTalkLookup, ""},
      {R"({"name":"n","password":"abcd","startTime":{"type":"custom","time":"nope"},"expireUse":1})",
       model::kCodeTimeParse, ""},
      {R"({"name":"n","password":"abcd","roles":[{"id":""}]})", model::kCodeRoleIDEmpty, "role"},
      {R"({"name":"n","password":"abcd","department":[{"name":"d"}]})", kCodeDeptIDEmpty, "department"},
  };
  for (const auto& c : cases) {
    // A start value that no case expects shows that the logic writes the field even where it names
    // none and leaves it empty.
    std::string field = "unset";
    auto r = Create(c.body, &field);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().Code, c.code) << c.body << " " << r.error().Error();
    // Only the password length gives a plain error; the other refusals carry a code of their own.
    EXPECT_EQ(r.error().plain, c.code == 400) << c.body;
    EXPECT_EQ(field, c.field) << c.body;
    // These refusals name their member through the out parameter alone, unlike the period errors
    // of the next test, which carry it in the error too.
    EXPECT_TRUE(r.error().Field.empty()) << c.body;
  }
  reldb::QueryOption all;
  // Only the first user is stored, so no refused body left one behind. A failed count gives -1 and
  // fails as well.
  EXPECT_EQ(reldb::CountAs<entitys::User>(*db, ctx, project, all).value_or(-1), 1);
}

// The end of a period is its start plus a number of seconds. In 64-bit nanoseconds the first
// period overflows by itself; the second fits, about 9.0e18 under a limit of 9.22e18, but its end
// does not once kNow is added. The third goes below the range: 2024-01-01 is near 1.7e9 seconds,
// and taking off 11e9 leaves about -9.3e9.
TEST_P(UserLogicTest, PeriodsBeyondTheRangeOfTimesAreRefused) {
  struct Case {
    const char* body;
    const char* field;
  } cases[] = {
      {R"({"name":"n","password":"abcd","startTime":{"type":"now"},"expireUse":99999999999})", "expireUse"},
      {R"({"name":"n","password":"abcd","startTime":{"type":"now"},"expireUse":9000000000})", "expireUse"},
      {R"({"name":"n","password":"abcd","startTime":{"type":"custom","time":"2024-01-01"},)"
       R"("expireUse":-11000000000})",
       "expireUse"},
      {R"({"name":"n","password":"abcd","pwdExpireConfig":{"hasPwdExpire":true,"pwdExpire":9000000000}})",
       "pwdExpireConfig"},
  };
  for (const auto& c : cases) {
    std::string field;
    auto r = Create(c.body, &field);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().Code, model::kCodeTimeParse) << c.body << " " << r.error().Error();
    // The error itself and the out parameter must name the same member, so a caller can use
    // either.
    EXPECT_EQ(r.error().Field, c.field) << c.body;
    EXPECT_EQ(field, c.field) << c.body;
  }
  EXPECT_EQ(reldb::CountAs<entitys::User>(*db, ctx, project, {}).value_or(-1), 0) << "nothing stored";
  // The longest period that still fits is stored.
  ASSERT_TRUE(Create(R"({"name":"n","password":"abcd","startTime":{"type":"now"},"expireUse":3000000000})"));
  auto until = Named("n").TimeoutTimeUse;
  ASSERT_TRUE(until);
  EXPECT_EQ(until->Unix(), kNow + 3000000000LL);
}

TEST_P(UserLogicTest, AccountStateTimesAndLogs) {
  // The body asks for a super user with an odd status who has already logged in. The logic
  // overrides these members even for root, while the two periods are turned into end times.
  ASSERT_TRUE(Create(R"({"name":"u1","password":"abcd","isSuper":true,"isFirstLogin":false,"status":"x",)"
                     R"("dduserid":"keep","binddingtalk":true,"pwdExpireConfig":{"hasPwdExpire":true,"pwdExpire":60},)"
                     R"("startTime":{"type":"now"},"expireUse":3600})"));
  EXPECT_FALSE(doc.count("id"));  // the caller's map gets no generated id
  auto u = Named("u1");
  EXPECT_EQ(u.ID.size(), 24u);
  // The fallbacks in these checks are the wrong value on purpose, so a column left null fails
  // instead of passing as the expected state.
  EXPECT_FALSE(u.IsSuper.value_or(true));
  EXPECT_TRUE(u.IsFirstLogin.value_or(false));
  EXPECT_FALSE(u.Disabled.value_or(true));
  EXPECT_EQ(u.Status.value_or(""), "active");
  EXPECT_EQ(u.Dduserid.value_or(""), "keep");  // no phone: no lookup
  EXPECT_TRUE(::nb::pkg::utils::VerifyPassword(u.Password, "abcd"));
  ASSERT_TRUE(u.PwdTimeouttime && u.TimeoutTimeUse);
  EXPECT_EQ(u.PwdTimeouttime->Unix(), kNow + 60);
  EXPECT_EQ(u.TimeoutTimeUse->Unix(), kNow + 3600);

  // Here neither period can be counted: the password period is zero and the start time has no
  // type. The end times sent in the body must then be stored as they are.
  ASSERT_TRUE(Create(R"({"name":"u2","password":"abcd","pwdExpireConfig":{"hasPwdExpire":true,"pwdExpire":0},)"
                     R"("pwdTimeouttime":"2030-01-02T03:04:05+08:00","startTime":{"time":"x"},)"
                     R"("timeoutTimeUse":"2031-01-01T00:00:00+08:00","expireUse":5})"));
  auto u2 = Named("u2");
  ASSERT_TRUE(u2.PwdTimeouttime && u2.TimeoutTimeUse);
  EXPECT_EQ(service::util::timex::CivilOf(*u2.PwdTimeouttime).year, 2030);
  // The time sent is 2030-12-31 16:00 in UTC, so the year is 2031 only if the civil time is taken
  // eight hours ahead of it.
  EXPECT_EQ(service::util::timex::CivilOf(*u2.TimeoutTimeUse).year, 2031);

  auto logs = Logs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].Type, kLogUserAdd);
  // The logged data must hold neither the password member nor, as the next check says, the hash
  // made from it.
  EXPECT_EQ(logs[0].Data.value_or("").find("password"), std::string::npos) << logs[0].Data.value_or("");
  EXPECT_EQ(logs[0].Data.value_or("").find("$argon2id$"), std::string::npos);

  // Service requests and applications write no log.
  Caller service = caller;
  // The user id stays root's, so the request type alone is what suppresses the log.
  service.RequestType = "service";
  ASSERT_TRUE(Create(R"({"name":"u3","password":"abcd"})", nullptr, nullptr, &service));
  User::AppCredentials app;
  // The name and password sent for an application are replaced: the generated key becomes its name
  // and the secret its password. That is why the one-character "s" passes here and does not verify
  // afterwards.
  ASSERT_TRUE(Create(R"({"name":"k","password":"s","type":"app"})", nullptr, &app));
  EXPECT_EQ(Logs().size(), 2u);
  auto stored = Named(app.Key);
  EXPECT_EQ(stored.Type.value_or(""), "app");
  EXPECT_EQ(app.Key.size(), 36u);
  EXPECT_NE(app.Key, app.Secret);
  EXPECT_TRUE(::nb::pkg::utils::VerifyPassword(stored.Password, app.Secret));
  EXPECT_FALSE(::nb::pkg::utils::VerifyPassword(stored.Password, "s"));
}

TEST_P(UserLogicTest, DepartmentTypeRows) {
  // Each row keeps its members as a JSON list in the text column "users". r1 starts with u9, and
  // the list of the second row can't be parsed.
  AddDeptTypeTable("T", {{{"id", json::Value("r1")}, {"users", json::Value("[\"u9\"]")}},
                         {{"id", json::Value("bad")}, {"users", json::Value("x")}}});

  // Null, an empty string and a list with one empty id are all refused, the last although r1
  // beside it is valid. The message names the table.
  for (const char* refused : {R"({"name":"n","password":"abcd","T":null})", R"({"name":"n","password":"abcd","T":""})",
                              R"({"name":"n","password":"abcd","T":["r1",""]})"}) {
    auto r = Create(refused);
    ASSERT_FALSE(r) << refused;
    EXPECT_EQ(r.error().Code, kCodeDeptTypeIDEmpty) << refused;
    EXPECT_EQ(r.error().Message, "部门类型表(T)id为空");
  }
  // An empty list is a valid way to name no row, unlike null. It creates the user without a link,
  // as the count of links below confirms.
  ASSERT_TRUE(Create(R"({"id":"e","name":"empty","password":"abcd","T":[]})"));
  // A row may also be sent as an object; its id is what counts.
  ASSERT_TRUE(Create(R"({"id":"m","name":"member","password":"abcd","T":{"id":"r1"}})"));
  EXPECT_EQ(doc["T"].get_string().value_or(""), "r1");  // the caller's map holds row ids afterwards
  reldb::Row r1;
  ASSERT_TRUE(db->FindByID(ctx, project, "T", json::Value("r1"), r1, {}));
  // The new member is appended, and u9, who was there before, stays.
  EXPECT_EQ(r1["users"].get_string().value_or(""), R"(["u9","m"])");
  std::vector<entitys::UserDept> links;
  ASSERT_TRUE(reldb::FindManyAs(*db, ctx, project, {}, links));
  // The one link belongs to m. The u9 already in the row's list gets none.
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].UserId, "m");

  // A row whose list is no JSON array fails the request after the user was written.
  auto broken = Create(R"({"id":"b","name":"broken","password":"abcd","T":["bad"]})");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Code, model::kCodeTransaction);
  EXPECT_EQ(Named("broken").ID, "b");
}

// Runs each kind of change past four callers: a plain user, an administrator, root and a service
// request. The gate only decides and writes nothing, so all the cases can share the same stored
// users.
TEST_P(UserLogicTest, PrivilegeGate) {
  // plain: no rights; sup: "isSuper"; holder: the super-administrator role.
  AddRole("super", std::string(kSuperRoleName));
  AddRole("viewer", "viewer");
  AddUser("plain");
  AddUser("other");
  AddUser("sup", true);
  AddUser("holder");
  Link("holder", "super");
  auto stored = [&](const std::string& id) {
    auto u = (*model::User::New(db))->Get(ctx, project, id);
    EXPECT_TRUE(u) << id;
    return u ? *u : entitys::User{};
  };
  // The effects below hold pointers to these users, so they must outlive the table. The blank one
  // stands for a read that found nobody.
  const entitys::User other = stored("other"), sup = stored("sup"), holder = stored("holder"), none{};
  entitys::User root;  // the root user needs no rights of his own
  root.ID = "root";
  using Effect = User::UserEffect;
  using Roles = std::vector<std::string>;
  // Root shares the administrators' column, since the gate treats the two alike in every row. The
  // service column differs from the plain one although both callers have the same user id.
  struct Case {
    const char* what;
    Effect effect;
    bool plainMay, adminMay, serviceMay;
  };
  // An effect without Stored is a new user. Roles left unset mean that the roles are not touched,
  // whereas an empty list takes them all away, which is why removing the super role needs the
  // right and a plain change of other does not. A blank role id is ignored. Root's id can't be
  // given to a new user by anybody, root included, and a blank stored record counts as a new user
  // too.
  const Case cases[] = {
      {"a new plain user", {.ID = "n1"}, true, true, true},
      {"a new user with a plain role", {.ID = "n1", .RoleIDs = Roles{"viewer", ""}}, true, true, true},
      {"a new user with the super role", {.ID = "n1", .RoleIDs = Roles{"viewer", "super"}}, false, true, true},
      {"a new user under the root user's id", {.ID = "root"}, false, false, false},
      {"the root user's id where Get found no user", {.ID = "root", .Stored = &none}, false, false, false},
      {"a plain change of another plain user", {.ID = "other", .Stored = &other}, true, true, true},
      {"isSuper granted", {.ID = "other", .Stored = &other, .IsSuper = true}, false, true, true},
      {"the super role granted", {.ID = "other", .Stored = &other, .RoleIDs = Roles{"super"}}, false, true, true},
      {"a password set without the old one", {.ID = "other", .Stored = &other, .PasswordWithoutOld = true}, false,
       true, true},
      {"a change of an isSuper user", {.ID = "sup", .Stored = &sup}, false, true, true},
      {"isSuper removed", {.ID = "sup", .Stored = &sup, .IsSuper = false}, false, true, true},
      {"the super role removed", {.ID = "holder", .Stored = &holder, .RoleIDs = Roles{}}, false, true, true},
      {"the super role kept", {.ID = "holder", .Stored = &holder}, false, true, true},
      {"a change of the root user", {.ID = "root", .Stored = &root}, false, true, true},
      {"a delete of an administrator", {.ID = "sup", .Stored = &sup, .Delete = true}, false, true, true},
      {"a delete of a plain user", {.ID = "other", .Stored = &other, .Delete = true}, true, true, true},
      {"an application made", {.ID = "n1", .MakesApp = true}, false, true, true},
      {"another user made an application", {.ID = "other", .Stored = &other, .MakesApp = true}, false, true, true},
  };
  Caller asPlain = caller, asAdmin = caller, asService = caller;
  asPlain.UserID = "plain";
  asAdmin.UserID = "holder";
  // The service caller carries plain's id, so whatever more he may do comes from the request type.
  asService.UserID = "plain";
  asService.RequestType = "service";
  for (const auto& c : cases) {
    for (auto [who, as, may] : {std::tuple{"plain", &asPlain, c.plainMay}, std::tuple{"admin", &asAdmin, c.adminMay},
                                std::tuple{"root", &caller, c.adminMay},
                                std::tuple{"service", &asService, c.serviceMay}}) {
      auto r = logic->CheckPrivilege(*as, c.effect);
      EXPECT_EQ(r.has_value(), may) << c.what << " by " << who;
      if (!r) {
        // Every refusal must be recognisable as a missing permission, which callers can test for
        // without knowing the text.
        EXPECT_TRUE(errors::Is(r.error(), errors::ErrNoPerm)) << c.what << " by " << who;
      }
    }
  }
}

// Checks that Create really asks the gate, with one body for root's id and one for the super role.
TEST_P(UserLogicTest, CreatesPassThePrivilegeGate) {
  AddRole("super", std::string(kSuperRoleName));
  AddUser("plain");
  Caller asPlain = caller;
  asPlain.UserID = "plain";
  for (const char* refused : {R"({"id":"root","name":"n1","password":"abcd"})",
                              R"({"id":"n2","name":"n2","password":"abcd","roles":[{"id":"super"}]})"}) {
    auto r = Create(refused, nullptr, nullptr, &asPlain);
    ASSERT_FALSE(r) << refused;
    EXPECT_TRUE(errors::Is(r.error(), errors::ErrNoPerm)) << refused;
  }
  // Root himself cannot make a second user under his own id either.
  ASSERT_FALSE(Create(R"({"id":"root","name":"n3","password":"abcd"})"));
  reldb::QueryOption all;
  // The one user is plain, added directly to the store, so no refused create left anything.
  EXPECT_EQ(reldb::CountAs<entitys::User>(*db, ctx, project, all).value_or(-1), 1);
  // The body refused to plain above passes for root, so it was the caller and not the content that
  // was refused.
  EXPECT_TRUE(Create(R"({"id":"n2","name":"n2","password":"abcd","roles":[{"id":"super"}]})"));
}

TEST_P(UserLogicTest, ARefusedReplaceKeepsTheStoredPassword) {
  ASSERT_TRUE(Create(R"({"id":"p1","name":"p1","password":"abcd"})"));
  // The stored hash, not the password, is what gets compared.
  const std::string before = Named("p1").Password;
  // each body fails a check that runs after the password's own
  for (const char* refused :
       {R"({"name":"p1","password":"efgh","password2":"efgh","startTime":{"type":"custom","time":"nope"},"expireUse":1})",
        R"({"name":"p1","password":"efgh","password2":"efgh","department":[{"name":"d"}]})"}) {
    auto v = json::Parse(refused);
    ASSERT_TRUE(v && v->if_map());
    // Replace may change the map it is given, so it gets a copy of its own.
    json::Map body = *v->if_map();
    ASSERT_FALSE(logic->Replace(caller, "p1", body, nullptr, nullptr)) << refused;
    // Equal hashes show that the column was not written at all, as a fresh hash of even the same
    // password would have another salt.
    EXPECT_EQ(Named("p1").Password, before) << refused;
    EXPECT_TRUE(::nb::pkg::utils::VerifyPassword(Named("p1").Password, "abcd")) << refused;
  }
}

TEST_P(UserLogicTest, AChangeThatSwitchesPasswordExpiryOnCountsFromTheLogicsClock) {
  ASSERT_TRUE(Create(R"({"id":"p1","name":"p1","password":"abcd"})"));
  // The user is made without expiry and the clock then moves on, so a period counted from the
  // creation or from the machine's time would give another end.
  clock->Advance(std::chrono::hours(5));
  auto v = json::Parse(R"({"pwdExpireConfig":{"hasPwdExpire":true,"pwdExpire":120}})");
  ASSERT_TRUE(v && v->if_map());
  json::Map body = *v->if_map();
  ASSERT_TRUE(logic->Update(caller, "p1", body));
  auto u = Named("p1");
  ASSERT_TRUE(u.PwdTimeouttime);
  // Five hours are 18,000 seconds, so the end is 1,800,000,000 + 18,000 + 120 = 1,800,018,120.
  EXPECT_EQ(u.PwdTimeouttime->Unix(), kNow + 5 * 3600 + 120);
}

// Every user with what makes his access (type, maker, scopes, flags,
// password) and every role and department link, to see that a refused
// write changed nothing.
std::string AccessState(reldb::DBClient& db, const logger::Context& ctx, const std::string& project) {
  std::vector<entitys::User> users;
  EXPECT_TRUE(reldb::FindManyAs(db, ctx, project, {}, users));
  std::vector<entitys::UserRole> roles;
  EXPECT_TRUE(reldb::FindManyAs(db, ctx, project, {}, roles));
  std::vector<entitys::UserDept> depts;
  EXPECT_TRUE(reldb::FindManyAs(db, ctx, project, {}, depts));
  // The set sorts the lines, so two states compare equal whatever order the store returns the rows
  // in. Two identical links show as one line.
  std::set<std::string> out;
  // Unset members print like empty or false ones, so a change from null to false does not show.
  // The hash is included, so a new password does.
  for (const auto& u : users)
    out.insert(fmt::format("user {} {} type={} by={} super={} only={} ts={} tds={} {}", u.ID, u.Name,
                           u.Type.value_or(""), u.AppCreator.value_or(""), u.IsSuper.value_or(false),
                           u.OnlyNode.value_or(false), u.TableSetting.value_or(""), u.TableDataSetting.value_or(""),
                           u.Password));
  for (const auto& l : roles) out.insert(fmt::format("role {} {}", l.UserId, l.RoleId));
  for (const auto& l : depts) out.insert(fmt::format("dept {} {} {}", l.UserId, l.TableId, l.DepartmentId));
  std::string text;
  for (const auto& line : out) text += line + "\n";
  return text;
}

// Applications are identities gRPC serves as platform services: only root
// and administrators make them, on every write that could, and each records
// who made it; a create asking for "isSuper" takes the right to set it.
TEST_P(UserLogicTest, ApplicationsNeedAnAdministratorAndRecordTheirMaker) {
  AddRole("super", std::string(kSuperRoleName));
  // plain has no role and holder has the super role, so the two callers of this test differ in
  // that alone.
  AddUser("plain");
  AddUser("holder");
  Link("holder", "super");
  AddUser("person");
  {
    // an application stored before makers were recorded
    std::vector<entitys::User> orphan(1);
    // Inserted directly because a create through the logic would record a maker, and this one must
    // have none.
    orphan[0].ID = "orphan", orphan[0].Name = "orphan", orphan[0].Password = "$argon2id$x", orphan[0].Type = "app";
    ASSERT_TRUE(reldb::InsertAs(*db, ctx, project, orphan));
  }
  // Gives an empty map after recording the failure, so a mistyped body shows up as such.
  auto body = [](const char* text) {
    auto v = json::Parse(text);
    EXPECT_TRUE(v && v->if_map()) << text;
    return v && v->if_map() ? *v->if_map() : json::Map{};
  };
  auto stored = [&](const std::string& id) {
    auto u = (*model::User::New(db))->Get(ctx, project, id);
    EXPECT_TRUE(u) << id;
    return u ? *u : entitys::User{};
  };
  // Reads the type and the maker together, with unset ones as empty text, so one comparison covers
  // both.
  auto kind = [&](const std::string& id) {
    auto u = stored(id);
    return model::User::Kind{u.Type.value_or(""), u.AppCreator.value_or("")};
  };
  Caller asPlain = caller, asAdmin = caller;
  asPlain.UserID = "plain";
  asAdmin.UserID = "holder";

  const std::string before = AccessState(*db, ctx, project);
  // The write is held as a function because the cases go through three different methods.
  struct Refused {
    const char* what;
    std::function<errors::Result<void>()> write;
  };
  // Every route that could end in an application or a super user is tried. A replace of the
  // unknown id "newapp" would create it. The orphan already has the type "app", but sending it
  // again would make the caller its maker, so that counts as a claim and not as an unchanged
  // value.
  const Refused refused[] = {
      {"a create of an application", [&] { return Create(R"({"name":"k","password":"s","type":"app"})", nullptr,
                                                          nullptr, &asPlain); }},
      {"a replace that creates an application",
       [&] { json::Map d = body(R"({"name":"k","password":"s","type":"app"})");
             return logic->Replace(asPlain, "newapp", d); }},
      {"a replace that makes a user an application",
       [&] { json::Map d = body(R"({"name":"name-person","type":"app"})");
             return logic->Replace(asPlain, "person", d); }},
      {"a change that vouches for an application",
       [&] { json::Map d = body(R"({"type":"app"})");
             return logic->Update(asPlain, "orphan", d); }},
      {"a create asking for isSuper",
       [&] { return Create(R"({"name":"s1","password":"abcd","isSuper":true})", nullptr, nullptr, &asPlain); }},
      {"a replace asking for isSuper",
       [&] { json::Map d = body(R"({"name":"name-person","isSuper":true})");
             return logic->Replace(asPlain, "person", d); }},
  };
  for (const auto& c : refused) {
    auto r = c.write();
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(errors::Is(r.error(), errors::ErrNoPerm)) << c.what << ": " << r.error().Error();
  }
  // One comparison after the loop is enough, as any of the refused writes would have added or
  // altered a line.
  EXPECT_EQ(AccessState(*db, ctx, project), before);

  // An administrator's application answers for him; root's for root.
  User::AppCredentials app;
  ASSERT_TRUE(Create(R"({"name":"k","password":"s","type":"app"})", nullptr, &app, &asAdmin));
  // The name "k" was replaced by the generated key, so the application is looked up by that.
  const std::string made = Named(app.Key).ID;
  EXPECT_EQ(kind(made), (model::User::Kind{"app", "holder"}));
  json::Map d = body(R"({"name":"name-person","type":"app"})");
  // Turning an existing person into an application records the caller of the change, here root.
  ASSERT_TRUE(logic->Replace(caller, "person", d));
  EXPECT_EQ(kind("person"), (model::User::Kind{"app", "root"}));
  // the maker is never taken from a request, nor lost by a change
  d = body(R"({"appCreator":"plain","remark":"r"})");
  // The maker sent in the body is ignored without an error, and the rest of the change goes
  // through.
  ASSERT_TRUE(logic->Update(caller, made, d));
  d = body(R"({"name":"k2","appCreator":"plain"})");
  // Root replaces the application without sending a type. It stays an application and keeps holder
  // as its maker, although root is now the one writing.
  ASSERT_TRUE(logic->Replace(caller, made, d));
  EXPECT_EQ(kind(made), (model::User::Kind{"app", "holder"}));
  // an application nobody answers for is vouched for by an administrator
  EXPECT_EQ(kind("orphan"), (model::User::Kind{"app", ""}));
  // The same body that was refused to plain above; from an administrator it sets him as the maker.
  d = body(R"({"type":"app"})");
  ASSERT_TRUE(logic->Update(asAdmin, "orphan", d));
  EXPECT_EQ(kind("orphan"), (model::User::Kind{"app", "holder"}));

  // root's create asking for isSuper stores false and says so
  ASSERT_TRUE(Create(R"({"id":"s2","name":"s2","password":"abcd","isSuper":true})"));
  EXPECT_FALSE(stored("s2").IsSuper.value_or(true));
  // The caller's map is corrected to the stored value, so an answer built from it does not claim
  // the flag.
  EXPECT_EQ(doc["isSuper"], json::Value(false));
}

// An identity acts as a service when its type is "app" and a maker is recorded. The built-in
// application is excused from the maker, but only in the project "default" and only while its type
// is "app"; the last two rows each break one of these conditions.
TEST(ActsAsService, OnlyApplicationsSomebodyAnswersFor) {
  using Kind = model::User::Kind;
  struct Case {
    const char* project;
    const char* id;
    Kind kind;
    bool want;
  } cases[] = {
      {"p", "a1", {"app", "root"}, true},
      {"p", "a1", {"app", ""}, false},
      {"p", "u1", {"user", "root"}, false},
      {"p", "u1", {"", ""}, false},
      {"default", kDefaultAppID, {"app", ""}, true},  // the bootstrap's built-in application
      {"p", kDefaultAppID, {"app", ""}, false},
      {"default", kDefaultAppID, {"user", ""}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ActsAsService(c.project, c.id, c.kind), c.want) << c.project << "/" << c.id << " " << c.kind.Type << "/"
                                                              << c.kind.AppCreator;
}

// A user who is neither root nor an administrator cannot widen his own
// access: a whole replace of himself keeps his roles, type, scopes and
// department links; a change that would alter one is refused, nothing
// written.
TEST_P(UserLogicTest, OwnAccessIsHeldOnChangesOfHimself) {
  AddRole("super", std::string(kSuperRoleName));
  AddRole("viewer", "viewer");
  AddRole("r2", "r2");
  AddUser("holder");
  Link("holder", "super");
  AddDeptTypeTable("T", {{{"id", json::Value("r1")}, {"users", json::Value("[]")}},
                         {{"id", json::Value("r2")}, {"users", json::Value("[]")}}});
  // plain is made through the logic so that he is a complete user, whom the replaces below can
  // rewrite.
  ASSERT_TRUE(Create(R"({"id":"plain","name":"plain","password":"abcd"})"));
  auto body = [](const char* text) {
    auto v = json::Parse(text);
    EXPECT_TRUE(v && v->if_map()) << text;
    return v && v->if_map() ? *v->if_map() : json::Map{};
  };
  // Root gives plain one of everything the rule guards: a role, a department, a row of T, the flag
  // and both table scopes. Each refused body then has a value to differ from.
  json::Map scope = body(R"({"roles":[{"id":"viewer"}],"department":[{"id":"d1"}],"T":["r1"],"onlyNode":true,)"
                         R"("tableSetting":[{"id":"T1"}],"tableDataSetting":[{"table":{"id":"T1"},"selectType":"self"}]})");
  ASSERT_TRUE(logic->Update(caller, "plain", scope));
  Caller asPlain = caller;
  asPlain.UserID = "plain";
  const std::string before = AccessState(*db, ctx, project);
  // Makes sure that the scopes were really stored, as otherwise the later comparisons could hold
  // for a user who never had any.
  ASSERT_NE(before.find("T1"), std::string::npos) << before;

  struct Case {
    const char* body;
    // True sends the body through Replace, false through Update.
    bool whole;
  };
  // Adding, swapping and removing are refused alike, and null counts as a removal just as an empty
  // list does. In a replace, department links are judged together: sending "department" without
  // "T" would leave out r1, whereas sending neither keeps both.
  const Case refused[] = {
      {R"({"roles":[{"id":"r2"}]})", false},
      {R"({"roles":[]})", false},
      {R"({"roles":[{"id":"viewer"},{"id":"r2"}]})", false},
      {R"({"tableDataSetting":null})", false},
      {R"({"tableDataSetting":[]})", false},
      {R"({"tableSetting":[{"id":"T2"}]})", false},
      {R"({"onlyNode":false})", false},
      {R"({"department":[]})", false},
      {R"({"department":[{"id":"d2"}]})", false},
      {R"({"T":["r2"]})", false},
      {R"({"name":"plain","tableDataSetting":[]})", true},
      {R"({"name":"plain","roles":[{"id":"r2"}]})", true},
      {R"({"name":"plain","onlyNode":false})", true},
      {R"({"name":"plain","department":[{"id":"d1"}]})", true},  // drops his row of T
      {R"({"name":"plain","type":"share"})", true},
  };
  for (const auto& c : refused) {
    json::Map d = body(c.body);
    auto r = c.whole ? logic->Replace(asPlain, "plain", d) : logic->Update(asPlain, "plain", d);
    ASSERT_FALSE(r) << c.body;
    EXPECT_TRUE(errors::Is(r.error(), errors::ErrNoPerm)) << c.body << ": " << r.error().Error();
    // Compared after each body and not once at the end, so a write that slipped through is
    // reported with the body that caused it.
    EXPECT_EQ(AccessState(*db, ctx, project), before) << c.body;
  }
  // A whole replace of himself keeps what he does not send; what he sends
  // unchanged passes; other members are his to change.
  for (const char* kept : {R"({"name":"plain"})",
                           R"({"name":"plain","roles":[{"id":"viewer"}],"onlyNode":true,"department":[{"id":"d1"}],"T":"r1"})"}) {
    json::Map d = body(kept);
    ASSERT_TRUE(logic->Replace(asPlain, "plain", d)) << kept;
    EXPECT_EQ(AccessState(*db, ctx, project), before) << kept;
  }
  // The remark is free to change, and the unchanged table scope beside it must not block the
  // request.
  json::Map d = body(R"({"remark":"mine","tableSetting":[{"id":"T1"}]})");
  ASSERT_TRUE(logic->Update(asPlain, "plain", d));
  EXPECT_EQ(Named("plain").Remark.value_or(""), "mine");

  // An administrator changes his own, and root changes plain's.
  Caller asAdmin = caller;
  asAdmin.UserID = "holder";
  // holder changes the same kinds of members on himself that plain was refused, and his role lets
  // them through.
  d = body(R"({"onlyNode":true,"department":[{"id":"d9"}]})");
  EXPECT_TRUE(logic->Update(asAdmin, "holder", d));
  // Root takes away the flag that plain could not drop himself.
  d = body(R"({"onlyNode":false,"roles":[{"id":"r2"}]})");
  ASSERT_TRUE(logic->Update(caller, "plain", d));
  // The fallback is true, so a flag left null would fail here.
  EXPECT_FALSE(Named("plain").OnlyNode.value_or(true));
}

INSTANTIATE_TEST_SUITE_P(Dialects, UserLogicTest, ::testing::Values(service::reldb::kSqlite), model::testing::DialectName);

}  // namespace
}  // namespace nb::internal::app::bll
