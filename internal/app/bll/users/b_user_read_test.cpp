// Which users a caller sees, against a real store and the test Redis: the
// cached inputs of the caller's context (GetV2, QueryV2) and the computed
// ones (Get, Query), rows that name users, departments below the caller's,
// and the relation filters of the user list.
#include <gtest/gtest.h>

#include "internal/app/bll/rows/b_table_data_context_test_support.h"
#include "internal/app/bll/users/b_user.h"
#include "internal/app/bll/users/b_user_test_support.h"

namespace nb::internal::app::bll {
namespace {

using testsupport::U;
namespace entitys = service::entitys;
namespace reldb = service::reldb;

// Every test reads as u1 against the same five users. A test first sets what u1 may see, through a
// cached scope, a role link or department links, and then compares the single read with the list.
class UserRead : public testsupport::Permission {
 protected:
  void SetUp() override {
    Permission::SetUp();
    // A failed assertion in the base SetUp only leaves that function, so without this check the
    // logic would be built on members that were never set.
    if (HasFatalFailure()) return;
    auto built = User::New({.UserModel = users,
                            .SettingModel = *model::Setting::New(db),
                            .TableModel = defs,
                            .RoleModel = *model::Role::New(db),
                            .Auth = testsupport::TestTokens(redis, project),
                            .Keys = std::make_shared<model::Keys>(redis),
                            .Clock = clock,
                            .TableDataModel = rows,
                            .Context = context,
                            .RootUserName = "root"});
    ASSERT_TRUE(built) << built.error().Error();
    userLogic = *built;
    // W names one user per row; D is a department tree d1 > d2, d3 apart.
    Define("W", R"({"properties":{"owner":{"type":"object","relateTo":"User"}}})");
    // The two rows name different users, so a scope of w1 alone must show u2 and not u3.
    AddRows("W", {R"({"id":"w1","owner":"u2"})", R"({"id":"w2","owner":"u3"})"});
    DefineDepartments("D");
    AddRows("D", {R"({"id":"d1","name":"top"})", R"({"id":"d2","name":"below","parent":"d1"})",
                  R"({"id":"d3","name":"apart"})"});
    for (const char* id : {"u1", "u2", "u3", "u4", "u5"}) Put(U(id));
    // u4 sits below d1 and u5 outside that tree, so a scope of d1 and d2 tells them apart.
    LinkDept("u4", "D", "d2");
    LinkDept("u5", "D", "d3");
    as = caller;
    as.UserID = "u1";
  }
  // Gives an empty string when the member is absent or no string, so a user who was not found
  // fails the comparison instead of throwing.
  std::string Name(const json::Map& m) {
    auto it = m.find("name");
    return it == m.end() ? "" : it->second.get_string().value_or("");
  }
  // Takes the option by value because QueryV2 writes into it. The ids are sorted so that
  // expectations don't depend on the order of the store; a failed query is recorded and gives an
  // empty list.
  std::vector<std::string> Listed(reldb::QueryOption q) {
    auto r = userLogic->QueryV2(as, q);
    EXPECT_TRUE(r) << r.error().Error();
    std::vector<std::string> ids;
    if (r)
      for (const auto& m : r->second) ids.push_back(m.at("id").get_string().value_or(""));
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  std::shared_ptr<User> userLogic;
  Caller as;
};

TEST_P(UserRead, TheCachedScopeNamesUsersByRowsAndDepartments) {
  // Row w1 brings u2, and departments d1 and d2 bring u4. The fixture never defines the table of
  // the second entry, which must neither fail the read nor add anybody.
  Cache("u1", R"({"id":"u1","nodeInUser":[{"tableId":"W","data":["w1"],"all":false},)"
              R"({"tableId":"gone","data":["x"],"all":true}],"departmentIDList":{"D":["d1","d2"]}})");
  struct Case {
    const char* id;
    bool seen;
  } cases[] = {{"u2", true}, {"u4", true}, {"u3", false}, {"u5", false}, {"u1", false}};
  // A user out of scope comes back as an empty map with no error. That holds for u1 himself as
  // well, since neither w1 nor the two departments lead to him.
  for (const auto& c : cases) {
    auto got = userLogic->GetV2(as, c.id);
    ASSERT_TRUE(got) << got.error().Error();
    EXPECT_EQ(!got->empty(), c.seen) << c.id;
    if (c.seen) {
      EXPECT_EQ(Name(*got), std::string("name-") + c.id);
      EXPECT_FALSE(got->count("password")) << c.id;
    }
  }
  EXPECT_EQ(Listed({}), (std::vector<std::string>{"u2", "u4"}));

  // A whole-table entry names every row's user.
  Cache("u1", R"({"id":"u1","nodeInUser":[{"tableId":"W","data":[],"all":true}]})");
  // With "all" set the empty "data" is not read as "no rows": w1 gives u2 and w2 gives u3. u4 is
  // gone because this scope carries no departments.
  EXPECT_EQ(Listed({}), (std::vector<std::string>{"u2", "u3"}));
  // No visible rows: nothing, the caller's own record and departments aside.
  Cache("u1", R"({"id":"u1","nodeInUser":[],"departmentIDList":{"D":["d1","d2"]}})");
  EXPECT_TRUE(userLogic->GetV2(as, "u4")->empty());
  // QueryV2 needs an option it can write to. Dereferencing the pointer gives one that lives until
  // the end of this statement.
  auto none = userLogic->QueryV2(as, *std::make_unique<reldb::QueryOption>());
  ASSERT_TRUE(none);
  EXPECT_EQ(none->first, 0);
  EXPECT_TRUE(none->second.empty());
}

TEST_P(UserRead, AdministratorsSeeEveryone) {
  // No scope is cached for u1 here, so the link to this role is what opens every user to him.
  AddRole("boss", "超级管理员", "[]");
  Link("u1", "boss");
  for (const char* id : {"u5", "root", "nosuch"}) {
    auto got = userLogic->GetV2(as, id);
    ASSERT_TRUE(got) << got.error().Error();
    // For an administrator an unknown id is not an empty map: the role list is still attached, so
    // the answer has exactly one member.
    if (std::string(id) == "nosuch") {
      EXPECT_EQ(got->size(), 1u);
      EXPECT_TRUE(got->count("rolesIds"));
    } else {
      EXPECT_EQ(Name(*got), std::string("name-") + id);
    }
  }
  auto typed = userLogic->Get(as, "u5");
  ASSERT_TRUE(typed) << typed.error().Error();
  EXPECT_EQ(typed->Name, "name-u5");
  // The six are u1 to u5 and root.
  EXPECT_EQ(Listed({}).size(), 6u);
}

TEST_P(UserRead, TheComputedScopeComesFromTheStore) {
  // Without department links the computed inputs are empty: nothing is seen.
  auto got = userLogic->Get(as, "u2");
  ASSERT_TRUE(got) << got.error().Error();
  // The typed read reports a user out of scope as a blank record without an error, so callers have
  // to look at the ID.
  EXPECT_TRUE(got->ID.empty());
  reldb::QueryOption q;
  auto list = userLogic->Query(as, q);
  ASSERT_TRUE(list) << list.error().Error();
  EXPECT_TRUE(list->second.empty());

  // Departments of the built-in tree dp1 > dp2, dp3 apart; u1 in dp1 with
  // the whole table W.
  std::vector<entitys::Dept> depts(3);
  depts[0].ID = "dp1", depts[0].Name = "one";
  depts[1].ID = "dp2", depts[1].Name = "two", depts[1].Parent = "dp1";
  depts[2].ID = "dp3", depts[2].Name = "three";
  ASSERT_TRUE(reldb::InsertAs(*db, ctx, project, depts));
  // An empty table id links to the built-in departments, where the fixture's own links name the
  // table D.
  LinkDept("u1", "", "dp1");
  LinkDept("u4", "", "dp2");
  LinkDept("u5", "", "dp3");
  entitys::User grant;
  grant.TableSetting = R"([{"id":"W"}])";
  // Restricting the write to this column keeps the blank members of grant from overwriting the
  // name and the rest of u1.
  ASSERT_TRUE(reldb::UpdateByIDAs(*db, ctx, project, json::Value("u1"), grant, reldb::Columns::Only({"tableSetting"})));
  struct Case {
    const char* id;
    bool seen;
  } cases[] = {{"u2", true}, {"u3", true}, {"u4", true}, {"u5", false}};
  // u2 and u3 come through the two rows of W, u4 through dp2, which lies below u1's dp1. u5 is in
  // dp3, outside that tree.
  for (const auto& c : cases) {
    auto one = userLogic->Get(as, c.id);
    ASSERT_TRUE(one) << one.error().Error();
    EXPECT_EQ(one->ID == c.id, c.seen) << c.id;
  }
  reldb::QueryOption all;
  auto seen = userLogic->Query(as, all);
  ASSERT_TRUE(seen) << seen.error().Error();
  std::vector<std::string> ids;
  for (const auto& u : seen->second) ids.push_back(u.ID);
  std::sort(ids.begin(), ids.end());
  // u1 is listed too, now that he is linked to dp1.
  EXPECT_EQ(ids, (std::vector<std::string>{"u1", "u2", "u3", "u4"}));
}

TEST_P(UserRead, RelationFiltersResolveThroughTheLinks) {
  AddRole("ra", "a", "[]");
  AddRole("rb", "b", "[]");
  Link("u2", "ra");
  Link("u3", "rb");
  // root sees everybody, so the filter alone decides each result below.
  as.UserID = "root";
  auto filter = [&](const std::string& f) {
    reldb::QueryOption q;
    q.Filter = *json::Parse(f)->if_map();
    return q;
  };
  EXPECT_EQ(Listed(filter(R"({"rolesId":"ra"})")), (std::vector<std::string>{"u2"}));
  // The exclusion also keeps users who have no role at all, so it can't be answered from the role
  // links alone.
  EXPECT_EQ(Listed(filter(R"({"rolesId":{"$nin":["ra","rb"]}})")),
            (std::vector<std::string>{"root", "u1", "u4", "u5"}));
  // "$and" takes a single object as well as a list.
  EXPECT_EQ(Listed(filter(R"({"$and":{"rolesId":"rb"}})")), (std::vector<std::string>{"u3"}));
  // The roles select u2 and u3 and the department selects u5. Nothing is left, and that must give
  // an empty list, not a dropped condition.
  EXPECT_EQ(Listed(filter(R"({"$and":[{"rolesId":{"$in":["ra","rb"]}},{"DId":"d3"}]})")),
            std::vector<std::string>{});
  EXPECT_EQ(Listed(filter(R"({"$or":[{"rolesId":"ra"},{"name":"name-u5"}]})")),
            (std::vector<std::string>{"u2", "u5"}));
  // Only u4 is linked to d2, and the nested "$or" adds u1 by name.
  EXPECT_EQ(Listed(filter(R"({"$and":[{"$or":[{"DId":"d2"},{"name":"name-u1"}]}]})")),
            (std::vector<std::string>{"u1", "u4"}));
  // A row that no user is linked to adds no alternative of "$or".
  EXPECT_EQ(Listed(filter(R"({"$or":[{"DId":"d1"},{"name":"name-u1"}]})")), (std::vector<std::string>{"u1"}));

  // The relation joins the answer.
  auto q = filter(R"({"rolesId":"ra"})");
  // q stays a named variable because the query adds "roles" to its projection, which is checked
  // below.
  auto r = userLogic->QueryV2(as, q);
  ASSERT_TRUE(r) << r.error().Error();
  ASSERT_EQ(r->second.size(), 1u);
  EXPECT_EQ(q.Project.count("roles"), 1u);
  ASSERT_TRUE(r->second[0].count("roles"));
  EXPECT_EQ(json::Marshal(r->second[0].at("roles")).value_or(""), R"([{"id":"ra","name":"a"}])");

  // Month 13 must be refused with the time code, not treated as a filter that matches nothing.
  auto bad = filter(R"({"createTime":{"$gte":"2024-13-01"}})");
  auto refused = userLogic->QueryV2(as, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Code, model::kCodeTimeParse);
  EXPECT_EQ(Listed(filter(R"({"createTime":{"$gte":"2024-01-01"}})")).size(), 6u);
}

TEST_P(UserRead, NullDisabledIsRepairedAndCustomValuesLifted) {
  as.UserID = "root";
  reldb::QueryOption nulls;
  nulls.Filter["disabled"] = json::Value();
  // Proves that users with a null flag exist before the read, otherwise the count of zero further
  // down would show nothing.
  EXPECT_GT(reldb::CountAs<entitys::User>(*db, ctx, project, nulls).value_or(0), 0);
  std::vector<entitys::Setting> set(1);
  set[0].ID = "s";
  // Only "emp" is declared as an extra member, while the stored custom value holds "emp" and
  // "other".
  set[0].UserExpand = R"({"properties":{"emp":{"type":"string"}}})";
  ASSERT_TRUE(reldb::InsertAs(*db, ctx, project, set));
  entitys::User u;
  u.Custom = R"({"emp":"7","other":"x"})";
  ASSERT_TRUE(reldb::UpdateByIDAs(*db, ctx, project, json::Value("u2"), u, reldb::Columns::Only({"custom"})));

  reldb::QueryOption q;
  q.Project["emp"] = json::Value(std::int64_t{1});
  // The filter names the custom member directly, as if it were a column of the user.
  q.Filter["emp"] = json::Value("7");
  auto r = userLogic->QueryV2(as, q);
  ASSERT_TRUE(r) << r.error().Error();
  ASSERT_EQ(r->second.size(), 1u);
  EXPECT_EQ(r->second[0].at("emp"), json::Value("7"));
  EXPECT_FALSE(r->second[0].count("custom"));
  EXPECT_FALSE(r->second[0].count("other"));
  // The query itself replaced the nulls in the store. The fallback of -1 keeps a failed count from
  // passing as zero.
  EXPECT_EQ(reldb::CountAs<entitys::User>(*db, ctx, project, nulls).value_or(-1), 0);

  auto one = userLogic->GetV2(as, "u2");
  ASSERT_TRUE(one);
  // Without a projection the single read lifts every custom member, the undeclared "other"
  // included.
  EXPECT_EQ(one->at("other"), json::Value("x"));
  EXPECT_FALSE(one->count("custom"));
}

INSTANTIATE_TEST_SUITE_P(Sqlite, UserRead, testing::Values(service::reldb::kSqlite), model::testing::DialectName);

}  // namespace
}  // namespace nb::internal::app::bll
