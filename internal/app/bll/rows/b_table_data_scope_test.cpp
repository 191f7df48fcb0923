// The visible-row scope: the converters from data settings, the merges of
// department entries and of warning groups, the table sweep at login and in
// the fallback, the scopes of given departments and users, and the warning
// scope; against a real store and the test Redis.
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/app/bll/rows/b_table_data_context.h"
#include "internal/app/bll/rows/b_table_data_context_test_support.h"
#include "service/entitys/setting.h"

namespace nb::internal::app::bll {
namespace {

using testsupport::J;
using testsupport::Text;
using testsupport::U;
namespace entitys = service::entitys;
namespace reldb = service::reldb;

// The scope text goes through the same reader the code under test offers. Bad text records a
// failure through EXPECT and yields an empty scope, because ASSERT macros can only be used in
// functions returning void; the test then goes on with that empty scope.
RowScope S(const std::string& text) {
  auto s = context::ScopeOf(J(text));
  EXPECT_TRUE(s) << text;
  return s ? *s : RowScope{};
}
// Scopes are compared as text, so an expected string must spell each entry as all, data, tableId,
// whatever order the input used. A whole-table entry read without data comes out with "data":null.
std::string T(const RowScope& s) { return Text(*context::ScopeValue(s)); }

// The record type has to be named at the call, since it can't be deduced from the text. Text that
// doesn't read as R fails the test with the text itself as the message.
template <class R>
std::vector<R> Records(const std::string& text) {
  std::vector<R> out;
  EXPECT_TRUE(json::Read(J(text), out)) << text;
  return out;
}

// The two tables of the first list come out as whole-table entries, in their order. Of the
// settings, T's selection follows as an entry of its own. V, a range with a filter, and W, an
// empty selection, leave no entry at all.
TEST(ScopeConverters, WholeTablesFirstThenSelectionsWithRecords) {
  RowScope out;
  ASSERT_TRUE(RowContext::AnalyzeFilterDataSetting(
      Records<entitys::GeneralTable>(R"([{"id":"T","title":"t"},{"id":"U","title":"u"}])"),
      Records<entitys::DataSetting>(R"([{"table":{"id":"T"},"selectType":"记录选择","selectRecord":[{"id":"a"},{"id":"a"}]},
        {"table":{"id":"V"},"selectType":"范围定义","query":{"filter":{"x":1}}},
        {"table":{"id":"W"},"selectRecord":[]}])"),
      out));
  // T stands twice and its id "a" is repeated: the converter neither joins entries of one table
  // nor drops duplicates. Code that needs them joined has to merge afterwards.
  EXPECT_EQ(T(out), R"([{"all":true,"data":null,"tableId":"T"},{"all":true,"data":null,"tableId":"U"},)"
                    R"({"all":false,"data":["a","a"],"tableId":"T"}])");
}

// Ids are appended only when the own entry lacks them, so b,c joined with a,b gives b,c,a. A
// whole-table department entry sets the flag but leaves the own ids in place. With two own entries
// for T only the first one grows, and the number 1 keeps its type beside the string "b".
TEST(ScopeMerges, DepartmentEntriesJoinTheFirstOwnEntryOfTheirTable) {
  struct Case {
    const char *own, *depts;
    // Decides what happens to a department entry whose table has no own entry: with true it is
    // appended, as U is in the fourth case, and with false it is dropped, as in the last.
    bool keep;
    const char* want;
  } cases[] = {
      {R"([{"tableId":"T","data":["b","c"]}])", R"([{"tableId":"T","data":["a","b"]}])", true,
       R"([{"all":false,"data":["b","c","a"],"tableId":"T"}])"},
      {R"([{"tableId":"T","data":["b"]}])", R"([{"tableId":"T","all":true}])", true,
       R"([{"all":true,"data":["b"],"tableId":"T"}])"},
      {R"([{"tableId":"T","data":["b"]},{"tableId":"T","data":["z"]}])", R"([{"tableId":"T","data":[1,"b"]}])", true,
       R"([{"all":false,"data":["b",1],"tableId":"T"},{"all":false,"data":["z"],"tableId":"T"}])"},
      {R"([])", R"([{"tableId":"U","data":["u"]}])", true, R"([{"all":false,"data":["u"],"tableId":"U"}])"},
      {R"([{"tableId":"T","all":true}])", R"([{"tableId":"U","data":["u"]}])", false,
       R"([{"all":true,"data":null,"tableId":"T"}])"},
  };
  for (const auto& c : cases) {
    // The merge changes its first argument in place, so each case builds its own scope anew.
    RowScope own = S(c.own);
    context::MergeInto(own, S(c.depts), c.keep);
    EXPECT_EQ(T(own), c.want) << c.own << " + " << c.depts;
  }
}

// Each warning entry is cut down to the ids the row scope also grants: a,b against b,c leaves b.
// If one side is the whole table, the other side's ids remain, with duplicates removed, so c,c,d
// becomes c,d. A table that is in the row scope but shares no id keeps an entry with an empty
// list, which must not turn into the whole table. Two warning entries for one table stay separate.
TEST(ScopeMerges, WarningGroupsNarrowedToTheRowScope) {
  struct Case {
    const char *rows, *warnings, *want;
  } cases[] = {
      {R"([{"tableId":"T","all":true}])", R"([{"tableId":"T","all":true}])",
       R"([{"all":true,"data":null,"tableId":"T"}])"},
      {R"([{"tableId":"T","data":["a","b"]}])", R"([{"tableId":"T","all":true}])",
       R"([{"all":false,"data":["a","b"],"tableId":"T"}])"},
      {R"([{"tableId":"T","all":true}])", R"([{"tableId":"T","data":["c","c","d"]}])",
       R"([{"all":false,"data":["c","d"],"tableId":"T"}])"},
      {R"([{"tableId":"T","data":["a","b"]}])", R"([{"tableId":"T","data":["b","c"]}])",
       R"([{"all":false,"data":["b"],"tableId":"T"}])"},
      {R"([{"tableId":"T","data":["a","b"]}])", R"([{"tableId":"T","data":["c"]}])",
       R"([{"all":false,"data":[],"tableId":"T"}])"},
      // a table outside the row scope gives nothing; the next still gets its own ids
      {R"([{"tableId":"T","data":["a"]}])", R"([{"tableId":"U","all":true},{"tableId":"T","data":["a"]}])",
       R"([{"all":false,"data":["a"],"tableId":"T"}])"},
      // a later whole-table entry does not widen the index
      {R"([{"tableId":"T","data":["a"]},{"tableId":"T","all":true}])", R"([{"tableId":"T","all":true}])",
       R"([{"all":false,"data":["a"],"tableId":"T"}])"},
      {R"([{"tableId":"T","all":true}])", R"([{"tableId":"T","data":["a"]},{"tableId":"T","data":["b"]}])",
       R"([{"all":false,"data":["a"],"tableId":"T"},{"all":false,"data":["b"],"tableId":"T"}])"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(T(RowContext::mergeWarningAndTableDataFilter(S(c.rows), S(c.warnings))), c.want)
        << c.rows << " x " << c.warnings;
}

// Shared tables for the parameterised tests below. Each test adds its own users, departments and
// settings on top, and usually has to call Login before it asks for a scope.
class Scope : public testsupport::Permission {
 protected:
  // T: with a department field; open: without; D: the department table.
  void SetUp() override {
    Permission::SetUp();
    // A fatal failure in the base SetUp only leaves that function, so without this check the
    // tables would be defined on a fixture that isn't ready.
    if (HasFatalFailure()) return;
    DefineDepartments("D");
    Define("T", R"({"properties":{"name":{"type":"string"},"unit":{"type":"array","relateTo":"D"}}})");
    Define("open", R"({"properties":{"name":{"type":"string"}}})");
    // The unit field holds a JSON array as text, hence the inner quotes. Row a belongs to d1 and b
    // to d2; free1 has no unit and free2 an empty one, and both count as rows without a department
    // at login.
    AddRows("T", {R"({"id":"a","unit":"[\"d1\"]"})", R"({"id":"b","unit":"[\"d2\"]"})", R"({"id":"free1"})",
                  R"({"id":"free2","unit":""})"});
    AddRows("open", {R"({"id":"o1"})"});
  }
};

TEST_P(Scope, LoginSweepShowsChosenRowsAndRowsWithoutDepartment) {
  // The setting is itself JSON kept as text inside the row, which explains the double escaping.
  // Department d1 chooses only row a of T.
  AddRows("D", {R"({"id":"d1","tableDataSetting":"[{\"table\":{\"id\":\"T\"},\"selectRecord\":[{\"id\":\"a\"}]}]"})"});
  Put(U("u1"));
  LinkDept("u1", "D", "d1");
  auto got = Login("u1");
  ASSERT_TRUE(got) << got.error().Error();
  // "node" holds just what was chosen, before the sweep adds rows without a department. The swept
  // scope is read separately below.
  EXPECT_EQ(Text(got->at("node")), R"([{"all":false,"data":["a"],"tableId":"T"}])");
  auto scope = context->GetFilterIDs(Caller{.Ctx = ctx, .ProjectID = std::string(project), .UserID = "u1"});
  ASSERT_TRUE(scope) << scope.error().Error();
  // D's rows name their parent row of D, a department field: its top rows are free
  RowScope s = *scope;
  // Looks up the first entry of a table, or gives "none", so the test doesn't depend on the order
  // in which the sweep visits the tables.
  auto of = [&](const std::string& t) {
    for (const auto& e : s)
      if (e.TableId == t) return Text(*context::ScopeValue({e}));
    return std::string("none");
  };
  // The chosen row comes first, then the free ones. Row b is absent because it belongs to d2,
  // which u1 isn't linked to.
  EXPECT_EQ(of("T"), R"([{"all":false,"data":["a","free1","free2"],"tableId":"T"}])");
  EXPECT_EQ(of("open"), R"([{"all":true,"data":null,"tableId":"open"}])");
  EXPECT_EQ(of("D"), R"([{"all":false,"data":["d1"],"tableId":"D"}])");
  // department ids met in his visible rows join departmentIDListForNode
  EXPECT_EQ(Text(got->at("departmentIDListForNode")), R"({"D":["d1"],"unit":["[\"d1\"]"]})");
}

TEST_P(Scope, AtLoginChosenRowsOfATableWithoutDepartmentFieldOpenTheWholeTable) {
  // a field relating to the built-in tree is no department field at login:
  // no row of the table belongs to a department, so choosing some opens all
  Define("pumps", R"({"properties":{"dept":{"type":"array","relateTo":"Department"}}})");
  AddRows("pumps", {R"({"id":"p1","dept":"[\"d1\"]"})", R"({"id":"p2","dept":"[\"d2\"]"})"});
  AddRows("D", {R"({"id":"d1","tableDataSetting":"[{\"table\":{\"id\":\"pumps\"},\"selectRecord\":[{\"id\":\"p1\"}]}]"})"});
  Put(U("u1"));
  LinkDept("u1", "D", "d1");
  ASSERT_TRUE(Login("u1"));
  auto scope = context->GetFilterIDs(Caller{.Ctx = ctx, .ProjectID = std::string(project), .UserID = "u1"});
  ASSERT_TRUE(scope) << scope.error().Error();
  auto e = std::find_if(scope->begin(), scope->end(), [](const auto& x) { return x.TableId == "pumps"; });
  ASSERT_NE(e, scope->end());
  // Department d1 chose only p1, yet the flag covers p2 as well.
  EXPECT_TRUE(e->All) << T(*scope);
}

TEST_P(Scope, OnlyNodeUsersSeeOnlyTheirOwnTables) {
  // On its own this setting would open the whole of T to the members of d1. It is here to show
  // that it has no effect on a user with OnlyNode set.
  AddRows("D", {R"({"id":"d1","tableSetting":"[{\"id\":\"T\"}]"})"});
  Put(U("u1", [](entitys::User& u) {
    u.OnlyNode = true;
    u.TableDataSetting = R"([{"table":{"id":"T"},"selectRecord":[{"id":"b"}]}])";
  }));
  LinkDept("u1", "D", "d1");
  auto got = Login("u1");
  ASSERT_TRUE(got) << got.error().Error();
  // Neither the department's whole-table setting nor the free rows of T join the user's own choice
  // of b.
  EXPECT_EQ(Text(got->at("nodeInUser")), R"([{"all":false,"data":["b"],"tableId":"T"}])");
  // The link to d1 leaves no "D" key here, unlike at an ordinary login. The one value is the unit
  // text of the visible row b.
  EXPECT_EQ(Text(got->at("departmentIDListForNode")), R"({"unit":["[\"d2\"]"]})");
}

TEST_P(Scope, AtLoginATableWithoutFreeRowsGetsNoEntryInTheFallbackAnEmptyOne) {
  // The two tables differ in what their unit field relates to: "held" names the department table
  // D, "heldOld" the built-in tree. Login and the fallback each recognise a different one as a
  // department field.
  Define("held", R"({"properties":{"unit":{"type":"object","relateTo":"D"}}})");
  AddRows("held", {R"({"id":"h1","unit":"d1"})"});
  Define("heldOld", R"({"properties":{"unit":{"type":"object","relateTo":"Department"}}})");
  AddRows("heldOld", {R"({"id":"h1","unit":"x"})", R"({"id":"h2","unit":""})"});
  Put(U("u1"));
  ASSERT_TRUE(Login("u1"));
  auto login = context->GetFilterIDs(Caller{.Ctx = ctx, .ProjectID = std::string(project), .UserID = "u1"});
  ASSERT_TRUE(login);
  // The only row of "held" belongs to d1 and u1 has no link, so the login sweep finds nothing to
  // show and leaves the table out instead of adding an empty list.
  for (const auto& e : *login) EXPECT_NE(e.TableId, "held") << T(*login);

  auto old = context->GetFilterIDsOld(Caller{.Ctx = ctx, .ProjectID = std::string(project), .UserID = "u1"});
  ASSERT_TRUE(old) << old.error().Error();
  std::map<std::string, std::string> by;
  // A table missing from the scope reads back as an empty string from the map, so the comparisons
  // below fail with a message in that case.
  for (const auto& e : *old) by[e.TableId] = Text(*context::ScopeValue({e}));
  // the fallback's department field is the one relating to "Department";
  // rows are read without their empty values, so no row counts as free there
  EXPECT_EQ(by["heldOld"], R"([{"all":false,"data":[],"tableId":"heldOld"}])");
  // For the fallback "held" has no department field, so the whole table is open, although the
  // login shows none of it.
  EXPECT_EQ(by["held"], R"([{"all":true,"data":null,"tableId":"held"}])");
}

TEST_P(Scope, CachedContextWithoutScopeSeesNothingAndAnEmptyOneIsTheLogins) {
  Put(U("u1"));
  // This context has content but no scope. It counts as present, so it is read as "sees nothing"
  // and isn't computed anew, in contrast to the "{}" written further down.
  Cache("u1", R"({"id":"u1"})");
  auto none = context->GetFilterIDs(Caller{.Ctx = ctx, .ProjectID = std::string(project), .UserID = "u1"});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto login = Login("u1");
  ASSERT_TRUE(login) << login.error().Error();
  // every reader of a lost entry gets the scope the login computed
  using Read = std::function<errors::Result<RowScope>()>;
  std::vector<std::pair<const char*, Read>> readers = {
      {"scope", [&] { return context->GetFilterIDs(Caller{.Ctx = ctx, .ProjectID = std::string(project), .UserID = "u1"}); }},
      {"warnings", [&] { return context->GetWarningFilterIDs(Caller{.Ctx = ctx, .ProjectID = std::string(project), .UserID = "u1"}); }},
      {"with departments", [&]() -> errors::Result<RowScope> {
         auto v2 = context->GetFilterIDsWithDeptV2(Caller{.Ctx = ctx, .ProjectID = std::string(project), .UserID = "u1"});
         // Only the scope half of the pair is compared with the login's scope.
         NB_TRY(v2);
         return v2->second;
       }},
  };
  for (const auto& [name, read] : readers) {
    // The entry has to be emptied again for each reader, because the one before has just stored a
    // full context. Without this the later readers would merely read that back.
    Cache("u1", "{}");
    auto got = read();
    ASSERT_TRUE(got) << name << ": " << got.error().Error();
    EXPECT_EQ(T(*got), Text(login->at("nodeInUser"))) << name;
    EXPECT_EQ(Text(Cached("u1").at("nodeInUser")), Text(login->at("nodeInUser"))) << name << ": stored again";
  }
  // An id that was never stored gives an empty scope, not an error.
  EXPECT_TRUE(context->GetFilterIDs(Caller{.Ctx = ctx, .ProjectID = std::string(project), .UserID = "nobody"})->empty()) << "an unknown user sees nothing";
}

TEST_P(Scope, BuiltInTreeDepartmentsAndSelectionTypes) {
  std::vector<entitys::Dept> depts(2);
  depts[0].ID = "d1top";
  depts[0].Name = "top";
  // The range would pick row b of T. The empty selection on "open" chooses nothing, while the
  // empty range query of the second department below means the whole table.
  depts[0].DataSetting = R"([{"table":{"id":"T"},"selectType":"范围定义","query":{"filter":{"id":"b"}}},
                             {"table":{"id":"open"},"selectType":"记录选择","selectRecord":[]}])";
  depts[1].ID = "d2sub";
  depts[1].Name = "sub";
  depts[1].Parent = "d1top";
  depts[1].DataSetting = R"([{"table":{"id":"T"},"selectType":"范围定义","query":{}}])";
  ASSERT_TRUE(reldb::InsertAs(*db, ctx, project, depts));
  Put(U("u1"));
  Put(U("lonely", [](entitys::User& u) { u.TableSetting = R"([{"id":"T"}])"; }));
  // An empty table name stands for the built-in tree, here and in the department queries below;
  // "D" would name the department table.
  LinkDept("u1", "", "d1top");

  auto with = context->GetFilterIDsWithDept(Caller{.Ctx = ctx, .ProjectID = std::string(project), .UserID = "u1"});
  ASSERT_TRUE(with) << with.error().Error();
  // The user is linked to d1top only. Its child d2sub is reached through Parent, so the settings
  // of both departments apply.
  EXPECT_EQ(Text(context::Texts(with->first)), R"(["d1top","d2sub"])");
  // Guards the two index reads that follow, since reading past the end of a vector is undefined.
  ASSERT_GE(with->second.size(), 2u);
  // the fallback's sweep would open T, which has no field relating to the
  // built-in tree; his login scope shows only T's rows without department
  EXPECT_EQ(T({with->second[0], with->second[1]}),
            R"([{"all":false,"data":["free1","free2"],"tableId":"T"},{"all":false,"data":["free1","free2"],"tableId":"T"}])");
  auto old = context->GetFilterIDsOld(Caller{.Ctx = ctx, .ProjectID = std::string(project), .UserID = "u1"});
  ASSERT_TRUE(old);
  ASSERT_GE(old->size(), 1u);
  EXPECT_TRUE((*old)[0].All) << "the fallback itself keeps its form";
  auto lonely = context->GetFilterIDsWithDept(Caller{.Ctx = ctx, .ProjectID = std::string(project), .UserID = "lonely"});
  ASSERT_TRUE(lonely);
  EXPECT_TRUE(lonely->first.empty());
  // The user "lonely" has a setting that opens T, as the query by user at the end shows, but this
  // call starts from department links and returns nothing without one.
  EXPECT_TRUE(lonely->second.empty()) << "no department link: nothing, own settings aside";

  // Only the settings of the given department are read: d2sub gives the whole of T through its
  // empty query, and its parent's narrower range takes no part.
  auto given = context->QueryTableDataDeptByDept(Caller{.Ctx = ctx, .ProjectID = std::string(project)}, "", json::Array{json::Value("d2sub")});
  ASSERT_TRUE(given);
  EXPECT_EQ(T(*given), R"([{"all":true,"data":null,"tableId":"T"}])");
  auto unknown = context->QueryTableDataDeptByDept(Caller{.Ctx = ctx, .ProjectID = std::string(project)}, "D", json::Array{json::Value("zz")});
  ASSERT_TRUE(unknown) << unknown.error().Error();
  // A department id that doesn't exist is a success with no entries, so callers can't use the
  // error to detect it.
  EXPECT_TRUE(unknown->empty());
  auto users = context->QueryTableDataUserByUser(Caller{.Ctx = ctx, .ProjectID = std::string(project)}, {"lonely"});
  ASSERT_TRUE(users);
  EXPECT_EQ(T(*users), R"([{"all":true,"data":null,"tableId":"T"}])");
}

// A "范围定义" setting with a query selects the rows the query reads as the
// root user, through the row logic the wiring gave the context as its range
// reader; a context without one refuses such a setting rather than guess.
TEST_P(Scope, RangeSettingsReadTheirQueryAsTheRootUser) {
  std::vector<entitys::Dept> depts(1);
  depts[0].ID = "ranged";
  depts[0].Name = "ranged";
  depts[0].DataSetting = R"([{"table":{"id":"T"},"selectType":"范围定义","query":{"filter":{"id":"b"}}},
                             {"table":{"id":"open"},"selectType":"范围定义","query":{}}])";
  ASSERT_TRUE(reldb::InsertAs(*db, ctx, project, depts));
  // The asker was never stored as a user, so the rows found can't depend on what he may see
  // himself.
  const Caller asker{.Ctx = ctx, .ProjectID = std::string(project), .UserID = "nobody"};
  auto read = context->QueryTableDataDeptByDept(asker, "", json::Array{json::Value("ranged")});
  ASSERT_TRUE(read) << read.error().Error();
  // The filter on id b yields a list with that one row, although b belongs to d2. The empty query
  // on "open" yields the whole table without listing its rows.
  EXPECT_EQ(T(*read), R"([{"all":false,"data":["b"],"tableId":"T"},{"all":true,"data":null,"tableId":"open"}])");

  auto without = RowContext::New(ContextParts());
  ASSERT_TRUE(without) << without.error().Error();
  // The same department and caller as above, so the different outcome comes from the context
  // alone. The refusal is recognised by its code, not by its text.
  auto refused = (*without)->QueryTableDataDeptByDept(asker, "", json::Array{json::Value("ranged")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Code, kCodeDeptDataSetting);
}

TEST_P(Scope, WarningScopeFollowsTheChosenGroups) {
  std::vector<entitys::Setting> settings(1);
  settings[0].ID = "s";
  // Group g1 chooses b and c of T, while g2 exists but carries no settings. The two cases have to
  // be told apart from following no group at all.
  settings[0].Warning = R"({"warningfilter":[{"id":"g1","tableDataSetting":[{"table":{"id":"T"},"selectRecord":[{"id":"b"},{"id":"c"}]}]},
                                             {"id":"g2"}]})";
  ASSERT_TRUE(reldb::InsertAs(*db, ctx, project, settings));
  Put(U("none"));
  Put(U("follows", [](entitys::User& u) {
    u.TableDataSetting = R"([{"table":{"id":"T"},"selectRecord":[{"id":"a"},{"id":"b"}]}])";
    u.OnlyNode = true;
    // The numeric id 7 matches no group and must not spoil the list. Own rows a,b against the
    // group's b,c leave b.
    u.WarningFilter = R"([{"id":"g1"},{"id":7}])";
  }));
  Put(U("empty", [](entitys::User& u) { u.WarningFilter = R"([{"id":"g2"}])"; }));
  for (const char* u : {"none", "follows", "empty"}) ASSERT_TRUE(Login(u)) << u;
  auto follows = context->GetWarningFilterIDs(Caller{.Ctx = ctx, .ProjectID = std::string(project), .UserID = "follows"});
  ASSERT_TRUE(follows);
  EXPECT_EQ(T(*follows), R"([{"all":false,"data":["b"],"tableId":"T"}])");
  auto empty = context->GetWarningFilterIDs(Caller{.Ctx = ctx, .ProjectID = std::string(project), .UserID = "empty"});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty()) << "a followed group without settings shows nothing";
  auto none = context->GetWarningFilterIDs(Caller{.Ctx = ctx, .ProjectID = std::string(project), .UserID = "none"});
  auto rowsOfNone = context->GetFilterIDs(Caller{.Ctx = ctx, .ProjectID = std::string(project), .UserID = "none"});
  ASSERT_TRUE(none && rowsOfNone);
  EXPECT_EQ(T(*none), T(*rowsOfNone)) << "no followed group: the row scope itself";
  // without a cached context the same comes from the fallback
  (void)redis->Del(ctx, project + ":loginInfo");
  auto old = context->GetWarningFilterIDs(Caller{.Ctx = ctx, .ProjectID = std::string(project), .UserID = "follows"});
  ASSERT_TRUE(old) << old.error().Error();
  EXPECT_EQ(T(*old), R"([{"all":false,"data":["b"],"tableId":"T"}])");
}

// The TEST_P bodies above run once for each dialect listed here, and not at all without this line.
// The plain TEST cases need no store and run regardless.
INSTANTIATE_TEST_SUITE_P(Sqlite, Scope, testing::Values(service::reldb::kSqlite), model::testing::DialectName);

}  // namespace
}  // namespace nb::internal::app::bll
