// The backup gate and the folder copies: one export at a time, refused
// callers start nothing, and copies stay inside what they were given.
#include "internal/app/bll/backup/b_backup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <filesystem>
#include <fstream>

#include "internal/app/bll/backup/detail/b_backup_copy.h"
#include "internal/app/bll/backup/b_backup_restore.h"
#include "internal/app/model/model/m_display.h"
#include "internal/app/bll/backup/b_backup_cycle.h"
#include "internal/app/bll/b_stats.h"
#include "internal/app/bll/logs/b_log_writer.h"
#include "internal/app/executor/executor.h"
#include "internal/app/model/model/logs/m_log.h"
#include "internal/app/model/model/role_store_for_test.h"
#include "service/clock/clock.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"

namespace nb::internal::app::bll {
namespace {

namespace fs = std::filesystem;
namespace reldb = service::reldb;
namespace entitys = service::entitys;

// Holds the submitted tasks until the test runs them.
struct HeldExecutor final : executor::Executor {
  // Guards tasks: the cron tests submit from scheduler threads while the test thread polls Held().
  std::mutex mu;
  std::deque<executor::Task> tasks;
  // Accepts every task, so a caller sees its run as queued although nothing executes before
  // RunAll(). That gap lets a test look at the state between the request and the run.
  errors::Result<void> Submit(executor::Task t) override {
    std::lock_guard lk(mu);
    tasks.push_back(std::move(t));
    return {};
  }
  // Counts the tasks still waiting; one that RunAll() has popped is no longer included.
  std::size_t Held() {
    std::lock_guard lk(mu);
    return tasks.size();
  }
  // Runs the tasks on the calling thread, oldest first, until the queue is empty. A task submitted
  // by a running task is picked up by the same loop.
  void RunAll() {
    for (;;) {
      executor::Task t;
      {
        std::lock_guard lk(mu);
        if (tasks.empty()) return;
        t = std::move(tasks.front());
        tasks.pop_front();
      }
      // Called after the lock is gone: a task that submits another one would otherwise deadlock on
      // mu, which is not recursive.
      t();
    }
  }
};

// A run that has stored its end (or that ended before the next one began)
// cannot free the gate a later run holds.
TEST(BackupGate, ARunFreesOnlyItsOwnHold) {
  BackupGate g;
  ASSERT_TRUE(g.TryTake("a"));
  EXPECT_FALSE(g.TryTake("b"));
  g.Release("b");
  EXPECT_FALSE(g.TryTake("b")) << "released by a run that never held it";
  g.Release("a");
  ASSERT_TRUE(g.TryTake("b"));
  // "a" has already released its hold and "b" has the gate now, so this second release must change
  // nothing.
  g.Release("a");
  EXPECT_FALSE(g.TryTake("c")) << "the late release of a finished run freed the next run's hold";
  g.Release("b");
  EXPECT_TRUE(g.TryTake("c"));
}

// Fixture with a real store, an export logic over it and a held executor. A request is answered at
// once, and its run happens only when the test calls runner->RunAll().
class BackupGateTest : public model::testing::Store {
 protected:
  void SetUp() override {
    Store::SetUp();
    // A failed ASSERT in the base SetUp only leaves that function, so the failure has to be
    // checked here before db is used.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(db->CreateDB(project));
    // The project is part of the name, which keeps the folders of different projects apart.
    // Leftovers of an earlier run are removed before anything is written.
    folder = fs::temp_directory_path() / ("nb-backup-" + project);
    fs::remove_all(folder);
    // "admin" gets its rights through the linked role and "plain" has no role at all. "root" is
    // not added here: it passes because it equals RootUserName below.
    AddUser("admin");
    AddUser("plain");
    AddRole("r-admin", "超级管理员");
    Link("admin", "r-admin");
    records = *model::Backup::New(db);
    runner = std::make_shared<HeldExecutor>();
    // No Restore logic is given and the html folder is never created; the HTML case of the first
    // test relies on the latter.
    auto made = Backup::New({.BackupModel = records,
                             .RoleModel = *model::Role::New(db),
                             .Logs = *LogWriter::New({.LogModel = *model::Log::New(db)}),
                             .BackupDir = (folder / "backups").string(),
                             .RootUserName = "root",
                             .Source = *model::BackupSource::New(db),
                             .Runner = runner,
                             .FileServer = (folder / "files").string(),
                             .MediaLibraryPath = "media",
                             .Html = (folder / "html").string()});
    ASSERT_TRUE(made) << made.error().Error();
    logic = *made;
  }
  void TearDown() override {
    fs::remove_all(folder);
    Store::TearDown();
  }
  Caller As(const std::string& user) {
    Caller c;
    c.Ctx = ctx;
    c.ProjectID = project;
    c.UserID = user;
    return c;
  }
  // Without withItem the Item pointer stays null. The export call still accepts that, and the run
  // is what fails on it.
  static entitys::ExportPara Para(const std::string& name, bool withItem) {
    entitys::ExportPara p;
    p.Name = name;
    if (withItem) p.Item = std::make_shared<entitys::Item>();
    return p;
  }
  // Reads every backup record of the project. A failed read marks the test as failed and returns
  // an empty list.
  std::vector<entitys::Backup> Rows() {
    std::vector<entitys::Backup> out;
    reldb::QueryOption q;
    EXPECT_TRUE(reldb::FindManyAs(*db, ctx, project, q, out));
    return out;
  }

