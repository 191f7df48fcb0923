// The department store on every dialect: checks, reads with parent and
// members, list joins, transactional writes and the store walk.
#include "internal/app/model/model/depts/m_dept.h"

#include <algorithm>

#include "internal/app/model/model/depts/m_dept_walk.h"
#include "internal/app/model/model/role_store_for_test.h"

namespace nb::internal::app::model {
namespace {

namespace entitys = service::entitys;
namespace reldb = service::reldb;

// Runs the department model against a real store in each dialect. The helpers seed rows straight
// through reldb, past the model's own checks, so a test can set up cycles, missing parents or
// links to absent users. The tests then act through a fresh Dept on the same db, ctx and project,
// and read the outcome back through the model or the raw table. Tables come into being with the
// first insert, which is why some tests call the code before seeding anything.
class DeptStoreTest : public testing::Store {
 protected:
  std::shared_ptr<Dept> Model() { return *Dept::New(db); }
  // An empty name becomes "name-" plus the id, so "mid" is stored as "name-mid", the text the
  // expected JSON relies on. The parent is stored as given, whether or not such a row exists.
  void AddDept(const std::string& id, const std::string& parent, const std::string& name = "") {
    std::vector<entitys::Dept> rows(1);
    rows[0].ID = id;
    rows[0].Name = name.empty() ? "name-" + id : name;
    rows[0].Parent = parent;
    auto r = reldb::InsertAs(*db, ctx, project, rows);
    ASSERT_TRUE(r) << r.error().Error();
  }
  // An empty table makes a plain department link; a non-empty one marks dept as a row id of that
  // table.
  void LinkDept(const std::string& user, const std::string& dept, const std::string& table = "") {
    std::vector<entitys::UserDept> links(1);
    links[0].UserId = user;
    links[0].DepartmentId = dept;
    links[0].TableId = table;
    auto r = reldb::InsertAs(*db, ctx, project, links);
    ASSERT_TRUE(r) << r.error().Error();
  }
  // Each link reads "user|table", so a plain department link ends in a bare bar: "u1|".
  std::vector<std::string> LinksOfDept(const std::string& dept) {
    auto l = Model()->QueryDeptUserByDept(ctx, project, {dept});
    EXPECT_TRUE(l);
    std::vector<std::string> out;
    if (l)
      for (const auto& x : *l) out.push_back(x.UserId + "|" + x.TableId);
    return out;
  }
  std::string ParentOf(const std::string& id) {
    reldb::Rows rows;
    EXPECT_TRUE(db->FindWhere(ctx, project, "dept", rows, db->GetField("id") + " = ?", {json::Value(id)}));
    if (rows.empty()) return "<none>";
    const json::Value& p = rows[0]["parent"];
    return p.is_null() ? "<null>" : json::ToDisplayString(p);
  }
  // The two times change from run to run, so they are cleared before marshalling. A failed marshal
  // gives "", which matches none of the expected documents.
  static std::string JSON(const entitys::Dept& d) {
    entitys::DeptSchemaNoStruct doc;
    EXPECT_TRUE(doc.FromEntity(&d));
    doc.CreateTime.clear();
    doc.ModifyTime.clear();
    return json::Marshal(doc).value_or("");
  }
};

TEST_P(DeptStoreTest, WalkEndsOnCyclesInStoreOrder) {
  // Without tables the walk gives the ids it was given.
  auto none = RecursionFindAssetByDept(ctx, project, *db, {"A", "A"});
  ASSERT_TRUE(none) << none.error().Error();
  EXPECT_EQ(*none, (std::vector<std::string>{"A", "A"}));

  // The rows form three shapes: the tree A over A1 (over A11) and A2, the two-node cycle C and D,
  // and S as its own parent.
  AddDept("A", "");
  AddDept("A1", "A");
  AddDept("A2", "A");
  AddDept("A11", "A1");
  AddDept("C", "D");
  AddDept("D", "C");
  AddDept("S", "S");
  using V = std::vector<std::string>;
  // Given ids come first and count as met. From {"A"} the order is depth first, so A11 precedes
  // A2. From {"A", "A1"} A1 is already met, so A contributes only A2 and A11 follows under the
  // second start. An id without a row, such as "x", stays in the result.
  struct Case {
    V given, want;
  } cases[] = {
      {{"A"}, {"A", "A1", "A11", "A2"}}, {{"A", "A"}, {"A", "A", "A1", "A11", "A2"}},
      {{"A", "A1"}, {"A", "A1", "A2", "A11"}}, {{"C"}, {"C", "D"}}, {{"S"}, {"S"}}, {{"x"}, {"x"}}, {{}, {}},
  };
  for (const auto& c : cases) {
    auto got = RecursionFindAssetByDept(ctx, project, *db, c.given);
    ASSERT_TRUE(got) << got.error().Error();
    EXPECT_EQ(*got, c.want) << ::testing::PrintToString(c.given);
  }
  // Other keys and tables are no department walk.
  Visited v({"A"});
  // Both calls succeed without reading. A does have children in "dept", so a walk that ignored the
  // key or the table would show up in the list.
  ASSERT_TRUE(RecursionFindOps(ctx, v, "A", *db, "parent", project, "catalog"));
  ASSERT_TRUE(RecursionFindOps(ctx, v, "A", *db, "up", project, "dept"));
  EXPECT_EQ(v.List(), V{"A"});
}

TEST_P(DeptStoreTest, DeepTreesAreReadWholeAndStillEnd) {
  // Deeper than the levels read one by one: a chain with a side branch and a
  // cycle at its end.
  std::vector<entitys::Dept> rows;
  std::vector<std::string> want{"c0"};
  // The reader goes level by level for 32 reads; the 33rd, which asks for the children of c32,
  // loads all ids and parents at once. A chain of 200 nodes therefore crosses that switch.
  for (int i = 1; i < 200; ++i) {
    entitys::Dept d;
    d.ID = "c" + std::to_string(i);
    d.Name = d.ID;
    d.Parent = "c" + std::to_string(i - 1);
    rows.push_back(d);
    want.push_back(d.ID);
    // d still carries the parent c99 here, so "side" becomes a sibling of c100, stored right after
    // it.
    if (i == 100) {
      d.ID = d.Name = "side";
      rows.push_back(d);
      want.push_back("side");
    }
  }
  entitys::Dept top;
  top.ID = top.Name = "c0";
  // Closes the cycle: c0 is a child of c199, but as the given id it is already met and is not
  // listed twice.
  top.Parent = "c199";
  rows.push_back(top);
  ASSERT_TRUE(reldb::InsertAs(*db, ctx, project, rows));
  // "side" hangs below c99 beside c100: it follows c100's whole subtree.
  want.erase(std::find(want.begin(), want.end(), "side"));
  // Pre-order finishes c100 down to c199 before turning to the next child of c99, so "side" comes
  // last.
  want.push_back("side");
  auto got = RecursionFindAssetByDept(ctx, project, *db, {"c0"});
  ASSERT_TRUE(got) << got.error().Error();
  EXPECT_EQ(*got, want);
}

TEST_P(DeptStoreTest, WideLevelsAreReadWholeInTheSameOrder) {
  // A level of 600 parents: the rest of the tree comes from one whole read.
  std::vector<entitys::Dept> rows;
  std::vector<std::string> want{"w"};
  // Only queues a row; the expected order is built separately, because storage order and walk
  // order differ here.
  auto add = [&](const std::string& id, const std::string& parent) {
    entitys::Dept d;
    d.ID = d.Name = id;
    d.Parent = parent;
    rows.push_back(d);
  };
  add("w", "");
  for (int i = 0; i < 600; ++i) {
    char id[8];
    // Zero padding makes text order equal insertion order (w002 before w010), and the four
    // characters plus terminator fit the buffer.
    std::snprintf(id, sizeof id, "w%03d", i);
    add(id, "w");
  }
  for (int i = 0; i < 600; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "w%03d", i);
    // The leaves are stored after all 600 parents, yet the walk must list each one directly behind
    // its parent: w000, w000a, w001, w001a.
    add(std::string(id) + "a", id);
    want.push_back(id);
    want.push_back(std::string(id) + "a");
  }
  // The whole read fetches this row too; it must stay out of the result because its parent "" is
  // no node of the walk.
  add("elsewhere", "");
  ASSERT_TRUE(reldb::InsertAs(*db, ctx, project, rows));
  auto got = RecursionFindAssetByDept(ctx, project, *db, {"w"});
  ASSERT_TRUE(got) << got.error().Error();
  EXPECT_EQ(*got, want);
}

TEST_P(DeptStoreTest, ChecksOfIDAndName) {
  auto m = Model();
  AddDept("d1", "", "Sales");
  // The checks run while the array is being built, so "d1" with the name "Sales" has to be stored
  // before it.
  struct Case {
    const char* what;
    errors::Result<void> got;
    std::int64_t code;  // 0: passes
    std::string message;
  } cases[] = {
      {"blank id", m->CheckID(ctx, project, " \t", ""), kCodeDeptIDBlank, ""},
      {"taken id", m->CheckID(ctx, project, "d1", ""), kCodeDeptIDTaken, "编号[d1]已被占用"},
      {"old id", m->CheckID(ctx, project, "d1", "d1"), 0, ""},
      {"free id", m->CheckID(ctx, project, "d2", ""), 0, ""},
      {"blank name", m->CheckName(ctx, project, "d2", "  "), kCodeDeptNameBlank, ""},
      {"taken name", m->CheckName(ctx, project, "d2", "Sales"), kCodeDeptNameTaken, "名称[Sales]已被占用"},
      {"own name", m->CheckName(ctx, project, "d1", "Sales"), 0, ""},
      {"leading blank counts", m->CheckName(ctx, project, "d2", " Sales"), 0, ""},
  };
  for (const auto& c : cases) {
    if (c.code == 0) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a passing result.
      EXPECT_TRUE(c.got) << c.what << ": " << c.got.error().Error();
      continue;
    }
    ASSERT_FALSE(c.got) << c.what;
    EXPECT_EQ(c.got.error().StatusCode, 400) << c.what;
    EXPECT_EQ(c.got.error().Code, c.code) << c.what;
    EXPECT_EQ(c.got.error().Message, c.message) << c.what;
  }
}

