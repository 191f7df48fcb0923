// The row reads against SQLite, PostgreSQL and MariaDB: the checks, the page
// read with its related records (one read per kind and page, never a user's
// password), the single read, the ids rows hold and the link reads; and the
// relation property scans, which need no store.
#include <gtest/gtest.h>

#include "internal/app/model/model/m_store_for_test.h"
#include "internal/app/model/model/rows/m_table_data.h"
#include "internal/app/model/model/definitions/m_table_schema.h"
#include "json/json.h"
#include "service/entitys/user.h"
#include "service/reldb/typed.h"

namespace nb::internal::app::model {
namespace {

namespace entitys = service::entitys;
namespace reldb = service::reldb;
using testing_store::CountingClient;

// Bad JSON is noted as a failure and read as null, so the test carries on without touching an
// empty result.
json::Value J(const std::string& text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Builds a definition in memory only; AddDefinition is what makes its table and stores it.
entitys::TableSchema Def(const std::string& id, const std::string& schema) {
  entitys::TableSchema d;
  d.ID = id;
  d.Schema = J(schema);
  return d;
}

// Anything but an object gives an empty map.
json::Map Obj(const std::string& text) {
  json::Value v = J(text);
  return v.if_map() ? *v.if_map() : json::Map{};
}

std::string TextOf(const json::Value& v, const char* key) {
  const json::Map* m = v.if_map();
  if (!m || !m->count(key) || !m->at(key).if_string()) return "<none>";
  return *m->at(key).if_string();
}

// The member, or null when absent.
const json::Value& At(const json::Map& m, const char* key) {
  // Static, because the function returns a reference that has to outlive the call; a found member
  // lives as long as m does.
  static const json::Value kNull;
  auto it = m.find(key);
  return it == m.end() ? kNull : it->second;
}

// Builds the id list that the reads take, each id as text.
json::Array Ids(std::initializer_list<const char*> ids) {
  json::Array a;
  for (const char* i : ids) a.emplace_back(std::string(i));
  return a;
}

// Sets up one database per test with two work tables, two users and one department. Test data goes
// in through raw, while td reads through the counting client, so db->finds measures the reads of
// td alone.
class TableDataRead : public testing::TestWithParam<std::string_view> {
 protected:
  void SetUp() override {
    project = testing_store::ProjectForTest("tdr");
    raw = testing_store::Open(GetParam(), project, &cleanup);
    ASSERT_TRUE(raw);
    (void)raw->DropDB(project);
    // Any database left under this name was dropped just before; that result is ignored, since
    // there is usually none to drop.
    ASSERT_TRUE(raw->CreateDB(project));
    db = std::make_shared<CountingClient>(raw);
    td = *TableData::New(db);
    ts = *TableSchema::New(raw);
    // The properties cover the kinds of relation: site points to a work table, owner and depts to
    // platform records, and ghost to an id that no work table has. The creator is a plain string,
    // yet the reads resolve it to a user.
    pumps = Def("pumps", R"({"properties":{"name":{"type":"string"},"creator":{"type":"string"},
      "site":{"type":"object","relate":{"id":"sites"}},
      "owner":{"type":"object","relateTo":"User"},
      "depts":{"type":"array","relateTo":"Department"},
      "ghost":{"type":"object","relate":{"id":"user"}}}})");
    sites = Def("sites", R"({"properties":{"name":{"type":"string"},"city":{"type":"string"}}})");
    AddDefinition(pumps);
    AddDefinition(sites);
    // The users carry a password so that the reads can be shown to leave it out.
    std::vector<entitys::User> users(2);
    users[0].ID = "u1";
    users[0].Name = "Ann";
    users[0].Password = "secret-hash";
    users[1].ID = "u2";
    users[1].Name = "Bob";
    users[1].Password = "secret-hash";
    ASSERT_TRUE(reldb::InsertAs(*raw, ctx, project, users));
    std::vector<entitys::Dept> depts(1);
    depts[0].ID = "d1";
    depts[0].Name = "Ops";
    ASSERT_TRUE(reldb::InsertAs(*raw, ctx, project, depts));
    AddRow(sites, R"({"id":"s1","name":"North","city":"Oslo"})");
    AddRow(sites, R"({"id":"s2","name":"South","city":"Rome"})");
  }
  // Also runs when SetUp stopped early, so raw and cleanup may still be unset.
  void TearDown() override {
    if (raw) (void)raw->DropDB(project);
    if (cleanup) cleanup();
  }
  // Takes two steps: the row table is made from the definition, then the definition itself is
  // stored as a Table record, which is where a read of related rows finds it.
  void AddDefinition(const entitys::TableSchema& def) {
    auto m = ts->ChangeTableStruct(project, def.ID, def);
    ASSERT_TRUE(m) << m.error().Error();
    std::vector<entitys::Table> rows(1);
    rows[0].ID = def.ID;
    rows[0].Title = def.ID;
    rows[0].Schema = json::Marshal(def.Schema).value_or("");
    ASSERT_TRUE(reldb::InsertAs(*raw, ctx, project, rows));
  }
  // Fills the row by the same type that the reads use, so what is stored has the form they expect.
  void AddRow(const entitys::TableSchema& def, const std::string& doc) {
    DynRow row(RowReadType(def));
    ASSERT_TRUE(row.FillFromDocument(J(doc)));
    auto in = reldb::InsertDyn(*raw, ctx, project, def.ID, row);
    ASSERT_TRUE(in) << in.error().Error();
  }

