// Department logic on every dialect: checks before writes, the cycle and
// heir refusals, renumbering, visibility, the filter rewrites of the list.
#include "internal/app/bll/b_dept.h"

#include <algorithm>

#include "internal/app/model/model/role_store_for_test.h"
#include "service/util/timex/timex.h"

namespace nb::internal::app::bll {
namespace {

namespace entitys = service::entitys;
namespace reldb = service::reldb;
using V = std::vector<std::string>;

// Gives every test a fresh store with one small tree, five users and a fake reader for row
// departments. Writes under test go through logic; Row and Members read the tables directly, so a
// result is not judged by the code that produced it.
class DeptLogicTest : public model::testing::Store {
 protected:
  void SetUp() override {
    Store::SetUp();
    // A fatal failure in the base SetUp only leaves that function, so it has to be tested here
    // before db is used.
    if (HasFatalFailure()) return;
    Dept::Deps parts;
    parts.DeptModel = *model::Dept::New(db);
    parts.RoleModel = *model::Role::New(db);
    parts.RootUserName = "root";
    // Rows of table "T" hold departments: r1 -> d1, A1; r2 -> A.
    parts.QueryTableDataDept = [this](const nb::logger::Context&, std::string_view, const V& rows,
                                      const entitys::TableSchema& def) -> errors::Result<V> {
      // Records the table id and the rows of each call, so that a test can tell what the rewrite
      // passed on.
      asked.push_back(def.ID + ":" + ::testing::PrintToString(rows));
      V out;
      for (const auto& r : rows) {
        if (r == "r1") out.insert(out.end(), {"d1", "A1"});
        if (r == "r2") out.push_back("A");
      }
      return out;
    };
    // Counts refreshes, which shows whether a refused write stopped before its end.
    parts.RefreshUserInfo = [this](const Caller&) { ++refreshed; };
    logic = *Dept::New(std::move(parts));
    AddUser("root");
    AddUser("admin", true);
    AddUser("u1");
    AddUser("u2");
    AddUser("loner");
    // d0; A -> A1 -> A2; d1 -> d11
    for (auto [id, parent] : std::initializer_list<std::pair<const char*, const char*>>{
             {"d0", ""}, {"A", ""}, {"A1", "A"}, {"A2", "A1"}, {"d1", ""}, {"d11", "d1"}})
      Create(id, parent);
    // u1 gets a department with one child, u2 one in the middle of a chain, and loner stays
    // without any; the visibility tests build on this.
    LinkDept("u1", "d1");
    LinkDept("u2", "A1");
    // The definition has to be stored, or the rewrite would hand the fake reader an empty one and
    // the recorded id would not be "T".
    std::vector<entitys::Table> defs(1);
    defs[0].ID = "T";
    defs[0].Title = "rows";
    ASSERT_TRUE(reldb::InsertAs(*db, ctx, project, defs));
    // Tests count from zero whatever the setup did.
    refreshed = 0;
  }

