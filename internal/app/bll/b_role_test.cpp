// Role logic on every dialect: the administrator role guard, the name and
// privilege checks, partial and whole writes with their member links, reads
// narrowed to the caller's roles, member filters, cache drops and logs.
#include "internal/app/bll/b_role.h"
#include "internal/app/bll/logs/b_log_writer.h"
#include "internal/app/model/model/logs/m_log.h"

#include <algorithm>

#include "internal/app/model/model/role_store_for_test.h"
#include "service/cache/role/role.h"
#include "service/entitys/log.h"

namespace nb::internal::app::bll {
namespace {

namespace entitys = service::entitys;
namespace reldb = service::reldb;

// Every test starts from the same small world that SetUp stores and drives the logic through one
// Role object. Effects are then checked in the database through Stored, Members and Logs rather
// than through the logic's own reads, so an error in Get or Query cannot hide an error in a write.
class RoleLogicTest : public model::testing::Store {
 protected:
  void SetUp() override {
    Store::SetUp();
    // A fatal assertion inside Store::SetUp ends only that function, so without this check the
    // code below would go on with a store that was not set up.
    if (HasFatalFailure()) return;
    // Keys keeps its default and RefreshContexts stays unset, so these tests cover the drop of the
    // in-process role cache and no recomputing of permission contexts.
    auto built = Role::New({.RoleModel = *model::Role::New(db),
                            .Logs = *LogWriter::New({.LogModel = *model::Log::New(db)}),
                            .RootUserName = "root"});
    ASSERT_TRUE(built) << built.error().Error();
    logic = *built;
    AddUser("root");
    AddUser("admin", true);
    AddUser("u1");
    AddUser("u2");
    AddUser("lonely");
    // This role gets no permission list, which the guard test relies on: a list found on it later
    // can only come from a write that got through.
    AddRole("r-admin", "超级管理员");
    AddRole("r1", "ops", R"(["t1","t1.view","t2"])");
    AddRole("r2", "viewers", R"(["t2"])");
    // The links give r1 the members u1 and u2, and r2 the member u2; "lonely" holds no role. The
    // expected ids of the narrowing and member filter tests follow from these three lines, so a
    // change here shifts them.
    Link("u1", "r1");
    Link("u2", "r1");
    Link("u2", "r2");
  }

