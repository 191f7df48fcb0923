// The definition writes over a real SQLite store: what they store, what they
// log and whom they refuse.

#include "internal/app/bll/logs/b_log_writer.h"
#include "internal/app/bll/definitions/b_table_schema.h"
#include "internal/app/bll/definitions/b_table_schema_test_support.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "apiclient/client/client.h"
#include "apiclient/conn/discovery.h"
#include "internal/app/bll/b_role.h"
#include "internal/app/bll/rows/b_row_context.h"
#include "internal/app/executor/executor.h"
#include "internal/app/model/model/logs/m_log.h"
#include "internal/app/model/model/m_role.h"
#include "internal/app/model/model/rows/m_table_data.h"
#include "internal/app/model/model/definitions/m_table_schema.h"
#include "json/json.h"
#include "logger/logger.h"
#include "service/entitys/dashboard.h"
#include "service/entitys/system_variable.h"
#include "service/reldb/typed.h"
#include "spm/spm.grpc.pb.h"
#include "tests/fakepeer/fakepeer.h"
#include "tests/support/log_capture.h"
#include "warning/warning.grpc.pb.h"

namespace nb::internal::app::bll {
namespace {

namespace entitys = service::entitys;

// Runs the definition logic against a SQLite file that every test makes for itself, then reads the
// tables back to see what was stored, logged or refused. SetUp fills parts with the models and
// hooks, and Build turns parts into s, the object under test. Background work is not run but
// collected in tasks, so a test can count it or run it by hand. TableSchemaDelete adds direct
// inserts and counts around the same store, and GlobalRulesOfARead leaves the store out and drives
// the rule query over gRPC against scripted peers.
class TableSchemaWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name and the process id make the path, so tests running at the same time in
    // several processes do not share a database file.
    dir = std::filesystem::temp_directory_path() /
          ("nb_bll_tschema_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
           std::to_string(::getpid()));
    // A run that ended before TearDown may have left a directory under the same name and a reused
    // process id; its rows would upset the exact counts below.
    std::filesystem::remove_all(dir);
    service::config::RelDBConf c;
    c.DBType = "sqlite3";
    c.LogLevel = 1;  // reads of tables a new project lacks are expected
    c.Sqlite3.Path = (dir / "core.db").string();
    auto db = service::reldb::NewDB(c);
    ASSERT_TRUE(db) << db.error().Error();
    DB = db->first;
    cleanup = db->second;
    auto tm = *model::TableSchema::New(DB);
    auto lm = *LogWriter::New({.LogModel = *model::Log::New(DB)});
    auto rm = *model::Role::New(DB);
    auto role = *Role::New({.RoleModel = rm, .Logs = lm, .RootUserName = "root"});
    auto td = *RowContext::New({.RoleModel = rm,
                                .TableSchemaModel = tm,
                                .TableDataModel = *model::TableData::New(DB),
                                .Clock = service::clock::System(),
                                .RootUserName = "root"});
    // Kept as a member and not handed straight to the logic, so that a test can swap one hook and
    // call Build again. The models here are the ones Stored reads through.
    parts = {.TableModel = tm,
             .RoleModel = rm,
             .MQ = std::make_shared<testsupport::AcceptingMQ>(),
             .Logs = lm,
             .RoleBll = role,
             .Context = td,
             .Background = background,
             .Clock = service::clock::System(),
             .RootUserName = "root"};
    // Has to follow the assignment above, which replaces parts as a whole. The hook notes the
    // project and answers with no flows, so a flow start that is run by hand leaves its trace in
    // flowReads and has nothing further to start.
    parts.FlowHooks.Flows = [this](const logger::Context&, std::string_view project) {
      flowReads.emplace_back(project);
      return errors::Result<std::vector<json::Map>>(std::vector<json::Map>{});
    };
    Build();
  }
  // The logic over parts (built again after a test changed them).
  void Build() {
    // New takes its dependencies by value: an object built earlier does not notice later changes
    // to parts. s is replaced only after the build succeeded.
    auto built = testsupport::TableSchemaWithoutRedis::New(parts);
    ASSERT_TRUE(built) << built.error().Error();
    s = *built;
  }
  // Runs even when SetUp stopped at a failed assertion, hence the test for an empty cleanup. The
  // store's cleanup comes before the directory that holds its file is removed.
  void TearDown() override {
    if (cleanup) cleanup();
    std::filesystem::remove_all(dir);
  }

