// Row deletes and bulk writes of the logic against a real store: what each
// removes or writes, what a refusal leaves untouched, the department
// upkeep, the flows, logs and publications, and the increments.
#include <gtest/gtest.h>

#include <thread>

#include "internal/app/bll/logs/b_log_writer.h"
#include "internal/app/bll/rows/b_row_bulk.h"
#include "internal/app/bll/rows/detail/b_table_data_bulk.h"
#include "internal/app/bll/rows/b_table_data_write_test_support.h"
#include "internal/app/module/require_test_support.h"
#include "internal/app/model/model/users/m_user.h"
#include "service/entitys/user.h"
#include "service/reldb/typed.h"
#include "internal/app/model/model/definitions/m_table_layout.h"
#include "service/util/timex/timex.h"

namespace nb::internal::app::bll {
namespace {

using testsupport::J;
using testsupport::Obj;
using testsupport::Text;
namespace reldb = service::reldb;
namespace entitys = service::entitys;

// ---- attachment paths ----

TEST(AttachmentPath, StaysInTheProjectsMediaFolder) {
  // Each pair holds an address and the path expected from it, and a null path means the address
  // must yield nothing. The path starts after the first marker and ends at a second one if there
  // is one, so the second address gives docs/b.png and drops both the host part before it and the
  // tail after it.
  const std::pair<const char*, const char*> cases[] = {
      {"/files/__project_id__/docs/a.png", "docs/a.png"},
      {"http://h/x/__project_id__/docs/b.png/__project_id__/tail", "docs/b.png"},
      {"/__project_id__//docs/c.png", "docs/c.png"},  // its one leading "/" goes
      {"/files/p1/a.png", nullptr},                   // no marker
      {"/__project_id__/docs/../../etc/passwd", nullptr},
      {"/__project_id__/docs/%2e%2e/%2E%2E/etc", nullptr},  // escapes decoded before the test
      {"/__project_id__/docs\\..\\..\\etc", nullptr},      // and backslashes
      {"/__project_id__/%2Fetc/passwd", "etc/passwd"},     // one leading "/" goes, inside the folder
      {"/__project_id__///etc", nullptr},                  // an absolute path after it
      {"/__project_id__/内置资源/icon.png", nullptr},      // shared resources are never removed
      {"/__project_id__/", nullptr},
  };
  // The trace names the address in a failing assertion, the fatal one included, which ends the
  // test and leaves the remaining addresses unchecked.
  for (const auto& [url, want] : cases) {
    SCOPED_TRACE(url);
    auto got = bulk::LibraryPath(url);
    if (!want) {
      EXPECT_FALSE(got) << url << " -> " << got.value_or("");
    } else {
      ASSERT_TRUE(got) << url;
      // A std::string is compared with a C string here, so the contents are compared and not the
      // pointers.
      EXPECT_EQ(*got, want) << url;
    }
  }
}

// The column's type decides whether a value is searched, not the value's shape: "other" holds a
// well-formed address but is a string column, so it adds nothing. An address may sit directly
// under "url" or under "response", and list elements without one, such as the bare "x", are passed
// over without an error.
TEST(AttachmentPath, AddressesOfAttachmentColumns) {
  json::Map cols = Obj(R"({"one":{"type":"attachment"},"many":{"type":"attachments"},"other":{"type":"string"}})");
  json::Map row = Obj(R"({"one":{"response":{"url":"/__project_id__/a/1.png"}},
      "many":[{"url":"/__project_id__/a/2.png"},{"name":"no address"},"x"],
      "other":{"url":"/__project_id__/a/3.png"}})");
  auto urls = bulk::AttachmentURLs(cols, row);
  // The expectation is on the set of addresses and not on the order the columns are visited in, so
  // they are sorted before they are compared by index.
  std::sort(urls.begin(), urls.end());
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_EQ(urls[0], "/__project_id__/a/1.png");
  EXPECT_EQ(urls[1], "/__project_id__/a/2.png");
}

// RewriteFilter changes the option in place. It turns outside key names into the store's column
// names, parses texts compared with time columns into times, and extends the projection. Both
// createTime, which the column map does not list, and t, which is declared as a datetime, must
// come out as times.
TEST(BulkFilter, RewritesIdsRelationKeysAndTimes) {
  json::Map cols = Obj(R"({"t":{"type":"string","format":"datetime"}})");
  reldb::QueryOption q;
  // The filter mixes the forms the rewrite has to tell apart: a plain id, relation keys with a
  // value, with an operator object and with an ordinary object, times with and without an
  // operator, and relation keys nested two levels deep under $and and $or.
  q.Filter = Obj(R"({"_id":"x","creatorId":"u1","warningId":{"$in":["w"]},"ownerId":{"a":1},
      "createTime":{"$gt":"2024-01-02 03:04:05"},"t":"2024-01-02 03:04:05",
      "$and":[{"modifyUserId":"u2","$or":[{"parentId":"p"}]}],"creator.name":"n"})");
  ASSERT_TRUE(bulk::RewriteFilter(q, cols));
  const json::Map& f = q.Filter;
  EXPECT_EQ(Text(f.at("id")), R"("x")");
  EXPECT_EQ(Text(f.at("creator")), R"("u1")");
  // Only the key changes when the value is an operator object; the $in list below it comes through
  // as it was.
  EXPECT_EQ(Text(f.at("warning")), R"({"$in":["w"]})");
  EXPECT_TRUE(f.count("ownerId"));  // an object without operators stays
  EXPECT_TRUE(f.at("createTime").find("$gt")->if_time());
  EXPECT_TRUE(f.at("t").if_time());
  // The index is spelled as std::size_t because the same operator also takes string keys, and a
  // bare 0 could convert to a pointer as well.
  const json::Value& inner = f.at("$and")[std::size_t{0}];
  EXPECT_TRUE(inner.find("modifyUser"));
  EXPECT_TRUE(inner.find("$or")->at(0)->find("parent"));
  // The filter names just creator.name in dotted form, yet the id and the name of both user
  // relations must be in the projection afterwards.
  for (const char* k : {"creator.id", "creator.name", "modifyUser.id", "modifyUser.name"})
    EXPECT_TRUE(q.Project.count(k)) << k;

  // At the top level an unreadable time is an error with its own code. The nested filter after it
  // shows the other half of the rule, where the same text under $or is accepted.
  reldb::QueryOption bad;
  bad.Filter = Obj(R"({"createTime":{"$gt":"not a time"}})");
  auto r = bulk::RewriteFilter(bad, cols);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, kCodeTimeCondition);
  // nested, an unreadable time stays as it is
  reldb::QueryOption nested;
  nested.Filter = Obj(R"({"$or":[{"createTime":"not a time"}]})");
  EXPECT_TRUE(bulk::RewriteFilter(nested, cols));
}

// The suffix is cut from a name that ends in it and other names come back unchanged, so a caller
// may pass a work table's name or its archive's and get the work table either way.
TEST(BulkFilter, ArchiveTableNames) {
  EXPECT_EQ(bulk::WorkTableOf("t_@archive"), "t");
  EXPECT_EQ(bulk::WorkTableOf("a_@archiveb"), "a_@archiveb");  // only a trailing one names an archive
  EXPECT_EQ(bulk::WorkTableOf("t"), "t");
}

// ---- against the store ----

// The flow service marking the first phase of a delete, as the flow logic
// does for the delete flows the stored row meets.
class MarkingFlows final : public RowFlows {
 public:
  // Each start is stored with a copy of the row as it was at the call, so changes made to the row
  // later do not show in starts.
  void TriggerWorkTableRecordFlow(const nb::logger::Context&, const std::string&, const std::string& tableId,
                                  const std::string&, const json::Map& row, const json::Map&, const std::string& op,
                                  const std::string&) override {
    // The lock guards the append alone. The assertions read starts without it, so they have to run
    // when no writer is active.
    std::lock_guard<std::mutex> hold(mu);
    starts.push_back({tableId, op, row});
  }
  void TriggerWorkTableRecordFlowMarking(const nb::logger::Context& ctx, const std::string& p, const std::string& t,
                                         const std::string& rt, json::Map& row, const json::Map& old,
                                         const std::string& op, const std::string& u) override {
    // The start is recorded before the mark is set, so the stored copy of the first phase lacks
    // the mark. The mark goes into the caller's own row through the non-const reference, and the
    // delete test looks for it in the row of the second phase.
    TriggerWorkTableRecordFlow(ctx, p, t, rt, row, old, op, u);
    row["_isValid|f1"] = json::Value(true);
  }
  // The answer is a plain flag that a test may flip halfway, as the idle test does to show that
  // starts resume with the next write.
  bool Idle(const std::string&) override { return idle; }
  struct Start {
    std::string tableId, op;
    json::Map row;
  };
  std::mutex mu;
  std::vector<Start> starts;
  bool idle = false;  // no flow could start now
};

// Stands in for the file service by noting each path and reporting success. The paths arrive as
// LibraryPath makes them, relative to the project's folder, for example d/a.pdf.
class Files final : public RowFiles {
 public:
  errors::Result<void> Delete(const nb::logger::Context&, std::string_view, const std::string&, const std::string&,
                              const std::string& path) override {
    removed.push_back(path);
    return {};
  }
  std::vector<std::string> removed;
};

// Stands in for the remote data interface. Each call is kept as the key, a space and the body's
// text, so one string comparison checks both, and the answer is an empty JSON object.
class Peer final : public DataInterface {
 public:
  errors::Result<std::string> DataInterfaceProxy(const nb::logger::Context&, std::string_view, const std::string& key,
                                                 const json::Value& body) override {
    calls.push_back(key + " " + Text(body));
    return std::string("{}");
  }
  std::vector<std::string> calls;
};

