// The permission context against a real store and the test Redis: what a
// login computes and caches, the administrators, the account validity, the
// permission keys, the fallback without a cached context, the current-user
// trimming, the refresh of cached contexts, and two processes over one Redis
// seeing each other's logouts and context changes at once.
#include <gtest/gtest.h>

#include "internal/app/bll/rows/b_table_data_context.h"
#include "internal/app/bll/rows/b_table_data_context_test_support.h"
#include "service/init/auther/auther.h"
#include "service/web/middleware/i18n.h"

namespace nb::internal::app::bll {
namespace {

using testsupport::J;
using testsupport::Text;
using testsupport::U;
namespace entitys = service::entitys;
namespace reldb = service::reldb;

class Context : public testsupport::Permission {};

TEST_P(Context, LoginCachesTheContextWithDepartmentsAndTheirDescendants) {
  DefineDepartments("D");
  AddRows("D", {R"({"id":"d1","name":"top"})", R"({"id":"d2","name":"below","parent":"d1"})",
                R"({"id":"d3","name":"elsewhere"})"});
  Put(U("u1", [&](entitys::User& u) { u.Email = "u1@example.org"; }));
  LinkDept("u1", "D", "d1");

  auto got = Login("u1");
  ASSERT_TRUE(got) << got.error().Error();
  EXPECT_EQ(got->at("isSuper"), json::Value(false));
  EXPECT_EQ(got->at("isApp"), json::Value(false));
  EXPECT_EQ(Text(got->at("department")), "[]");
  EXPECT_EQ(Text(got->at("departmentIDList")), R"({"D":["d1","d2"]})");
  EXPECT_EQ(got->at("email"), json::Value("u1@example.org"));
  EXPECT_TRUE(got->count("nodeInUser"));
  EXPECT_TRUE(got->count("warnFilter"));
  EXPECT_FALSE(got->count("isAdmin"));
  // the cache holds what the login returned
  EXPECT_EQ(Text(Cached("u1")), Text(*got));
  // the current-user answer adds isAdmin from the cache
  auto current = context->GetCurrentUserInfo(Caller{.Ctx = ctx, .ProjectID = std::string(project), .UserID = "u1"});
  ASSERT_TRUE(current) << current.error().Error();
  EXPECT_EQ(current->at("isAdmin"), json::Value(false));
  EXPECT_EQ(Text(current->at("departmentIDList")), R"({"D":["d1","d2"]})");
}

TEST_P(Context, AdministratorsAndTheValidityOfAccounts) {
  AddRole("boss", std::string(kAdminRole), R"(["ext_T1"])");
  clock->Advance(std::chrono::seconds(100'000'000));  // to 1'800'000'000
  json::Time past = json::Time::FromUnixNano(1'799'999'999'999'000'000);
  json::Time now = json::Time::FromUnixNano(1'800'000'000'000'000'000);
  Put(U("admin", [&](entitys::User& u) { u.TimeoutTimeUse = past; }));
  Link("admin", "boss");
  Put(U("late", [&](entitys::User& u) { u.TimeoutTimeUse = past; }));
  Put(U("intime", [&](entitys::User& u) { u.TimeoutTimeUse = now; }));
  Put(U("open"));

  struct Case {
    std::string user;
    bool ok, super;
  } cases[] = {{"root", true, true}, {"admin", true, true}, {"intime", true, false}, {"open", true, false},
               {"late", false, false}};
  for (const auto& c : cases) {
    auto got = c.user == "root" ? context->GetUserInfoInit(Caller{.Ctx = ctx, .ProjectID = std::string(project)}, U("root")) : Login(c.user);
    ASSERT_EQ(got.has_value(), c.ok) << c.user;
    if (!c.ok) {
      EXPECT_EQ(got.error().StatusCode, 423) << c.user;
      EXPECT_EQ(got.error().Code, kCodeValidityRunOut) << c.user;
      EXPECT_TRUE(Cached(c.user).empty()) << "a refused login stores nothing";
      continue;
    }
    EXPECT_EQ(got->at("isSuper"), json::Value(c.super)) << c.user;
    if (c.super) {
      EXPECT_EQ(Text(got->at("permissions")), "[]") << c.user;
    }
  }
  auto admin = context->GetCurrentUserInfo(Caller{.Ctx = ctx, .ProjectID = std::string(project), .UserID = "admin"});
  ASSERT_TRUE(admin) << admin.error().Error();
  EXPECT_EQ(admin->at("isAdmin"), json::Value(false));
  auto root = context->GetCurrentUserInfo(Caller{.Ctx = ctx, .ProjectID = std::string(project), .UserID = "root"});
  ASSERT_TRUE(root) << root.error().Error();
  EXPECT_EQ(root->at("isAdmin"), json::Value(true));

  // a context cached before the validity ran out no longer serves
  Cache("late", R"({"id":"late","roles":[],"isSuper":false})");
  auto stale = context->GetCurrentUserInfo(Caller{.Ctx = ctx, .ProjectID = std::string(project), .UserID = "late"});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().StatusCode, 423);
  EXPECT_EQ(stale.error().Code, kCodeValidityRunOut);
}

TEST_P(Context, PermissionKeysAreClassified) {
  auto c = context::Classify({"ext_T1", "text.view", "model.view", "dashboard_D1.view", "dashboard_D2.edit",
                              "dashboard_D3.delete", "dashboard_detailFilter", "dashboard_x", "ext_T1"});
  EXPECT_EQ(Text(context::Texts(c.tables)), R"(["T1","text.view","T1"])");
  EXPECT_EQ(Text(context::Texts(c.data)), R"(["ext_T1","text.view","model.view","ext_T1"])");
  EXPECT_EQ(Text(context::Texts(c.dashView)), R"(["D1"])");
  EXPECT_EQ(Text(context::Texts(c.dashEdit)), R"(["D2"])");
  EXPECT_EQ(Text(context::Texts(c.dashDelete)), R"(["D3"])");
  EXPECT_TRUE(c.detail);

  // through a login: roles' keys before the user's own, owned dashboards
  // once per list
  AddRole("r1", "viewer", R"(["ext_T1","dashboard_D1.view"])");
  Put(U("u1", [&](entitys::User& u) { u.Permission = R"(["ext_T2"])"; }));
  Link("u1", "r1");
  std::vector<entitys::Dashboard> boards(2);
  boards[0].ID = "D1";
  boards[0].UserID = "u1";
  boards[1].ID = "D9";
  boards[1].UserID = "u1";
  ASSERT_TRUE(reldb::InsertAs(*db, ctx, project, boards));
  auto got = Login("u1");
  ASSERT_TRUE(got) << got.error().Error();
  EXPECT_EQ(Text(got->at("tableFilterPermission")), R"(["T1","T2"])");
  EXPECT_EQ(Text(got->at("dashboardFilterViewPermission")), R"(["D1","D9"])");
  EXPECT_EQ(Text(got->at("dashboardFilterEditPermission")), R"(["D1","D9"])");
  EXPECT_EQ(Text(got->at("roles")), R"(["r1"])");
}

TEST_P(Context, AMissingContextIsComputedAsAtLoginAndStored) {
  DefineDepartments("D");
  AddRows("D", {R"({"id":"d1","name":"top"})", R"({"id":"d2","name":"below","parent":"d1"})"});
  Put(U("u1", [&](entitys::User& u) { u.TableSetting = R"([{"id":"T","title":"T"}])"; }));
  LinkDept("u1", "D", "d1");
  auto login = Login("u1");
  ASSERT_TRUE(login) << login.error().Error();
  Cache("u1", "{}");  // an entry gone (restart, expiry, deletion)
  auto again = context->GetUserInfo(Caller{.Ctx = ctx, .ProjectID = std::string(project)}, Load("u1"));
  ASSERT_TRUE(again) << again.error().Error();
  EXPECT_EQ(Text(*again), Text(*login)) << "the login's context, never the wider fallback";
  EXPECT_EQ(Text(Cached("u1")), Text(*login)) << "and it is stored for the next request";
  // an id without stored user gets nothing stored and sees nothing
  auto nobody = context->GetUserInfo(Caller{.Ctx = ctx, .ProjectID = std::string(project)}, U("ghost"));
  ASSERT_TRUE(nobody) << nobody.error().Error();
  EXPECT_EQ(Text(nobody->at("nodeInUser")), "[]");
  EXPECT_TRUE(Cached("ghost").empty());
}

TEST_P(Context, CurrentUserTrimsMenuAndHomeDashboardWithoutTheirKeys) {
  Put(U("plain", [&](entitys::User& u) { u.Dashboard = R"({"id":"home"})"; u.Mainmenu = "[]"; }));
  Put(U("menu", [&](entitys::User& u) {
    u.Permission = R"(["homeDashboardConfig.view"])";
    u.Dashboard = R"({"id":"home"})";
    u.Mainmenu = R"([{"id":"m"}])";
  }));
  auto plain = context->GetCurrentUserInfo(Caller{.Ctx = ctx, .ProjectID = std::string(project), .UserID = "plain"});
  ASSERT_TRUE(plain) << plain.error().Error();
  EXPECT_FALSE(plain->count("dashboard"));
  EXPECT_FALSE(plain->count("mainmenu")) << "an empty menu goes";
  auto menu = context->GetCurrentUserInfo(Caller{.Ctx = ctx, .ProjectID = std::string(project), .UserID = "menu"});
  ASSERT_TRUE(menu) << menu.error().Error();
  EXPECT_TRUE(menu->count("dashboard"));
  EXPECT_EQ(Text(menu->at("mainmenu")), R"([{"id":"m"}])") << "a non-empty menu stays";
}

TEST_P(Context, RefreshRecomputesCachedContextsAndKeepsOtherKeys) {
  AddRole("r2", "tables", R"(["ext_T2"])");
  Put(U("u1"));
  Put(U("u2"));
  ASSERT_TRUE(Login("u1"));
  Cache("u1", Text(json::Value::Object([&] {
          json::Map m = Cached("u1");
          m["token"] = json::Value("Bearer t");
          return m;
        }())));
  Link("u1", "r2");
  Link("u2", "r2");
  ASSERT_TRUE(context->RefreshRoleUserInfo(Caller{.Ctx = ctx, .ProjectID = std::string(project)}, {"r2"}));
  json::Map after = Cached("u1");
  EXPECT_EQ(Text(after.at("tableFilterPermission")), R"(["T2"])");
  EXPECT_EQ(after.at("token"), json::Value("Bearer t"));
  EXPECT_TRUE(Cached("u2").empty()) << "a user who never logged in gets no entry";

  // a user who is gone loses his entry
  ASSERT_TRUE(db->DeleteByID(ctx, project, "user", json::Value("u1")));
  ASSERT_TRUE(context->RefreshUserInfo(Caller{.Ctx = ctx, .ProjectID = std::string(project)}, {"u1"}));
  EXPECT_TRUE(Cached("u1").empty());
}

// Keys without a Redis client are no login cache: the context computes every
// answer from the store, the same as over Redis, keeps nothing, and the
// refreshes have nothing to drop; a permission change holds at once.
TEST_P(Context, KeysWithoutRedisComputeFromTheStoreAsOverRedis) {
  DefineDepartments("D");
  Define("T", R"({"properties":{"name":{"type":"string"}}})");
  AddRows("T", {R"({"id":"a"})", R"({"id":"b"})"});
  AddRows("D", {R"({"id":"d1","name":"top","tableDataSetting":"[{\"table\":{\"id\":\"T\"},\"selectRecord\":[{\"id\":\"a\"}]}]"})",
                R"({"id":"d2","name":"below","parent":"d1"})"});
  AddRole("r2", "tables", R"(["ext_T2"])");
  Put(U("u1"));
  LinkDept("u1", "D", "d1");
  Link("u1", "r2");
  auto kept = std::make_shared<service::cache::user::LoginContexts>();
  auto parts = ContextParts();
  parts.Keys = std::make_shared<model::Keys>(nullptr, kept);
  auto made = RowContext::New(std::move(parts));
  ASSERT_TRUE(made) << made.error().Error();
  const std::shared_ptr<RowContext> plain = *made;
  const Caller anyone{.Ctx = ctx, .ProjectID = std::string(project)};
  const Caller u1{.Ctx = ctx, .ProjectID = std::string(project), .UserID = "u1"};

  // What each context answers for u1, as text.
  auto answers = [&](RowContext& c) {
    std::vector<std::string> out;
    // the contexts as answered: the stamp the cache keeps beside a stored
    // context is the cache's own
    auto login = c.GetUserInfoInit(anyone, Load("u1"));
    EXPECT_TRUE(login) << login.error().Error();
    if (login) RowContext::StripCacheMembers(*login);
    out.push_back(login ? Text(*login) : "<login failed>");
    auto current = c.GetCurrentUserInfo(u1);
    EXPECT_TRUE(current) << current.error().Error();
    out.push_back(current ? Text(*current) : "<current failed>");
    auto info = c.GetUserInfo(anyone, Load("u1"));
    EXPECT_TRUE(info) << info.error().Error();
    if (info) RowContext::StripCacheMembers(*info);
    out.push_back(info ? Text(*info) : "<info failed>");
    for (auto scope : {c.GetFilterIDs(u1), c.GetWarningFilterIDs(u1)}) {
      EXPECT_TRUE(scope) << scope.error().Error();
      out.push_back(scope ? Text(*context::ScopeValue(*scope)) : "<scope failed>");
    }
    auto narrowed = c.Narrowed(u1);
    EXPECT_TRUE(narrowed) << narrowed.error().Error();
    out.push_back(narrowed && *narrowed ? "narrowed" : "not narrowed");
    return out;
  };

  const auto without = answers(*plain);
  EXPECT_TRUE(Cached("u1").empty()) << "nothing reaches Redis";
  EXPECT_EQ(kept->Size(), 0u) << "and this process keeps nothing";
  const auto over = answers(*context);
  ASSERT_FALSE(Cached("u1").empty()) << "the context over Redis stored its login";
  EXPECT_EQ(without, over);
  EXPECT_NE(without[0].find(R"("departmentIDList":{"D":["d1","d2"]})"), std::string::npos) << without[0];
  EXPECT_NE(without[1].find(R"("tableFilterPermission":["T2"])"), std::string::npos) << without[1];

  // the refreshes have no cache to recompute or drop and leave Redis alone
  const std::string stored = Text(Cached("u1"));
  ASSERT_TRUE(plain->RefreshUserInfo(anyone, {"u1"}));
  ASSERT_TRUE(plain->RefreshRoleUserInfo(anyone, {"r2"}));
  plain->GrantsDropped(anyone, {"r2"}, {"u1"});
  plain->RefreshDepartmentUsers(anyone, "D", {"d1"});
  EXPECT_EQ(Text(Cached("u1")), stored);

  // nothing cached, nothing stale: a new grant shows with the next answer
  AddRole("r3", "more", R"(["ext_T3"])");
  Link("u1", "r3");
  auto current = plain->GetCurrentUserInfo(u1);
  ASSERT_TRUE(current) << current.error().Error();
  EXPECT_EQ(Text(current->at("tableFilterPermission")), R"(["T2","T3"])");
}

// Two processes over one Redis: each keeps the contexts it decoded, and what
// one of them changes (a logout, a recomputed or dropped context) holds on
// the other with its next request.
TEST_P(Context, ALogoutOrAContextChangeOnOneCoreHoldsOnTheOtherAtOnce) {
  std::vector<std::shared_ptr<service::cache::user::LoginContexts>> kept;
  std::vector<std::shared_ptr<RowContext>> cores;
  for (int i = 0; i < 2; ++i) {
    auto parts = ContextParts();
    parts.Keys = std::make_shared<model::Keys>(redis, kept.emplace_back(std::make_shared<service::cache::user::LoginContexts>()));
    auto core = RowContext::New(std::move(parts));
    ASSERT_TRUE(core) << core.error().Error();
    cores.push_back(*core);
  }

  service::config::JWTAuthConf jc;
  jc.Enable = true;
  jc.SigningMethod = "HS512";
  jc.SigningKey = "a-signing-key-of-both-cores";
  jc.Expired = 3600;
  jc.RedisPrefix = project + ":destroyed:";
  auto authA = service::init::auther::NewAuth(redis, jc);
  auto authB = service::init::auther::NewAuth(redis, jc);
  ASSERT_TRUE(authA && authB);
  auto token = (*authA)->GenerateToken(ctx, {std::string(service::pkg::auth::kTokenTypeProject)}, project, "u1");
  ASSERT_TRUE(token);
  const std::string t = (*token)->GetAccessToken();
  ASSERT_TRUE((*authB)->ParseUserID(ctx, t));
  ASSERT_TRUE((*authA)->DestroyToken(ctx, t));
  EXPECT_FALSE((*authB)->ParseUserID(ctx, t)) << "a logout on one core refuses the token on the other";
  EXPECT_FALSE((*authA)->ParseUserID(ctx, t));

  AddRole("r2", "tables", R"(["ext_T2"])");
  Put(U("u1"));
  ASSERT_TRUE(Login("u1"));
  auto tables = [&](const std::shared_ptr<RowContext>& core) {
    auto info = core->GetCurrentUserInfo(Caller{.Ctx = ctx, .ProjectID = std::string(project), .UserID = "u1"});
    EXPECT_TRUE(info) << info.error().Error();
    return info && info->count("tableFilterPermission") ? Text(info->at("tableFilterPermission")) : "<none>";
  };
  for (std::size_t i = 0; i < cores.size(); ++i) {
    EXPECT_EQ(tables(cores[i]), "[]");
    EXPECT_EQ(kept[i]->Size(), 1u) << "each core keeps the context it decoded";
  }

  // a permission change recomputed by one core reaches the other's kept copy
  Link("u1", "r2");
  ASSERT_TRUE(cores[0]->RefreshRoleUserInfo(Caller{.Ctx = ctx, .ProjectID = std::string(project)}, {"r2"}));
  for (const auto& core : cores) EXPECT_EQ(tables(core), R"(["T2"])");

  // a rewrite of the same length is told by its new stamp
  json::Map same = Cached("u1");
  same["tableFilterPermission"] = J(R"(["T3"])");
  ASSERT_TRUE(service::cache::user::SetLogin(ctx, *redis, project, "u1", json::Value::Object(same)));
  for (const auto& core : cores) EXPECT_EQ(tables(core), R"(["T3"])");

  // a removal and a rewrite by another writer, who knows nothing of stamps
  ASSERT_FALSE(redis->HDel(ctx, project + ":loginInfo", "u1").Err());
  for (const auto& core : cores) EXPECT_EQ(tables(core), R"(["T2"])") << "rebuilt as at login";
  same["tableFilterPermission"] = J(R"(["T4","T5"])");
  Cache("u1", Text(json::Value::Object(same)));
  for (const auto& core : cores) EXPECT_EQ(tables(core), R"(["T4","T5"])");

  // the entry of a deleted user goes on every core
  ASSERT_TRUE(Login("u1"));
  for (const auto& core : cores) EXPECT_EQ(tables(core), R"(["T2"])");
  ASSERT_TRUE(db->DeleteByID(ctx, project, "user", json::Value("u1")));
  ASSERT_TRUE(cores[1]->RefreshUserInfo(Caller{.Ctx = ctx, .ProjectID = std::string(project)}, {"u1"}));
  EXPECT_TRUE(Cached("u1").empty());
  for (const auto& core : cores) {
    auto gone = core->LoginContext(Caller{.Ctx = ctx, .ProjectID = std::string(project), .UserID = "u1"});
    ASSERT_TRUE(gone) << gone.error().Error();
    EXPECT_TRUE(gone->empty());
  }
}

// A context keeps the scope of the tables that stood at its computation. A
// definition write on any core (here: one made straight in the store and
// announced as the definition writers announce it) makes every cached
// context stale: the next read on each core recomputes it once, keeping the
// entry's other members; reads without a definition write recompute nothing.
TEST_P(Context, ADefinitionWriteMakesCachedContextsStaleOnEveryCore) {
  std::vector<std::shared_ptr<RowContext>> cores;
  for (int i = 0; i < 2; ++i) {
    auto parts = ContextParts();
    parts.Keys = std::make_shared<model::Keys>(redis, std::make_shared<service::cache::user::LoginContexts>());
    auto core = RowContext::New(std::move(parts));
    ASSERT_TRUE(core) << core.error().Error();
    cores.push_back(*core);
  }
  const Caller u1{.Ctx = ctx, .ProjectID = std::string(project), .UserID = "u1"};
  const std::string loginStamps = "{" + std::string(project) + ":loginInfo}:stamp";
  auto loginStamp = [&] { return redis->HGet(ctx, loginStamps, "u1").Val(); };
  auto scope = [&](const std::shared_ptr<RowContext>& core) {
    auto s = core->GetFilterIDs(u1);
    EXPECT_TRUE(s) << s.error().Error();
    std::set<std::string> entries;  // the sweep's order is the store's
    for (const auto& e : s ? *s : RowScope{}) entries.insert(e.TableId + (e.All ? ":all" : ":some"));
    std::string out;
    for (const auto& e : entries) out += e + " ";
    return out;
  };
  auto narrowed = [&](const std::shared_ptr<RowContext>& core, const std::string& table) {
    auto def = defs->RowView(ctx, project, table);
    EXPECT_TRUE(def && *def) << table;
    if (!def || !*def) return std::string("<no definition>");
    json::Map filter;
    auto seen = core->NarrowRowFilter(u1, "{}", **def, filter, "edit");
    EXPECT_TRUE(seen) << seen.error().Error();
    return !seen ? std::string("<failed>") : *seen ? Text(json::Value::Object(filter)) : std::string("<nothing>");
  };

  Define("A", R"({"properties":{"name":{"type":"string"}}})");
  Put(U("u1"));
  ASSERT_TRUE(Login("u1"));
  // another writer's member of the entry (a share login's token keys)
  json::Map entry = Cached("u1");
  entry["shareToken"] = J(R"("kept")");
  ASSERT_TRUE(service::cache::user::SetLogin(ctx, *redis, project, "u1", json::Value::Object(entry)));
  for (const auto& core : cores) EXPECT_EQ(scope(core), "A:all ");

  // a table made after the login, its definition write not yet announced:
  // the cached context stands and nothing is recomputed
  Define("W", R"({"properties":{"name":{"type":"string"}}})",
         {}, R"({"permission":{"edit":{"permissionLimit":["self"]}}})");
  const std::string before = loginStamp();
  for (const auto& core : cores) {
    EXPECT_EQ(scope(core), "A:all ");
    EXPECT_EQ(narrowed(core, "W"), "<nothing>");
  }
  EXPECT_EQ(loginStamp(), before) << "reads alone recompute nothing";

  // the definition write announced by one core: each core's next read sees W
  ASSERT_TRUE(model::Keys(redis).DropTable(ctx, project, "W"));
  EXPECT_EQ(narrowed(cores[1], "W"), R"({"$or":[{"creatorId":"u1"}]})") << "his edit rule on the new table";
  for (const auto& core : cores) EXPECT_EQ(scope(core), "A:all W:all ");
  const std::string recomputed = loginStamp();
  EXPECT_NE(recomputed, before) << "the stale context was recomputed and stored";
  json::Map stored = Cached("u1");
  EXPECT_EQ(Text(stored["shareToken"]), R"("kept")") << "the entry's other members are kept";
  for (const auto& core : cores) {
    EXPECT_EQ(narrowed(core, "W"), R"({"$or":[{"creatorId":"u1"}]})");
    EXPECT_EQ(scope(core), "A:all W:all ");
  }
  EXPECT_EQ(loginStamp(), recomputed) << "once per definition write, not per read";

  // a table deleted and made again under the same id, now with a department
  // field: the rows without department only, never the whole table of before
  DefineDepartments("D");
  ASSERT_TRUE(db->DeleteByID(ctx, project, "table", json::Value("W")));
  Define("W", R"({"properties":{"name":{"type":"string"},"unit":{"type":"array","relateTo":"D"}}})");
  AddRows("W", {R"({"id":"w1","unit":"[\"d1\"]"})", R"({"id":"w2"})"});
  ASSERT_TRUE(model::Keys(redis).DropTable(ctx, project, "W"));
  EXPECT_EQ(scope(cores[0]), "A:all W:some ");
  EXPECT_EQ(narrowed(cores[1], "W"), R"({"$and":[{"id":{"$in":["w2"]}}]})");

  // what is answered to the user carries none of the cache's own members
  auto current = cores[0]->GetCurrentUserInfo(u1);
  ASSERT_TRUE(current) << current.error().Error();
  EXPECT_FALSE(current->count("definitionStamp")) << Text(json::Value::Object(*current));
  EXPECT_TRUE(Cached("u1").count("definitionStamp"));
}

TEST(ContextCodes, EveryCodeWithoutOwnTextHasACatalogueText) {
  const char* src = std::getenv("NB_SOURCE_DIR");
  ASSERT_TRUE(src) << "NB_SOURCE_DIR is not set";
  auto cat = service::web::middleware::Catalogue::Load(std::string(src) + "/configs/locales");
  ASSERT_TRUE(cat) << cat.error().Error();
  for (std::int64_t code : {kCodeContextUserRead, kCodeValidityRunOut, kCodeDeptWalk, kCodeDeptDataSetting,
                            kCodeContextOfSchema, kCodeRuleIDs, kCodeDeptLinks, kCodeLoginCache})
    for (const char* lang : {"zh", "en"})
      EXPECT_FALSE((*cat)->Localize(lang, code, std::nullopt).empty()) << code << " " << lang;
}

INSTANTIATE_TEST_SUITE_P(Sqlite, Context, testing::Values(service::reldb::kSqlite), model::testing::DialectName);

}  // namespace
}  // namespace nb::internal::app::bll