TEST_P(DeptStoreTest, GetShowsParentOneLevelAndMembers) {
  auto m = Model();
  AddUser("u1");
  AddDept("top", "");
  AddDept("mid", "top");
  AddDept("orphan", "gone");
  LinkDept("u1", "mid");
  LinkDept("u-deleted", "mid");
  // "u-deleted" has a link but no user row, so it appears in userIds and not in users. A missing
  // parent keeps parentId with an empty parent object, and an unknown department id is a success
  // with an empty document, not an error.
  struct Case {
    const char* id;
    std::string want;
  } cases[] = {
      {"top", R"({"id":"top","name":"name-top","parent":{}})"},
      {"mid", R"({"id":"mid","name":"name-mid","userIds":["u-deleted","u1"],"users":[{"id":"u1","name":"name-u1",)"
              R"("pwdExpireConfig":{"hasPwdExpire":false,"pwdExpire":0}}],"parentId":"top","parent":{"id":"top","name":"name-top"}})"},
      {"orphan", R"({"id":"orphan","name":"name-orphan","parentId":"gone","parent":{}})"},
      {"nobody", R"({"parent":{}})"},
  };
  for (const auto& c : cases) {
    auto d = m->Get(ctx, project, c.id);
    ASSERT_TRUE(d) << c.id << ": " << d.error().Error();
    // the parent's own times are not compared
    d->ParentObj.erase("createTime");
    d->ParentObj.erase("modifyTime");
    // The creation time of a member varies per run and would break the text comparison.
    for (auto& u : d->Users) u.CreateTime.reset();
    std::sort(d->UserIds.begin(), d->UserIds.end());  // store order differs by dialect
    std::string got = JSON(*d);
    EXPECT_EQ(got, c.want) << c.id;
  }
}