  // The type decides about logging: calls made as "user" leave an operation log, calls made as
  // "service" leave none. "root" matches the RootUserName given in SetUp.
  Caller Who(const std::string& user, const std::string& type = "user") {
    Caller c;
    c.Ctx = ctx;
    c.ProjectID = project;
    c.UserID = user;
    c.RequestType = type;
    c.RemoteAddr = "10.1.1.1";
    return c;
  }
  // A role that does not exist is no failure here: the entity comes back untouched with an empty
  // ID, which is how the tests prove that a row is gone or was never stored.
  entitys::Role Stored(const std::string& id) {
    entitys::Role r;
    auto got = reldb::FindByIDAs(*db, ctx, project, json::Value(id), r);
    EXPECT_TRUE(got) << got.error().Error();
    return r;
  }
  // Reads the link rows themselves, sorted so that the comparison does not depend on the order in
  // which a dialect returns them.
  std::vector<std::string> Members(const std::string& role) {
    reldb::QueryOption q;
    q.Filter["roleId"] = json::Value(role);
    std::vector<entitys::UserRole> links;
    auto r = reldb::FindManyAs(*db, ctx, project, q, links);
    EXPECT_TRUE(r) << r.error().Error();
    std::vector<std::string> out;
    for (const auto& l : links) out.push_back(l.UserId);
    std::sort(out.begin(), out.end());
    return out;
  }
  // The empty option selects every log of the project, so the size of the result counts all logged
  // changes since the start of the test.
  std::vector<entitys::Log> Logs() {
    std::vector<entitys::Log> logs;
    auto r = reldb::FindManyAs(*db, ctx, project, {}, logs);
    EXPECT_TRUE(r) << r.error().Error();
    return logs;
  }
  // Absent and unreadable text both give a null value, so a comparison with real data fails
  // instead of dereferencing nothing. Comparing decoded values keeps the tests independent of how
  // a dialect spaces stored JSON.
  json::Value Decoded(const std::optional<std::string>& text) {
    if (!text) return json::Value();
    auto v = json::Parse(*text);
    return v ? *v : json::Value();
  }
  // Runs Query as the given user and returns the sorted ids. The call is not a pure read: Query
  // first turns null "disabled" flags into false, and one test calls this for that effect alone.
  std::vector<std::string> Ids(const std::string& user, reldb::QueryOption q = {}) {
    auto r = logic->Query(Who(user), std::move(q));
    EXPECT_TRUE(r) << user << ": " << r.error().Error();
    std::vector<std::string> ids;
    if (r)
      for (const auto& ro : r->second) ids.push_back(ro.ID);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // Text that is not a JSON object marks the test as failed but still yields a query, one with an
  // empty filter.
  static reldb::QueryOption Filter(std::string_view text) {
    reldb::QueryOption q;
    auto v = json::Parse(text);
    EXPECT_TRUE(v && v->is_map_kind()) << text;
    if (v && v->if_map()) q.Filter = *v->if_map();
    return q;
  }
  // Goes through the marshalled text so that a test sees exactly the keys a client would get,
  // including which ones are left out.
  template <class T>
  static json::Value AsJSON(const T& t) {
    auto v = json::Parse(json::Marshal(t).value_or(""));
    return v ? *v : json::Value();
  }
  // Decoding from JSON keeps the difference between an absent key and an empty one, on which
  // Update depends: no "users" keeps the members, "users":[] removes them.
  static entitys::RoleSchema Body(std::string_view text) {
    entitys::RoleSchema s;
    auto r = json::Unmarshal(text, s);
    EXPECT_TRUE(r) << text;
    return s;
  }

  std::shared_ptr<Role> logic;
};

TEST_P(RoleLogicTest, TheAdministratorRoleIsNeverChangedNorDeleted) {
  // Even root is refused, and a service call gets no exception either.
  for (const char* type : {"user", "service"}) {
    SCOPED_TRACE(type);
    // The body carries no name, so the refusals below come from the guard on the stored role and
    // not from the name check.
    RoleChange change{"r-admin", Body(R"({"permission":["x"]})")};
    auto u = logic->Update(Who("root", type), change);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().StatusCode, 400);
    EXPECT_EQ(u.error().Code, kCodeSuperRoleLocked);
    EXPECT_EQ(u.error().Message, "不允许修改超级管理员角色");
    auto p = logic->Replace(Who("root", type), change);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Code, kCodeSuperRoleLocked);
    auto d = logic->Delete(Who("root", type), "r-admin");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Code, kCodeSuperRoleUndeletable);
    EXPECT_EQ(d.error().Message, "不允许删除超级管理员角色");
  }
  EXPECT_FALSE(Stored("r-admin").Permission.has_value());
  EXPECT_EQ(Stored("r-admin").Name, "超级管理员");

  RoleChange missing{"no-such-role", {}};
  // All three calls run before the first assertion, since the list is built as a whole. The
  // missing role is reported with the not-found code but status 400.
  for (auto r : {logic->Update(Who("root"), missing), logic->Replace(Who("root"), missing),
                 logic->Delete(Who("root"), "no-such-role")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code, errors::kCodeNotFound);
    EXPECT_EQ(r.error().StatusCode, 400);
  }
  // The "user" round would have logged its changes, so an empty log shows that refused writes
  // leave no trace.
  EXPECT_TRUE(Logs().empty());
}