// Runs the real logic over the parameter's database, with recording doubles for flows, files and
// the remote interface. The helpers build the inputs, call the logic and leave its effects to be
// read back with Stored and Count, from the message queue double or from the background queue,
// whose tasks wait for RunAll.
class BulkWrites : public testsupport::RowWriteStore {
 protected:
  RowContext::Deps ContextParts() override {
    RowContext::Deps d = RowWriteStore::ContextParts();
    d.UserModel = *model::User::New(db);
    return d;
  }
  RowWrites::Deps Parts() override {
    RowWrites::Deps t = RowWriteStore::Parts();
    // The doubles are shared with the logic and not copied, so a test sees in marking, files and
    // peer what the logic did to them. They are members of the fixture, hence built before SetUp
    // runs, and every test gets fresh ones.
    t.Flows = marking;
    t.Files = files;
    t.Peer = peer;
    return t;
  }
  void SetUp() override {
    RowWriteStore::SetUp();
    // A fatal assertion inside the base SetUp returns from that function alone. Without this check
    // the set-up would go on with a store that may not have been opened.
    if (HasFatalFailure()) return;
    AddUser("u1");
    caller.UserID = "root";
    // Without arguments this makes the two asset-record tables and no archive table.
    Tables();
  }
  // Sets the user on the input and also on the shared caller, and the caller keeps it after the
  // call. A test that then uses the logic directly runs as the last user given here unless it sets
  // caller.UserID itself.
  entity::InputParam Input(const std::string& table, const std::string& user = "root") {
    entity::InputParam in;
    in.ProjectID = project;
    in.UserID = user;
    in.TableId = table;
    in.RemoteAddr = "10.0.0.1";
    caller.UserID = user;
    return in;
  }
  // Archive and attachment are text switches: the tests pass "true" to turn one on and leave it
  // empty otherwise. The archive switch goes with the work table's own name, not with the suffixed
  // one.
  errors::Result<void> Delete(const std::string& table, const std::string& id, const std::string& user = "root",
                              const std::string& archive = "", const std::string& attachment = "") {
    auto in = Input(table, user);
    in.ID = json::Value(id);
    in.Archive = archive;
    in.Attachment = attachment;
    return logic->Delete(caller, in);
  }
  // The bulk delete takes a query and no InputParam, so the user is set on the caller here rather
  // than through Input.
  errors::Result<std::int64_t> DeleteMany(const std::string& table, const std::string& filter,
                                          const std::string& user = "root") {
    caller.UserID = user;
    reldb::QueryOption q;
    q.Filter = Obj(filter);
    return bulk->DeleteMany(caller, table, q);
  }
  // The request type is written to the caller as well as the input and stays there until something
  // changes it, so a test that used "service" sets it back. The docs must be a JSON list of
  // objects, since each element is dereferenced as a map without a check.
  errors::Result<json::Value> SaveMany(const std::string& table, const std::string& docs,
                                       const std::string& user = "root", const std::string& requestType = "user") {
    auto in = Input(table, user);
    in.RequestType = requestType;
    caller.RequestType = requestType;
    json::Value list = J(docs);
    for (const auto& d : *list.if_list()) in.Docs.push_back(*d.if_map());
    return bulk->SaveMany(caller, in);
  }
  // The filter travels inside the input as a query and the document beside it. The document may
  // hold plain column values, a $inc object or both.
  errors::Result<std::int64_t> UpdateMany(const std::string& table, const std::string& filter,
                                          const std::string& doc, const std::string& user = "root") {
    auto in = Input(table, user);
    reldb::QueryOption q;
    q.Filter = Obj(filter);
    in.SetQuery(q);
    in.Doc = Obj(doc);
    return bulk->UpdateMany(caller, in);
  }
  // The arguments run from child to parent: the first pair is the row that holds the relation and
  // the second pair is the row it points to. Deletes treat the two ends differently, so swapping
  // them changes what a test proves.
  void Link(const std::string& table, const std::string& id, const std::string& parentTable,
            const std::string& parent) {
    std::vector<entitys::TableDataParent> l(1);
    l[0].TableId = table;
    l[0].TableDataId = id;
    l[0].TableParentId = parentTable;
    l[0].TableDataParentId = parent;
    // A fatal assertion in a helper leaves the helper and not the test, so after a failure here
    // the test goes on without the link.
    ASSERT_TRUE(reldb::InsertAs(*db, ctx, project, l));
  }
  void Focus(const std::string& table, const std::string& id, const std::string& user) {
    std::vector<entitys::TableDataStatusFocus> f(1);
    f[0].TableId = table;
    f[0].TableDataId = id;
    f[0].UserId = user;
    f[0].Focus = true;
    ASSERT_TRUE(reldb::InsertAs(*db, ctx, project, f));
  }
  // The asset-record tables and an archive table, as the definition
  // upkeep makes them.
  void Tables(const std::string& archiveOf = "", const std::string& schema = "") {
    // The live and the archive record table get the same columns, so Record can write to either
    // one.
    for (const char* t : {"table_record", "table_record_archive"})
      ASSERT_TRUE(db->UpdateTable(ctx, project, t, entitys::TableRecord::GetColumns()));
    if (archiveOf.empty()) return;
    entitys::TableSchema def;
    // The definition carries the work table's id, while the table is created below under the
    // suffixed name. The schema passed in should be the one given to Define, or the archive's
    // columns differ from those of the work table.
    def.ID = archiveOf;
    def.Schema = J(schema);
    auto type = model::RowTableMigrationType(def);
    ASSERT_TRUE(type);
    ASSERT_TRUE(db->UpdateTable(ctx, project, archiveOf + "_@archive", (*type)->Columns()));
  }
  // The record's own id joins table and row id, so rows of different tables do not collide: for
  // dev and r1 it writes id devr1, tableInfo dev and tableData r1. The same row may have a record
  // in both record tables.
  void Record(const std::string& records, const std::string& table, const std::string& id) {
    AddRows(records, {R"({"id":")" + table + id + R"(","tableInfo":")" + table + R"(","tableData":")" + id + R"("})"});
  }
  std::size_t Count(const std::string& table, const std::string& filter = "{}") { return Stored(table, filter).size(); }
  // Compares the code alone and prints the error's text on a mismatch. It is non-fatal, and
  // callers first assert that the result failed, because reading error() needs a failed result.
  static void ExpectCode(const errors::ResponseError& e, std::int64_t code) {
    EXPECT_EQ(e.Code, code) << e.Error();
  }

  std::shared_ptr<MarkingFlows> marking = std::make_shared<MarkingFlows>();
  std::shared_ptr<Files> files = std::make_shared<Files>();
  std::shared_ptr<Peer> peer = std::make_shared<Peer>();
};

// Follows one delete through all its effects. The second row and the second user's focus mark are
// there to show that the removal is limited to the row and to the caller.
TEST_P(BulkWrites, DeleteRemovesTheRowItsLinksRecordAndTheCallersFocus) {
  Define("dev", R"({"properties":{"name":{"type":"string"}}})", {"device"});
  AddRows("dev", {R"({"id":"r1","name":"a"})", R"({"id":"r2","name":"b"})"});
  Link("dev", "r1", "parent", "p1");
  Link("child", "c1", "dev", "r1");  // a link naming the row as parent stays
  Record("table_record", "dev", "r1");
  Focus("dev", "r1", "root");
  Focus("dev", "r1", "u1");

  // An unknown id has to be refused before the flows hear of it, since a started flow would act on
  // a row that does not exist.
  auto missing = Delete("dev", "nosuch");
  ASSERT_FALSE(missing);
  ExpectCode(missing.error(), errors::ErrNotFound.Code);
  EXPECT_TRUE(marking->starts.empty());

  auto r = Delete("dev", "r1");
  ASSERT_TRUE(r) << r.error().Error();
  EXPECT_EQ(Count("dev"), 1u);
  // The row's links are found by the child end, tableDataId. The next check finds the other link
  // by its parent end and expects it to remain.
  EXPECT_EQ(Count("table_record_schema", R"({"tableDataId":"r1"})"), 0u);
  EXPECT_EQ(Count("table_record_schema", R"({"tableDataParentId":"r1"})"), 1u);
  EXPECT_EQ(Count("table_record"), 0u);
  EXPECT_EQ(Count("table_data_focus", R"({"userId":"root"})"), 0u);
  EXPECT_EQ(Count("table_data_focus", R"({"userId":"u1"})"), 1u);
  auto logs = mq->On("logHandle");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(J(logs[0].payload)["logHandleAction"], json::Value("delete"));

  // the first phase ran before the delete, the second waits in background
  // and gets the same record with the first phase's marks
  ASSERT_EQ(marking->starts.size(), 1u);
  // Both marks belong to the first phase. The trigger mark must be gone again from the row handed
  // to the second phase, while the flow's own mark has to survive.
  EXPECT_EQ(marking->starts[0].row.at("_deleteTrigger"), json::Value(true));
  EXPECT_EQ(marking->starts[0].row.at("extFlowType"), json::Value("工作表记录删除"));
  // The task is queued but not run, which is why starts still holds one entry here. RunAll adds
  // the second.
  ASSERT_EQ(background->tasks.size(), 1u);
  background->RunAll();
  ASSERT_EQ(marking->starts.size(), 2u);
  EXPECT_FALSE(marking->starts[1].row.count("_deleteTrigger"));
  EXPECT_EQ(marking->starts[1].row.at("_isValid|f1"), json::Value(true));
  EXPECT_EQ(marking->starts[1].row.at("id"), json::Value("r1"));
}