  // The request type is what the log and flow tests vary: "user" writes are logged and start
  // flows, "service" writes do neither. No deadline is set here.
  bll::Caller Who(const std::string& user, const std::string& type = "user", const std::string& addr = "") {
    bll::Caller c;
    c.Ctx = ctx;
    c.ProjectID = kProject;
    c.UserID = user;
    c.RequestType = type;
    c.RemoteAddr = addr;
    return c;
  }
  // Uses EXPECT because an ASSERT cannot stand in a function that returns a value. Text that is no
  // JSON object marks the test as failed and yields an empty map, so the test still runs on.
  static json::Map Doc(std::string_view text) {
    auto v = json::Parse(text);
    EXPECT_TRUE(v && v->is_map_kind()) << text;
    return v && v->is_map_kind() ? *v->if_map() : json::Map{};
  }
  errors::Result<std::string> Create(std::string_view text, const std::string& user = "root",
                                     const std::string& type = "user", std::string* field = nullptr) {
    auto doc = Doc(text);
    auto r = s->Create(Who(user, type, "10.0.0.1"), doc, field);
    NB_TRY(r);
    return r->ID;
  }
  // Reads past s, directly through the model, so the answer is what the store holds and not what a
  // read of the logic would add. The entity goes through JSON text so that members can be looked
  // up by their JSON names. A member that is absent and one that is null both come back as a null
  // value.
  json::Value Stored(const std::string& id, const char* member) {
    auto t = parts.TableModel->Get(ctx, kProject, id);
    EXPECT_TRUE(t);
    entitys::TableSchema def;
    EXPECT_TRUE(def.FromEntity(&*t));
    auto v = json::Parse(json::Marshal(def).value_or("{}"));
    const auto* m = v ? v->find(member) : nullptr;
    return m ? *m : json::Value();
  }
  // An empty filter takes in the project's whole log, so entries written by a test's own preparing
  // creates and updates count too.
  std::vector<entitys::Log> Logs() {
    std::vector<entitys::Log> out;
    EXPECT_TRUE(service::reldb::FindManyAs(*DB, ctx, kProject, {}, out));
    return out;
  }

  static constexpr const char* kProject = "default";
  std::filesystem::path dir;
  std::shared_ptr<service::reldb::DBClient> DB;
  std::function<void()> cleanup;
  logger::Context ctx;
  TableSchema::Deps parts;
  std::shared_ptr<TableSchema> s;
  // Keeps the background tasks for the test to run.
  struct Collect : executor::Executor {
    std::vector<executor::Task> tasks;
    // Reports success without running anything, so the logic carries on as if the work had been
    // accepted, and the test decides whether and when the task runs.
    errors::Result<void> Submit(executor::Task t) override {
      tasks.push_back(std::move(t));
      return {};
    }
  };
  // Initialized with the fixture object, before SetUp copies the pointer into parts; the logic and
  // the tests therefore share one collector, also after a second Build.
  std::shared_ptr<Collect> background = std::make_shared<Collect>();
  // A reference into the collector, so it must stay declared after background: members are
  // initialized in the order of their declaration.
  std::vector<executor::Task>& tasks = background->tasks;
  std::vector<std::string> flowReads;
};

// Alternates service and user writes on one store, so that each count shows which of the two left
// something behind: one log and one task after the user's create, two of each after the user's
// update.
TEST_F(TableSchemaWrites, ServiceRequestsWriteNoLogAndStartNoFlow) {
  ASSERT_TRUE(Create(R"({"id":"S1","title":"s1"})", "root", "service"));
  EXPECT_TRUE(Logs().empty());
  EXPECT_TRUE(tasks.empty());

  ASSERT_TRUE(Create(R"({"id":"U1","title":"u1"})", "root", "user"));
  auto logs = Logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Type, "表增加");
  EXPECT_EQ(logs[0].Message.value_or(""), "表增加");
  EXPECT_EQ(logs[0].TableID, "U1");
  EXPECT_EQ(logs[0].UserID, "root");
  EXPECT_EQ(logs[0].RemoteAddr, "10.0.0.1");
  EXPECT_EQ(logs[0].DataTmpName.value_or(""), "u1");
  // The flow start waits for nobody; run here, it reads the project's flows.
  ASSERT_EQ(tasks.size(), 1u);
  // Runs on the test's own thread, so flowReads can be compared right afterwards without waiting.
  tasks[0]();
  EXPECT_EQ(flowReads, std::vector<std::string>{kProject});

  auto doc = Doc(R"({"title":"u1 again"})");
  // A service update of a definition that a user created: the request type of this call counts,
  // and the log stays at one entry.
  ASSERT_TRUE(s->Update(Who("root", "service"), "U1", doc));
  EXPECT_EQ(Logs().size(), 1u);
  auto doc2 = Doc(R"({"title":"u1 edited"})");
  ASSERT_TRUE(s->Update(Who("root", "user"), "U1", doc2));
  logs = Logs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(tasks.size(), 2u);
}

// A refusal names the member at fault through the separate out parameter, while the Field inside
// the error stays empty. Code that needs the name must pass the pointer.
TEST_F(TableSchemaWrites, TheFieldNameStaysBesideTheError) {
  ASSERT_TRUE(Create(R"({"id":"A","title":"same"})"));
  // The rows lean on the definition created just before: "same" clashes with its title and "A"
  // with its id. The id "log" is refused with the same code as an id in use, although no test row
  // carries it. Ids with a space or a reserved form get a code of their own.
  struct Case {
    const char* doc;
    std::int64_t code;
    const char* field;
  } cases[] = {
      {R"({"title":"same"})", 120010003, "title"},
      {R"({"title":" "})", 120010002, "title"},
      {R"({"id":"a b","title":"x"})", 120200024, "id"},
      {R"({"id":"loginIPCache","title":"x"})", 120200024, "id"},  // would share a cache hash
      {R"({"id":"t:dataOnline","title":"x"})", 120200024, "id"},
      {R"({"id":"A","title":"y"})", 120200028, "id"},
      {R"({"id":"log","title":"z"})", 120200028, "id"},
  };
  for (const auto& c : cases) {
    // Starting from a value that is never expected shows that the call itself wrote the name and
    // that it is not left over from the row before.
    std::string field = "stale";
    auto r = Create(c.doc, "root", "user", &field);
    ASSERT_FALSE(r) << c.doc;
    EXPECT_EQ(r.error().Code, c.code) << c.doc;
    EXPECT_EQ(field, c.field) << c.doc;
    EXPECT_EQ(r.error().Field, "") << c.doc;
  }
  std::string field;
  // An id that is a number and not text is refused with a different code than a badly formed text
  // id, yet under the same member name.
  auto ch = s->Change(Who("root"), "A", Doc(R"({"id":5})"), &field);
  ASSERT_FALSE(ch);
  EXPECT_EQ(ch.error().Code, 120200002);
  EXPECT_EQ(field, "id");
  // Success has to overwrite the name as well: a caller reusing its variable would otherwise see
  // the member of an earlier failure.
  field = "stale";
  ASSERT_TRUE(Create(R"({"id":"B","title":"other"})", "root", "user", &field));
  EXPECT_EQ(field, "");
}

