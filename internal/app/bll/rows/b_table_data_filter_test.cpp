// The row permission filters with their member reads (roles, department
// links, applications), the add conditions judged against a table's
// creator, malformed caller filters, and the one narrowing; against a real
// store and the test Redis.
#include <gtest/gtest.h>

#include "internal/app/bll/rows/b_table_data_context.h"
#include "internal/app/bll/rows/b_table_data_context_test_support.h"
#include "internal/app/bll/rows/b_table_data_read.h"

namespace nb::internal::app::bll {
namespace {

using testsupport::J;
using testsupport::Obj;
using testsupport::Text;
using testsupport::U;
namespace entitys = service::entitys;
namespace reldb = service::reldb;

// Fixture for the row permission filters. SetUp builds one small world of users, a role and a
// department tree, and the helpers turn a single rule entry into the text of the resulting filter.
// A failed call comes back as "error <code>" in the same string, so a table of cases can list
// filters and refusals side by side. Texts are compared whole, so the order of ids in a list
// counts.
class Filter : public testsupport::Permission {
 protected:
  // u1 and u2 share role r; u3 holds none; app1 is an application of r;
  // u1 and u4 are in department row d1 of D, u5 in d2 below d1.
  void SetUp() override {
    Permission::SetUp();
    // A fatal failure inside the base SetUp only returns from that function, so it has to be
    // checked here before anything is written to a store that may not be ready.
    if (HasFatalFailure()) return;
    DefineDepartments("D");
    AddRows("D", {R"({"id":"d1"})", R"({"id":"d2","parent":"d1"})"});
    AddRole("r", "r");
    for (const char* u : {"u1", "u2", "u3", "u4", "u5"}) Put(U(u));
    // The type "app" sets this member of r apart from u1 and u2: the application variant of the
    // add filter is expected to return app1 alone.
    Put(U("app1", [](entitys::User& u) { u.Type = "app"; }));
    Link("u1", "r");
    Link("u2", "r");
    Link("app1", "r");
    LinkDept("u1", "D", "d1");
    LinkDept("u4", "D", "d1");
    LinkDept("u5", "D", "d2");
  }
  json::Array Perm(const std::string& view) { return json::Array{J(R"({"view":)" + view + "}")}; }
  // Resolves the user's info first and then filters by the "view" rule. The user reaches the
  // filter through that info alone, as the second Caller carries no UserID. The query is the
  // caller's own query text, empty when a case looks only at the rule.
  std::string View(const std::string& user, const std::string& entry, const std::string& query = "") {
    auto info = context->GetCurrentUserInfo(Caller{.Ctx = ctx, .ProjectID = std::string(project), .UserID = user});
    EXPECT_TRUE(info) << info.error().Error();
    auto got = context->filterPermissionDataSQLV2(Caller{.Ctx = ctx, .ProjectID = std::string(project)}, query, *info, Perm(entry), "view");
    if (!got) return "error " + std::to_string(got.error().Code);
    return Text(*got);
  }
  // Judges an "add" rule against a stored user rather than a logged-in one: the creator is loaded
  // from the store and converted to the schema form the filter takes. With apps set, the
  // application variant is called, which looks for applications instead of all members.
  std::string Add(const std::string& creator, const std::string& entry, bool apps = false) {
    entitys::UserSchema ref;
    auto row = users->Get(ctx, project, creator);
    EXPECT_TRUE(row);
    EXPECT_TRUE(ref.FromEntity(&*row));
    json::Array perm{J(R"({"add":)" + entry + "}")};
    auto got = apps ? context->filterPermissionDataSQLAddAppV2(Caller{.Ctx = ctx, .ProjectID = std::string(project)}, "", ref, perm, "add")
                    : context->filterPermissionDataSQLAddV2(Caller{.Ctx = ctx, .ProjectID = std::string(project)}, "", ref, perm, "add");
    if (!got) return "error " + std::to_string(got.error().Code);
    return Text(*got);
  }
};

TEST_P(Filter, ViewRulesReadTheirMembers) {
  ASSERT_TRUE(Login("u1"));
  // "{}" means the rule adds no condition, while a rule that finds nobody must still narrow, here
  // with "creator":[]. Cascading goes down the tree: u1 sits in d1, so u5 in d2 joins u1 and u4. A
  // role may be written as an object with an id or as bare text, and holding one listed role is
  // enough; an object without an id is an error.
  struct Case {
    const char *user, *entry, *want;
  } cases[] = {
      {"u1", R"({"permissionLimit":["sameRole"]})",
       R"({"filter":{"$or":[{"creatorId":{"$in":["u1","u2","app1"]}}]}})"},
      {"u3", R"({"permissionLimit":["sameRole"]})", R"({"filter":{"$or":[{"creator":[]}]}})"},
      {"u1", R"({"permissionLimit":["sameDepartment"]})", R"({"filter":{"$or":[{"creatorId":{"$in":["u1","u4"]}}]}})"},
      {"u1", R"({"permissionLimit":["cascadeDepartment"]})",
       R"({"filter":{"$or":[{"creatorId":{"$in":["u1","u4","u5"]}}]}})"},
      {"u3", R"({"permissionLimit":["cascadeDepartment"]})", R"({"filter":{"$or":[{"creator":[]}]}})"},
      {"u1", R"({"permissionLimit":["specificDepartment"],"department":{"D":["d1"]}})", "{}"},
      {"u1", R"({"permissionLimit":["specificDepartment"],"department":{"D":["d2"]}})",
       R"({"filter":{"$or":[{"creator":[]}]}})"},
      {"u1", R"({"permissionLimit":["specificRole"],"roles":[{"id":"r"},"x"]})", "{}"},
      {"u1", R"({"permissionLimit":["self","specificRole"],"roles":["r"]})", R"({"filter":{"$or":[{"creatorId":"u1"}]}})"},
      {"u1", R"({"permissionLimit":["specificRole"],"roles":[]})", R"({"filter":{"$or":[{"creator":[]}]}})"},
      {"u1", R"({"permissionLimit":["specificRole"],"roles":[{"name":"r"}]})", "error 120210021"},
      {"u1", R"({"permissionLimit":["self","public"]})", "{}"},
      {"u1", R"({"permissionLimit":["specificUser","other"]})", "{}"},
  };
  // EXPECT lets the remaining cases run after a mismatch, and the user and entry printed with it
  // tell which case failed.
  for (const auto& c : cases) EXPECT_EQ(View(c.user, c.entry), c.want) << c.user << " " << c.entry;
}

TEST_P(Filter, TheCallersAlternativesStayAndBothMustHold) {
  ASSERT_TRUE(Login("u1"));
  const std::string self = R"({"permissionLimit":["self"]})";
  // The query already uses "$or", so the rule's alternatives go into "$and". Merging them into the
  // caller's list would let a row named "a" through whoever created it.
  EXPECT_EQ(View("u1", self, R"({"filter":{"$or":[{"name":"a"},{"name":"b"}]}})"),
            R"({"filter":{"$and":[{"$or":[{"creatorId":"u1"}]}],"$or":[{"name":"a"},{"name":"b"}]}})");
  // Without a caller "$or" the rule takes that key itself. The name condition stays beside it, and
  // query keys outside the filter, such as limit, pass through unchanged.
  EXPECT_EQ(View("u1", self, R"({"filter":{"name":"v"},"limit":10})"),
            R"({"filter":{"$or":[{"creatorId":"u1"}],"name":"v"},"limit":10})");
  // A filter that is not an object is replaced by the rule's condition alone, so the narrowing
  // holds even then.
  EXPECT_EQ(View("u1", self, R"({"filter":"text"})"), R"({"filter":{"$or":[{"creatorId":"u1"}]}})");
  // a caller "$or", or an "$and" to append to, that is not a list
  EXPECT_EQ(View("u1", self, R"({"filter":{"$or":{"name":"a"}}})"), "error 100020001");
  // The empty "$or" is still a list and passes the first check; it is the "$and" object, which
  // cannot be appended to, that brings the error.
  EXPECT_EQ(View("u1", self, R"({"filter":{"$or":[],"$and":{"x":1}}})"), "error 100020001");
  // a query text that is not JSON fails on every path, "public" included
  for (const std::string& entry : {self, std::string(R"({"permissionLimit":["public"]})")})
    EXPECT_TRUE(View("u1", entry, "not json").starts_with("error")) << entry;
}

// These filters select users, so their conditions fall on "id" and not on the creator column. The
// "same" rules start from the creator's own memberships, while the "specific" ones use what the
// rule names: u3 holds no role, yet specificRole with r finds app1. A rule without its list of
// users or departments gives "id":[], and "public" beside "self" lifts the condition.
TEST_P(Filter, AddRulesAreJudgedAgainstTheCreator) {
  struct Case {
    const char *creator, *entry;
    bool apps;
    const char* want;
  } cases[] = {
      {"u1", R"({"permissionLimit":["self"]})", false, R"({"filter":{"$or":[{"id":"u1"}]}})"},
      {"u1", R"({"permissionLimit":["sameRole"]})", false, R"({"filter":{"$or":[{"id":{"$in":["u1","u2","app1"]}}]}})"},
      {"u1", R"({"permissionLimit":["sameRole"]})", true, R"({"filter":{"$or":[{"id":{"$in":["app1"]}}]}})"},
      {"u3", R"({"permissionLimit":["sameRole"]})", false, R"({"filter":{"$or":[{"id":[]}]}})"},
      {"u3", R"({"permissionLimit":["specificUser"],"users":["u2"]})", false,
       R"({"filter":{"$or":[{"id":{"$in":["u2"]}}]}})"},
      {"u3", R"({"permissionLimit":["specificUser"]})", false, R"({"filter":{"$or":[{"id":[]}]}})"},
      {"u3", R"({"permissionLimit":["specificRole"],"roles":["r"]})", true, R"({"filter":{"$or":[{"id":{"$in":["app1"]}}]}})"},
      {"u1", R"({"permissionLimit":["sameDepartment"]})", false, R"({"filter":{"$or":[{"id":{"$in":["u1","u4"]}}]}})"},
      {"u3", R"({"permissionLimit":["specificDepartment"],"department":{"D":["d2"]}})", false,
       R"({"filter":{"$or":[{"id":{"$in":["u5"]}}]}})"},
      {"u3", R"({"permissionLimit":["specificDepartment"]})", false, R"({"filter":{"$or":[{"id":[]}]}})"},
      {"u3", R"({"permissionLimit":["public","self"]})", false, "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(Add(c.creator, c.entry, c.apps), c.want) << c.creator << " " << c.entry;
}

TEST_P(Filter, AddCheckAdmitsOnlyTheUsersTheRulesFind) {
  // The rule names u2 alone and the table's creator is u3, so u1 is neither listed nor the
  // creator.
  Define("T", R"({"properties":{"name":{"type":"string"}}})", {},
         R"({"permission":{"add":{"permissionLimit":["specificUser"],"users":["u2"]}},"creator":"u3"})");
  auto refused = logic->CheckAdd(ForUser(caller, "u1"), "T");
  // Fatal on purpose: the lines below read the error, which exists only if the check was refused.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Code, kCodeAddRefused);
  EXPECT_EQ(refused.error().Message, "当前用户不能进行添加操作");
  auto admitted = logic->CheckAdd(ForUser(caller, "u2"), "T");
  ASSERT_TRUE(admitted) << admitted.error().Error();
  EXPECT_EQ(Text(admitted->second), R"({"addPermission":true})");
}

TEST_P(Filter, OneNarrowingLeavesRootAndAdministratorsAlone) {
  // Linking u4 to a role made with kAdminRole makes him an administrator; root needs no role.
  AddRole("boss", std::string(kAdminRole));
  Link("u4", "boss");
  // Only "edit" has a rule here. The "view" call at the end of the test therefore meets no rule of
  // its own.
  Define("T", R"({"properties":{"name":{"type":"string"}}})", {}, R"({"permission":{"edit":{"permissionLimit":["self"]}}})");
  auto def = read::CheckedDefinition(*defs, ctx, project, "T");
  ASSERT_TRUE(def);
  for (const char* u : {"root", "u4"}) {
    reldb::QueryOption q;
    q.Filter = Obj(R"({"name":"x"})");
    auto r = context->NarrowRowFilter(Caller{.Ctx = ctx, .ProjectID = std::string(project), .UserID = u}, *def, "edit", q);
    // Both halves matter: the call must succeed, and its value must be true, meaning that rows may
    // be visible. The filter must then come back exactly as it went in.
    ASSERT_TRUE(r && *r) << u;
    EXPECT_EQ(Text(q.Filter), R"({"name":"x"})") << u;
  }
  // u1 (no cached context): his own rows of the fallback's whole table, the
  // condition on the creator column as the store reads it
  reldb::QueryOption q;
  q.Filter = Obj(R"({"name":"x"})");
  auto r = context->NarrowRowFilter(Caller{.Ctx = ctx, .ProjectID = std::string(project), .UserID = "u1"}, *def, "edit", q);
  ASSERT_TRUE(r) << r.error().Error();
  EXPECT_TRUE(*r);
  // The rule's condition joins the filter already in the option instead of replacing it, so the
  // name must still match.
  EXPECT_EQ(Text(q.Filter), R"({"$or":[{"creator":"u1"}],"name":"x"})");
  // a cached scope without the table: nothing visible
  Cache("u1", R"({"id":"u1","roles":[],"nodeInUser":[{"tableId":"other","all":true}]})");
  auto none = context->NarrowRowFilter(Caller{.Ctx = ctx, .ProjectID = std::string(project), .UserID = "u1"}, *def, "view", q);
  ASSERT_TRUE(none);
  // False is an answer and not an error: the cached scope lists only "other", and its "all" covers
  // that table, not T. A caller of NarrowRowFilter has to stop there instead of running the query.
  EXPECT_FALSE(*none);
}

// Parameterised tests run only when instantiated; this runs every test above once, on the SQLite
// dialect.
INSTANTIATE_TEST_SUITE_P(Sqlite, Filter, testing::Values(service::reldb::kSqlite), model::testing::DialectName);

}  // namespace
}  // namespace nb::internal::app::bll
