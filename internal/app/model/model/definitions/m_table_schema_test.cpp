// The definition store against SQLite, PostgreSQL and MariaDB: reads with
// their related records, the id and title checks, the transactional writes
// with their one repair, and the relation rows between work tables.
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/app/model/model/m_store_for_test.h"
#include "internal/app/model/model/definitions/m_table_layout.h"
#include "internal/app/model/model/definitions/m_table_schema.h"
#include "json/json.h"
#include "service/entitys/user.h"
#include "service/reldb/db_handle.h"
#include "service/reldb/dialect.h"
#include "service/reldb/typed.h"

namespace nb::internal::app::model {
namespace {

namespace entitys = service::entitys;
namespace reldb = service::reldb;
using testing_store::CountingClient;

// Turns C strings into a JSON list of text values, so L({"A"}) compares equal to a "dashboardIds"
// member that holds just A.
json::Value L(std::initializer_list<const char*> items) {
  json::Array a;
  for (const char* s : items) a.emplace_back(s);
  return json::Value::List(std::move(a));
}

// Runs each test on one dialect, named by the test parameter. Two handles reach the same database:
// the store under test works through db, which counts transactions, while the helpers set up and
// check rows through raw, so their own reads and inserts do not disturb db->transactions.
class TableSchemaModel : public testing::TestWithParam<std::string_view> {
 protected:
  // Open fills cleanup as well as giving the client. The drop before the create removes what an
  // earlier run may have left under this project name; its result is ignored because there may be
  // nothing to drop. A fatal failure here makes gtest skip the test body but still call TearDown.
  void SetUp() override {
    project = testing_store::ProjectForTest("ts");
    raw = testing_store::Open(GetParam(), project, &cleanup);
    ASSERT_TRUE(raw);
    (void)raw->DropDB(project);
    ASSERT_TRUE(raw->CreateDB(project));
    db = std::make_shared<CountingClient>(raw);
    // No Redis client is passed, so the store under test keeps no definition views between calls.
    ts = *TableSchema::New(db);
  }
  // Runs even when SetUp stopped early, so raw and cleanup may both be unset and are tested before
  // use.
  void TearDown() override {
    if (raw) (void)raw->DropDB(project);
    if (cleanup) cleanup();
  }

  // "table" as the project set-up makes it, widened by the feature columns
  // the tests name.
  void MigrateTable() {
    // The base columns go in first and the definition migration then works on that table. The side
    // tables are not made here: the repair test below depends on "table_dashboard" being absent
    // after this call.
    ASSERT_TRUE(raw->UpdateTable(ctx, project, "table", entitys::Table::GetColumns()));
    entitys::TableSchema def;
    def.Function = std::vector<std::string>{"device", "computed", "dataAuth"};
    auto m = ts->ChangeDefinitionStruct(project, def);
    // gtest evaluates the streamed text only when the check fails, so error() is not called on a
    // successful result. The other checks in this file rely on the same rule.
    ASSERT_TRUE(m) << m.error().Error();
  }

  // The definition of a stored document: "creator" and "catalog" are ids in
  // the stored row and objects in the definition.
  static entitys::TableSchema DefOf(const json::Map& doc) {
    // Works on a copy, because the callers hand the same document to FillDefinitionRow afterwards,
    // and there "creator" and "catalog" must still be plain ids.
    json::Map d = doc;
    for (const char* k : {"creator", "catalog"})
      if (auto it = d.find(k); it != d.end() && it->second.is_string()) {
        // The id is copied into the new object before the member is overwritten: "creator":"u1"
        // becomes "creator":{"id":"u1"}. A member that is absent or already an object is left as
        // it is.
        json::Map obj{{"id", it->second}};
        it->second = json::Value(std::move(obj));
      }
    entitys::TableSchema def;
    auto r = json::CopyByJson(&def, &d);
    EXPECT_TRUE(r) << r.error().Error();
    return def;
  }

  // Writes a definition the way the create pipeline does.
  errors::Result<void> TryCreate(const std::string& text) {
    // Goes from text to document, then to the definition, then to the row, and hands row and
    // definition to the wrap together with the relation rows derived from the definition's schema.
    // A conversion error is returned to the caller before any transaction starts.
    auto doc = json::Parse(text);
    // EXPECT is used because a fatal gtest check can only return from a void function, and this
    // one returns a result.
    EXPECT_TRUE(doc && doc->is_map_kind()) << text;
    json::Map m = *doc->if_map();
    entitys::TableSchema def = DefOf(m);
    auto row = FillDefinitionRow(m, def);
    NB_TRY(row);
    return ts->CreateWrap(ctx, project, &*row, def, TableSchema::GetTableRelations(def));
  }
  // For set-up that must succeed. A fatal failure leaves this helper only; the calling test goes
  // on with its next line.
  void Create(const std::string& text) {
    auto r = TryCreate(text);
    ASSERT_TRUE(r) << text << ": " << r.error().Error();
  }

