// The list reads of the operation logs: the logs of an option with the
// related objects its projection asks for, each kind read once for the page.

#include <algorithm>
#include <map>
#include <set>

#include "apiclient/client/client.h"
#include "internal/app/model/model/m_cycle.h"
#include "internal/app/model/model/m_embed.h"
#include "internal/app/model/model/logs/m_log.h"
#include "internal/app/model/model/definitions/m_table_schema.h"
#include "internal/app/model/model/users/m_user.h"
#include "logger/logger.h"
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

// The kinds a log refers to: the projection key, the log column that holds
// the id (none: the object is not held by the log row) and the fields read
// of it by default.
const Relation kRelations[] = {
    {"tableData", "tableData", {"id", "name"}}, {"user", "user", {"id", "name"}},
    {"warning", "warning", {"id"}},             {"flow", "flow", {"id"}},
    {"confirmUser", "confirmUser", {"id", "name"}},
    {"dashboard", "dashboard", {"id", "name"}}, {"table", "table", {"id", "title"}},
    {"event", "event", {"id", "name"}},         {"eventHandler", "eventHandler", {"id", "name"}},
    {"report", "report", {"id", "name"}},       {"department", "", {"id", "name"}},
    {"nodes", "", {}},
};

// The code tells a caller which kind of related object failed, so each read below passes the code
// of its own kind.
errors::ResponseError Wrapped(std::int64_t code, const errors::ResponseError& cause) {
  return errors::Wrap400Err(cause, code);
}

// Accepts null, so the result of a find can be passed straight in. A missing member, a number and
// an empty string all give empty text, and callers treat that as no value: an id stored as 7 is
// skipped, not turned into "7".
std::string TextOf(const json::Value* v) {
  if (!v) return {};
  if (const auto* s = v->if_string()) return *s;
  return {};
}

}  // namespace

// Reads department ids in two passes over the list. Plain strings win: ["d1", "", {"id": "d2"}]
// gives d1 alone, since the objects are looked at when no string id was found. [{"id": "d2"},
// {"id": ""}] gives d2. Text that does not parse and values that are no list give no ids, not an
// error.
std::vector<std::string> LogDeptIDsOf(const json::Value& field) {
  json::Value parsed;
  const json::Value* list = &field;
  if (const auto* s = field.if_string()) {  // row tables keep lists as JSON text
    auto p = json::Parse(*s);
    if (!p) return {};
    parsed = std::move(*p);
    // The parsed value is declared outside this block because the pointer refers to it until the
    // function returns; the ids are copied out as strings.
    list = &parsed;
  }
  std::vector<std::string> out;
  const auto* a = list->if_list();
  if (!a) return out;
  for (const auto& e : *a)
    if (const auto* s = e.if_string(); s && !s->empty()) out.push_back(*s);
  if (!out.empty()) return out;
  for (const auto& e : *a)
    if (e.is_map_kind())
      if (auto id = TextOf(e.find("id")); !id.empty()) out.push_back(id);
  return out;
}

// Finds the column of a work table that holds departments: the first property, in the map's order,
// of type array or object whose relateTo is "Department". Empty text means there is none, and
// ReadLogRows then asks for no department column. A definition without a properties map, such as a
// default one, ends here too.
std::string LogDeptFieldOf(const entitys::TableSchema& def) {
  const auto* props = def.Schema.is_map_kind() ? def.Schema.find("properties") : nullptr;
  if (!props || !props->is_map_kind()) return {};
  for (const auto& [k, p] : *props->if_map()) {
    if (!p.is_map_kind()) continue;
    auto type = TextOf(p.find("type"));
    if ((type == "array" || type == "object") && TextOf(p.find("relateTo")) == "Department") return k;
  }
  return {};
}

