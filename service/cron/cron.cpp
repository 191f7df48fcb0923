#include "service/cron/cron.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "logger/logger.h"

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
  };

  std::shared_ptr<clock::Clock> clock;
  mutable std::mutex mu;
  std::condition_variable cv;       // entries changed or stop requested
  std::condition_variable runs_cv;  // a run ended
  std::map<EntryID, Entry> entries;
  EntryID last_id = 0;
  bool started = false;
  bool stopping = false;
  int active = 0;
  std::thread loop;

  // Called with mu held. The run owns a reference to the core, so it may
  // outlive the scheduler object.
  void Launch(const std::shared_ptr<Core>& self, const Job& job) {
    ++active;
    try {
      std::thread([self, job] {
        try {
          job();
        } catch (const std::exception& e) {
          logger::Errorf("cron job error: %s", e.what());
        } catch (...) {
          logger::Errorf("cron job error: unknown exception");
        }
        std::lock_guard lk(self->mu);
        --self->active;
        self->runs_cv.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      --active;
      logger::Errorf("cron job not started: %s", e.what());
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
  }
  if (core_->loop.joinable()) core_->loop.join();
}

errors::Result<EntryID> Cron::AddFunc(std::string_view spec, Job job) {
  auto s = Parse(spec);
  if (!s) return errors::Err(s.error());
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
  }
  if (core_->loop.joinable() && core_->loop.get_id() != std::this_thread::get_id()) core_->loop.join();
  std::unique_lock lk(core_->mu);
  if (!clock_->WaitFor(lk, core_->runs_cv, wait, [&] { return core_->active == 0; })) {
    return errors::Err(errors::Errorf("%d scheduled runs still going after %d ms", core_->active,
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