  Caller As(const std::string& user) {
    Caller c;
    c.ProjectID = project;
    c.UserID = user;
    return c;
  }
  // Goes through the logic under test as root, so the setup obeys the same checks. Names follow
  // the pattern "n-" plus the id, which later cases rely on for taken names.
  void Create(const std::string& id, const std::string& parent) {
    Dept::Doc doc;
    doc.ID = id;
    doc.Name = "n-" + id;
    if (!parent.empty()) doc.Parent = json::Value(json::Map{{"id", json::Value(parent)}});
    auto r = logic->Create(As("root"), doc);
    ASSERT_TRUE(r) << id << ": " << r.error().Error();
  }
  // Writes the link row directly, which triggers no refresh.
  void LinkDept(const std::string& user, const std::string& dept) {
    std::vector<entitys::UserDept> links(1);
    links[0].UserId = user;
    links[0].DepartmentId = dept;
    ASSERT_TRUE(reldb::InsertAs(*db, ctx, project, links));
  }
  // An unknown id is no failure here: the row comes back with an empty ID, and tests use that to
  // show absence.
  entitys::Dept Row(const std::string& id) {
    entitys::Dept d;
    EXPECT_TRUE(reldb::FindByIDAs(*db, ctx, project, json::Value(id), d));
    return d;
  }
  // Sorted, because the store promises no order without one being asked for.
  V Members(const std::string& dept) {
    reldb::QueryOption q;
    q.Filter["departmentId"] = json::Value(dept);
    std::vector<entitys::UserDept> links;
    EXPECT_TRUE(reldb::FindManyAs(*db, ctx, project, q, links));
    V out;
    for (const auto& l : links) out.push_back(l.UserId);
    std::sort(out.begin(), out.end());
    return out;
  }
  // The ids listed for the user and filter (JSON text), sorted.
  V List(const std::string& user, const std::string& filter, std::int64_t* count = nullptr) {
    // Wraps the filter into a full query text and asks for the count as well: {"usersId":"u1"}
    // becomes {"filter":{"usersId":"u1"},"withCount":true}.
    auto q = reldb::ParseQueryOption(filter.empty() ? "{}" : R"({"filter":)" + filter + R"(,"withCount":true})");
    EXPECT_TRUE(q) << filter;
    // EXPECT does not stop the helper, so it returns before the failed result is dereferenced.
    if (!q) return {};
    auto r = logic->Query(As(user), std::move(*q));
    EXPECT_TRUE(r) << filter << ": " << r.error().Error();
    if (!r) return {};
    if (count) *count = r->first;
    V out;
    for (const auto& d : r->second) out.push_back(d.ID);
    std::sort(out.begin(), out.end());
    return out;
  }
  // If the query succeeds against expectation, a default error comes back, so the caller's
  // comparison runs without touching a missing error.
  errors::ResponseError ListError(const std::string& filter) {
    auto q = reldb::ParseQueryOption(R"({"filter":)" + filter + "}");
    EXPECT_TRUE(q);
    auto r = logic->Query(As("root"), std::move(*q));
    EXPECT_FALSE(r) << filter;
    return r ? errors::ResponseError{} : r.error();
  }

  std::shared_ptr<Dept> logic;
  V asked;
  int refreshed = 0;
};

// Covers the generated id first, then one refusal for each check, and ends by showing that the
// refusals left nothing behind.
TEST_P(DeptLogicTest, CreateChecksBeforeAnyWrite) {
  Dept::Doc fresh;
  fresh.Name = "fresh";
  std::string field;
  ASSERT_TRUE(logic->Create(As("root"), fresh, &field));
  // An object id is 12 bytes, written as 24 hex digits.
  EXPECT_EQ(fresh.ID.size(), 24u);
  EXPECT_EQ(Row(fresh.ID).Name, "fresh");

  struct Case {
    std::string body;
    std::int64_t code;
    std::string field;   // the name result
    std::string shown;   // the error's own field
  } cases[] = {
      {R"({"id":"x1","name":"n-A"})", model::kCodeDeptNameTaken, "name", "name"},
      {R"({"id":"A","name":"other"})", model::kCodeDeptIDTaken, "id", "id"},
      {R"({"id":"x2","name":"  "})", model::kCodeDeptNameBlank, "name", "name"},
      {R"({"id":"x3","name":"x3","users":[{"id":"u1"},{"id":""}]})", model::kCodeDeptUserIDEmpty, "user", ""},
  };
  for (const auto& c : cases) {
    Dept::Doc doc;
    ASSERT_TRUE(json::Unmarshal(c.body, doc));
    // Cleared for each case, so a name left by the previous one cannot pass.
    field.clear();
    auto r = logic->Create(As("root"), doc, &field);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().Code, c.code) << c.body;
    EXPECT_EQ(field, c.field) << c.body;
    // The bad member is named in field only. The error's own Field stays empty there, unlike for
    // id and name.
    EXPECT_EQ(r.error().Field, c.shown) << c.body;
  }
  // The list for x3 starts with the valid u1, so this shows that neither the row nor the first
  // link was written before the empty id was noticed.
  EXPECT_TRUE(Row("x3").ID.empty());
  EXPECT_TRUE(Members("x3").empty());
  // The successful creation had no members either, so it does not count.
  EXPECT_EQ(refreshed, 0);
}

TEST_P(DeptLogicTest, UpdateRefusesParentsInTheOwnSubtree) {
  // Runs from the grandchild up to the department itself, since being one's own parent is a cycle
  // too.
  for (const char* p : {"A2", "A1", "A"}) {
    Dept::Doc doc;
    doc.Parent = json::Value(json::Map{{"id", json::Value(p)}});
    auto r = logic->Update(As("root"), "A", doc);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().Code, kCodeDeptCycle) << p;
    EXPECT_EQ(r.error().Message, kMsgDeptCycle);
  }
  EXPECT_EQ(Row("A").Parent, "");
  // A stored cycle still ends the check.
  ASSERT_TRUE(db->UpdateByID(ctx, project, "dept", json::Value("A"), {{"parent", json::Value("A2")}}, {},
                             reldb::Columns::Only({"parent"})));
  // The stored rows now form the ring A -> A1 -> A2 -> A, so the walk below A comes back to its
  // start and has to end there.
  Dept::Doc loop;
  loop.Parent = json::Value(json::Map{{"id", json::Value("A1")}});
  EXPECT_EQ(logic->Update(As("root"), "A", loop).error().Code, kCodeDeptCycle);

