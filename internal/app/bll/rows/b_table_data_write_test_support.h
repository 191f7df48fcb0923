/*
 * Builds the complete row logic over a real test store while replacing the broker, the background
 * executor and the flow service with doubles that only record. RowWriteStore ties it together:
 * SetUp creates the project database and the models, then passes one set of collaborators to the
 * context, reads, writes and bulk writes. Tests define a table first, seed rows directly, call the
 * logic and then inspect the stored rows or the recorded calls. Background work doesn't run by
 * itself; a test has to call RunAll before looking for its effects.
 */
#pragma once
// For the row write tests: a store per dialect with the row logic over it,
// definitions and rows seeded directly.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/clock/clock.h"
#include "internal/app/bll/rows/b_new_rows.h"
#include "internal/app/bll/logs/b_log_writer.h"
#include "internal/app/executor/executor.h"
#include "internal/app/model/model/dashboards/m_dashboard.h"
#include "internal/app/model/model/depts/m_dept.h"
#include "internal/app/model/model/m_keys.h"
#include "internal/app/model/model/logs/m_log.h"
#include "internal/app/model/model/m_setting.h"
#include "internal/app/model/model/users/m_user.h"
#include "service/mq/mq.h"
#include "internal/app/model/model/role_store_for_test.h"
#include "json/json.h"
#include "service/reldb/typed.h"

