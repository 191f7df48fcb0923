// The definition writes over a real SQLite store: what they store, what they
// log and whom they refuse.

#include "internal/app/bll/b_table_schema.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "internal/app/bll/b_role.h"
#include "internal/app/bll/b_table_data.h"
#include "internal/app/executor/executor.h"
#include "internal/app/model/model/m_log.h"
#include "internal/app/model/model/m_table_schema.h"
#include "json/json.h"
#include "service/reldb/typed.h"

namespace nb::internal::app::bll {
namespace {

namespace entitys = service::entitys;

// Gives each test its own SQLite file with real models over it. The object under test is filled in
// by hand instead of through New, with RedisDB and MQ left unset, so cache invalidation and
// publishing do nothing.
class TableSchemaWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test name and process id keep tests that run side by side out of each other's files.
    dir = std::filesystem::temp_directory_path() /
          ("nb_bll_tschema_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
           std::to_string(::getpid()));
    // A run that was killed may have left a directory with the same name.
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
    auto lm = *model::Log::New(DB);
    auto rm = *model::Role::New(DB);
    auto role = std::make_shared<Role>();
    role->RoleModel = rm;
    role->LogModel = lm;
    role->RootUserName = "root";
    auto td = std::make_shared<TableData>();
    td->RoleModel = rm;
    td->RootUserName = "root";
    s.TableModel = tm;
    s.RoleModel = rm;
    s.LogModel = lm;
    s.RoleBll = role;
    s.TableDataBll = td;
    s.RootUserName = "root";
    s.Background = background;
    // Notes the project it is asked for and returns no flows, so a test can see that the start
    // took place without anything being run.
    s.FlowHooks.Flows = [this](const logger::Context&, std::string_view project) {
      flowReads.emplace_back(project);
      return errors::Result<std::vector<json::Map>>(std::vector<json::Map>{});
    };
  }
  // The database is closed before its files are removed. GoogleTest calls this even if SetUp
  // stopped early, and cleanup is still empty then.
  void TearDown() override {
    if (cleanup) cleanup();
    std::filesystem::remove_all(dir);
  }

  // The default type "user" goes through the visibility check and the log; "service" skips both in
  // Update and Replace.
  bll::Caller Who(const std::string& user, const std::string& type = "user", const std::string& addr = "") {
    bll::Caller c;
    c.Ctx = ctx;
    c.ProjectID = kProject;
    c.UserID = user;
    c.RequestType = type;
    c.RemoteAddr = addr;
    return c;
  }
  // A text that is not a JSON object fails the test but still yields an empty map, so the test
  // runs on to its end.
  static json::Map Doc(std::string_view text) {
    auto v = json::Parse(text);
    EXPECT_TRUE(v && v->is_map_kind()) << text;
    return v && v->is_map_kind() ? *v->if_map() : json::Map{};
  }
  // Keeps only the id of the result. The fixed remote address is the one the log test expects to
  // find.
  errors::Result<std::string> Create(std::string_view text, const std::string& user = "root",
                                     const std::string& type = "user", std::string* field = nullptr) {
    auto doc = Doc(text);
    auto r = s.Create(Who(user, type, "10.0.0.1"), doc, field);
    if (!r) return errors::Err(r.error());
    return r->ID;
  }
  // Reads the definition back through the model and picks a member from its JSON form. A member
  // that is absent and one that is null both come back as null.
  json::Value Stored(const std::string& id, const char* member) {
    auto t = s.TableModel->Get(ctx, kProject, id);
    EXPECT_TRUE(t);
    entitys::TableSchema def;
    EXPECT_TRUE(def.FromEntity(&*t));
    auto v = json::Parse(json::Marshal(def).value_or("{}"));
    const auto* m = v ? v->find(member) : nullptr;
    return m ? *m : json::Value();
  }
  // The empty filter reads every log row of the project, so tests can compare plain counts.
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
  TableSchema s;
  // Keeps the background tasks for the test to run.
  struct Collect : executor::Executor {
    // Submitted tasks are kept and not run. A test calls them itself, which makes the flow start
    // happen at a known moment.
    std::vector<executor::Task> tasks;
    errors::Result<void> Submit(executor::Task t) override {
      tasks.push_back(std::move(t));
      return {};
    }
  };
  // Must stay above tasks: members are initialized in the order of declaration, and the reference
  // is bound to the list inside this object.
  std::shared_ptr<Collect> background = std::make_shared<Collect>();
  std::vector<executor::Task>& tasks = background->tasks;
  std::vector<std::string> flowReads;
};

