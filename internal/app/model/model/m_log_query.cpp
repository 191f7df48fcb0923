// The list reads of the operation logs: the logs of an option with the
// related objects its projection asks for, each kind read once for the page.

#include <algorithm>
#include <map>
#include <set>

#include "apiclient/client/client.h"
#include "internal/app/model/model/m_cycle.h"
#include "internal/app/model/model/m_log.h"
#include "internal/app/model/model/m_table_schema.h"
#include "internal/app/model/model/m_user.h"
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

// One kind of object a log refers to: its projection key, the log column
// that holds its id (none: the object is not held by the log row) and the
// fields read of it by default.
struct Relation {
  std::string_view key;
  std::string_view column;
  std::initializer_list<std::string_view> defaults;
};
// A key with an empty column is taken out of the log projection without adding a column in its
// place. The keys are also the lookup names used in queryIn, so a renamed key must be renamed
// there too.
const Relation kRelations[] = {
    {"tableData", "tableData", {"id", "name"}}, {"user", "user", {"id", "name"}},
    {"warning", "warning", {"id"}},             {"flow", "flow", {"id"}},
    {"confirmUser", "confirmUser", {"id", "name"}},
    {"dashboard", "dashboard", {"id", "name"}}, {"table", "table", {"id", "title"}},
    {"event", "event", {"id", "name"}},         {"eventHandler", "eventHandler", {"id", "name"}},
    {"report", "report", {"id", "name"}},       {"department", "", {"id", "name"}},
    {"nodes", "", {}},
};

// Puts the code of the failed kind of read on the cause, so that a caller can tell a failed user
// read from, say, a failed flow read.
errors::ResponseError Wrapped(std::int64_t code, const errors::ResponseError& cause) {
  return errors::Wrap400Err(cause, code);
}

// Ids in first-seen order, each once.
struct IDList {
  std::vector<std::string> ids;
  std::set<std::string> seen;
  // Blank references are dropped here, so callers may add a log's columns unchecked. For "a", "",
  // "b", "a" the list holds a, b.
  void Add(const std::string& id) {
    if (!id.empty() && seen.insert(id).second) ids.push_back(id);
  }
  json::Value Filter() const {
    json::Array a;
    for (const auto& id : ids) a.push_back(json::Value(id));
    return json::Value(std::move(a));
  }
  bool empty() const { return ids.empty(); }
};

// Sets no order, so callers index the result by id and do not rely on its order matching the list.
// They check that the list has entries before building the query.
reldb::QueryOption ByIDs(const IDList& l, const json::Map& project) {
  reldb::QueryOption q;
  q.Filter["id"] = l.Filter();
  q.Project = project;
  return q;
}

// An absent value and one that is not a string both give an empty text, which callers treat as "no
// id".
std::string TextOf(const json::Value* v) {
  if (!v) return {};
  if (const auto* s = v->if_string()) return *s;
  return {};
}

}  // namespace

// Accepts a list of ids or a list of objects with an id, directly or as JSON text: both
// ["d1","d2"] and [{"id":"d1"},{"id":"d2"}] give d1, d2. Text that does not parse, or a value that
// is no list, gives no ids. Order and duplicates are kept.
std::vector<std::string> LogDeptIDsOf(const json::Value& field) {
  json::Value parsed;
  const json::Value* list = &field;
  if (const auto* s = field.if_string()) {  // row tables keep lists as JSON text
    auto p = json::Parse(*s);
    if (!p) return {};
    // The parsed value lives in the function's scope because list points to it until the end.
    parsed = std::move(*p);
    list = &parsed;
  }
  std::vector<std::string> out;
  const auto* a = list->if_list();
  if (!a) return out;
  for (const auto& e : *a)
    if (const auto* s = e.if_string(); s && !s->empty()) out.push_back(*s);
  // Plain ids win over objects: ["d1", {"id":"d2"}] gives d1 alone. The objects are looked at only
  // when no usable string was found.
  if (!out.empty()) return out;
  for (const auto& e : *a)
    if (e.is_map_kind())
      if (auto id = TextOf(e.find("id")); !id.empty()) out.push_back(id);
  return out;
}

