// The asset record listings against SQLite, PostgreSQL and MariaDB: the
// related objects each listing embeds, one store read per kind (and per
// work table), never a user's password, the projection rewritten in place;
// and the parent links and relation fields of the component.
#include <gtest/gtest.h>

#include "internal/app/model/model/m_store_for_test.h"
#include "internal/app/model/model/definitions/m_table_layout.h"
#include "internal/app/model/model/records/m_table_record.h"
#include "internal/app/model/model/definitions/m_table_schema.h"
#include "json/json.h"
#include "logger/logger.h"
#include "service/entitys/user.h"
#include "service/reldb/typed.h"

namespace nb::internal::app::model {
namespace {

namespace entitys = service::entitys;
namespace reldb = service::reldb;
using testing_store::CountingClient;

// Bad JSON is recorded as a non-fatal failure with the offending text, and a default value is
// returned, so the calling test goes on and reports its other mismatches too.
json::Value J(const std::string& text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// A document that parses but is no object gives an empty map without any failure, so a mistyped
// projection or filter here acts like "{}".
json::Map Obj(const std::string& text) {
  json::Value v = J(text);
  return v.if_map() ? *v.if_map() : json::Map{};
}

// Expected values in the tests are compared as this exact text, so they must have the marshaller's
// spacing and key order. A value that cannot be marshalled becomes "?", which shows up as a
// mismatch.
std::string Text(const json::Value& v) { return json::MarshalValue(v).value_or("?"); }

// The member as JSON text, "-" when absent.
std::string Of(const json::Map& m, const char* key) {
  // Text values keep their JSON quotes, so a stored "-" reads as "\"-\"" and cannot be taken for
  // an absent member.
  auto it = m.find(key);
  return it == m.end() ? "-" : Text(it->second);
}

// Fixture run once per database dialect, the test parameter. The tests write through raw and list
// through db, so only the reads made by the listings themselves enter the counts.
class RecordList : public testing::TestWithParam<std::string_view> {
 protected:
  void SetUp() override {
    project = testing_store::ProjectForTest("trl");
    raw = testing_store::Open(GetParam(), project, &cleanup);
    ASSERT_TRUE(raw);
    (void)raw->DropDB(project);
    // The drop before this removes a database of the same name if there is one; its result is
    // ignored because there may be none.
    ASSERT_TRUE(raw->CreateDB(project));
    db = std::make_shared<CountingClient>(raw);
    // The definitions go through raw, not through the counting client: what the schema component
    // reads is therefore missing from the counts the tests expect.
    ts = *TableSchema::New(raw);
    records = *TableRecord::New(ts, db);
    // T: rows with "name", platform departments and units; L: no "name",
    // display field "code"; F: no "name", no display field, its form
    // names "title2" first; units: a department-type table.
    Define("T", "Tee", R"(["device"])", "",
           R"({"properties":{"name":{"type":"string"},"depts":{"type":"array","relateTo":"Department"},
               "unit":{"type":"array","relate":{"id":"units"}}}})");
    Define("L", "Ell", R"(["device"])", "code", R"({"properties":{"code":{"type":"string"}}})");
    Define("F", "Eff", R"(["device"])", "",
           R"({"properties":{"title2":{"type":"string"}},"form":["","title2"]})");
    // The only table here with "dataAuth" among its functions, where the others have "device";
    // QueryV3 is expected to treat its rows as departments.
    Define("units", "Units", R"(["dataAuth"])", "",
           R"({"properties":{"name":{"type":"string"},"users":{"type":"string"}}})");
    // Both list fields are JSON text inside the row. "depts" mixes a known id (d1) with an unknown
    // one (dx); "unit" mixes a text id, an object with an id, a number and an unknown id, so each
    // way of resolving an element is met once.
    Row("T", R"({"id":"R1","name":"n1","depts":"[\"d1\",\"dx\"]","unit":"[\"u1\",{\"id\":\"u2\"},5,\"zz\"]"})");
    // Here "unit" is plain text and no JSON array, and it names no row of units; "depts" is absent
    // altogether.
    Row("T", R"({"id":"R2","name":"n2","unit":"zz"})");
    Row("L", R"({"id":"L1","code":"c1"})");
    Row("F", R"({"id":"F1","title2":"x"})");
    Row("units", R"({"id":"u1","name":"Unit1","users":"a"})");
    Row("units", R"({"id":"u2","name":"Unit2","users":"b"})");
    std::vector<entitys::User> users(1);
    users[0].ID = "a";
    users[0].Name = "Ann";
    // Stored so that List can look for it: its beginning, "secret", must not turn up in any
    // record.
    users[0].Password = "secret-hash";
    ASSERT_TRUE(reldb::InsertAs(*raw, ctx, project, users));
    std::vector<entitys::Dept> depts(1);
    depts[0].ID = "d1";
    depts[0].Name = "Ops";
    // Set but not asked for by the projections, so the expected department objects hold "id" and
    // "name" alone.
    depts[0].FullName = "Operations";
    ASSERT_TRUE(reldb::InsertAs(*raw, ctx, project, depts));

    // the listing's definition: every feature key ("creator" one of them
    // here, so that the record carries a user id), and the unit field
    all.Function = std::vector<std::string>{"device", "creator"};
    all.Schema = J(R"({"properties":{"unit":{"type":"array","relate":{"id":"units"}}}})");
    // The record table must exist with the columns of this definition before the records below can
    // be inserted.
    ASSERT_TRUE(ts->ChangeTableRecordStruct(project, kRecordTable, all));
    // a record whose work table is gone, one whose row is gone
    for (const char* rec : {R"({"id":"r1","tableInfo":"T","tableData":"R1","creator":"a","device":"{\"driver\":\"d\"}"})",
                            R"({"id":"r2","tableInfo":"T","tableData":"R2","creator":"nobody"})",
                            R"({"id":"r3","tableInfo":"L","tableData":"L1"})",
                            R"({"id":"r4","tableInfo":"F","tableData":"F1"})",
                            R"({"id":"r5","tableInfo":"Gone","tableData":"g1"})",
                            R"({"id":"r6","tableInfo":"T","tableData":"R9"})"}) {
      reldb::Rows list{Obj(rec)};
      auto r = raw->Insert(ctx, project, kRecordTable, list, {});
      ASSERT_TRUE(r) << r.error().Error();
    }
  }
  // googletest calls this even when SetUp stopped at a failed assertion, so both members may still
  // be unset. The database is dropped first, cleanup runs last.
  void TearDown() override {
    if (raw) (void)raw->DropDB(project);
    if (cleanup) cleanup();
  }
  // Sets up a work table in three places: the definition in defs for Row to use, the row table in
  // the store, and the entry that describes it among the work tables. A failed ASSERT leaves only
  // this helper, not SetUp, but googletest then skips the test body.
  void Define(const std::string& id, const std::string& title, const std::string& function,
              const std::string& showField, const std::string& schema) {
    entitys::TableSchema def;
    def.ID = id;
    def.Schema = J(schema);
    defs[id] = def;
    ASSERT_TRUE(ts->ChangeTableStruct(project, id, def));
    std::vector<entitys::Table> rows(1);
    rows[0].ID = id;
    rows[0].Title = title;
    rows[0].Schema = schema;
    rows[0].Function = function;
    // Without a display field the member stays unset instead of becoming an empty text; L is the
    // one table that gets it.
    if (!showField.empty()) rows[0].ShowField = showField;
    ASSERT_TRUE(reldb::InsertAs(*raw, ctx, project, rows));
  }
  // The table must have gone through Define first: for an unknown name, defs[table] would quietly
  // create an empty definition and the row type would be built from that.
  void Row(const std::string& table, const std::string& doc) {
    DynRow row(RowReadType(defs[table]));
    ASSERT_TRUE(row.FillFromDocument(J(doc)));
    ASSERT_TRUE(reldb::InsertDyn(*raw, ctx, project, table, row));
  }
  // The listing of variant v (1, 2, 3) with the projection, records by id;
  // finds counts the store reads it made.
  std::map<std::string, json::Map> List(int v, const std::string& projection, int* finds = nullptr,
                                        json::Map* rewritten = nullptr) {
    // A fresh option for each call, because the listing rewrites the projection inside it.
    QueryOption q;
    q.Project = Obj(projection);
    // The counter runs on for the whole test, so one call's reads are the difference around it.
    int before = db->finds;
    // Any v other than 1 and 2 runs QueryV3.
    auto r = v == 1 ? records->Query(ctx, project, "", all, q)
                    : v == 2 ? records->QueryV2(ctx, project, "", all, q) : records->QueryV3(ctx, project, "", all, q);
    EXPECT_TRUE(r) << r.error().Error();
    if (finds) *finds = db->finds - before;
    if (rewritten) *rewritten = q.Project;
    std::map<std::string, json::Map> out;
    // A failed listing gives an empty map; the size checks in the callers stop the test before
    // they look up records.
    if (!r) return out;
    for (auto& rec : r->second) {
      std::string text = Text(json::Value::Object(rec));
      // Checked for each record of every listing made through this helper, whatever its
      // projection, so new tests that use it get the password check for free.
      EXPECT_EQ(text.find("password"), std::string::npos) << text;
      EXPECT_EQ(text.find("secret"), std::string::npos) << text;
      // Relies on "id" being answered even when the projection does not name it. Listing order is
      // lost here, and a record answered twice would collapse into one and show as a wrong size.
      out[*rec.at("id").if_string()] = std::move(rec);
    }
    return out;
  }