// The same device block is created twice, once without and once with defaultProperties. Only the
// second gets the field tags_t, built from the data point "t" that asks to be shown in the table.
TEST_F(TableSchemaWrites, DataPointFieldsNeedBuiltInFields) {
  // A fragment without outer braces, to be spliced into both documents; the caller supplies the
  // comma before it and the closing brace after it.
  const char* device = R"("function":["device"],"device":{"tags":[{"id":"t","name":"T","showInTableSetting":{"showInTable":true}}]})";
  ASSERT_TRUE(Create(std::string(R"({"id":"N","title":"n",)") + device + "}"));
  EXPECT_FALSE(Stored("N", "defaultProperties").contains("tags_t"));
  ASSERT_TRUE(Create(std::string(R"({"id":"W","title":"w","defaultProperties":{"name":{"type":"string"}},)") + device + "}"));
  EXPECT_TRUE(Stored("W", "defaultProperties").contains("tags_t"));
  EXPECT_TRUE(Stored("W", "schema")["properties"].contains("tags_t"));
}

// Built-in fields are compared with the stored ones: "code" is missing from the new
// defaultProperties and must vanish from properties, form and listFields of both layouts. An empty
// title counts as not given and leaves "keep" standing.
TEST_F(TableSchemaWrites, UpdatesDropRemovedBuiltInsAndKeepAnEmptyTitle) {
  ASSERT_TRUE(Create(R"({"id":"U","title":"keep","defaultProperties":{"name":{"type":"string"},
                         "code":{"type":"string","listFields":true}}})"));
  auto doc = Doc(R"({"title":"","defaultProperties":{"name":{"type":"string"}}})");
  ASSERT_TRUE(s->Update(Who("root", "user"), "U", doc));
  EXPECT_EQ(Stored("U", "title"), json::Value("keep"));
  for (const char* layout : {"schema", "draft"}) {
    auto l = Stored("U", layout);
    EXPECT_FALSE(l["properties"].contains("code")) << layout;
    EXPECT_EQ(json::Marshal(l["form"]).value_or(""), R"(["name"])") << layout;
    EXPECT_EQ(json::Marshal(l["listFields"]).value_or(""), R"(["name"])") << layout;
  }
  // On update only the draft's keys are cleaned.
  auto keys = Doc(R"({"schema":{"properties":{"a b":{"type":"string"}}},"draft":{"properties":{"a b":{"type":"string"}}}})");
  ASSERT_TRUE(s->Update(Who("root", "user"), "U", keys));
  EXPECT_TRUE(Stored("U", "schema")["properties"].contains("a b"));
  // The key "a b" was sent in both layouts: the schema keeps it with its space, the draft stores
  // it as "ab".
  EXPECT_TRUE(Stored("U", "draft")["properties"].contains("ab"));
}

// A null in the document is a request to clear, while a member left out is untouched: icon goes,
// showField and title remain. Nulls for the dashboard members and for an unknown name must not
// make the update fail.
TEST_F(TableSchemaWrites, NullMembersClearTheirColumnsAndOthersAreIgnored) {
  ASSERT_TRUE(Create(R"({"id":"N","title":"nulls","icon":"pump.svg","showField":"name"})"));
  auto doc = Doc(R"({"icon":null,"dashboard":null,"dashboardIds":null,"nosuch":null})");
  auto r = s->Update(Who("root", "user"), "N", doc);
  ASSERT_TRUE(r) << r.error().Error();
  EXPECT_TRUE(Stored("N", "icon").is_null());
  EXPECT_EQ(Stored("N", "showField"), json::Value("name"));
  EXPECT_EQ(Stored("N", "title"), json::Value("nulls"));
}

