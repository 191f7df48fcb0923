// The administrator check on every dialect.
#include "internal/app/model/model/m_role.h"

#include "internal/app/model/model/role_store_for_test.h"

#include <algorithm>

namespace nb::internal::app::model {
namespace {

// Each case runs once per dialect on its own store fixture, which supplies db, ctx, project and
// the AddUser, AddRole and Link helpers. What a case needs must be added inside it.
class AdminRoleCheckTest : public testing::Store {};

TEST_P(AdminRoleCheckTest, SuperFlagOrAdministratorRoleByExactName) {
  AddUser("super", true);
  AddUser("holder", false);
  AddUser("disabled-holder");
  AddUser("near-miss", false);
  AddUser("plain");
  AddUser("dangling");
  AddRole("r-admin", "超级管理员");
  // The leading space makes this another name, as the trailing 2 does for r-longer. A check that
  // trimmed names or compared prefixes would turn near-miss into an administrator.
  AddRole("r-admin-off", " 超级管理员", std::nullopt, true);
  AddRole("r-other", "操作员");
  AddRole("r-longer", "超级管理员2");
  Link("holder", "r-admin");
  Link("holder", "r-other");
  Link("near-miss", "r-admin-off");
  Link("near-miss", "r-longer");
  Link("plain", "r-other");
  // No role row r-deleted is ever added, so this link points nowhere. The check has to answer
  // false for it instead of failing.
  Link("dangling", "r-deleted");
  // A disabled administrator role still counts.
  ASSERT_TRUE(db->UpdateByID(ctx, project, "role", json::Value("r-admin"), {{"disabled", json::Value(true)}}, {},
                             service::reldb::Columns::NonEmpty()));
  Link("disabled-holder", "r-admin");

  struct Case {
    const char* user;
    bool admin;
  } cases[] = {{"super", true},  {"holder", true},    {"disabled-holder", true}, {"near-miss", false},
               {"plain", false}, {"dangling", false}, {"no-such-user", false}};
  // The checks start after the update above, so holder and disabled-holder are both judged by an
  // r-admin that is already disabled. holder also has r-other, which shows that one matching role
  // among several is enough.
  for (const auto& c : cases) {
    auto r = (*Role::New(db))->AdminRoleCheck(ctx, project, c.user);
    ASSERT_TRUE(r) << c.user << ": " << r.error().Error();
    EXPECT_EQ(*r, c.admin) << c.user;
  }
}

// Nothing is added first, so the project has no user table to read. That is an error, unlike
// no-such-user above, where the table exists and just the row is absent, which gives false.
TEST_P(AdminRoleCheckTest, MissingProjectIsTheNotFoundError) {
  auto r = (*Role::New(db))->AdminRoleCheck(ctx, project, "u1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().StatusCode, 404);
  EXPECT_EQ(r.error().Code, errors::kCodeNotFound);
}

// Missing role and link tables have to read as no links: a plain user then gets false, not the 404
// of the case before.
TEST_P(AdminRoleCheckTest, UserWithoutLinkTablesIsNoAdministrator) {
  AddUser("u1", false);  // only the user table exists
  auto r = (*Role::New(db))->AdminRoleCheck(ctx, project, "u1");
  ASSERT_TRUE(r) << r.error().Error();
  EXPECT_FALSE(*r);
}

// TEST_P bodies run only through an instantiation, so a new dialect has to be listed here and
// again for the second suite below. DialectName supplies the name suffix of each run.
INSTANTIATE_TEST_SUITE_P(Dialects, AdminRoleCheckTest,
                         ::testing::Values(service::reldb::kSqlite, service::reldb::kPostgres,
                                           service::reldb::kMySQL),
                         testing::DialectName);

}  // namespace
}  // namespace nb::internal::app::model

namespace nb::internal::app::model {
namespace {

namespace entitys = service::entitys;
namespace reldb = service::reldb;

class RoleStoreTest : public testing::Store {
 protected:
  // Builds a new Role for each call, so an assertion reads what the store holds and not something
  // an earlier object kept. The result is dereferenced unchecked, which needs db to be set.
  std::shared_ptr<Role> roles() { return *Role::New(db); }
  // Gives the linked user ids sorted, so expectations don't depend on the order links are stored
  // in. A failed read is recorded as a test failure and yields an empty list, so it can't pass as
  // a role without members.
  std::vector<std::string> Members(const std::string& role) {
    auto links = roles()->QueryRoleUserByRole(ctx, project, {role});
    EXPECT_TRUE(links) << links.error().Error();
    std::vector<std::string> out;
    if (links)
      for (const auto& l : *links) out.push_back(l.UserId);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Parses real JSON because UpdateWrap tells an absent users list from an empty one: {} leaves
  // the links alone, {"users":[]} removes them.
  static entitys::RoleSchema Body(std::string_view text) {
    entitys::RoleSchema s;
    EXPECT_TRUE(json::Unmarshal(text, s)) << text;
    return s;
  }
};

TEST_P(RoleStoreTest, ListsReadIdAndNameAndMembersOnlyWhenProjected) {
  AddUser("u1");
  AddUser("u2");
  AddRole("r1", "ops", R"(["a"])");
  AddRole("r2", "idle");
  // u2 is linked before u1 on purpose: link order then differs from id order, and the member
  // assertions below can tell the two apart.
  Link("u2", "r1");
  Link("u1", "r1");
  Link("ghost", "r1");  // a link to a user without a row

  auto bare = roles()->Query(ctx, project, {});
  ASSERT_TRUE(bare) << bare.error().Error();
  ASSERT_EQ(bare->second.size(), 2u);
  for (const auto& r : bare->second) {
    EXPECT_FALSE(r.Name.empty());
    EXPECT_FALSE(r.Permission.has_value());
    EXPECT_TRUE(r.Users.empty());
  }

  reldb::QueryOption q;
  q.Project["name"] = json::Value(std::int64_t{1});
  q.Project["users.name"] = json::Value(std::int64_t{1});
  // Asks for a column the list never returns; the query must still succeed. The sort on id below
  // fixes r1 as got[0] and r2 as got[1].
  q.Project["uid"] = json::Value(std::int64_t{1});
  q.Sort["id"] = 1;
  auto withMembers = roles()->Query(ctx, project, q);
  ASSERT_TRUE(withMembers) << withMembers.error().Error();
  const auto& got = withMembers->second;
  ASSERT_EQ(got.size(), 2u);
  // Three links but two members: ghost has no user row and is dropped without an error.
  ASSERT_EQ(got[0].Users.size(), 2u);
  EXPECT_EQ(got[0].Users[0].ID, "u2") << "members come in link order";
  EXPECT_EQ(got[0].Users[1].ID, "u1");
  EXPECT_EQ(got[0].Users[1].Name, "name-u1");
  EXPECT_TRUE(got[0].Users[1].Password.empty());
  EXPECT_FALSE(got[0].Users[1].CreateTime.has_value()) << "only the projected member fields";
  // Projecting member fields fills Users alone; the id list stays empty in lists, while Get is the
  // call that gives both.
  EXPECT_TRUE(got[0].UserIds.empty());
  EXPECT_TRUE(got[1].Users.empty());
}

TEST_P(RoleStoreTest, NameCheck) {
  AddRole("r1", "ops");
  // The same name gives both answers: ops is taken for r2 but free for r1, the role that holds it,
  // so a role can be saved under its own name. Three spaces count as blank just like an empty
  // text.
  struct Case {
    std::string id, name;
    std::int64_t code;  // 0: free
  } cases[] = {{"r2", "ops", 120010003}, {"r1", "ops", 0},       {"r2", "   ", 120010002},
               {"r2", "", 120010002},    {"r2", "ops2", 0}};
  for (const auto& c : cases) {
    auto r = roles()->CheckName(ctx, project, c.id, c.name);
    EXPECT_EQ(r ? 0 : r.error().Code, c.code) << "[" << c.name << "] for " << c.id;
    if (c.code == 120010003) {
      EXPECT_EQ(r.error().Message, "名称[ops]已被占用");
    }
  }
}

TEST_P(RoleStoreTest, WritesRepairAMissingProjectAndReplaceLinksOnlyWhenListed) {
  entitys::Role role;
  role.ID = "r1";
  role.Name = "ops";
  role.Permission = R"(["a"])";
  Role::Links links(2);
  links[0].UserId = "u1";
  links[1].UserId = "u2";
  for (auto& l : links) l.RoleId = "r1";
  // No database, schema or tables yet.
  ASSERT_TRUE(roles()->CreateWrap(ctx, project, &role, links));
  EXPECT_EQ(Members("r1"), (std::vector<std::string>{"u1", "u2"}));
  auto stored = roles()->Get(ctx, project, "r1");
  ASSERT_TRUE(stored) << stored.error().Error();
  ASSERT_TRUE(stored->CreateTime.has_value());
  const auto created = stored->CreateTime->Unix();

  auto missing = roles()->CreateWrap(ctx, project, nullptr, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Code, 120050015);
  // The same user twice breaks the unique pair: nothing of the write stays.
  entitys::Role twice;
  twice.ID = "r2";
  twice.Name = "twice";
  Role::Links dup(2);
  // The comma joins two assignments into the one loop body, so both links become the pair u1 and
  // r2.
  for (auto& l : dup) l.UserId = "u1", l.RoleId = "r2";
  auto d = roles()->CreateWrap(ctx, project, &twice, dup);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Code, 120020016);
  EXPECT_TRUE(roles()->Get(ctx, project, "r2")->ID.empty());