  nb::logger::Context ctx;
  std::string project;
  reldb::Cleanup cleanup;
  // Plain client for setup, inserts and teardown; its calls are not counted.
  std::shared_ptr<reldb::DBClient> raw;
  // Wraps raw, counts the finds made through it and can be told by failFind to refuse some.
  std::shared_ptr<CountingClient> db;
  std::shared_ptr<TableSchema> ts;
  std::shared_ptr<TableRecord> records;
  // Definitions by table id, filled by Define and needed again to build rows in Row and in the
  // archive test.
  std::map<std::string, entitys::TableSchema> defs;
  // Definition of the record table itself, handed to every listing; the work tables' definitions
  // are in defs.
  entitys::TableSchema all;
};

TEST_P(RecordList, QueryEmbedsRelatedObjectsAndDepartmentsReadingEachKindOnce) {
  int finds = 0;
  json::Map rewritten;
  auto got = List(1,
                  R"({"tableInfo.title":1,"tableData.name":1,"department.name":1,"creator":1,"creator.password":1,
                      "parent.name":1,"device":1,"nosuch":1})",
                  &finds, &rewritten);
  ASSERT_EQ(got.size(), 6u);
  // records, creators, work tables, rows of T, L, F, departments of T
  EXPECT_EQ(finds, 7);
  // Dotted keys shrink to their first part, so "creator" and "creator.password" become one entry.
  // "department", "parent" and the unknown "nosuch" disappear, and "id" is added.
  EXPECT_EQ(Text(json::Value::Object(rewritten)), R"({"creator":1,"device":1,"id":1,"tableData":1,"tableInfo":1})");

  const json::Map& r1 = got["r1"];
  EXPECT_EQ(Of(r1, "tableInfo"), R"({"id":"T","title":"Tee"})") << "no schema unless named";
  EXPECT_EQ(Text(r1.at("tableData")["name"]), R"("n1")");
  EXPECT_EQ(Of(r1, "_department"), R"([{"id":"d1","name":"Ops"}])") << "unknown departments left out";
  // "creator.password" was named in the projection, yet the user comes back without it.
  EXPECT_EQ(Of(r1, "creator"), R"({"id":"a","name":"Ann"})");
  EXPECT_EQ(Of(r1, "device"), R"("{\"driver\":\"d\"}")") << "features stay JSON text";
  EXPECT_EQ(Of(r1, "parent"), "-");
  EXPECT_EQ(Of(got["r2"], "_department"), "-") << "a row without departments";
  // When no user has the id, the member keeps the bare id; the work table of r5 and the missing
  // row of r6 behave the same way below.
  EXPECT_EQ(Of(got["r2"], "creator"), R"("nobody")");
  // no "name" property: Query reads none and labels nothing
  EXPECT_EQ(Of(got["r3"], "tableData"), R"({"id":"L1"})");
  EXPECT_EQ(Of(got["r5"], "tableInfo"), R"("Gone")");
  EXPECT_EQ(Of(got["r5"], "tableData"), R"("g1")");
  EXPECT_EQ(Of(got["r6"], "tableData"), R"("R9")");

  // the schema when named; rows only through a work table that was read
  auto schema = List(1, R"({"tableInfo.schema":1})");
  EXPECT_NE(Of(schema["r1"], "tableInfo").find(R"("schema":)"), std::string::npos) << Of(schema["r1"], "tableInfo");
  auto rowsOnly = List(1, R"({"tableData":1,"device":1})", &finds);
  // Without "tableInfo" the work tables are not read, so the row tables are unknown too: only the
  // record read remains and "tableData" stays an id.
  EXPECT_EQ(finds, 1);
  EXPECT_EQ(Of(rowsOnly["r1"], "tableData"), R"("R1")");
  EXPECT_EQ(Of(rowsOnly["r1"], "tableInfo"), "-");
  auto ids = List(1, "{}", &finds, &rewritten);
  EXPECT_EQ(finds, 1);
  EXPECT_EQ(Text(json::Value::Object(ids["r1"])), R"({"id":"r1"})");
  EXPECT_EQ(Text(json::Value::Object(rewritten)), R"({"id":1})");
}