TEST_P(DeptStoreTest, QueryJoinsParentsAndMembersOnlyWhenProjected) {
  auto m = Model();
  AddUser("u1");
  AddDept("p", "");
  AddDept("c", "p");
  LinkDept("u1", "c");
  // The result is the total count, a colon and the documents in order. The parameter project hides
  // the fixture's member of that name, hence this->project in the call.
  auto list = [&](json::Map project, json::Map filter = {}) {
    reldb::QueryOption q;
    q.Project = std::move(project);
    q.Filter = std::move(filter);
    // Descending by id, so "p" is expected before "c".
    q.Sort["id"] = -1;
    q.WithCount = true;
    auto r = m->Query(ctx, this->project, std::move(q));
    EXPECT_TRUE(r) << r.error().Error();
    std::string out;
    if (r) {
      out = std::to_string(r->first) + ":";
      for (const auto& d : r->second) out += JSON(d);
    }
    return out;
  };
  const json::Value one(std::int64_t{1});
  // With no projection even parentId is left out, although "c" has a parent.
  EXPECT_EQ(list({}), R"(2:{"id":"p","name":"name-p"}{"id":"c","name":"name-c"})");
  EXPECT_EQ(list({{"parent", one}}, {{"id", json::Value("c")}}),
            R"(1:{"id":"c","name":"name-c","parentId":"p","parent":{"id":"p","name":"name-p"}})");
  // Without the column itself nothing is joined.
  EXPECT_EQ(list({{"parent.name", one}}, {{"id", json::Value("c")}}), R"(1:{"id":"c","name":"name-c"})");
  // Members are joined here, while the parent, which was not asked for, stays out.
  EXPECT_EQ(list({{"users.name", one}, {"node", one}}, {{"id", json::Value("c")}}),
            R"(1:{"id":"c","name":"name-c","userIds":["u1"],"users":[{"id":"u1","name":"name-u1",)"
            R"("pwdExpireConfig":{"hasPwdExpire":false,"pwdExpire":0}}]})");
}