  // d0 lies outside the ring, so the move is allowed, and it also repairs the parent broken above.
  Dept::Doc move;
  move.Parent = json::Value(json::Map{{"id", json::Value("d0")}});
  ASSERT_TRUE(logic->Update(As("root"), "A", move));
  EXPECT_EQ(Row("A").Parent, "d0");
  EXPECT_EQ(Row("A").Name, "n-A");  // partial: the name stays
  // Only the successful move counts; the refused ones returned before the refresh.
  EXPECT_EQ(refreshed, 1);

  // A plain-text parent is no move and runs no check.
  Dept::Doc text;
  // A2 lies below A, so this would be refused as {"id":"A2"}. As plain text it is accepted, and
  // the parent stays d0.
  text.Parent = json::Value("A2");
  ASSERT_TRUE(logic->Update(As("root"), "A", text));
  EXPECT_EQ(Row("A").Parent, "d0");
}

// Walks through the three forms of users: absent keeps the links, a filled list replaces them and
// an empty list removes them.
TEST_P(DeptLogicTest, UpdateLinksAndUnknownIDs) {
  Dept::Doc keep;
  keep.FullName = "full";
  ASSERT_TRUE(logic->Update(As("root"), "A1", keep));
  EXPECT_EQ(Members("A1"), V{"u2"});
  Dept::Doc replace;
  ASSERT_TRUE(json::Unmarshal(R"({"users":[{"id":"u1"}]})", replace));
  ASSERT_TRUE(logic->Update(As("root"), "A1", replace));
  EXPECT_EQ(Members("A1"), V{"u1"});
  Dept::Doc none;
  ASSERT_TRUE(json::Unmarshal(R"({"users":[]})", none));
  ASSERT_TRUE(logic->Update(As("root"), "A1", none));
  EXPECT_TRUE(Members("A1").empty());

  // "n-d0" belongs to d0 since the setup, so A1 may not take it.
  Dept::Doc taken;
  taken.Name = "n-d0";
  std::string field;
  EXPECT_EQ(logic->Update(As("root"), "A1", taken, &field).error().Code, model::kCodeDeptNameTaken);
  EXPECT_EQ(field, "name");

  // The document carries a member on purpose, so the check of Members shows that no link was made
  // for a department that does not exist.
  auto unknown = logic->Update(As("root"), "ghost", replace);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Code, errors::kCodeNotFound);
  EXPECT_TRUE(Members("ghost").empty());
}

