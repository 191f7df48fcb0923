#pragma once
// Log retention plans as stored: one row of "cron" per plan (a clean or an
// archive of operation logs on a calendar schedule).

#include "service/entitys/general.h"

namespace nb::service::entitys {

struct CycleConfig : RowBase<CycleConfig> {
  std::string ID;
  std::string PlanName;
  OptBool Disabled;
  OptStr Types;       // JSON list of log types; [] is every type
  OptInt Cycle;       // the count of days, weeks, months or years
  OptStr CycleType;   // "day", "week", "month", "year"
  OptStr TimeConfig;  // the run time as JSON
  OptBool CleanArchive;
  std::string TaskType;  // "cycle" (clean) or "archiveCycle"
  OptStr User;           // who wrote it last, as JSON
  OptTime CreateTime, LastEdit;
  static std::string TableName() { return "cron"; }
  static const RecordDef<CycleConfig>& Def();
};

}  // namespace nb::service::entitys