TEST_P(RoleLogicTest, UpdateWritesOnlyWhatTheBodySets) {
  auto& cache = service::cache::role::RoleCache();
  const std::string key = service::cache::GetKey({project, "r1"});
  // The entry is planted by hand under the key of project and role id; the update has to remove
  // it, or readers would keep getting the old role.
  cache.Set(key, std::string("cached"));

  ASSERT_TRUE(logic->Update(Who("root", "service"), {"r1", Body(R"({"permission":["t2"]})")}));
  EXPECT_FALSE(cache.Get(key)) << "the change leaves the cached role behind";
  auto r1 = Stored("r1");
  EXPECT_EQ(r1.Name, "ops");
  EXPECT_EQ(Decoded(r1.Permission), *json::Parse(R"(["t2"])"));
  EXPECT_EQ(r1.Disabled, std::optional<bool>(false));
  EXPECT_EQ(Members("r1"), (std::vector<std::string>{"u1", "u2"}));  // users absent: members stay

  ASSERT_TRUE(logic->Update(Who("root", "service"), {"r1", Body(R"({"disabled":true})")}));
  EXPECT_EQ(Stored("r1").Disabled, std::optional<bool>(true));
  // An explicit false must count as a set value. If Update treated it like an absent field, the
  // role disabled just above could not be enabled again.
  ASSERT_TRUE(logic->Update(Who("root", "service"), {"r1", Body(R"({"disabled":false,"dashboard":{"a":1}})")}));
  EXPECT_EQ(Stored("r1").Disabled, std::optional<bool>(false));
  EXPECT_EQ(Decoded(Stored("r1").Dashboard), *json::Parse(R"({"a":1})"));

  // The list replaces the members instead of adding to them: u1 and u2 become u2 alone.
  ASSERT_TRUE(logic->Update(Who("root", "service"), {"r1", Body(R"({"users":[{"id":"u2"}]})")}));
  EXPECT_EQ(Members("r1"), std::vector<std::string>{"u2"});
  ASSERT_TRUE(logic->Update(Who("root", "service"), {"r1", Body(R"({"users":[]})")}));
  EXPECT_TRUE(Members("r1").empty()) << "an empty list removes every member";
  EXPECT_EQ(Members("r2"), std::vector<std::string>{"u2"});

  // One body holds a valid new name and a member without id. The name must not survive the failure
  // of the links, so both parts have to succeed or fail together.
  auto e = logic->Update(Who("root", "service"), {"r2", Body(R"({"name":"renamed","users":[{"id":""}]})")});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Code, 120020016);
  EXPECT_NE(e.error().Error().find("用户id为空"), std::string::npos) << e.error().Error();
  EXPECT_EQ(Stored("r2").Name, "viewers");  // nothing of the write stays
  EXPECT_EQ(Members("r2"), std::vector<std::string>{"u2"});
  EXPECT_TRUE(Logs().empty());  // service calls leave no log
}