  // Name is left empty here, and an update skips empty texts. The stored name ops and the creation
  // time must therefore survive while the permission changes.
  entitys::Role onlyPermission;
  onlyPermission.Permission = R"(["b"])";
  ASSERT_TRUE(roles()->UpdateWrap(ctx, project, "r1", &onlyPermission, Body("{}")));
  auto after = roles()->Get(ctx, project, "r1");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Name, "ops");
  EXPECT_EQ(after->Permission, std::optional<std::string>(R"(["b"])"));
  EXPECT_EQ(after->CreateTime->Unix(), created);
  EXPECT_EQ(Members("r1"), (std::vector<std::string>{"u1", "u2"})) << "users absent: links stay";

  ASSERT_TRUE(roles()->UpdateWrap(ctx, project, "r1", &onlyPermission, Body(R"({"users":[{"id":"u3"}]})")));
  EXPECT_EQ(Members("r1"), std::vector<std::string>{"u3"});
  // The failing member must undo the whole update, including any removal of old links, so u3 is
  // still linked afterwards.
  auto noID = roles()->UpdateWrap(ctx, project, "r1", &onlyPermission, Body(R"({"users":[{"id":""}]})"));
  ASSERT_FALSE(noID);
  EXPECT_EQ(noID.error().Code, 120020016);
  EXPECT_NE(noID.error().Error().find("用户id为空"), std::string::npos);
  EXPECT_EQ(Members("r1"), std::vector<std::string>{"u3"});
  ASSERT_TRUE(roles()->UpdateWrap(ctx, project, "r1", &onlyPermission, Body(R"({"users":[]})")));
  EXPECT_TRUE(Members("r1").empty());