TEST_P(DeptLogicTest, ChangeRenumbersRowLinksAndChildren) {
  // The first three bodies share one code, the number has its own, and the last two get past the
  // type tests and are refused by CheckID.
  struct Case {
    std::string body;
    std::int64_t code;
  } cases[] = {
      {R"({})", model::kCodeDeptWrite},       {R"({"id":null})", model::kCodeDeptWrite},
      {R"({"id":""})", model::kCodeDeptWrite}, {R"({"id":5})", kCodeDeptNewIDNotText},
      {R"({"id":" "})", model::kCodeDeptIDBlank}, {R"({"id":"d0"})", model::kCodeDeptIDTaken},
  };
  for (const auto& c : cases) {
    auto body = json::Parse(c.body);
    std::string field;
    auto r = logic->Change(As("root"), "A", *body->if_map(), &field);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().Code, c.code) << c.body;
    EXPECT_EQ(field, "id") << c.body;
    // Every refusal of a renumbering names the member through field alone and leaves the error's
    // Field empty.
    EXPECT_EQ(r.error().Field, "") << c.body;
  }
  // "g2" is free, so the check of the new number passes and the unknown department itself is what
  // gets reported.
  EXPECT_EQ(logic->Change(As("root"), "ghost", {{"id", json::Value("g2")}}).error().Code, errors::kCodeNotFound);
  ASSERT_TRUE(logic->Change(As("root"), "A1", {{"id", json::Value("A1")}}));  // same number: nothing to do
  // The setup gives A no members, so one is added to show that links follow the new number.
  LinkDept("u1", "A");
  ASSERT_TRUE(logic->Change(As("root"), "A", {{"id", json::Value("A9")}}));
  EXPECT_TRUE(Row("A").ID.empty());
  EXPECT_EQ(Row("A9").Name, "n-A");
  EXPECT_EQ(Members("A9"), V{"u1"});
  // The child was not touched directly; its parent column has to follow the renumbering, or it
  // would point to a missing department.
  EXPECT_EQ(Row("A1").Parent, "A9");
}

// Contrasts with a partial update: what the document leaves out is reset, except for the creation
// time and the member links.
TEST_P(DeptLogicTest, ReplaceWritesTheWholeRow) {
  auto before = Row("A1");
  Dept::Doc doc;
  doc.Name = "renamed";
  ASSERT_TRUE(logic->Replace(As("root"), "A1", doc));
  auto after = Row("A1");
  EXPECT_EQ(after.Name, "renamed");
  EXPECT_EQ(after.Parent, "");  // no parent: top-level
  EXPECT_EQ(after.CreateTime, before.CreateTime);
  EXPECT_EQ(Members("A1"), V{"u2"});  // users absent: links kept

  // A1 is top-level by now but still has A2 below it, so A2 cannot become its parent.
  Dept::Doc under;
  under.Name = "renamed";
  under.Parent = json::Value(json::Map{{"id", json::Value("A2")}});
  EXPECT_EQ(logic->Replace(As("root"), "A1", under).error().Code, kCodeDeptCycle);
  ASSERT_TRUE(json::Unmarshal(R"({"name":"r","users":[{"id":""}]})", doc));
  auto bad = logic->Replace(As("root"), "A1", doc);
  ASSERT_FALSE(bad);
  // The same empty member id gives its own code on creation; Replace wraps it in the general write
  // code.
  EXPECT_EQ(bad.error().Code, model::kCodeDeptWrite);
  // The refused document was named "r", so the old name shows that the row was not rewritten.
  EXPECT_EQ(Row("A1").Name, "renamed");
  Dept::Doc ghost;
  ghost.Name = "ghost";
  EXPECT_EQ(logic->Replace(As("root"), "ghost", ghost).error().Code, errors::kCodeNotFound);
}

