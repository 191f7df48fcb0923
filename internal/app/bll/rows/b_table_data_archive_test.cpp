// Retention of rows against a real SQLite store: who may keep settings, the
// archive, clean and restore runs (run by the test from the held
// background queue).
#include "internal/app/bll/rows/b_table_data_archive.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "internal/app/bll/rows/b_table_data_tag_test_support.h"
#include "internal/app/module/require_test_support.h"
#include "json/json.h"

namespace nb::internal::app::bll {
namespace {

namespace entitys = service::entitys;
using testsupport::Obj;
using testsupport::Text;

// Each test starts from a new store holding table T with rows r1 and r2, each with a side record
// carrying one data point. The archive and clean runs only queue work, so a test calls
// background->RunAll() before it looks at the result, while a restore acts at once. Results are
// read back from the stored tables, not from what the components answer.
class Retention : public testsupport::DeviceStore {
 protected:
  void SetUp() override {
    DeviceStore::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so without this check
    // the lines below would go on with a store that was never set up.
    if (HasFatalFailure()) return;
    archive = *TableDataArchive::New(ArchiveParts());
    clean = *TableDataClean::New(CleanParts());
    AddUser("boss", true);
    AddUser("u2");
    Definition(R"({"id":"T","title":"T","function":["device"],"device":{},)"
               R"("schema":{"properties":{"name":{"type":"string","title":"名称"}}}})");
    Row("T", R"({"id":"r1","name":"one"})", R"({"device":{"tags":[{"id":"a"}]}})");
    Row("T", R"({"id":"r2","name":"two"})", R"({"device":{"tags":[{"id":"b"}]}})");
  }
  // RunParts fills in the collaborators both components share; only the models particular to the
  // archive are made here. Each call builds a new set, so the last test can drop one member
  // without touching the fixture's own component.
  TableDataArchive::Deps ArchiveParts() {
    return RunParts(TableDataArchive::Deps{.TableDataArchiveModel = *model::TableDataArchive::New(db),
                                             .TableRecordModel = *model::TableRecord::New(defs, db)});
  }
  TableDataClean::Deps CleanParts() {
    return RunParts(TableDataClean::Deps{.TableDataCleanModel = *model::TableDataClean::New(db)});
  }
  // Queued runs hold the component that queued them.
  void TearDown() override {
    // Goes before the base TearDown, so that tasks a test left queued are released while the
    // store's parts still stand.
    background->tasks.clear();
    DeviceStore::TearDown();
  }
  // Changes the user alone; the project and the rest of the request stay those of the fixture's
  // caller, so two calls differ in nothing but who asks.
  Caller As(const std::string& user) {
    Caller c = caller;
    c.UserID = user;
    return c;
  }
  // In these filters "table" picks the work table and "hasArchive" is a switch for the clean run;
  // the other members are matched against the rows.
  static service::reldb::QueryOption Filter(const std::string& filter) {
    service::reldb::QueryOption q;
    q.Filter = Obj(filter);
    return q;
  }
  // Sorted, so a comparison does not depend on the order the store returns rows in. Duplicates are
  // kept: a row stored twice would show as two equal ids and fail the test.
  std::vector<std::string> Ids(const std::string& table, const std::string& filter = "{}") {
    std::vector<std::string> out;
    for (const auto& r : Stored(table, filter)) out.push_back(*r.at("id").if_string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The row ids that the side records point at. The table is read without a filter, so records of
  // other work tables would be listed too; the tests using this write to T alone.
  std::vector<std::string> RecordRows(const std::string& table) {
    std::vector<std::string> out;
    for (const auto& r : Stored(table)) out.push_back(*r.at("tableData").if_string());
    std::sort(out.begin(), out.end());
    return out;
  }
  using V = std::vector<std::string>;
  std::shared_ptr<TableDataArchive> archive;
  std::shared_ptr<TableDataClean> clean;
};

TEST_P(Retention, SettingsAreKeptByRootAndAdministratorsOnly) {
  entitys::ArchiveTableDataSettingSchema s;
  s.Name = "a1";
  s.Table = "T";
  s.Interval = 30;
  // An empty query is stored as the text {}, which the partial update further down must leave
  // alone.
  s.Query = json::Value::Object();
  ASSERT_TRUE(archive->CreateArchiveTableDataSetting(As("root"), s));
  EXPECT_EQ(s.ID.size(), 24u);

  // "boss" is an administrator, so the permission check passes and the refusal can come from the
  // taken name. The field is reported twice, in the error and through the out parameter.
  entitys::ArchiveTableDataSettingSchema again;
  again.Name = "a1";
  std::string field;
  auto taken = archive->CreateArchiveTableDataSetting(As("boss"), again, &field);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().Code, 120010003);
  EXPECT_EQ(taken.error().Message, "名称[a1]已被占用");
  EXPECT_EQ(taken.error().Field, "name");
  EXPECT_EQ(field, "name");

  // An ordinary user and a caller without a user id. The name "a2" is free, so the refusal cannot
  // be mistaken for the name check's.
  for (const char* who : {"u2", ""}) {
    entitys::ArchiveTableDataSettingSchema other;
    other.Name = "a2";
    auto refused = archive->CreateArchiveTableDataSetting(As(who), other);
    ASSERT_FALSE(refused) << who;
    EXPECT_EQ(refused.error().StatusCode, 401) << who;
    EXPECT_EQ(refused.error().Message, "无访问权限");
    EXPECT_FALSE(archive->DeleteArchiveTableDataSetting(As(who), s.ID));
  }
  // an administrator renames it; its own name passes
  entitys::ArchiveTableDataSettingSchema rename;
  rename.Name = "a1";
  // Table and Query stay unset here: the interval goes from 30 to 5, while the table must still
  // read "T" afterwards.
  rename.Interval = 5;
  ASSERT_TRUE(archive->UpdateArchiveTableDataSetting(As("boss"), s.ID, rename));
  // Reading is open to u2, who was refused both create and delete above.
  auto got = archive->GetArchiveTableDataSetting(As("u2"), s.ID);
  ASSERT_TRUE(got) << got.error().Error();
  // The empty query is absent from this answer although the store still holds it, which is why the
  // stored row is read separately below.
  EXPECT_EQ(Text(*json::ToValue(*got)), R"({"id":")" + s.ID + R"(","interval":5,"name":"a1","table":"T"})");
  auto stored = Stored("archive_table_data_setting");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(Text(stored[0].at("query")), R"("{}")") << "the partial write keeps the query";

  // Root passes the permission check, so the failure comes from the unknown id.
  auto gone = clean->DeleteDeleteSetting(As("root"), "nope");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Code, errors::kCodeNotFound);
}

TEST_P(Retention, ArchiveMovesRowsWithTheirRecordsAndRestoreBringsThemBack) {
  ASSERT_TRUE(archive->InstantTableDataArchive(As("root"), "", "root",
                                               Filter(R"({"table":"T","id":{"$in":["r1"]}})")));
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments; a
  // list of one id needs none.
  EXPECT_EQ(Ids("T"), (V{"r1", "r2"})) << "the run waits in the background";
  background->RunAll();
  EXPECT_EQ(Ids("T"), V{"r2"});
  EXPECT_EQ(Ids("T_@archive"), V{"r1"});
  EXPECT_EQ(RecordRows("table_record"), V{"r2"});
  EXPECT_EQ(RecordRows("table_record_archive"), V{"r1"});
  // Checks the content as well: a move that carried the id and lost the columns would pass the id
  // checks above.
  auto moved = Stored("T_@archive");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(Text(moved[0].at("name")), R"("one")");

  // No RunAll follows, because the restore has done its work by the time it returns.
  ASSERT_TRUE(archive->ArchiveTableDataRestore(As("root"), json::Value("r1"), "T"));
  EXPECT_EQ(Ids("T"), (V{"r1", "r2"}));
  EXPECT_TRUE(Ids("T_@archive").empty());
  EXPECT_EQ(RecordRows("table_record"), (V{"r1", "r2"}));
  EXPECT_TRUE(RecordRows("table_record_archive").empty());
  // the restored row shows its data points again
  auto found = points->FindTagByID(As("root"), "T", json::Value("r1"), {});
  ASSERT_TRUE(found) << found.error().Error();
  // The one data point is "a", given to r1 in SetUp. It is kept in the side record, so it comes
  // back only if that record was restored with the row.
  EXPECT_EQ(found->size(), 1u);
}

TEST_P(Retention, SeveralRowsMoveWithTheirOwnRecordsInOneGo) {
  std::map<std::string, std::string> before;
  // Maps each row id to the id of its side record. Comparing whole maps later catches records
  // swapped between rows or created anew under another id, which a count would miss.
  for (const auto& r : Stored("table_record")) before[*r.at("tableData").if_string()] = *r.at("id").if_string();
  // Guards the comparisons below, which would also hold between two empty maps.
  ASSERT_EQ(before.size(), 2u);
  ASSERT_TRUE(archive->InstantTableDataArchive(As("root"), "", "root", Filter(R"({"table":"T"})")));
  background->RunAll();
  EXPECT_TRUE(Ids("T").empty());
  EXPECT_EQ(Ids("T_@archive"), (V{"r1", "r2"}));
  EXPECT_TRUE(Stored("table_record").empty());
  std::map<std::string, std::string> after;
  for (const auto& r : Stored("table_record_archive")) after[*r.at("tableData").if_string()] = *r.at("id").if_string();
  EXPECT_EQ(after, before);
  for (const char* id : {"r1", "r2"}) ASSERT_TRUE(archive->ArchiveTableDataRestore(As("root"), json::Value(id), "T"));
  std::map<std::string, std::string> back;
  for (const auto& r : Stored("table_record")) back[*r.at("tableData").if_string()] = *r.at("id").if_string();
  EXPECT_EQ(back, before);
  EXPECT_TRUE(Stored("table_record_archive").empty());
}

TEST_P(Retention, ArchiveWithoutTableOrRowsChangesNothing) {
  // No table, a table that is not text, and a table where no row matches. In each case the request
  // is accepted and the run leaves the rows alone.
  for (const char* f : {R"({"id":"r1"})", R"({"table":7})", R"({"table":"T","name":"none"})"}) {
    ASSERT_TRUE(archive->InstantTableDataArchive(As("root"), "", "root", Filter(f)));
    background->RunAll();
    EXPECT_EQ(Ids("T"), (V{"r1", "r2"})) << f;
  }
  // the table with no matching row still got its archive tables
  auto exists = db->TableExists(project, "T_@archive");
  // Two separate questions: whether the lookup worked, then what it answered. The value may be
  // read only after the first holds.
  ASSERT_TRUE(exists);
  EXPECT_TRUE(*exists);
}

TEST_P(Retention, OthersArchiveWhatTheirNarrowingAdmits) {
  // u2 is held by no rule of this table: his run moves what he may edit,
  // and he may bring it back
  ASSERT_TRUE(archive->InstantTableDataArchive(As("u2"), "", "u2", Filter(R"({"table":"T","id":"r1"})")));
  background->RunAll();
  EXPECT_EQ(Ids("T"), V{"r2"});
  EXPECT_EQ(Ids("T_@archive"), V{"r1"});
  EXPECT_TRUE(archive->ArchiveTableDataRestore(As("u2"), json::Value("r1"), "T"));
  EXPECT_EQ(Ids("T"), (V{"r1", "r2"}));
}

TEST_P(Retention, ANarrowedCallerMovesOnlyTheRowsHeMayEdit) {
  // u2 may edit only the rows he created: archive, restore and clean leave
  // every other row where it was
  Definition(R"({"id":"own","title":"own","permission":{"edit":{"permissionLimit":["self"]}},)"
             R"("schema":{"properties":{"name":{"type":"string","title":"名称"},)"
             R"("creator":{"type":"object","title":"创建人","relateTo":"User"}}}})");
  // With the limit "self", the creator decides: m1 and m2 are u2's, o1 and o2 are not. The filters
  // u2 sends below name no ids, so what stays behind is due to the narrowing alone.
  for (const char* row : {R"({"id":"m1","creator":"u2"})", R"({"id":"m2","creator":"u2"})",
                          R"({"id":"o1","creator":"root"})", R"({"id":"o2","creator":"root"})"})
    Row("own", row);
  ASSERT_TRUE(archive->InstantTableDataArchive(As("u2"), "", "u2", Filter(R"({"table":"own"})")));
  background->RunAll();
  EXPECT_EQ(Ids("own"), (V{"o1", "o2"}));
  EXPECT_EQ(Ids("own_@archive"), (V{"m1", "m2"}));
  // Root puts a row of his own into the archive, so that u2's restore and clean meet an archived
  // row he may not edit.
  ASSERT_TRUE(archive->InstantTableDataArchive(As("root"), "", "root", Filter(R"({"table":"own","id":"o1"})")));
  background->RunAll();
  ASSERT_EQ(Ids("own_@archive"), (V{"m1", "m2", "o1"}));

  // Where a run passes over rows the caller may not edit, a restore names one row and so answers
  // with an error; the archive must be unchanged after it.
  auto refused = archive->ArchiveTableDataRestore(As("u2"), json::Value("o1"), "own");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Code, errors::ErrNoPerm.Code);
  EXPECT_EQ(Ids("own_@archive"), (V{"m1", "m2", "o1"}));
  ASSERT_TRUE(archive->ArchiveTableDataRestore(As("u2"), json::Value("m1"), "own"));
  EXPECT_EQ(Ids("own"), (V{"m1", "o2"}));