  // The update counterpart of TryCreate. Which members the text holds matters: tests leave out
  // "dashboard" or "schema" to show that the stored links or relations then stay. setColumns
  // carries columns to write explicitly, such as a null "icon".
  errors::Result<void> TryUpdate(const std::string& id, const std::string& text, const json::Map& setColumns = {}) {
    auto doc = json::Parse(text);
    EXPECT_TRUE(doc && doc->is_map_kind()) << text;
    json::Map m = *doc->if_map();
    entitys::TableSchema def = DefOf(m);
    auto row = FillDefinitionRow(m, def);
    NB_TRY(row);
    return ts->UpdateWrap(ctx, project, id, &*row, def, setColumns, TableSchema::GetTableRelations(def));
  }

  void SaveUser(const std::string& id, const std::string& name, const std::string& email) {
    // the user table with its JSON columns as text, which every dialect takes
    reldb::Layout users = entitys::User::GetColumns();
    // Changes the type in the local copy of the layout before the table is migrated, so the
    // entity's own column list is not touched.
    for (auto& c : users)
      if (c.type == entitys::SqlType::Jsonb) c.type = entitys::SqlType::Text;
    auto m = raw->UpdateTable(ctx, project, "user", users);
    ASSERT_TRUE(m) << m.error().Error();
    std::vector<entitys::User> u(1);
    u[0].ID = id;
    u[0].Name = name;
    u[0].Email = email;
    auto s = reldb::InsertAs(*raw, ctx, project, u);
    ASSERT_TRUE(s) << s.error().Error();
  }
  void SaveCatalog(const std::string& id, const std::string& name) {
    std::vector<entitys::Catalog> c(1);
    c[0].ID = id;
    c[0].Name = name;
    ASSERT_TRUE(reldb::InsertAs(*raw, ctx, project, c));
  }
  void SaveDashboards(std::initializer_list<const char*> ids) {
    std::vector<entitys::Dashboard> ds;
    for (const char* id : ids) {
      entitys::Dashboard d;
      d.ID = id;
      d.Name = std::string("screen ") + id;
      ds.push_back(d);
    }
    ASSERT_TRUE(reldb::InsertAs(*raw, ctx, project, ds));
  }
  // Inserts link rows directly, without the wraps, so a test can link a dashboard that has no
  // record of its own.
  void SaveLinks(const std::string& table, std::initializer_list<const char*> dashboards) {
    std::vector<entitys::TableDashboard> ls;
    for (const char* d : dashboards) {
      entitys::TableDashboard l;
      l.TableId = table;
      l.DashboardId = d;
      ls.push_back(l);
    }
    ASSERT_TRUE(reldb::InsertAs(*raw, ctx, project, ls));
  }

  // The dashboard ids linked to a table. The query names no order, so the ids are sorted to make
  // comparisons the same on every dialect.
  std::vector<std::string> Links(const std::string& table) {
    std::vector<entitys::TableDashboard> rows;
    reldb::QueryOption q;
    q.Filter["tableId"] = json::Value(table);
    EXPECT_TRUE(reldb::FindManyAs(*raw, ctx, project, q, rows));
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.DashboardId);
    std::sort(out.begin(), out.end());
    return out;
  }
  // The stored relation rows of a table as "key->parent" text: property p relating to table P
  // reads "p->P". Sorted for the same reason as Links.
  std::vector<std::string> Relations(const std::string& table) {
    std::vector<entitys::TableRelations> rows;
    reldb::QueryOption q;
    q.Filter["tableId"] = json::Value(table);
    EXPECT_TRUE(reldb::FindManyAs(*raw, ctx, project, q, rows));
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.RelateKey + "->" + r.ParentTableId);
    std::sort(out.begin(), out.end());
    return out;
  }
  // A failed read gives -1, which no expected count equals, besides recording the failure.
  std::int64_t CountID(const std::string& id) {
    reldb::QueryOption q;
    q.Filter["id"] = json::Value(id);
    auto n = ts->Count(ctx, project, q);
    EXPECT_TRUE(n) << n.error().Error();
    return n ? *n : -1;
  }
  // A failed lookup is recorded as a test failure and reads as false, so the result is not
  // dereferenced on an error.
  bool Exists(const char* table) {
    auto e = raw->TableExists(project, table);
    EXPECT_TRUE(e) << e.error().Error();
    return e && *e;
  }

  logger::Context ctx;
  std::string project;
  reldb::Cleanup cleanup;
  std::shared_ptr<reldb::DBClient> raw;
  std::shared_ptr<CountingClient> db;
  std::shared_ptr<TableSchema> ts;
};

// ---- reads ----

