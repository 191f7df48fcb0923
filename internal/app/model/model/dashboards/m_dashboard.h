#pragma once
// Data access of dashboards ("dashboard") and of the users' focus marks
// ("dashboard_focus"): the name rule of a catalog and site scope with the
// recycle bin apart, one dashboard with its related records, lists that
// embed related records per kind, and the writes of a dashboard together
// with its creator's mark.
//
// Built by Dashboard::New(store); the store is required.

#include <cstdint>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "logger/context.h"
#include "service/entitys/dashboard.h"
#include "internal/app/model/model/m_store.h"

namespace nb::internal::app::model {

inline constexpr std::int64_t kCodeDashboardNameEmpty = 120010002;
inline constexpr std::int64_t kCodeDashboardNameTaken = 120010003;  // "名称[%s]已被占用"
inline constexpr std::int64_t kCodeDashboardBinName = 120050010;
inline constexpr std::int64_t kCodeDashboardUsers = 120050011;
inline constexpr std::int64_t kCodeDashboardTables = 120050012;
inline constexpr std::int64_t kCodeDashboardCatalogs = 120050013;
inline constexpr std::int64_t kCodeDashboardSites = 120050014;
inline constexpr std::int64_t kCodeDashboardNoRecord = 120050015;
inline constexpr const char* kMsgDashboardRowsRead = "查询画面所属工作表记录失败:%s";

class Dashboard {
 public:
  static errors::Result<std::shared_ptr<Dashboard>> New(std::shared_ptr<service::reldb::Store> store);

  // The name may be used by dashboard id among the live dashboards of the
  // scope the catalog and site name (either may be null or have no id):
  // blank is 120010002, taken is 120010003.
  errors::Result<void> CheckName(const nb::logger::Context& ctx, std::string_view project, const std::string& id,
                                 const std::string& name, const service::entitys::CatalogSchema* catalog,
                                 const service::entitys::SiteSchema* site);
  // The name the dashboard takes in the recycle bin of its scope: newName
  // stays empty when the name is free there, else the first free one of
  // name_1, name_2 ...; a taken candidate whose tail after "_" is no
  // number is 120050010.
  errors::Result<void> CheckNameRecoveryDeleted(const nb::logger::Context& ctx, std::string_view project,
                                                const std::string& id, const std::string& name,
                                                const service::entitys::CatalogSchema* catalog,
                                                const service::entitys::SiteSchema* site, std::string& newName);
  errors::Result<void> CheckNameRecovery(const nb::logger::Context& ctx, std::string_view project,
                                         const std::string& id, const std::string& name,
                                         const service::entitys::CatalogSchema* catalog,
                                         const service::entitys::SiteSchema* site, std::string& newName);

  // One dashboard with its user, work table and row, catalog and site
  // (with its theme); an id without a row gives an empty record. Related
  // reads that fail attach empty records; only a theme read failing for
  // another reason than a missing row fails.
  errors::Result<service::entitys::Dashboard> Get(const nb::logger::Context& ctx, std::string_view project,
                                                  const std::string& id);
  // The dashboards of the option; projection keys "user(.x)", "table(.x)",
  // "node(.x)", "catalog(.x)", "site(.x)" embed related records, one read
  // per kind (rows: one per work table).
  errors::Result<std::pair<std::int64_t, std::vector<service::entitys::Dashboard>>> Query(
      const nb::logger::Context& ctx, std::string_view project, service::reldb::QueryOption query);

  // The marks of these dashboards by these users.
  errors::Result<std::vector<service::entitys::DashboardStatusFocus>> QueryDashboardFocus(
      const nb::logger::Context& ctx, std::string_view project, const std::vector<std::string>& ids,
      const std::vector<std::string>& users);
  // The marks of the user whose focus matches the filter value; a failed
  // read is 120050011.
  errors::Result<std::vector<service::entitys::DashboardStatusFocus>> QueryDashboardFocusValue(
      const nb::logger::Context& ctx, std::string_view project, const std::string& userID,
      const json::Value& filterValue);

