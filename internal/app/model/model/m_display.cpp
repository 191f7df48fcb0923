/*
 * Reads and writes display records: sites with their dashboard and theme, and styles, resource
 * types, themes and script settings through the shared DisplayStore template. Site::Query takes
 * the relation keys out of the projection, reads the page, fetches the linked rows by id and
 * attaches them; the helpers for this are free functions that other models use too. The create,
 * update and replace methods do not check names, so CheckName is a separate call to make before
 * them.
 */
#include "internal/app/model/model/m_display.h"
#include "internal/app/model/model/m_embed.h"

#include "internal/app/model/model/dashboards/m_dashboard.h"
#include "internal/app/model/model/m_wrap.h"
#include "service/entitys/table.h"
#include "service/entitys/user.h"

#include <cctype>
#include <map>
#include <set>

#include "internal/app/model/model/m_wrap.h"
#include "service/entitys/dashboard.h"

namespace nb::internal::app::model {

namespace entitys = service::entitys;
namespace reldb = service::reldb;

// The caller's filter sets the scope in which the name must be unique. Its "id" and "name" entries
// are overwritten below, so they cannot be used to narrow that scope.
errors::Result<void> CheckNameIn(reldb::Store& store, const nb::logger::Context& ctx, std::string_view project,
                                 const reldb::TableLayout& t, const std::string& id, const std::string& name,
                                 json::Map filter) {
  bool blank = true;
  // unsigned char keeps std::isspace defined for bytes above 127, as in UTF-8 names.
  for (unsigned char ch : name)
    if (!std::isspace(ch)) blank = false;
  if (blank) return errors::Err(errors::New400Response(kCodeDisplayNameEmpty, ""));
  reldb::QueryOption q;
  q.Filter = std::move(filter);
  // Leaves the record itself out of the count: if a1 is named "Main", checking "Main" for a1
  // passes unless another row in scope has that name.
  q.Filter["id"] = json::Value(json::Map{{"$ne", json::Value(id)}});
  q.Filter["name"] = json::Value(name);
  auto n = store.Count(ctx, project, t.name, std::move(q), t.layout());
  NB_TRY(n);
  if (*n > 0) return errors::Err(errors::New400Response(kCodeDisplayNameTaken, kMsgDisplayNameTaken, name));
  return {};
}

// A theme id without a row is no error. For "dark" the result is then a theme with both ID and
// Name set to "dark", so the caller has something to show. Errors other than 404 are returned.
errors::Result<entitys::Theme> ThemeOfSite(reldb::Store& store, const nb::logger::Context& ctx,
                                           std::string_view project, const std::string& themeId) {
  entitys::Theme theme;
  if (auto r = reldb::FindByIDAs(store, ctx, project, json::Value(themeId), theme); !r) {
    if (r.error().StatusCode != 404) return errors::Err(r.error());
    theme = {};
  }
  if (theme.ID.empty()) {
    theme.ID = themeId;
    theme.Name = themeId;
  }
  return theme;
}

// A site without a theme id keeps its Theme pointer as it was.
errors::Result<void> AttachTheme(reldb::Store& store, const nb::logger::Context& ctx, std::string_view project,
                                 entitys::Site& site) {
  if (site.ThemeID.empty()) return {};
  NB_ASSIGN_OR_RETURN(auto theme, ThemeOfSite(store, ctx, project, site.ThemeID));
  site.Theme = std::make_shared<entitys::Theme>(std::move(theme));
  return {};
}

// Any failure to read the site, not just a missing row, gives an empty Site instead of an error,
// so a successful result is never a null pointer. The empty site has no theme id, and AttachTheme
// then does nothing. An error from reading the theme is still returned.
errors::Result<std::shared_ptr<entitys::Site>> RelatedSite(reldb::Store& store, const nb::logger::Context& ctx,
                                                           std::string_view project, const std::string& siteId) {
  auto s = std::make_shared<entitys::Site>();
  if (!reldb::FindByIDAs(store, ctx, project, json::Value(siteId), *s)) *s = {};
  NB_TRY(AttachTheme(store, ctx, project, *s));
  return s;
}

// Moves the keys of one relation out of project and returns them as the projection for the related
// rows. With relation and column "theme" and defaults id and name, {"title", "theme.color"}
// returns {id, name, color} and leaves {"title", "theme"}. An empty result means the relation was
// not asked for.
json::Map SplitRelation(json::Map& project, std::string_view relation, std::string_view column,
                        std::initializer_list<std::string_view> defaults) {
  json::Map sub;
  for (auto it = project.begin(); it != project.end();) {
    const std::string& k = it->first;
    if (!UnderKey(k, relation)) {
      ++it;
      continue;
    }
    for (auto d : defaults) sub[std::string(d)] = std::int64_t{1};
    // The extra 1 skips the dot: "theme.color" gives "color", while a bare "theme" adds nothing
    // beyond the defaults.
    if (k.size() > relation.size() + 1) sub[k.substr(relation.size() + 1)] = it->second;
    // k refers to the key inside this entry, so the erase must come after its last use.
    it = project.erase(it);
  }
  // The link column is put back only after the loop. It can have the same name as the relation, as
  // in Site::Query, and the loop would erase it if it were added sooner.
  if (!sub.empty() && !column.empty()) project[std::string(column)] = std::int64_t{1};
  return sub;
}

// Keeps blanks and repeats as given, unlike RowsWithIDs.
json::Value InList(const std::vector<std::string>& ids) {
  json::Array a;
  for (const auto& id : ids) a.push_back(json::Value(id));
  return json::Value(json::Map{{"$in", json::Value(std::move(a))}});
}

// Blank ids and repeats are dropped and the first order is kept: ["a", "", "b", "a"] becomes $in
// ["a", "b"].
reldb::QueryOption RowsWithIDs(const std::vector<std::string>& ids, const json::Map& p) {
  reldb::QueryOption q;
  json::Array once;
  std::set<std::string> seen;
  for (const auto& id : ids)
    if (!id.empty() && seen.insert(id).second) once.push_back(json::Value(id));
  q.Filter["id"] = json::Value(json::Map{{"$in", json::Value(std::move(once))}});
  q.Project = p;
  return q;
}

// ---- sites ----

errors::Result<std::shared_ptr<Site>> Site::New(std::shared_ptr<reldb::Store> store) {
  if (!store) return errors::Err(MissingCollaborator("model::Site", "DB"));
  return std::shared_ptr<Site>(new Site(std::move(store)));
}

// No filter is passed on, so a site name is compared with those of all other sites in the project.
errors::Result<void> Site::CheckName(const nb::logger::Context& ctx, std::string_view project, const std::string& id,
                                     const std::string& name) {
  return CheckNameIn(*store_, ctx, project, reldb::TableOf<entitys::Site>(), id, name);
}

errors::Result<entitys::Site> Site::Get(const nb::logger::Context& ctx, std::string_view project,
                                        const std::string& id) {
  entitys::Site site;
  NB_TRY(reldb::FindByIDAs(*store_, ctx, project, json::Value(id), site));
  if (!site.DashboardId.empty()) {
    auto d = std::make_shared<entitys::Dashboard>();
    NB_TRY(reldb::FindByIDAs(*store_, ctx, project, json::Value(site.DashboardId), *d));
    site.Dashboard = std::move(d);
  }
  NB_TRY(AttachTheme(*store_, ctx, project, site));
  return site;
}

errors::Result<std::pair<std::int64_t, std::vector<entitys::Site>>> Site::Query(const nb::logger::Context& ctx,
                                                                               std::string_view project,
                                                                               reldb::QueryOption query) {
  json::Map dashProject = SplitRelation(query.Project, "dashboard", "dashboard", {"id", "name"});
  json::Map themeProject = SplitRelation(query.Project, "theme", "theme", {"id", "name"});
  query.Project["id"] = std::int64_t{1};
  query.Project["name"] = std::int64_t{1};
  std::vector<entitys::Site> rows;
  auto n = reldb::FindManyAs(*store_, ctx, project, std::move(query), rows);
  NB_TRY(n);
  IDSet dashIds, themeIds;
  for (const auto& s : rows) {
    if (!dashProject.empty()) dashIds.Add(std::string_view(s.DashboardId));
    if (!themeProject.empty()) themeIds.Add(std::string_view(s.ThemeID));
  }
  // Nothing to join, so the page goes back without further reads.
  if (dashIds.empty() && themeIds.empty()) return std::pair{*n, std::move(rows)};

  // one kind by id, read once for the page
  auto kind = [&]<class T>(const IDSet& ids, const json::Map& p, std::int64_t code, T*) {
    using Index = std::map<std::string, std::shared_ptr<T>>;
    return ReadOnce<Index>(ids, p, [&](reldb::QueryOption q) -> errors::Result<Index> {
      std::vector<T> found;
      // The error is wrapped with the code of the kind being read, which tells a failed dashboard
      // read from a failed theme read.
      if (auto r = reldb::FindManyAs(*store_, ctx, project, std::move(q), found); !r)
        return errors::Err(errors::Wrap400Err(r.error(), code));
      Index out;
      for (auto& d : found) {
        std::string key = d.ID;  // read before the record moves
        out[key] = std::make_shared<T>(std::move(d));
      }
      return out;
    });
  };
  // The null pointer is never dereferenced; its type alone tells the lambda which entity T to
  // read.
  NB_ASSIGN_OR_RETURN(auto dashOf, kind(dashIds, dashProject, kCodeSiteDashboards,
                                        static_cast<entitys::Dashboard*>(nullptr)));
  NB_ASSIGN_OR_RETURN(auto themeOf, kind(themeIds, themeProject, kCodeSiteThemes,
                                         static_cast<entitys::Theme*>(nullptr)));
  for (auto& s : rows) {
    // Sites that use the same dashboard share one object, so a change through one shows in the
    // others.
    if (auto it = dashOf.find(s.DashboardId); !s.DashboardId.empty() && it != dashOf.end()) s.Dashboard = it->second;
    if (auto it = themeOf.find(s.ThemeID); !s.ThemeID.empty() && it != themeOf.end()) {
      s.Theme = it->second;
    } else {
      // a theme that was not read stands in with the site's theme id
      auto t = std::make_shared<entitys::Theme>();
      t->ID = s.ThemeID;
      t->Name = s.ThemeID;
      s.Theme = std::move(t);
    }
  }
  return std::pair{*n, std::move(rows)};
}

// The id is set on the caller's site before the insert, so it remains there even if the insert
// fails. The rest of the inserted row is copied back only on success.
errors::Result<void> Site::Create(const nb::logger::Context& ctx, std::string_view project, entitys::Site& site) {
  if (site.ID.empty()) site.ID = json::ObjectID::New().Hex();
  std::vector<entitys::Site> rows{site};
  NB_TRY(reldb::InsertAs(*store_, ctx, project, rows));
  site = std::move(rows[0]);
  return {};
}

// The list in sent picks the columns to write, whereas DataRecord::Update goes by which fields are
// non-empty.
errors::Result<void> Site::Update(const nb::logger::Context& ctx, std::string_view project, const std::string& id,
                                  const entitys::Site& site, const std::vector<std::string>& sent) {
  NB_TRY(reldb::UpdateByIDAs(*store_, ctx, project, json::Value(id), site, reldb::Columns::Sent(sent)));
  return {};
}

// The id argument wins over the one in site, and it has to be set before ToValueRow builds the
// row.
errors::Result<void> Site::Replace(const nb::logger::Context& ctx, std::string_view project, const std::string& id,
                                   entitys::Site site) {
  site.ID = id;
  auto row = site.ToValueRow();
  NB_TRY(store_->ReplaceByID(ctx, project, entitys::Site::TableName(), json::Value(id), row,
                             reldb::LayoutOf<entitys::Site>()));
  return {};
}

// Reads just the ids, in the form that DeleteWithDashboards takes as its dashboards argument.
errors::Result<std::vector<std::string>> Site::DashboardsOf(const nb::logger::Context& ctx, std::string_view project,
                                                            const std::string& id) {
  reldb::QueryOption q;
  q.Filter["site"] = json::Value(id);
  q.Project["id"] = std::int64_t{1};
  std::vector<entitys::Dashboard> rows;
  NB_TRY(reldb::FindManyAs(*store_, ctx, project, std::move(q), rows));
  std::vector<std::string> ids;
  for (const auto& d : rows) ids.push_back(d.ID);
  return ids;
}

// Deletes the site, the listed dashboards and then whatever dashboards still name the site, all in
// one transaction so that a failed step does not leave the site half removed. The table list is
// static and built on the first call only.
errors::Result<void> Site::DeleteWithDashboards(const nb::logger::Context& ctx, std::string_view project,
                                                const std::string& id, const std::vector<std::string>& dashboards) {
  static const std::vector<reldb::TableLayout> tables{
      reldb::TableOf<entitys::Site>(), reldb::TableOf<entitys::Dashboard>(),
      reldb::TableOf<entitys::DashboardStatusFocus>(), reldb::TableOf<entitys::Role>(),
      reldb::TableOf<entitys::User>(), reldb::TableOf<entitys::TableDashboard>()};
  return RunTransaction(*store_, project, tables, [&](reldb::Tx& tx) -> errors::Result<void> {
    NB_TRY(tx.DeleteByID(ctx, project, entitys::Site::TableName(), json::Value(id)));
    for (const auto& d : dashboards) NB_TRY(Dashboard::DeleteTx(tx, ctx, project, d));
    reldb::QueryOption rest;
    rest.Filter["site"] = json::Value(id);
    // Catches dashboards missing from the list: with [d1] given and d1 and d2 on the site, d2 is
    // removed here. These rows are deleted by filter and do not pass through Dashboard::DeleteTx.
    NB_TRY(reldb::DeleteManyAs<entitys::Dashboard>(tx, ctx, project, std::move(rest)));
    return {};
  });
}

// Only the site's row is deleted; this call does not touch the dashboards that name it.
errors::Result<void> Site::DeleteAlone(const nb::logger::Context& ctx, std::string_view project,
                                       const std::string& id) {
  return store_->DeleteByID(ctx, project, entitys::Site::TableName(), json::Value(id));
}

// ---- styles and resource types ----

template <class R>
errors::Result<void> DisplayStore<R>::Create(const nb::logger::Context& ctx, std::string_view project, R* record) {
  if (!record) return errors::Err(errors::New400Response(kCodeDisplayNoRecord, ""));
  // The id is set on the caller's record, so it is there after a failed insert as well.
  if (record->ID.empty()) record->ID = json::ObjectID::New().Hex();
  std::vector<R> rows{*record};
  NB_TRY(reldb::InsertAs(*this->store_, ctx, project, rows));
  *record = std::move(rows[0]);
  return {};
}

// The record is taken by value, so forcing its ID to the argument leaves the caller's copy alone.
template <class R>
errors::Result<std::int64_t> DisplayStore<R>::Update(const nb::logger::Context& ctx, std::string_view project,
                                                     const std::string& id, R record,
                                                     const std::vector<std::string>& sent) {
  record.ID = id;
  return reldb::UpdateByIDAs(*this->store_, ctx, project, json::Value(id), record, reldb::Columns::Sent(sent));
}

// As in Site::Replace, the id is set before the row is built, so the row cannot carry a different
// one.
template <class R>
errors::Result<std::int64_t> DisplayStore<R>::Replace(const nb::logger::Context& ctx, std::string_view project,
                                                      const std::string& id, R record) {
  record.ID = id;
  auto row = record.ToValueRow();
  return this->store_->ReplaceByID(ctx, project, R::TableName(), json::Value(id), row, reldb::LayoutOf<R>());
}

template <class R>
errors::Result<void> DisplayStore<R>::Delete(const nb::logger::Context& ctx, std::string_view project,
                                             const std::string& id) {
  return this->store_->DeleteByID(ctx, project, R::TableName(), json::Value(id));
}

// The template's members are defined in this source file, so each record type needs an
// instantiation here. Using DisplayStore with a new type without adding one fails at link time.
template class DisplayStore<entitys::Style>;
template class DisplayStore<entitys::ResourceType>;
template class DisplayStore<entitys::Theme>;
template class DisplayStore<entitys::ScriptSetting>;

// Like the three factories after it, this refuses a null store up front, because the DisplayStore
// methods dereference store_ unchecked.
errors::Result<std::shared_ptr<Style>> Style::New(std::shared_ptr<reldb::Store> store) {
  if (!store) return errors::Err(MissingCollaborator("model::Style", "DB"));
  return std::shared_ptr<Style>(new Style(std::move(store)));
}

errors::Result<std::shared_ptr<ResourceType>> ResourceType::New(std::shared_ptr<reldb::Store> store) {
  if (!store) return errors::Err(MissingCollaborator("model::ResourceType", "DB"));
  return std::shared_ptr<ResourceType>(new ResourceType(std::move(store)));
}

// Theme here is the data access class; the row it stores is entitys::Theme, which is why the
// entity is written with its namespace throughout.
errors::Result<std::shared_ptr<Theme>> Theme::New(std::shared_ptr<reldb::Store> store) {
  if (!store) return errors::Err(MissingCollaborator("model::Theme", "DB"));
  return std::shared_ptr<Theme>(new Theme(std::move(store)));
}

errors::Result<std::shared_ptr<ScriptSetting>> ScriptSetting::New(std::shared_ptr<reldb::Store> store) {
  if (!store) return errors::Err(MissingCollaborator("model::ScriptSetting", "DB"));
  return std::shared_ptr<ScriptSetting>(new ScriptSetting(std::move(store)));
}

}  // namespace nb::internal::app::model
