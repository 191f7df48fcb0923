/*
 * Reads dashboard drafts and fills in the user and the dashboard each one points to. Get does one
 * lookup per link, while Query takes the relation keys out of the projection, reads the page of
 * drafts, then fetches the linked rows with at most one read per kind and matches them by id. Both
 * paths clear the password before a user is attached.
 */
#include "internal/app/model/model/m_dashboard_draft.h"

#include <map>

#include "internal/app/model/model/m_display.h"
#include "internal/app/model/model/m_wrap.h"

namespace nb::internal::app::model {

namespace entitys = service::entitys;
namespace reldb = service::reldb;

errors::Result<std::shared_ptr<DashboardDraft>> DashboardDraft::New(std::shared_ptr<reldb::Store> store) {
  if (!store) return errors::Err(MissingCollaborator("model::DashboardDraft", "DB"));
  return std::shared_ptr<DashboardDraft>(new DashboardDraft(std::move(store)));
}

errors::Result<entitys::DashboardDraft> DashboardDraft::Get(const nb::logger::Context& ctx, std::string_view project,
                                                            const std::string& id) {
  entitys::DashboardDraft row;
  NB_TRY(reldb::FindByIDAs(*store_, ctx, project, json::Value(id), row));
  if (!row.UserID.empty()) {
    entitys::User u;
    NB_TRY(reldb::FindByIDAs(*store_, ctx, project, json::Value(row.UserID), u));
    u.Password.clear();
    row.User = std::make_shared<entitys::User>(std::move(u));
  }
  // An error from either link lookup fails the whole Get. Query differs: a linked row that is not
  // among those found just leaves the pointer unset.
  if (!row.DashboardId.empty()) {
    auto d = std::make_shared<entitys::Dashboard>();
    NB_TRY(reldb::FindByIDAs(*store_, ctx, project, json::Value(row.DashboardId), *d));
    row.Dashboard = std::move(d);
  }
  return row;
}

errors::Result<std::pair<std::int64_t, std::vector<entitys::DashboardDraft>>> DashboardDraft::Query(
    const nb::logger::Context& ctx, std::string_view project, reldb::QueryOption query) {
  // An empty map after the split means the caller did not ask for that relation, and its ids are
  // then not collected below.
  json::Map dashProject = SplitRelation(query.Project, "dashboard", "dashboard", {"id", "name"});
  json::Map userProject = SplitRelation(query.Project, "user", "user", {"id", "name"});
  query.Project["id"] = std::int64_t{1};
  query.Project.erase("uid");
  std::vector<entitys::DashboardDraft> rows;
  auto n = reldb::FindManyAs(*store_, ctx, project, std::move(query), rows);
  NB_TRY(n);
  std::vector<std::string> dashIds, userIds;
  for (const auto& v : rows) {
    // Ids may repeat here when drafts share a dashboard or user; RowsWithIDs drops the repeats
    // before the read.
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
      u.Password.clear();
      std::string key = u.ID;  // read before the record moves
      userOf[key] = std::make_shared<entitys::User>(std::move(u));
    }
  }
  // Drafts with the same link share one object, so a change made through one draft is visible
  // through the others.
  for (auto& v : rows) {
    if (auto it = dashOf.find(v.DashboardId); it != dashOf.end()) v.Dashboard = it->second;
    if (auto it = userOf.find(v.UserID); it != userOf.end()) v.User = it->second;
  }
  return std::pair{*n, std::move(rows)};
}

}  // namespace nb::internal::app::model