TEST_P(TableSchemaModel, QueryProjectsIdTitleAndTheNamedRelatedFields) {
  MigrateTable();
  SaveUser("u1", "Ann", "ann@example.com");
  SaveCatalog("c1", "Pumps folder");
  Create(R"({"id":"t1","title":"One","creator":"u1","catalog":"c1","schema":{"properties":{}}})");
  Create(R"({"id":"t2","title":"Two","creator":"ghost","schema":{}})");

  reldb::QueryOption q;
  // The fixed order lets the checks below address t1 as index 0 and t2 as index 1.
  q.Sort["id"] = 1;
  q.WithCount = true;
  auto plain = ts->Query(ctx, project, q);
  ASSERT_TRUE(plain) << plain.error().Error();
  EXPECT_EQ(plain->first, 2);
  ASSERT_EQ(plain->second.size(), 2u);
  EXPECT_EQ(plain->second[0].ID, "t1");
  EXPECT_EQ(plain->second[0].Title, "One");
  EXPECT_FALSE(plain->second[0].Schema);  // only id and title are read
  EXPECT_EQ(plain->second[0].CreatorID, "");
  EXPECT_FALSE(plain->second[0].Creator);

  // From here the total is no longer asked for, so the first half of the result stays 0 although
  // two rows come back.
  q.WithCount.reset();
  // "creator.name" asks for one field of the related user, and its id comes along with it;
  // "catalog" asks for the related record without naming a field. Naming these also brings the
  // stored creator id, which the plain read above left empty.
  q.Project = json::Map{{"creator.name", json::Value(std::int64_t{1})}, {"catalog", json::Value(std::int64_t{1})}};
  auto related = ts->Query(ctx, project, q);
  ASSERT_TRUE(related) << related.error().Error();
  EXPECT_EQ(related->first, 0);  // no count asked
  ASSERT_EQ(related->second.size(), 2u);
  const auto& one = related->second[0];
  EXPECT_EQ(one.CreatorID, "u1");
  ASSERT_TRUE(one.Creator);
  EXPECT_EQ(one.Creator->ID, "u1");
  EXPECT_EQ(one.Creator->Name, "Ann");
  EXPECT_FALSE(one.Creator->Email);  // not projected
  ASSERT_TRUE(one.Catalog);
  EXPECT_EQ(one.Catalog->Name, "Pumps folder");
  EXPECT_FALSE(one.Schema);
  // a creator that no longer exists embeds nothing
  EXPECT_EQ(related->second[1].CreatorID, "ghost");
  EXPECT_FALSE(related->second[1].Creator);
  EXPECT_FALSE(related->second[1].Catalog);
}

// Get treats lost references differently from Query: where Query leaves Creator unset for a user
// that does not exist, Get gives a record with an empty ID. For an unknown definition id, however,
// no creator is set at all.
TEST_P(TableSchemaModel, GetFillsRelatedRecordsAndAnswersUnknownIdsEmpty) {
  MigrateTable();
  SaveUser("u1", "Ann", "ann@example.com");
  SaveCatalog("c1", "Pumps folder");
  Create(R"({"id":"t1","title":"One","creator":"u1","catalog":"c1","schema":{"properties":{"a":{"type":"string"}}}})");
  Create(R"({"id":"t2","title":"Two","creator":"ghost","catalog":"nowhere"})");
  SaveDashboards({"A"});
  // Only A has a dashboard record. The link to B therefore shows up in DashboardIds but not in
  // Dashboard.
  SaveLinks("t1", {"A", "B"});

  auto unknown = ts->Get(ctx, project, "nope");
  ASSERT_TRUE(unknown) << unknown.error().Error();
  EXPECT_EQ(unknown->ID, "");
  EXPECT_TRUE(unknown->DashboardIds.empty());
  EXPECT_FALSE(unknown->Creator);

  auto t1 = ts->Get(ctx, project, "t1");
  ASSERT_TRUE(t1) << t1.error().Error();
  EXPECT_EQ(t1->Title, "One");
  // The schema comes back as JSON text. Every object in this sample has a single member, so key
  // order cannot affect the comparison.
  EXPECT_EQ(t1->Schema, std::optional<std::string>(R"({"properties":{"a":{"type":"string"}}})"));
  ASSERT_TRUE(t1->Creator);
  EXPECT_EQ(t1->Creator->Name, "Ann");
  ASSERT_TRUE(t1->Catalog);
  EXPECT_EQ(t1->Catalog->Name, "Pumps folder");
  // Sorted in a copy because the order in which links are read is not part of what is tested.
  std::vector<std::string> ids = t1->DashboardIds;
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"A", "B"}));
  ASSERT_EQ(t1->Dashboard.size(), 1u);  // B has no dashboard record
  EXPECT_EQ(t1->Dashboard[0].Name, "screen A");

  // missing creator and catalog still give (empty) records
  auto t2 = ts->Get(ctx, project, "t2");
  ASSERT_TRUE(t2) << t2.error().Error();
  ASSERT_TRUE(t2->Creator);
  EXPECT_EQ(t2->Creator->ID, "");
  ASSERT_TRUE(t2->Catalog);
  EXPECT_EQ(t2->Catalog->ID, "");
  EXPECT_TRUE(t2->DashboardIds.empty());
}