// The order of the checks shows in the table: u1 asking for the administrator name gets 401
// although that name is also taken, while "admin" passes the first check and only then meets the
// "taken" code. The 401 blames no field.
TEST_P(RoleLogicTest, NamesAreCheckedAndTheAdministratorNameIsAnAdministratorsToGive) {
  struct Case {
    const char* what;
    std::string user;
    std::string name;
    std::int64_t status, code;
    std::string field;
  } cases[] = {
      {"taken", "u1", "viewers", 400, 120010003, "name"},
      {"blank", "u1", "  ", 400, 120010002, "name"},
      {"administrator name by a plain user", "u1", "超级管理员", 401, 401, ""},
      {"administrator name by an administrator is still taken", "admin", "超级管理员", 400, 120010003, "name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string field;
    auto u = logic->Update(Who(c.user), {"r1", Body(R"({"name":")" + c.name + R"("})")}, &field);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().StatusCode, c.status);
    EXPECT_EQ(u.error().Code, c.code);
    EXPECT_EQ(u.error().Field, c.field);
    EXPECT_EQ(field, c.field);
    auto created = Body(R"({"name":")" + c.name + R"("})");
    // Without the reset, the name left by Update would satisfy the check on Create's field.
    field.clear();
    auto cr = logic->Create(Who(c.user), created, &field);
    ASSERT_FALSE(cr);
    EXPECT_EQ(cr.error().Code, c.code);
    EXPECT_EQ(field, c.field);
  }
  auto taken = logic->Update(Who("u1"), {"r1", Body(R"({"name":"viewers"})")});
  EXPECT_EQ(taken.error().Message, "名称[viewers]已被占用");
  EXPECT_EQ(Stored("r1").Name, "ops");
  // The role's own row must not count as a holder of the name, or sending an unchanged name back
  // would be refused.
  ASSERT_TRUE(logic->Update(Who("u1", "service"), {"r1", Body(R"({"name":"ops"})")})) << "its own name is free";

  // An administrator may make a role the administrator role once the name is free.
  ASSERT_TRUE(db->DeleteByID(ctx, project, "role", json::Value("r-admin")));
  // The row was deleted through the store because the logic refuses to delete this role.
  ASSERT_TRUE(logic->Update(Who("admin"), {"r2", Body(R"({"name":"超级管理员"})")}));
  EXPECT_EQ(Stored("r2").Name, "超级管理员");
}

TEST_P(RoleLogicTest, CreateStoresTheRoleWithLinksAndLogsIt) {
  auto role = Body(R"({"name":"night","users":[{"id":"u1"},{"id":"lonely"}],"permission":["a"]})");
  ASSERT_TRUE(logic->Create(Who("u1"), role)) << role.ID;
  // A generated object id is written as 24 hexadecimal digits.
  ASSERT_EQ(role.ID.size(), 24u);
  auto stored = Stored(role.ID);
  EXPECT_EQ(stored.Name, "night");
  // Create turns an absent flag into false, unlike Replace, which stores it as null.
  EXPECT_EQ(stored.Disabled, std::optional<bool>(false));
  EXPECT_TRUE(stored.CreateTime.has_value());
  EXPECT_EQ(Members(role.ID), (std::vector<std::string>{"lonely", "u1"}));

  auto logs = Logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Type, "角色增加");
  EXPECT_EQ(logs[0].UserID, "u1");
  EXPECT_EQ(logs[0].RoleID, role.ID);
  EXPECT_EQ(logs[0].RemoteAddr, "10.1.1.1");
  EXPECT_EQ(logs[0].DataTmpName, std::optional<std::string>("night"));
  // A create logs an empty object as old data, whereas a delete leaves the column null.
  EXPECT_EQ(Decoded(logs[0].OldData), json::Value::Object());
  auto data = Decoded(logs[0].Data);
  // The body had neither "disabled" nor "id", so the logged data must be taken after Create has
  // filled them in.
  EXPECT_EQ(data["disabled"], json::Value(false));
  EXPECT_EQ(data["id"], json::Value(role.ID));

  // A member without id stores nothing; a given id is kept; a service call logs nothing.
  std::string field;
  // The first member is valid and the second is not, so storing member by member would leave a
  // role and one link behind. The same id is used again below, which works only if nothing was
  // stored.
  auto bad = Body(R"({"id":"r9","name":"other","users":[{"id":"u1"},{"id":""}]})");
  auto r = logic->Create(Who("u1"), bad, &field);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, 120060001);
  EXPECT_EQ(r.error().Message, "用户id为空");
  EXPECT_EQ(field, "user");
  EXPECT_TRUE(Stored("r9").ID.empty());
  auto kept = Body(R"({"id":"r9","name":"other","disabled":true})");
  ASSERT_TRUE(logic->Create(Who("u1", "service"), kept));
  EXPECT_EQ(Stored("r9").Disabled, std::optional<bool>(true));
  EXPECT_EQ(Logs().size(), 1u);
}

