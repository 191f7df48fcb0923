#pragma once
// Data access of the display resources of a project: sites ("site"),
// styles ("style"), themes ("theme"), resource types ("resource_type") and
// script settings ("script_setting"), with the name rule they share with
// dashboards and catalogs.
//
// Built by New(store); the store is required.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "logger/context.h"
#include "service/entitys/script_setting.h"
#include "service/entitys/site.h"
#include "service/entitys/style.h"
#include "service/entitys/theme.h"
#include "internal/app/model/model/m_store.h"

namespace nb::internal::app::model {

inline constexpr std::int64_t kCodeDisplayNameEmpty = 120010002;
inline constexpr std::int64_t kCodeDisplayNameTaken = 120010003;  // "名称[%s]已被占用"
inline constexpr std::int64_t kCodeDisplayNoRecord = 120050015;
inline constexpr std::int64_t kCodeSiteDashboards = 120050014;
inline constexpr std::int64_t kCodeSiteThemes = 120050022;
inline constexpr const char* kMsgDisplayNameTaken = "名称[%s]已被占用";

// The name rule of the display stores: a name blank after trimming is
// 120010002; a name another row of the same scope holds (filter names the
// scope; the id is excluded) is 120010003. The count repairs as table t.
errors::Result<void> CheckNameIn(service::reldb::Store& store, const nb::logger::Context& ctx,
                                 std::string_view project, const service::reldb::TableLayout& t,
                                 const std::string& id, const std::string& name, json::Map filter = {});

// The theme a site names: a theme whose row is gone (or whose table is
// missing) stands in with the id as id and name; other read errors fail.
errors::Result<service::entitys::Theme> ThemeOfSite(service::reldb::Store& store, const nb::logger::Context& ctx,
                                                    std::string_view project, const std::string& themeId);
// Puts the theme a site names into it, as ThemeOfSite reads it.
errors::Result<void> AttachTheme(service::reldb::Store& store, const nb::logger::Context& ctx,
                                 std::string_view project, service::entitys::Site& site);
// The site of a related record with its theme; an unreadable site is empty.
errors::Result<std::shared_ptr<service::entitys::Site>> RelatedSite(service::reldb::Store& store,
                                                                    const nb::logger::Context& ctx,
                                                                    std::string_view project, const std::string& siteId);

// Moves the projection keys "<relation>" and "<relation>.<x>" out of
// project: the relation's column is selected instead (when column is not
// empty) and the returned sub-projection holds defaults plus every x with
// the caller's value; empty when no key named the relation.
json::Map SplitRelation(json::Map& project, std::string_view relation, std::string_view column,
                        std::initializer_list<std::string_view> defaults);

// The condition {"$in": ids} (a plain list).
json::Value InList(const std::vector<std::string>& ids);

// The option reading the rows whose "id" is one of ids, with projection p.
service::reldb::QueryOption RowsWithIDs(const std::vector<std::string>& ids, const json::Map& p);

class Site {
 public:
  static errors::Result<std::shared_ptr<Site>> New(std::shared_ptr<service::reldb::Store> store);
  errors::Result<void> CheckName(const nb::logger::Context& ctx, std::string_view project, const std::string& id,
                                 const std::string& name);
  // The site with its home dashboard and theme; an unknown id gives an empty one.
  errors::Result<service::entitys::Site> Get(const nb::logger::Context& ctx, std::string_view project,
                                             const std::string& id);
  // The sites of the option; "dashboard(.x)" and "theme(.x)" keys of the
  // projection embed them, one read per kind.
  errors::Result<std::pair<std::int64_t, std::vector<service::entitys::Site>>> Query(
      const nb::logger::Context& ctx, std::string_view project, service::reldb::QueryOption query);