// alice creates the definition, so she may write it and bob may not; root passes because the logic
// was built with that RootUserName. Update, Replace and Change are tried one by one, as each is an
// entry of its own that has to refuse.
TEST_F(TableSchemaWrites, OnlyThoseWhoSeeADefinitionMayWriteIt) {
  ASSERT_TRUE(Create(R"({"id":"Own","title":"own"})", "alice"));
  auto doc = Doc(R"({"title":"bob's"})");
  auto denied = s->Update(Who("bob", "user"), "Own", doc);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().StatusCode, 401);
  EXPECT_EQ(denied.error().Code, 401);
  auto doc2 = Doc(R"({"title":"bob's"})");
  EXPECT_FALSE(s->Replace(Who("bob", "user"), "Own", doc2));
  EXPECT_FALSE(s->Change(Who("bob"), "Own", Doc(R"({"id":"Bobs"})")));
  // Checked after all three refusals: none of them may have written part of its document before
  // saying no.
  EXPECT_EQ(Stored("Own", "title"), json::Value("own"));

  auto mine = Doc(R"({"title":"alice's"})");
  EXPECT_TRUE(s->Update(Who("alice", "user"), "Own", mine));
  auto root = Doc(R"({"title":"root's"})");
  EXPECT_TRUE(s->Update(Who("root", "user"), "Own", root));
  // Changing the id keeps the content: the title last written by root is found under Own2.
  EXPECT_TRUE(s->Change(Who("alice"), "Own", Doc(R"({"id":"Own2"})")));
  EXPECT_EQ(Stored("Own2", "title"), json::Value("root's"));
}

// ---- delete ----

class TableSchemaDelete : public TableSchemaWrites {
 protected:
  // Counts in the store itself, around the logic. A failed count gives -1, so that an error cannot
  // pass for the 0 that the delete tests expect.
  std::int64_t CountOf(const std::string& table, const std::string& col, const std::string& value) {
    service::reldb::QueryOption q;
    q.Filter[col] = json::Value(value);
    auto n = DB->Count(ctx, kProject, table, q, {});
    return n ? *n : -1;
  }
  void Insert(const std::string& table, json::Map row) {
    service::reldb::Layout layout;
    // The layout is built from the row's keys, so it has to be complete before the next statement
    // moves from the row.
    for (const auto& [k, _] : row) layout.push_back(entitys::Col(k));
    service::reldb::Rows rows{std::move(row)};
    auto r = DB->Insert(ctx, kProject, table, rows, layout);
    ASSERT_TRUE(r) << r.error().Error();
  }
  // Inside this fixture the plain name Role means this helper; the entity is spelled
  // entitys::Role. The permissions are stored as the JSON text given, without any check by the
  // role logic.
  void Role(const std::string& id, const std::string& name, const std::string& permissions) {
    std::vector<entitys::Role> rows(1);
    rows[0].ID = id;
    rows[0].Name = name;
    rows[0].Permission = permissions;
    ASSERT_TRUE(service::reldb::InsertAs(*DB, ctx, kProject, rows));
  }
  void Variable(const std::string& id) {
    std::vector<entitys::SystemVariable> rows(1);
    rows[0].ID = id;
    rows[0].Name = id;
    rows[0].Type = "string";
    ASSERT_TRUE(service::reldb::InsertAs(*DB, ctx, kProject, rows));
  }
  // Returns the stored text, so that a list emptied by a delete, "[]", stays distinct from a
  // column without a value, "".
  std::string Permissions(const std::string& id) {
    entitys::Role r;
    EXPECT_TRUE(service::reldb::FindByIDAs(*DB, ctx, kProject, json::Value(id), r));
    return r.Permission.value_or("");
  }
  // A device table with two dashboards, a relation, an asset record, a
  // system variable and grants in three roles.
  void Seed() {
    ASSERT_TRUE(Create(R"({"id":"P","title":"parent"})"));
    ASSERT_TRUE(Create(R"({"id":"T","title":"t","function":["device"],
                           "schema":{"properties":{"up":{"type":"object","relate":{"id":"P"}}}}})"));
    for (const char* d : {"d1", "d2"}) {
      std::vector<entitys::Dashboard> rows(1);
      rows[0].ID = d;
      rows[0].Name = d;
      ASSERT_TRUE(service::reldb::InsertAs(*DB, ctx, kProject, rows));
    }
    // Links the dashboards through the logic's own update, after their rows exist. This leaves two
    // rows in table_dashboard, the number the rollback test counts again.
    auto link = Doc(R"({"dashboard":[{"id":"d1"},{"id":"d2"}]})");
    ASSERT_TRUE(s->Update(Who("root"), "T", link));
    std::vector<entitys::TableRecord> records(1);
    records[0].ID = "r1";
    records[0].TableInfoID = "T";
    records[0].TableDataID = "x";
    ASSERT_TRUE(service::reldb::InsertAs(*DB, ctx, kProject, records));
    Variable("T");
    // Three shapes of grant: the bare table id, the id with an action, and an unrelated table.
    // After the delete of T, "ra" must keep exactly "U", and the other two roles end with an empty
    // list.
    Role("ra", "operators", R"(["T","T.view","U"])");
    Role("rb", "viewers", R"(["T.view"])");
    Role("rs", "超级管理员", R"(["T"])");
  }
};

// Goes through each table that Seed filled and expects nothing left for T, except for the row
// table, whose data outlives the definition.
TEST_F(TableSchemaDelete, RemovesWhatHangsOnTheDefinitionAndKeepsTheRows) {
  Seed();
  Insert("T", {{"id", json::Value("row1")}});
  auto missing = s->Delete(Who("root"), "nosuch");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Code, 100030002);

  // The address differs from the one Create sends, so the last log entry can be told from those of
  // the preparing writes.
  auto deleted = s->Delete(Who("root", "user", "10.0.0.2"), "T");
  ASSERT_TRUE(deleted) << deleted.error().Error() << " " << deleted.error().Code;
  EXPECT_EQ(CountOf("table", "id", "T"), 0);
  EXPECT_EQ(CountOf("dashboard", "id", "d1"), 0);
  EXPECT_EQ(CountOf("dashboard", "id", "d2"), 0);
  EXPECT_EQ(CountOf("table_dashboard", "tableId", "T"), 0);
  EXPECT_EQ(CountOf("table_relations", "tableId", "T"), 0);
  EXPECT_EQ(CountOf("table_record", "tableInfo", "T"), 0);
  EXPECT_EQ(CountOf("system_variable", "id", "T"), 0);
  EXPECT_EQ(CountOf("T", "id", "row1"), 1);  // the row table stays
  // every grant naming the table goes, whatever its form and role
  EXPECT_EQ(Permissions("ra"), R"(["U"])");
  EXPECT_EQ(Permissions("rb"), "[]");
  EXPECT_EQ(Permissions("rs"), "[]");
  auto logs = Logs();
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back().Type, "表删除");
  EXPECT_EQ(logs.back().TableID, "T");
  EXPECT_EQ(logs.back().RemoteAddr, "10.0.0.2");
}

// The delete is one transaction: an error from any dashboard must undo all that was done before
// it, including a dashboard already removed.
TEST_F(TableSchemaDelete, AFailingDashboardDeleteLeavesEverythingInPlace) {
  Seed();
  // Removes d1 for real inside the caller's transaction and fails on d2. The hook sees a caller of
  // type "service" although the delete came from a user, so the dashboards are deleted as an inner
  // step and not as a user's request.
  parts.DeleteDashboard = [this](service::reldb::Tx& tx, const Caller& who, const std::string& id) -> errors::Result<void> {
    EXPECT_EQ(who.RequestType, "service");
    if (id == "d2") return errors::Err(errors::New("画面删除失败"));
    return model::TableSchema::DeleteDashboardTx(tx, ctx, kProject, id);
  };
  Build();
  auto r = s->Delete(Who("root"), "T");
  ASSERT_FALSE(r);
  // The caller gets the definition delete's own code for a failed dashboard, not the bare error of
  // the hook.
  EXPECT_EQ(r.error().Code, 120020016);
  EXPECT_EQ(CountOf("table", "id", "T"), 1);
  // d1 is back whichever of the two dashboards was handled first: its removal ran on the
  // transaction that was given up.
  EXPECT_EQ(CountOf("dashboard", "id", "d1"), 1);
  EXPECT_EQ(CountOf("table_dashboard", "tableId", "T"), 2);
  EXPECT_EQ(CountOf("table_relations", "tableId", "T"), 1);
  EXPECT_EQ(CountOf("table_record", "tableInfo", "T"), 1);
  EXPECT_EQ(CountOf("system_variable", "id", "T"), 1);
  EXPECT_EQ(Permissions("ra"), R"(["T","T.view","U"])");
}

TEST_F(TableSchemaDelete, KindDepartmentReferencesAndService) {
  // "dataAuth" before "device": a department table; its system variable stays.
  ASSERT_TRUE(Create(R"({"id":"D","title":"dept","function":["dataAuth","device"],
                         "schema":{"properties":{"tableSetting":{"type":"string"}}}})"));
  Variable("D");
  ASSERT_TRUE(Create(R"({"id":"W","title":"w","schema":{"properties":{"depts":{"type":"array","relate":{"id":"D"}}}}})"));
  // The column holds JSON text. Deleting W must take its entry out of the list of k1; the entry
  // without an id goes too, leaving only X. k2 never named W and has to stay as it is.
  Insert("D", {{"id", json::Value("k1")}, {"tableSetting", json::Value(R"([{"id":"W"},{"id":"X"},{"name":"no id"}])")}});
  Insert("D", {{"id", json::Value("k2")}, {"tableSetting", json::Value(R"([{"id":"X"}])")}});
  // The creates above were user requests, which log and start flows themselves, so the service
  // delete is measured against these counts and not against zero.
  const auto logsBefore = Logs().size();
  const auto tasksBefore = tasks.size();
  ASSERT_TRUE(s->Delete(Who("root", "service"), "W"));
  EXPECT_EQ(Logs().size(), logsBefore);  // service: no log, no flow
  EXPECT_EQ(tasks.size(), tasksBefore);
  service::reldb::QueryOption q;
  // Fixes the order, so that row 0 is k1 and row 1 is k2 in the checks below.
  q.Sort["id"] = 1;
  service::reldb::ResultSet rows;
  ASSERT_TRUE(DB->FindMany(ctx, kProject, "D", q, rows, {entitys::Col("id"), entitys::Col("tableSetting")}));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows.RowMap(0)["tableSetting"], json::Value(R"([{"id":"X"}])"));
  EXPECT_EQ(rows.RowMap(1)["tableSetting"], json::Value(R"([{"id":"X"}])"));
  ASSERT_TRUE(s->Delete(Who("root"), "D"));
  EXPECT_EQ(CountOf("system_variable", "id", "D"), 1);
}