  fs::path folder;
  std::shared_ptr<model::Backup> records;
  std::shared_ptr<HeldExecutor> runner;
  std::shared_ptr<Backup> logic;
};

// Walks one logic through refusal, a busy gate, a failed run, a good run and a failed copy. Each
// later export also proves that the run before it gave the gate back.
TEST_P(BackupGateTest, OneExportAtATimeAndRefusedCallersStartNothing) {
  // A known user without a role and a caller without a user id get the same 401.
  for (const std::string who : {"plain", ""}) {
    auto refused = logic->Export(As(who), "", Para("x", true));
    ASSERT_FALSE(refused) << who;
    EXPECT_EQ(refused.error().Code, 401) << who;
  }
  EXPECT_EQ(runner->Held(), 0u);

  // The gate is taken by the call itself, not when the run starts: the task is still held when the
  // next two requests are turned away.
  auto first = logic->Export(As("admin"), "", Para("b1", false));
  ASSERT_TRUE(first) << first.error().Error();
  // The call returns the id of the future record, which also names the backup folder.
  EXPECT_EQ(first->size(), 24u);
  auto second = logic->Export(As("root"), "", Para("b2", true));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Error(), kBackupBusy);
  // a restore waits for no export either: the gate is one
  entitys::ImportPara restore;
  restore.ID = *first;
  auto third0 = logic->Import(As("root"), restore);
  ASSERT_FALSE(third0);
  EXPECT_EQ(third0.error().Error(), kBackupBusy);
  // Still the single task of "b1": neither busy answer queued anything.
  EXPECT_EQ(runner->Held(), 1u);
  EXPECT_TRUE(Rows().empty()) << "the record is the run's";

  // the run without switches fails, and frees the gate on its way out
  runner->RunAll();
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ID, *first);
  EXPECT_EQ(rows[0].Status, "fail");
  EXPECT_EQ(rows[0].Log, "备份项目不能为空！");
  // The null Item is stored as the JSON text null, so value_or("") tells it apart from a column
  // that was never set.
  EXPECT_EQ(rows[0].Item.value_or(""), "null");
  EXPECT_FALSE(fs::exists(folder / "backups" / project / *first));

  // all switches off: an empty folder, owner-only, and a succeeded record
  auto third = logic->Export(As("root"), "", Para("b3", true));
  // Succeeds only because the failed run before it released the gate.
  ASSERT_TRUE(third) << third.error().Error();
  runner->RunAll();
  auto made = records->Find(ctx, project, *third);
  ASSERT_TRUE(made && *made);
  EXPECT_EQ((*made)->Status, "succeed");
  EXPECT_EQ((*made)->Log, kBackupDone);
  const fs::path out = folder / "backups" / project / *third;
  EXPECT_EQ((*made)->Path, out.string());
  EXPECT_TRUE(fs::is_empty(out));
  // The mask drops bits such as set-group-id that a parent folder may pass on, leaving 0700 to
  // compare.
  EXPECT_EQ(fs::status(out).permissions() & fs::perms::all, fs::perms::owner_all);