// Flows that cannot start now get no phase and no task; the writes' other
// effects stay.
TEST_P(BulkWrites, IdleFlowsGetNoStartFromBulkSavesOrDeletes) {
  Define("t", R"({"properties":{"name":{"type":"string"}}})");
  marking->idle = true;
  ASSERT_TRUE(SaveMany("t", R"([{"id":"a","name":"A"},{"id":"b","name":"B"}])"));
  ASSERT_TRUE(Delete("t", "a"));
  EXPECT_TRUE(marking->starts.empty());
  EXPECT_TRUE(background->tasks.empty());
  EXPECT_EQ(Count("t"), 1u);
  // Two logs come from the two saved rows and one from the delete, so silencing the flows does not
  // silence the logs.
  EXPECT_EQ(mq->On("logHandle").size(), 3u);
  marking->idle = false;
  ASSERT_TRUE(Delete("t", "b"));
  EXPECT_EQ(marking->starts.size(), 1u) << "the first phase runs again";
  EXPECT_EQ(background->tasks.size(), 1u);
}

// The live row and its archive copy share the id r1 on purpose: a delete that looked in the wrong
// table, or cleaned the wrong record table, would show up in the counts.
TEST_P(BulkWrites, DeleteOfArchivesProxiesAndServiceCalls) {
  Define("t", R"({"properties":{"name":{"type":"string"}}})");
  AddRows("t", {R"({"id":"r1","name":"live"})"});
  Tables("t", R"({"properties":{"name":{"type":"string"}}})");
  AddRows("t_@archive", {R"({"id":"r1","name":"old"})"});
  Link("t", "r1", "parent", "p1");
  Record("table_record", "t", "r1");
  Record("table_record_archive", "t", "r1");
  ASSERT_TRUE(Delete("t", "r1", "root", "true"));
  EXPECT_EQ(Count("t_@archive"), 0u);
  EXPECT_EQ(Count("table_record_archive"), 0u);
  // the live row and its side rows stay
  EXPECT_EQ(Count("t"), 1u);
  EXPECT_EQ(Count("table_record"), 1u);
  EXPECT_EQ(Count("table_record_schema"), 1u);

  // a service call writes no log; the flows still run
  mq->sent.clear();
  // The request type is set on the shared caller for this one call and put back right after it,
  // since the deletes further down are meant as user calls. The queue was emptied before so that
  // the log of the archive delete does not count.
  auto in = Input("t");
  in.ID = json::Value("r1");
  caller.RequestType = "service";
  ASSERT_TRUE(logic->Delete(caller, in));
  caller.RequestType = "user";
  EXPECT_TRUE(mq->On("logHandle").empty());
  // Two starts for two deletes, the archive's and the service call's. The background tasks have
  // not been run, so these are first phases.
  EXPECT_EQ(marking->starts.size(), 2u);

  // The table's dataSource names an interface for deletes, so the delete is passed on under the
  // key del1 with the id as its body. The local row staying at a count of one shows that the local
  // delete is replaced and not merely accompanied.
  Define("px", R"({"properties":{}})", {}, R"({"dataSource":{"delete":"del1"}})");
  AddRows("px", {R"({"id":"r9"})"});
  ASSERT_TRUE(Delete("px", "r9"));
  ASSERT_EQ(peer->calls.size(), 1u);
  EXPECT_EQ(peer->calls[0], R"(del1 {"id":"r9"})");
  EXPECT_EQ(Count("px"), 1u);
}

TEST_P(BulkWrites, NarrowedCallersWriteOnlyTheirEditableRows) {
  // u1's department d1 sees the row r3 of t; r1 and r2 it does not see
  Define("D", R"({"properties":{"name":{"type":"string"},"tableDataSetting":{"type":"array"}}})", {"dataAuth"});
  // The department's setting is JSON text inside a JSON document, hence the double escaping. It
  // selects the single row r3 of t.
  AddRows("D", {R"({"id":"d1","name":"one","tableDataSetting":"[{\"table\":{\"id\":\"t\"},\"selectRecord\":[{\"id\":\"r3\"}]}]"})"});
  std::vector<entitys::UserDept> link(1);
  link[0].UserId = "u1", link[0].DepartmentId = "d1", link[0].TableId = "D";
  ASSERT_TRUE(reldb::InsertAs(*db, ctx, project, link));
  Define("t", R"({"properties":{"name":{"type":"string"},"flow":{"type":"number"},
      "dept":{"type":"array","relateTo":"D"}}})");
  AddRows("t", {R"({"id":"r1","name":"a","dept":"[\"d2\"]"})", R"({"id":"r2","name":"b","dept":"[\"d2\"]"})",
                R"({"id":"r3","name":"c","dept":"[\"d1\"]"})"});
  // The row exists, so the refusal is about permission and not about a missing row, and it comes
  // before the first flow phase.
  auto r = Delete("t", "r1", "u1");
  ASSERT_FALSE(r);
  ExpectCode(r.error(), errors::ErrNoPerm.Code);
  EXPECT_EQ(Count("t"), 3u);
  EXPECT_TRUE(marking->starts.empty());
  // bulk writes narrow their filter, even an empty one
  auto u = UpdateMany("t", "{}", R"({"flow":9})", "u1");
  ASSERT_TRUE(u) << u.error().Error();
  // The empty filter would match three rows; narrowed to what u1 may edit it matches r3 alone. The
  // bulk delete below narrows in the same way, leaving two rows for root.
  EXPECT_EQ(*u, 1);
  EXPECT_EQ(Count("t", R"({"flow":9})"), 1u);
  auto n = DeleteMany("t", "{}", "u1");
  ASSERT_TRUE(n) << n.error().Error();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(Count("t"), 2u);
  EXPECT_EQ(Count("t", R"({"id":"r3"})"), 0u);
  // the root user is never narrowed
  n = DeleteMany("t", "{}", "root");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
}

TEST_P(BulkWrites, TheEditRuleOnTheCreatorNarrowsEveryWriteRoad) {
  // the rule names the creator as "creatorId": every road must put it in
  // the row store's words
  Define("own", R"({"properties":{"name":{"type":"string"},"n":{"type":"number"},
      "creator":{"type":"object","relateTo":"User"}}})", {},
         R"({"permission":{"edit":{"permissionLimit":["self"]}}})");
  // Two rows belong to u1 and one to root, so a road that lost the rule would touch three rows and
  // one that misread the creator would touch none.
  AddRows("own", {R"({"id":"m1","n":1,"creator":"u1"})", R"({"id":"m2","n":1,"creator":"u1"})",
                  R"({"id":"o1","n":1,"creator":"root"})"});
  auto refused = Delete("own", "o1", "u1");
  ASSERT_FALSE(refused);
  ExpectCode(refused.error(), errors::ErrNoPerm.Code);
  // Bulk writes answer differently from the single delete above: a row the caller may not edit
  // simply fails to match, and the call succeeds with a count of zero.
  auto none = UpdateMany("own", R"({"id":"o1"})", R"({"$inc":{"n":4}})", "u1");
  ASSERT_TRUE(none) << none.error().Error();
  EXPECT_EQ(*none, 0);
  auto inc = UpdateMany("own", "{}", R"({"$inc":{"n":4}})", "u1");
  ASSERT_TRUE(inc) << inc.error().Error();
  EXPECT_EQ(*inc, 2);
  // The increment takes n from 1 to 5 on m1 and m2, while o1 keeps 1.
  EXPECT_EQ(Count("own", R"({"n":5})"), 2u);
  EXPECT_EQ(Count("own", R"({"id":"o1","n":1})"), 1u);
  ASSERT_TRUE(Delete("own", "m1", "u1"));
  auto n = DeleteMany("own", "{}", "u1");
  ASSERT_TRUE(n) << n.error().Error();
  // m1 went with the single delete just before, so m2 is the one row left that u1 may remove.
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(Count("own"), 1u);
  EXPECT_EQ(Count("own", R"({"id":"o1"})"), 1u);
}

TEST_P(BulkWrites, DeleteRemovesTheFilesOfItsAttachments) {
  Define("t", R"({"properties":{"doc":{"type":"object","fieldType":"attachment"},"pics":{"type":"array","fieldType":"attachments"}}})");
  // Attachment values are stored as JSON text in their columns. Of the three addresses in r1 the
  // last climbs out of the project's folder, so two removals are expected and the third address is
  // skipped without failing the delete.
  AddRows("t", {R"({"id":"r1","doc":"{\"url\":\"/files/__project_id__/d/a.pdf\"}",
      "pics":"[{\"response\":{\"url\":\"/__project_id__/p/1.png\"}},{\"url\":\"/__project_id__/../x\"}]"})",
                R"({"id":"r2","doc":"{\"url\":\"/files/__project_id__/d/b.pdf\"}"})"});
  ASSERT_TRUE(Delete("t", "r2"));
  EXPECT_TRUE(files->removed.empty());  // only when asked
  ASSERT_TRUE(Delete("t", "r1", "root", "", "true"));
  // The order in which columns are visited is not part of the expectation, so the paths are sorted
  // first.
  std::sort(files->removed.begin(), files->removed.end());
  ASSERT_EQ(files->removed.size(), 2u);
  EXPECT_EQ(files->removed[0], "d/a.pdf");
  EXPECT_EQ(files->removed[1], "p/1.png");
}