TEST_P(TableSchemaModel, DynamicReadsCarryFeatureColumnsAndDashboardsPerRow) {
  MigrateTable();
  SaveUser("u1", "Ann", "ann@example.com");
  Create(R"({"id":"t1","title":"One","creator":"u1","function":["device"],"device":{"driver":"modbus"}})");
  Create(R"({"id":"t2","title":"Two","function":[]})");
  SaveDashboards({"A", "B"});
  SaveLinks("t1", {"A"});
  SaveLinks("t2", {"B", "X"});  // X was deleted

  // The definition passed to a dynamic read tells which feature columns the run-time layout has;
  // naming "device" here is what lets the projection below ask for it.
  entitys::TableSchema def;
  def.Function = std::vector<std::string>{"device"};
  reldb::QueryOption q;
  q.Sort["id"] = 1;
  q.Project = json::Map{{"dashboard.name", json::Value(std::int64_t{1})}, {"creator", json::Value(std::int64_t{1})},
                        {"device", json::Value(std::int64_t{1})}};
  auto rows = ts->QueryDynamic(ctx, project, q, def);
  ASSERT_TRUE(rows) << rows.error().Error();
  ASSERT_EQ(rows->second.size(), 2u);
  const json::Map& r1 = rows->second[0];
  const json::Map& r2 = rows->second[1];
  EXPECT_EQ(r1.at("id"), json::Value("t1"));
  // Links are handed out per row: t1 gets only A and t2 only B and X, though both rows come from
  // one query.
  EXPECT_EQ(r1.at("dashboardIds"), L({"A"}));
  ASSERT_TRUE(r1.at("dashboard").is_list_kind());
  ASSERT_EQ(r1.at("dashboard").size(), 1u);
  EXPECT_EQ(*r1.at("dashboard")[0].find("name"), json::Value("screen A"));
  EXPECT_EQ(r2.at("dashboardIds"), L({"B", "X"}));  // the deleted one keeps its id
  ASSERT_EQ(r2.at("dashboard").size(), 1u);
  EXPECT_EQ(*r2.at("dashboard")[0].find("id"), json::Value("B"));
  ASSERT_TRUE(r1.at("creator").is_map_kind());
  EXPECT_EQ(*r1.at("creator").find("name"), json::Value("Ann"));
  ASSERT_TRUE(r1.at("device").is_string());  // feature members come as their JSON text
  // Looks for the driver name alone, so the spacing or key order of the stored JSON text does not
  // matter.
  EXPECT_NE(r1.at("device").if_string()->find("modbus"), std::string::npos);

  auto t1 = ts->GetDynamic(ctx, project, "t1", def);
  ASSERT_TRUE(t1) << t1.error().Error();
  ASSERT_TRUE(t1->at("creator").is_map_kind());
  EXPECT_EQ(*t1->at("creator").find("id"), json::Value("u1"));
  ASSERT_TRUE(t1->count("dashboard"));
  EXPECT_EQ(t1->at("dashboard").size(), 1u);
  // The single read gives the dashboards as records only; unlike the list read above, it has no
  // "dashboardIds" member.
  EXPECT_FALSE(t1->count("dashboardIds"));

  // without creator: an empty user record
  auto t2 = ts->GetDynamic(ctx, project, "t2", entitys::TableSchema{});
  ASSERT_TRUE(t2) << t2.error().Error();
  ASSERT_TRUE(t2->at("creator").is_map_kind());
  // An absent id and an empty one both count as an empty user record, and the pointer is tested
  // before it is read.
  const json::Value* id = t2->at("creator").find("id");
  EXPECT_TRUE(!id || *id == json::Value(""));
}

TEST_P(TableSchemaModel, GetFilterIDsListsOwnThenGrantedStoredIds) {
  MigrateTable();
  Create(R"({"id":"a","title":"A","creator":"u1"})");
  Create(R"({"id":"b","title":"B","creator":"u2"})");
  Create(R"({"id":"c","title":"C","creator":"u1"})");
  Create(R"({"id":"d","title":"D","creator":"u2"})");

  // Traced for u1: a and c are its own definitions and come first. Of the grants, b is stored and
  // is appended, a is already listed and is not repeated, and "gone" is not stored and is dropped,
  // which gives a, c, b.
  json::Map perms{{"tableFilterPermission", L({"b", "a", "gone"})}};
  auto ids = ts->GetFilterIDs(ctx, project, "u1", perms);
  ASSERT_TRUE(ids) << ids.error().Error();
  EXPECT_EQ(*ids, (std::vector<std::string>{"a", "c", "b"}));

  // The permission member is text here instead of a list. It grants nothing, so u2 gets just its
  // own b and d, not a.
  auto noGrant = ts->GetFilterIDs(ctx, project, "u2", json::Map{{"tableFilterPermission", json::Value("a")}});
  ASSERT_TRUE(noGrant) << noGrant.error().Error();
  EXPECT_EQ(*noGrant, (std::vector<std::string>{"b", "d"}));
}