// Returns the name of the first property, in the map's own order, that is an array or object
// related to Department. Later ones are ignored, and a definition without properties gives an
// empty name, which queryIn takes as "no departments to read".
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
  // A failed call and an unreadable reply both carry the given code; a record that fails its
  // conversion returns its own error.
  if (!reply) return errors::Err(Wrapped(code, reply.error()));
  std::vector<T> list;
  // An empty or null result is a reply without records, not an error, and yields an empty map.
  if (!reply->result.empty() && reply->result != "null")
    if (auto r = json::Unmarshal(reply->result, list); !r) return errors::Err(Wrapped(code, r.error()));
  std::map<std::string, std::shared_ptr<Row>> out;
  for (const auto& s : list) {
    NB_ASSIGN_OR_RETURN(auto row, s.ToEntity());
    // The id is copied first: in an assignment the right side is evaluated before the left, so
    // out[row.ID] would use a row already moved from. If an id comes twice, the later record
    // stays.
    std::string id = row.ID;
    out[id] = std::make_shared<Row>(std::move(row));
  }
  return out;
}

}  // namespace

// Hands the query to the store as it came and returns plain maps: no relation keys are split off
// and no related objects are attached, unlike in queryIn.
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

// The table is the caller's choice, but the filter is always applied with the layout of the log
// entity, so the table has to have the log's columns.
errors::Result<std::int64_t> Log::CountIn(const nb::logger::Context& ctx, std::string_view project,
                                          std::string_view table, json::Map filter) {
  reldb::QueryOption q;
  q.Filter = std::move(filter);
  return store_->Count(ctx, project, table, std::move(q), reldb::LayoutOf<entitys::Log>());
}

errors::Result<std::pair<std::int64_t, std::vector<entitys::Log>>> Log::Query(const nb::logger::Context& ctx,
                                                                             std::string_view project,
                                                                             reldb::QueryOption query) {
  // The values are matched to the fields by position, so a new field in the middle would shift the
  // codes after it. The closing 0 is the report code, which makes queryIn tolerate a failed report
  // read.
  static const Source live{"log", kCodeLogUsers, kCodeLogTables, kCodeLogDashboards, kCodeLogConfirmUsers,
                           kCodeLogWarnings, kCodeLogFlows, kCodeLogTables, 0};
  return queryIn(ctx, project, std::move(query), live);
}

errors::Result<std::pair<std::int64_t, std::vector<entitys::Log>>> Log::QueryArchived(const nb::logger::Context& ctx,
                                                                                     std::string_view project,
                                                                                     reldb::QueryOption query) {
  // Unlike the live source, this one gives reports and departments codes of their own.
  static const Source archive{kArchivedLogTable,   kCodeArcUsers,    kCodeArcTables, kCodeArcDashboards,
                              kCodeArcConfirmUsers, kCodeArcWarnings, kCodeArcFlows,  kCodeArcDepartments,
                              kCodeArcReports};
  return queryIn(ctx, project, std::move(query), archive);
}

