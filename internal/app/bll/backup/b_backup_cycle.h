#pragma once
// Backup plans: a project exported every so many hours or days. Each enabled
// plan has one scheduler entry, added once its row is stored; only root and
// administrators manage plans.
//
// Built by BackupCycle::New; the plan store, the role store, the scheduler
// and the backup logic are required.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "internal/app/bll/backup/b_backup.h"
#include "internal/app/bll/caller.h"
#include "internal/app/model/model/backup/m_backup.h"
#include "internal/app/model/model/m_runs.h"
#include "service/clock/clock.h"
#include "service/cron/cron.h"
#include "service/entitys/backup.h"
#include "service/reldb/query_option.h"

namespace nb::internal::app::executor {
class Executor;
}

namespace nb::internal::app::bll {

class ProjectList;

// At start-up the n-th plan of a project gets its entry this many minutes
// times n after the start, so that a restart does not export every project
// at once.
inline constexpr std::chrono::minutes kPlanStagger{7};
// The pause before a project list that could not be read is read again.
inline constexpr std::chrono::seconds kProjectsRetry{60};

inline constexpr std::int64_t kCodeBackupCycleCreate = 120250001;
inline constexpr std::int64_t kCodeBackupCycleDelete = 120250002;
inline constexpr std::int64_t kCodeBackupCycleUpdate = 120250003;
inline constexpr std::int64_t kCodeBackupCycleGet = 120250004;
inline constexpr std::int64_t kCodeBackupCycleQuery = 120250005;

class BackupCycle : public std::enable_shared_from_this<BackupCycle> {
 public:
  struct Deps {
    std::shared_ptr<model::BackupCycle> Model;
    std::shared_ptr<model::Runs> Runs;  // one core runs a plan's backup
    std::shared_ptr<model::Role> RoleModel;
    std::shared_ptr<service::cron::Cron> Cron;
    std::shared_ptr<Backup> BackupBll;
    std::string RootUserName;
    // The start-up's reads (optional: without them no plan is scheduled at
    // start-up); its clock places the staggered first runs.
    std::shared_ptr<ProjectList> Projects;
    std::shared_ptr<executor::Executor> Background;
    std::shared_ptr<service::clock::Clock> Clock;
  };
  static errors::Result<std::shared_ptr<BackupCycle>> New(Deps d);
  // The job a scheduled backup of plan planId holds (model::Runs).
  static std::string RunJob(const std::string& planId) { return "backup\n" + planId; }

  // Schedules the enabled plans of every project in the background and
  // returns at once: the n-th plan of a project first runs kPlanStagger × n
  // after now plus its interval, then every interval. A project list that
  // cannot be read is tried again a minute later; a plan that cannot be
  // scheduled is logged and skipped. Entries that requests make meanwhile
  // are kept: the start-up never replaces them.
  errors::Result<void> InitBackupCycleJob();

  // field names the input at fault ("name", "cycle", "unit", "count",
  // "fileName", "cron"). token is the caller's "Request-Token", handed to
  // the plan's runs.
  errors::Result<void> Create(const Caller& c, const std::string& token, service::entitys::BackupCycleSchema& plan,
                              std::string* field = nullptr);
  errors::Result<void> Update(const Caller& c, const std::string& token, const std::string& id,
                              service::entitys::BackupCycleSchema plan);
  // An id without a plan is no failure.
  errors::Result<void> Delete(const Caller& c, const std::string& id);
  // An id without a plan gives an empty plan.
  errors::Result<service::entitys::BackupCycleSchema> Get(const Caller& c, const std::string& id);
  errors::Result<std::pair<std::int64_t, std::vector<service::entitys::BackupCycleSchema>>> Query(
      const Caller& c, service::reldb::QueryOption query);

  // Ends a start-up that waits to read the project list again: its
  // pending retry is removed from the scheduler and none is armed after.
  void Stop();

  // The scheduler entry of a plan, when it has one.
  std::optional<service::cron::EntryID> EntryOf(const std::string& planId) const;
  // "@every %dh" of a plan's interval.
  static errors::Result<std::string> Spec(const service::entitys::BackupCycleSchema& plan, bool update);

 private:
  explicit BackupCycle(Deps d) : d_(std::move(d)) {}
  // Replaces the plan's entry by a new one running its export.
  errors::Result<void> schedule(const Caller& c, const std::string& token, const service::entitys::BackupCycleSchema& plan,
                                const std::string& spec, std::optional<service::cron::TimePoint> firstAt = std::nullopt);
  void initProjects();
  errors::Result<void> initProject(const std::string& project, service::cron::TimePoint began);
  void unschedule(const std::string& planId);
  Deps d_;
  mutable std::mutex mu_;
  std::map<std::string, service::cron::EntryID> entries_;  // plan id -> entry
  std::atomic<bool> stopping_{false};
  std::optional<service::cron::EntryID> retry_;  // the pending read of the project list, under mu_
};

}  // namespace nb::internal::app::bll