  ASSERT_TRUE(roles()->Delete(ctx, project, "r1"));
  EXPECT_TRUE(roles()->Get(ctx, project, "r1")->ID.empty());
}

TEST_P(RoleStoreTest, CreateByTxInsertsInTheCallersTransaction) {
  // the tables exist, as after the set-up's own migration
  AddRole("r0", "existing");
  Link("someone", "r0");
  entitys::Role seeded;
  seeded.Name = "超级管理员";
  // The repair list is empty, so this transaction creates no tables itself; the role and link
  // added above make sure they exist.
  auto r = db->Transaction(project, {}, [&](reldb::Tx& tx) -> errors::Result<void> {
    Role::Links links(1);
    links[0].UserId = "admin";
    // A placeholder, because the role's id isn't known yet: CreateByTx makes one and stores it in
    // seeded, and the link takes it over before it is inserted.
    links[0].RoleId = "pending";
    if (auto c = Role::CreateByTx(tx, ctx, project, &seeded, {}); !c) return c;
    links[0].RoleId = seeded.ID;
    std::vector<entitys::UserRole> rows = links;
    NB_TRY(reldb::InsertAs(tx, ctx, project, rows));
    // Returning an error from the callback is what rolls the transaction back, after both inserts
    // have succeeded.
    return errors::Err(errors::New("the caller rolls back"));
  });
  ASSERT_FALSE(r);
  // The new id is 24 hex characters and stays in the caller's record: the rollback undoes rows,
  // not memory.
  EXPECT_EQ(seeded.ID.size(), 24u);
  EXPECT_TRUE(roles()->Get(ctx, project, seeded.ID)->ID.empty()) << "the caller's rollback undoes it";

  entitys::Role kept;
  kept.ID = "r-admin";
  kept.Name = "超级管理员";
  Role::Links links(1);
  links[0].UserId = "admin";
  links[0].RoleId = "r-admin";
  ASSERT_TRUE(db->Transaction(project, {}, [&](reldb::Tx& tx) { return Role::CreateByTx(tx, ctx, project, &kept, links); }));
  EXPECT_EQ(Members("r-admin"), std::vector<std::string>{"admin"});
  // The code comes through as 120050015, not wrapped into 120020016 as the failures of CreateWrap
  // and UpdateWrap are.
  auto none = db->Transaction(project, {}, [&](reldb::Tx& tx) { return Role::CreateByTx(tx, ctx, project, nullptr, {}); });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Code, 120050015);
}

INSTANTIATE_TEST_SUITE_P(Dialects, RoleStoreTest,
                         ::testing::Values(service::reldb::kSqlite, service::reldb::kPostgres,
                                           service::reldb::kMySQL),
                         testing::DialectName);

}  // namespace
}  // namespace nb::internal::app::model