  // A site without id gets a new object id, written into it.
  errors::Result<void> Create(const nb::logger::Context& ctx, std::string_view project, service::entitys::Site& site);
  // The site's non-empty fields and the columns of the members sent
  // (reldb::Columns::Sent), whatever their values.
  errors::Result<void> Update(const nb::logger::Context& ctx, std::string_view project, const std::string& id,
                              const service::entitys::Site& site, const std::vector<std::string>& sent = {});
  // Every field; a site that is not there is inserted.
  errors::Result<void> Replace(const nb::logger::Context& ctx, std::string_view project, const std::string& id,
                               service::entitys::Site site);
  // The ids of the dashboards of the site.
  errors::Result<std::vector<std::string>> DashboardsOf(const nb::logger::Context& ctx, std::string_view project,
                                                        const std::string& id);
  // Deletes the site and its dashboards in one transaction (120020016):
  // each dashboard as its own delete does (links, marks, homes), then any
  // dashboard row still naming the site.
  errors::Result<void> DeleteWithDashboards(const nb::logger::Context& ctx, std::string_view project,
                                            const std::string& id, const std::vector<std::string>& dashboards);
  // The site's row alone; the dashboards that name it stay.
  errors::Result<void> DeleteAlone(const nb::logger::Context& ctx, std::string_view project, const std::string& id);

 private:
  explicit Site(std::shared_ptr<service::reldb::Store> s) : store_(std::move(s)) {}
  std::shared_ptr<service::reldb::Store> store_;
};

// The read side shared by styles, themes, resource types and script
// settings: the name rule, one row by id (an unknown id gives an empty
// record) and lists that always read "id" and "name".
template <class R>
class DisplayReads {
 public:
  errors::Result<void> CheckName(const nb::logger::Context& ctx, std::string_view project, const std::string& id,
                                 const std::string& name) {
    return CheckNameIn(*store_, ctx, project, service::reldb::TableOf<R>(), id, name);
  }
  errors::Result<R> Get(const nb::logger::Context& ctx, std::string_view project, const std::string& id) {
    R row;
    NB_TRY(service::reldb::FindByIDAs(*store_, ctx, project, json::Value(id), row));
    return row;
  }
  errors::Result<std::pair<std::int64_t, std::vector<R>>> Query(const nb::logger::Context& ctx,
                                                                std::string_view project,
                                                                service::reldb::QueryOption query) {
    query.Project["id"] = std::int64_t{1};
    query.Project["name"] = std::int64_t{1};
    std::vector<R> rows;
    auto n = service::reldb::FindManyAs(*store_, ctx, project, std::move(query), rows);
    NB_TRY(n);
    return std::pair{*n, std::move(rows)};
  }

 protected:
  explicit DisplayReads(std::shared_ptr<service::reldb::Store> s) : store_(std::move(s)) {}
  std::shared_ptr<service::reldb::Store> store_;
};

// The writes of styles, resource types, themes and script settings.
template <class R>
class DisplayStore : public DisplayReads<R> {
 public:
  // A record without id gets a new object id, written into it.
  errors::Result<void> Create(const nb::logger::Context& ctx, std::string_view project, R* record);
  // The record's non-empty fields and the columns of the members sent
  // (reldb::Columns::Sent), whatever their values; the rows changed.
  errors::Result<std::int64_t> Update(const nb::logger::Context& ctx, std::string_view project, const std::string& id,
                                      R record, const std::vector<std::string>& sent = {});
  // Every field of the record; the rows changed.
  errors::Result<std::int64_t> Replace(const nb::logger::Context& ctx, std::string_view project,
                                       const std::string& id, R record);
  // An id without a row is no error.
  errors::Result<void> Delete(const nb::logger::Context& ctx, std::string_view project, const std::string& id);

 protected:
  using DisplayReads<R>::DisplayReads;
};

class Style : public DisplayStore<service::entitys::Style> {
 public:
  static errors::Result<std::shared_ptr<Style>> New(std::shared_ptr<service::reldb::Store> store);

 private:
  using DisplayStore::DisplayStore;
};

class ResourceType : public DisplayStore<service::entitys::ResourceType> {
 public:
  static errors::Result<std::shared_ptr<ResourceType>> New(std::shared_ptr<service::reldb::Store> store);

 private:
  using DisplayStore::DisplayStore;
};

class Theme : public DisplayStore<service::entitys::Theme> {
 public:
  static errors::Result<std::shared_ptr<Theme>> New(std::shared_ptr<service::reldb::Store> store);

 private:
  using DisplayStore::DisplayStore;
};

class ScriptSetting : public DisplayStore<service::entitys::ScriptSetting> {
 public:
  static errors::Result<std::shared_ptr<ScriptSetting>> New(std::shared_ptr<service::reldb::Store> store);

 private:
  using DisplayStore::DisplayStore;
};

}  // namespace nb::internal::app::model
