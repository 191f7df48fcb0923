#include "service/cron/cron.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "logger/logger.h"
#include "service/threads/threads.h"

namespace nb::service::cron {

Job SkipIfStillRunning(Job job) {
  auto running = std::make_shared<std::atomic<bool>>(false);
  return [job = std::move(job), running] {
    if (running->exchange(true)) return;
    struct Reset {
      std::atomic<bool>& flag;
      ~Reset() { flag.store(false); }
    } reset{*running};
    job();
  };
}

struct Cron::Core {
  struct Entry {
    std::shared_ptr<const Schedule> schedule;
    Job job;
    TimePoint next{};
    TimePoint last{};  // the due time of the latest run started
    std::int64_t runs = 0;
  };

  std::shared_ptr<clock::Clock> clock;
  mutable std::mutex mu;
  std::condition_variable cv;       // entries changed or stop requested
  std::condition_variable runs_cv;  // a run ended
  std::condition_variable work_cv;  // a run was queued for the workers, or stop requested
  std::map<EntryID, Entry> entries;
  EntryID last_id = 0;
  bool started = false;
  bool stopping = false;
  int active = 0;  // runs queued or going
  int idle = 0;    // workers waiting for a run
  std::deque<Job> due;
  struct Worker {
    std::thread thread;
    // Set, under mu, when the worker left its loop: joining it then waits
    // for no run. Shared, as a kept worker outlives its entry.
    std::shared_ptr<bool> done = std::make_shared<bool>(false);
  };
  std::list<Worker> workers;
  std::thread loop;

  // Called with mu held. Runs go to idle workers; when none is idle a new
  // worker starts, so a slow job never delays another. Workers are kept for
  // later runs: their number is the most runs ever going at once.
  void Launch(const std::shared_ptr<Core>& self, const Job& job) {
    ++active;
    due.push_back(job);
    // Each idle worker takes one queued run; start another only when the
    // queue outnumbers them.
    if (due.size() <= static_cast<std::size_t>(idle)) {
      work_cv.notify_one();
      return;
    }
    try {
      auto& w = workers.emplace_back();
      w.thread = std::thread([self, done = w.done] { self->Work(*done); });
      ++idle;  // counted at once, so the next due run does not start another
    } catch (const std::system_error& e) {
      workers.pop_back();
      logger::Errorf("cron job not started: %s", e.what());
      if (workers.empty()) {
        due.pop_back();
        --active;
        runs_cv.notify_all();
      }
    }
  }

  void Work(bool& done) {
    std::unique_lock lk(mu);
    for (;;) {
      work_cv.wait(lk, [&] { return stopping || !due.empty(); });
      if (stopping) {
        --idle;
        done = true;
        return;
      }
      Job job = std::move(due.front());
      due.pop_front();
      --idle;
      lk.unlock();
      try {
        job();
      } catch (const std::exception& e) {
        logger::Errorf("cron job error: %s", e.what());
      } catch (...) {
        logger::Errorf("cron job error: unknown exception");
      }
      job = nullptr;
      lk.lock();
      ++idle;
      --active;
      runs_cv.notify_all();
    }
  }

  // Called with mu held once stopping is set: runs not yet started are
  // dropped.
  void DropDue() {
    active -= static_cast<int>(due.size());
    due.clear();
    work_cv.notify_all();
    runs_cv.notify_all();
  }

  // After a stop: workers that left their loop are joined, one still inside
  // a run is kept until it returns.
  void ReleaseWorkers() {
    std::list<Worker> ws;
    {
      std::lock_guard lk(mu);
      ws.swap(workers);
    }
    for (auto& w : ws) {
      bool done;
      {
        std::lock_guard lk(mu);
        done = *w.done;
      }
      if (done && w.thread.get_id() != std::this_thread::get_id())
        w.thread.join();
      else
        threads::Keep(std::move(w.thread));
    }
  }