TEST_P(TableSchemaModel, DeptTypeTablesMatchDataAuthInTheFeatureText) {
  MigrateTable();
  Create(R"({"id":"dept","title":"Dept","function":["dataAuth"],"schema":{"properties":{"x":{"type":"string"}}}})");
  Create(R"({"id":"dev","title":"Dev","function":["device"]})");
  // Has "dataAuth" as its second feature, so the match must work anywhere in the list and not just
  // at its start.
  Create(R"({"id":"both","title":"Both","function":["device","dataAuth"]})");
  auto tables = ts->GetDeptTypeTable(ctx, project);
  ASSERT_TRUE(tables) << tables.error().Error();
  std::vector<std::string> ids;
  for (const auto& t : *tables) ids.push_back(t.ID);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"both", "dept"}));
  for (const auto& t : *tables)
    if (t.ID == "dept") {
      EXPECT_EQ(t.Title, "Dept");
      // The schema arrives decoded, as an object whose members can be looked up, where Get gives
      // it as text.
      EXPECT_TRUE(t.Schema.find("properties"));
    }
}

// ---- checks ----

TEST_P(TableSchemaModel, CheckIDRules) {
  MigrateTable();
  Create(R"({"id":"t1","title":"One"})");
  struct Case {
    const char* id;
    const char* old;
    std::int64_t code;  // 0: passes
    const char* message;
  };
  // Of the characters tried, a space and "#" are refused, while an underscore, a colon,
  // parentheses and Chinese characters pass. The expected message is empty except for a taken id,
  // whose message names the id as it was asked for, not as it is stored.
  const Case cases[] = {
      {"  ", "", kCodeTableIDBlank, ""},
      {"a b", "", kCodeTableIDChars, ""},
      {"a#b", "", kCodeTableIDChars, ""},
      {"t1", "", kCodeTableIDTaken, "表标识[t1]已被占用"},
      {"T1", "", kCodeTableIDTaken, "表标识[T1]已被占用"},  // ids differ in more than letter case
      {"t1", "t1", 0, ""},  // the old id is not looked up
      {"t2", "", 0, ""},
      {"fresh_1:(x)", "t1", 0, ""},
      {"表1", "", 0, ""},
  };
  for (const auto& c : cases) {
    auto r = ts->CheckID(ctx, project, c.id, c.old, nullptr, nullptr);
    if (c.code == 0) {
      EXPECT_TRUE(r) << c.id << ": " << r.error().Error();
      continue;
    }
    // Must be fatal: error() below may only be read once the result is known to be a failure.
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().Code, c.code) << c.id;
    EXPECT_EQ(r.error().StatusCode, 400);
    EXPECT_EQ(r.error().Message, c.message) << c.id;
  }
}

// The id check looks up the lower-cased id: the index that serves it is
// there also when a definition's own migration made "table" (no project
// set-up before it), so a create never scans the definitions.
TEST_P(TableSchemaModel, TheTableADefinitionMakesIndexesItsLowerCasedId) {
  // MigrateTable is deliberately not called, so the definition migration has to make "table" and
  // its index by itself.
  entitys::TableSchema def;
  def.Function = std::vector<std::string>{"device"};
  auto m = ts->ChangeDefinitionStruct(project, def);
  ASSERT_TRUE(m) << m.error().Error();
  Create(R"({"id":"Pumps","title":"One"})");
  // The stored id is "Pumps", so neither spelling matches it exactly; both are found only when
  // case is folded on both sides.
  for (const char* id : {"pumps", "PUMPS"}) {
    auto r = ts->CheckID(ctx, project, id, "", nullptr, nullptr);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().Code, kCodeTableIDTaken) << id;
  }
  if (GetParam() == reldb::kMySQL) return;  // no expression indexes there
  auto table = reldb::QuoteTable(GetParam(), project, "table");
  // One connection is held for the setting, the query and the reset, because a PostgreSQL SET
  // applies to its own session and another pooled connection would not see it.
  auto conn = raw->Handle()->pool->Get();
  ASSERT_TRUE(conn);
  std::string sql = "SELECT count(*) FROM " + table + " WHERE lower(\"id\") = lower(?)";
  if (GetParam() == reldb::kPostgres) {
    // the planner may scan so small a table: ask for the plan it would use with an index
    ASSERT_TRUE((*conn)->Exec(reldb::SQL{"SET enable_seqscan = off", {}}));
    // PostgreSQL numbers its placeholders, so the whole statement is written again with $1 in
    // place of "?".
    sql = "EXPLAIN SELECT count(*) FROM " + table + " WHERE lower(\"id\") = lower($1)";
  } else {
    sql = "EXPLAIN QUERY PLAN " + sql;
  }
  auto plan = (*conn)->Query(reldb::SQL{sql, {json::Value("PUMPS")}});
  // The setting is put back before the plan is checked. If the check came first, a failed query
  // would leave the test early and the connection would keep sequential scans turned off.
  if (GetParam() == reldb::kPostgres) { ASSERT_TRUE((*conn)->Exec(reldb::SQL{"RESET enable_seqscan", {}})); }
  ASSERT_TRUE(plan) << plan.error().Error();
  // The dialects lay out their plans in different columns, so all text cells are joined and the
  // index name is searched for in the whole.
  std::string text;
  for (std::size_t i = 0; i < plan->size(); ++i)
    for (std::size_t k = 0; k < plan->columns.size(); ++k)
      if (const std::string* cell = plan->at(i, k).if_string()) text += *cell + "\n";
  EXPECT_NE(text.find("idx_table_id_lower"), std::string::npos) << text;
  conn = reldb::Pool::Lease();
}