  // Before this run the live table holds m1 and o2, the archive m2 and o1. Cleaning both as u2
  // takes m1 and m2 and leaves o2 and o1.
  ASSERT_TRUE(clean->InstantTableDataClean(As("u2"), "", "u2", Filter(R"({"table":"own","hasArchive":true})")));
  background->RunAll();
  EXPECT_EQ(Ids("own"), V{"o2"});
  EXPECT_EQ(Ids("own_@archive"), V{"o1"});
}

TEST_P(Retention, RestoreChecksItsArgumentsInOrder) {
  struct Case {
    json::Value id;
    std::string table;
    std::int64_t code;
  };
  // The first case lacks both arguments and gets the code of the missing table, which shows that
  // the table is checked before the id.
  for (const auto& c : {Case{json::Value(), "", 120150001}, Case{json::Value("r1"), "", 120150001},
                        Case{json::Value(), "T", 120150002}}) {
    auto r = archive->ArchiveTableDataRestore(As("root"), c.id, c.table);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code, c.code);
  }
  // an id the archive does not hold changes nothing
  auto missing = archive->ArchiveTableDataRestore(As("root"), json::Value("zz"), "T");
  EXPECT_FALSE(missing);
  EXPECT_EQ(Ids("T"), (V{"r1", "r2"}));
}