namespace {

// A peer's list reply as records of the schema T converted to rows.
template <class T, class Row>
errors::Result<std::map<std::string, std::shared_ptr<Row>>> PeerRecords(const errors::Result<apiclient::Reply>& reply,
                                                                       std::int64_t code) {
  // Takes the reply itself, failed or not, so that a failed request and an unreadable body both
  // come back under the same code.
  if (!reply) return errors::Err(Wrapped(code, reply.error()));
  std::vector<T> list;
  // An empty body or a JSON null counts as no records found; the ids asked for are then simply
  // absent from the map.
  if (!reply->result.empty() && reply->result != "null")
    if (auto r = json::Unmarshal(reply->result, list); !r) return errors::Err(Wrapped(code, r.error()));
  std::map<std::string, std::shared_ptr<Row>> out;
  for (const auto& s : list) {
    // One record that cannot be converted fails the whole read, as nothing is returned in part.
    NB_ASSIGN_OR_RETURN(auto row, s.ToEntity());
    // The id is copied first because the next line moves the row away.
    std::string id = row.ID;
    out[id] = std::make_shared<Row>(std::move(row));
  }
  return out;
}

}  // namespace

// Hands the rows back as plain maps and leaves the projection as given: no relation keys are split
// off and no related objects are read, which suits grouped rows that need not be whole logs.
errors::Result<std::pair<std::int64_t, std::vector<json::Map>>> Log::QueryGroup(const nb::logger::Context& ctx,
                                                                               std::string_view project,
                                                                               reldb::QueryOption query) {
  reldb::ResultSet rs;
  auto n = store_->FindMany(ctx, project, entitys::Log::TableName(), std::move(query), rs, reldb::LayoutOf<entitys::Log>());
  NB_TRY(n);
  return std::make_pair(*n, rs.TakeMaps());
}

errors::Result<std::int64_t> Log::Count(const nb::logger::Context& ctx, std::string_view project, json::Map filter) {
  return CountIn(ctx, project, entitys::Log::TableName(), std::move(filter));
}

// The table is the caller's choice but the columns are described by the layout of Log, so the
// table named has to share the log columns.
errors::Result<std::int64_t> Log::CountIn(const nb::logger::Context& ctx, std::string_view project,
                                          std::string_view table, json::Map filter) {
  reldb::QueryOption q;
  q.Filter = std::move(filter);
  return store_->Count(ctx, project, table, std::move(q), reldb::LayoutOf<entitys::Log>());
}

errors::Result<std::pair<std::int64_t, std::vector<entitys::Log>>> Log::Query(const nb::logger::Context& ctx,
                                                                             std::string_view project,
                                                                             reldb::QueryOption query) {
  // The closing 0 is the code for reports. queryIn takes it as leave to log a failed report read
  // and go on, where a nonzero code fails the page.
  static const Source live{"log", kCodeLogUsers, kCodeLogTables, kCodeLogDashboards, kCodeLogConfirmUsers,
                           kCodeLogWarnings, kCodeLogFlows, kCodeLogTables, 0};
  return queryIn(ctx, project, std::move(query), live);
}

errors::Result<std::pair<std::int64_t, std::vector<entitys::Log>>> Log::QueryArchived(const nb::logger::Context& ctx,
                                                                                     std::string_view project,
                                                                                     reldb::QueryOption query) {
  // Same read on the archive table with its own codes, so a caller can tell a live failure from an
  // archive one. The reports code is set here, hence a failed report read fails the page.
  static const Source archive{kArchivedLogTable,   kCodeArcUsers,    kCodeArcTables, kCodeArcDashboards,
                              kCodeArcConfirmUsers, kCodeArcWarnings, kCodeArcFlows,  kCodeArcDepartments,
                              kCodeArcReports};
  return queryIn(ctx, project, std::move(query), archive);
}

namespace {

// What one page of logs asks of its related kinds, and what was read.
struct LogPage {
  // The page borrows everything by reference or raw pointer; it lives on the stack of queryIn and
  // must not be kept beyond that call.
  const nb::logger::Context& ctx;
  std::string_view project;
  const Log::Source& src;
  // Null for the typed read. When set, ReadPlainUsers puts the users here and departments are not
  // looked up.
  Log::PlainUsers* plain;
  reldb::Store& store;
  // May be null; the user reads test it and answer with an error before using it.
  User* users;
  apiclient::Client* peers;
  SplitProjection split;