// Works in four steps: split the projection into log columns and relation fields, read the page of
// logs, read each related kind once for the ids gathered from the page, then attach the results.
// With plain set, users go into plain->ByID as maps and the rows' User stays unset; QueryV2 merges
// them in afterwards.
errors::Result<std::pair<std::int64_t, std::vector<entitys::Log>>> Log::queryIn(const nb::logger::Context& ctx,
                                                                               std::string_view project,
                                                                               reldb::QueryOption query,
                                                                               const Source& src,
                                                                               PlainUsers* plain) {
  // relation keys leave the projection and choose what is read after; the
  // plain-map read knows no events, event handlers or departments.
  auto known = [&](const Relation& r) {
    // A key turned down here is no relation for this read and stays in the log projection as an
    // ordinary key.
    return !plain || (r.key != "event" && r.key != "eventHandler" && r.key != "department");
  };
  // The views point into the keys of kRelations, which live as long as the program.
  std::map<std::string_view, json::Map> sub;
  json::Map project_;
  for (auto& [k, v] : query.Project) {
    const Relation* rel = nullptr;
    // A key matches a relation when it is equal to it or goes on with a dot. "tableData" therefore
    // does not match "table": the character after the prefix is "D", not a dot.
    for (const auto& r : kRelations)
      if (known(r) &&
          (k == r.key || (k.size() > r.key.size() && k.compare(0, r.key.size(), r.key) == 0 && k[r.key.size()] == '.')))
        rel = &r;
    if (!rel) {
      project_[k] = v;
      continue;
    }
    // The log row has to bring the id column, or there would be nothing to look the related object
    // up by.
    if (!rel->column.empty()) project_[std::string(rel->column)] = json::Value(1);
    auto& s = sub[rel->key];
    for (auto d : rel->defaults) s[std::string(d)] = json::Value(1);
    // With "user.email": 1 the log projection gets user, and the user's fields become id, name and
    // email; the offset skips the dot. The caller's value is set after the defaults, so it
    // replaces a default of the same name.
    if (k.size() > rel->key.size()) s[k.substr(rel->key.size() + 1)] = v;
  }
  // a list read always carries the id: an option without projection reads
  // the ids alone
  if (query.GroupBy.empty()) project_["id"] = json::Value(1);
  project_.erase("uid");
  project_.erase("logObj");
  query.Project = std::move(project_);
  // A relation without fields counts as not asked for. The bare key "nodes" is such a case, as it
  // has no defaults.
  auto asked = [&](std::string_view key) {
    auto it = sub.find(key);
    return it != sub.end() && !it->second.empty();
  };

  std::vector<entitys::Log> rows;
  errors::Result<std::int64_t> count = 0;
  {
    reldb::ResultSet rs;
    // Taken before the query is moved into the store call below.
    const bool withoutBody = query.WithoutBody.value_or(false);
    count = store_->FindMany(ctx, project, src.Table, std::move(query), rs, reldb::LayoutOf<entitys::Log>());
    NB_TRY(count);
    // Without a body the rows stay empty, so no ids are gathered and the early return below gives
    // the count alone.
    if (!withoutBody) {
      rows.resize(rs.size());
      for (std::size_t i = 0; i < rows.size(); ++i) {
        reldb::Row row;
        // Each cell is moved out exactly once; the result set is not used again after this loop.
        for (std::size_t c = 0; c < rs.columns.size(); ++c) row.insert_or_assign(rs.columns[c], std::move(rs.at(i, c)));
        NB_TRY(rows[i].FromValueRow(row));
      }
    }
  }

  // allRows only feeds the check for an early return; the row reads themselves go by rowsOf, which
  // keeps the ids apart by table.
  IDList users, tables, allRows, confirms, warnings, flows, dashboards, reports;
  std::map<std::string, IDList> rowsOf;
  const bool wantUser = asked("user"), wantTable = asked("table"), wantRow = asked("tableData"),
             wantConfirm = asked("confirmUser"), wantWarning = asked("warning"), wantFlow = asked("flow"),
             wantDashboard = asked("dashboard"), wantReport = asked("report"),
             wantDept = !plain && asked("department");
  for (const auto& r : rows) {
    if (wantUser) users.Add(r.UserID);
    // A row can only be read from its own table, so row ids are gathered only when the table is
    // asked for too and the log names one. Logs (t1,r1), (t1,r1), (t2,r5) give tables t1, t2, with
    // r1 under t1 and r5 under t2.
    if (wantTable && !r.TableID.empty()) {
      tables.Add(r.TableID);
      if (wantRow && !r.TableDataID.empty()) {
        rowsOf[r.TableID].Add(r.TableDataID);
        allRows.Add(r.TableDataID);
      }
    }
    if (wantConfirm) confirms.Add(r.ConfirmUserID);
    if (wantWarning) warnings.Add(r.WarningID);
    if (wantFlow) flows.Add(r.FlowID);
    if (wantDashboard) dashboards.Add(r.DashboardID);
    if (wantReport) reports.Add(r.ReportID);
  }
  // Covers an empty page as well as a projection without relations. Departments need no test of
  // their own: they are reached only through the work table rows.
  if (users.empty() && tables.empty() && allRows.empty() && confirms.empty() && warnings.empty() && flows.empty() &&
      dashboards.empty() && reports.empty())
    return std::make_pair(*count, std::move(rows));

  // Serves both users and confirming users, each with its own projection and code. No ids means no
  // read, so a missing user store is an error only when there is a user to look up.
  auto readUsers = [&](const IDList& ids, std::string_view key,
                       std::int64_t code) -> errors::Result<std::map<std::string, std::shared_ptr<entitys::User>>> {
    std::map<std::string, std::shared_ptr<entitys::User>> out;
    if (ids.empty()) return out;
    // A copy, so the department added next does not change the fields the caller asked for.
    json::Map p = sub[key];
    p["department"] = json::Value(1);
    auto q = ByIDs(ids, p);
    auto found = users_ ? users_->Query(ctx, project, q) : errors::Result<std::pair<std::int64_t, std::vector<entitys::User>>>(
                                                              errors::Err(errors::New("model::Log: no user store")));
    if (!found) return errors::Err(Wrapped(code, found.error()));
    for (auto& u : found->second) {
      u.Password.clear();  // a log never carries the password hash
      std::string id = u.ID;  // read before the move below
      out[id] = std::make_shared<entitys::User>(std::move(u));
    }
    return out;
  };
  std::map<std::string, std::shared_ptr<entitys::User>> userOf;
  if (plain && !users.empty()) {
    // users as maps, each with the rows of the department-type tables
    json::Map p = sub["user"];
    // The ids of the department-type tables serve as projection keys of the user.
    for (const auto& t : plain->DeptTables) p[t] = json::Value(1);
    auto q = ByIDs(users, p);
    auto found = users_ ? users_->QueryV2(ctx, project, q)
                        : errors::Result<std::pair<std::int64_t, std::vector<json::Map>>>(
                              errors::Err(errors::New("model::Log: no user store")));
    if (!found) return errors::Err(Wrapped(src.Users, found.error()));
    for (auto& u : found->second) {
      // The maps bypass readUsers, so the password has to be removed here as well.
      u.erase("password");
      auto id = TextOf(u.contains("id") ? &u["id"] : nullptr);
      if (!id.empty()) plain->ByID[id] = std::move(u);
    }
  } else {
    NB_ASSIGN_OR_RETURN(userOf, readUsers(users, "user", src.Users));
  }
  // Confirming users are read as entities in the plain-map read too; only the log's user is
  // replaced by a map.
  NB_ASSIGN_OR_RETURN(auto confirmOf, readUsers(confirms, "confirmUser", src.ConfirmUsers));

  std::map<std::string, std::shared_ptr<entitys::Warning>> warningOf;
  if (!warnings.empty()) {
    auto q = ByIDs(warnings, sub["warning"]);
    // Warnings and flows are fetched through the peer client, which takes the query as JSON text,
    // not from this class's store.
    auto text = json::Marshal(q);
    NB_TRY(text);
    auto reply = peers_->QueryWarn(ctx, project, "", "", *text);
    NB_ASSIGN_OR_RETURN(warningOf, (PeerRecords<entitys::WarningSchema, entitys::Warning>(reply, src.Warnings)));
  }
  std::map<std::string, std::shared_ptr<entitys::Flow>> flowOf;
  if (!flows.empty()) {
    auto q = ByIDs(flows, sub["flow"]);
    auto text = json::Marshal(q);
    NB_TRY(text);
    auto reply = peers_->QueryFlow(ctx, project, *text);
    NB_ASSIGN_OR_RETURN(flowOf, (PeerRecords<entitys::FlowSchema, entitys::Flow>(reply, src.Flows)));
  }

  std::map<std::string, std::shared_ptr<entitys::Dashboard>> dashboardOf;
  if (!dashboards.empty()) {
    std::vector<entitys::Dashboard> found;
    auto r = reldb::FindManyAs(*store_, ctx, project, ByIDs(dashboards, sub["dashboard"]), found);
    if (!r) return errors::Err(Wrapped(src.Dashboards, r.error()));
    for (auto& d : found) {
      std::string id = d.ID;
      dashboardOf[id] = std::make_shared<entitys::Dashboard>(std::move(d));
    }
  }
  // live reports are a courtesy: a failed read leaves them out
  std::map<std::string, std::shared_ptr<entitys::Report>> reportOf;
  if (!reports.empty()) {
    std::vector<entitys::Report> found;
    auto r = reldb::FindManyAs(*store_, ctx, project, ByIDs(reports, sub["report"]), found);
    // A code of 0 lets the query go on without reports; any other code makes the failure end it.
    if (!r && src.Reports != 0) return errors::Err(Wrapped(src.Reports, r.error()));
    if (r)
      for (auto& d : found) {
        std::string id = d.ID;
        reportOf[id] = std::make_shared<entitys::Report>(std::move(d));
      }
  }
  // Has to be filled before the loop over the row tables, which takes each table's definition from
  // here.
  std::map<std::string, std::shared_ptr<entitys::Table>> tableOf;
  if (!tables.empty()) {
    std::vector<entitys::Table> found;
    auto r = reldb::FindManyAs(*store_, ctx, project, ByIDs(tables, sub["table"]), found);
    if (!r) return errors::Err(Wrapped(src.Tables, r.error()));
    for (auto& t : found) {
      std::string id = t.ID;
      tableOf[id] = std::make_shared<entitys::Table>(std::move(t));
    }
  }
  std::map<std::string, json::Value> rowOf;
  std::map<std::string, std::vector<std::string>> deptIdsOf;
  std::map<std::string, entitys::Dept> deptOf;
  for (const auto& tableId : tables.ids) {
    auto it = rowsOf.find(tableId);
    // a posted log may name a platform table: its rows are never attached
    if (it == rowsOf.end() || entitys::IsPlatformTable(tableId)) continue;
    entitys::TableSchema def;
    // A table that was not found leaves the definition empty: its rows are still read, but no
    // department field is looked for.
    if (auto t = tableOf.find(tableId); t != tableOf.end()) NB_TRY(def.FromEntity(t->second.get()));
    const std::string deptField = wantDept ? LogDeptFieldOf(def) : std::string();
    json::Map p = sub["tableData"];
    // Set after the caller's fields, since rows are indexed by id and one without it could not be
    // attached.
    p["id"] = json::Value(1);
    if (!deptField.empty()) p[deptField] = json::Value(1);
    reldb::ResultSet rs;
    auto r = store_->FindMany(ctx, project, tableId, ByIDs(it->second, p), rs, {});
    if (!r) {
      logger::WithContext(ctx).Errorf("查询日志所属的工作表记录失败:%s", r.error().Error());
      // A failed row read is logged and costs only the rows of this table; the logs are still
      // returned. A failed department read further down ends the whole query.
      continue;
    }
    // Collects the departments of all rows of this table, so they are read in one query, while
    // deptIdsOf remembers which row named which.
    IDList gathered;
    for (auto& m : rs.TakeMaps()) {
      auto id = TextOf(m.contains("id") ? &m["id"] : nullptr);
      if (wantDept && !deptField.empty() && !id.empty())
        if (auto f = m.find(deptField); f != m.end()) {
          auto ids = LogDeptIDsOf(f->second);
          for (const auto& d : ids) gathered.Add(d);
          deptIdsOf[id] = std::move(ids);
        }
      // Comes last because the map is moved away here, after its id and department field were
      // read.
      if (!id.empty()) rowOf[id] = json::Value::Object(std::move(m));
    }
    if (!gathered.empty()) {
      std::vector<entitys::Dept> found;
      auto d = reldb::FindManyAs(*store_, ctx, project, ByIDs(gathered, sub["department"]), found);
      if (!d) return errors::Err(Wrapped(src.Departments, d.error()));
      for (auto& dept : found) {
        std::string id = dept.ID;
        deptOf[id] = std::move(dept);
      }
    }
  }
  // Gives null for an id that was not found. Logs naming the same id share one object, so a change
  // made through one of them shows in the others.
  auto at = [](const auto& index, const std::string& id) {
    auto it = index.find(id);
    return it == index.end() ? nullptr : it->second;
  };
  for (auto& r : rows) {
    if (!r.UserID.empty()) r.User = at(userOf, r.UserID);
    if (!r.ConfirmUserID.empty()) r.ConfirmUser = at(confirmOf, r.ConfirmUserID);
    if (!r.WarningID.empty()) r.Warning = at(warningOf, r.WarningID);
    if (!r.FlowID.empty()) r.Flow = at(flowOf, r.FlowID);
    if (!r.DashboardID.empty()) r.Dashboard = at(dashboardOf, r.DashboardID);
    if (!r.ReportID.empty()) r.Report = at(reportOf, r.ReportID);
    if (!r.TableID.empty()) r.Table = at(tableOf, r.TableID);
    if (!r.TableDataID.empty())
      if (auto it = rowOf.find(r.TableDataID); it != rowOf.end()) r.TableData = it->second;
    if (auto it = deptIdsOf.find(r.TableDataID); !r.TableDataID.empty() && it != deptIdsOf.end()) {
      // Cleared only when the row's department field was read; otherwise the log keeps what it was
      // loaded with. Departments follow the order of the field, and ids without a record are left
      // out: for d1, d2 with only d1 found, the log gets d1.
      r.Department.clear();
      for (const auto& id : it->second)
        if (auto d = deptOf.find(id); d != deptOf.end()) r.Department.push_back(d->second);
    }
  }
  // The count is what the store reported for the query, not the number of rows returned.
  return std::make_pair(*count, std::move(rows));
}