  nb::logger::Context ctx;
  std::string project;
  reldb::Cleanup cleanup;
  std::shared_ptr<reldb::DBClient> raw;
  // Wraps raw and counts the finds that pass through it.
  std::shared_ptr<CountingClient> db;
  std::shared_ptr<TableData> td;
  std::shared_ptr<TableSchema> ts;
  entitys::TableSchema pumps, sites;
};

// Puts the checks in one table: each case runs its call while the array is being built, and the
// loop then compares code, status and message.
TEST_P(TableDataRead, ChecksRefuseBlankAndTakenValues) {
  AddRow(pumps, R"({"id":"p1","name":"a","site":"s1"})");
  struct Case {
    const char* what;
    errors::Result<void> got;
    std::int64_t code;  // 0: no error
    std::string message;
  };
  // The last two arguments of CheckID are the wanted id and the id the row has now. Wanting "p1"
  // as "p0" is taken, wanting it as "p1" is fine, and "P1" is free because letter case counts.
  Case cases[] = {
      {"blank table", td->CheckCollection(ctx, project, "  "), kCodeTableIDEmpty, "表id为空"},
      {"unknown table", td->CheckCollection(ctx, project, "nosuch"), kCodeTableNotFound, "表ID[nosuch]不存在"},
      {"known table", td->CheckCollection(ctx, project, "pumps"), 0, ""},
      {"blank id", td->CheckID(ctx, project, "pumps", " ", ""), kCodeRowIDBlank, ""},
      {"taken id", td->CheckID(ctx, project, "pumps", "p1", "p0"), kCodeRowIDTaken, "编号[p1]已被占用"},
      {"same id", td->CheckID(ctx, project, "pumps", "p1", "p1"), 0, ""},
      {"free id", td->CheckID(ctx, project, "pumps", "p2", ""), 0, ""},
      {"id in other letter case", td->CheckID(ctx, project, "pumps", "P1", ""), 0, ""},
      {"renamed to other letter case", td->CheckID(ctx, project, "pumps", "P1", "p1"), 0, ""},
      {"blank name", td->CheckName(ctx, project, "pumps", "p2", ""), kCodeRowNameBlank, ""},
      {"taken name", td->CheckName(ctx, project, "pumps", "p2", "a"), kCodeRowNameTaken, "名称[a]已被占用"},
      {"own name", td->CheckName(ctx, project, "pumps", "p1", "a"), 0, ""},
      {"taken value", td->CheckUniqueField(ctx, project, "pumps", json::Value("p2"), "site", json::Value("s1"),
                                           json::Value("Site")),
       kCodeValueTaken, "[Site]的值[s1]已被占用"},
      {"own value", td->CheckUniqueField(ctx, project, "pumps", json::Value("p1"), "site", json::Value("s1"),
                                         json::Value("Site")),
       0, ""},
  };
  for (auto& c : cases) {
    if (c.code == 0) {
      // The streamed text is built only when the expectation fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(c.got) << c.what << ": " << c.got.error().Error();
      continue;
    }
    ASSERT_FALSE(c.got) << c.what;
    EXPECT_EQ(c.got.error().Code, c.code) << c.what;
    EXPECT_EQ(c.got.error().StatusCode, 400) << c.what;
    // An empty message in the table means that the text is not compared.
    if (!c.message.empty()) {
      EXPECT_EQ(c.got.error().Message, c.message) << c.what;
    }
  }
  // Repeated outside the table to look at Data and Field, which let a caller point at the property
  // that clashed.
  auto taken = td->CheckUniqueField(ctx, project, "pumps", json::Value("p2"), "site", json::Value("s1"),
                                    json::Value("Site"));
  ASSERT_FALSE(taken);
  EXPECT_EQ(json::Marshal(taken.error().Data.value_or(json::Value())).value_or(""), R"({"title":"Site"})");
  EXPECT_EQ(taken.error().Field, "site");
  // a field without a title is named by its key
  for (const json::Value& title : {json::Value(), json::Value(std::string())}) {
    // A null title and an empty one both fall back to the key, in the message as well as in Data.
    auto untitled = td->CheckUniqueField(ctx, project, "pumps", json::Value("p2"), "site", json::Value("s1"), title);
    ASSERT_FALSE(untitled);
    EXPECT_EQ(untitled.error().Message, "[site]的值[s1]已被占用");
    EXPECT_EQ(json::Marshal(untitled.error().Data.value_or(json::Value())).value_or(""), R"({"title":"site"})");
    EXPECT_EQ(untitled.error().Field, "site");
  }
  // empty values are never taken; not even counted (the column need not exist)
  for (const char* v : {R"("")", R"("[]")", "[]", "{}"})
    EXPECT_TRUE(td->CheckUniqueField(ctx, project, "pumps", json::Value("p2"), "nocolumn", J(v), json::Value("t")))
        << v;
}

// A row table made when ids were compared without regard to letter case
// loses its lower-cased id key at its next migration, rows kept: "HQ" and
// "hq" are then two rows, each id taken exactly.
TEST_P(TableDataRead, RowIDsCompareExactlyAfterTheMigration) {
  entitys::TableSchema depts = Def("depts", R"({"properties":{"name":{"type":"string"}}})");
  // Builds the old form of the table, whose primary id is compared without letter case.
  reldb::Layout before{entitys::Col("id").Size(24).Primary().Folded(),
                       entitys::Col("createTime_default", entitys::SqlType::Time), entitys::Col("name")};
  ASSERT_TRUE(raw->UpdateTable(ctx, project, "depts", before));
  AddRow(depts, R"({"id":"HQ","name":"upper"})");
  // This migration has to run before "hq" is added, as the old key would refuse it beside "HQ".
  auto m = ts->ChangeTableStruct(project, "depts", depts);
  ASSERT_TRUE(m) << m.error().Error();
  auto free = td->CheckID(ctx, project, "depts", "hq", "");
  EXPECT_TRUE(free) << free.error().Error();
  AddRow(depts, R"({"id":"hq","name":"lower"})");
  for (const char* id : {"HQ", "hq"}) {
    auto taken = td->CheckID(ctx, project, "depts", id, "");
    ASSERT_FALSE(taken) << id;
    EXPECT_EQ(taken.error().Code, kCodeRowIDTaken) << id;
  }
  // A third spelling is still free: neither stored row matches it exactly.
  EXPECT_TRUE(td->CheckID(ctx, project, "depts", "Hq", ""));
  for (auto [id, name] : {std::pair{"HQ", "upper"}, std::pair{"hq", "lower"}}) {
    auto row = td->Get(ctx, project, "depts", json::Value(id), depts, {});
    ASSERT_TRUE(row) << row.error().Error();
    EXPECT_EQ(At(*row, "id"), json::Value(id));
    EXPECT_EQ(At(*row, "name"), json::Value(name));
  }
  // the key stays gone at the migrations that follow
  ASSERT_TRUE(ts->ChangeTableStruct(project, "depts", depts));
  // A result of false means that there was no folded key left to drop.
  auto again = raw->DropFoldedKey(ctx, project, "depts", "id");
  ASSERT_TRUE(again) << again.error().Error();
  EXPECT_FALSE(*again);
}

// Fifty rows share a few related records, so one read per row would show up in the find count at
// once.
TEST_P(TableDataRead, APageReadsEachRelatedKindOnceAndCarriesNoPassword) {
  // Odd rows are created by u1 and even ones by u2; every third row, from p0 on, points to s2 and
  // the others to s1. The depts text holds d1 twice and dx, which does not exist.
  for (int i = 0; i < 50; ++i) {
    std::string id = "p" + std::to_string(i);
    AddRow(pumps, R"({"id":")" + id + R"(","name":"n)" + id + R"(","creator":")" + (i % 2 ? "u1" : "u2") +
                      R"(","site":")" + (i % 3 ? "s1" : "s2") + R"(","owner":"u1","depts":"[\"d1\",\"d1\",\"dx\"]"})");
  }
  QueryOption q;
  // The entry "site.city" asks for a column of the related site rather than of the pump.
  q.Project = Obj(R"({"name":1,"creator":1,"site":1,"site.city":1,"owner":1,"depts":1})");
  q.WithCount = true;
  // The mapping names the target of each relation; the creator is not in it and is resolved all
  // the same.
  RelateMapping rel{{"site", "sites"}, {"owner", "user"}, {"depts", "dept"}};
  // One find each for the rows, the creators, the definition of sites, the sites, the owners and
  // the departments makes 6, however many rows the page has.
  int before = db->finds;
  auto r = td->Query(ctx, project, "pumps", q, rel, pumps);
  ASSERT_TRUE(r) << r.error().Error();
  // rows, creators, sites (with its definition), owners, departments
  EXPECT_EQ(db->finds - before, 6);
  EXPECT_EQ(r->first, 50);
  ASSERT_EQ(r->second.size(), 50u);
  EXPECT_FALSE(q.Project.count("site.city")) << "the projection is rewritten in place";
  for (const auto& row : r->second) {
    // Searching the whole text of the row finds a leak at any depth, by field name or by value.
    std::string text = json::Marshal(json::Value::Object(row)).value_or("");
    EXPECT_EQ(text.find("password"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    const json::Value* creator = &At(row, "creator");
    ASSERT_TRUE(creator->if_map()) << text;
    EXPECT_TRUE(creator->if_map()->count("name")) << text;
    const json::Value& site = At(row, "site");
    ASSERT_TRUE(site.if_map()) << text;
    EXPECT_TRUE(site.if_map()->count("city")) << text;
    const json::Value& depts = At(row, "depts");
    ASSERT_TRUE(depts.if_list()) << text;
    // The stored ["d1","d1","dx"] gives two records: duplicates are kept and the unknown id falls
    // out.
    EXPECT_EQ(depts.if_list()->size(), 2u) << "found records per element, unknown ones dropped: " << text;
  }
}

// Covers two ways in which outside text might reach a statement: as a filter value and as the name
// of a related table.
TEST_P(TableDataRead, SQLTextInFiltersIsAValueAndUnknownTargetsReadNothing) {
  AddRow(pumps, R"({"id":"p1","name":"a","ghost":"u1"})");
  QueryOption q;
  // As plain text this matches no name; were it made part of the statement, it would match every
  // row.
  q.Filter["name"] = json::Value("a' OR '1'='1");
  auto none = td->Query(ctx, project, "pumps", q, {}, pumps);
  ASSERT_TRUE(none) << none.error().Error();
  EXPECT_TRUE(none->second.empty());
  // a relation whose target is not a work table (here a platform table's
  // name given as relate.id) is left as stored
  QueryOption q2;
  // Here the target is "USER", which no definition has. The page read keeps the stored "u1", while
  // the single read below answers {} for the same property.
  q2.Project["ghost"] = json::Value(std::int64_t{1});
  auto r = td->Query(ctx, project, "pumps", q2, {{"ghost", "USER"}}, pumps);
  ASSERT_TRUE(r) << r.error().Error();
  ASSERT_EQ(r->second.size(), 1u);
  EXPECT_EQ(At(r->second[0], "ghost"), json::Value("u1"));
  auto g = td->Get(ctx, project, "pumps", json::Value("p1"), pumps, {{"ghost", "USER"}});
  ASSERT_TRUE(g) << g.error().Error();
  EXPECT_EQ(At(*g, "ghost"), json::Value::Object());
}

// One row with each kind of relation, read singly, followed by the two ways in which there is
// nothing to read.
TEST_P(TableDataRead, GetResolvesEveryRelationAndDegrades) {
  AddRow(pumps, R"({"id":"p1","name":"a","creator":"u1","site":"s2","owner":"u2","depts":"[\"d1\"]"})");
  RelateMapping rel{{"site", "sites"}, {"owner", "user"}, {"depts", "dept"}};
  auto g = td->Get(ctx, project, "pumps", json::Value("p1"), pumps, rel);
  // Row p1 points to s2, u2 and u1, so Rome, Bob and Ann show that each id led to its own record.
  ASSERT_TRUE(g) << g.error().Error();
  std::string text = json::Marshal(json::Value::Object(*g)).value_or("");
  EXPECT_EQ(text.find("password"), std::string::npos) << text;
  EXPECT_EQ(TextOf(At(*g, "site"), "city"), "Rome") << text;
  EXPECT_EQ(TextOf(At(*g, "owner"), "name"), "Bob") << text;
  EXPECT_EQ(TextOf(At(*g, "creator"), "name"), "Ann") << text;
  ASSERT_TRUE(At(*g, "depts").if_list()) << text;
  ASSERT_EQ(At(*g, "depts").if_list()->size(), 1u) << text;

  // An unknown id is no error: the result is a row whose id is empty text, so callers have to look
  // at the id.
  auto unknown = td->Get(ctx, project, "pumps", json::Value("nope"), pumps, rel);
  ASSERT_TRUE(unknown) << unknown.error().Error();
  EXPECT_FALSE(At(*unknown, "id") != json::Value("")) << "an unknown id reads the empty row";

  // A table that does not exist is an error, in contrast to a missing row.
  auto missing = td->Get(ctx, project, "notable", json::Value("x"), Def("notable", "{}"), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Code, errors::kCodeNotFound);
}

// The rows hold u2, u1, u2 in that order; the duplicate is dropped and the first appearance sets
// the place, giving u2, u1.
TEST_P(TableDataRead, HeldIDsComeInOrderOfFirstAppearance) {
  AddRow(pumps, R"({"id":"a","owner":"u2"})");
  AddRow(pumps, R"({"id":"b","owner":"u1"})");
  AddRow(pumps, R"({"id":"c","owner":"u2"})");
  auto users = td->QueryTableDataUser(ctx, project, Ids({"a", "b", "c"}), pumps);
  ASSERT_TRUE(users) << users.error().Error();
  EXPECT_EQ(*users, (std::vector<std::string>{"u2", "u1"}));
  // the definition's "depts" is an "array" department property; its cells are one text each
  auto depts = td->QueryTableDataDept(ctx, project, Ids({"a", "b"}), pumps);
  ASSERT_TRUE(depts) << depts.error().Error();
  EXPECT_TRUE(depts->empty());

  // no department property: nothing is read
  int before = db->finds;
  // The definition of sites has no department property, so the answer comes from the definition
  // alone and the find count stays put.
  auto none = td->QueryTableDataDept(ctx, project, Ids({"a"}), sites);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(db->finds, before);
}

// Row e holds d3 but is not asked for, so d3 must be absent; d1 is held by a and c and comes once.
TEST_P(TableDataRead, DepartmentIdsOfRows) {
  auto d = Def("units", R"({"properties":{"dept":{"type":"object","relateTo":"Department"}}})");
  AddDefinition(d);
  AddRow(d, R"({"id":"a","dept":"d1"})");
  AddRow(d, R"({"id":"b","dept":"d2"})");
  AddRow(d, R"({"id":"c","dept":"d1"})");
  AddRow(d, R"({"id":"e","dept":"d3"})");
  auto ids = td->QueryTableDataDept(ctx, project, Ids({"a", "b", "c"}), d);
  ASSERT_TRUE(ids) << ids.error().Error();
  EXPECT_EQ(*ids, (std::vector<std::string>{"d1", "d2"}));
}

// Three links lead to s1: two from pumps and one from valves. Read from the parent side they form
// two groups, one per child table.
TEST_P(TableDataRead, LinkReadsGroupPerTable) {
  std::vector<entitys::TableDataParent> links(3);
  // Takes the child table and row first, then the parent table and row.
  auto set = [](entitys::TableDataParent& l, const char* t, const char* r, const char* pt, const char* pr) {
    l.TableId = t;
    l.TableDataId = r;
    l.TableParentId = pt;
    l.TableDataParentId = pr;
  };
  set(links[0], "pumps", "p1", "sites", "s1");
  set(links[1], "pumps", "p2", "sites", "s1");
  set(links[2], "valves", "v1", "sites", "s1");
  ASSERT_TRUE(reldb::InsertAs(*raw, ctx, project, links));
  auto children = td->QueryChildTableDataByParent(ctx, project, "sites", Ids({"s1"}));
  ASSERT_TRUE(children) << children.error().Error();
  ASSERT_EQ(children->size(), 2u);
  // Collected by table id, so the check does not depend on the order of the groups.
  std::map<std::string, std::string> got;
  for (const auto& f : *children) got[f.TableId] = json::Marshal(f.Data).value_or("");
  EXPECT_EQ(got["pumps"], R"(["p1","p2"])");
  EXPECT_EQ(got["valves"], R"(["v1"])");
  // The same links read from the child side: p2 has one parent, in sites.
  auto parents = td->QueryParentTableDataByParent(ctx, project, "pumps", Ids({"p2"}));
  ASSERT_TRUE(parents);
  ASSERT_EQ(parents->size(), 1u);
  EXPECT_EQ(parents->at(0).TableId, "sites");
  // Without grouping, the links come back one by one, so there are three.
  auto plain = td->QueryChildTableData(ctx, project, "sites", Ids({"s1"}));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->size(), 3u);
  auto none = td->QueryParentTableDataByParent(ctx, project, "pumps", Ids({"zz"}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// A read answers only the columns it selected: a column the projection
// leaves out is absent, never its kind's empty value (a stored true read
// back as false), on each way a page is read.
TEST_P(TableDataRead, ARowHoldsOnlyTheColumnsItsProjectionSelected) {
  // Both booleans of r1 are true, since a false could not be told from the empty value of a column
  // that was never read.
  auto tb = Def("tb", R"({"properties":{"name":{"type":"string"},"b":{"type":"boolean"},
      "focus":{"type":"boolean"},"n":{"type":"number"}}})");
  AddDefinition(tb);
  AddRow(tb, R"({"id":"r1","name":"one","b":true,"focus":true,"n":3})");
  AddRow(tb, R"({"id":"r2","name":"two"})");
  struct Case {
    const char* project;
    std::vector<const char*> members;  // every member r1 answers with
  };
  // Members are listed in key order, because the comparison walks the map of the row. The id is
  // there in each case, even when the projection does not name it.
  const std::vector<Case> cases = {
      {"{}", {"id"}},
      {R"({"name":1})", {"id", "name"}},
      {R"({"b":1})", {"b", "id"}},
      {R"({"b":1,"focus":1,"n":1})", {"b", "focus", "id", "n"}},
  };
  // Finds r1 wherever it stands, as the page has no sort. The pointer leads into rows, which must
  // outlive it.
  auto r1Of = [](const RowMaps& rows) -> const json::Map* {
    for (const auto& r : rows)
      if (TextOf(json::Value::Object(r), "id") == "r1") return &r;
    return nullptr;
  };
  // Compares the exact set of members, so one too many fails just like one missing; road names the
  // way of reading in the failure text. An assertion in here leaves the lambda, not the test.
  auto expectRow = [&](const json::Map* row, const Case& c, const char* road) {
    ASSERT_TRUE(row) << road << " " << c.project;
    std::vector<std::string> got;
    for (const auto& [k, _] : *row) got.push_back(k);
    EXPECT_EQ(got, std::vector<std::string>(c.members.begin(), c.members.end()))
        << road << " " << c.project << ": " << json::Marshal(json::Value::Object(*row)).value_or("");
    for (const char* k : {"b", "focus"}) {
      if (row->count(k)) {
        EXPECT_EQ(row->at(k), json::Value(true)) << road << " " << c.project << " " << k;
      }
    }
  };
  for (const auto& c : cases) {
    QueryOption q;
    q.Project = Obj(c.project);
    auto page = td->Query(ctx, project, "tb", q, {}, tb);
    ASSERT_TRUE(page) << page.error().Error();
    ASSERT_EQ(page->second.size(), 2u);
    expectRow(r1Of(page->second), c, "page");

    // the plain rows of the writers: an empty projection reads whole rows
    QueryOption plain;
    plain.Project = Obj(c.project);
    auto rows = td->ReadRows(nullptr, ctx, project, "tb", plain, tb);
    ASSERT_TRUE(rows) << rows.error().Error();
    // The option was passed by value, so plain still has the projection as given. The empty case
    // is skipped, since it reads whole rows and the expected members do not apply.
    if (!plain.Project.empty()) expectRow(r1Of(*rows), c, "plain rows");

    // the page as text, as the list writes it when nothing is decorated
    QueryOption t;
    t.Project = Obj(c.project);
    // Sorted by id, so r1 is the first element of the parsed text.
    t.Sort["id"] = 1;
    ListText list;
    std::optional<std::string> text;
    auto asText = td->QueryText(ctx, project, "tb", std::move(t), {}, tb, list, text);
    ASSERT_TRUE(asText) << asText.error().Error();
    // The text is optional and may stay unset, so it has to be checked before it is parsed.
    ASSERT_TRUE(text) << c.project;
    auto parsed = json::Parse(*text);
    ASSERT_TRUE(parsed && parsed->if_list() && parsed->size() == 2u) << *text;
    ASSERT_TRUE((*parsed)[0].if_map()) << *text;
    expectRow((*parsed)[0].if_map(), c, "text");
  }
  // a stored false still answers false where the column is read
  QueryOption q;
  // Row r2 was added without b; asked for, the column still answers false instead of being absent.
  q.Project = Obj(R"({"b":1})");
  q.Filter = Obj(R"({"id":"r2"})");
  auto two = td->Query(ctx, project, "tb", q, {}, tb);
  ASSERT_TRUE(two) << two.error().Error();
  ASSERT_EQ(two->second.size(), 1u);
  EXPECT_EQ(At(two->second[0], "b"), json::Value(false));
}

// The warning service: warnings by id; one id fails.
class FakeWarnings final : public WarningSource {
 public:
  // Notes the archive and token arguments for the test and answers with those of its two warnings
  // that the id filter mentions. Looking for the id in the text of the filter is enough for "w1"
  // and "w2".
  errors::Result<RowMaps> QueryWarn(const nb::logger::Context&, std::string_view, const QueryOption& q,
                                    std::string_view archive, std::string_view token) override {
    seen = std::string(archive) + "|" + std::string(token);
    RowMaps out;
    const json::Value* ids = q.Filter.count("id") ? &q.Filter.at("id") : nullptr;
    for (const char* id : {"w1", "w2"})
      if (!ids || json::Marshal(*ids).value_or("").find(id) != std::string::npos)
        out.push_back(json::Map{{"id", json::Value(std::string(id))}, {"desc", json::Value("hot")}});
    return out;
  }
  errors::Result<json::Map> GetWarn(const nb::logger::Context&, std::string_view, std::string_view id,
                                    std::string_view) override {
    // The id "bad" makes the single read fail, so that a test can watch how the caller copes.
    if (id == "bad") return errors::Err(errors::New("warning service down"));
    return json::Map{{"id", json::Value(std::string(id))}};
  }
  // The last arguments joined by "|": "false|" stands for archive "false" with an empty token.
  std::string seen;
};

// Reads the warnings directly as a table, then as the target of a relation, on a page and for a
// single row.
TEST_P(TableDataRead, WarningsComeFromTheWarningService) {
  auto warnings = std::make_shared<FakeWarnings>();
  // Built with the fake source, while the fixture's td has none.
  auto withWarnings = *TableData::New(db, warnings);
  QueryOption all;
  auto list = withWarnings->Query(ctx, project, "warning", all, {}, pumps);
  ASSERT_TRUE(list) << list.error().Error();
  EXPECT_EQ(list->first, 0) << "the service's count is not used";
  EXPECT_EQ(list->second.size(), 2u);
  EXPECT_EQ(warnings->seen, "false|");

  // The service knows w1; the id "bad" is in neither of its lists and fails when read singly.
  AddRow(pumps, R"({"id":"p1","ghost":"w1"})");
  AddRow(pumps, R"({"id":"p2","ghost":"bad"})");
  QueryOption q;
  q.Project["ghost"] = json::Value(std::int64_t{1});
  auto rows = withWarnings->Query(ctx, project, "pumps", q, {{"ghost", "warning"}}, pumps);
  ASSERT_TRUE(rows) << rows.error().Error();
  ASSERT_EQ(rows->second.size(), 2u);
  // The page has no sort, so p1 is picked by its id.
  const json::Map& p1 = At(rows->second[0], "id") == json::Value("p1") ? rows->second[0] : rows->second[1];
  EXPECT_EQ(TextOf(At(p1, "ghost"), "desc"), "hot");
  auto degraded = withWarnings->Get(ctx, project, "pumps", json::Value("p2"), pumps, {{"ghost", "warning"}});
  ASSERT_TRUE(degraded) << degraded.error().Error();
  EXPECT_EQ(At(*degraded, "ghost"), json::Value::Object()) << "a failed warning read degrades to {}";
}

// Runs the fixture's tests once per dialect, named after it.
INSTANTIATE_TEST_SUITE_P(Dialects, TableDataRead, testing::Values(reldb::kSqlite, reldb::kPostgres, reldb::kMySQL),
                         [](const auto& info) { return std::string(info.param); });

// The scans work on the definition alone. Two properties must be passed over: bad, whose relate is
// text and not an object, and num, whose type is not text.
TEST(TableDataScans, PropertiesPlayTheirRoles) {
  auto d = Def("t", R"({"properties":{
      "dep":{"type":"array","relateTo":"Department"},
      "ua":{"type":"array","relateTo":"User"},
      "u":{"type":"object","relateTo":"User"},
      "unit":{"type":"array","relate":{"id":"units"}},
      "other":{"type":"array","relate":{"id":"elsewhere"}},
      "line":{"type":"object","relate":{"id":"lines"}},
      "bad":{"type":"object","relate":"lines"},
      "num":{"type":5,"relateTo":"User"}}})");
  // Marks units as a department table, which makes unit a department field and leaves other out.
  json::Map deptTables{{"units", json::Value(true)}};
  EXPECT_EQ(TableData::GetTableDeptField(d), "dep");
  // The array ua also points to users, but the scan picks u, the single one.
  EXPECT_EQ(TableData::GetTableUserField(d), "u");
  EXPECT_EQ(TableData::GetNewTableDeptFieldMap(d, deptTables), (std::map<std::string, std::string>{{"unit", "units"}}));
  // The same pairs turned round, from table id to property.
  EXPECT_EQ(TableData::GetNewDeptIDTableDeptFieldMap(d, deptTables),
            (std::map<std::string, std::string>{{"units", "unit"}}));
  EXPECT_TRUE(TableData::IsTableDeptField(d, "unit", deptTables));
  EXPECT_FALSE(TableData::IsTableDeptField(d, "other", deptTables));
  // Looks the property up by its target table and needs no list of department tables.
  EXPECT_EQ(TableData::GetNewTableDeptField(d, "elsewhere"), "other");
  EXPECT_EQ(TableData::GetParentRecordFieldMap(d),
            (std::map<std::string, std::string>{{"line", "lines"}, {"other", "elsewhere"}, {"unit", "units"}}));
  // A definition without properties gives empty text, not an error.
  EXPECT_EQ(TableData::GetTableDeptField(Def("t", "{}")), "");
}

