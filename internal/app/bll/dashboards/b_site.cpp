/*
 * Manages the sites of a project through the site model and, when a site goes, the dashboards that
 * belong to it. Writes first put the name through the model's name check, then convert the record
 * to a row; reads convert rows back. Query rewrites relation keys before the model sees the
 * filter. Delete settles the caller's right to each dashboard before one transaction removes them
 * with the site, and logs afterwards from copies read beforehand.
 */
#include "internal/app/bll/dashboards/b_site.h"

#include <chrono>

#include "internal/app/bll/dashboards/b_dashboard.h"
#include "internal/app/bll/b_partial.h"
#include "internal/app/bll/b_relation_filter.h"
#include "internal/app/model/model/dashboards/m_dashboard.h"
#include "internal/app/model/model/m_display.h"
#include "internal/app/module/require.h"
#include "service/entitys/theme.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;

errors::Result<std::shared_ptr<Site>> Site::New(Deps d) {
  NB_TRY(module::Check("bll::Site", {module::Required("SiteModel", d.SiteModel),
                                     module::Required("Dashboards", d.Dashboards),
                                     module::Required("Clock", d.Clock)}));
  return std::shared_ptr<Site>(new Site(std::move(d)));
}

namespace {

errors::Result<void> SiteName(model::Site& m, const Caller& c, const std::string& id, const std::string& name) {
  // The field is attached to the model's error here, so that Create, Update and Replace report a
  // refused name in the same way.
  if (auto r = m.CheckName(c.Ctx, c.ProjectID, id, name); !r)
    return errors::Err(errors::WrapField(r.error(), "name"));
  return {};
}

}  // namespace

errors::Result<void> Site::Create(const Caller& c, entitys::SiteSchema& rec) {
  // The new id is written into the caller's record, which is how the caller learns it.
  if (rec.ID.empty()) rec.ID = json::ObjectID::New().Hex();
  if (auto r = SiteName(*d_.SiteModel, c, rec.ID, rec.Name); !r) return r;
  auto row = rec.ToEntity();
  if (!row) return errors::Err(row.error());
  return d_.SiteModel->Create(c.Ctx, c.ProjectID, *row);
}

errors::Result<void> Site::Update(const Caller& c, const std::string& id,
                                  entitys::SiteSchema rec, std::vector<std::string> sent) {
  // The id of the route wins over whatever id the body holds.
  rec.ID = id;
  auto stored = d_.SiteModel->Get(c.Ctx, c.ProjectID, id);
  if (!stored) return errors::Err(stored.error());
  // nothing is written for a site that is not there
  if (stored->ID.empty()) return errors::Err(errors::ErrNotFound);
  if (!rec.Name.empty()) {
    if (auto r = SiteName(*d_.SiteModel, c, id, rec.Name); !r) return r;
  } else {
    // An empty name skips the name check, so it must not count as sent either, or the update would
    // store "".
    Unsend(sent, "name");
  }
  auto row = rec.ToEntity();
  if (!row) return errors::Err(row.error());
  return d_.SiteModel->Update(c.Ctx, c.ProjectID, id, *row, sent);
}

errors::Result<void> Site::Replace(const Caller& c, const std::string& id, entitys::SiteSchema rec) {
  rec.ID = id;
  if (!rec.Name.empty())
    if (auto r = SiteName(*d_.SiteModel, c, id, rec.Name); !r) return r;
  auto stored = d_.SiteModel->Get(c.Ctx, c.ProjectID, id);
  if (!stored) return errors::Err(stored.error());
  auto row = rec.ToEntity();
  if (!row) return errors::Err(row.error());
  // The stored creation time survives a replace. An unknown id has none to keep, so the row goes
  // in with the one the record gave.
  if (!stored->ID.empty()) row->CreateTime = stored->CreateTime;
  return d_.SiteModel->Replace(c.Ctx, c.ProjectID, id, std::move(*row));
}

errors::Result<entitys::SiteSchema> Site::Get(const Caller& c, const std::string& id) {
  auto row = d_.SiteModel->Get(c.Ctx, c.ProjectID, id);
  NB_TRY(row);
  entitys::SiteSchema out;
  // An unknown id is answered with an empty record and no error, so callers test the ID.
  if (row->ID.empty()) return out;
  NB_TRY(out.FromEntity(&*row));
  return out;
}

errors::Result<std::pair<std::int64_t, std::vector<entitys::SiteSchema>>> Site::Query(
    const Caller& c, service::reldb::QueryOption& query) {
  if (!query.Filter.empty()) {
    RelationKeys keys;
    keys.prefixes = {"theme.", "dashboard."};
    keys.keys = {"nodeId",    "userId",      "eventId",       "tableId",       "themeId",
                 "reportId",  "warningId",   "dashboardId",   "confirmUserId", "eventHandlerId"};
    keys.timeKeys = {"time"};
    keys.idOnly = {"warningId"};
    // The injected clock supplies the time for the rewrite, so one query works with a single
    // moment for its time keys.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d_.Clock->Now().time_since_epoch()).count();
    NB_TRY(RewriteRelationKeys(query, keys, json::Time::FromUnixNano(ns, true)));
  }
  auto found = d_.SiteModel->Query(c.Ctx, c.ProjectID, query);
  NB_TRY(found);
  std::vector<entitys::SiteSchema> out;
  out.reserve(found->second.size());
  for (const auto& row : found->second) {
    entitys::SiteSchema s;
    NB_TRY(s.FromEntity(&row));
    out.push_back(std::move(s));
  }
  return std::pair{found->first, std::move(out)};
}

errors::Result<void> Site::Delete(const Caller& c, const std::string& id) {
  NB_TRY(d_.SiteModel->Get(c.Ctx, c.ProjectID, id));
  auto ids = d_.SiteModel->DashboardsOf(c.Ctx, c.ProjectID, id);
  NB_TRY(ids);
  const auto& dashboards = d_.Dashboards->Parts().DashboardModel;
  // every dashboard of the site is the caller's to delete before any goes
  std::vector<entitys::Dashboard> before;
  // The dashboards are read in full while they still exist, because the log entries after the
  // delete need their content. A single refusal returns before anything has been deleted.
  for (const auto& d : *ids) {
    auto may = d_.Dashboards->May(c, d, Dashboard::Right::Delete);
    NB_TRY(may);
    if (!*may) return errors::Err(Dashboard::Refusal(Dashboard::Right::Delete));
    auto stored = dashboards->Get(c.Ctx, c.ProjectID, d);
    NB_TRY(stored);
    before.push_back(std::move(*stored));
  }
  NB_TRY(d_.SiteModel->DeleteWithDashboards(c.Ctx, c.ProjectID, id, *ids));
  for (const auto& d : before) {
    entitys::DashboardSchema s;
    // The delete has already happened here, so a dashboard that cannot be converted loses its log
    // entry and does not fail the call.
    if (!s.FromEntity(&d)) continue;
    auto content = json::ToValue(s);
    if (content) d_.Dashboards->WriteLog(c, "删除画面", d, *content);
  }
  return {};
}

errors::Result<void> Site::DeleteAlone(const Caller& c, const std::string& id) {
  return d_.SiteModel->DeleteAlone(c.Ctx, c.ProjectID, id);
}

}  // namespace nb::internal::app::bll