// The references the realtime filters read are the members the bare
// listing answers, in its order and count, in one store read.
TEST_P(RecordList, RefsAreTheMembersOfTheBareListing) {
  // Two edge records: r7 has no "tableData" at all, r8 has an empty "tableInfo". The references
  // must tell absent from empty just as the listing does.
  reldb::Rows extra{Obj(R"({"id":"r7","tableInfo":"T"})"), Obj(R"({"id":"r8","tableInfo":"","tableData":"x"})")};
  ASSERT_TRUE(raw->Insert(ctx, project, kRecordTable, extra, {}));
  for (const char* filter : {R"({"tableInfo":"T"})", "{}"}) {
    SCOPED_TRACE(filter);
    QueryOption q;
    q.Filter = Obj(filter);
    // Descending ids give both calls one fixed order, which the comparison index by index below
    // needs.
    q.Sort = {{"id", -1}};
    q.WithCount = true;
    // A copy for the first call, so that nothing it writes into its options can reach ListRefs.
    QueryOption bare = q;
    auto listed = records->List(ctx, project, "", all, bare, {"tableInfo", "tableData"}, {.labels = true});
    ASSERT_TRUE(listed) << listed.error().Error();
    int before = db->finds;
    auto refs = records->ListRefs(ctx, project, "", all, q);
    ASSERT_TRUE(refs) << refs.error().Error();
    EXPECT_EQ(db->finds - before, 1);
    EXPECT_EQ(refs->first, listed->first);
    ASSERT_EQ(refs->second.size(), listed->second.size());
    // Unfiltered there are the six records of SetUp plus r7 and r8; with the filter r1, r2, r6 and
    // r7 remain.
    EXPECT_EQ(refs->second.size(), std::string_view(filter) == "{}" ? 8u : 4u);
    // Prints an absent reference as "-", the way Of does for an absent member, so the two can be
    // compared as text.
    auto shown = [](const std::optional<json::Value>& v) { return v ? Text(*v) : std::string("-"); };
    for (std::size_t i = 0; i < refs->second.size(); ++i) {
      const json::Map& m = listed->second[i];
      const auto& r = refs->second[i];
      EXPECT_EQ(shown(r.id), Of(m, "id"));
      EXPECT_EQ(shown(r.tableInfo), Of(m, "tableInfo")) << Of(m, "id");
      EXPECT_EQ(shown(r.tableData), Of(m, "tableData")) << Of(m, "id");
    }
  }
}