TEST_P(TableSchemaModel, CheckTitleIsUniqueWithinTheCatalog) {
  MigrateTable();
  Create(R"({"id":"t1","title":"Pumps","catalog":"c1"})");
  entitys::CatalogSchema c1, c2, none;
  c1.ID = "c1";
  c2.ID = "c2";
  struct Case {
    const char* id;
    const char* title;
    const entitys::CatalogSchema* catalog;
    std::int64_t code;
  };
  // The only stored title is "Pumps", held by t1 in catalog c1. "x" is not stored, so it excludes
  // nothing from the search; with id t1 the single match is the definition itself and the title
  // passes. The blank case holds a space and a tab, so white space alone is no title.
  const Case cases[] = {
      {"x", " \t", nullptr, kCodeTitleBlank},
      {"x", "Pumps", &c2, 0},               // another catalog
      {"x", "Pumps", nullptr, kCodeTitleTaken},  // no catalog: every definition counts
      {"x", "Pumps", &none, kCodeTitleTaken},    // a catalog without id is none
      {"x", "Pumps", &c1, kCodeTitleTaken},
      {"t1", "Pumps", &c1, 0},              // the definition itself
  };
  for (const auto& c : cases) {
    auto r = ts->CheckTitle(ctx, project, c.id, c.title, c.catalog);
    if (c.code == 0) {
      EXPECT_TRUE(r) << c.title << ": " << r.error().Error();
      continue;
    }
    ASSERT_FALSE(r) << c.title;
    EXPECT_EQ(r.error().Code, c.code);
    if (c.code == kCodeTitleTaken) {
      EXPECT_EQ(r.error().Message, "名称[Pumps]已被占用");
    }
  }
}

// ---- transactional writes ----

TEST_P(TableSchemaModel, DashboardLinksAreRewrittenOnlyWhenTheKeyIsPresent) {
  MigrateTable();
  Create(R"({"id":"t1","title":"One"})");
  ASSERT_TRUE(TryUpdate("t1", R"({"id":"t1","dashboard":[{"id":"A"},{"id":"B"}]})"));
  EXPECT_EQ(Links("t1"), (std::vector<std::string>{"A", "B"}));

  // This text has no "dashboard" member, which leaves the links alone; the empty list at the end
  // of the test clears them.
  ASSERT_TRUE(TryUpdate("t1", R"({"id":"t1","title":"Renamed"})"));
  EXPECT_EQ(Links("t1"), (std::vector<std::string>{"A", "B"}));

  // an empty dashboard id fails the whole transaction, which is not retried
  db->transactions = 0;
  auto bad = TryUpdate("t1", R"({"id":"t1","title":"Other","dashboard":[{"id":"C"},{"id":""}]})");
  ASSERT_FALSE(bad);
  // The outer error carries the general transaction code, and the cause sits in ERR->response with
  // its own code. Error() prints the text of the cause.
  EXPECT_EQ(bad.error().Code, kCodeTransaction);
  ASSERT_TRUE(bad.error().ERR && bad.error().ERR->response);
  EXPECT_EQ(bad.error().ERR->response->Code, kCodeDashboardIDEmpty);
  EXPECT_EQ(bad.error().Error(), "画面id为空");
  // A single transaction shows that an empty dashboard id is not taken for something a repair
  // could mend.
  EXPECT_EQ(db->transactions.load(), 1);
  EXPECT_EQ(Links("t1"), (std::vector<std::string>{"A", "B"}));
  auto t1 = ts->Get(ctx, project, "t1");
  ASSERT_TRUE(t1);
  EXPECT_EQ(t1->Title, "Renamed");  // rolled back

  ASSERT_TRUE(TryUpdate("t1", R"({"id":"t1","dashboard":[]})"));
  EXPECT_TRUE(Links("t1").empty());
}

