/*
 * Turns two compile-time lists of record types into run-time lists of table names and columns. Add
 * asks the types for both and drops a table whose name was already seen. Catalogue joins the two
 * lists, while ProjectTables takes the first and appends the log archive. Catalogued and
 * IsPlatformTable scan what Catalogue returns, the one by exact name, the other ignoring letter
 * case. The lists are built on first call and not changed afterwards, so pointers into them stay
 * good while the program runs.
 */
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

// Carries record types as template arguments only; an empty value of it lets Add deduce them.
template <class... R>
struct Records {};

// The records a project's store is set up with.
using ProjectRecords =
    Records<ArchiveSetting, DeleteSetting, ArchiveTableDataSetting, DeleteTableDataSetting, Message, MessageStatus,
            Catalog, Component, Dashboard, DashboardDraft, DashboardStatusFocus, Flow, FlowDraft, FlowJob, FlowLog,
            FlowTask, FlowTaskUser, FlowTriggerRecord, RuleTable, Log, NodeLog, MediaLibraryFileChunk, OauthApp, Report,
            ReportStatusFocus, Warning, DataRecord, DataRecordDeptPermission, DataRecordUserPermission, ScriptSetting,
            Setting, Site, Style, ResourceType, SystemVariable, Table, TableDashboard, TableRelations, TableDataParent,
            TableDataStatusFocus, TableRecord, Record, Theme, User, Dept, Role, UserRole, UserDept>;
// The others: written first by their own roads, or the platform's own
// (its projects and their users share the name "user" with a project's).
using OtherRecords =
    Records<APIPermission, Backup, BackupCycle, CycleConfig, Event, EventHandler, I18N, Project, SpmUser>;

// Each table once: a record whose table is already listed is left out.
template <class... R>
void Add(Records<R...>, std::vector<StoredTable>& out, std::set<std::string>& seen) {
  // The braces expand the pack from left to right, so the tables keep the order of the list.
  std::vector<StoredTable> all{StoredTable{R::TableName(), R::GetColumns()}...};
  for (auto& t : all)
    if (seen.insert(t.Name).second) out.push_back(std::move(t));
}

}  // namespace

const std::vector<StoredTable>& Catalogue() {
  static const std::vector<StoredTable> tables = [] {
    std::vector<StoredTable> out;
    std::set<std::string> seen;
    // Project records go first and share seen with the next call: of the two "user" tables, User's
    // columns stay and SpmUser's are left out.
    Add(ProjectRecords{}, out, seen);
    Add(OtherRecords{}, out, seen);
    return out;
  }();
  return tables;
}

const std::vector<StoredTable>& ProjectTables() {
  static const std::vector<StoredTable> tables = [] {
    std::vector<StoredTable> out;
    std::set<std::string> seen;
    Add(ProjectRecords{}, out, seen);
    // Has no record type of its own, so it is pushed by hand with the columns of Log.
    out.push_back(StoredTable{"log_archive", Log::GetColumns()});
    return out;
  }();
  return tables;
}

// The pointer leads into the static list; the caller must not free it.
const StoredTable* Catalogued(std::string_view name) {
  for (const auto& t : Catalogue())
    if (t.Name == name) return &t;
  return nullptr;
}

bool IsPlatformTable(std::string_view name) {
  for (const auto& t : Catalogue())
    if (text::EqualFold(t.Name, name)) return true;
  // The archives are not in Catalogue(), so their names are compared here.
  for (std::string_view n : {"log_archive", "table_record_archive"})
    if (text::EqualFold(n, name)) return true;
  return false;
}

}  // namespace nb::service::entitys