TEST_P(RecordList, QueryV2LabelsRowsOfTablesWithoutNameAndReadsNoDepartments) {
  int finds = 0;
  auto got = List(2, R"({"tableInfo":1,"tableData.name":1,"department.name":1})", &finds);
  ASSERT_EQ(got.size(), 6u);
  // records, work tables, rows of T, L, F
  EXPECT_EQ(finds, 5);
  for (const auto& [id, rec] : got) EXPECT_EQ(Of(rec, "_department"), "-") << id;
  EXPECT_EQ(Of(got["r1"], "tableInfo"), R"({"id":"T"})");
  EXPECT_EQ(Of(got["r3"], "tableInfo"), R"({"id":"L"})") << "no display field unless named";
  EXPECT_EQ(Of(got["r1"], "tableData"), R"({"id":"R1","name":"n1"})");
  // L has no "name", so its display field "code" is read instead and given twice, as a plain
  // member and under "_label".
  EXPECT_EQ(Of(got["r3"], "tableData"), R"({"_label":{"code":"c1"},"code":"c1","id":"L1"})");
  // F has no display field either; the form's first entry is empty and is passed over, which
  // leaves "title2" as the label.
  EXPECT_EQ(Of(got["r4"], "tableData"), R"({"_label":{"title2":"x"},"id":"F1","title2":"x"})");

  auto shown = List(2, R"({"tableInfo.showField":1,"tableData":1})");
  EXPECT_EQ(Of(shown["r3"], "tableInfo"), R"({"id":"L","showField":"code"})");
  // A plain "tableData" asks for no name, so there is no label although the display field is
  // known.
  EXPECT_EQ(Of(shown["r3"], "tableData"), R"({"id":"L1"})");
  // another number than 1 reads "name" wherever there is one, labels nothing
  auto two = List(2, R"({"tableInfo":1,"tableData.name":2})");
  EXPECT_EQ(Of(two["r3"], "tableData"), R"({"id":"L1"})");
  EXPECT_EQ(Of(two["r1"], "tableData"), R"({"id":"R1","name":"n1"})");
  // a "name" that is no number fails the listing
  QueryOption q;
  q.Project = Obj(R"({"tableInfo":1,"tableData.name":"abc"})");
  // Called directly because List would record the expected error as a failure.
  auto bad = records->QueryV2(ctx, project, "", all, q);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Error().find("float"), std::string::npos) << bad.error().Error();
}