// The refusal must come before any change, so the definition is counted afterwards. The owner's
// delete then succeeds on the same definition, which shows that the caller was the only obstacle.
TEST_F(TableSchemaDelete, OthersMayNotDelete) {
  ASSERT_TRUE(Create(R"({"id":"Mine","title":"mine"})", "owner"));
  auto r = s->Delete(Who("stranger"), "Mine");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, 401);
  EXPECT_EQ(CountOf("table", "id", "Mine"), 1);
  EXPECT_TRUE(s->Delete(Who("owner"), "Mine"));
}

// Each table misses the driver and group listing for one reason: G2 has another driver, G3 no
// group, E1 neither of the two, N1 is no device table. Only G1 matches both "drv" and "g".
TEST_F(TableSchemaDelete, DeviceListingsByDriverGroupAndEmulator) {
  ASSERT_TRUE(Create(R"({"id":"G1","title":"g1","function":["device"],"device":{"driver":"drv","groupId":"g"}})"));
  ASSERT_TRUE(Create(R"({"id":"G2","title":"g2","function":["device"],"device":{"driver":"other","groupId":"g"}})"));
  ASSERT_TRUE(Create(R"({"id":"G3","title":"g3","function":["device"],"device":{"driver":"drv"}})"));
  ASSERT_TRUE(Create(R"({"id":"E1","title":"e1","function":["device"],"device":{"emulator":true}})"));
  // a feature whose name merely contains "device" is no device table
  ASSERT_TRUE(Create(R"({"id":"N1","title":"n1","function":["deviceLog"],"deviceLog":{"driver":"drv","groupId":"g"}})"));
  Insert("G1", {{"id", json::Value("a1")}});
  Insert("G1", {{"id", json::Value("a2")}});
  Insert("E1", {{"id", json::Value("s1")}});
  // Ties asset a1 to table G1. The asset a2 gets no record on purpose, to show what a listing does
  // with an asset that has none.
  std::vector<entitys::TableRecord> records(1);
  records[0].ID = "rec1";
  records[0].TableInfoID = "G1";
  records[0].TableDataID = "a1";
  ASSERT_TRUE(service::reldb::InsertAs(*DB, ctx, kProject, records));
  service::reldb::Layout layout{entitys::Col("id"), entitys::Col("device")};
  service::reldb::Rows set{{{"id", json::Value("rec1")}, {"device", json::Value(R"({"emulator":true,"port":1})")}}};
  // Writes the device column alone, as JSON text, and leaves the links to table and asset as
  // inserted.
  ASSERT_TRUE(DB->UpdateByID(ctx, kProject, "table_record", json::Value("rec1"), set[0], layout,
                             service::reldb::Columns::Only({"device"})));

  // An empty driver is refused with an error; it does not mean every driver.
  auto empty = s->QueryDeviceByDriverAndGroupId(Caller{.Ctx = ctx, .ProjectID = std::string(kProject), .UserID = "root"}, "", "g");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Code, 120200001);
  auto listed = s->QueryDeviceByDriverAndGroupId(Caller{.Ctx = ctx, .ProjectID = std::string(kProject), .UserID = "root"}, "drv", "g");
  ASSERT_TRUE(listed) << listed.error().Error();
  ASSERT_EQ(listed->size(), 1u) << json::Marshal(json::Value::List(*listed)).value_or("");
  const json::Value& g1 = (*listed)[0];
  EXPECT_EQ(*g1.find("id"), json::Value("G1"));
  const json::Value* devices = g1.find("devices");
  ASSERT_TRUE(devices && devices->is_list_kind());
  ASSERT_EQ(devices->if_list()->size(), 2u);
  // Indexed by id because the test does not rely on the order in which the assets are listed.
  std::map<std::string, json::Value> byId;
  for (const auto& d : *devices->if_list()) byId[*d.find("id")->if_string()] = d;
  EXPECT_EQ(json::Marshal(*byId["a1"].find("device")).value_or(""), R"({"emulator":true,"port":1})");
  // An asset without a record is still listed, only without a device member.
  EXPECT_FALSE(byId["a2"].find("device"));

  // G1's simulated asset is a1 (its record says so); all of E1's assets are.
  auto emulated = s->QueryEmulator(Caller{.Ctx = ctx, .ProjectID = std::string(kProject), .UserID = "root"});
  ASSERT_TRUE(emulated) << emulated.error().Error();
  std::map<std::string, std::size_t> counts;
  for (const auto& t : *emulated) counts[*t.find("id")->if_string()] = t.find("devices")->if_list()->size();
  // G1 counts one of its two assets, E1 its single asset though that has no record. G2 and G3
  // appear with empty lists, so a device table is not dropped for having nothing simulated; N1
  // does not appear at all.
  EXPECT_EQ(counts, (std::map<std::string, std::size_t>{{"E1", 1}, {"G1", 1}, {"G2", 0}, {"G3", 0}}));
}

