#include "service/cron/cron.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace nb::service::cron {
namespace {

using namespace std::chrono_literals;

// Half a second past a whole second: every "each second" entry is due at
// the next whole second, and each Advance(1s) makes exactly one more due.
const TimePoint kStart = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + 10h + 500ms;
// What a test waits for things its jobs do on their own threads; reached
// only when the scheduler is broken.
constexpr auto kLimit = 30s;

// What the jobs record, and a gate that holds them until the test opens it.
// Shared, so a run that outlives a test touches nothing freed.
struct Probe {
  std::mutex mu;
  std::condition_variable cv;
  int launches = 0;  // the scheduler handed the job to a run (skipped or not)
  int returned = 0;  // such a run came back: its skip check has been decided
  int starts = 0;    // the job itself began
  int done = 0;
  int running = 0;
  int max_running = 0;
  bool open = true;

  // Counts every launch; wrapped outermost, so it sees skipped runs too.
  JobWrapper Counter() {
    return [this](Job job) {
      return [this, job = std::move(job)] {
        Bump(launches);
        job();
        Bump(returned);
      };
    };
  }
  Job Gated() {
    return [this] {
      std::unique_lock lk(mu);
      ++starts;
      max_running = std::max(max_running, ++running);
      cv.notify_all();
      cv.wait(lk, [&] { return open; });
      --running;
      ++done;
      cv.notify_all();
    };
  }
  void Bump(int& n) {
    std::lock_guard lk(mu);
    ++n;
    cv.notify_all();
  }
  void Close() {
    std::lock_guard lk(mu);
    open = false;
  }
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  bool Await(const int& n, int want) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, kLimit, [&] { return n >= want; });
  }
  int Read(const int& n) {
    std::lock_guard lk(mu);
    return n;
  }
};

struct Fixture {
  std::shared_ptr<clock::ManualClock> clk = std::make_shared<clock::ManualClock>(kStart);

  // A started scheduler whose one job has begun a run that holds the gate.
  std::shared_ptr<Cron> HoldingOneRun(Probe& probe) {
    auto c = std::make_shared<Cron>(std::vector<JobWrapper>{SkipIfStillRunning}, clk);
    c->Start();
    probe.Close();
    if (!c->AddFunc("@every 1s", probe.Gated()).has_value()) return nullptr;
    clk->Advance(1s);
    if (!probe.Await(probe.starts, 1)) return nullptr;
    return c;
  }
};

TEST(CronRun, OverrunningJobSkipsTheRunsDueMeanwhile) {
  Fixture f;
  auto slow = std::make_shared<Probe>();
  auto fast = std::make_shared<Probe>();
  Cron c({}, f.clk);
  c.Start();
  slow->Close();
  // The counter outside the skip sees every launch, also the skipped ones.
  ASSERT_TRUE(c.AddSchedule(*Parse("0/1 * * * * ?"), slow->Counter()(SkipIfStillRunning(slow->Gated()))) > 0);
  ASSERT_TRUE(c.AddFunc("0/1 * * * * ?", fast->Gated()).has_value());

  for (int tick = 1; tick <= 4; ++tick) {
    f.clk->Advance(1s);
    ASSERT_TRUE(fast->Await(fast->done, tick)) << "tick " << tick;
    ASSERT_TRUE(slow->Await(slow->launches, tick)) << "tick " << tick;
  }
  // The first run still holds the gate: the three launches after it were skipped
  // (each came back, so none can still start once the gate opens), and the slow
  // job held back no run of the fast one.
  ASSERT_TRUE(slow->Await(slow->returned, 3));
  EXPECT_EQ(slow->Read(slow->starts), 1);
  EXPECT_EQ(fast->Read(fast->starts), 4);

  slow->Open();
  ASSERT_TRUE(slow->Await(slow->done, 1));
  // The job's own count comes before the skip guard lets go of the run.
  ASSERT_TRUE(c.WaitRunsEnded(kLimit));
  f.clk->Advance(1s);
  ASSERT_TRUE(slow->Await(slow->done, 2)) << "the run after the overrun did not start";
  ASSERT_TRUE(fast->Await(fast->done, 5));
  EXPECT_EQ(slow->Read(slow->starts), 2);
  EXPECT_EQ(slow->Read(slow->max_running), 1) << "runs of one job overlapped";
  EXPECT_TRUE(c.Stop(1s).has_value());
}