  // Inserts the dashboard and, when given, the creator's mark in one
  // transaction; a missing database, table or column is repaired and the
  // transaction run once more. No dashboard is 120050015; a failed
  // transaction 120020016.
  errors::Result<void> CreateWrap(const nb::logger::Context& ctx, std::string_view project,
                                  const service::entitys::Dashboard* doc,
                                  const service::entitys::DashboardStatusFocus* focus);
  // The transaction of CreateWrap, without the repair.
  errors::Result<void> CreateWrapTx(const nb::logger::Context& ctx, std::string_view project,
                                    const service::entitys::Dashboard* doc,
                                    const service::entitys::DashboardStatusFocus* focus);
  // Updates the dashboard's non-empty fields and those of the members sent
  // (reldb::Columns::Sent, whatever their values), the user's existing mark
  // (when focus carries one) and then the columns of itemMap as given,
  // nulls included, in one transaction, repaired as CreateWrap.
  errors::Result<void> UpdateWrap(const nb::logger::Context& ctx, std::string_view project, const std::string& userID,
                                  const std::string& id, const service::entitys::Dashboard* doc,
                                  const service::entitys::DashboardStatusFocus* focus, const json::Map& itemMap,
                                  const std::vector<std::string>& sent = {});
  errors::Result<void> UpdateWrapTx(const nb::logger::Context& ctx, std::string_view project,
                                    const std::string& userID, const std::string& id,
                                    const service::entitys::Dashboard* doc,
                                    const service::entitys::DashboardStatusFocus* focus, const json::Map& itemMap,
                                    const std::vector<std::string>& sent = {});

  // A new dashboard and what goes with it, in one transaction (repaired as
  // CreateWrap): the row, the creator's mark when given, then overlay's
  // non-empty fields written onto the row (a copy's request document), and,
  // when grantUser is set, the creator's default grants: every role linked
  // to grantUser that holds "dashboard_deafultview", "..edit" or "..delete"
  // gets "dashboard_<id>.view", ".edit" or ".delete" appended to its list,
  // read under a row lock so that concurrent creates keep each other's.
  // The ids of the roles changed.
  errors::Result<std::vector<std::string>> CreateGranting(const nb::logger::Context& ctx, std::string_view project,
                                                          const service::entitys::Dashboard& doc,
                                                          const service::entitys::DashboardStatusFocus* focus,
                                                          const service::entitys::Dashboard* overlay,
                                                          const std::string& grantUser);
  // Replaces every column of the dashboard row and sets the user's mark to
  // focus (when it carries one), in one transaction (120020016).
  errors::Result<void> ReplaceWrap(const nb::logger::Context& ctx, std::string_view project, const std::string& userID,
                                   const service::entitys::Dashboard& doc,
                                   const service::entitys::DashboardStatusFocus* focus);
  // Deletes the dashboard with its links and focus marks and blanks the
  // "did" of the roles and users whose home it is, and of the rows of its
  // work table when that table has a "dashboard" field, in the caller's
  // transaction (the work table is read through it).
  static errors::Result<void> DeleteTx(service::reldb::Tx& tx, const nb::logger::Context& ctx,
                                       std::string_view project, const std::string& id);
  // The same in a transaction of its own (120020016); tableId is the
  // dashboard's work table, whose failed read is logged and skipped.
  errors::Result<void> DeleteWrap(const nb::logger::Context& ctx, std::string_view project, const std::string& id,
                                  const std::string& tableId);

 private:
  explicit Dashboard(std::shared_ptr<service::reldb::Store> store) : store_(std::move(store)) {}
  errors::Result<void> transaction(std::string_view project, bool repair, const service::reldb::TxFunc& fc);
  std::shared_ptr<service::reldb::Store> store_;
};

}  // namespace nb::internal::app::model