// The tenant service's token for the calls of the warning service.
class TenantTokens final : public ::spm::UserService::Service {
 public:
  grpc::Status GetToken(grpc::ServerContext*, const ::api::TokenRequest*, ::api::Response* res) override {
    res->set_status(true);
    res->set_result(R"({"accessToken":"svc","expiresAt":4102444800})");
    return grpc::Status::OK;
  }
};

// A warning service answering every rule query with the same rules.
class FixedRules final : public ::warning::RuleService::Service {
 public:
  explicit FixedRules(std::string rules) : rules_(std::move(rules)) {}
  // Pays no heed to the request, so whatever is left out of a read below was left out by the merge
  // and not by the service. rules_ is not changed after construction, so the server's threads can
  // read it without a lock.
  grpc::Status Query(grpc::ServerContext*, const ::api::QueryRequest*, ::api::Response* res) override {
    res->set_status(true);
    res->set_result(rules_);
    return grpc::Status::OK;
  }

 private:
  std::string rules_;
};

// The two rules tell the reads apart: r1 names (T, a) and (U, b), r2 names (T, b) with empty
// settings. A read of one definition gives both points r1's setting, while a list gives it to
// point a alone, since b is named under U.
TEST_F(TableSchemaDelete, GlobalRulesMergeIntoTheDataPointsOfReads) {
  FixedRules fake(R"([{"id":"r1","type":"同数据报警","settings":{"sameValueWarn":{"level":"9"}},
                      "range":{"type":"table","tags":[{"table":{"id":"T"},"id":"a"},{"table":{"id":"U"},"id":"b"}]}},
                     {"id":"r2","type":"长时间不上数报警","settings":{},
                      "range":{"type":"table","tags":[{"table":{"id":"T"},"id":"b"}]}}])");
  grpc::ServerBuilder b;
  int port = 0;
  // Port 0 lets the system choose a free one. The number is known only after BuildAndStart, so the
  // registry is filled after that.
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  b.RegisterService(&fake);
  TenantTokens tokens;
  b.RegisterService(&tokens);
  auto server = b.BuildAndStart();
  ASSERT_TRUE(server && port > 0);
  auto registry = std::make_shared<apiclient::conn::StaticDiscovery>();
  // Both names lead to the same server: the client fetches its token from the one service and the
  // rules from the other.
  for (const char* name : {"warning", "spm"})
    registry->Set(name, {{"w1", name, "v1", {}, {"grpc://127.0.0.1:" + std::to_string(port)}}});
  auto peers = apiclient::NewClientOver(registry, {.Type = "tenant", .Timeout = 5});
  ASSERT_TRUE(peers) << peers.error().Error();
  parts.QueryRule = RulesOver(peers->first);
  Build();
  ASSERT_TRUE(Create(R"({"id":"T","title":"t","function":["device"],
                         "device":{"tags":[{"id":"a","name":"A"},{"id":"b","name":"B","timeoutWarn":{"level":"1"}}]}})"));

  auto one = s->Get(Caller{.Ctx = ctx, .ProjectID = kProject, .UserID = "root"}, "T");
  ASSERT_TRUE(one) << one.error().Error();
  json::Value def(*one);
  const json::Value* tags = def.find("device")->find("tags");
  ASSERT_TRUE(tags && tags->is_list_kind());
  // one definition: a range tag matches on the data point alone
  EXPECT_EQ(json::Marshal(*(*tags)[0].find("sameValueWarn")).value_or(""), R"({"isGlobal":true,"level":"9"})");
  EXPECT_EQ(json::Marshal(*(*tags)[1].find("sameValueWarn")).value_or(""), R"({"isGlobal":true,"level":"9"})");
  // a matching rule without the setting sets null
  EXPECT_TRUE((*tags)[1].find("timeoutWarn")->is_null());

  service::reldb::QueryOption q;
  // The list asks for the device member only, and the merge still has to know which table each row
  // belongs to.
  q.Project["device"] = json::Value(1);
  auto list = s->Query(Caller{.Ctx = ctx, .ProjectID = kProject, .UserID = "root"}, q);
  ASSERT_TRUE(list) << list.error().Error();
  ASSERT_EQ(list->second.size(), 1u);
  json::Value listed(list->second[0]);
  const json::Value* ltags = listed.find("device")->find("tags");
  EXPECT_TRUE((*ltags)[0].find("sameValueWarn"));
  EXPECT_FALSE((*ltags)[1].find("sameValueWarn"));  // (U, b) names another table

  // With the warning service gone the reads go on without global settings.
  server->Shutdown();
  auto down = s->Get(Caller{.Ctx = ctx, .ProjectID = kProject, .UserID = "root"}, "T");
  ASSERT_TRUE(down) << down.error().Error();
  json::Value plain(*down);
  // The same definition comes back without the setting it showed before, so the merge touches the
  // answer of a read and is not saved with the definition.
  EXPECT_FALSE((*plain.find("device")->find("tags"))[0].find("sameValueWarn"));
}