TEST_P(RecordList, QueryV3EmbedsTheDepartmentRowsOfDepartmentTypeTables) {
  int finds = 0;
  json::Map rewritten;
  auto got = List(3, R"({"tableInfo":1,"tableData":1,"units.users":1,"department.name":1})", &finds, &rewritten);
  ASSERT_EQ(got.size(), 6u);
  // records, work tables, rows of T, L, F, units once (the department-type
  // tables are read through the definitions)
  EXPECT_EQ(finds, 6);
  // The department keys only steer the embedding and are taken out: neither "units.users" nor
  // "department.name" is left for the caller.
  EXPECT_EQ(Text(json::Value::Object(rewritten)), R"({"id":1,"tableData":1,"tableInfo":1})");
  // text, object and unknown elements: the rows found, in order
  EXPECT_EQ(Of(got["r1"], "unit"),
            R"([{"id":"u1","name":"Unit1","users":"a"},{"id":"u2","name":"Unit2","users":"b"}])");
  EXPECT_EQ(Of(got["r2"], "unit"), "-") << "a text naming no department row";
  for (const auto& [id, rec] : got) EXPECT_EQ(Of(rec, "_department"), "-") << id;
  // the table's id alone: its rows with "id" and "name"
  auto plain = List(3, R"({"tableInfo":1,"tableData":1,"units":1})");
  // "users" is gone compared with the listing above, as only "units.users" asked for it.
  EXPECT_EQ(Of(plain["r1"], "unit"), R"([{"id":"u1","name":"Unit1"},{"id":"u2","name":"Unit2"}])");
  // no department-type key: no department rows
  auto none = List(3, R"({"tableInfo":1,"tableData":1})", &finds);
  // The six reads from above less the one of units.
  EXPECT_EQ(finds, 5);
  EXPECT_EQ(Of(none["r1"], "unit"), "-");
}

