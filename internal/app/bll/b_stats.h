#pragma once
// The daily retention jobs: for every project, the enabled archive and clean
// settings start their runs (as the root user) on rows older than the
// setting's age.
//
// Built by Stats::New; the scheduler, the settings logic of both kinds and
// the project list are required.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "internal/app/bll/rows/b_table_data_archive.h"
#include "logger/context.h"
#include "service/clock/clock.h"
#include "service/entitys/project.h"

namespace nb::service::cron {
class Cron;
}

namespace nb::internal::app::model {
class Runs;
}

namespace nb::internal::app::bll {

inline constexpr const char* kRetentionSchedule = "0 0 0 * * ?";

// The projects the service serves.
class ProjectList {
 public:
  virtual ~ProjectList() = default;
  virtual errors::Result<std::vector<service::entitys::ProjectSchema>> Projects(const nb::logger::Context& ctx) = 0;
};

class Stats {
 public:
  struct Deps {
    std::shared_ptr<service::cron::Cron> Cron;
    std::shared_ptr<model::Runs> Runs;  // one core runs a project's pass
    std::shared_ptr<TableDataArchive> TableDataArchiveBll;
    std::shared_ptr<TableDataClean> TableDataCleanBll;
    std::shared_ptr<ProjectList> Projects;
    std::shared_ptr<executor::Executor> Background;  // optional: without it the projects run one after another
    std::string RootUserName;
    std::shared_ptr<service::clock::Clock> Clock;  // the day the retention counts back from
  };
  static errors::Result<std::shared_ptr<Stats>> New(Deps d);

  // Register the archive (clean) job under the schedule; a schedule the
  // scheduler refuses registers nothing and is the error (start-up stops).
  errors::Result<void> ArchiveTableData(const std::string& spec);
  errors::Result<void> DeleteTableDataTask(const std::string& spec);
  // One archive (clean) pass over all projects: starts the runs of the
  // enabled settings and waits for the project passes, not for the runs. A
  // project list that cannot be read is logged; the next pass tries again.
  errors::Result<void> ArchiveTask();
  errors::Result<void> DeleteTableData();

  // The row filter of a setting: rows created before local midnight
  // `interval` days ago, of the table, with the setting's conditions.
  json::Map RetentionFilter(std::int64_t interval, const std::string& table, const json::Value& query) const;

 private:
  explicit Stats(Deps d) : d_(std::move(d)) {}
  Deps d_;
};

}  // namespace nb::internal::app::bll