TEST_P(BulkWrites, DeletedDepartmentsLeaveLinksAndDepartmentFields) {
  // The table carries "device" like the one in the first delete test, where the caller's focus
  // mark did go. The kept mark here therefore comes from "dataAuth".
  Define("org", R"({"properties":{"name":{"type":"string"},"tableSetting":{"type":"string"},"tableDataSetting":{"type":"string"}}})",
         {"dataAuth", "device"});
  Define("pumps", R"({"properties":{"name":{"type":"string"},"dept":{"type":"array","relate":{"id":"org"}}}})");
  AddRows("org", {R"({"id":"d1","name":"one","tableSetting":"[{\"id\":\"pumps\"}]",
      "tableDataSetting":"[{\"table\":{\"id\":\"pumps\"},\"selectRecord\":[{\"id\":\"p3\"}]}]"})",
                  R"({"id":"d2","name":"two"})"});
  AddRows("pumps", {R"({"id":"p1","dept":"[\"d1\",\"d2\"]"})", R"({"id":"p2","dept":"[\"d2\"]"})",
                    R"({"id":"p3","dept":"[\"d1\"]"})"});
  // The user is linked to both departments, so the check can tell removal of the deleted
  // department's link from removal of all the user's links.
  std::vector<entitys::UserDept> links(2);
  links[0].UserId = "u1", links[0].DepartmentId = "d1", links[0].TableId = "org";
  links[1].UserId = "u1", links[1].DepartmentId = "d2", links[1].TableId = "org";
  ASSERT_TRUE(reldb::InsertAs(*db, ctx, project, links));
  Focus("org", "d1", "root");

  ASSERT_TRUE(Delete("org", "d1"));
  EXPECT_EQ(Count("user_dept"), 1u);
  EXPECT_EQ(Count("user_dept", R"({"departmentId":"d2"})"), 1u);
  EXPECT_EQ(Count("table_data_focus"), 1u);  // a department-type table keeps focus marks
  // The column holds JSON as text, so Text renders it once more as a quoted string, which is why
  // the expected values below carry escaped quotes.
  auto dept = [&](const std::string& id) { return Text(Stored("pumps", R"({"id":")" + id + R"("})")[0]["dept"]); };
  // Only d1 is taken out: p1 goes from d1 and d2 to d2, p2 is as before, and p3, which had d1
  // alone, ends with an empty list and not with null.
  EXPECT_EQ(dept("p1"), R"("[\"d2\"]")");
  EXPECT_EQ(dept("p2"), R"("[\"d2\"]")");
  EXPECT_EQ(dept("p3"), R"("[]")");
}

TEST_P(BulkWrites, DeletedRowsLeaveTheDepartmentsSelections) {
  Define("org", R"({"properties":{"name":{"type":"string"},"tableSetting":{"type":"string"},"tableDataSetting":{"type":"string"}}})",
         {"dataAuth"});
  Define("pumps", R"({"properties":{"name":{"type":"string"},"dept":{"type":"array","relate":{"id":"org"}}}})");
  // The three settings cover the cases: d1 selects p1 alone and also has an entry for another
  // table with the same row id, d2 selects p1 beside p2, and d3 does not select p1.
  AddRows("org", {R"({"id":"d1","tableDataSetting":"[{\"table\":{\"id\":\"pumps\"},\"selectRecord\":[{\"id\":\"p1\"}]},{\"table\":{\"id\":\"other\"},\"selectRecord\":[{\"id\":\"p1\"}]}]"})",
                  R"({"id":"d2","tableDataSetting":"[{\"table\":{\"id\":\"pumps\"},\"selectRecord\":[{\"id\":\"p1\"},{\"id\":\"p2\"}]}]"})",
                  R"({"id":"d3","tableDataSetting":"[{\"table\":{\"id\":\"pumps\"},\"selectRecord\":[{\"id\":\"p2\"}]}]"})"});
  AddRows("pumps", {R"({"id":"p1","dept":"[\"d1\"]"})", R"({"id":"p2"})"});
  ASSERT_TRUE(Delete("pumps", "p1"));
  auto setting = [&](const std::string& id) {
    return Text(Stored("org", R"({"id":")" + id + R"("})")[0]["tableDataSetting"]);
  };
  // the entry whose only selection went disappears; other tables' entries stay
  EXPECT_EQ(setting("d1"), R"("[{\"selectRecord\":[{\"id\":\"p1\"}],\"table\":{\"id\":\"other\"}}]")");
  EXPECT_EQ(setting("d2"), R"("[{\"selectRecord\":[{\"id\":\"p2\"}],\"table\":{\"id\":\"pumps\"}}]")");
  EXPECT_EQ(setting("d3"), R"("[{\"table\":{\"id\":\"pumps\"},\"selectRecord\":[{\"id\":\"p2\"}]}]")");  // unchanged, unwritten
}

TEST_P(BulkWrites, DeleteManyRemovesTheSelectedRowsAndTheirSideRows) {
  Define("dev", R"({"properties":{"kind":{"type":"string"},"n":{"type":"number"}}})", {"device"});
  AddRows("dev", {R"({"id":"a1","kind":"a","n":1})", R"({"id":"a2","kind":"a","n":2})", R"({"id":"b1","kind":"b","n":3})"});
  // Each row gets one link, one record and one focus mark of root, so after removing two of the
  // three rows every side table should be down to one of these.
  for (const char* id : {"a1", "a2", "b1"}) {
    Link("dev", id, "parent", "p");
    Record("table_record", "dev", id);
    Focus("dev", id, "root");
  }
  Focus("dev", "a1", "u1");
  auto n = DeleteMany("dev", R"({"kind":"a"})");
  ASSERT_TRUE(n) << n.error().Error();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(Count("dev"), 1u);
  EXPECT_EQ(Count("table_record_schema"), 1u);
  EXPECT_EQ(Count("table_record"), 1u);
  EXPECT_EQ(Count("table_data_focus", R"({"userId":"root"})"), 1u);
  EXPECT_EQ(Count("table_data_focus", R"({"userId":"u1"})"), 1u);  // others' marks stay
  // Unlike the single delete, the bulk delete sends no message and starts no flow.
  EXPECT_TRUE(mq->sent.empty());
  EXPECT_TRUE(marking->starts.empty());

  // nothing matched: nothing removed, also in the side tables
  n = DeleteMany("dev", R"({"kind":"zzz"})");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  // With no row matched the list of ids is empty, and that must not be taken as no condition at
  // all: the record of b1 is still there.
  EXPECT_EQ(Count("table_record"), 1u);
  // an unreadable time refuses before anything is removed
  n = DeleteMany("dev", R"({"createTime":{"$gt":"never"}})");
  ASSERT_FALSE(n);
  ExpectCode(n.error(), kCodeTimeCondition);
  EXPECT_EQ(Count("dev"), 1u);
  // an empty filter is every row
  n = DeleteMany("dev", "{}");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(Count("dev"), 0u);
  EXPECT_EQ(Count("table_record"), 0u);

  auto gone = DeleteMany("nosuch", "{}");
  ASSERT_FALSE(gone);
  ExpectCode(gone.error(), model::kCodeTableNotFound);
  // Drop answers an undefined table with the same code as the bulk delete, and succeeds on a
  // defined table even when its rows are gone.
  auto drop = bulk->Drop(caller, "nosuch");
  ASSERT_FALSE(drop);
  ExpectCode(drop.error(), model::kCodeTableNotFound);
  EXPECT_TRUE(bulk->Drop(caller, "dev"));
}

TEST_P(BulkWrites, DeleteManyOfArchivesAndLimits) {
  Define("t", R"({"properties":{"n":{"type":"number"}}})");
  AddRows("t", {R"({"id":"r1","n":1})", R"({"id":"r2","n":2})", R"({"id":"r3","n":3})"});
  Tables("t", R"({"properties":{"n":{"type":"number"}}})");
  AddRows("t_@archive", {R"({"id":"r1","n":1})"});
  Record("table_record", "t", "r1");
  Record("table_record_archive", "t", "r1");
  Link("t", "r1", "parent", "p");
  // Here the archive is chosen by its suffixed name, not by a switch. The records are cleaned in
  // the archive's record table and the live record of the same row stays.
  auto n = DeleteMany("t_@archive", "{}");
  ASSERT_TRUE(n) << n.error().Error();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(Count("table_record_archive"), 0u);
  EXPECT_EQ(Count("table_record_schema"), 0u);  // links go for archives too
  EXPECT_EQ(Count("table_record"), 1u);
  EXPECT_EQ(Count("t"), 3u);

  caller.UserID = "root";
  reldb::QueryOption q;
  // The helper takes a filter alone, so this call is made directly. The limit applies after the
  // sort: with n descending the first row is r3, and r1 and r2 remain.
  q.Limit = 1;
  q.Sort["n"] = -1;
  auto one = bulk->DeleteMany(caller, "t", q);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, 1);
  EXPECT_EQ(Count("t", R"({"id":"r3"})"), 0u);
  // The filter uses the outside name _id, which only matches because the delete rewrites it to id
  // first.
  n = DeleteMany("t", R"({"_id":"r1"})");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(Count("t"), 1u);
}

TEST_P(BulkWrites, ReplaceAllDeletesAndSavesInOneTransaction) {
  Define("t", R"({"properties":{"n":{"type":"number"}}})");
  AddRows("t", {R"({"id":"old1","n":1})", R"({"id":"old2","n":2})"});
  reldb::QueryOption all;
  // Preparing does the checks and returns a step that still needs a transaction. This one is run
  // twice below, first in the transaction that rolls back and then in the one that commits.
  auto del = bulk->PrepareDeleteMany(caller, "t", all);
  ASSERT_TRUE(del);
  auto in = Input("t");
  in.Docs = {Obj(R"({"id":"new1","n":5})"), Obj(R"({"id":"new1","n":6})")};  // the second fails the insert
  auto save = bulk->PrepareSaveMany(caller, in);
  ASSERT_TRUE(save) << save.error().Error();
  // NB_TRY returns the error from the callback, and a failed callback makes the whole transaction
  // roll back. The delete had already succeeded inside it, so the two old rows coming back prove
  // that both steps share one transaction.
  auto r = bulk->InTransaction(caller, [&](reldb::Tx& tx) -> errors::Result<void> {
    NB_TRY((*del)(tx));
    NB_TRY((*save)(tx));
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(Count("t"), 2u);  // nothing of either step stays

  in.Docs = {Obj(R"({"id":"new1","n":5})")};
  save = bulk->PrepareSaveMany(caller, in);
  ASSERT_TRUE(save);
  // The saved batch is carried out of the callback because its follow-up work must wait until the
  // commit has succeeded. Running AfterCommit inside the callback would log rows that a failed
  // commit takes back.
  std::optional<RowBulk::SavedBatch> saved;
  r = bulk->InTransaction(caller, [&](reldb::Tx& tx) -> errors::Result<void> {
    NB_TRY((*del)(tx));
    auto s = (*save)(tx);
    NB_TRY(s);
    saved = std::move(*s);
    return {};
  });
  ASSERT_TRUE(r) << r.error().Error();
  EXPECT_TRUE(mq->On("logHandle").empty());  // nothing follows before the commit is known
  ASSERT_TRUE(saved->AfterCommit());
  EXPECT_EQ(mq->On("logHandle").size(), 1u);
  auto rows = Stored("t");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["id"], json::Value("new1"));
}

// Each row's log holds the row as its message carries it, less its
// password members, and is named by its name: plain rows, rows with
// passwords and rows only the whole form can write alike.
TEST_P(BulkWrites, SaveManyLogsEachRowAsItsMessageSaysWithoutPasswords) {
  Define("pw", R"({"properties":{"name":{"type":"string"},"n":{"type":"number"}}})");
  // The rows are chosen to differ in form: an escaped character and a nested list, passwords at
  // the top and one level down, a negative zero, and a row without a name.
  auto r = SaveMany("pw", R"([{"id":"a","name":"A","n":1,"l":[{"k":"v"}],"t":"x\u00e9"},
                              {"id":"b","name":"B","password":"s","o":{"old_password":"t","keep":1}},
                              {"id":"c","name":"C","z":-0.0},
                              {"id":"d","n":25}])");
  ASSERT_TRUE(r) << r.error().Error();
  auto logs = mq->On("logHandle");
  auto rows = mq->On("tabledata");
  ASSERT_EQ(logs.size(), 4u);
  ASSERT_EQ(rows.size(), 4u);
  // The log and the row message are paired by index, so this also requires both to be sent in the
  // order of the rows.
  for (std::size_t k = 0; k < logs.size(); ++k) {
    json::Value log = J(logs[k].payload);
    json::Value row = J(rows[k].payload);
    ASSERT_TRUE(row.find("id")) << rows[k].payload;  // the data below holds it too
    // Row d has no name. An absent name and an empty one count as equal on either side, so the
    // check does not depend on how the log leaves it out.
    const json::Value* name = row.find("name");
    const json::Value* logged = log.find("dataTmpName");
    EXPECT_EQ(logged ? *logged : json::Value(""), name ? *name : json::Value("")) << k;
    json::Value stripped = row;
    StripPasswords(stripped);
    EXPECT_EQ(log["data"], stripped) << k;
  }
  // the row's message keeps what its log leaves out
  EXPECT_TRUE(J(rows[1].payload).find("password"));
  EXPECT_FALSE(J(logs[1].payload)["data"].find("password"));
  // Members are stripped at depth as well: old_password goes from the nested object while its
  // neighbour keep stays.
  EXPECT_EQ(J(logs[1].payload)["data"]["o"], J(R"({"keep":1})"));
}

TEST_P(BulkWrites, SaveManyCleansIdsAndKeysAndWritesSideRowsTogether) {
  Define("dev", R"({"properties":{"abc":{"type":"number"},"name":{"type":"string"},"up":{"type":"object","relate":{"id":"parent"}}}})",
         {"device"});
  // The first row needs cleaning: 12.9 is cut to the id "12" and the key "a b#c" loses its space
  // and its hash sign to become the column abc. The second has no id and must be given one, 24
  // characters long.
  auto r = SaveMany("dev", R"([{"id":12.9,"a b#c":1,"up":"p1","_settings":{"device":{"k":1}}},{"name":"x","focus":true}])");
  ASSERT_TRUE(r) << r.error().Error();
  const json::Value& ids = (*r)["InsertedIDs"];
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[std::size_t{0}], json::Value("12"));
  const std::string* fresh = ids[std::size_t{1}].if_string();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->size(), 24u);
  auto row = Stored("dev", R"({"id":"12"})");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0]["abc"].get_number(), 1.0);
  EXPECT_EQ(Count("table_record"), 2u);
  EXPECT_EQ(Count("table_record_schema", R"({"tableDataId":"12","tableDataParentId":"p1"})"), 1u);
  // Each row of this device table has a focus mark, although only the second document asks for
  // one.
  EXPECT_EQ(Count("table_data_focus"), 2u);
  // one log per row, two flows per row once the background runs
  EXPECT_EQ(mq->On("logHandle").size(), 2u);
  // Two rows with two flows each make four tasks. Saves have no first phase, so starts is empty
  // until RunAll.
  ASSERT_EQ(background->tasks.size(), 4u);
  background->RunAll();
  EXPECT_EQ(marking->starts[0].row.at("extFlowType"), json::Value("工作表记录增加"));
  EXPECT_EQ(marking->starts[1].row.at("extFlowType"), json::Value("新增或更新记录时"));
  EXPECT_EQ(marking->starts[0].op, "add");

  // an archive copy: rows only
  auto in = Input("dev_@archive");
  // The copy goes in by the suffixed table name, with the archive switch and as a service call.
  // The counts that follow equal those from before the call, which shows that it adds no record,
  // focus mark or log.
  in.Archive = "true";
  in.RequestType = caller.RequestType = "service";
  in.Docs = {Obj(R"({"id":"z1","name":"old"})")};
  ASSERT_TRUE(bulk->SaveMany(caller, in));
  caller.RequestType = "user";
  EXPECT_EQ(Count("dev_@archive"), 1u);
  EXPECT_EQ(Count("table_record"), 2u);
  EXPECT_EQ(Count("table_data_focus"), 2u);
  EXPECT_EQ(mq->On("logHandle").size(), 2u);  // a service call logs nothing

  auto empty = SaveMany("dev", "[]");
  ASSERT_TRUE(empty);
  EXPECT_EQ(Text(*empty), R"({"InsertedIDs":[]})");
}

TEST_P(BulkWrites, SaveManyRefusesTheWholeBatch) {
  Define("t", R"({"properties":{"code":{"type":"string","unique":true,"title":"编码"}}})");
  AddRows("t", {R"({"id":"r0","code":"taken"})"});
  // A case is a batch and the code it must be refused with. The codes tell apart who refused: the
  // checks made beforehand or the store inside the transaction.
  struct Case {
    const char* docs;
    std::int64_t code;
  };
  const Case cases[] = {
      {R"([{"id":"x"},{"id":"x"}])", model::kCodeTransaction},     // the store refuses the second
      {R"([{"id":"a","code":"c1"},{"id":"b","code":"c1"}])", model::kCodeValueTaken},  // repeated in the batch
      {R"([{"id":"a","code":"taken"}])", model::kCodeValueTaken},  // held by a stored row
      {R"([{"id":"a/b"}])", model::kCodeRowIDBlank},               // a topic separator in an id
  };
  for (const auto& c : cases) {
    auto r = SaveMany("t", c.docs);
    ASSERT_FALSE(r) << c.docs;
    ExpectCode(r.error(), c.code);
    // The stored row r0 stays the only one. This matters most for batches whose first row is fine
    // by itself, because that row must not remain either.
    EXPECT_EQ(Count("t"), 1u) << c.docs;
  }
  EXPECT_TRUE(mq->sent.empty());

  // a caller the add rules do not admit, and a definition whose creator is gone
  AddUser("u2");
  Define("guarded", R"({"properties":{}})", {}, R"({"permission":{"add":{"permissionLimit":["self"]}},"creator":"u1"})");
  // The table's creator is u1 and adding is limited to "self", so u2 is turned away with an error
  // and a message for the user.
  auto refused = SaveMany("guarded", R"([{"id":"a"},{"id":"b"}])", "u2");
  ASSERT_FALSE(refused);
  ExpectCode(refused.error(), kCodeAddRefused);
  EXPECT_EQ(refused.error().Message, "当前用户不能进行添加操作");
  Define("orphan", R"({"properties":{}})", {}, R"({"permission":{"add":{"permissionLimit":["self"]}},"creator":"gone"})");
  auto none = SaveMany("orphan", R"([{"id":"a"}])", "u1");
  // When the definition's creator no longer exists the call succeeds and says addPermission false
  // in its value, with nothing saved. A caller that looks only at the result's success would take
  // this for a save.
  ASSERT_TRUE(none) << none.error().Error();
  EXPECT_EQ(Text(*none), R"({"addPermission":false})");
  EXPECT_EQ(Count("orphan"), 0u);
}

TEST_P(BulkWrites, SaveManyNumbersFromTheRowCount) {
  // The rule counts in steps of one from one and pads to three digits. With two rows already
  // stored the batch starts at 003 and goes on within itself, though none of its rows is stored
  // while it is numbered.
  Define("t", R"({"properties":{"no":{"type":"string","config":"编号","serialRules":[{"type":"num","num":{"orderType":"linear","bitNum":3,"startNum":1,"stepNum":1}}]}}})");
  AddRows("t", {R"({"id":"r0"})", R"({"id":"r1"})"});
  ASSERT_TRUE(SaveMany("t", R"([{"id":"a"},{"id":"b"},{"id":"c"}])"));
  // The first element fixes the pair type of the list; the braced ones after it are converted to
  // that type.
  for (auto [id, no] : {std::pair{"a", "003"}, {"b", "004"}, {"c", "005"}})
    EXPECT_EQ(Stored("t", R"({"id":")" + std::string(id) + R"("})")[0]["no"], json::Value(no)) << id;
  // The width is given as text here and not as a number. Such a rule refuses the save rather than
  // numbering with some default.
  Define("bad", R"({"properties":{"no":{"type":"string","config":"编号","serialRules":[{"type":"num","num":{"orderType":"linear","bitNum":"3"}}]}}})");
  auto r = SaveMany("bad", R"([{"id":"a"}])");
  ASSERT_FALSE(r);
  ExpectCode(r.error(), 123456789);
}

TEST_P(BulkWrites, UpdateManyWritesEachMatchedRow) {
  // The flow column is marked metricStore, which is what makes an update of it publish on "data".
  // The serial column fills in numbers though the update does not mention it.
  Define("t", R"({"properties":{"kind":{"type":"string"},"flow":{"type":"number","metricStore":true},
      "modifyUser":{"type":"string"},"no":{"type":"string","config":"编号","serialRules":[{"type":"num","num":{"orderType":"linear","bitNum":2,"startNum":1,"stepNum":1}}]}}})");
  AddRows("t", {R"({"id":"a1","kind":"a"})", R"({"id":"a2","kind":"a"})", R"({"id":"a3","kind":"a"})",
                R"({"id":"b1","kind":"b"})"});
  auto n = UpdateMany("t", R"({"kind":"a"})", R"({"flow":1})", "root");
  ASSERT_TRUE(n) << n.error().Error();
  EXPECT_EQ(*n, 3);
  std::set<std::string> serials;
  for (const auto& row : Stored("t", R"({"kind":"a"})")) {
    EXPECT_EQ(row.at("flow").get_number(), 1.0);
    EXPECT_EQ(row.at("modifyUser"), json::Value("root"));
    serials.insert(*row.at("no").if_string());
  }
  // Four rows are stored, so the first new number is 05. A set would shrink if two rows shared a
  // number, so equality with three values also proves they are distinct.
  EXPECT_EQ(serials, (std::set<std::string>{"05", "06", "07"}));  // each row its own number
  EXPECT_FALSE(Stored("t", R"({"id":"b1"})")[0].at("flow").get_number());
  // One message goes out per written row and none to the log, unlike a bulk save.
  EXPECT_EQ(mq->On("data").size(), 3u);
  EXPECT_TRUE(mq->On("logHandle").empty());
  // Three written rows with two flows each.
  ASSERT_EQ(background->tasks.size(), 6u);
  background->RunAll();
  EXPECT_EQ(marking->starts[0].row.at("extFlowType"), json::Value("工作表记录修改"));
  EXPECT_EQ(marking->starts[0].row.at("kind"), json::Value("a"));  // the old row under the document
  EXPECT_EQ(marking->starts[0].row.at("_table"), json::Value("t"));

}

// One value for a unique column cannot be given to two rows, even though no stored row holds it
// yet. The same document is accepted once the filter matches a single row.
TEST_P(BulkWrites, UpdateManyRefusesAUniqueValueForSeveralRows) {
  Define("t", R"({"properties":{"kind":{"type":"string"},"code":{"type":"string","unique":true,"title":"编码"}}})");
  AddRows("t", {R"({"id":"a1","kind":"a"})", R"({"id":"a2","kind":"a"})"});
  auto n = UpdateMany("t", R"({"kind":"a"})", R"({"code":"same"})");
  ASSERT_FALSE(n);
  ExpectCode(n.error(), model::kCodeValueTaken);
  EXPECT_EQ(Count("t", R"({"code":"same"})"), 0u);
  n = UpdateMany("t", R"({"id":"a1"})", R"({"code":"same"})");
  ASSERT_TRUE(n) << n.error().Error();
  EXPECT_EQ(Count("t", R"({"code":"same"})"), 1u);
}

TEST_P(BulkWrites, UpdateManyReplacesOnlyTheLinksOfTheRelationsItNames) {
  Define("t", R"({"properties":{"kind":{"type":"string"},"up":{"type":"object","relate":{"id":"pa"}},
      "side":{"type":"object","relate":{"id":"pb"}}}})");
  AddRows("t", {R"({"id":"r1","kind":"a"})"});
  Link("t", "r1", "pa", "x");
  Link("t", "r1", "pb", "y");
  ASSERT_TRUE(UpdateMany("t", R"({"kind":"a"})", R"({"up":"z"})"));
  EXPECT_EQ(Count("table_record_schema", R"({"tableParentId":"pa","tableDataParentId":"z"})"), 1u);
  // The count without the parent's id shows that the old link to x was replaced and not joined by
  // the new one. The relation "side" is not in the document, so its link to y stays.
  EXPECT_EQ(Count("table_record_schema", R"({"tableParentId":"pa"})"), 1u);
  EXPECT_EQ(Count("table_record_schema", R"({"tableParentId":"pb","tableDataParentId":"y"})"), 1u);
}

TEST_P(BulkWrites, IncrementsAddInTheDatabase) {
  Define("t", R"({"properties":{"kind":{"type":"string"},"n":{"type":"number","metricStore":true},
      "at":{"type":"string","format":"datetime"},"rel":{"type":"array","relateTo":"User"}}})");
  AddRows("t", {R"({"id":"r1","kind":"a","n":3,"rel":"[\"a\",\"b\"]"})"});
  auto n = UpdateMany("t", R"({"id":"r1"})", R"({"$inc":{"n":2}})");
  ASSERT_TRUE(n) << n.error().Error();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(Stored("t")[0]["n"].get_number(), 5.0);
  auto sent = mq->On("data");
  ASSERT_EQ(sent.size(), 1u);
  // The message carries the value after the addition, 3 plus 2, and not the amount added.
  EXPECT_NE(sent[0].payload.find(R"("fields":{"n":5)"), std::string::npos) << sent[0].payload;

  // special entries: ids out of a list, seconds onto a time; nothing else
  n = UpdateMany("t", R"({"id":"r1"})", R"({"$inc":{"_specialdec_rel":[{"id":"a"}]}})");
  ASSERT_TRUE(n) << n.error().Error();
  EXPECT_EQ(Stored("t")[0]["rel"], json::Value(R"(["b"])"));
  // List elements may be objects with an id or bare ids. An id is added once even if it is given
  // twice, and b, already in the list, is not repeated, so the list grows from b to b and c.
  n = UpdateMany("t", R"({"id":"r1"})", R"({"$inc":{"_specialinc_rel":[{"id":"c"},"c","b"]}})");
  ASSERT_TRUE(n);
  EXPECT_EQ(Stored("t")[0]["rel"], json::Value(R"(["b","c"])"));
  // On a time column the amount is a number of seconds, so a word is refused with an error that
  // speaks of the special value.
  auto bad = UpdateMany("t", R"({"id":"r1"})", R"({"$inc":{"_specialinc_at":"soon"}})");
  ASSERT_FALSE(bad) << Text(Stored("t")[0]);
  EXPECT_NE(bad.error().Error().find("特殊修改值"), std::string::npos) << bad.error().Error();

  // a null column refuses the increment and writes nothing
  AddRows("t", {R"({"id":"r2","kind":"b"})"});
  // The plain column kind stands in the same document as the failing increment. The row still
  // being found under kind b shows that neither part was written.
  n = UpdateMany("t", R"({"kind":"b"})", R"({"$inc":{"n":1},"kind":"changed"})");
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().Error().find("该字段值为空"), std::string::npos) << n.error().Error();
  EXPECT_EQ(Count("t", R"({"kind":"b"})"), 1u);
}

TEST_P(BulkWrites, ARefusedIncrementMovesNoColumn) {
  // i2's n is NULL: every form that adds to n is refused, and nothing the
  // same request names moves, on any row, special entries included
  Define("TI", R"({"properties":{"kind":{"type":"string"},"n":{"type":"number"},
      "t":{"type":"string","format":"datetime"},"rel":{"type":"array","relateTo":"User"}}})",
         {"device"});
  auto t0 = service::util::timex::MakeTime(2024, 5, 6, 10, 0, 0, 0, service::util::timex::Zone::Local());
  service::reldb::Rows list(2);
  list[0] = Obj(R"({"id":"i1","kind":"a","n":1,"rel":"[\"x\"]"})");
  // The time is set as a time value after parsing, because JSON text could only have given a
  // string.
  list[0]["t"] = json::Value(t0);
  list[1] = Obj(R"({"id":"i2","kind":"a","rel":"[\"x\"]"})");
  list[1]["t"] = json::Value(t0);
  ASSERT_TRUE(db->Insert(ctx, project, "TI", list, {}));
  // Gives the record table a device column, so that a record can hold a member for the
  // "_settings,device" increment to act on. The one written below has a text as its count, which
  // cannot be added to.
  entitys::TableSchema withDevice;
  withDevice.Function = std::vector<std::string>{"device"};
  ASSERT_TRUE(defs->ChangeTableRecordStruct(project, "table_record", withDevice));
  service::reldb::Rows recs{Obj(R"({"id":"rec1","tableInfo":"TI","tableData":"i1","device":"{\"count\":\"many\"}"})")};
  auto rec = db->Insert(ctx, project, "table_record", recs, {});
  ASSERT_TRUE(rec) << rec.error().Error();
  // every row of a table, as text
  auto all = [&](const std::string& table) {
    json::Array out;
    for (auto& r : Stored(table)) out.push_back(json::Value::Object(std::move(r)));
    return Text(json::Value::List(std::move(out)));
  };
  // Both tables are kept as text, and each refused case must leave them identical, so a change in
  // any column of any row is noticed and not just in those a case names.
  const std::string before = all("TI"), records = all("table_record");
  // If the record's device value were missing from the snapshot, the later comparisons of this
  // table would pass without proving anything.
  ASSERT_NE(records.find("many"), std::string::npos) << records;
  struct Case {
    const char* name;
    const char* doc;
    const char* text;  // what the refusal says
  };
  // Each case pairs a step that could succeed alone with one that must fail, in varying order.
  // This catches an implementation that applies the steps one by one and stops at the failure.
  const std::vector<Case> cases = {
      {"a time step beside a null", R"({"$inc":{"n":1,"_specialinc_t":60}})", "该字段值为空"},
      {"a list step beside a null", R"({"$inc":{"_specialinc_rel":["y"],"n":1},"kind":"b"})", "该字段值为空"},
      {"a time step and a bad time amount", R"({"$inc":{"_specialdec_t":"soon","n":1}})", "特殊修改值"},
      {"an amount that is no number", R"({"$inc":{"_specialinc_t":60,"n":"many"}})", ""},
      {"a record member that is no number", R"({"$inc":{"_specialinc_t":60,"_settings,device":{"count":1}}})",
       "该字段不是数字"},
  };
  for (const auto& c : cases) {
    // The empty filter matches both rows. The null is in i2 alone, so i1 would move if rows were
    // handled separately.
    auto n = UpdateMany("TI", "{}", c.doc);
    ASSERT_FALSE(n) << c.name;
    EXPECT_NE(n.error().Error().find(c.text), std::string::npos) << c.name << ": " << n.error().Error();
    EXPECT_EQ(all("TI"), before) << c.name;
    EXPECT_EQ(all("table_record"), records) << c.name;
  }
  EXPECT_TRUE(mq->On("data").empty()) << "a refused increment publishes nothing";
  // the null check answers as the increment's transaction does
  auto n = UpdateMany("TI", "{}", R"({"$inc":{"n":1,"_specialinc_t":60}})");
  ASSERT_FALSE(n);
  ExpectCode(n.error(), model::kCodeTransaction);
  // without the null row the same request moves both columns of i1
  n = UpdateMany("TI", R"({"id":"i1"})", R"({"$inc":{"n":1,"_specialinc_t":60}})");
  ASSERT_TRUE(n) << n.error().Error();
  auto one = Stored("TI", R"({"id":"i1"})");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["n"].get_number(), 2.0);
  const json::Time* moved = one[0]["t"].if_time();
  ASSERT_TRUE(moved) << Text(one[0]["t"]);
  EXPECT_EQ(moved->Unix(), t0.Unix() + 60);
}