TEST_P(RoleLogicTest, ReplaceWritesEveryColumnAndKeepsTheCreateTime) {
  auto before = Stored("r2");
  ASSERT_TRUE(before.CreateTime);
  // Leaves out permission, disabled and users. The first two become null, but the members stay:
  // they are replaced only when the body names "users".
  ASSERT_TRUE(logic->Replace(Who("u1"), {"r2", Body(R"({"name":"viewers2","description":"d"})")}));
  auto after = Stored("r2");
  EXPECT_EQ(after.Name, "viewers2");
  EXPECT_EQ(after.Description, std::optional<std::string>("d"));
  EXPECT_FALSE(after.Permission.has_value()) << "what the body leaves out is cleared";
  EXPECT_FALSE(after.Disabled.has_value()) << "replace does not default disabled";
  ASSERT_TRUE(after.CreateTime);
  // Compared in whole seconds, so that the precision a dialect keeps does not matter.
  EXPECT_EQ(after.CreateTime->Unix(), before.CreateTime->Unix());
  EXPECT_EQ(Members("r2"), std::vector<std::string>{"u2"});

  Ids("root");  // the next list repairs the flag
  EXPECT_EQ(Stored("r2").Disabled, std::optional<bool>(false));

  ASSERT_TRUE(logic->Replace(Who("u1"), {"r2", Body(R"({"name":"viewers2","users":[{"id":"u1"}]})")}));
  EXPECT_EQ(Members("r2"), std::vector<std::string>{"u1"});
  auto logs = Logs();
  ASSERT_EQ(logs.size(), 2u);
  for (const auto& l : logs) EXPECT_EQ(l.Type, "角色修改");
}

TEST_P(RoleLogicTest, UpdateLogsTheRoleAsItWasBefore) {
  ASSERT_TRUE(logic->Update(Who("u1"), {"r1", Body(R"({"description":"night shift"})")}));
  auto logs = Logs();
  ASSERT_EQ(logs.size(), 1u);
  const auto& l = logs[0];
  EXPECT_EQ(l.Type, "角色修改");
  EXPECT_EQ(l.Message, std::optional<std::string>("角色修改"));
  // The body has no name, so the log takes it from the stored role.
  EXPECT_EQ(l.DataTmpName, std::optional<std::string>("ops"));
  // The new data holds the id and the fields the body set, not the whole role.
  EXPECT_EQ(Decoded(l.Data), *json::Parse(R"({"id":"r1","description":"night shift"})"));
  auto old = Decoded(l.OldData);
  EXPECT_FALSE(old.contains("description")) << "old data is read before the write";
  EXPECT_EQ(old["name"], json::Value("ops"));
  ASSERT_TRUE(old.contains("users"));
  EXPECT_EQ(old["users"].size(), 2u);
  // Searches the raw text for the marker an Argon2id hash carries, so a password would be found at
  // any depth.
  EXPECT_EQ(l.OldData->find("argon2id"), std::string::npos) << "members carry no password";
}

TEST_P(RoleLogicTest, DeleteRemovesTheRoleWithItsLinksAndLogsWhatWasThere) {
  ASSERT_TRUE(logic->Delete(Who("u2"), "r2"));
  EXPECT_TRUE(Stored("r2").ID.empty());
  EXPECT_TRUE(Members("r2").empty());
  EXPECT_EQ(Members("r1"), (std::vector<std::string>{"u1", "u2"}));
  auto logs = Logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Type, "角色删除");
  // For a delete the removed role goes into Data, with its members, so it has to be read before
  // the rows are deleted.
  EXPECT_FALSE(logs[0].OldData.has_value());
  auto data = Decoded(logs[0].Data);
  EXPECT_EQ(data["name"], json::Value("viewers"));
  EXPECT_EQ(data["users"][0]["id"], json::Value("u2"));
  EXPECT_EQ(logs[0].Data->find("argon2id"), std::string::npos);
}