  // a missing HTML folder fails the run and takes its folder away
  entitys::ExportPara html = Para("b4", true);
  html.Item->Html = true;
  auto fourth = logic->Export(As("root"), "", html);
  ASSERT_TRUE(fourth);
  runner->RunAll();
  auto failed = records->Find(ctx, project, *fourth);
  ASSERT_TRUE(failed && *failed);
  EXPECT_EQ((*failed)->Status, "fail");
  // rfind with position 0 is a prefix test; what follows the prefix is the cause, whose wording is
  // left open.
  EXPECT_EQ((*failed)->Log.rfind("复制HTML数据到备份目录错误: ", 0), 0u) << (*failed)->Log;
  // A failed run keeps no path in its record, as the folder it would name is gone.
  EXPECT_TRUE((*failed)->Path.empty());
  EXPECT_FALSE(fs::exists(folder / "backups" / project / *fourth));
}

// The plans' logic over this test's store and export logic, on cron; the
// start-up's reads when a test gives them (and its own plan store, if any).
struct StartUp {
  // Every field may stay null. Plans() replaces only a null model, with a new one over the same
  // store; the others are passed on as they are.
  std::shared_ptr<model::BackupCycle> model;
  std::shared_ptr<ProjectList> projects;
  std::shared_ptr<executor::Executor> background;
  std::shared_ptr<service::clock::Clock> clock;
};
std::shared_ptr<BackupCycle> Plans(const std::shared_ptr<model::Role>& roles, std::shared_ptr<service::cron::Cron> cron,
                                   const std::shared_ptr<service::reldb::Store>& db, std::shared_ptr<Backup> logic,
                                   StartUp up = {}) {
  // The results are dereferenced without a check, so this helper is only for dependencies that are
  // known to be accepted.
  return *BackupCycle::New({.Model = up.model ? up.model : *model::BackupCycle::New(db),
                            .Runs = *model::Runs::New(db),
                            .RoleModel = roles,
                            .Cron = std::move(cron),
                            .BackupBll = std::move(logic),
                            .RootUserName = "root",
                            .Projects = std::move(up.projects),
                            .Background = std::move(up.background),
                            .Clock = std::move(up.clock)});
}

