#pragma once
// The job scheduler shared by the service's periodic jobs. One scheduler
// thread waits for the next due entry; due runs go to worker threads, a new
// one whenever none is free, so a slow job never delays the others.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "service/clock/clock.h"
#include "service/cron/schedule.h"

namespace nb::service::cron {

using Job = std::function<void()>;
using JobWrapper = std::function<Job(Job)>;
using EntryID = int;
using Cleanup = std::function<void()>;

// How long the cleanup of InitCron waits for runs in progress.
inline constexpr std::chrono::seconds kStopWait{10};

// Skips a run, silently, while the previous run of the same job still goes.
Job SkipIfStillRunning(Job job);

class Cron {
 public:
  // Every added job is wrapped by chain, the first wrapper outermost. Due
  // times and the bound of Stop are read from clk.
  explicit Cron(std::vector<JobWrapper> chain = {}, std::shared_ptr<clock::Clock> clk = clock::System());
  ~Cron();
  Cron(const Cron&) = delete;
  Cron& operator=(const Cron&) = delete;

  // Adds a job under a schedule text (see Parse); a text that does not parse is an error.
  errors::Result<EntryID> AddFunc(std::string_view spec, Job job);
  EntryID AddSchedule(std::shared_ptr<const Schedule> schedule, Job job);
  void Remove(EntryID id);
  // The next due time of an entry, or TimePoint{} when it is unknown or has none.
  TimePoint NextOf(EntryID id) const;
  // An entry's last and next due times and its runs so far; all zero for an
  // unknown entry.
  struct EntryStatus {
    TimePoint Last{}, Next{};
    std::int64_t Runs = 0;
  };
  EntryStatus StatusOf(EntryID id) const;

  // Waits, up to `limit` of real time, until no run is queued or going;
  // false when some still are.
  bool WaitRunsEnded(std::chrono::milliseconds limit) const;
  // Threads held for runs: at most the most runs ever going at once.
  std::size_t Workers() const;

  // Starts the scheduler thread (once).
  void Start();
  // Starts no further runs, then waits up to `wait` for the runs in
  // progress. Fails, naming the count, when some are still going.
  errors::Result<void> Stop(std::chrono::milliseconds wait);

  struct Core;

 private:
  std::vector<JobWrapper> chain_;
  std::shared_ptr<clock::Clock> clock_;
  std::shared_ptr<Core> core_;
};

// The process's scheduler: six-field expressions and descriptors, local
// time, runs of one job never overlapping, started at once. The cleanup
// stops it, waiting up to kStopWait for runs in progress ("cron stop error:
// %s" is logged when they do not end in time). Never fails.
errors::Result<std::pair<std::shared_ptr<Cron>, Cleanup>> InitCron();

}  // namespace nb::service::cron