  // a relation counts as asked when it has fields to read
  bool Asked(std::string_view key) const { return !split.Fields(key).empty(); }
};

// Shared pointers let forty logs of one user point at a single object instead of holding forty
// copies.
template <class T>
using SharedByID = std::map<std::string, std::shared_ptr<T>>;

// One kind read from the store once for the page, by id.
template <class T>
errors::Result<SharedByID<T>> StoreKind(LogPage& p, const IDSet& ids, std::string_view key, std::int64_t code) {
  // The callback does the reading for the given option; its failure carries the code of the kind.
  // Ids with no record are just missing from the map, which At later turns into a null pointer.
  return ReadOnce<SharedByID<T>>(ids, p.split.Fields(key), [&](reldb::QueryOption q) -> errors::Result<SharedByID<T>> {
    std::vector<T> found;
    auto r = reldb::FindManyAs(p.store, p.ctx, p.project, std::move(q), found);
    if (!r) return errors::Err(Wrapped(code, r.error()));
    SharedByID<T> out;
    for (auto& d : found) {
      std::string id = d.ID;  // read before the move below
      out[id] = std::make_shared<T>(std::move(d));
    }
    return out;
  });
}

// One kind a peer serves, asked once for the page; the peer takes the ids as
// a plain list.
template <class Schema, class T>
errors::Result<SharedByID<T>> PeerKind(
    LogPage& p, const IDSet& ids, std::string_view key, std::int64_t code,
    const std::function<errors::Result<apiclient::Reply>(const std::string&)>& ask) {
  // Without this return a page naming no such object would still send the peer a request with an
  // empty id list. It also means the ask callback runs just for pages that need it.
  if (ids.empty()) return SharedByID<T>{};
  reldb::QueryOption q;
  q.Filter["id"] = json::Value::StringList(ids.ids());
  q.Project = p.split.Fields(key);
  NB_ASSIGN_OR_RETURN(auto text, json::Marshal(q));
  // The request is made here, and PeerRecords handles its failure as well as its answer.
  return PeerRecords<Schema, T>(ask(text), code);
}

// Serves both the acting and the confirming users; key picks which projection applies and code
// which error a failure carries.
errors::Result<SharedByID<entitys::User>> ReadLogUsers(LogPage& p, const IDSet& ids, std::string_view key,
                                                       std::int64_t code) {
  json::Map fields = p.split.Fields(key);
  // Added to a copy of the asked fields, so the department is read even if the projection names
  // just user.name, while the page's own split stays unchanged for later readers.
  fields["department"] = json::Value(1);
  return ReadOnce<SharedByID<entitys::User>>(
      ids, fields, [&](reldb::QueryOption q) -> errors::Result<SharedByID<entitys::User>> {
        if (!p.users) return errors::Err(Wrapped(code, errors::New("model::Log: no user store")));
        auto found = p.users->Query(p.ctx, p.project, q);
        if (!found) return errors::Err(Wrapped(code, found.error()));
        SharedByID<entitys::User> out;
        for (auto& u : found->second) {
          u.Password.clear();  // a log never carries the password hash
          // Must come before the move on the next line, or the user would be filed under a
          // moved-from id.
          std::string id = u.ID;
          out[id] = std::make_shared<entitys::User>(std::move(u));
        }
        return out;
      });
}

// The users of the plain-map read as maps, each with the rows of the
// department-type tables.
errors::Result<void> ReadPlainUsers(LogPage& p, const IDSet& ids) {
  // Tested ahead of the user store, so a page without users succeeds even when there is no store.
  if (ids.empty()) return {};
  json::Map fields = p.split.Fields("user");
  // The ids of the department-type tables serve as field names of the user, so each user map
  // brings its rows of those tables along.
  for (const auto& t : p.plain->DeptTables) fields[t] = json::Value(1);
  auto q = ids.Option(fields);
  if (!p.users) return errors::Err(Wrapped(p.src.Users, errors::New("model::Log: no user store")));
  auto found = p.users->QueryV2(p.ctx, p.project, q);
  if (!found) return errors::Err(Wrapped(p.src.Users, found.error()));
  for (auto& u : found->second) {
    // Erased after the read, so the password stays out even if the projection asked for it.
    u.erase("password");
    auto id = TextOf(u.contains("id") ? &u["id"] : nullptr);
    // Users without a text id cannot be matched to a log and are left out. The id was copied
    // before the map is moved.
    if (!id.empty()) p.plain->ByID[id] = std::move(u);
  }
  return {};
}

// The work-table rows of the page (one read per work table) and their
// departments (one read for the page).
struct LogRows {
  // row id -> the whole row as an object
  std::map<std::string, json::Value> rowOf;
  // row id -> its department ids, in the order the row lists them
  std::map<std::string, std::vector<std::string>> deptIdsOf;
  // department id -> the department, held by value because a log keeps copies of its departments
  std::map<std::string, entitys::Dept> deptOf;
};

// Reads the rows table by table, collecting department ids on the way, then reads the departments
// in one go. Two tables with ten rows each, all in departments d1 and d2, cost two row reads and
// one department read.
errors::Result<LogRows> ReadLogRows(LogPage& p, const IDSet& tables, std::map<std::string, IDSet>& rowsOf,
                                    const SharedByID<entitys::Table>& tableOf) {
  LogRows out;
  const bool wantDept = !p.plain && p.Asked("department");
  IDSet depts;
  for (const auto& tableId : tables.ids()) {
    auto it = rowsOf.find(tableId);
    // a posted log may name a platform table: its rows are never attached
    if (it == rowsOf.end() || entitys::IsPlatformTable(tableId)) continue;
    entitys::TableSchema def;
    // A table whose record is gone leaves the definition empty: its rows are still asked for, but
    // without a department field.
    if (auto t = tableOf.find(tableId); t != tableOf.end()) NB_TRY(def.FromEntity(t->second.get()));
    const std::string deptField = wantDept ? LogDeptFieldOf(def) : std::string();
    json::Map fields = p.split.Fields("tableData");
    // The id is needed to key the row below, so it is read whether or not the projection names it.
    fields["id"] = json::Value(1);
    // The department column is added for the lookup and so also shows up in the attached row data.
    if (!deptField.empty()) fields[deptField] = json::Value(1);
    reldb::ResultSet rs;
    if (auto r = p.store.FindMany(p.ctx, p.project, tableId, it->second.Option(fields), rs, {}); !r) {
      // a row table that cannot be read leaves its logs with the row ids
      logger::Dropped(p.ctx, r, "查询日志所属的工作表记录");
      continue;
    }
    for (auto& m : rs.TakeMaps()) {
      auto id = TextOf(m.contains("id") ? &m["id"] : nullptr);
      if (id.empty()) continue;
      if (!deptField.empty())
        if (auto f = m.find(deptField); f != m.end()) {
          // The ids are copied out of the map here, before the map itself is moved into rowOf at
          // the end of the loop.
          auto ids = LogDeptIDsOf(f->second);
          for (const auto& d : ids) depts.Add(std::string_view(d));
          out.deptIdsOf[id] = std::move(ids);
        }
      out.rowOf[id] = json::Value::Object(std::move(m));
    }
  }
  // Placed after the loop so that departments shared between tables are read once. Unlike a row
  // table that cannot be read, a failure here fails the page.
  NB_ASSIGN_OR_RETURN(auto found, StoreKind<entitys::Dept>(p, depts, "department", p.src.Departments));
  for (auto& [id, d] : found) out.deptOf[id] = std::move(*d);
  return out;
}

// The ids of the page, one set per kind.
struct LogIDs {
  IDSet users, tables, confirms, warnings, flows, dashboards, reports;
  std::map<std::string, IDSet> rowsOf;  // work table -> its row ids
  // True when no log of the page refers to anything asked for; queryIn then returns without a
  // further read.
  bool empty() const {
    return users.empty() && tables.empty() && rowsOf.empty() && confirms.empty() && warnings.empty() &&
           flows.empty() && dashboards.empty() && reports.empty();
  }
};

// Decides what is read later: a kind the projection leaves out gets no ids here, and an empty set
// is what keeps its read from happening.
LogIDs GatherLogIDs(const LogPage& p, const std::vector<entitys::Log>& rows) {
  LogIDs ids;
  // Worked out once, since the answers are the same for every row of the page.
  const bool wantUser = p.Asked("user"), wantTable = p.Asked("table"), wantRow = p.Asked("tableData"),
             wantConfirm = p.Asked("confirmUser"), wantWarning = p.Asked("warning"), wantFlow = p.Asked("flow"),
             wantDashboard = p.Asked("dashboard"), wantReport = p.Asked("report");
  for (const auto& r : rows) {
    if (wantUser) ids.users.Add(std::string_view(r.UserID));
    if (wantTable && !r.TableID.empty()) {
      ids.tables.Add(std::string_view(r.TableID));
      // Rows are filed under their table because each table is read on its own. Logs naming t1/r1,
      // t1/r2 and t2/r9 give t1 -> {r1, r2} and t2 -> {r9}, so two reads. Being nested in the
      // table test, row ids are gathered only when the projection asks for the table too.
      if (wantRow && !r.TableDataID.empty()) ids.rowsOf[r.TableID].Add(std::string_view(r.TableDataID));
    }
    if (wantConfirm) ids.confirms.Add(std::string_view(r.ConfirmUserID));
    if (wantWarning) ids.warnings.Add(std::string_view(r.WarningID));
    if (wantFlow) ids.flows.Add(std::string_view(r.FlowID));
    if (wantDashboard) ids.dashboards.Add(std::string_view(r.DashboardID));
    if (wantReport) ids.reports.Add(std::string_view(r.ReportID));
  }
  return ids;
}

// For maps that hold pointers. An unknown id gives null, so a log naming a deleted record stays in
// the list with that object unset.
template <class Index>
auto At(const Index& index, const std::string& id) -> typename Index::mapped_type {
  auto it = index.find(id);
  return it == index.end() ? nullptr : it->second;
}

// The relations a log listing knows; the plain-map read knows no events,
// event handlers or departments.
std::vector<Relation> LogRelations(bool plain) {
  std::vector<Relation> out;
  for (const auto& r : kRelations)
    if (!plain || (r.key != "event" && r.key != "eventHandler" && r.key != "department")) out.push_back(r);
  return out;
}

}  // namespace