// Follows one plan through its life: refused variants, creation, one scheduled export, disabling,
// enabling and deletion. Time moves only when the test advances the clock.
TEST_P(BackupGateTest, APlanIsCheckedStoredThenRunsAnExportEachInterval) {
  auto clk = std::make_shared<service::clock::ManualClock>(service::clock::TimePoint(std::chrono::hours(24 * 400)));
  // The scheduler reads the manual clock, so a 48 hour interval passes as soon as the test
  // advances it.
  auto cron = std::make_shared<service::cron::Cron>(std::vector<service::cron::JobWrapper>{}, clk);
  cron->Start();
  auto plans = Plans(*model::Role::New(db), cron, db, logic);
  // Builds an enabled plan with all backup switches at their defaults, so its export needs no
  // source data.
  auto plan = [](const std::string& name, std::int64_t count, const std::string& unit, const std::string& file) {
    entitys::BackupCycleSchema p;
    p.Name = name;
    p.FileName = file;
    p.Item = std::make_shared<entitys::Item>();
    p.Cycle = std::make_shared<entitys::Cycle>();
    p.Cycle->Count = count;
    p.Cycle->Unit = unit;
    return p;
  };
  // Each row spoils one field of an otherwise valid plan. The count is turned into hours before it
  // is checked: -1 with unit "d" is reported as -24. Units are matched exactly, so "H" and "hours"
  // are both refused.
  struct Bad {
    entitys::BackupCycleSchema p;
    std::string error;
  } bad[] = {
      {plan("a", 0, "h", "f"), "创建的BackupCycle的周期的数值[0]不能小于等于0"},
      {plan("a", -1, "d", "f"), "创建的BackupCycle的周期的数值[-24]不能小于等于0"},
      {plan("a", 1, "H", "f"), "创建的BackupCycle的周期的时间单位[H]不是小时h或者天d!"},
      {plan("a", 1, "hours", "f"), "创建的BackupCycle的周期的时间单位[hours]不是小时h或者天d!"},
      {plan("a", 1, "h", ""), "创建的BackupCycle的文件名字段不存在!"},
  };
  for (auto& b : bad) {
    auto r = plans->Create(As("root"), "", b.p);
    ASSERT_FALSE(r) << b.error;
    EXPECT_EQ(r.error().Error(), b.error);
  }
  auto mine = plan("p1", 2, "d", "daily");
  // The same plan is accepted from "admin" below, so it is the caller that is refused here.
  EXPECT_FALSE(plans->Create(As("plain"), "", mine));
  auto none = plans->Query(As("root"), {});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->first, 0) << "refused plans store nothing";

  ASSERT_TRUE(plans->Create(As("admin"), "", mine));
  // Days become hours in the schedule: 2 d gives 2 * 24 = 48h.
  EXPECT_EQ(BackupCycle::Spec(mine, false).value_or(""), "@every 48h");
  // Create has filled in mine.ID, the key for the lookups, updates and deletion that follow.
  auto entry = plans->EntryOf(mine.ID);
  ASSERT_TRUE(entry);
  const auto due = clk->Now() + std::chrono::hours(48);
  EXPECT_EQ(cron->NextOf(*entry), due);
  // The scheduler thread must be waiting for this moment before the clock moves; advancing earlier
  // would race with its computing of the next time.
  ASSERT_TRUE(clk->AwaitWaiter(due));
  clk->Advance(std::chrono::hours(48));
  // The job is launched away from the test thread, so its submission is awaited and not checked at
  // once.
  ASSERT_TRUE(nb::tests::Eventually([&] { return runner->Held() == 1; }));
  runner->RunAll();
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  // The record is named after the plan's FileName with a suffix, not after its Name "p1".
  EXPECT_EQ(rows[0].Name.rfind("daily_", 0), 0u) << rows[0].Name;
  EXPECT_EQ(rows[0].Status, "succeed");

  // a disabled plan keeps its row and loses its entry; so does a deleted one
  auto off = mine;
  off.Disable = true;
  ASSERT_TRUE(plans->Update(As("root"), "", mine.ID, off));
  EXPECT_FALSE(plans->EntryOf(mine.ID));
  auto stored = plans->Get(As("root"), mine.ID);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->Disable);
  // mine was never changed, so its Disable is still false and this update schedules the plan
  // again.
  ASSERT_TRUE(plans->Update(As("root"), "", mine.ID, mine));
  EXPECT_TRUE(plans->EntryOf(mine.ID));
  ASSERT_TRUE(plans->Delete(As("root"), mine.ID));
  EXPECT_FALSE(plans->EntryOf(mine.ID));
  // Getting a deleted plan is not an error: the result holds a plan with an empty id.
  EXPECT_TRUE(plans->Get(As("root"), mine.ID)->ID.empty());
  EXPECT_TRUE(cron->Stop(std::chrono::seconds(5)));
}