namespace nb::internal::app::bll::testsupport {

// Unreadable text fails the test but doesn't stop it: the caller goes on with a null value.
inline json::Value J(const std::string& text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}
inline json::Map Obj(const std::string& text) {
  // Valid JSON that isn't an object, such as [1], gives an empty map without a failure of its own.
  json::Value v = J(text);
  return v.if_map() ? *v.if_map() : json::Map{};
}
inline std::string Text(const json::Value& v) { return json::MarshalValue(v).value_or("?"); }
inline std::string Text(const json::Map& m) { return Text(json::Value::Object(m)); }

// The permission context's data accesses over the store, those not given
// yet, as the wiring gives them (the login cache is the caller's).
inline RowContext::Deps OverStore(RowContext::Deps d, const std::shared_ptr<service::reldb::Store>& db) {
  // Only empty members are filled, so a test can pass its own model and keep it.
  if (!d.UserModel) d.UserModel = *model::User::New(db);
  if (!d.SettingModel) d.SettingModel = *model::Setting::New(db);
  if (!d.DashboardModel) d.DashboardModel = *model::Dashboard::New(db);
  if (!d.DeptModel) d.DeptModel = *model::Dept::New(db);
  return d;
}

// A definition with its row table (the extra object may name
// "permission", "creator", "dataSource", "title", "showField").
inline void DefineTable(service::reldb::DBClient& db, model::TableSchema& defs, const logger::Context& ctx,
                        const std::string& project, const std::string& id, const std::string& schema,
                        std::vector<std::string> functions = {}, const std::string& extra = "{}") {
  service::entitys::TableSchema def;
  def.ID = id;
  def.Schema = J(schema);
  if (!functions.empty()) def.Function = functions;
  // An ASSERT here leaves only this helper; the calling test carries on, with a fatal failure
  // recorded.
  ASSERT_TRUE(defs.ChangeTableStruct(project, id, def));
  std::vector<service::entitys::Table> t(1);
  t[0].ID = id;
  t[0].Title = id;
  // The same schema is stored twice: as a value through ChangeTableStruct and as JSON text in the
  // Table record, so both have to come from def.Schema to agree.
  t[0].Schema = Text(def.Schema);
  if (!functions.empty()) t[0].Function = Text(json::Value::StringList(functions));
  json::Map more = Obj(extra);
  // Permission and dataSource are kept as JSON text and may have any shape, but creator, title and
  // showField are dereferenced as strings and must be text in the extra object.
  if (auto p = more.find("permission"); p != more.end()) t[0].Permission = Text(p->second);
  if (auto c = more.find("creator"); c != more.end()) t[0].CreatorID = *c->second.if_string();
  if (auto d = more.find("dataSource"); d != more.end()) t[0].DataSource = Text(d->second);
  if (auto d = more.find("title"); d != more.end()) t[0].Title = *d->second.if_string();
  if (auto s = more.find("showField"); s != more.end()) t[0].ShowField = *s->second.if_string();
  ASSERT_TRUE(service::reldb::InsertAs(db, ctx, project, t));
}

// The broker: records what is published.
class RecordingMQ final : public service::mq::MQ {
 public:
  struct Sent {
    std::string topic;  // parts joined by "/"
    std::string payload;
  };
  // Callbacks are dropped, and Consume reports success without keeping its handler, so nothing
  // published here is ever delivered back.
  void Callback(std::shared_ptr<service::mq::Callback>) override {}
  errors::Result<void> Consume(const logger::Context&, const std::vector<std::string>&, int,
                               service::mq::Handler) override {
    return {};
  }
  errors::Result<void> Publish(const logger::Context&, const std::vector<std::string>& topic,
                               std::string_view payload) override {
    std::string t;
    // The parts {"a","b"} become "a/b"; the separator is added only once the text is non-empty, so
    // there is no leading slash.
    for (const auto& p : topic) t += (t.empty() ? "" : "/") + p;
    std::lock_guard<std::mutex> hold(mu);
    sent.push_back({t, std::string(payload)});
    return {};
  }
  errors::Result<void> UnSubscription(const logger::Context&, const std::vector<std::string>&) override { return {}; }
  std::vector<Sent> On(const std::string& head) {
    std::lock_guard<std::mutex> hold(mu);
    std::vector<Sent> out;
    // The slash is part of the prefix: On("a") finds "a/b" but neither "ab/c" nor the bare topic
    // "a". Copies are returned, so the result can be read after the lock is released.
    for (const auto& s : sent)
      if (s.topic.rfind(head + "/", 0) == 0) out.push_back(s);
    return out;
  }
  std::mutex mu;
  std::vector<Sent> sent;
};

// The background executor: keeps the tasks until the test runs them.
// Writes on several threads submit at once, so the list is guarded.
class HeldExecutor final : public executor::Executor {
 public:
  // Success means only that the task is queued; its outcome isn't known to the submitter.
  errors::Result<void> Submit(executor::Task task) override {
    std::lock_guard<std::mutex> hold(mu);
    tasks.push_back(std::move(task));
    return {};
  }
  void RunAll() {
    std::vector<executor::Task> run;
    {
      std::lock_guard<std::mutex> hold(mu);
      // The list is taken out under the lock and run after its release. A task that submits
      // another would otherwise block on the same mutex; as it is, the new task waits for the next
      // RunAll.
      run = std::move(tasks);
      tasks.clear();
    }
    for (auto& t : run) t();
  }
  std::mutex mu;
  std::vector<executor::Task> tasks;
};

// The flow service: records each start.
class RecordingFlows final : public RowFlows {
 public:
  struct Start {
    std::string tableId, requestType, op, userId;
    json::Map row;
  };
  void TriggerWorkTableRecordFlow(const nb::logger::Context&, const std::string&, const std::string& tableId,
                                  const std::string& requestType, const json::Map& row, const json::Map&,
                                  const std::string& op, const std::string& userId) override {
    std::lock_guard l(mu);
    // The row is copied, so later changes to the caller's map don't alter the record. The unnamed
    // arguments, among them the second map, aren't kept.
    starts.push_back({tableId, requestType, op, userId, row});
  }
  // asked by every create, also by those the tests run at once
  bool Idle(const std::string& project) override {
    std::lock_guard l(mu);
    asked.push_back(project);
    return idle;
  }
  std::mutex mu;
  std::vector<Start> starts;
  bool idle = false;                // no flow could start now
  std::vector<std::string> asked;  // the projects Idle was asked about
};

// Fixture for one dialect per run. Parts and ContextParts are virtual, so a derived fixture can
// swap collaborators before SetUp builds the logic from them.
class RowWriteStore : public model::testing::Store {
 protected:
  void SetUp() override {
    Store::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it's checked here
    // before db is used.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(db->CreateDB(project));
    // Both models must exist before Parts() and ContextParts() run, because those copy the
    // pointers; called earlier, they would hand out null ones.
    defs = *model::TableSchema::New(db);
    rows = *model::TableData::New(db);
    auto parts = Parts();
    // Reads and bulk writes get their members from the same parts as the writes, so all of them
    // work on the same models and recorders.
    auto built = NewRows(ContextParts(), Over<RowReads::Deps>(parts), parts, Over<RowBulk::Deps>(parts));
    ASSERT_TRUE(built) << built.error().Error();
    context = built->Context;
    reads = built->Reads;
    logic = built->Writes;
    bulk = built->Bulk;
    caller.Ctx = ctx;
    caller.ProjectID = project;
  }
  virtual RowWrites::Deps Parts() {
    // The log writer gets the same mq as the writes, so the recorder holds what either of them
    // publishes.
    return RowWrites::Deps{.RoleModel = *model::Role::New(db),
                     .TableSchemaModel = defs,
                     .TableDataModel = rows,
                     .TableRecordModel = *model::TableRecord::New(defs, db),
                     .RootUserName = "root",
                     .MQ = mq,
                     .Logs = *LogWriter::New({.LogModel = *model::Log::New(db), .MQ = mq}),
                     .Background = background,
                     .Flows = flows,
                     .Clock = service::clock::System()};
  }
  // The Deps of the reads (D = RowReads::Deps) or of the bulk writes
  // (RowBulk::Deps) over the stores and collaborators of the writes: every
  // member D shares with them.
  template <class D>
  static D Over(const RowWrites::Deps& p) {
    D d;
    d.TableSchemaModel = p.TableSchemaModel;
    d.TableDataModel = p.TableDataModel;
    d.Context = p.Context;
    d.Clock = p.Clock;
    d.RootUserName = p.RootUserName;
    // RowReads::Deps and RowBulk::Deps don't share all members. The requires test picks the block
    // by what D has, and the other is discarded at compile time instead of failing on a missing
    // member.
    if constexpr (requires { d.Peer; }) {
      d.TableRecordModel = p.TableRecordModel;
      d.Peer = p.Peer;
    }
    if constexpr (requires { d.Flows; }) {
      d.Logs = p.Logs;
      d.Background = p.Background;
      d.Flows = p.Flows;
    }
    return d;
  }
  // The permission context of the row logic.
  virtual RowContext::Deps ContextParts() {
    // Only the members shared with the writes are named here; OverStore adds the user, setting,
    // dashboard and department models.
    return OverStore({.RoleModel = *model::Role::New(db),
                      .TableSchemaModel = defs,
                      .TableDataModel = rows,
                      .Clock = service::clock::System(),
                      .RootUserName = "root"},
                     db);
  }