// ---- the global rules a read asks the warning service for ----
// Against the fake peers over real gRPC: the rules answered, and a warning
// service that fails or does not answer costs the read no more than its own
// time.

constexpr const char* kRuleQueryMethod = "/warning.RuleService/Query";

// Needs no database: GlobalRules is called directly with a query made by RulesOver. One fake
// server answers for both the token and the rules, and each test scripts how the rule query
// behaves.
class GlobalRulesOfARead : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.Up());
    auto registry = std::make_shared<apiclient::conn::StaticDiscovery>();
    for (const char* name : {"warning", "spm"})
      registry->Set(name, {{"w1", name, "v1", {}, {fake.Endpoint()}}});
    // the peer's own limit is far beyond the requests' deadlines below
    auto built = apiclient::NewClientOver(registry, {.Type = "tenant", .Timeout = 60});
    ASSERT_TRUE(built) << built.error().Error();
    peers = built->first;
    cleanup = built->second;
    query = RulesOver(peers);
    // The fake is already serving at this point, so its tables are changed under its mutex. The
    // project key must match the one Reader puts into the caller.
    std::lock_guard l(fake.mu);
    fake.rulesByProject["p-rules"] =
        R"([{"id":"r1","name":"n1","type":"同数据报警","settings":{"sameValueWarn":{"level":"9"}},)"
        R"("range":{"type":"table","tags":[{"table":{"id":"T"},"id":"a"}]}}])";
  }
  void TearDown() override {
    fake.Stop();
    if (cleanup) cleanup();
  }
  // The deadline is counted from the moment of the call, so the caller should be made right where
  // it is used. A negative value gives a request that has already run out. The fixed trace id is
  // what the log checks search for.
  Caller Reader(std::chrono::milliseconds left) {
    Caller c;
    c.Ctx = logger::NewTraceIDContext({}, "trace-of-the-read");
    c.ProjectID = "p-rules";
    c.UserID = "root";
    c.Deadline = Caller::Clock::now() + left;
    return c;
  }

  tests::fakepeer::Peers fake;
  std::shared_ptr<apiclient::Client> peers;
  apiclient::Cleanup cleanup;
  RuleQuery query;
};