// Every core schedules the plan; at its time a core that finds its backup
// held (by another core, or by its own export still running) skips it.
TEST_P(BackupGateTest, AScheduledBackupHeldElsewhereIsSkipped) {
  nb::tests::LogCapture log;
  // A skip is visible only in the log, so the tests count the lines that carry this text.
  auto skipped = [&] { return log.Count("正由另一实例执行"); };
  auto clk = std::make_shared<service::clock::ManualClock>(service::clock::TimePoint(std::chrono::hours(24 * 400)));
  auto cron = std::make_shared<service::cron::Cron>(std::vector<service::cron::JobWrapper>{}, clk);
  cron->Start();
  auto plans = Plans(*model::Role::New(db), cron, db, logic);
  entitys::BackupCycleSchema p;
  p.Name = "hourly";
  p.FileName = "h";
  p.Item = std::make_shared<entitys::Item>();
  p.Cycle = std::make_shared<entitys::Cycle>();
  p.Cycle->Count = 1;
  p.Cycle->Unit = "h";
  ASSERT_TRUE(plans->Create(As("root"), "", p));
  // Moves to the plan's next hourly run. An ASSERT inside a lambda leaves only the lambda, so the
  // checks after each call still run.
  auto tick = [&] {
    const auto due = clk->Now() + std::chrono::hours(1);
    ASSERT_TRUE(clk->AwaitWaiter(due));
    clk->Advance(std::chrono::hours(1));
  };
  {
    // Takes the plan's run under the same job name the plan uses, as another core would. The hold
    // lasts until the end of this block.
    auto elsewhere = (*model::Runs::New(db))->Take(project, BackupCycle::RunJob(p.ID));
    ASSERT_TRUE(elsewhere);
    tick();
    ASSERT_TRUE(nb::tests::Eventually([&] { return skipped() == 1u; }));
    EXPECT_EQ(runner->Held(), 0u);
  }
  // The other hold ended with the block, so this run gets through and submits its export.
  tick();
  ASSERT_TRUE(nb::tests::Eventually([&] { return runner->Held() == 1; }));
  // the export not yet run holds the plan: the next time skips it
  tick();
  ASSERT_TRUE(nb::tests::Eventually([&] { return skipped() == 2u; }));
  runner->RunAll();
  // Three runs came due: the first was skipped for the other core, the second exported, the third
  // was skipped for that export. One record is left.
  EXPECT_EQ(Rows().size(), 1u);
  EXPECT_TRUE(cron->Stop(std::chrono::seconds(5)));
}

// A project list of one project whose first reads can be made to fail, to drive the start-up's
// retry.
struct OneProjectList final : ProjectList {
  std::string id;
  int failures = 0;  // reads that fail first
  errors::Result<std::vector<entitys::ProjectSchema>> Projects(const nb::logger::Context&) override {
    if (failures > 0) {
      --failures;
      return errors::Err(errors::New("查询项目错误,down"));
    }
    entitys::ProjectSchema p;
    p.ID = id;
    return std::vector<entitys::ProjectSchema>{p};
  }
};

// The start-up reads the projects in the background and gives their plans staggered entries. The
// test covers a failed first read, disabled and invalid plans, and a plan that already has an
// entry.
TEST_P(BackupGateTest, StartUpStaggersThePlansOfAProjectAndKeepsNewerEntries) {
  const service::clock::TimePoint start(std::chrono::hours(24 * 400));
  auto clk = std::make_shared<service::clock::ManualClock>(start);
  auto cron = std::make_shared<service::cron::Cron>(std::vector<service::cron::JobWrapper>{}, clk);
  auto list = std::make_shared<OneProjectList>();
  list->id = project;
  list->failures = 1;
  auto background = std::make_shared<HeldExecutor>();
  // Rows are written through this store and not through Create, which would refuse the zero
  // interval of "a4" and schedule the others at once.
  auto store = *model::BackupCycle::New(db);
  auto plans = Plans(*model::Role::New(db), cron, db, logic, {store, list, background, clk});
  auto row = [&](const std::string& id, bool disabled, const std::string& cycle) {
    entitys::BackupCycle r;
    r.ID = id;
    r.Name = "n-" + id;
    r.FileName = "f";
    r.Item = R"({"fileServer":false,"html":false,"mongodb":true,"influxdb":false})";
    r.Cycle = cycle;
    r.Disable = disabled;
    ASSERT_TRUE(store->Create(ctx, project, &r));
  };
  row("a1", false, R"({"count":1,"unit":"h"})");
  row("a2", true, R"({"count":1,"unit":"h"})");
  row("a3", false, R"({"count":2,"unit":"d"})");
  row("a4", false, R"({"count":0,"unit":"h"})");
  row("a5", false, R"({"count":3,"unit":"h"})");
  row("a6", false, R"({"count":1,"unit":"h"})");
  // a plan changed over HTTP before the start-up reaches it keeps its entry
  auto changed = *plans->Get(As("root"), "a6");
  // The changed interval is stored too, so the kept entry can be told from a new one only by its
  // id, compared at the end.
  changed.Cycle->Count = 5;
  ASSERT_TRUE(plans->Update(As("root"), "", "a6", changed));
  const auto requestEntry = plans->EntryOf("a6");
  ASSERT_TRUE(requestEntry);

  cron->Start();
  ASSERT_TRUE(plans->InitBackupCycleJob());
  // the first read of the projects fails: tried again a minute later, by
  // the scheduler, with no task of the pool waiting for it
  background->RunAll();
  // The failed read ended its task and left no other one queued; the retry exists only as an entry
  // of the scheduler.
  EXPECT_EQ(background->Held(), 0u);
  ASSERT_TRUE(clk->AwaitWaiter(start + std::chrono::seconds(60)));
  clk->Advance(std::chrono::seconds(60));
  ASSERT_TRUE(nb::tests::Eventually([&] { return background->Held() == 1; }));
  background->RunAll();
  const auto began = start + std::chrono::seconds(60);
  using std::chrono::hours;
  using std::chrono::minutes;
  // Each next time is began + 7 minutes * place + interval. "a2" is disabled and takes no place;
  // "a1", "a3", "a4" and "a5" take 1 to 4. So "a5" starts at 4 * 7 = 28 minutes plus 3 hours,
  // though "a4" at minute 21 gets no entry.
  struct Want {
    const char* id;
    std::optional<service::cron::TimePoint> next;
  } wants[] = {
      {"a1", began + minutes(7) + hours(1)},
      {"a2", std::nullopt},  // disabled
      {"a3", began + minutes(14) + hours(48)},
      {"a4", std::nullopt},  // refused interval: the next plan keeps its place
      {"a5", began + minutes(28) + hours(3)},
  };
  for (const auto& w : wants) {
    auto entry = plans->EntryOf(w.id);
    EXPECT_EQ(entry.has_value(), w.next.has_value()) << w.id;
    if (entry && w.next) { EXPECT_EQ(cron->NextOf(*entry), *w.next) << w.id; }
  }
  EXPECT_EQ(plans->EntryOf("a6"), requestEntry);
  EXPECT_TRUE(cron->Stop(std::chrono::seconds(5)));
}