// Follows the number of log rows through four writes: a service create leaves 0, a user create
// makes 1, a service update keeps 1 and a user update makes 2. The queued tasks grow only with the
// user writes.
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
  // Runs the task in place of the executor. The hook notes the project name, which shows that the
  // task carries its own copy.
  tasks[0]();
  EXPECT_EQ(flowReads, std::vector<std::string>{kProject});

  auto doc = Doc(R"({"title":"u1 again"})");
  ASSERT_TRUE(s.Update(Who("root", "service"), "U1", doc));
  EXPECT_EQ(Logs().size(), 1u);
  auto doc2 = Doc(R"({"title":"u1 edited"})");
  ASSERT_TRUE(s.Update(Who("root", "user"), "U1", doc2));
  logs = Logs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(tasks.size(), 2u);
}

// Each case must fail with its code and name the member through the out parameter, while the Field
// of the error itself stays empty.
TEST_F(TableSchemaWrites, TheFieldNameStaysBesideTheError) {
  ASSERT_TRUE(Create(R"({"id":"A","title":"same"})"));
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
    // Starts with a wrong value, so a create that failed to set the name would be noticed.
    std::string field = "stale";
    auto r = Create(c.doc, "root", "user", &field);
    ASSERT_FALSE(r) << c.doc;
    EXPECT_EQ(r.error().Code, c.code) << c.doc;
    EXPECT_EQ(field, c.field) << c.doc;
    EXPECT_EQ(r.error().Field, "") << c.doc;
  }
  std::string field;
  // The number 5 is not a string, so Change refuses it before it looks up the definition.
  auto ch = s.Change(Who("root"), "A", Doc(R"({"id":5})"), &field);
  ASSERT_FALSE(ch);
  EXPECT_EQ(ch.error().Code, 120200002);
  EXPECT_EQ(field, "id");
  // A success has to clear the name as well, not just leave it alone.
  field = "stale";
  ASSERT_TRUE(Create(R"({"id":"B","title":"other"})", "root", "user", &field));
  EXPECT_EQ(field, "");
}

// The same shown tag is sent twice. Without built-in fields N gets no tags_t; with the single
// field name, W gets it both in its built-in fields and in the merged schema.
TEST_F(TableSchemaWrites, DataPointFieldsNeedBuiltInFields) {
  const char* device = R"("function":["device"],"device":{"tags":[{"id":"t","name":"T","showInTableSetting":{"showInTable":true}}]})";
  ASSERT_TRUE(Create(std::string(R"({"id":"N","title":"n",)") + device + "}"));
  EXPECT_FALSE(Stored("N", "defaultProperties").contains("tags_t"));
  ASSERT_TRUE(Create(std::string(R"({"id":"W","title":"w","defaultProperties":{"name":{"type":"string"}},)") + device + "}"));
  EXPECT_TRUE(Stored("W", "defaultProperties").contains("tags_t"));
  EXPECT_TRUE(Stored("W", "schema")["properties"].contains("tags_t"));
}