errors::Result<std::pair<std::int64_t, std::vector<json::Map>>> Log::QueryV2(const nb::logger::Context& ctx,
                                                                             std::string_view project,
                                                                             reldb::QueryOption query) {
  PlainUsers plain;
  // Read before the logs because queryIn needs these ids for the user projection. A failure here
  // ends the query before any log is read.
  NB_ASSIGN_OR_RETURN(auto deptTables, tables_->GetDeptTypeTable(ctx, project));
  for (const auto& t : deptTables) plain.DeptTables.push_back(t.ID);
  static const Source live{"log", kCodeLogUsers, kCodeLogTables, kCodeLogDashboards, kCodeLogConfirmUsers,
                           kCodeLogWarnings, kCodeLogFlows, kCodeLogTables, 0};
  NB_ASSIGN_OR_RETURN(auto found, queryIn(ctx, project, std::move(query), live, &plain));
  std::vector<json::Map> out;
  out.reserve(found.second.size());
  for (auto& row : found.second) {
    entitys::LogSchema s;
    // Each log passes through its schema to become a JSON object, so the maps have the shape of
    // the schema, not of the table's columns.
    NB_TRY(s.FromEntity(&row));
    NB_ASSIGN_OR_RETURN(auto v, json::ToValue(s));
    auto* m = v.if_map();
    if (!m) return errors::Err(errors::New("model::Log: a log is no object"));
    // The user map is copied, not moved, as several logs of the page may name the same user. If
    // the user was not found, the log keeps what the schema gave.
    if (auto u = plain.ByID.find(row.UserID); !row.UserID.empty() && u != plain.ByID.end())
      (*m)["user"] = json::Value(u->second);
    out.push_back(std::move(*m));
  }
  return std::make_pair(found.first, std::move(out));
}