// The first read fails and leaves a retry in the scheduler. Stop() must take it out again, or the
// start-up would go on after the logic has ended.
TEST_P(BackupGateTest, AStopRemovesTheStartUpsPendingRetry) {
  const service::clock::TimePoint start(std::chrono::hours(24 * 400));
  auto clk = std::make_shared<service::clock::ManualClock>(start);
  auto cron = std::make_shared<service::cron::Cron>(std::vector<service::cron::JobWrapper>{}, clk);
  auto list = std::make_shared<OneProjectList>();
  list->id = project;
  list->failures = 1;
  auto background = std::make_shared<HeldExecutor>();
  auto plans = Plans(*model::Role::New(db), cron, db, logic, {nullptr, list, background, clk});
  cron->Start();
  ASSERT_TRUE(plans->InitBackupCycleJob());
  background->RunAll();
  // Proves that the retry is really scheduled; without this the test would pass even if there were
  // nothing to remove.
  ASSERT_TRUE(clk->AwaitWaiter(start + std::chrono::seconds(60)));
  plans->Stop();
  // a probe due with the retry: once it ran, the retry would have been launched too
  std::atomic<bool> probed{false};
  cron->AddSchedule(*service::cron::Parse("@every 60s"), [&] { probed = true; });
  clk->Advance(std::chrono::seconds(60));
  ASSERT_TRUE(nb::tests::Eventually([&] { return probed.load(); }));
  // A launched retry could still be on its way to Submit when the probe has run, so all runs must
  // end before the queue is checked.
  ASSERT_TRUE(cron->WaitRunsEnded(std::chrono::seconds(5)));
  EXPECT_EQ(background->Held(), 0u) << "the retry ran after the stop";
  EXPECT_TRUE(cron->Stop(std::chrono::seconds(5)));
}