// A row table that cannot be read leaves its records with their row ids,
// is logged, and the listing goes on; the department reads (the platform's
// for Query, the department-type tables' for QueryV3) fail the listing.
TEST_P(RecordList, UnreadableRowTablesAreLoggedAndUnreadableDepartmentsFail) {
  std::vector<std::string> logged;
  logger::SetOutput([&](std::string_view l) { logged.emplace_back(l); });
  std::string refused;
  // Looks at refused on each find, so assigning a table name is enough to switch the failure;
  // while it is empty no named table matches.
  db->failFind = [&](std::string_view table) -> errors::OptErr {
    if (table == refused) return errors::New("read refused: " + refused);
    return std::nullopt;
  };
  refused = "L";
  auto got = List(1, R"({"tableInfo":1,"tableData.name":1})");
  // The output function holds a reference to the local vector, so it must be replaced before the
  // first ASSERT, which could leave the test early.
  logger::SetOutputStderr();
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(Of(got["r3"], "tableData"), R"("L1")");
  EXPECT_EQ(Of(got["r3"], "tableInfo"), R"({"id":"L"})");
  EXPECT_EQ(Text(got["r1"].at("tableData")["name"]), R"("n1")") << "the other tables' rows are embedded";
  // Query, unlike QueryV2, does not label rows without a "name", so F1 shows its id alone.
  EXPECT_EQ(Of(got["r4"], "tableData"), R"({"id":"F1"})");
  bool told = false;
  for (const auto& l : logged) told = told || l.find("read refused: L") != std::string::npos;
  EXPECT_TRUE(told) << "the dropped read is logged";

  struct Case {
    const char* table;
    int v;
    const char* projection;
  } cases[] = {{"dept", 1, R"({"tableInfo":1,"tableData":1,"department.name":1})"},
               {"units", 3, R"({"tableInfo":1,"tableData":1,"units.users":1})"}};
  for (const auto& c : cases) {
    refused = c.table;
    QueryOption q;
    q.Project = Obj(c.projection);
    auto r = c.v == 1 ? records->Query(ctx, project, "", all, q) : records->QueryV3(ctx, project, "", all, q);
    ASSERT_FALSE(r) << c.table;
    // The message of the refused read must survive in the listing's error, so that the failing
    // table can be told from it.
    EXPECT_NE(r.error().Error().find(std::string("read refused: ") + c.table), std::string::npos)
        << r.error().Error();
  }
}