TEST(CronRun, StopWaitsForRunsInProgressWithinItsBound) {
  Fixture f;
  auto probe = std::make_shared<Probe>();
  auto c = f.HoldingOneRun(*probe);
  ASSERT_TRUE(c);

  const TimePoint bound = f.clk->Now() + 10s;
  auto stopped = std::async(std::launch::async, [c] { return c->Stop(10s); });
  ASSERT_TRUE(f.clk->AwaitWaiter(bound)) << "stop is not waiting for the run";
  f.clk->Advance(9s);
  EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout) << "stop returned while the run went on";
  probe->Open();
  auto r = stopped.get();
  EXPECT_TRUE(r.has_value()) << r.error().Error();
  EXPECT_EQ(probe->Read(probe->done), 1);
  // No run starts after the stop.
  f.clk->Advance(5s);
  EXPECT_EQ(probe->Read(probe->starts), 1);
}

TEST(CronRun, StopGivesUpAfterItsBound) {
  Fixture f;
  auto probe = std::make_shared<Probe>();
  auto c = f.HoldingOneRun(*probe);
  ASSERT_TRUE(c);

  const TimePoint bound = f.clk->Now() + 200ms;
  auto stopped = std::async(std::launch::async, [c] { return c->Stop(200ms); });
  ASSERT_TRUE(f.clk->AwaitWaiter(bound));
  f.clk->Advance(200ms);
  auto r = stopped.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Error(), "1 scheduled runs still going after 200 ms");
  EXPECT_EQ(probe->Read(probe->done), 0);
  // The run still finishes on its own.
  probe->Open();
  EXPECT_TRUE(probe->Await(probe->done, 1));
}

TEST(CronRun, AddRemoveAndBadSchedules) {
  Fixture f;
  Cron c({}, f.clk);
  c.Start();
  auto bad = c.AddFunc("0 0 * * *", [] {});
  ASSERT_FALSE(bad.has_value());

  auto probe = std::make_shared<Probe>();
  auto id = c.AddFunc("@every 1s", probe->Gated());
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(c.NextOf(*id), std::chrono::floor<std::chrono::seconds>(kStart) + 1s);
  auto daily = c.AddFunc("0 0 0 * * ?", [] {});
  ASSERT_TRUE(daily.has_value());
  EXPECT_NE(*daily, *id);
  EXPECT_GT(c.NextOf(*daily), kStart + 1s);
  EXPECT_LE(c.NextOf(*daily), kStart + 24h);

  f.clk->Advance(1s);
  ASSERT_TRUE(probe->Await(probe->done, 1));
  EXPECT_EQ(c.NextOf(*id), std::chrono::floor<std::chrono::seconds>(kStart) + 2s);
  f.clk->Advance(1s);
  ASSERT_TRUE(probe->Await(probe->done, 2));
  c.Remove(*id);
  EXPECT_EQ(c.NextOf(*id), TimePoint{});
  f.clk->Advance(3s);
  EXPECT_TRUE(c.Stop(1s).has_value());  // the scheduler thread is gone: nothing can launch now
  EXPECT_EQ(probe->Read(probe->starts), 2);
}

TEST(CronRun, ThrowingJobDoesNotStopTheScheduler) {
  Fixture f;
  Cron c({}, f.clk);
  c.Start();
  auto probe = std::make_shared<Probe>();
  ASSERT_TRUE(c.AddFunc("@every 1s", [probe] {
                 probe->Bump(probe->starts);
                 throw std::runtime_error("boom");
               }).has_value());
  for (int tick = 1; tick <= 2; ++tick) {
    f.clk->Advance(1s);
    ASSERT_TRUE(probe->Await(probe->starts, tick));
  }
  EXPECT_TRUE(c.Stop(1s).has_value());
}

// Runs that do not overlap share one worker: the scheduler does not grow a
// thread per run.
TEST(CronRun, RunsReuseTheirWorkers) {
  Fixture f;
  Cron c({}, f.clk);
  c.Start();
  auto probe = std::make_shared<Probe>();
  std::mutex mu;
  std::set<std::thread::id> ran_on;
  ASSERT_TRUE(c.AddFunc("@every 1s", [&, probe] {
                 {
                   std::lock_guard lk(mu);
                   ran_on.insert(std::this_thread::get_id());
                 }
                 probe->Bump(probe->done);
               }).has_value());
  for (int tick = 1; tick <= 20; ++tick) {
    f.clk->Advance(1s);
    ASSERT_TRUE(probe->Await(probe->done, tick));
    ASSERT_TRUE(c.WaitRunsEnded(kLimit));
  }
  EXPECT_EQ(c.Workers(), 1u);
  EXPECT_TRUE(c.Stop(1s).has_value());
  std::lock_guard lk(mu);
  EXPECT_EQ(ran_on.size(), 1u);
}

}  // namespace
}  // namespace nb::service::cron