TEST_P(DeptLogicTest, DeleteMovesChildrenToAnHeirOutsideTheSubtree) {
  // The department itself and both levels below it are refused as heirs.
  for (const char* heir : {"A", "A1", "A2"})
    EXPECT_EQ(logic->Delete(As("root"), "A", heir).error().Code, kCodeDeptCycle) << heir;
  // An unknown heir passes the subtree check, since it is not below A, and fails only when it is
  // read.
  EXPECT_EQ(logic->Delete(As("root"), "A", "ghost").error().Code, errors::kCodeNotFound);
  EXPECT_EQ(logic->Delete(As("root"), "ghost", "").error().Code, errors::kCodeNotFound);
  EXPECT_EQ(Row("A").Name, "n-A");  // nothing deleted

  LinkDept("u1", "A");
  ASSERT_TRUE(logic->Delete(As("root"), "A", "d0"));
  EXPECT_TRUE(Row("A").ID.empty());
  EXPECT_TRUE(Members("A").empty());
  // Only direct children change their parent: A1 moves to d0, while A2 stays under A1 and moves
  // along with it.
  EXPECT_EQ(Row("A1").Parent, "d0");
  EXPECT_EQ(Row("A2").Parent, "A1");
  ASSERT_TRUE(logic->Delete(As("root"), "d0", ""));
  EXPECT_EQ(Row("A1").Parent, "");
  // With A and d0 gone, A1 has risen to the top beside d1; A2 and d11 still have parents and are
  // not listed.
  EXPECT_EQ(List("root", R"({"parentId":""})"), (V{"A1", "d1"}));
}

TEST_P(DeptLogicTest, VisibilityOfReadsAndLists) {
  // Starts at -1, so the 0 below must come from the query.
  std::int64_t count = -1;
  EXPECT_TRUE(List("loner", "{}", &count).empty());
  EXPECT_EQ(count, 0);
  // u1 is linked to d1 alone; d11 is listed because it lies below.
  EXPECT_EQ(List("u1", "{}"), (V{"d1", "d11"}));
  EXPECT_EQ(List("u2", "{}"), (V{"A1", "A2"}));
  // Administrators and the root user get all six departments without any link of their own.
  EXPECT_EQ(List("admin", "{}").size(), 6u);
  EXPECT_EQ(List("root", "{}").size(), 6u);

  auto sibling = logic->Get(As("u1"), "A");
  ASSERT_TRUE(sibling);
  // A hidden department reads as an empty document, not as an error.
  EXPECT_EQ(json::Marshal(*sibling).value_or(""), "{}");
  auto own = logic->Get(As("u1"), "d11");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->ParentId, "d1");
  auto top = logic->Get(As("root"), "d1");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->ParentId, "");
  // A top-level department still has a parent member, an empty object instead of null.
  EXPECT_EQ(json::Marshal(top->Parent.value_or(json::Value())).value_or(""), "{}");
  EXPECT_EQ(*logic->RecursionFindDept(As("u1"), {}), json::Value(json::Map{{"data", json::Value::StringList({})}}));
}