namespace {
// The column is the one thing the two public reads differ in. Repeated ids are sent once, and an
// empty input returns before the store is asked.
errors::Result<std::vector<entitys::NodeLog>> NodeLogsBy(reldb::Store& store, const nb::logger::Context& ctx,
                                                         std::string_view project, const char* column,
                                                         const std::vector<std::string>& ids) {
  std::vector<entitys::NodeLog> out;
  if (ids.empty()) return out;
  IDList list;
  for (const auto& id : ids) list.Add(id);
  reldb::QueryOption q;
  q.Filter[column] = list.Filter();
  NB_TRY(reldb::FindManyAs(store, ctx, project, std::move(q), out));
  return out;
}
}  // namespace

errors::Result<std::vector<entitys::NodeLog>> Log::QueryNodeLog(const nb::logger::Context& ctx,
                                                                std::string_view project,
                                                                const std::vector<std::string>& nodeIds) {
  // Selects by the node a record belongs to; QueryNodeLogByLog selects by the log instead.
  return NodeLogsBy(*store_, ctx, project, "nodeId", nodeIds);
}

errors::Result<std::vector<entitys::NodeLog>> Log::QueryNodeLogByLog(const nb::logger::Context& ctx,
                                                                     std::string_view project,
                                                                     const std::vector<std::string>& logIds) {
  return NodeLogsBy(*store_, ctx, project, "logId", logIds);
}

}  // namespace nb::internal::app::model