TEST_P(DeptStoreTest, WritesCreateTablesAndReplaceLinksOnlyWhenUsersPresent) {
  auto m = Model();
  // No tables yet: the write makes them.
  entitys::Dept row;
  row.ID = "d1";
  row.Name = "D1";
  Dept::Links links(1);
  links[0].UserId = "u1";
  links[0].DepartmentId = "d1";
  ASSERT_TRUE(m->CreateWrap(ctx, project, &row, links));
  EXPECT_EQ(ParentOf("d1"), "");  // a top-level parent is stored as "", never null
  // A null row is refused with its own code.
  EXPECT_EQ(m->CreateWrap(ctx, project, nullptr, {}).error().Code, kCodeDeptNoRecord);
  // Adds a link that belongs to a table, to show below that both kinds of link are kept or dropped
  // together.
  LinkDept("u2", "d1", "T");

  entitys::DeptSchemaNoStruct doc;
  doc.ID = "d1";
  // Name is left unset, and the stored "D1" must survive the update.
  entitys::Dept change;
  change.ID = "d1";
  change.FullName = "Full";
  ASSERT_TRUE(m->UpdateWrap(ctx, project, "d1", &change, doc));  // users absent
  EXPECT_EQ(LinksOfDept("d1"), (std::vector<std::string>{"u1|", "u2|T"}));
  auto stored = m->Get(ctx, project, "d1");
  EXPECT_EQ(stored->Name, "D1");
  EXPECT_EQ(stored->FullName.value_or(""), "Full");

  // Users is now present with one blank id, so the update has to replace links and fails on the
  // way.
  doc.Users.emplace(1);
  (*doc.Users)[0].ID = "";
  auto bad = m->UpdateWrap(ctx, project, "d1", &change, doc);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Code, kCodeDeptWrite);
  EXPECT_NE(bad.error().Error().find("用户id为空"), std::string::npos) << bad.error().Error();
  EXPECT_EQ(LinksOfDept("d1").size(), 2u);  // rolled back

  // Clearing leaves the list present but empty, which differs from the absent list of the first
  // update.
  doc.Users->clear();
  ASSERT_TRUE(m->UpdateWrap(ctx, project, "d1", &change, doc));  // users [] drops every link
  EXPECT_TRUE(LinksOfDept("d1").empty());
}