TEST_P(DeptLogicTest, FilterRewrites) {
  // Each case runs as root, so the result comes from the filter alone. u1 is in d1, so "$nin"
  // ["u1"] leaves the other five. An empty "$in" resolves to no departments and matches none,
  // while an empty "$nin" excludes none and matches all six.
  struct Case {
    std::string filter;
    V want;
  } cases[] = {
      {R"({"usersId":"u1"})", {"d1"}},
      {R"({"usersId":{"$in":["u1","u2"]}})", {"A1", "d1"}},
      {R"({"usersId":{"$nin":["u1"]}})", {"A", "A1", "A2", "d0", "d11"}},
      {R"({"usersId":{"$in":[]}})", {}},
      {R"({"usersId":{"$nin":[]}})", {"A", "A1", "A2", "d0", "d1", "d11"}},
      {R"({"usersId":{"$in":"u1"}})", {"A", "A1", "A2", "d0", "d1", "d11"}},  // no list: no condition
      {R"({"parentId":"A"})", {"A1"}},
      {R"({"parentId":""})", {"A", "d0", "d1"}},
      {R"({"parentId":{"$in":["A","A1"]}})", {"A1", "A2"}},
      {R"({"$and":[{"usersId":"u2"},{"parentId":"A"}]})", {"A1"}},
      {R"({"$and":[{"$or":[{"usersId":"u1"},{"parentId":"A1"}]}]})", {"A2", "d1"}},
      {R"({"$or":[{"usersId":"u1"},{"name":"n-A"}]})", {"A", "d1"}},
      {R"({"$or":[{"parentId":"d1"},{"name":"n-A"}]})", {"A", "d11"}},
      {R"({"createTime":{"$gte":"2000-01-02"}})", {"A", "A1", "A2", "d0", "d1", "d11"}},
      {R"({"createTime":{"$lt":"2000-01-02 10:00:00"}})", {}},
      {R"({"tableDataId":"r1","tableId":"T"})", {"A1", "d1"}},
      {R"({"tableDataId":{"$in":["r1","r2"]},"tableId":"T"})", {"A", "A1", "d1"}},
      {R"({"tableDataId":"r1"})", {"A", "A1", "A2", "d0", "d1", "d11"}},  // no table: no condition
      {R"({"$or":[{"tableDataId":"r1"}]})", {"A", "A1", "A2", "d0", "d1", "d11"}},
      {R"({"tableId":"T","$and":[{"tableDataId":"r2"}]})", {"A"}},
      {R"({"tableId":"T","$or":[{"tableDataId":"r2"},{"name":"n-d0"}]})", {"A", "d0"}},
  };
  for (const auto& c : cases) EXPECT_EQ(List("root", c.filter), c.want) << c.filter;
  // The first case with both a row and a table is r1 in T. The cases before it name no rows, so
  // nothing else can stand at the front.
  EXPECT_EQ(asked.front(), "T:{ \"r1\" }");

  auto word = ListError(R"({"createTime":{"$gte":"word"}})");
  EXPECT_EQ(word.Code, kCodeDeptTimeText);
  // Members come with id and name when "usersId" asks for them.
  auto q = reldb::ParseQueryOption(R"({"filter":{"usersId":"u2"}})");
  auto r = logic->Query(As("root"), std::move(*q));
  ASSERT_TRUE(r);
  // Asserted before the indexing below, which needs exactly this one row.
  ASSERT_EQ(r->second.size(), 1u);
  ASSERT_TRUE(r->second[0].Users);
  EXPECT_EQ((*r->second[0].Users)[0].Name, "name-u2");
}

TEST_P(DeptLogicTest, DayTextsCompareWithLocalMidnight) {
  // Gives the date a number of days from today as text, 0 for today and 1 for tomorrow. Ten
  // characters and the terminator fit the buffer for four-digit years.
  auto day = [](std::int64_t plus) {
    auto c = service::util::timex::CivilOf(service::util::timex::GetUnixToNewTimeDay(plus));
    char text[16];
    std::snprintf(text, sizeof text, "%04lld-%02d-%02d", static_cast<long long>(c.year), c.month, c.day);
    return std::string(text);
  };
  // Everything was made today: after today's midnight, before tomorrow's.
  EXPECT_EQ(List("root", R"({"createTime":{"$gte":")" + day(0) + R"("}})").size(), 6u);
  // Tomorrow's midnight is later than every creation time, so "$gte" finds nothing; "$lt" with the
  // same day finds all six.
  EXPECT_TRUE(List("root", R"({"createTime":{"$gte":")" + day(1) + R"("}})").empty());
  EXPECT_EQ(List("root", R"({"modifyTime":{"$lt":")" + day(1) + R"("}})").size(), 6u);
}

// Without this the parameterised tests would not run at all; each is run once per dialect.
INSTANTIATE_TEST_SUITE_P(Dialects, DeptLogicTest,
                         ::testing::Values(service::reldb::kSqlite, service::reldb::kPostgres,
                                           service::reldb::kMySQL),
                         model::testing::DialectName);

}  // namespace
}  // namespace nb::internal::app::bll
