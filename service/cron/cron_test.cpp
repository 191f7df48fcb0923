#include "service/cron/cron.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace nb::service::cron {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// What the jobs record; shared so a run that outlives a test touches nothing freed.
struct Probe {
  std::mutex mu;
  std::vector<Steady::time_point> starts;
  std::atomic<int> running{0};
  std::atomic<int> max_running{0};
  std::atomic<int> done{0};

  Job Sleeper(std::chrono::milliseconds d) {
    return [this, d] {
      {
        std::lock_guard lk(mu);
        starts.push_back(Steady::now());
      }
      int now = ++running;
      int prev = max_running.load();
      while (now > prev && !max_running.compare_exchange_weak(prev, now)) {
      }
      std::this_thread::sleep_for(d);
      --running;
      ++done;
    };
  }
  std::size_t Starts() {
    std::lock_guard lk(mu);
    return starts.size();
  }
};

template <class P>
bool Eventually(P pred, std::chrono::milliseconds limit) {
  auto end = Steady::now() + limit;
  while (Steady::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

TEST(CronRun, OverrunningJobSkipsTheRunsDueMeanwhile) {
  auto init = InitCron();
  ASSERT_TRUE(init.has_value());
  auto [c, cleanup] = *init;
  auto slow = std::make_shared<Probe>();
  auto fast = std::make_shared<Probe>();
  ASSERT_TRUE(c->AddFunc("0/1 * * * * ?", [slow, job = slow->Sleeper(2500ms)] { job(); }).has_value());
  ASSERT_TRUE(c->AddFunc("0/1 * * * * ?", [fast, job = fast->Sleeper(10ms)] { job(); }).has_value());
  std::this_thread::sleep_for(8s);
  cleanup();

  EXPECT_EQ(slow->max_running.load(), 1) << "runs of one job overlapped";
  std::lock_guard lk(slow->mu);
  ASSERT_GE(slow->starts.size(), 2u);
  // A run every second would give about eight starts; with the skip each
  // run of 2.5 s swallows the two due while it goes.
  EXPECT_LE(slow->starts.size(), 4u);
  for (std::size_t i = 1; i < slow->starts.size(); ++i) {
    EXPECT_GE(slow->starts[i] - slow->starts[i - 1], 2400ms) << "run " << i << " started while the previous went";
  }
  // The slow job holds back no other job.
  EXPECT_GE(fast->Starts(), 5u);
}

TEST(CronRun, StopWaitsForRunsInProgressWithinItsBound) {
  auto probe = std::make_shared<Probe>();
  auto c = std::make_shared<Cron>(std::vector<JobWrapper>{SkipIfStillRunning});
  c->Start();
  ASSERT_TRUE(c->AddFunc("@every 1s", [probe, job = probe->Sleeper(1500ms)] { job(); }).has_value());
  ASSERT_TRUE(Eventually([&] { return probe->Starts() >= 1; }, 5s));
  auto r = c->Stop(10s);
  EXPECT_TRUE(r.has_value()) << r.error().Error();
  EXPECT_EQ(probe->done.load(), 1) << "stop returned before the run ended";
  // No run starts after the stop.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(probe->Starts(), 1u);
}

TEST(CronRun, StopGivesUpAfterItsBound) {
  auto probe = std::make_shared<Probe>();
  Cron c;
  c.Start();
  ASSERT_TRUE(c.AddFunc("@every 1s", [probe, job = probe->Sleeper(3s)] { job(); }).has_value());
  ASSERT_TRUE(Eventually([&] { return probe->Starts() >= 1; }, 5s));
  auto r = c.Stop(200ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Error().find("still going"), std::string::npos) << r.error().Error();
  EXPECT_EQ(probe->done.load(), 0);
  // The run still finishes on its own.
  EXPECT_TRUE(Eventually([&] { return probe->done.load() == 1; }, 10s));
}

TEST(CronRun, AddRemoveAndBadSchedules) {
  Cron c;
  c.Start();
  auto bad = c.AddFunc("0 0 * * *", [] {});
  ASSERT_FALSE(bad.has_value());

  auto probe = std::make_shared<Probe>();
  auto before = Clock::now();
  auto id = c.AddFunc("@every 1s", [probe, job = probe->Sleeper(1ms)] { job(); });
  ASSERT_TRUE(id.has_value());
  auto next = c.NextOf(*id);
  EXPECT_GT(next, before);
  EXPECT_LE(next, before + 2s);
  auto daily = c.AddFunc("0 0 0 * * ?", [] {});
  ASSERT_TRUE(daily.has_value());
  EXPECT_NE(*daily, *id);

  ASSERT_TRUE(Eventually([&] { return probe->Starts() >= 2; }, 10s));
  c.Remove(*id);
  EXPECT_EQ(c.NextOf(*id), TimePoint{});
  std::this_thread::sleep_for(300ms);  // a run launched just before the removal may still start
  auto seen = probe->Starts();
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(probe->Starts(), seen);
  EXPECT_TRUE(c.Stop(5s).has_value());
}

TEST(CronRun, ThrowingJobDoesNotStopTheScheduler) {
  Cron c;
  c.Start();
  auto calls = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(c.AddFunc("@every 1s", [calls] {
                 ++*calls;
                 throw std::runtime_error("boom");
               }).has_value());
  EXPECT_TRUE(Eventually([&] { return calls->load() >= 2; }, 10s));
  EXPECT_TRUE(c.Stop(5s).has_value());
}

}  // namespace
}  // namespace nb::service::cron