// A restore through one module's logic (resource types): what it refuses
// fails the run with the counts, and a stop ends it between records.
TEST_P(BackupGateTest, RestoreCountsRefusedRecordsAndStopsBetweenRecords) {
  auto kinds = ResourceType::New(*model::ResourceType::New(db), true);
  ASSERT_TRUE(kinds);
  // Only the resource types are wired, the one module this restore names.
  auto targets = RestoreLogic::New({.ResourceTypeBll = *kinds});
  ASSERT_TRUE(targets);
  // Each logic gets its own executor, so stopping one and running its tasks leaves the other
  // alone. The records, the folder and the targets are shared.
  auto runWith = [&](std::shared_ptr<HeldExecutor> held) {
    return *Backup::New({.BackupModel = records,
                         .RoleModel = *model::Role::New(db),
                         .Logs = *LogWriter::New({.LogModel = *model::Log::New(db)}),
                         .BackupDir = (folder / "backups").string(),
                         .RootUserName = "root",
                         .Source = *model::BackupSource::New(db),
                         .Runner = held,
                         .Restore = *targets});
  };
  // The layout a restore reads: backup folder, project, backup id, then one JSON file per module
  // under mongo.
  const fs::path mongo = folder / "backups" / project / "b1" / "mongo";
  fs::create_directories(mongo);
  // the second record takes the first one's name: the logic refuses it
  std::ofstream(mongo / "resource_type.json")
      << R"([{"id":"k1","name":"泵"},{"id":"k2","name":"泵"},{"id":"k3","name":"阀"}])";
  entitys::ImportPara para;
  para.ID = "b1";
  para.Name = "r";
  para.ModuleRules = {{"resource_type", 0}};
  para.Item.Mongodb = true;
  // Sorted, so that the comparison does not depend on the order of the query. A failed query gives
  // an empty list, which no expectation here accepts.
  auto kindsStored = [&] {
    auto found = (*kinds)->Query(As("root"), {});
    std::vector<std::string> ids;
    if (found)
      for (const auto& k : found->second) ids.push_back(k.ID);
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  auto record = [&](const std::string& id) {
    auto r = records->Find(ctx, project, id);
    return r && *r ? **r : entitys::Backup{};
  };

  auto held = std::make_shared<HeldExecutor>();
  auto backup = runWith(held);
  auto refused = backup->Import(As("plain"), para);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Code, 401);
  EXPECT_EQ(held->Held(), 0u);

  auto run = backup->Import(As("admin"), para);
  ASSERT_TRUE(run) << run.error().Error();
  held->RunAll();
  const entitys::Backup done = record(*run);
  EXPECT_EQ(done.Status, "fail");
  // Of three records k1 and k3 are created and k2 is refused, hence 2 created and 1 failed. One
  // failure is enough to fail the run.
  EXPECT_NE(done.Log.find("resource_type[创建2,替换0,删除0,失败1]"), std::string::npos) << done.Log;
  EXPECT_NE(done.Log.find("[k2]"), std::string::npos) << done.Log;
  // A refused record neither ends the run nor undoes the others: k3 comes after k2 and is still
  // stored.
  EXPECT_EQ(kindsStored(), (std::vector<std::string>{"k1", "k3"}));

  // stopped before its first record: nothing written, the run says why
  ASSERT_TRUE((*kinds)->Delete(As("root"), "k1"));
  std::ofstream(mongo / "resource_type.json", std::ios::trunc) << R"([{"id":"k7","name":"表"}])";
  auto stoppedHeld = std::make_shared<HeldExecutor>();
  auto stopping = runWith(stoppedHeld);
  auto second = stopping->Import(As("root"), para);
  ASSERT_TRUE(second) << second.error().Error();
  // The stop comes after the request was accepted and before its task runs. The task must still
  // run to its end, as it is what stores the record.
  stopping->Stop();
  stoppedHeld->RunAll();
  const entitys::Backup stopped = record(*second);
  EXPECT_EQ(stopped.Status, "fail");
  EXPECT_EQ(stopped.Log.rfind(kRestoreStopped, 0), 0u) << stopped.Log;
  EXPECT_EQ(kindsStored(), (std::vector<std::string>{"k3"}));
}

// The TEST_P bodies above run only through this instantiation, here with SQLite.
INSTANTIATE_TEST_SUITE_P(Sqlite, BackupGateTest, ::testing::Values(reldb::kSqlite));