// The shared path of Query, QueryArchived and QueryV2: split the projection, read the page of
// logs, gather the ids they name, read each kind by those ids, then attach the results in memory.
// The order matters, as each step feeds the next. The count comes from the store's read of the
// logs and is not changed by what is attached.
errors::Result<std::pair<std::int64_t, std::vector<entitys::Log>>> Log::queryIn(const nb::logger::Context& ctx,
                                                                               std::string_view project,
                                                                               reldb::QueryOption query,
                                                                               const Source& src,
                                                                               PlainUsers* plain) {
  LogPage p{ctx, project, src, plain, *store_, users_.get(), peers_.get(), {}};
  // relation keys leave the projection and choose what is read after
  p.split = Split(query.Project, LogRelations(plain != nullptr));
  // From here on p.split answers for the relations alone; the log's own columns are adjusted in
  // this local and then put back into the query.
  json::Map own = std::move(p.split.own);
  // a list read always carries the id: an option without projection reads
  // the ids alone
  if (query.GroupBy.empty()) own["id"] = json::Value(1);
  own.erase("uid");
  own.erase("logObj");
  query.Project = std::move(own);

  std::vector<entitys::Log> rows;
  // Copied now because the query is moved into the store call below. When set, the rows stay
  // empty, so no ids are gathered and the count is returned with an empty list.
  const bool withoutBody = query.WithoutBody.value_or(false);
  reldb::ResultSet rs;
  NB_ASSIGN_OR_RETURN(std::int64_t count, store_->FindMany(ctx, project, src.Table, std::move(query), rs,
                                                           reldb::LayoutOf<entitys::Log>()));
  if (!withoutBody) {
    rows.resize(rs.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      reldb::Row row;
      // Each cell is moved out of the result set, sparing a copy of large log documents; the set
      // must not be read again after this loop.
      for (std::size_t c = 0; c < rs.columns.size(); ++c) row.insert_or_assign(rs.columns[c], std::move(rs.at(i, c)));
      NB_TRY(rows[i].FromValueRow(row));
    }
  }

  LogIDs ids = GatherLogIDs(p, rows);
  // Covers an empty page as well as a projection without relations.
  if (ids.empty()) return std::make_pair(count, std::move(rows));

  // Stays empty in the plain-map read, which leaves User null on the logs; QueryV2 puts the user's
  // map in afterwards.
  SharedByID<entitys::User> userOf;
  if (plain) {
    NB_TRY(ReadPlainUsers(p, ids.users));
  } else {
    NB_ASSIGN_OR_RETURN(userOf, ReadLogUsers(p, ids.users, "user", src.Users));
  }
  NB_ASSIGN_OR_RETURN(auto confirmOf, ReadLogUsers(p, ids.confirms, "confirmUser", src.ConfirmUsers));
  NB_ASSIGN_OR_RETURN(auto warningOf,
                      (PeerKind<entitys::WarningSchema, entitys::Warning>(
                          p, ids.warnings, "warning", src.Warnings,
                          [&](const std::string& q) { return peers_->QueryWarn(ctx, project, "", "", q); })));
  NB_ASSIGN_OR_RETURN(auto flowOf, (PeerKind<entitys::FlowSchema, entitys::Flow>(
                                       p, ids.flows, "flow", src.Flows,
                                       [&](const std::string& q) { return peers_->QueryFlow(ctx, project, q); })));
  NB_ASSIGN_OR_RETURN(auto dashboardOf, StoreKind<entitys::Dashboard>(p, ids.dashboards, "dashboard", src.Dashboards));
  SharedByID<entitys::Report> reportOf;
  // Tested by hand rather than with the macro, since whether a failure ends the read depends on
  // the source.
  if (auto r = StoreKind<entitys::Report>(p, ids.reports, "report", src.Reports); r) {
    reportOf = std::move(*r);
  } else if (src.Reports != 0) {
    // Already wrapped with the reports code by StoreKind, so it is passed on as it is.
    return errors::Err(r.error());
  } else {
    // live reports are a courtesy: a failed read leaves them out
    logger::Dropped(ctx, r, "日志关联报表的读取");
  }
  // Has to precede ReadLogRows, which takes the department column of each table from the
  // definitions read here.
  NB_ASSIGN_OR_RETURN(auto tableOf, StoreKind<entitys::Table>(p, ids.tables, "table", src.Tables));
  NB_ASSIGN_OR_RETURN(auto linked, ReadLogRows(p, ids.tables, ids.rowsOf, tableOf));

  // Nothing is read in this loop; it matches ids against the maps. Each id is tested for empty
  // first, so a log without a reference leaves that field untouched.
  for (auto& r : rows) {
    if (!r.UserID.empty()) r.User = At(userOf, r.UserID);
    if (!r.ConfirmUserID.empty()) r.ConfirmUser = At(confirmOf, r.ConfirmUserID);
    if (!r.WarningID.empty()) r.Warning = At(warningOf, r.WarningID);
    if (!r.FlowID.empty()) r.Flow = At(flowOf, r.FlowID);
    if (!r.DashboardID.empty()) r.Dashboard = At(dashboardOf, r.DashboardID);
    if (!r.ReportID.empty()) r.Report = At(reportOf, r.ReportID);
    if (!r.TableID.empty()) r.Table = At(tableOf, r.TableID);
    // The rest of the body concerns the row alone; anything attached for every log has to go above
    // this line.
    if (r.TableDataID.empty()) continue;
    // Copied, not moved, because several logs may name the same row.
    if (auto it = linked.rowOf.find(r.TableDataID); it != linked.rowOf.end()) r.TableData = it->second;
    if (auto it = linked.deptIdsOf.find(r.TableDataID); it != linked.deptIdsOf.end()) {
      // Rebuilt from the ids in the row's order. With ids d1, d2 and d2 deleted, the log carries
      // d1 alone.
      r.Department.clear();
      for (const auto& id : it->second)
        if (auto d = linked.deptOf.find(id); d != linked.deptOf.end()) r.Department.push_back(d->second);
    }
  }
  return std::make_pair(count, std::move(rows));
}