TEST_P(RoleLogicTest, GetShowsPlainUsersOnlyTheirOwnRoles) {
  struct Case {
    std::string user, id;
    bool seen;
  } cases[] = {{"u1", "r1", true},    {"u1", "r2", false},   {"admin", "r2", true},
               {"root", "r-admin", true}, {"nobody", "r1", false}, {"root", "no-such", false}};
  for (const auto& c : cases) {
    auto r = logic->Get(Who(c.user), c.id);
    // A role the caller does not hold and a role that does not exist give the same answer: success
    // with an empty role, which marshals to "{}".
    ASSERT_TRUE(r) << c.user << " " << c.id << ": " << r.error().Error();
    EXPECT_EQ(r->ID, c.seen ? c.id : "") << c.user << " " << c.id;
    if (!c.seen) {
      EXPECT_EQ(json::Marshal(*r).value_or("?"), "{}");
    }
  }
  auto r1 = logic->Get(Who("u1"), "r1");
  ASSERT_TRUE(r1 && r1->Users);
  // Narrowing decides whether a role is shown, not which members it lists: u1 also sees u2.
  EXPECT_EQ(r1->Users->size(), 2u);
  EXPECT_EQ(r1->UserIds, (entitys::OptStrings{{"u1", "u2"}}));
}

TEST_P(RoleLogicTest, QueryRepairsNullFlagsAndNarrowsPlainUsers) {
  AddRole("r-null", "legacy", std::nullopt, std::nullopt);
  std::vector<std::string> all{"r-admin", "r-null", "r1", "r2"};
  EXPECT_EQ(Ids("root"), all);
  EXPECT_EQ(Stored("r-null").Disabled, std::optional<bool>(false));
  EXPECT_EQ(Ids("admin"), all);
  EXPECT_EQ(Ids("u1"), std::vector<std::string>{"r1"});
  EXPECT_TRUE(Ids("nobody").empty());
  EXPECT_EQ(Ids("u1", Filter(R"({"id":"r1"})")), std::vector<std::string>{"r1"});
  // The caller's filter and the narrowing both restrict the id, and both must hold. If one
  // replaced the other, u1 would see r2 here, or lose the effect of the filter.
  EXPECT_TRUE(Ids("u1", Filter(R"({"id":"r2"})")).empty());
}