// Folders are compared by whole path parts after normalising: "files2" is no part of "files", a
// trailing slash changes nothing and ".." is resolved. Being equal counts as being inside. If
// either folder is empty there is nothing to compare and the check passes.
TEST(BackupFolder, MustLieOutsideTheServedFiles) {
  struct Case {
    const char *backup, *served;
    bool ok;
  } cases[] = {
      {"/data/backup", "/data/files", true},
      {"/data/files2", "/data/files", true},
      {"/data/files/backup", "/data/files", false},
      {"/data/files", "/data/files/", false},
      {"/data/files/../files/b", "/data/files", false},
      {"/data/backup", "", true},
      {"", "/data/files", true},
  };
  for (const auto& c : cases) EXPECT_EQ(bool(CheckBackupFolder(c.backup, c.served)), c.ok) << c.backup << " " << c.served;
}

// Builds a small source tree with one nested folder and two links that lead out of it, then copies
// it with Dir().
class CopyTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run in parallel out of each other's
    // folders.
    root = fs::temp_directory_path() / ("nb-copy-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "data" / "sub");
    std::ofstream(root / "data" / "a.txt") << "alpha";
    std::ofstream(root / "data" / "sub" / "b.txt") << "beta";
    // Mode 0604 is set explicitly, so it does not depend on the umask, and it is unusual enough to
    // show whether a copy took it over.
    fs::permissions(root / "data" / "a.txt", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    std::ofstream(root / "secret.txt") << "outside";
    fs::create_symlink(root / "secret.txt", root / "data" / "link.txt");
    // Points at the parent of the source: a copy that followed it would meet data again inside
    // itself.
    fs::create_directory_symlink(root, root / "data" / "up");
  }
  void TearDown() override { fs::remove_all(root); }
  // A missing file reads as an empty string, which differs from every content compared here.
  static std::string Read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path root;
};

TEST_F(CopyTree, RefusesItselfAndItsInsideButNotASibling) {
  const std::string data = (root / "data").string();
  // The trailing slash must not hide that the folder is the source itself. data + "2" begins with
  // the same text as the source but lies beside it, so a plain prefix comparison would refuse it
  // wrongly.
  struct Case {
    std::string dst;
    std::string error;  // empty: copied
  } cases[] = {
      {data + "/", "目标文件夹不能是源文件夹"},
      {data + "/sub/copy", "目标文件夹不能是源文件夹的子文件夹"},
      {data + "2", ""},
  };
  for (const auto& c : cases) {
    auto r = Dir(data, c.dst);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.dst << " " << r.error().Error();
    } else {
      ASSERT_FALSE(r) << c.dst;
      EXPECT_EQ(r.error().Error(), c.error);
    }
  }
  EXPECT_FALSE(Dir((root / "missing").string(), (root / "x").string()));
  // The missing source is noticed before the target folder is made.
  EXPECT_FALSE(fs::exists(root / "x"));
}

// Copies once into a folder that already has content and once into a new one with private
// permissions.
TEST_F(CopyTree, CopiesFilesAndFoldersButNoLinks) {
  fs::create_directories(root / "out");
  std::ofstream(root / "out" / "a.txt") << "old";
  std::ofstream(root / "out" / "keep.txt") << "kept";
  ASSERT_TRUE(Dir((root / "data").string(), (root / "out").string()));
  EXPECT_EQ(Read(root / "out" / "a.txt"), "alpha");  // overwritten
  EXPECT_EQ(Read(root / "out" / "keep.txt"), "kept");  // merged
  EXPECT_EQ(Read(root / "out" / "sub" / "b.txt"), "beta");
  // In the default mode the source's 0604 is applied even though the target file existed with its
  // own permissions.
  EXPECT_EQ(fs::status(root / "out" / "a.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  // neither link is followed out of the tree
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "out" / "link.txt")));
  // symlink_status looks at the link itself; a plain exists() would follow it and could miss a
  // copied link whose target is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "out" / "up")));

  ASSERT_TRUE(Dir((root / "data").string(), (root / "private").string(), CopyMode::Private));
  EXPECT_EQ(fs::status(root / "private").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(root / "private" / "sub").permissions() & fs::perms::all, fs::perms::owner_all);
  // Private ignores the source's permissions: 0604 becomes 0600 for the file, and folders get
  // 0700.
  EXPECT_EQ(fs::status(root / "private" / "a.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace nb::internal::app::bll