// The stored fields are name and code, and the update sends name alone. The difference is code,
// which has to vanish from the properties, the form and the list fields of both layouts. The empty
// title must leave "keep" in place.
TEST_F(TableSchemaWrites, UpdatesDropRemovedBuiltInsAndKeepAnEmptyTitle) {
  ASSERT_TRUE(Create(R"({"id":"U","title":"keep","defaultProperties":{"name":{"type":"string"},
                         "code":{"type":"string","listFields":true}}})"));
  auto doc = Doc(R"({"title":"","defaultProperties":{"name":{"type":"string"}}})");
  ASSERT_TRUE(s.Update(Who("root", "user"), "U", doc));
  EXPECT_EQ(Stored("U", "title"), json::Value("keep"));
  for (const char* layout : {"schema", "draft"}) {
    auto l = Stored("U", layout);
    EXPECT_FALSE(l["properties"].contains("code")) << layout;
    EXPECT_EQ(json::Marshal(l["form"]).value_or(""), R"(["name"])") << layout;
    EXPECT_EQ(json::Marshal(l["listFields"]).value_or(""), R"(["name"])") << layout;
  }
  // On update only the draft's keys are cleaned.
  auto keys = Doc(R"({"schema":{"properties":{"a b":{"type":"string"}}},"draft":{"properties":{"a b":{"type":"string"}}}})");
  // The key "a b" is sent in both layouts: the schema stores it as it is, the draft stores "ab".
  ASSERT_TRUE(s.Update(Who("root", "user"), "U", keys));
  EXPECT_TRUE(Stored("U", "schema")["properties"].contains("a b"));
  EXPECT_TRUE(Stored("U", "draft")["properties"].contains("ab"));
}

// Only icon is cleared. The null members that name no column must not make the update fail, and
// members not sent, such as showField, keep their values.
TEST_F(TableSchemaWrites, NullMembersClearTheirColumnsAndOthersAreIgnored) {
  ASSERT_TRUE(Create(R"({"id":"N","title":"nulls","icon":"pump.svg","showField":"name"})"));
  auto doc = Doc(R"({"icon":null,"dashboard":null,"dashboardIds":null,"nosuch":null})");
  auto r = s.Update(Who("root", "user"), "N", doc);
  ASSERT_TRUE(r) << r.error().Error();
  EXPECT_TRUE(Stored("N", "icon").is_null());
  EXPECT_EQ(Stored("N", "showField"), json::Value("name"));
  EXPECT_EQ(Stored("N", "title"), json::Value("nulls"));
}

// The project has no user or role records, so bob is refused because nothing grants him access,
// not because a lookup failed. alice passes as the creator and root by name.
TEST_F(TableSchemaWrites, OnlyThoseWhoSeeADefinitionMayWriteIt) {
  ASSERT_TRUE(Create(R"({"id":"Own","title":"own"})", "alice"));
  auto doc = Doc(R"({"title":"bob's"})");
  auto denied = s.Update(Who("bob", "user"), "Own", doc);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().StatusCode, 401);
  EXPECT_EQ(denied.error().Code, 401);
  // A fresh map for each call, because the writes change the one they are given.
  auto doc2 = Doc(R"({"title":"bob's"})");
  EXPECT_FALSE(s.Replace(Who("bob", "user"), "Own", doc2));
  EXPECT_FALSE(s.Change(Who("bob"), "Own", Doc(R"({"id":"Bobs"})")));
  EXPECT_EQ(Stored("Own", "title"), json::Value("own"));

  auto mine = Doc(R"({"title":"alice's"})");
  EXPECT_TRUE(s.Update(Who("alice", "user"), "Own", mine));
  auto root = Doc(R"({"title":"root's"})");
  EXPECT_TRUE(s.Update(Who("root", "user"), "Own", root));
  // The definition is found under its new id with the last title written, so the rename moved the
  // row and kept its content.
  EXPECT_TRUE(s.Change(Who("alice"), "Own", Doc(R"({"id":"Own2"})")));
  EXPECT_EQ(Stored("Own2", "title"), json::Value("root's"));
}

}  // namespace
}  // namespace nb::internal::app::bll
