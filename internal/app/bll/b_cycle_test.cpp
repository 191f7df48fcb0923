// Log retention under a test clock: a plan's calendar job runs at its times
// only and logs what it did; an archive move stops between pages at stop;
// the archive transaction moves each log once.
#include "internal/app/bll/b_cycle.h"

#include <gtest/gtest.h>

#include <ctime>

#include "internal/app/bll/logs/b_log.h"
#include "internal/app/bll/b_stats.h"
#include "internal/app/bll/rows/b_table_data_write_test_support.h"
#include "internal/app/model/model/m_cycle.h"
#include "internal/app/model/model/m_role.h"
#include "internal/app/model/model/users/m_user.h"
#include "internal/app/model/model/m_runs.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"

namespace nb::internal::app::bll {
namespace {

namespace entitys = service::entitys;
namespace reldb = service::reldb;
using service::cron::TimePoint;

// Reads the fields as local wall-clock time, the form the plans use. The tm struct counts years
// from 1900 and months from 0, so Local(2026, 1, 7, 12) sets tm_year to 126 and tm_mon to 0.
TimePoint Local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  std::tm c{};
  c.tm_year = y - 1900;
  c.tm_mon = mo - 1;
  c.tm_mday = d;
  c.tm_hour = h;
  c.tm_min = mi;
  c.tm_sec = s;
  // A negative flag leaves it to mktime to work out whether daylight saving applies on that date.
  c.tm_isdst = -1;
  return service::cron::Clock::from_time_t(std::mktime(&c));
}

// Answers with a single project, whose id SetUp fills in before the cycle logic gets the list.
struct OneProject final : ProjectList {
  std::string id;
  errors::Result<std::vector<entitys::ProjectSchema>> Projects(const nb::logger::Context&) override {
    entitys::ProjectSchema p;
    p.ID = id;
    return std::vector<entitys::ProjectSchema>{p};
  }
};

// Wires the retention logic to a manual clock and a held executor. A plan falls due only when a
// test advances the clock, and a queued long run goes ahead only when a test calls held->RunAll().
class LogRetention : public testsupport::RowWriteStore {
 protected:
  void SetUp() override {
    RowWriteStore::SetUp();
    // A fatal assertion in the base SetUp returns from that function only, so this one has to end
    // itself before it uses db.
    if (HasFatalFailure()) return;
    logs = *model::Log::New(db, *model::User::New(db));
    auto logic = Log::New({.LogModel = logs,
                           .Writer = *LogWriter::New({.LogModel = logs}),
                           .RoleModel = *model::Role::New(db),
                           .UserModel = *model::User::New(db),
                           .TableModel = defs,
                           .Context = this->context,
                           .RootUserName = "root"});
    ASSERT_TRUE(logic) << logic.error().Error();
    auto projects = std::make_shared<OneProject>();
    projects->id = project;
    store = *model::Cycle::New(db, logs);
    auto c = Cycle::New({.CycleModel = store,
                         .Runs = *model::Runs::New(db),
                         .LogBll = *logic,
                         .RoleModel = *model::Role::New(db),
                         .Context = this->context,
                         .Projects = projects,
                         .LongRuns = held,
                         .Clock = clock,
                         .RootUserName = "root"});
    ASSERT_TRUE(c) << c.error().Error();
    cycle = *c;
    root = caller;
    // Equal to the RootUserName given to both logics above.
    root.UserID = "root";
  }
  void TearDown() override {
    // cycle is still null when SetUp ended early. Otherwise it is stopped before the base takes
    // down the store its jobs work on.
    if (cycle) cycle->Stop();
    RowWriteStore::TearDown();
  }
  // Inserts n logs of one type and returns their ids in insertion order, so that a test can refer
  // to a single row again.
  std::vector<std::string> SeedLogs(const std::string& type, int n) {
    std::vector<entitys::Log> rows(n);
    std::vector<std::string> ids;
    for (auto& r : rows) {
      r.ID = json::ObjectID::New().Hex();
      r.Type = type;
      r.RemoteAddr = "a";
      // The seconds are 2024-01-01 00:00:00 UTC, two years before the test clock's start.
      r.Time = json::Time::FromUnixNano(1704067200LL * 1000000000LL);
      ids.push_back(r.ID);
    }
    EXPECT_TRUE(reldb::InsertAs(*db, ctx, project, rows));
    return ids;
  }
  // Reads the live or the archive table with the same log layout. An empty type sets no filter and
  // gives the whole table.
  std::vector<json::Map> In(const std::string& table, const std::string& type) {
    reldb::QueryOption q;
    if (!type.empty()) q.Filter["type"] = json::Value(type);
    reldb::ResultSet rs;
    auto r = db->FindMany(ctx, project, table, q, rs, reldb::LayoutOf<entitys::Log>());
    EXPECT_TRUE(r) << r.error().Error();
    return rs.TakeMaps();
  }

