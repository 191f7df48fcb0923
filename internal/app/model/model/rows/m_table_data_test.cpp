// The transactional row writes against SQLite, PostgreSQL and MariaDB: the
// row with its parent links and the caller's focus flag, the null columns,
// and the one repair of the side tables.
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/app/model/model/m_store_for_test.h"
#include "internal/app/model/model/rows/m_table_data.h"
#include "internal/app/model/model/definitions/m_table_layout.h"
#include "internal/app/model/model/definitions/m_table_schema.h"
#include "json/json.h"
#include "service/reldb/typed.h"

namespace nb::internal::app::model {
namespace {

namespace entitys = service::entitys;
namespace reldb = service::reldb;
using testing_store::CountingClient;

// Fixture that gives each test its own freshly created database for one dialect. Setup and the
// read-back helpers use raw, while the TableData under test writes through the counting client
// around it, so the transaction count covers only the writes being tested. Tests write with
// CreateWrap, UpdateWrap or ReplaceWrap, then compare what Stored, Focus and Parents read back.
class TableDataModel : public testing::TestWithParam<std::string_view> {
 protected:
  void SetUp() override {
    project = testing_store::ProjectForTest("td");
    raw = testing_store::Open(GetParam(), project, &cleanup);
    // Fatal check, because the following lines dereference raw.
    ASSERT_TRUE(raw);
    (void)raw->DropDB(project);
    // The drop before this ignores its result since there may be no database to remove; creation
    // has to succeed, as the tables go into it.
    ASSERT_TRUE(raw->CreateDB(project));
    db = std::make_shared<CountingClient>(raw);
    td = *TableData::New(db);
    auto schema = json::Parse(R"({"properties":{"name":{"type":"string"},"n":{"type":"number"}}})");
    ASSERT_TRUE(schema);
    def.ID = "pumps";
    def.Schema = *schema;
    def.Function = std::vector<std::string>{"device"};
    auto ts = *TableSchema::New(raw);
    // Only the table described by def is created here. The side tables are left out, which the
    // first create test relies on.
    auto m = ts->ChangeTableStruct(project, def.ID, def);
    ASSERT_TRUE(m) << m.error().Error();
  }
  // GoogleTest runs this even after a fatal failure in SetUp, so both raw and cleanup may still be
  // empty.
  void TearDown() override {
    if (raw) (void)raw->DropDB(project);
    if (cleanup) cleanup();
  }

  // Builds a row with the read type of def, so the JSON text names only the columns a test wants
  // to fill.
  DynRow Row(const std::string& text) {
    DynRow row(RowReadType(def));
    auto doc = json::Parse(text);
    EXPECT_TRUE(doc) << text;
    auto f = row.FillFromDocument(*doc);
    EXPECT_TRUE(f) << f.error().Error();
    return row;
  }
  // The user id decides whose focus row a write concerns, and the optional doc carries the "focus"
  // value separately from the row's columns.
  entity::InputParam In(const std::string& rowId, const std::string& user, json::Map doc = {}) {
    entity::InputParam in;
    in.ProjectID = project;
    in.TableId = def.ID;
    in.ID = json::Value(rowId);
    in.UserID = user;
    in.Doc = std::move(doc);
    return in;
  }
  static entitys::TableDataParent Parent(const std::string& row, const std::string& parentRow) {
    entitys::TableDataParent p;
    p.TableId = "pumps";
    p.TableDataId = row;
    p.TableParentId = "lines";
    p.TableDataParentId = parentRow;
    return p;
  }
  // Creates a device row. The assertion inside returns only from this helper, so the calling test
  // continues after a failure.
  void CreateRow(const std::string& id, const std::string& user, json::Map doc = {},
                 std::vector<entitys::TableDataParent> parents = {}) {
    // The id is pasted into the JSON unescaped, so it must hold no quotes or backslashes. "r1"
    // gives the name "pump r1" and n 1.
    DynRow row = Row(R"({"id":")" + id + R"(","name":"pump )" + id + R"(","n":1})");
    auto r = td->CreateWrap(ctx, json::Value(id), &row, In(id, user, std::move(doc)), parents, true);
    ASSERT_TRUE(r) << r.error().Error();
  }