TEST_P(RecordList, TheArchiveSwitchReadsArchivedRecordsAndRows) {
  ASSERT_TRUE(ts->ChangeTableRecordStruct(project, kRecordArchiveTable, all));
  // Rows have an archive table of their own beside the record archive; only T gets one because the
  // archived record points only there.
  ASSERT_TRUE(ts->ChangeTableStruct(project, std::string("T") + kArchiveSuffix, defs["T"]));
  reldb::Rows rec{Obj(R"({"id":"a1","tableInfo":"T","tableData":"R1"})")};
  ASSERT_TRUE(raw->Insert(ctx, project, kRecordArchiveTable, rec, {}));
  DynRow row(RowReadType(defs["T"]));
  // Same row id as the live R1 but another name, so the answer shows which of the two tables was
  // read.
  ASSERT_TRUE(row.FillFromDocument(J(R"({"id":"R1","name":"archived"})")));
  ASSERT_TRUE(reldb::InsertDyn(*raw, ctx, project, std::string("T") + kArchiveSuffix, row));
  for (const char* archive : {"true", "TRUE"}) {
    QueryOption q;
    q.Project = Obj(R"({"tableInfo":1,"tableData.name":1})");
    auto got = records->Query(ctx, project, archive, all, q);
    ASSERT_TRUE(got) << got.error().Error();
    std::string ids;
    for (const auto& r : got->second) ids += *r.at("id").if_string() + "=" + Text(r.at("tableData")) + " ";
    // The archive holds one record, so its text is compared whole, trailing space included; the
    // live listing has six and is only searched for r1. The googletest macros are built to stand
    // in an if/else without braces.
    if (std::string(archive) == "true")
      EXPECT_EQ(ids, R"(a1={"id":"R1","name":"archived"} )");
    else
      EXPECT_NE(ids.find(R"(r1={"id":"R1","name":"n1"})"), std::string::npos) << "only \"true\" reads the archive: " << ids;
  }
}

TEST_P(RecordList, ParentLinksAndRelationFields) {
  std::vector<entitys::TableDataParent> links(3);
  // Table, row and parent row. The third link repeats row id R1 under L: it must not be answered
  // for T, which shows that the table takes part in the match.
  const char* rows[][3] = {{"T", "R1", "p1"}, {"T", "R2", "p2"}, {"L", "R1", "p3"}};
  for (int i = 0; i < 3; ++i) {
    links[i].TableId = rows[i][0];
    links[i].TableDataId = rows[i][1];
    links[i].TableParentId = "P";
    links[i].TableDataParentId = rows[i][2];
  }
  ASSERT_TRUE(reldb::InsertAs(*raw, ctx, project, links));
  auto got = records->QueryParentTableDataByParent(ctx, project, "T", {"R1", "R9"});
  ASSERT_TRUE(got) << got.error().Error();
  // Of the ids asked for, R9 has no link and simply adds nothing.
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].TableDataParentId, "p1");

  entitys::TableSchema d;
  d.Schema = J(R"({"properties":{"site":{"type":"object","relate":{"id":"sites"}},"x":{"type":"object","relate":{"id":""}},
                   "dep":{"type":"array","relateTo":"Department"},"s":{"type":"string","relate":{"id":"y"}}}})");
  auto fields = TableRecord::GetParentRecordFieldMap(d);
  ASSERT_TRUE(fields);
  // Only "site" qualifies: "x" has an empty relation id, while "dep" and "s" are not of type
  // object.
  EXPECT_EQ(*fields, (std::map<std::string, std::string>{{"site", "sites"}}));
  EXPECT_EQ(TableRecord::GetTableDeptField(d), "dep");
  // A definition without a schema gives an empty field name.
  EXPECT_EQ(TableRecord::GetTableDeptField(entitys::TableSchema{}), "");
}

// The last argument appends the dialect's name to each test name, so a single dialect can be
// picked with a filter.
INSTANTIATE_TEST_SUITE_P(Dialects, RecordList, testing::Values(reldb::kSqlite, reldb::kPostgres, reldb::kMySQL),
                         [](const auto& i) { return std::string(i.param); });

}  // namespace
}  // namespace nb::internal::app::model