// The row id is the number 12 and must come out as the text "12", the form in which links store
// it.
TEST(TableDataScans, ParentRecordsComeOnlyFromOneIdText) {
  auto d = Def("pumps", R"({"properties":{"line":{"type":"object","relate":{"id":"lines"}}}})");
  // The changed flag is separate from the number of links: an empty text gives no link but counts
  // as a change, while null, a list or an absent property leaves the links as they are.
  struct Case {
    const char* doc;
    std::size_t links;
    bool changed;
  } cases[] = {
      {R"({"line":"p1"})", 1, true}, {R"({"line":""})", 0, true}, {R"({"line":null})", 0, false},
      {R"({"line":["p1"]})", 0, false}, {R"({})", 0, false},
  };
  for (const auto& c : cases) {
    auto [links, changed] = TableData::GetParentRecord(json::Value(std::int64_t{12}), Obj(c.doc), d);
    EXPECT_EQ(links.size(), c.links) << c.doc;
    EXPECT_EQ(changed, c.changed) << c.doc;
    if (links.empty()) continue;
    EXPECT_EQ(links[0].TableId, "pumps");
    EXPECT_EQ(links[0].TableDataId, "12");
    EXPECT_EQ(links[0].TableParentId, "lines");
    EXPECT_EQ(links[0].TableDataParentId, "p1");
  }
}

}  // namespace
}  // namespace nb::internal::app::model