TEST_P(TableSchemaModel, RelationsAreReplacedOnlyWithASchemaAndNullColumnsAreWritten) {
  MigrateTable();
  Create(R"({"id":"P","title":"Parent"})");
  Create(R"({"id":"C","title":"Child","icon":"pump.svg",)"
         R"("schema":{"properties":{"p":{"type":"object","relate":{"id":"P"}}}}})");
  // The relation row comes from property p of the schema: its type is "object" and its relate.id
  // is the text "P".
  EXPECT_EQ(Relations("C"), (std::vector<std::string>{"p->P"}));

  ASSERT_TRUE(TryUpdate("C", R"({"id":"C","title":"Child 2"})"));
  EXPECT_EQ(Relations("C"), (std::vector<std::string>{"p->P"}));

  // The row text below does not mention "icon"; the column is cleared only because it is named
  // here with a null value.
  json::Map nulls{{"icon", json::Value()}};
  auto u = TryUpdate("C", R"({"id":"C","schema":{"properties":{"q":{"type":"array","relate":{"id":"P"}},)"
                          R"("r":{"type":"array","relate":{"id":"C"}}}}})",
                     nulls);
  ASSERT_TRUE(u) << u.error().Error();
  // The new schema has no p, so its row is gone. Property r relates C to itself, which is stored
  // like any other relation.
  EXPECT_EQ(Relations("C"), (std::vector<std::string>{"q->P", "r->C"}));
  auto c = ts->Get(ctx, project, "C");
  ASSERT_TRUE(c);
  // The last update named no title, so the one from the update before it is still stored.
  EXPECT_EQ(c->Title, "Child 2");
  EXPECT_EQ(c->Icon.value_or(""), "");

  // a replace writes the whole row and its relations
  auto doc = json::Parse(R"({"id":"C","title":"Replaced","schema":{},"createTime":"2024-01-02T03:04:05Z"})");
  json::Map m = *doc->if_map();
  entitys::TableSchema def = DefOf(m);
  auto row = FillDefinitionRow(m, def);
  ASSERT_TRUE(row) << row.error().Error();
  // The schema is present but has no properties, so the relation list is empty and the old rows q
  // and r are removed.
  auto r = ts->ReplaceWrap(ctx, project, "C", &*row, def, TableSchema::GetTableRelations(def));
  ASSERT_TRUE(r) << r.error().Error();
  EXPECT_TRUE(Relations("C").empty());
  c = ts->Get(ctx, project, "C");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Title, "Replaced");
  EXPECT_EQ(CountID("C"), 1);
}

TEST_P(TableSchemaModel, CreateRepairsMissingSideTablesAndRunsOnceMore) {
  MigrateTable();
  // Checks the starting point: without this table the first transaction must fail, which is what
  // sets off the repair.
  ASSERT_FALSE(Exists("table_dashboard"));
  db->transactions = 0;
  auto r = TryCreate(R"({"id":"t1","title":"One","dashboard":[{"id":"A"}],)"
                     R"("schema":{"properties":{"p":{"type":"object","relate":{"id":"P"}}}}})");
  ASSERT_TRUE(r) << r.error().Error();
  // One transaction failed on the missing table and one ran after the repair.
  EXPECT_EQ(db->transactions.load(), 2);
  EXPECT_TRUE(Exists("table_record"));
  EXPECT_TRUE(Exists("table_dashboard"));
  EXPECT_TRUE(Exists("table_relations"));
  EXPECT_EQ(CountID("t1"), 1);  // the first run left nothing behind
  EXPECT_EQ(Links("t1"), (std::vector<std::string>{"A"}));
  // P is not a stored definition. The relation row is written from the schema alone, without a
  // check that the parent exists.
  EXPECT_EQ(Relations("t1"), (std::vector<std::string>{"p->P"}));
}