  std::shared_ptr<service::clock::ManualClock> clock =
      std::make_shared<service::clock::ManualClock>(Local(2026, 1, 7, 12));  // a Wednesday
  // One-off archive moves wait here as tasks until RunAll.
  std::shared_ptr<testsupport::HeldExecutor> held = std::make_shared<testsupport::HeldExecutor>();
  std::shared_ptr<model::Log> logs;
  std::shared_ptr<model::Cycle> store;
  std::shared_ptr<Cycle> cycle;
  Caller root;
};

// From Wednesday 7 January the first run is due on Monday the 12th at 03:00. With a cycle of 2
// weeks the next is the 26th, and the 19th is passed over.
TEST_P(LogRetention, AWeeklyPlanRunsEveryOtherMondayAtItsTimeAndLogsAsAdmin) {
  SeedLogs("表增加", 3);
  // The plan does not name this type, so these two must survive the run.
  SeedLogs("用户登录", 2);
  auto plan = logplan::CycleConfigSchema::FromJSON(testsupport::J(
      R"({"name":"w","cycle":2,"cycle_type":"week","time_config":{"weekday":"MON","hms":"03:00:00"},"type":["表增加"]})"));
  ASSERT_TRUE(plan);
  // The body carries no task type, so it is set by hand before Create.
  plan->TaskType = logplan::kClean;
  ASSERT_TRUE(cycle->Create(root, *plan));
  // start-up schedules the stored plan again: its job holds no user
  cycle->Start();
  auto jobs = cycle->OneJobStatus(project);
  // One job and not two, although the plan went through both Create and Start.
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].NextRun, Local(2026, 1, 12, 3));

  // The clock moves only once the scheduler waits for this very instant. The step is the exact
  // gap, from the 7th at 12:00 to the 12th at 03:00, which is 111 hours.
  ASSERT_TRUE(clock->AwaitWaiter(Local(2026, 1, 12, 3)));
  clock->Advance(Local(2026, 1, 12, 3) - clock->Now());
  // The run's own log is the signal to poll for. The checks below rely on the deletion having come
  // before that log.
  ASSERT_TRUE(tests::Eventually([&] { return In("log", "定时日志清除").size() == 1; }));
  EXPECT_TRUE(In("log", "表增加").empty());
  EXPECT_EQ(In("log", "用户登录").size(), 2u);
  auto ran = In("log", "定时日志清除").front();
  // The caller who created the plan was root, but the job made at start-up has no user to name.
  EXPECT_EQ(ran["user"].get_string().value_or(""), "admin");
  EXPECT_EQ(ran["message"].get_string().value_or(""), "定时日志清除: w");
  // The count is the three seeded rows, and the type list is printed in brackets.
  EXPECT_EQ(ran["diff"].get_string().value_or(""), "定时日志清除计划w执行, 清除日志3条, 目标日志类型:[表增加]");

  // the Monday between is skipped: the scheduler waits for the one after
  ASSERT_TRUE(clock->AwaitWaiter(Local(2026, 1, 26, 3)));
  jobs = cycle->OneJobStatus(project);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].RunCount, 1);
  EXPECT_EQ(jobs[0].LastRun, Local(2026, 1, 12, 3));
  EXPECT_EQ(jobs[0].NextRun, Local(2026, 1, 26, 3));

}