TEST_F(GlobalRulesOfARead, TheProjectsRulesComeWithTheMembersTheMergesRead) {
  auto rules = GlobalRules(query, Reader(std::chrono::seconds(20)));
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].ID, "r1");
  EXPECT_EQ(rules[0].Range.Type, "table");
  ASSERT_EQ(rules[0].Range.Tags.size(), 1u);
  EXPECT_EQ(rules[0].Range.Tags[0].Table.ID, "T");
  auto calls = fake.Calls(kRuleQueryMethod);
  ASSERT_EQ(calls.size(), 1u);
  // The project travels as call metadata, beside the query and not inside it.
  EXPECT_EQ(calls[0].md["x-request-project"], "p-rules");
  auto sent = json::Parse(calls[0].fields["query"]);
  ASSERT_TRUE(sent) << calls[0].fields["query"];
  // The query names the wanted members one by one. A merge that comes to need another member has
  // to have it added to this projection, and this text changes with it.
  EXPECT_EQ(json::MarshalValue((*sent)["project"]).value_or(""),
            R"({"id":1,"name":1,"range":1,"settings":1,"type":1})");
  // no query: no rules and no call
  EXPECT_TRUE(GlobalRules(nullptr, Reader(std::chrono::seconds(20))).empty());
  EXPECT_EQ(fake.Calls(kRuleQueryMethod).size(), 1u);
}

// A warning service that fails or never answers: the read goes on without
// rules by its own deadline (not the peer's 60 s), and the failure is logged
// under the reading request's context.
TEST_F(GlobalRulesOfARead, AFailingOrSilentWarningServiceIsLoggedUnderTheRequestAndEndsByItsDeadline) {
  // The silent case looks for "eadline", without the first letter, so that the word matches with a
  // capital or a small d.
  struct Case {
    const char* name;
    tests::fakepeer::Script script;
    const char* logged;  // a part of the failure's text
  } cases[] = {
      {"silent", {.hold = true}, "eadline"},
      {"refusing", {.fail = true, .code = 120000001, .detail = "rules unavailable"}, "rules unavailable"},
      {"broken transport", {.transport = true}, "scripted transport failure"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    {
      // The block ends before the rules are asked for: the lock must be free again while the fake
      // is answering. Each round replaces the script of the one before.
      std::lock_guard l(fake.mu);
      fake.scripts[kRuleQueryMethod] = k.script;
    }
    // Made anew for each case, so a line logged in an earlier round cannot satisfy a later one.
    tests::LogCapture log;
    const auto started = std::chrono::steady_clock::now();
    auto rules = GlobalRules(query, Reader(std::chrono::milliseconds(300)));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(rules.empty());
    // Lies between the request's 300 ms and the client's 60 s: wide enough for a slow machine, yet
    // exceeded if the client's limit were the one that ended the call.
    EXPECT_LT(took, std::chrono::seconds(10)) << "held past the request's deadline";
    const std::string text = log.Text();
    auto at = text.find("全局规则接口查询错误,");
    ASSERT_NE(at, std::string::npos) << text;
    // the line is the request's: its trace id stands on it
    auto begin = text.rfind('\n', at);
    auto end = text.find('\n', at);
    // Cuts out the one line around the match. With line breaks at 10 and 50 it takes 40 characters
    // from 11 on, up to and including the second break. On the first line begin is npos, and the
    // unsigned difference wraps to end + 1, which again ends at the break.
    const std::string line = text.substr(begin == std::string::npos ? 0 : begin + 1,
                                         end == std::string::npos ? std::string::npos : end - begin);
    EXPECT_NE(line.find("trace-of-the-read"), std::string::npos) << line;
    EXPECT_NE(line.find(k.logged), std::string::npos) << line;
  }
}

// A request whose time is already up asks nothing of a silent peer and waits
// for nothing.
TEST_F(GlobalRulesOfARead, AnExpiredRequestDoesNotWait) {
  {
    // A peer that holds its answer makes the bound below meaningful: a call that waited for it
    // would run far longer.
    std::lock_guard l(fake.mu);
    fake.scripts[kRuleQueryMethod] = {.hold = true};
  }
  tests::LogCapture log;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(GlobalRules(query, Reader(std::chrono::milliseconds(-1))).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // Running out of time beforehand is still reported, and exactly once: the reader gets no rules,
  // but the log tells why.
  EXPECT_EQ(log.Count("全局规则接口查询错误,"), 1u);
}

}  // namespace
}  // namespace nb::internal::app::bll