// The two halves separate the kinds of failure: a missing side table is repaired and the write
// tried again, while an empty dashboard id or an id already in use ends the write at once.
TEST_P(TableSchemaModel, ASecondFailureIsFinalAndUnclassifiedFailuresAreNotRetried) {
  MigrateTable();
  db->transactions = 0;
  auto r = TryCreate(R"({"id":"t1","title":"One","dashboard":[{"id":"A"},{"id":""}]})");
  ASSERT_FALSE(r);
  // The first run fails because the side table is missing; the second, after the repair, gets as
  // far as the empty dashboard id and fails for good. The tables made by the repair stay, though
  // no row of t1 does.
  EXPECT_EQ(db->transactions.load(), 2);
  EXPECT_EQ(r.error().Code, kCodeTransaction);
  EXPECT_EQ(r.error().StatusCode, 400);
  ASSERT_TRUE(r.error().ERR && r.error().ERR->response);
  EXPECT_EQ(r.error().ERR->response->Code, kCodeDashboardIDEmpty);
  EXPECT_TRUE(Exists("table_dashboard"));
  EXPECT_EQ(CountID("t1"), 0);

  Create(R"({"id":"t2","title":"Two"})");
  // The counter also includes the transactions of the creates above, so it is reset right before
  // the write being measured.
  db->transactions = 0;
  auto dup = TryCreate(R"({"id":"t2","title":"Two again"})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Code, kCodeTransaction);
  EXPECT_EQ(db->transactions.load(), 1);
}

// "table" is not even migrated here: a null row is refused before the store is touched, so no
// transaction is counted.
TEST_P(TableSchemaModel, WrapsRefuseAMissingRowValue) {
  entitys::TableSchema def;
  def.ID = "t1";
  auto c = ts->CreateWrap(ctx, project, nullptr, def, {});
  auto u = ts->UpdateWrap(ctx, project, "t1", nullptr, def, {}, {});
  auto r = ts->ReplaceWrap(ctx, project, "t1", nullptr, def, {});
  for (const auto* e : {&c, &u, &r}) {
    ASSERT_FALSE(*e);
    EXPECT_EQ(e->error().Code, kCodeNoRowValue);
  }
  EXPECT_EQ(db->transactions.load(), 0);
}

// ---- relations between work tables ----

TEST(TableSchemaModelRelations, RowsComeFromObjectAndArrayPropertiesWithATextRelateID) {
  struct Case {
    const char* schema;
    std::vector<std::string> rows;  // key->parent
  };
  // An empty relate.id is still text and gives "a->". In the last case only o counts: n has a
  // number as id, r has text in place of the relate object, x is not an object, and the type of t
  // is a list. A null schema or a "properties" that is a list gives no rows instead of failing.
  const Case cases[] = {
      {R"(null)", {}},
      {R"({"properties":[1]})", {}},
      {R"({"properties":{"s":{"type":"string","relate":{"id":"A"}}}})", {}},
      {R"({"properties":{"a":{"type":"array","relate":{"id":""}}}})", {"a->"}},
      {R"({"properties":{"o":{"type":"object","relate":{"id":"A","relateName":"n"}},"n":{"type":"object","relate":{"id":3}},)"
       R"("r":{"type":"object","relate":"A"},"x":"plain","t":{"type":["object"],"relate":{"id":"A"}}}})",
       {"o->A"}},
  };
  for (const auto& c : cases) {
    entitys::TableSchema def;
    def.ID = "child";
    auto schema = json::Parse(c.schema);
    ASSERT_TRUE(schema);
    def.Schema = *schema;
    std::vector<std::string> got;
    for (const auto& r : TableSchema::GetTableRelations(def)) {
      EXPECT_EQ(r.TableId, "child");
      EXPECT_EQ(r.ID, 0u);
      got.push_back(r.RelateKey + "->" + r.ParentTableId);
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.rows) << c.schema;
  }
}

TEST_P(TableSchemaModel, RelationViewWithDataPointsOfParentsAndChildren) {
  MigrateTable();
  // without "table_relations" both sides are empty
  auto lonely = ts->GetTableRelationsByDBTag(ctx, project, "lonely");
  ASSERT_TRUE(lonely) << lonely.error().Error();
  EXPECT_TRUE(lonely->at("parent").empty());
  EXPECT_TRUE(lonely->at("child").empty());

  Create(R"({"id":"P","title":"Pump","function":["device"],)"
         R"("device":{"driver":"modbus","tags":[{"id":"a","name":"Flow"}]}})");
  Create(R"({"id":"C","title":"Line","function":["computed"],)"
         R"("computed":{"auto":true,"tags":[{"id":"b","name":"Sum"}]},)"
         R"("schema":{"properties":{"pump":{"type":"object","relate":{"id":"P"}}}}})");

  // Seen from C, P is the parent, because C's property "pump" relates to it. The same single
  // relation row makes C the child when the view is asked for P below.
  auto child = ts->GetTableRelationsByDBTag(ctx, project, "C");
  ASSERT_TRUE(child) << child.error().Error();
  ASSERT_EQ(child->at("parent").size(), 1u);
  EXPECT_TRUE(child->at("child").empty());
  const auto& p = child->at("parent")[0];
  EXPECT_EQ(p.ID, "P");
  EXPECT_EQ(p.Title, "Pump");
  ASSERT_TRUE(p.Device);
  EXPECT_EQ(p.Device->Driver, "modbus");
  ASSERT_EQ(p.Device->Tags.size(), 1u);
  EXPECT_EQ(p.Device->Tags[0].ID, "a");
  // P names only the "device" feature, so its computed settings stay unset instead of being an
  // empty object.
  EXPECT_FALSE(p.Computed);

  auto parent = ts->GetTableRelationsByDBTag(ctx, project, "P");
  ASSERT_TRUE(parent) << parent.error().Error();
  EXPECT_TRUE(parent->at("parent").empty());
  ASSERT_EQ(parent->at("child").size(), 1u);
  const auto& c = parent->at("child")[0];
  EXPECT_EQ(c.ID, "C");
  ASSERT_TRUE(c.Computed);
  EXPECT_TRUE(c.Computed->Auto);
  ASSERT_EQ(c.Computed->Tags.size(), 1u);
  EXPECT_EQ(c.Computed->Tags[0].Name, "Sum");

  // a device setting stored as a JSON list cannot be read as a device
  Create(R"({"id":"L","title":"Listed","function":["device"],"device":[{"driver":"x"}]})");
  // L itself was stored without complaint. The fault appears only when the view of K, which
  // relates to L, has to read L's device settings.
  Create(R"({"id":"K","title":"Kid","schema":{"properties":{"l":{"type":"array","relate":{"id":"L"}}}}})");
  auto bad = ts->GetTableRelationsByDBTag(ctx, project, "K");
  EXPECT_FALSE(bad);
}

// Runs every TEST_P above once per dialect and adds the dialect's name to the test name. The
// relation test declared with TEST needs no database and runs once.
INSTANTIATE_TEST_SUITE_P(Dialects, TableSchemaModel,
                         testing::Values(reldb::kSqlite, reldb::kPostgres, reldb::kMySQL),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace nb::internal::app::model