// Every core schedules the plan; at its time a core that finds the run held
// (by another core over the same store) skips it, and the next run after
// the hold is gone cleans.
TEST_P(LogRetention, ARunHeldElsewhereIsSkippedAndTheNextRuns) {
  // A skipped run shows only in the captured log text, as it deletes nothing.
  tests::LogCapture log;
  SeedLogs("表增加", 3);
  auto plan = logplan::CycleConfigSchema::FromJSON(testsupport::J(
      R"({"name":"d","cycle":1,"cycle_type":"day","time_config":{"hms":"03:00:00"},"type":["表增加"]})"));
  ASSERT_TRUE(plan);
  plan->TaskType = logplan::kClean;
  ASSERT_TRUE(cycle->Create(root, *plan));
  cycle->Start();
  {
    // A second Runs over the same database stands for the other core and takes the same project
    // and job key. The hold ends with this block, before the next day's run.
    auto elsewhere = (*model::Runs::New(db))->Take(project, Cycle::RunJob(*plan));
    ASSERT_TRUE(elsewhere);
    ASSERT_TRUE(clock->AwaitWaiter(Local(2026, 1, 8, 3)));
    clock->Advance(Local(2026, 1, 8, 3) - clock->Now());
    // Waiting inside the block matters: leaving it earlier would free the hold before the job had
    // tried to take it.
    ASSERT_TRUE(tests::Eventually([&] { return log.Count("正由另一实例执行") == 1; }));
  }
  EXPECT_EQ(In("log", "表增加").size(), 3u) << "the held run cleaned";
  ASSERT_TRUE(clock->AwaitWaiter(Local(2026, 1, 9, 3)));
  clock->Advance(Local(2026, 1, 9, 3) - clock->Now());
  ASSERT_TRUE(tests::Eventually([&] { return In("log", "定时日志清除").size() == 1; }));
  EXPECT_TRUE(In("log", "表增加").empty());
}

TEST_P(LogRetention, TheJobTableAnswersForEachPlanAndForgetsTheJobsItIsToldTo) {
  SeedLogs("表增加", 2);
  // Started before this test creates a plan, so both jobs below come from Create on a running
  // scheduler.
  cycle->Start();
  auto make = [&](const char* text, const char* kind) {
    auto plan = logplan::CycleConfigSchema::FromJSON(testsupport::J(text));
    EXPECT_TRUE(plan);
    plan->TaskType = kind;
    auto r = cycle->Create(root, *plan);
    EXPECT_TRUE(r) << r.error().Error();
  };
  // a clean and an archive plan of one name are two jobs
  make(R"({"name":"d","cycle":1,"cycle_type":"day","time_config":{"hms":"03:00:00"},"type":["表增加"]})",
       logplan::kClean);
  make(R"({"name":"d","cycle":1,"cycle_type":"day","time_config":{"hms":"04:00:00"},"type":["用户登录"]})",
       logplan::kArchive);
  auto all = cycle->AllJobStatus();
  ASSERT_EQ(all.size(), 2u);
  for (const auto& s : all) EXPECT_EQ(s.ProjectID, project);
  auto clean = cycle->ConfigFromCache(project, logplan::kClean, "d");
  ASSERT_TRUE(clean) << clean.error().Error();
  EXPECT_EQ(clean->TimeConfig.HMS, "03:00:00");
  auto archive = cycle->ConfigFromCache(project, logplan::kArchive, "d");
  ASSERT_TRUE(archive) << archive.error().Error();
  EXPECT_EQ(archive->TimeConfig.HMS, "04:00:00");

  // An unknown name beside a known one must not keep the known job from being removed.
  cycle->DeleteCycleConfig(project, logplan::kClean, {"d", "never-was"});
  // The two errors differ: a project that still has jobs gets the plan's name in the text, a
  // project without any does not.
  struct Case {
    std::string project, kind, name, error;
  } missing[] = {
      {project, logplan::kClean, "d", "项目 [" + project + "] 没有定时清除任务 [d]"},
      {"other", logplan::kClean, "d", "项目 [other] 没有定时清除任务"},
  };
  for (const auto& c : missing) {
    auto r = cycle->ConfigFromCache(c.project, c.kind, c.name);
    ASSERT_FALSE(r) << c.project << " " << c.name;
    EXPECT_EQ(r.error().Error(), c.error);
  }
  ASSERT_EQ(cycle->AllJobStatus().size(), 1u);
  EXPECT_TRUE(cycle->ConfigFromCache(project, logplan::kArchive, "d"));
  // the removed job's due time passes without a run; the stored plan stays
  ASSERT_TRUE(clock->AwaitWaiter(Local(2026, 1, 8, 4)));
  // 03:30 lies past the removed job's 03:00 and short of the archive job's 04:00, so nothing may
  // run in this step.
  clock->Advance(Local(2026, 1, 8, 3, 30) - clock->Now());
  ASSERT_TRUE(clock->AwaitWaiter(Local(2026, 1, 8, 4)));
  EXPECT_EQ(In("log", "表增加").size(), 2u);
  EXPECT_TRUE(In("log", "定时日志清除").empty());
  auto stored = cycle->QueryByName(root, "d", logplan::kClean);
  // An absent plan could come back as a success without a value, so both layers are checked.
  ASSERT_TRUE(stored && stored->has_value());
}