  void Define(const std::string& id, const std::string& schema, std::vector<std::string> functions = {},
              const std::string& extra = "{}") {
    DefineTable(*db, *defs, ctx, project, id, schema, std::move(functions), extra);
  }
  void AddRows(const std::string& table, const std::vector<std::string>& docs) {
    service::reldb::Rows list;
    for (const auto& d : docs) list.push_back(Obj(d));
    // Rows go straight into the store, past the value rules and unique checks, so a test can seed
    // values the logic would convert or refuse. The table must already be defined.
    auto r = db->Insert(ctx, project, table, list, {});
    ASSERT_TRUE(r) << r.error().Error();
  }
  std::vector<json::Map> Stored(const std::string& table, const std::string& filter = "{}") {
    service::reldb::QueryOption q;
    // The filter is JSON text; the default "{}" sets no condition.
    q.Filter = Obj(filter);
    service::reldb::ResultSet found;
    auto r = db->FindMany(ctx, project, table, q, found, {});
    EXPECT_TRUE(r) << r.error().Error();
    return found.TakeMaps();
  }

  std::shared_ptr<model::TableSchema> defs;
  std::shared_ptr<model::TableData> rows;
  std::shared_ptr<RowContext> context;
  std::shared_ptr<RowReads> reads;
  std::shared_ptr<RowWrites> logic;
  std::shared_ptr<RowBulk> bulk;
  Caller caller;
  // The recorders are created with the fixture object, before SetUp passes them on, and since each
  // test gets a new fixture, their lists start empty.
  std::shared_ptr<RecordingMQ> mq = std::make_shared<RecordingMQ>();
  std::shared_ptr<HeldExecutor> background = std::make_shared<HeldExecutor>();
  std::shared_ptr<RecordingFlows> flows = std::make_shared<RecordingFlows>();
};

}  // namespace nb::internal::app::bll::testsupport