TEST_P(RoleLogicTest, MemberFiltersSelectRolesByTheirUsers) {
  // A negated filter drops each role that has a listed member, even if others hold it too: "$nin"
  // u1 removes r1 although u2 is also in it, leaving r-admin and r2. Conditions inside "$or" and
  // "$and" are resolved at any depth shown here, and an "$in" matching no role must give an empty
  // list, not an unfiltered one.
  struct Case {
    const char* filter;
    std::vector<std::string> ids;
  } cases[] = {
      {R"({"usersId":"u1"})", {"r1"}},
      {R"({"usersId":"u2"})", {"r1", "r2"}},
      {R"({"usersId":{"$in":["u1","lonely"]}})", {"r1"}},
      {R"({"usersId":{"$nin":["u1"]}})", {"r-admin", "r2"}},
      {R"({"usersId":{"$nin":["lonely"]}})", {"r-admin", "r1", "r2"}},  // no roles: nothing excluded
      {R"({"usersId":{"$in":["lonely"]}})", {}},
      {R"({"usersId":"u2","name":"viewers"})", {"r2"}},
      {R"({"$or":[{"usersId":"u1"},{"name":"viewers"}]})", {"r1", "r2"}},
      {R"({"$and":[{"usersId":"u2"},{"name":"ops"}]})", {"r1"}},
      {R"({"$and":[{"$or":[{"usersId":"u1"},{"name":"viewers"}]}]})", {"r1", "r2"}},
      {R"({"usersId":{"$in":"u1"}})", {"r-admin", "r1", "r2"}},  // an operator without a list names no user
      {R"({"createTime":{"$lt":"2100-01-01 00:00:00"}})", {"r-admin", "r1", "r2"}},
      {R"({"createTime":{"$lt":"2000-01-01T00:00:00Z"}})", {}},
  };
  // Asked as root, so that narrowing cannot hide a wrong filter result.
  for (const auto& c : cases) EXPECT_EQ(Ids("root", Filter(c.filter)), c.ids) << c.filter;

  // The member condition brings each role's members, id and name only.
  auto r = logic->Query(Who("root"), Filter(R"({"usersId":"u1"})"));
  ASSERT_TRUE(r) << r.error().Error();
  ASSERT_EQ(r->second.size(), 1u);
  ASSERT_TRUE(r->second[0].Users);
  // The filter names u1 only, yet the role arrives with both members: the condition selects roles,
  // it does not trim their member lists.
  ASSERT_EQ(r->second[0].Users->size(), 2u);
  auto member = AsJSON((*r->second[0].Users)[0]);
  EXPECT_EQ(member["id"], json::Value("u1"));
  EXPECT_EQ(member["name"], json::Value("name-u1"));
  EXPECT_FALSE(member.contains("createTime")) << "only id and name are read";

  // A time that cannot be read is refused with its own code rather than passed on to the store.
  auto bad = logic->Query(Who("root"), Filter(R"({"createTime":{"$gt":"yesterday"}})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Code, kCodeCreateTimeFilter);
  // A value it cannot read stays for the store, which has no such column.
  auto odd = logic->Query(Who("root"), Filter(R"({"usersId":5})"));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().StatusCode, 400);
}

TEST_P(RoleLogicTest, AdministratorCheckAnswersFromTheStoreAlone) {
  // Root sees every role in Query but is no administrator here, as the root setting does not
  // count. An unknown user gets false, not an error.
  struct Case {
    std::string user;
    bool admin;
  } cases[] = {{"admin", true}, {"u1", true}, {"u2", false}, {"root", false}, {"nobody", false}};
  // Holding the administrator role is enough: this link makes the expected answer for u1 true,
  // while u2 stays an ordinary user.
  Link("u1", "r-admin");
  for (const auto& c : cases) {
    auto r = logic->AdminRoleCheck(Who(c.user));
    ASSERT_TRUE(r) << r.error().Error();
    EXPECT_EQ(json::Value(*r), json::Value(json::Map{{"data", json::Value(c.admin)}})) << c.user;
  }
}

// Runs each TEST_P above once per dialect; PermissionList below needs no store and runs once.
INSTANTIATE_TEST_SUITE_P(Dialects, RoleLogicTest,
                         ::testing::Values(service::reldb::kSqlite, service::reldb::kPostgres,
                                           service::reldb::kMySQL),
                         model::testing::DialectName);

TEST(PermissionList, RolesFirstThenTheUsersOwnEachOnce) {
  entitys::User u;
  u.Permission = R"(["z","w"])";
  u.Roles.resize(3);
  u.Roles[0].Permission = R"(["x","y"])";
  u.Roles[1].Permission = R"(["y","z"])";
  u.Roles[2].Disabled = true;  // no list: contributes nothing
  // The first role gives x and y, the second adds z because y is already there, the third has no
  // list, and the user's own list adds only w.
  auto p = GetPermissionList(u);
  ASSERT_TRUE(p) << p.error().Error();
  EXPECT_EQ(*p, (std::vector<std::string>{"x", "y", "z", "w"}));

  EXPECT_EQ(*GetPermissionList(entitys::User{}), std::vector<std::string>{});
  // The role is still marked disabled, yet its unreadable list makes the whole call fail instead
  // of being skipped.
  u.Roles[2].Permission = "[broken";
  EXPECT_FALSE(GetPermissionList(u));
}

}  // namespace
}  // namespace nb::internal::app::bll