TEST_P(LogRetention, AnArchiveMoveEndsAtStopBeforeItsNextPage) {
  SeedLogs("A", 3);
  logplan::OnetimeConfig once;
  once.TaskType = logplan::kArchive;
  once.Time.Lte = "2099-01-01 00:00:00";
  // A single text in place of a list, which is why the message below ends in a bare A without
  // brackets.
  once.Type = json::Value("A");
  auto diff = cycle->ExecOneTime(root, once);
  ASSERT_TRUE(diff) << diff.error().Error();
  // The answer already counts the three logs while the move itself is still queued.
  EXPECT_EQ(*diff, "一次性日志归档指令下发成功, 归档日志3条, 目标日志类型:A");
  held->RunAll();
  EXPECT_TRUE(In("log", "A").empty());
  EXPECT_EQ(In("log_archive", "A").size(), 3u);

  SeedLogs("A", 2);
  ASSERT_TRUE(cycle->ExecOneTime(root, once));
  // The first task is gone from the queue, and the second is queued but not yet run when Stop
  // comes.
  ASSERT_EQ(held->tasks.size(), 1u);
  cycle->Stop();
  held->RunAll();
  EXPECT_EQ(In("log", "A").size(), 2u) << "a stopped service moved logs";
  EXPECT_EQ(In("log_archive", "A").size(), 3u);
}

TEST_P(LogRetention, TheArchiveTransactionMovesEachLogOnceInBatches) {
  auto ids = SeedLogs("B", 1001);
  // one of them was archived before by a run that read it too
  std::vector<entitys::Log> twin(1);
  // The archive now holds the id of the eighth seeded log, so moving that log meets a row that is
  // already there.
  twin[0].ID = ids[7];
  twin[0].Type = "B";
  twin[0].RemoteAddr = "a";
  reldb::Rows rows{twin[0].ToValueRow()};
  ASSERT_TRUE(db->Insert(ctx, project, model::kArchivedLogTable, rows, reldb::LayoutOf<entitys::Log>()));
  auto moved = store->ArchivePage(ctx, project, {{"type", json::Value("B")}});
  ASSERT_TRUE(moved) << moved.error().Error();
  // The count covers every log that left the live table, the twin included, while the archive ends
  // with 1001 rows and not 1002.
  EXPECT_EQ(*moved, 1001);
  EXPECT_TRUE(In("log", "B").empty());
  EXPECT_EQ(In("log_archive", "B").size(), 1001u);

  // a clean that also cleans the archive takes both, or neither
  SeedLogs("B", 2);
  // The flag adds the archive to the clean. The pair gives the live rows first, here 2, then the
  // archived ones, here 1001.
  auto counts = store->CleanOnce(ctx, project, true, {{"type", json::Value("B")}});
  ASSERT_TRUE(counts) << counts.error().Error();
  EXPECT_EQ(counts->first, 2);
  EXPECT_EQ(counts->second, 1001);
  EXPECT_TRUE(In("log_archive", "").empty());
}

// Runs each test above once per database dialect.
INSTANTIATE_TEST_SUITE_P(Dialects, LogRetention, ::testing::Values(reldb::kSqlite, reldb::kPostgres, reldb::kMySQL),
                         model::testing::DialectName);

}  // namespace
}  // namespace nb::internal::app::bll