  // user -> focus ("null" when unset) of one row
  std::map<std::string, std::string> Focus(const std::string& rowId) {
    std::vector<entitys::TableDataStatusFocus> rows;
    reldb::QueryOption q;
    q.Filter["tableDataId"] = json::Value(rowId);
    EXPECT_TRUE(reldb::FindManyAs(*raw, ctx, project, q, rows));
    std::map<std::string, std::string> out;
    for (const auto& f : rows) {
      EXPECT_EQ(f.TableId, "pumps");
      // Tests the pointer-like Focus before its value, which keeps an unset column distinct from a
      // stored false.
      out[f.UserId] = f.Focus ? (*f.Focus ? "true" : "false") : "null";
    }
    return out;
  }
  std::vector<std::string> Parents(const std::string& rowId) {
    std::vector<entitys::TableDataParent> rows;
    reldb::QueryOption q;
    q.Filter["tableDataId"] = json::Value(rowId);
    EXPECT_TRUE(reldb::FindManyAs(*raw, ctx, project, q, rows));
    std::vector<std::string> out;
    for (const auto& p : rows) out.push_back(p.TableDataParentId);
    // Sorted because the query asks for no order, and the tests compare whole vectors.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Reads the row through raw, bypassing the counter. If the conversion fails it returns an empty
  // map, on which a later at() throws.
  json::Map Stored(const std::string& id) {
    DynRow row(RowReadType(def));
    auto r = reldb::FindByIDDyn(*raw, ctx, project, def.ID, json::Value(id), row);
    EXPECT_TRUE(r) << r.error().Error();
    auto m = row.ToMap();
    EXPECT_TRUE(m) << m.error().Error();
    return m ? *m : json::Map{};
  }

  logger::Context ctx;
  std::string project;
  reldb::Cleanup cleanup;
  std::shared_ptr<reldb::DBClient> raw;
  std::shared_ptr<CountingClient> db;
  std::shared_ptr<TableData> td;
  entitys::TableSchema def;
};

TEST_P(TableDataModel, CreateRepairsTheSideTablesAndWritesRowParentsAndFocus) {
  // Reset so that the count covers just the create below.
  db->transactions = 0;
  CreateRow("r1", "u1", json::Map{{"focus", json::Value("yes")}}, {Parent("r1", "l1")});
  EXPECT_EQ(db->transactions.load(), 2);  // the side tables were missing
  EXPECT_EQ(Stored("r1").at("name"), json::Value("pump r1"));
  EXPECT_EQ(Parents("r1"), (std::vector<std::string>{"l1"}));

  // the focus row of a device row takes only a boolean "focus"
  struct Case {
    const char* row;
    json::Value focus;
    const char* want;
  };
  // Integer 1 is not taken as true, and the null case stands for a document without the key. Both
  // still produce a focus row, holding false.
  const Case cases[] = {{"r2", json::Value(true), "true"},
                        {"r3", json::Value(false), "false"},
                        {"r4", json::Value(std::int64_t{1}), "false"},
                        {"r5", json::Value(), "false"}};
  for (const auto& c : cases) {
    json::Map doc;
    if (!c.focus.is_null()) doc["focus"] = c.focus;
    CreateRow(c.row, "u1", doc);
    EXPECT_EQ(Focus(c.row), (std::map<std::string, std::string>{{"u1", c.want}})) << c.row;
  }
  // The text "yes" was sent for r1 and ended up as false, not as null.
  EXPECT_EQ(Focus("r1"), (std::map<std::string, std::string>{{"u1", "false"}}));

  // no focus row for a table that is no device table
  DynRow row = Row(R"({"id":"plain","name":"x"})");
  // The last argument marks a device table. It is false here, so even a boolean true in the
  // document creates no focus row.
  ASSERT_TRUE(
      td->CreateWrap(ctx, json::Value("plain"), &row, In("plain", "u1", {{"focus", json::Value(true)}}), {}, false));
  EXPECT_TRUE(Focus("plain").empty());
}

TEST_P(TableDataModel, UpdateSetsFocusOnlyOnTheCallersExistingFocusRow) {
  CreateRow("r1", "u1");
  DynRow row = Row(R"({"n":2})");
  // u2 has no focus row for r1, so the update succeeds without adding one and leaves u1's false
  // alone.
  ASSERT_TRUE(td->UpdateWrap(ctx, &row, In("r1", "u2", {{"focus", json::Value(true)}}), {}, def, {}, true, false));
  EXPECT_EQ(Focus("r1"), (std::map<std::string, std::string>{{"u1", "false"}}));

  ASSERT_TRUE(td->UpdateWrap(ctx, &row, In("r1", "u1", {{"focus", json::Value(true)}}), {}, def, {}, true, false));
  EXPECT_EQ(Focus("r1"), (std::map<std::string, std::string>{{"u1", "true"}}));

  // a text focus changes nothing, nor does a table that is no device table
  ASSERT_TRUE(td->UpdateWrap(ctx, &row, In("r1", "u1", {{"focus", json::Value("false")}}), {}, def, {}, true, false));
  ASSERT_TRUE(td->UpdateWrap(ctx, &row, In("r1", "u1", {{"focus", json::Value(false)}}), {}, def, {}, false, false));
  EXPECT_EQ(Focus("r1"), (std::map<std::string, std::string>{{"u1", "true"}}));
  // Same call as the one before the last check except for the device flag, which shows that the
  // flag alone held the change back.
  ASSERT_TRUE(td->UpdateWrap(ctx, &row, In("r1", "u1", {{"focus", json::Value(false)}}), {}, def, {}, true, false));
  EXPECT_EQ(Focus("r1"), (std::map<std::string, std::string>{{"u1", "false"}}));
  EXPECT_EQ(Stored("r1").at("n"), json::Value(2.0));
}

TEST_P(TableDataModel, ParentLinksAreReplacedOnlyWhenTheyChanged) {
  CreateRow("r1", "u1", {}, {Parent("r1", "l1")});
  // Shares parent l1 with r1, so a delete that matched too widely would show up in r2's links.
  CreateRow("r2", "u1", {}, {Parent("r2", "l1")});
  DynRow row = Row(R"({"name":"renamed"})");

  // The final argument says whether the links changed. With false, the new list naming l2 is
  // ignored and l1 stays.
  ASSERT_TRUE(td->UpdateWrap(ctx, &row, In("r1", "u1"), {Parent("r1", "l2")}, def, {}, true, false));
  EXPECT_EQ(Parents("r1"), (std::vector<std::string>{"l1"}));

  ASSERT_TRUE(td->UpdateWrap(ctx, &row, In("r1", "u1"), {Parent("r1", "l2"), Parent("r1", "l3")}, def, {}, true, true));
  EXPECT_EQ(Parents("r1"), (std::vector<std::string>{"l2", "l3"}));

  DynRow whole = Row(R"({"id":"r1","name":"whole"})");
  // An empty list with the changed flag set removes every link of the row.
  ASSERT_TRUE(td->ReplaceWrap(ctx, &whole, In("r1", "u1"), {}, def, {}, true, true));
  EXPECT_TRUE(Parents("r1").empty());
  EXPECT_EQ(Parents("r2"), (std::vector<std::string>{"l1"}));  // other rows keep theirs
}

TEST_P(TableDataModel, NullColumnsAreWrittenAfterTheRowAndReplaceWritesEveryColumn) {
  CreateRow("r1", "u1");
  DynRow row = Row(R"({"n":5})");
  // Columns to be set to null travel in their own map, apart from the row, which here fills only
  // n.
  json::Map nulls{{"name", json::Value()}};
  auto u = td->UpdateWrap(ctx, &row, In("r1", "u1"), {}, def, nulls, true, false);
  ASSERT_TRUE(u) << u.error().Error();
  json::Map stored = Stored("r1");
  EXPECT_EQ(stored.at("n"), json::Value(5.0));
  // Passes if name is absent or reads back as an empty string; the old "pump r1" would fail.
  EXPECT_FALSE(stored.count("name") && stored.at("name") != json::Value(""));

  DynRow whole = Row(R"({"id":"r1","name":"valve"})");
  auto r = td->ReplaceWrap(ctx, &whole, In("r1", "u1"), {}, def, {}, true, false);
  ASSERT_TRUE(r) << r.error().Error();
  stored = Stored("r1");
  EXPECT_EQ(stored.at("name"), json::Value("valve"));
  // The replacing row left out n, so the earlier 5 is overwritten and reads back as 0.
  EXPECT_EQ(stored.at("n"), json::Value(0.0));
}

TEST_P(TableDataModel, FailuresAreWrappedAndMissingRowsRefused) {
  CreateRow("r1", "u1");
  db->transactions = 0;
  DynRow dup = Row(R"({"id":"r1","name":"again"})");
  auto r = td->CreateWrap(ctx, json::Value("r1"), &dup, In("r1", "u1"), {}, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, kCodeTransaction);
  // One transaction, against two in the first create test: the side tables already exist, so the
  // duplicate id leads to no second attempt.
  EXPECT_EQ(db->transactions.load(), 1);
  EXPECT_EQ(Stored("r1").at("name"), json::Value("pump r1"));

  db->transactions = 0;
  auto c = td->CreateWrap(ctx, json::Value("r9"), nullptr, In("r9", "u1"), {}, true);
  auto u = td->UpdateWrap(ctx, nullptr, In("r1", "u1"), {}, def, {}, true, false);
  auto p = td->ReplaceWrap(ctx, nullptr, In("r1", "u1"), {}, def, {}, true, false);
  for (const auto* e : {&c, &u, &p}) {
    ASSERT_FALSE(*e);
    EXPECT_EQ(e->error().Code, kCodeNoRowValue);
  }
  // A null row is refused before any transaction starts, in all three writes.
  EXPECT_EQ(db->transactions.load(), 0);
}

// Runs every test once per dialect. The dialect string becomes the test name suffix, so it must be
// unique and made of characters GoogleTest allows in names.
INSTANTIATE_TEST_SUITE_P(Dialects, TableDataModel, testing::Values(reldb::kSqlite, reldb::kPostgres, reldb::kMySQL),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace nb::internal::app::model