TEST_P(Retention, CleanDeletesLiveRowsAndWithHasArchiveTheArchivedOnes) {
  // Leaves r1 in the archive and r2 live, so the next two runs, both filtered on r1, match no live
  // row and differ only in the type of hasArchive.
  ASSERT_TRUE(archive->InstantTableDataArchive(As("root"), "", "root", Filter(R"({"table":"T","id":"r1"})")));
  background->RunAll();
  ASSERT_EQ(Ids("T_@archive"), V{"r1"});
  // "true" as text is no switch: the archive stays
  ASSERT_TRUE(clean->InstantTableDataClean(As("root"), "", "root",
                                           Filter(R"({"table":"T","id":"r1","hasArchive":"true"})")));
  background->RunAll();
  EXPECT_EQ(Ids("T_@archive"), V{"r1"});
  // live rows that do not match, archived ones that do
  ASSERT_TRUE(clean->InstantTableDataClean(As("root"), "", "root",
                                           Filter(R"({"table":"T","id":"r1","hasArchive":true})")));
  background->RunAll();
  EXPECT_TRUE(Ids("T_@archive").empty());
  EXPECT_TRUE(RecordRows("table_record_archive").empty());
  // The id filter holds for the live table too: r2 survives the run that emptied the archive.
  EXPECT_EQ(Ids("T"), V{"r2"});
  ASSERT_TRUE(clean->InstantTableDataClean(As("root"), "", "root", Filter(R"({"table":"T"})")));
  background->RunAll();
  EXPECT_TRUE(Ids("T").empty());
  EXPECT_TRUE(RecordRows("table_record").empty());
}

