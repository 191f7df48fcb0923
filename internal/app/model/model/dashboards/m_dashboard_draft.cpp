/*
 * Reads and writes saved dashboard versions through one shared store, and turns a scope of work
 * tables and rows into dashboard ids. Reads fetch the version rows first, because the author and
 * dashboard ids in them decide which related records are read next. A single read attaches those
 * records by id, while a list gathers the ids, reads each kind once and joins in memory. Users
 * have their password blanked before they are attached.
 */
#include "internal/app/model/model/dashboards/m_dashboard_draft.h"

#include <map>

#include "internal/app/model/model/m_display.h"
#include "internal/app/model/model/m_wrap.h"

namespace nb::internal::app::model {

namespace entitys = service::entitys;
namespace reldb = service::reldb;

errors::Result<std::shared_ptr<DashboardDraft>> DashboardDraft::New(std::shared_ptr<reldb::Store> store) {
  if (!store) return errors::Err(MissingCollaborator("model::DashboardDraft", "DB"));
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<DashboardDraft>(new DashboardDraft(std::move(store)));
}

errors::Result<entitys::DashboardDraft> DashboardDraft::Get(const nb::logger::Context& ctx, std::string_view project,
                                                            const std::string& id) {
  entitys::DashboardDraft row;
  // An unknown id leaves row empty, so both id checks below fail and no related read is made.
  NB_TRY(reldb::FindByIDAs(*store_, ctx, project, json::Value(id), row));
  if (!row.UserID.empty()) {
    entitys::User u;
    NB_TRY(reldb::FindByIDAs(*store_, ctx, project, json::Value(row.UserID), u));
    u.Password.clear();
    row.User = std::make_shared<entitys::User>(std::move(u));
  }
  if (!row.DashboardId.empty()) {
    auto d = std::make_shared<entitys::Dashboard>();
    NB_TRY(reldb::FindByIDAs(*store_, ctx, project, json::Value(row.DashboardId), *d));
    row.Dashboard = std::move(d);
  }
  return row;
}

// Runs up to three reads: the versions, then their dashboards, then their users. The relation keys
// must be split off before query is moved into the first read; an empty map afterwards means that
// relation is not embedded.
errors::Result<std::pair<std::int64_t, std::vector<entitys::DashboardDraft>>> DashboardDraft::Query(
    const nb::logger::Context& ctx, std::string_view project, reldb::QueryOption query) {
  json::Map dashProject = SplitRelation(query.Project, "dashboard", "dashboard", {"id", "name"});
  json::Map userProject = SplitRelation(query.Project, "user", "user", {"id", "name"});
  query.Project["id"] = std::int64_t{1};
  query.Project.erase("uid");
  std::vector<entitys::DashboardDraft> rows;
  auto n = reldb::FindManyAs(*store_, ctx, project, std::move(query), rows);
  NB_TRY(n);
  std::vector<std::string> dashIds, userIds;
  for (const auto& v : rows) {
    // Versions of the same dashboard add its id once each; the map built later still holds one
    // record per id.
    if (!dashProject.empty() && !v.DashboardId.empty()) dashIds.push_back(v.DashboardId);
    if (!userProject.empty() && !v.UserID.empty()) userIds.push_back(v.UserID);
  }
  if (dashIds.empty() && userIds.empty()) return std::pair{*n, std::move(rows)};
  std::map<std::string, std::shared_ptr<entitys::Dashboard>> dashOf;
  if (!dashIds.empty()) {
    std::vector<entitys::Dashboard> found;
    if (auto r = reldb::FindManyAs(*store_, ctx, project, RowsWithIDs(dashIds, dashProject), found); !r)
      return errors::Err(errors::Wrap400Err(r.error(), kCodeDraftDashboards));
    for (auto& d : found) {
      std::string key = d.ID;  // read before the record moves
      dashOf[key] = std::make_shared<entitys::Dashboard>(std::move(d));
    }
  }
  std::map<std::string, std::shared_ptr<entitys::User>> userOf;
  if (!userIds.empty()) {
    std::vector<entitys::User> found;
    if (auto r = reldb::FindManyAs(*store_, ctx, project, RowsWithIDs(userIds, userProject), found); !r)
      return errors::Err(errors::Wrap400Err(r.error(), kCodeDraftUsers));
    for (auto& u : found) {
      // Cleared whatever user fields the projection asked for.
      u.Password.clear();
      std::string key = u.ID;  // read before the record moves
      userOf[key] = std::make_shared<entitys::User>(std::move(u));
    }
  }
  for (auto& v : rows) {
    // Versions with the same dashboard share one record, so a change made through one shows in the
    // others. Unlike in Get, an id whose record was not found attaches nothing.
    if (auto it = dashOf.find(v.DashboardId); it != dashOf.end()) v.Dashboard = it->second;
    if (auto it = userOf.find(v.UserID); it != userOf.end()) v.User = it->second;
  }
  return std::pair{*n, std::move(rows)};
}

errors::Result<void> DashboardDraft::Create(const nb::logger::Context& ctx, std::string_view project,
                                           service::entitys::DashboardDraft& row) {
  // Set before the insert, so row keeps its new id even when the insert fails.
  if (row.ID.empty()) row.ID = json::ObjectID::New().Hex();
  std::vector<service::entitys::DashboardDraft> rows{row};
  NB_TRY(service::reldb::InsertAs(*store_, ctx, project, rows));
  // Hands back the element given to the insert, including anything the insert changed in it.
  row = std::move(rows[0]);
  return {};
}

errors::Result<void> DashboardDraft::Update(const nb::logger::Context& ctx, std::string_view project,
                                           const std::string& id, const service::entitys::DashboardDraft& row,
                                           const std::vector<std::string>& sent) {
  // To blank a field, the caller must name it in sent, since an empty value alone is not written.
  NB_TRY(service::reldb::UpdateByIDAs(*store_, ctx, project, json::Value(id), row,
                                      service::reldb::Columns::Sent(sent)));
  return {};
}

errors::Result<void> DashboardDraft::Replace(const nb::logger::Context& ctx, std::string_view project,
                                            const std::string& id, service::entitys::DashboardDraft row) {
  // The id argument wins over any id inside row, so the values written always match the row
  // addressed.
  row.ID = id;
  auto values = row.ToValueRow();
  NB_TRY(store_->ReplaceByID(ctx, project, service::entitys::DashboardDraft::TableName(), json::Value(id), values,
                             service::reldb::LayoutOf<service::entitys::DashboardDraft>()));
  return {};
}

errors::Result<void> DashboardDraft::Delete(const nb::logger::Context& ctx, std::string_view project,
                                           const std::string& id) {
  return store_->DeleteByID(ctx, project, service::entitys::DashboardDraft::TableName(), json::Value(id));
}

// Each scope entry becomes one branch of an $or. For example, T1 with all set and T2 with rows r1
// and r2 give {table: T1} or {table: T2, tableData in [r1, r2]}.
errors::Result<std::vector<std::string>> DashboardDraft::DashboardsBoundTo(const nb::logger::Context& ctx,
                                                                          std::string_view project,
                                                                          const std::vector<Bound>& scope) {
  // An empty scope admits no dashboard, so it returns before an $or without branches could be
  // built.
  if (scope.empty()) return std::vector<std::string>{};
  json::Array alternatives;
  for (const auto& b : scope) {
    json::Map alt{{"table", json::Value(b.table)}};
    // Added even when rows is empty, so an entry without all never widens to its whole table.
    if (!b.all) alt["tableData"] = json::Value::Object({{"$in", json::Value::StringList(b.rows)}});
    alternatives.push_back(json::Value(std::move(alt)));
  }
  service::reldb::QueryOption q;
  q.Filter["$or"] = json::Value(std::move(alternatives));
  // Only the id is requested, so no other field of these records should be relied on.
  q.Project["id"] = std::int64_t{1};
  std::vector<service::entitys::Dashboard> rows;
  NB_TRY(service::reldb::FindManyAs(*store_, ctx, project, std::move(q), rows));
  std::vector<std::string> ids;
  for (const auto& d : rows) ids.push_back(d.ID);
  return ids;
}

}  // namespace nb::internal::app::model
