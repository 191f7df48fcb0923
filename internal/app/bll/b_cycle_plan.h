#pragma once
// Log retention plans as the logic and the routes carry them: the plan, its
// run time and user, a one-off run's body and time range, the checks and
// normal form of a plan and the texts of a run's log. Plain values only.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "json/value.h"
#include "service/entitys/cycle_config.h"
#include "service/reldb/query_option.h"

namespace nb::internal::app::bll::logplan {

inline constexpr const char* kClean = "cycle";
inline constexpr const char* kArchive = "archiveCycle";

inline constexpr std::int64_t kCodeCycleNotPositive = 120010001;
inline constexpr std::int64_t kCodePlanNameEmpty = 120010002;

// A value as Go's %v prints it: a text as it is, a list "[a b]", an object
// "map[k:v ...]" (keys sorted), a number in decimal, null "<nil>".
std::string PlainText(const json::Value& v);

struct ExecTimeConfig {
  std::string Month;
  int TimeMonth = 0;  // 1-12, set by Validate
  std::string Weekday;
  int TimeWeek = 0;  // 0 (Sunday) - 6, set by Validate
  std::int64_t Day = 0;
  std::string HMS;

  // Normal form for the cycle type: day clamped to 1-28, the month or
  // weekday read; plain errors name a month or weekday no table holds.
  errors::Result<void> Validate(std::string_view cycleType);
  // The six-field expression of a yearly plan ("ss mm hh day month *").
  errors::Result<std::string> toCronExp(std::string_view cycleType) const;
  json::Value ToJSON() const;
  // Members the object holds overwrite; others stay.
  void Merge(const json::Value& v);
};

struct UserInfo {
  std::string User, RemoteAddr;
  json::Value ToJSON() const;
};

struct OperationLog {
  std::string Type, Message, Diff;
};

struct CycleConfigSchema {
  std::string ID;
  std::optional<bool> Disabled;
  std::string PlanName;
  json::Value Type;  // as received; a list of texts once valid
  std::int64_t Cycle = 0;
  std::string CycleType;
  ExecTimeConfig TimeConfig;
  bool CleanArchive = false;
  std::string TaskType;
  std::optional<UserInfo> User;
  bool Valid = false;
  // The members a decoded body held (an update writes those only).
  std::set<std::string> Carried;

  errors::Result<void> Validate();
  service::entitys::CycleConfig ToEntity() const;
  // Fills the view from a stored row (the user only into a view holding one).
  void FromEntity(const service::entitys::CycleConfig& row);
  bool IsTimeEqual(const CycleConfigSchema& other) const;
  OperationLog GenerateArcLog(std::int64_t n, std::int64_t an) const;
  std::string ToCronExp() const;
  service::reldb::QueryOption ToQuery() const;

  json::Value ToJSON() const;
  static errors::Result<CycleConfigSchema> FromJSON(const json::Value& v);
};

// Bounds of a one-off run, local "YYYY-MM-DD hh:mm:ss"; empty is absent.
struct OperationTime {
  std::string Lt, Gt, Lte, Gte;
  // The zero time for an absent or unreadable bound (logged).
  json::Time GetStartTime() const;
  json::Time GetEndTime() const;
};

struct OnetimeConfig {
  json::Value Type;  // absent: every type
  OperationTime Time;
  std::optional<UserInfo> User;
  bool CleanArchive = false;
  std::string TaskType;

  OperationLog GenerateLog(std::int64_t n, std::int64_t an) const;
  static errors::Result<OnetimeConfig> FromJSON(const json::Value& v);
};

}  // namespace nb::internal::app::bll::logplan
