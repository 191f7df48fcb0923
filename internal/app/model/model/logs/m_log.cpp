#include "internal/app/model/model/logs/m_log.h"

#include <algorithm>
#include <condition_variable>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <vector>

#include "apiclient/client/client.h"
#include "logger/logger.h"
#include "internal/app/model/model/rows/m_table_data.h"
#include "internal/app/model/model/definitions/m_table_schema.h"
#include "internal/app/model/model/users/m_user.h"
#include "internal/app/model/model/m_wrap.h"
#include "service/entitys/catalogue.h"
#include "service/entitys/dashboard.h"
#include "service/entitys/report.h"
#include "service/entitys/table.h"
#include "service/entitys/user.h"
#include "service/reldb/typed.h"

namespace nb::internal::app::model {

namespace entitys = service::entitys;
namespace reldb = service::reldb;

namespace {
constexpr std::int64_t kCodeNoLogRow = 120050015;

// The store's answer for a missing database, table or row.
bool IsNotFound(const errors::ResponseError& e) { return e.StatusCode == 404; }
// A peer service's answer for a record it does not hold: exactly this text.
bool IsPeerNotFound(const errors::ResponseError& e) { return e.Error() == "record not found"; }

// One record of a peer's reply as the row of its schema S; a record the
// peer does not hold converts from an empty schema, any other failure is
// wrapped in code.
template <class S>
auto PeerRecord(const errors::Result<apiclient::Reply>& reply, std::int64_t code) -> decltype(S{}.ToEntity()) {
  S schema;
  if (!reply && !IsPeerNotFound(reply.error())) return errors::Err(errors::Wrap400Err(reply.error(), code));
  if (reply && !reply->result.empty() && reply->result != "null")
    if (auto r = json::Unmarshal(reply->result, schema); !r) return errors::Err(errors::Wrap400Err(r.error(), code));
  return schema.ToEntity();
}
}  // namespace

bool FitLogDocument(std::string& text, std::uint64_t bound) {
  if (bound == 0 || text.size() <= bound) return false;
  auto doc = json::Parse(text);
  json::Map* m = doc ? doc->if_map() : nullptr;
  if (m) {
    // the members by the size of their text, largest first
    std::vector<std::pair<std::size_t, std::string>> sizes;
    for (const auto& [k, v] : *m)
      if (auto t = json::MarshalValue(v)) sizes.emplace_back(t->size(), k);
    std::sort(sizes.begin(), sizes.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::size_t total = text.size();
    for (const auto& [size, key] : sizes) {
      if (total <= bound) break;
      std::string note = errors::Sprintf(kLogValueOmitted, size);
      if (note.size() + 2 >= size) break;  // what is left is small members
      (*m)[key] = json::Value(note);
      total -= size - (note.size() + 2);  // the note's text is quoted
    }
    if (auto t = json::MarshalValue(*doc); t && t->size() <= bound) {
      text = std::move(*t);
      return true;
    }
  }
  text = "{}";
  return true;
}

void Log::fit(const nb::logger::Context& ctx, entitys::Log& row) const {
  const std::uint64_t bound = store_->ValueBound();
  for (auto [doc, name] : {std::pair{&row.Data, "data"}, std::pair{&row.OldData, "oldData"}})
    if (*doc && FitLogDocument(**doc, bound))
      nb::logger::WithContext(ctx).Warnf("操作日志[%s]的%s超过数据库单个值的上限(%d字节), 过大的成员只记录了大小", row.ID,
                                         name, bound);
}

// One call waiting for its row to be stored.
struct Log::Batches {
  struct Waiter {
    const nb::logger::Context* ctx;
    entitys::Log* row;
    errors::Result<void> result;
    bool done = false;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::vector<Waiter*>, std::less<>> queued;  // by project
  std::set<std::string, std::less<>> running;                       // projects with an insert under way
};

Log::Log(std::shared_ptr<reldb::Store> store, std::shared_ptr<User> users, std::shared_ptr<apiclient::Client> peers,
         std::shared_ptr<TableSchema> tables, std::shared_ptr<TableData> rows)
    : batches_(std::make_shared<Batches>()),
      store_(std::move(store)),
      tables_(std::move(tables)),
      rows_(std::move(rows)),
      users_(std::move(users)),
      peers_(std::move(peers)) {}

errors::Result<std::shared_ptr<Log>> Log::New(std::shared_ptr<reldb::Store> store, std::shared_ptr<User> users,
                                              std::shared_ptr<apiclient::Client> peers) {
  if (!store) return errors::Err(MissingCollaborator("model::Log", "DB"));
  NB_ASSIGN_OR_RETURN(auto tables, TableSchema::New(store));
  NB_ASSIGN_OR_RETURN(auto rows, TableData::New(store));
  // without the peer services their records fail as the facade fails them
  if (!peers) peers = std::make_shared<apiclient::Client>();
  return std::shared_ptr<Log>(
      new Log(std::move(store), std::move(users), std::move(peers), std::move(tables), std::move(rows)));
}

errors::Result<void> Log::Create(const nb::logger::Context& ctx, std::string_view project, entitys::Log* row) {
  if (!row) return errors::Err(errors::New400Response(kCodeNoLogRow, ""));
  if (row->ID.empty()) row->ID = json::ObjectID::New().Hex();
  // A commit per log would make every log wait on the write turn of the
  // store once: the first caller that finds no insert of its project under
  // way stores its row with every row queued until then, and the others
  // wait for that commit. A caller whose row was not in it leads the next.
  // (Inside a transaction of the store the shared insert would wait for
  // what that transaction holds: the row goes alone and gets the store's answer.)
  if (store_->InTransactionCallback()) return createOne(ctx, project, row);
  Batches& b = *batches_;
  Batches::Waiter me{&ctx, row, {}};
  std::unique_lock lk(b.mu);
  b.queued[std::string(project)].push_back(&me);
  while (!me.done) {
    if (b.running.contains(project)) {
      b.cv.wait(lk);
      continue;
    }
    auto q = b.queued.find(project);
    std::vector<Batches::Waiter*> batch = std::move(q->second);
    b.queued.erase(q);
    b.running.emplace(project);
    lk.unlock();
    if (batch.size() == 1) {
      batch[0]->result = createOne(*batch[0]->ctx, project, batch[0]->row);
    } else {
      std::vector<entitys::Log> rows;
      rows.reserve(batch.size());
      for (auto* w : batch) rows.push_back(std::move(*w->row));
      auto r = CreateMany(ctx, project, rows);
      for (std::size_t k = 0; k < batch.size(); ++k) *batch[k]->row = std::move(rows[k]);
      // one row that cannot be stored must not take the others with it:
      // each is tried alone, with its own caller's context
      if (!r)
        for (auto* w : batch) w->result = createOne(*w->ctx, project, w->row);
    }
    lk.lock();
    for (auto* w : batch) w->done = true;
    b.running.erase(b.running.find(project));
    b.cv.notify_all();
  }
  return me.result;
}

std::size_t Log::Queued(std::string_view project) const {
  std::lock_guard lk(batches_->mu);
  auto q = batches_->queued.find(project);
  return q == batches_->queued.end() ? 0 : q->second.size();
}

errors::Result<void> Log::createOne(const nb::logger::Context& ctx, std::string_view project, entitys::Log* row) {
  // The row goes into the insert and comes back with its time: its
  // documents are never copied.
  fit(ctx, *row);
  std::vector<entitys::Log> rows;
  rows.push_back(std::move(*row));
  // The insert creates a missing database, table or columns and runs again.
  auto r = reldb::InsertAs(*store_, ctx, project, rows);
  *row = std::move(rows.front());
  NB_TRY(r);
  return {};
}

errors::Result<void> Log::CreateTx(reldb::Tx& tx, const nb::logger::Context& ctx, std::string_view project,
                                   entitys::Log* row) const {
  if (!row) return errors::Err(errors::New400Response(kCodeNoLogRow, ""));
  if (row->ID.empty()) row->ID = json::ObjectID::New().Hex();
  fit(ctx, *row);
  std::vector<entitys::Log> rows;
  rows.push_back(std::move(*row));
  auto r = reldb::InsertAs(tx, ctx, project, rows);
  *row = std::move(rows.front());
  NB_TRY(r);
  return {};
}

reldb::TableLayout Log::Table() { return reldb::TableOf<entitys::Log>(); }

errors::Result<void> Log::CreateMany(const nb::logger::Context& ctx, std::string_view project,
                                     std::vector<entitys::Log>& rows) {
  if (rows.empty()) return {};
  for (auto& r : rows) {
    if (r.ID.empty()) r.ID = json::ObjectID::New().Hex();
    fit(ctx, r);
  }
  // as many logs per statement as every dialect's bound-value limit allows
  // for the log's columns (a batch of a few thousand is one statement).
  // SQLite runs in this process: a statement costs no round trip, but each
  // new one is compiled, at a cost that grows with its rows and the log's
  // indexes, past that of running it. A statement of a few dozen logs is
  // compiled once and run again for every part of the batch.
  constexpr std::size_t kMaxBoundValues = 30000;
  constexpr std::size_t kSqliteLogsPerStatement = 64;
  std::size_t chunk = std::max<std::size_t>(1, kMaxBoundValues / std::max<std::size_t>(1, reldb::LayoutOf<entitys::Log>().size()));
  if (store_->Dialect() == reldb::kSqlite) chunk = std::min(chunk, kSqliteLogsPerStatement);
  return RunTransaction(*store_, project, {reldb::TableOf<entitys::Log>()}, [&](reldb::Tx& tx) -> errors::Result<void> {
    if (rows.size() <= chunk) {
      NB_TRY(reldb::InsertAs(tx, ctx, project, rows));
      return {};
    }
    // each statement takes its part of the rows where they are
    const std::span<entitys::Log> all(rows);
    for (std::size_t at = 0; at < rows.size(); at += chunk)
      NB_TRY(reldb::InsertAs(tx, ctx, project, all.subspan(at, std::min(chunk, rows.size() - at))));
    return {};
  });
}

errors::Result<entitys::Log> Log::Get(const nb::logger::Context& ctx, std::string_view project,
                                      const std::string& id) {
  return Get(ctx, project, id, Without{});
}

errors::Result<entitys::Log> Log::Get(const nb::logger::Context& ctx, std::string_view project,
                                      const std::string& id, Without without) {
  return read(ctx, project, id, without, true);
}

errors::Result<entitys::Log> Log::read(const nb::logger::Context& ctx, std::string_view project,
                                       const std::string& id, Without without, bool departments) {
  entitys::Log log;
  reldb::Layout layout;
  for (const auto& c : reldb::LayoutOf<entitys::Log>())
    if (!(without.Data && c.name == "data") && !(without.OldData && c.name == "oldData")) layout.push_back(c);
  reldb::Row row;
  NB_TRY(store_->FindByID(ctx, project, entitys::Log::TableName(), json::Value(id), row, layout));
  if (!row.empty()) NB_TRY(log.FromValueRow(row));
  // each reference read once, in turn; a record gone is tolerated
  entitys::TableSchema def;
  NB_TRY(attachTable(ctx, project, log, &def));
  // the row is read from the table named by the log's work table: a row
  // table dropped with its definition reads as a row gone
  if (!log.TableID.empty() && !log.TableDataID.empty()) NB_TRY(attachRow(ctx, project, log, def, departments));
  if (!log.ConfirmUserID.empty()) {
    NB_ASSIGN_OR_RETURN(log.ConfirmUser, userOf(ctx, project, log.ConfirmUserID));
  }
  if (!log.WarningID.empty()) {
    NB_ASSIGN_OR_RETURN(auto w, PeerRecord<entitys::WarningSchema>(peers_->GetWarn(ctx, project, "", log.WarningID),
                                                                    kCodeLogWarnings));
    log.Warning = std::make_shared<entitys::Warning>(std::move(w));
  }
  if (!log.FlowID.empty()) {
    NB_ASSIGN_OR_RETURN(auto f, PeerRecord<entitys::FlowSchema>(peers_->GetFlow(ctx, project, log.FlowID),
                                                                 kCodeLogFlows));
    log.Flow = std::make_shared<entitys::Flow>(std::move(f));
  }
  if (!log.DashboardID.empty()) {
    auto dashboard = std::make_shared<entitys::Dashboard>();
    auto r = reldb::FindByIDAs(*store_, ctx, project, json::Value(log.DashboardID), *dashboard);
    if (!r && !IsNotFound(r.error())) return errors::Err(r.error());
    log.Dashboard = r ? std::move(dashboard) : std::make_shared<entitys::Dashboard>();
  }
  if (!log.ReportID.empty()) {
    // a report that cannot be read is named by its id alone
    auto report = std::make_shared<entitys::Report>();
    if (auto r = reldb::FindByIDAs(*store_, ctx, project, json::Value(log.ReportID), *report); !r) {
      *report = entitys::Report{};
      report->ID = log.ReportID;
    }
    log.Report = std::move(report);
  }
  if (!log.UserID.empty()) {
    NB_ASSIGN_OR_RETURN(log.User, userOf(ctx, project, log.UserID));
  }
  return log;
}

errors::Result<void> Log::attachTable(const nb::logger::Context& ctx, std::string_view project, entitys::Log& log,
                                      entitys::TableSchema* def) {
  if (log.TableID.empty()) return {};
  auto table = std::make_shared<entitys::Table>();
  auto r = reldb::FindByIDAs(*store_, ctx, project, json::Value(log.TableID), *table);
  if (!r && !IsNotFound(r.error())) return errors::Err(r.error());
  if (!r) *table = entitys::Table{};
  if (def) NB_TRY(def->FromEntity(table.get()));
  log.Table = std::move(table);
  return {};
}

errors::Result<void> Log::attachRow(const nb::logger::Context& ctx, std::string_view project, entitys::Log& log,
                                    const entitys::TableSchema& def, bool departments) {
  // Any caller may post a log naming any table: one naming a platform table
  // ("user" and its password hashes) reads as a row gone.
  if (entitys::IsPlatformTable(log.TableID)) return {};
  reldb::Row row;
  auto r = store_->FindByID(ctx, project, log.TableID, json::Value(log.TableDataID), row, {});
  if (!r && !IsNotFound(r.error())) return errors::Err(r.error());
  if (!r || row.empty()) return {};
  log.TableData = json::Value::Object(std::move(row));
  if (!departments) return {};
  auto ids = rows_->QueryTableDataDept(ctx, project, json::Array{json::Value(log.TableDataID)}, def);
  if (!ids) return errors::Err(errors::Wrap400Err(ids.error(), kCodeLogRowDepartments));
  log.DepartmentIds = *ids;
  if (ids->empty()) return {};
  json::Array list;
  for (const auto& d : *ids) list.push_back(json::Value(d));
  reldb::QueryOption q;
  q.Filter["id"] = json::Value(std::move(list));
  std::vector<entitys::Dept> found;
  auto n = reldb::FindManyAs(*store_, ctx, project, std::move(q), found);
  if (!n && !IsNotFound(n.error())) return errors::Err(n.error());
  log.Department = std::move(found);
  return {};
}

errors::Result<std::shared_ptr<entitys::User>> Log::userOf(const nb::logger::Context& ctx, std::string_view project,
                                                           const std::string& id) {
  auto user = std::make_shared<entitys::User>();
  auto r = reldb::FindByIDAs(*store_, ctx, project, json::Value(id), *user);
  if (!r && !IsNotFound(r.error())) return errors::Err(r.error());
  // A log travels to the broker and to readers: never with the password hash.
  user->Password.clear();
  return user;
}

errors::Result<void> Log::Attach(const nb::logger::Context& ctx, std::string_view project, entitys::Log& log) {
  NB_TRY(attachTable(ctx, project, log, nullptr));
  if (!log.UserID.empty()) {
    NB_ASSIGN_OR_RETURN(log.User, userOf(ctx, project, log.UserID));
  }
  return {};
}

errors::Result<json::Map> Log::GetV2(const nb::logger::Context& ctx, std::string_view project, const std::string& id) {
  // the row the log names as stored, without its departments
  NB_ASSIGN_OR_RETURN(auto log, read(ctx, project, id, Without{}, false));
  if (log.ID.empty()) return json::Map{};
  entitys::LogSchema s;
  NB_TRY(s.FromEntity(&log));
  NB_ASSIGN_OR_RETURN(auto v, json::ToValue(s));
  auto* m = v.if_map();
  if (!m) return errors::Err(errors::New("model::Log: a log is no object"));
  if (!log.UserID.empty() && users_) {
    auto user = users_->GetV2(ctx, project, log.UserID);
    if (!user && !IsNotFound(user.error())) return errors::Err(user.error());
    auto uid = user ? user->find("id") : json::Map::iterator();
    if (user && uid != user->end() && uid->second.is_string() && !uid->second.if_string()->empty()) {
      user->erase("password");
      (*m)["user"] = json::Value(std::move(*user));
    } else {
      (*m)["user"] = json::Value(nullptr);
    }
  }
  return std::move(*m);
}

errors::Result<void> Log::AttachUsers(const nb::logger::Context& ctx, std::string_view project,
                                     std::vector<entitys::Log>& rows) {
  json::Array ids;
  for (const auto& r : rows)
    if (!r.UserID.empty() && !r.User &&
        std::none_of(ids.begin(), ids.end(), [&](const json::Value& v) { return *v.if_string() == r.UserID; }))
      ids.push_back(json::Value(r.UserID));
  if (ids.empty()) return {};
  reldb::QueryOption q;
  q.Filter["id"] = json::Value(json::Map{{"$in", json::Value(std::move(ids))}});
  std::vector<entitys::User> users;
  auto n = reldb::FindManyAs(*store_, ctx, project, std::move(q), users);
  if (!n && !IsNotFound(n.error())) return errors::Err(n.error());
  std::vector<std::shared_ptr<entitys::User>> shared;
  shared.reserve(users.size());
  for (auto& u : users) {
    u.Password.clear();
    shared.push_back(std::make_shared<entitys::User>(std::move(u)));
  }
  for (auto& r : rows) {
    if (r.User || r.UserID.empty()) continue;
    for (const auto& u : shared)
      if (u->ID == r.UserID) r.User = u;
  }
  return {};
}

errors::Result<std::int64_t> Log::Update(const nb::logger::Context& ctx, std::string_view project,
                                         const entitys::Log& row) {
  return reldb::UpdateByIDAs(*store_, ctx, project, json::Value(row.ID), row, reldb::Columns::NonEmpty());
}

errors::Result<void> Log::Replace(const nb::logger::Context& ctx, std::string_view project, const entitys::Log& row) {
  auto item = row.ToValueRow();
  NB_TRY(store_->ReplaceByID(ctx, project, entitys::Log::TableName(), json::Value(row.ID), item,
                             reldb::LayoutOf<entitys::Log>()));
  return {};
}

errors::Result<void> Log::Delete(const nb::logger::Context& ctx, std::string_view project, const std::string& id) {
  return store_->DeleteByID(ctx, project, entitys::Log::TableName(), json::Value(id));
}

errors::Result<void> Log::ForgetRowsOfUserTx(reldb::Tx& tx, const nb::logger::Context& ctx, std::string_view project,
                                            const std::string& userId) {
  reldb::QueryOption logs;
  logs.Filter["user"] = json::Value(userId);
  entitys::Log cleared;
  cleared.TableDataID = "";
  NB_TRY(reldb::UpdateManyAs(tx, ctx, project, std::move(logs), cleared, reldb::Columns::Only({"tableData"})));
  return {};
}

}  // namespace nb::internal::app::model
