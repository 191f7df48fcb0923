#pragma once
// Log retention plans: their writes (root, administrators and other
// services only), reads, one-off cleans and archives, the archived logs
// (read, restored, deleted) and the one scheduler of the process, in which
// every plan of every project has its job.
//
// A plan is checked and its job built before anything is stored: a refused
// create or change leaves the stored plan and its running job as they were.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "internal/app/bll/b_cycle_plan.h"
#include "internal/app/bll/caller.h"
#include "service/clock/clock.h"
#include "service/cron/cron.h"
#include "service/entitys/log.h"
#include "service/reldb/query_option.h"

namespace nb::internal::app::model {
class Cycle;
class Role;
class Runs;
}  // namespace nb::internal::app::model
namespace nb::internal::app::executor {
class Executor;
}

namespace nb::internal::app::bll {

class Log;
class RowContext;
class ProjectList;

inline constexpr std::int64_t kCodePlanCreate = 120230012;
inline constexpr std::int64_t kCodePlanInvalid = 120230013;
inline constexpr std::int64_t kCodePlanSameTypes = 120230014;
inline constexpr std::int64_t kCodePlanCleanIsArchive = 120230015;
inline constexpr std::int64_t kCodePlanEmpty = 120230016;
inline constexpr std::int64_t kCodePlanCycleType = 120230017;
inline constexpr std::int64_t kCodePlanSchedule = 120230018;
inline constexpr std::int64_t kCodePlanName = 120230019;
inline constexpr std::int64_t kCodeOnceNoBounds = 120230020;

// A plan's job in the scheduler (Job 0: none).
struct CronJob {
  service::cron::EntryID Job = 0;
  logplan::CycleConfigSchema Config;
  std::string ProjectId;
};
struct CronJobStatus {
  std::string ProjectID;
  logplan::CycleConfigSchema Config;
  service::cron::TimePoint LastRun, NextRun;
  std::int64_t RunCount = 0;
};

class Cycle : public std::enable_shared_from_this<Cycle> {
 public:
  struct Deps {
    std::shared_ptr<model::Cycle> CycleModel;
    std::shared_ptr<model::Runs> Runs;            // one core runs a scheduled plan
    std::shared_ptr<Log> LogBll;                  // run logs, visibility of archived logs
    std::shared_ptr<model::Role> RoleModel;       // the administrator check
    std::shared_ptr<RowContext> Context;    // visible-row scopes
    std::shared_ptr<ProjectList> Projects;        // whose plans start-up schedules
    std::shared_ptr<executor::Executor> LongRuns;  // the archive moves
    std::shared_ptr<service::clock::Clock> Clock;  // due times, the one-off run's "now"
    std::string RootUserName;
  };
  static errors::Result<std::shared_ptr<Cycle>> New(Deps d);
  ~Cycle();
  // The job a scheduled run of plan holds (model::Runs) in its project.
  static std::string RunJob(const logplan::CycleConfigSchema& plan);

  // The plan's id is set in plan (a new object id when it had none).
  errors::Result<void> Create(const Caller& in, logplan::CycleConfigSchema& plan);
  errors::Result<std::pair<std::int64_t, std::vector<logplan::CycleConfigSchema>>> Query(
      const Caller& in, service::reldb::QueryOption query);
  errors::Result<std::optional<logplan::CycleConfigSchema>> QueryByName(const Caller& in, const std::string& name,
                                                                        const std::string& taskType);
  // Changes the plan the view names (its own name and kind) to the members
  // the view carries; the plan then takes name.
  errors::Result<logplan::CycleConfigSchema> UpdateCron(const Caller& in, const std::string& name,
                                                        logplan::CycleConfigSchema view);
  errors::Result<void> DeleteByName(const Caller& in, const std::string& name, const std::string& taskType);
  errors::Result<void> DeleteMany(const Caller& in, service::reldb::QueryOption query);
  // A clean or archive of a time range: the run's change description ("" when
  // the caller sees no rows at all).
  errors::Result<std::string> ExecOneTime(const Caller& in, logplan::OnetimeConfig once);

  // Archived logs as the caller may see them: {} when he may not.
  errors::Result<service::entitys::LogSchema> Get(const Caller& in, const std::string& id);
  errors::Result<std::pair<std::int64_t, std::vector<service::entitys::LogSchema>>> QueryArcLogs(
      const Caller& in, service::reldb::QueryOption& query);
  // Moves an archived log the caller may see back into the live logs.
  errors::Result<void> RestoreLogByID(const Caller& in, const std::string& id);
  // root, administrators and services only; an unknown id is ErrNotFound.
  errors::Result<void> DeleteArcLogByID(const Caller& in, const std::string& id);

  // Starts the scheduler and schedules the stored plans of every project;
  // a project list that cannot be read is tried again every 60 s.
  void Start();
  // Ends the archive moves between pages, removes every job and stops the
  // scheduler (waiting a bounded time for running jobs). Idempotent.
  void Stop();

  std::vector<CronJobStatus> OneJobStatus(const std::string& project);
  // The jobs of every project.
  std::vector<CronJobStatus> AllJobStatus();
  // The plan a job of the project was built from (its kind and name); an
  // error naming what is missing when the project or the job has none.
  errors::Result<logplan::CycleConfigSchema> ConfigFromCache(const std::string& project, const std::string& taskType,
                                                             const std::string& name);
  // Removes the jobs of the named plans of one kind; the stored plans stay.
  void DeleteCycleConfig(const std::string& project, const std::string& taskType,
                         const std::vector<std::string>& names);

 private:
  explicit Cycle(Deps d);
  errors::Result<void> mayWrite(const Caller& in);
  errors::Result<void> typeDuplicationCheck(const Caller& in, logplan::CycleConfigSchema& plan);
  errors::Result<CronJob> scheduleCronJob(const std::string& project, logplan::CycleConfigSchema plan);
  // Registers job under its plan's kind and name, removing the job held
  // under previous (the same kind); an empty job only removes.
  void replaceJob(const CronJob& job, const std::string& taskType, const std::string& previous);
  bool shouldExecute(const std::string& project, const logplan::CycleConfigSchema& plan);
  std::int64_t clearAllLogs(const std::string& project, const logplan::CycleConfigSchema& plan);
  // Counts the logs of the filter and moves them page by page on the
  // long-run pool: the count.
  // hold, when given, is kept until the move has ended.
  errors::Result<std::int64_t> archiveOnce(const logger::Context& ctx, const std::string& project, json::Map filter,
                                           std::shared_ptr<void> hold = nullptr);
  void insertLog(const logger::Context& ctx, const std::string& project, const std::string& remoteAddr,
                 const std::string& userId, const logplan::OperationLog& texts,
                 std::optional<json::Value> data = std::nullopt, std::optional<json::Value> old = std::nullopt);
  // false when the project list could not be read.
  bool resumeAll();

  Deps d_;
  std::shared_ptr<service::cron::Cron> scheduler_;
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex mu_;
  // project -> (kind, plan name) -> job
  std::map<std::string, std::map<std::pair<std::string, std::string>, CronJob>> jobs_;
  service::cron::EntryID retry_ = 0;  // the resume retry while the project list fails
  bool started_ = false, stopped_ = false;
};

}  // namespace nb::internal::app::bll