TEST_P(BulkWrites, SpecialIncreaseOfATime) {
  Define("t", R"({"properties":{"at":{"type":"string","format":"datetime"}}})");
  // The stored time has half a second on purpose. An hour is added and the result must be 11:00:00
  // exactly, so the step works in whole seconds and drops the fraction.
  auto t0 = service::util::timex::MakeTime(2024, 5, 6, 10, 0, 0, 500'000'000, service::util::timex::Zone::Local());
  service::reldb::Rows list(1);
  list[0]["id"] = json::Value("r1");
  list[0]["at"] = json::Value(t0);
  ASSERT_TRUE(db->Insert(ctx, project, "t", list, {}));
  auto n = UpdateMany("t", R"({"id":"r1"})", R"({"$inc":{"_specialinc_at":3600}})");
  ASSERT_TRUE(n) << n.error().Error();
  auto stored = Stored("t")[0]["at"];
  auto want = service::util::timex::MakeTime(2024, 5, 6, 11, 0, 0, 0, service::util::timex::Zone::Local());
  const json::Time* got = stored.if_time();
  // A store that gave the column back as something other than a time would make this pointer null,
  // so that case is reported with the stored value instead of being dereferenced.
  if (got) {
    EXPECT_EQ(got->Unix(), want.Unix());
    EXPECT_EQ(got->UnixNano() % 1'000'000'000, 0);
  } else {
    ADD_FAILURE() << Text(stored);
  }
}

TEST_P(BulkWrites, ConcurrentIncrementsLoseNone) {
  Define("t", R"({"properties":{"n":{"type":"number"}}})");
  AddRows("t", {R"({"id":"r1","n":0})"});
  // Twenty threads each add one to the same row. If the update read the number, added to it and
  // wrote it back, two threads could read the same value and the total would fall short of 20.
  std::vector<std::thread> workers;
  std::atomic<int> failed{0};
  for (int i = 0; i < 20; ++i)
    workers.emplace_back([&] {
      // Each thread works on its own copy of the caller and builds its input by hand. The Input
      // helper writes to the shared caller and would be a data race here.
      Caller mine = caller;
      mine.UserID = "root";
      entity::InputParam in;
      in.ProjectID = project;
      in.UserID = "root";
      in.TableId = "t";
      reldb::QueryOption q;
      q.Filter = Obj(R"({"id":"r1"})");
      in.SetQuery(q);
      in.Doc = Obj(R"({"$inc":{"n":1}})");
      if (!bulk->UpdateMany(mine, in)) ++failed;
    });
  // All threads are joined before the counter and the row are read; a std::thread destroyed while
  // still joinable would end the program.
  for (auto& w : workers) w.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(Stored("t")[0]["n"].get_number(), 20.0);
}

// The store whose transactions refuse to write one row of one table, for
// a failure in the middle of a bulk update.
class FailingTx final : public reldb::Tx {
 public:
  // Holds the real transaction by reference, so the wrapper must not outlive the callback it is
  // passed to.
  FailingTx(reldb::Tx& tx, std::string table, std::string id) : tx_(tx), table_(std::move(table)), id_(std::move(id)) {}
  std::string_view Dialect() const override { return tx_.Dialect(); }
  errors::Result<std::int64_t> Count(const reldb::Ctx& x, std::string_view p, std::string_view t, reldb::QueryOption q,
                                     const reldb::Layout& l) override {
    return tx_.Count(x, p, t, std::move(q), l);
  }
  errors::Result<void> FindByID(const reldb::Ctx& x, std::string_view p, std::string_view t, const json::Value& id,
                                reldb::Row& r, const reldb::Layout& l) override {
    return tx_.FindByID(x, p, t, id, r, l);
  }
  errors::Result<std::int64_t> FindMany(const reldb::Ctx& x, std::string_view p, std::string_view t,
                                        reldb::QueryOption q, reldb::ResultSet& r, const reldb::Layout& l) override {
    return tx_.FindMany(x, p, t, std::move(q), r, l);
  }
  errors::Result<std::int64_t> FindManyTable(const reldb::Ctx& x, std::string_view p, std::string_view t,
                                             reldb::QueryOption q, reldb::ResultSet& r, const json::Map& c,
                                             const reldb::Layout& l) override {
    return tx_.FindManyTable(x, p, t, std::move(q), r, c, l);
  }
  errors::Result<std::int64_t> Insert(const reldb::Ctx& x, std::string_view p, std::string_view t, reldb::Rows& r,
                                      const reldb::Layout& l) override {
    return tx_.Insert(x, p, t, r, l);
  }
  errors::Result<std::int64_t> UpdateByID(const reldb::Ctx& x, std::string_view p, std::string_view t,
                                          const json::Value& id, const reldb::Row& r, const reldb::Layout& l,
                                          const reldb::Columns& w) override {
    // The one place where the wrapper differs from the real transaction: an update by id of the
    // chosen row. Bulk forms pass through, so the failure is met only by code that writes row by
    // row, and the id must arrive as a string value to match.
    if (t == table_ && id == json::Value(id_)) return errors::Err(errors::Plain("refused by the test"));
    return tx_.UpdateByID(x, p, t, id, r, l, w);
  }
  errors::Result<std::int64_t> UpdateMany(const reldb::Ctx& x, std::string_view p, std::string_view t,
                                          reldb::QueryOption q, const reldb::Row& r, const reldb::Layout& l,
                                          const reldb::Columns& w) override {
    return tx_.UpdateMany(x, p, t, std::move(q), r, l, w);
  }
  errors::Result<std::int64_t> ReplaceByID(const reldb::Ctx& x, std::string_view p, std::string_view t,
                                           const json::Value& id, reldb::Row& r, const reldb::Layout& l) override {
    return tx_.ReplaceByID(x, p, t, id, r, l);
  }
  errors::Result<std::int64_t> ReplaceMany(const reldb::Ctx& x, std::string_view p, std::string_view t,
                                           reldb::QueryOption q, reldb::Row& r, const reldb::Layout& l) override {
    return tx_.ReplaceMany(x, p, t, std::move(q), r, l);
  }
  errors::Result<void> DeleteByID(const reldb::Ctx& x, std::string_view p, std::string_view t,
                                  const json::Value& id) override {
    return tx_.DeleteByID(x, p, t, id);
  }
  errors::Result<std::int64_t> DeleteMany(const reldb::Ctx& x, std::string_view p, std::string_view t,
                                          reldb::QueryOption q) override {
    return tx_.DeleteMany(x, p, t, std::move(q));
  }
  errors::Result<void> UpdateTable(const reldb::Ctx& x, std::string_view d, std::string_view t,
                                   const reldb::Layout& l) override {
    return tx_.UpdateTable(x, d, t, l);
  }

 private:
  reldb::Tx& tx_;
  std::string table_, id_;
};

// Wraps a client and forwards to it, replacing the transaction handed to callbacks. UpdateByID on
// the store itself is not refused, so only writes made inside a transaction meet the failure.
class FailingStore final : public reldb::Store {
 public:
  FailingStore(std::shared_ptr<reldb::DBClient> c, std::string table, std::string id)
      : c_(std::move(c)), table_(std::move(table)), id_(std::move(id)) {}
  std::string_view Dialect() const override { return c_->Dialect(); }
  errors::Result<std::int64_t> Count(const reldb::Ctx& x, std::string_view p, std::string_view t, reldb::QueryOption q,
                                     const reldb::Layout& l) override {
    return c_->Count(x, p, t, std::move(q), l);
  }
  errors::Result<void> FindByID(const reldb::Ctx& x, std::string_view p, std::string_view t, const json::Value& id,
                                reldb::Row& r, const reldb::Layout& l) override {
    return c_->FindByID(x, p, t, id, r, l);
  }
  errors::Result<std::int64_t> FindMany(const reldb::Ctx& x, std::string_view p, std::string_view t,
                                        reldb::QueryOption q, reldb::ResultSet& r, const reldb::Layout& l) override {
    return c_->FindMany(x, p, t, std::move(q), r, l);
  }
  errors::Result<std::int64_t> FindManyTable(const reldb::Ctx& x, std::string_view p, std::string_view t,
                                             reldb::QueryOption q, reldb::ResultSet& r, const json::Map& c,
                                             const reldb::Layout& l) override {
    return c_->FindManyTable(x, p, t, std::move(q), r, c, l);
  }
  errors::Result<std::int64_t> Insert(const reldb::Ctx& x, std::string_view p, std::string_view t, reldb::Rows& r,
                                      const reldb::Layout& l) override {
    return c_->Insert(x, p, t, r, l);
  }
  errors::Result<std::int64_t> UpdateByID(const reldb::Ctx& x, std::string_view p, std::string_view t,
                                          const json::Value& id, const reldb::Row& r, const reldb::Layout& l,
                                          const reldb::Columns& w) override {
    return c_->UpdateByID(x, p, t, id, r, l, w);
  }
  errors::Result<std::int64_t> UpdateMany(const reldb::Ctx& x, std::string_view p, std::string_view t,
                                          reldb::QueryOption q, const reldb::Row& r, const reldb::Layout& l,
                                          const reldb::Columns& w) override {
    return c_->UpdateMany(x, p, t, std::move(q), r, l, w);
  }
  errors::Result<std::int64_t> ReplaceByID(const reldb::Ctx& x, std::string_view p, std::string_view t,
                                           const json::Value& id, reldb::Row& r, const reldb::Layout& l) override {
    return c_->ReplaceByID(x, p, t, id, r, l);
  }
  errors::Result<std::int64_t> ReplaceMany(const reldb::Ctx& x, std::string_view p, std::string_view t,
                                           reldb::QueryOption q, reldb::Row& r, const reldb::Layout& l) override {
    return c_->ReplaceMany(x, p, t, std::move(q), r, l);
  }
  errors::Result<void> DeleteByID(const reldb::Ctx& x, std::string_view p, std::string_view t,
                                  const json::Value& id) override {
    return c_->DeleteByID(x, p, t, id);
  }
  errors::Result<std::int64_t> DeleteMany(const reldb::Ctx& x, std::string_view p, std::string_view t,
                                          reldb::QueryOption q) override {
    return c_->DeleteMany(x, p, t, std::move(q));
  }
  errors::Result<void> UpdateTable(const reldb::Ctx& x, std::string_view d, std::string_view t,
                                   const reldb::Layout& l) override {
    return c_->UpdateTable(x, d, t, l);
  }
  errors::Result<void> Transaction(std::string_view p, const std::vector<reldb::TableLayout>& repair,
                                   const reldb::TxFunc& fc) override {
    // The wrapper lives on the stack for the length of the callback. An error from the callback is
    // returned to the real client unchanged, so its own rollback takes place as usual.
    return c_->Transaction(p, repair, [&](reldb::Tx& tx) {
      FailingTx failing(tx, table_, id_);
      return fc(failing);
    });
  }
  bool InTransactionCallback() const override { return c_->InTransactionCallback(); }
  errors::Result<void> CreateDB(std::string_view d) override { return c_->CreateDB(d); }
  errors::Result<void> DropDB(std::string_view d) override { return c_->DropDB(d); }
  errors::Result<bool> TableExists(std::string_view d, std::string_view t) override { return c_->TableExists(d, t); }

 private:
  std::shared_ptr<reldb::DBClient> c_;
  std::string table_, id_;
};

TEST_P(BulkWrites, UpdateManyFailingAtARowKeepsTheRowsBeforeIt) {
  Define("t", R"({"properties":{"kind":{"type":"string"},"flow":{"type":"number","metricStore":true}}})");
  AddRows("t", {R"({"id":"a1","kind":"a"})", R"({"id":"a2","kind":"a"})", R"({"id":"a3","kind":"a"})",
                R"({"id":"a4","kind":"a"})"});
  RowWrites::Deps parts = Parts();
  // The failing store sits over the fixture's own database, so Stored sees whatever was really
  // committed. The model is replaced before the writes are built, since they take it from these
  // parts.
  parts.TableDataModel = *model::TableData::New(std::make_shared<FailingStore>(db, "t", "a3"));
  parts.Context = context;
  parts.Reads = reads;
  auto writes = RowWrites::New(parts);
  ASSERT_TRUE(writes);
  RowBulk::Deps many = Over<RowBulk::Deps>(parts);
  // The bulk logic must go through the writes made just above; with the fixture's own it could
  // reach the plain store for part of the work.
  many.Writes = *writes;
  many.Reads = reads;
  many.Context = context;
  auto failing = RowBulk::New(many);
  ASSERT_TRUE(failing);
  auto in = Input("t");
  reldb::QueryOption q;
  q.Filter = Obj(R"({"kind":"a"})");
  // The order is fixed so that the failure at a3 comes third, after a1 and a2 and before a4.
  // Without it the number of rows written would depend on the store.
  q.Sort["id"] = 1;
  in.SetQuery(q);
  in.Doc = Obj(R"({"flow":7})");
  auto n = (*failing)->UpdateMany(caller, in);
  ASSERT_FALSE(n);
  ExpectCode(n.error(), model::kCodeTransaction);
  EXPECT_NE(n.error().Message.find("2"), std::string::npos) << n.error().Message;  // names the rows written
  ASSERT_TRUE(n.error().Data);
  // The number is also given as data, so a caller can tell how far the update got without reading
  // the message.
  EXPECT_EQ(Text(*n.error().Data), R"({"written":2})");
  // The rows before the failure keep their value and a4 is not tried after it. A bulk update is
  // thus not all or nothing, unlike a bulk save.
  for (auto [id, written] : {std::pair{"a1", true}, {"a2", true}, {"a3", false}, {"a4", false}}) {
    auto row = Stored("t", R"({"id":")" + std::string(id) + R"("})");
    EXPECT_EQ(row[0]["flow"].get_number().has_value(), written) << id;
  }
  EXPECT_EQ(mq->On("data").size(), 2u);  // the rows written were published
  // The rows written are published, but no flow is queued for them once the update as a whole has
  // failed.
  EXPECT_TRUE(background->tasks.empty());
}

// The bulk writes are built with New, which names the first required
// collaborator it lacks; the writes they check through are one of them.
TEST_P(BulkWrites, NewRefusesWithoutARequiredCollaborator) {
  // The builder returns a complete set of parts, and each NB_DROP entry names one that New must
  // not do without. A collaborator that becomes required belongs in this list too.
  module::testing::ExpectRefusedWithout<RowBulk::Deps>("bll::RowBulk", RowBulk::New,
                                                       [&] {
                                                         RowBulk::Deps parts = Over<RowBulk::Deps>(Parts());
                                                         parts.Writes = logic;
                                                         parts.Reads = reads;
                                                         parts.Context = context;
                                                         return parts;
                                                       },
                                                       {NB_DROP(Writes), NB_DROP(TableSchemaModel),
                                                        NB_DROP(TableDataModel), NB_DROP(Reads), NB_DROP(Context),
                                                        NB_DROP(Clock)});
}

// Each TEST_P above runs once per listed dialect, so its expectations have to hold on all three.
// The AttachmentPath and BulkFilter tests use no store and run once.
INSTANTIATE_TEST_SUITE_P(Dialects, BulkWrites,
                         testing::Values(service::reldb::kSqlite, service::reldb::kPostgres, service::reldb::kMySQL),
                         model::testing::DialectName);

}  // namespace
}  // namespace nb::internal::app::bll