// Runs the same read as Query but returns each log as a map, with the acting user as the map the
// user store gave, including his rows of the department-type tables, which the typed user could
// not be relied on to carry.
errors::Result<std::pair<std::int64_t, std::vector<json::Map>>> Log::QueryV2(const nb::logger::Context& ctx,
                                                                             std::string_view project,
                                                                             reldb::QueryOption query) {
  // Filled in two halves: the table names here before the read, the users by queryIn. It has to
  // outlive that call, which keeps a pointer to it.
  PlainUsers plain;
  NB_ASSIGN_OR_RETURN(auto deptTables, tables_->GetDeptTypeTable(ctx, project));
  for (const auto& t : deptTables) plain.DeptTables.push_back(t.ID);
  static const Source live{"log", kCodeLogUsers, kCodeLogTables, kCodeLogDashboards, kCodeLogConfirmUsers,
                           kCodeLogWarnings, kCodeLogFlows, kCodeLogTables, 0};
  NB_ASSIGN_OR_RETURN(auto found, queryIn(ctx, project, std::move(query), live, &plain));
  std::vector<json::Map> out;
  out.reserve(found.second.size());
  for (auto& row : found.second) {
    entitys::LogSchema s;
    NB_TRY(s.FromEntity(&row));
    NB_ASSIGN_OR_RETURN(auto v, json::ToValue(s));
    auto* m = v.if_map();
    if (!m) return errors::Err(errors::New("model::Log: a log is no object"));
    // Replaces the member made from the typed log. A user not found leaves that member as the
    // conversion made it. The map is copied because other logs of the page may share the user.
    if (auto u = plain.ByID.find(row.UserID); !row.UserID.empty() && u != plain.ByID.end())
      (*m)["user"] = json::Value(u->second);
    out.push_back(std::move(*m));
  }
  return std::make_pair(found.first, std::move(out));
}