TEST(AddFormatedList, JoinedRecordsBecomeIds) {
  // The function rewrites the map in place: an object becomes its id and a list of objects a list
  // of ids. The expected text has its members in key order, not in the order given here.
  json::Map rec = Obj(R"({"id":"x","tableInfo":{"id":"T","title":"T"},"tableData":[{"id":"r1"},{"id":"r2"}]})");
  ASSERT_TRUE(TableDataArchive::addFormatedList(rec));
  EXPECT_EQ(Text(rec), R"({"id":"x","tableData":["r1","r2"],"tableInfo":"T"})");
  // A value that is already an id stays as it is, and a single object becomes a single id, not a
  // list of one.
  json::Map one = Obj(R"({"tableInfo":"T","tableData":{"id":"r1"}})");
  ASSERT_TRUE(TableDataArchive::addFormatedList(one));
  EXPECT_EQ(Text(one), R"({"tableData":"r1","tableInfo":"T"})");
  // An object without an id cannot be reduced, so the call fails.
  json::Map bad = Obj(R"({"tableData":[{"name":"no id"}]})");
  EXPECT_FALSE(TableDataArchive::addFormatedList(bad));
}

// The wiring builds both with New, which names the first collaborator it
// lacks, so a start-up without one stops naming it.
TEST_P(Retention, NewRefusesWithoutARequiredCollaborator) {
  // The lambda hands over a complete set of parts, from which each listed member is dropped in
  // turn. A collaborator that becomes required has to be added to this list to be covered.
  module::testing::ExpectRefusedWithout<TableDataArchive::Deps>(
      "bll::TableDataArchive", TableDataArchive::New, [&] { return ArchiveParts(); },
      {NB_DROP(TableDataArchiveModel), NB_DROP(TableSchemaModel), NB_DROP(TableRecordModel), NB_DROP(Reads),
       NB_DROP(Writes), NB_DROP(Bulk), NB_DROP(Context), NB_DROP(TableDataModel), NB_DROP(RoleModel),
       NB_DROP(Background)});
  module::testing::ExpectRefusedWithout<TableDataClean::Deps>(
      "bll::TableDataClean", TableDataClean::New, [&] { return CleanParts(); },
      {NB_DROP(TableDataCleanModel), NB_DROP(TableSchemaModel), NB_DROP(Reads), NB_DROP(Writes), NB_DROP(Bulk),
       NB_DROP(Context), NB_DROP(TableDataModel), NB_DROP(RoleModel), NB_DROP(Background)});
}

// The parameter is the SQL dialect: each further value would run all the TEST_P cases again on
// that store. AddFormatedList is a plain TEST, since it needs no store.
INSTANTIATE_TEST_SUITE_P(Sqlite, Retention, testing::Values(service::reldb::kSqlite), model::testing::DialectName);

}  // namespace
}  // namespace nb::internal::app::bll