  void Run(const std::shared_ptr<Core>& self) {
    std::unique_lock lk(mu);
    while (!stopping) {
      TimePoint earliest{};
      for (const auto& [id, e] : entries) {
        if (e.next == TimePoint{}) continue;
        if (earliest == TimePoint{} || e.next < earliest) earliest = e.next;
      }
      if (earliest == TimePoint{}) {
        cv.wait(lk);
        continue;
      }
      auto now = clock->Now();
      if (earliest > now) {
        clock->WaitUntil(lk, cv, earliest);
        continue;
      }
      for (auto& [id, e] : entries) {
        if (e.next == TimePoint{} || e.next > now) continue;
        Launch(self, e.job);
        e.last = e.next;
        ++e.runs;
        e.next = e.schedule->Next(now);
      }
    }
  }
};

Cron::Cron(std::vector<JobWrapper> chain, std::shared_ptr<clock::Clock> clk)
    : chain_(std::move(chain)), clock_(std::move(clk)), core_(std::make_shared<Core>()) {
  core_->clock = clock_;
}

Cron::~Cron() {
  {
    std::lock_guard lk(core_->mu);
    core_->stopping = true;
    core_->cv.notify_all();
    core_->DropDue();
  }
  if (core_->loop.joinable()) core_->loop.join();
  core_->ReleaseWorkers();
}

errors::Result<EntryID> Cron::AddFunc(std::string_view spec, Job job) {
  auto s = Parse(spec);
  NB_TRY(s);
  return AddSchedule(*s, std::move(job));
}

EntryID Cron::AddSchedule(std::shared_ptr<const Schedule> schedule, Job job) {
  for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) job = (*it)(std::move(job));
  std::lock_guard lk(core_->mu);
  EntryID id = ++core_->last_id;
  TimePoint next = schedule->Next(clock_->Now());
  core_->entries.emplace(id, Core::Entry{std::move(schedule), std::move(job), next});
  core_->cv.notify_all();
  return id;
}

void Cron::Remove(EntryID id) {
  std::lock_guard lk(core_->mu);
  core_->entries.erase(id);
  core_->cv.notify_all();
}

TimePoint Cron::NextOf(EntryID id) const {
  std::lock_guard lk(core_->mu);
  auto it = core_->entries.find(id);
  return it == core_->entries.end() ? TimePoint{} : it->second.next;
}

Cron::EntryStatus Cron::StatusOf(EntryID id) const {
  std::lock_guard lk(core_->mu);
  auto it = core_->entries.find(id);
  if (it == core_->entries.end()) return {};
  return {it->second.last, it->second.next, it->second.runs};
}

bool Cron::WaitRunsEnded(std::chrono::milliseconds limit) const {
  std::unique_lock lk(core_->mu);
  return core_->runs_cv.wait_for(lk, limit, [&] { return core_->active == 0; });
}

std::size_t Cron::Workers() const {
  std::lock_guard lk(core_->mu);
  return core_->workers.size();
}

void Cron::Start() {
  std::lock_guard lk(core_->mu);
  if (core_->started || core_->stopping) return;
  core_->started = true;
  core_->loop = std::thread([core = core_] { core->Run(core); });
}

errors::Result<void> Cron::Stop(std::chrono::milliseconds wait) {
  {
    std::lock_guard lk(core_->mu);
    core_->stopping = true;
    core_->cv.notify_all();
    core_->DropDue();
  }
  if (core_->loop.joinable() && core_->loop.get_id() != std::this_thread::get_id()) core_->loop.join();
  std::unique_lock lk(core_->mu);
  bool ended = clock_->WaitFor(lk, core_->runs_cv, wait, [&] { return core_->active == 0; });
  int still = core_->active;
  lk.unlock();
  core_->ReleaseWorkers();
  if (!ended) {
    return errors::Err(errors::Errorf("%d scheduled runs still going after %d ms", still,
                                      static_cast<std::int64_t>(wait.count())));
  }
  return {};
}

errors::Result<std::pair<std::shared_ptr<Cron>, Cleanup>> InitCron() {
  auto c = std::make_shared<Cron>(std::vector<JobWrapper>{SkipIfStillRunning});
  c->Start();
  Cleanup cleanup = [c] {
    if (auto r = c->Stop(kStopWait); !r) logger::Errorf("cron stop error: %s", r.error().Error());
  };
  return std::make_pair(c, cleanup);
}

}  // namespace nb::service::cron
