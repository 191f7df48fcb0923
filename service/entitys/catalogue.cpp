#include "service/entitys/catalogue.h"

#include <set>

#include "json/text.h"

#include "service/entitys/api_permission.h"
#include "service/entitys/backup.h"
#include "service/entitys/catalog.h"
#include "service/entitys/component.h"
#include "service/entitys/cycle_config.h"
#include "service/entitys/dashboard.h"
#include "service/entitys/flow.h"
#include "service/entitys/i18n.h"
#include "service/entitys/log.h"
#include "service/entitys/media_library.h"
#include "service/entitys/oauth_app.h"
#include "service/entitys/project.h"
#include "service/entitys/report.h"
#include "service/entitys/script_setting.h"
#include "service/entitys/setting.h"
#include "service/entitys/site.h"
#include "service/entitys/style.h"
#include "service/entitys/system_variable.h"
#include "service/entitys/table.h"
#include "service/entitys/theme.h"
#include "service/entitys/user.h"

namespace nb::service::entitys {

namespace {

template <class... R>
std::vector<StoredTable> Tables() {
  std::vector<StoredTable> all{StoredTable{R::TableName(), R::GetColumns()}...};
  std::vector<StoredTable> out;
  std::set<std::string> seen;
  for (auto& t : all)
    if (seen.insert(t.Name).second) out.push_back(std::move(t));
  return out;
}

}  // namespace

const std::vector<StoredTable>& Catalogue() {
  static const std::vector<StoredTable> tables =
      Tables<APIPermission, Backup, BackupCycle, ArchiveSetting, DeleteSetting, ArchiveTableDataSetting,
             DeleteTableDataSetting, CycleConfig, Message, MessageStatus, Catalog, Component, Dashboard, DashboardDraft,
             DashboardStatusFocus, Flow, FlowDraft, FlowJob, FlowLog, FlowTask, FlowTaskUser, FlowTriggerRecord,
             Event, EventHandler, RuleTable, I18N, Log, NodeLog, MediaLibraryFileChunk, OauthApp, Project, SpmUser,
             Report, ReportStatusFocus, Warning, DataRecord, DataRecordDeptPermission, DataRecordUserPermission,
             ScriptSetting, Setting, Site, Style, ResourceType, SystemVariable, Table, TableDashboard, TableRelations, TableDataParent,
             TableDataStatusFocus, TableRecord, Record, Theme, User, Dept, Role, UserRole, UserDept>();
  return tables;
}

const StoredTable* Catalogued(std::string_view name) {
  for (const auto& t : Catalogue())
    if (t.Name == name) return &t;
  return nullptr;
}

bool IsPlatformTable(std::string_view name) {
  for (const auto& t : Catalogue())
    if (text::EqualFold(t.Name, name)) return true;
  for (std::string_view n : {"log_archive", "table_record_archive"})
    if (text::EqualFold(n, name)) return true;
  return false;
}

}  // namespace nb::service::entitys
