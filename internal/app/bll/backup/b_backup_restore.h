#pragma once
// The logic a restore writes through: one object per module of a backup,
// each optional (a module whose logic is not wired refuses its restore
// before anything is written).

#include <memory>
#include <utility>

#include "errors/errors.h"

#include "internal/app/bll/b_display.h"

namespace nb::internal::app::bll {

class Catalog;
class Dashboard;
class Component;
class Site;
class Cycle;
class DataRecord;
class Dept;
class Message;
class OauthApp;
class User;
class Role;
class RowBulk;
class Setting;
class SystemVariable;
class TableSchema;
class RowWrites;
class TableRecord;

class RestoreLogic {
 public:
  // Each optional: a module without its logic is refused by the restore.
  struct Deps {
    std::shared_ptr<Catalog> CatalogBll;
    std::shared_ptr<Dashboard> DashboardBll;
    std::shared_ptr<Component> ComponentBll;
    std::shared_ptr<Site> SiteBll;
    std::shared_ptr<Cycle> CycleBll;
    std::shared_ptr<DataRecord> DataRecordBll;
    std::shared_ptr<Dept> DeptBll;
    std::shared_ptr<Message> MessageBll;
    std::shared_ptr<OauthApp> OauthAppBll;
    std::shared_ptr<ResourceType> ResourceTypeBll;
    std::shared_ptr<User> UserBll;
    std::shared_ptr<Role> RoleBll;
    std::shared_ptr<ScriptSetting> ScriptSettingBll;
    std::shared_ptr<Setting> SettingBll;
    std::shared_ptr<Style> StyleBll;
    std::shared_ptr<SystemVariable> SystemVariableBll;
    std::shared_ptr<Theme> ThemeBll;
    std::shared_ptr<TableSchema> TableSchemaBll;
    std::shared_ptr<RowWrites> Writes;  // the rows, one by one
    std::shared_ptr<RowBulk> RowBulkBll;      // the clearing of a table
    std::shared_ptr<TableRecord> TableRecordBll;
  };
  // Nothing is required, so nothing is refused.
  static errors::Result<std::shared_ptr<RestoreLogic>> New(Deps d) {
    return std::shared_ptr<RestoreLogic>(new RestoreLogic(std::move(d)));
  }
  // The logic of each module, null where it is not wired.
  const Deps& Targets() const { return d_; }

 private:
  explicit RestoreLogic(Deps d) : d_(std::move(d)) {}
  Deps d_;
};

}  // namespace nb::internal::app::bll