TEST_P(DeptStoreTest, RenumberAndDeleteCarryLinksAndChildren) {
  auto m = Model();
  AddDept("A", "");
  AddDept("A1", "A");
  AddDept("A2", "A1");
  AddDept("H", "");
  LinkDept("u1", "A");
  // The renumbering must reach three places: the row itself, the parent of its child A1 and the
  // user link.
  ASSERT_TRUE(m->ChangeWrap(ctx, project, "A", "A9"));
  EXPECT_EQ(ParentOf("A"), "<none>");
  EXPECT_EQ(ParentOf("A9"), "");
  EXPECT_EQ(ParentOf("A1"), "A9");
  EXPECT_EQ(LinksOfDept("A9"), std::vector<std::string>{"u1|"});

  // The last argument names the department that takes over the children; the links of the deleted
  // one are removed, not moved.
  ASSERT_TRUE(m->DeleteWrap(ctx, project, "A9", "H"));
  EXPECT_EQ(ParentOf("A9"), "<none>");
  EXPECT_EQ(ParentOf("A1"), "H");
  EXPECT_EQ(ParentOf("A2"), "A1");  // only direct children move
  EXPECT_TRUE(LinksOfDept("A9").empty());
  // With an empty successor the children become top-level departments.
  ASSERT_TRUE(m->DeleteWrap(ctx, project, "H", ""));
  EXPECT_EQ(ParentOf("A1"), "");
}

TEST_P(DeptStoreTest, FilterIDsOfAUser) {
  auto m = Model();
  auto none = m->GetFilterDeptIDs(ctx, project, "u1");
  ASSERT_FALSE(none);  // no user table: the store's not-found
  EXPECT_EQ(none.error().Code, errors::kCodeNotFound);
  AddUser("u1");
  AddDept("d1", "");
  AddDept("d11", "d1");
  AddDept("other", "");
  LinkDept("u1", "d1");
  LinkDept("u1", "row7", "T");
  auto ids = m->GetFilterDeptIDs(ctx, project, "u1");
  ASSERT_TRUE(ids) << ids.error().Error();
  // The ids linked to the user come first, including the table row "row7", then the departments
  // below them; "other" is neither linked nor below.
  EXPECT_EQ(*ids, (std::vector<std::string>{"d1", "row7", "d11"}));
  // Once the tables exist, an unknown user gives an empty list instead of an error.
  auto nobody = m->GetFilterDeptIDs(ctx, project, "ghost");
  ASSERT_TRUE(nobody) << nobody.error().Error();
  EXPECT_TRUE(nobody->empty());
}

// Every test above runs once per dialect, so one expected value has to hold for all three.
INSTANTIATE_TEST_SUITE_P(Dialects, DeptStoreTest,
                         ::testing::Values(service::reldb::kSqlite, service::reldb::kPostgres,
                                           service::reldb::kMySQL),
                         testing::DialectName);

}  // namespace
}  // namespace nb::internal::app::model