namespace {
// The common read of the log-to-node links. column is a fixed name given by the two callers below,
// not caller input.
errors::Result<std::vector<entitys::NodeLog>> NodeLogsBy(reldb::Store& store, const nb::logger::Context& ctx,
                                                         std::string_view project, const char* column,
                                                         const std::vector<std::string>& ids) {
  std::vector<entitys::NodeLog> out;
  // No ids means no links, answered without asking the store.
  if (ids.empty()) return out;
  // Drops repeats before filtering: n1, n2, n1 asks for two ids. The links come back as one flat
  // list, so a caller asking for several ids has to group them himself.
  IDSet once;
  for (const auto& id : ids) once.Add(std::string_view(id));
  reldb::QueryOption q;
  q.Filter[column] = json::Value::StringList(once.ids());
  NB_TRY(reldb::FindManyAs(store, ctx, project, std::move(q), out));
  return out;
}
}  // namespace

// Returns the links, not the logs; a node with two logs gives two entries, and an unknown node
// gives none.
errors::Result<std::vector<entitys::NodeLog>> Log::QueryNodeLog(const nb::logger::Context& ctx,
                                                                std::string_view project,
                                                                const std::vector<std::string>& nodeIds) {
  return NodeLogsBy(*store_, ctx, project, "nodeId", nodeIds);
}

// The opposite direction: from logs to the nodes they touched.
errors::Result<std::vector<entitys::NodeLog>> Log::QueryNodeLogByLog(const nb::logger::Context& ctx,
                                                                     std::string_view project,
                                                                     const std::vector<std::string>& logIds) {
  return NodeLogsBy(*store_, ctx, project, "logId", logIds);
}

}  // namespace nb::internal::app::model
