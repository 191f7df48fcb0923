// The daily retention passes: the filter of a setting, the runs they start
// (run by the test from the held background queue), skipped settings and a
// project list that cannot be read.
#include "internal/app/bll/b_stats.h"

#include <gtest/gtest.h>

#include "internal/app/bll/rows/b_table_data_tag_test_support.h"
#include "internal/app/model/model/m_runs.h"
#include "json/json.h"
#include "service/cron/cron.h"
#include "service/util/timex/timex.h"

namespace nb::internal::app::bll {
namespace {

namespace entitys = service::entitys;
using testsupport::Obj;
using testsupport::Text;

// Stands in for the project registry: answers the ids given by the test, after as many errors as
// failures asks for.
class FakeProjects final : public ProjectList {
 public:
  std::vector<std::string> ids;
  int failures = 0;  // calls that fail before the list is answered
  // Counts the refused calls too, so a test can tell how often a pass asked for the list.
  int calls = 0;
  errors::Result<std::vector<entitys::ProjectSchema>> Projects(const nb::logger::Context&) override {
    ++calls;
    if (failures > 0) {
      // Each refused call uses up one failure: with failures = 1 the first call errs and the
      // second gets the list.
      --failures;
      return errors::Err(errors::New("registry unreachable"));
    }
    std::vector<entitys::ProjectSchema> out;
    for (const auto& id : ids) {
      entitys::ProjectSchema p;
      p.ID = id;
      out.push_back(p);
    }
    return out;
  }
};

// Wires an archive and a clean component over the same database, then Stats on top of both.
// Starting a pass only queues its runs in background; rows move or vanish when a test runs that
// queue.
class DailyJobs : public testsupport::DeviceStore {
 protected:
  void SetUp() override {
    DeviceStore::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so the failure is
    // asked for here before db and defs are used.
    if (HasFatalFailure()) return;
    archive = *TableDataArchive::New(
        RunParts(TableDataArchive::Deps{.TableDataArchiveModel = *model::TableDataArchive::New(db),
                                        .TableRecordModel = *model::TableRecord::New(defs, db)}));
    clean = *TableDataClean::New(RunParts(TableDataClean::Deps{.TableDataCleanModel = *model::TableDataClean::New(db)}));
    projects->ids = {project};
    // The manual clock stands at the fixture's now, the same moment the rows and the expected
    // bounds are reckoned from.
    stats = *Stats::New({.Cron = cron,
                         .Runs = *model::Runs::New(db),
                         .TableDataArchiveBll = archive,
                         .TableDataCleanBll = clean,
                         .Projects = projects,
                         .RootUserName = "root",
                         .Clock = std::make_shared<service::clock::ManualClock>(
                             service::clock::TimePoint(std::chrono::nanoseconds(now.UnixNano())))});
    Definition(R"({"id":"T","title":"T","schema":{"properties":{"name":{"type":"string","title":"名称"}}}})");
    // Forty days back lies before the 30 day bound of the settings below, so old1 and old2 are old
    // enough and new1, created at now, is not.
    auto old = service::util::timex::GetUnixToOldTimeDay(40, now);
    service::reldb::Rows rs = {
        json::Map{{"id", json::Value("old1")}, {"name", json::Value("a")}, {"createTime_default", json::Value(old)}},
        json::Map{{"id", json::Value("old2")}, {"name", json::Value("b")}, {"createTime_default", json::Value(old)}},
        json::Map{{"id", json::Value("new1")}, {"name", json::Value("a")}, {"createTime_default", json::Value(now)}}};
    // The names cross the ages: "a" is held by old1 and new1, "b" by old2. A filter that dropped
    // either its name or its time condition would catch a wrong row.
    ASSERT_TRUE(db->Insert(ctx, project, "T", rs, {}));
  }
  // Queued runs hold the component that queued them.
  void TearDown() override {
    background->tasks.clear();
    DeviceStore::TearDown();
  }
  // Stores an archive setting through the component itself, as the user "root". The caller is
  // copied, so the fixture's own keeps its user for the rest of the test.
  void Setting(const std::string& text) {
    auto s = Obj(text);
    entitys::ArchiveTableDataSettingSchema a;
    ASSERT_TRUE(json::CopyByJson(&a, &s));
    Caller root = caller;
    root.UserID = "root";
    auto r = archive->CreateArchiveTableDataSetting(root, a);
    ASSERT_TRUE(r) << r.error().Error();
  }
  // Sorted, so that comparisons do not depend on the order the store returns rows in. Every row
  // must carry a string id, which is dereferenced unchecked.
  std::vector<std::string> Ids(const std::string& table) {
    std::vector<std::string> out;
    for (const auto& r : Stored(table)) out.push_back(*r.at("id").if_string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Read once per test. A second reading after midnight would move the day bounds away from those
  // Stats works out.
  json::Time now = json::Time::Now();
  std::shared_ptr<FakeProjects> projects = std::make_shared<FakeProjects>();
  std::shared_ptr<TableDataArchive> archive;
  std::shared_ptr<TableDataClean> clean;
  std::shared_ptr<service::cron::Cron> cron = std::make_shared<service::cron::Cron>();
  std::shared_ptr<Stats> stats;
};

// Compares whole JSON texts, so the expected strings list their keys in sorted order: "c",
// "createTime_default", "table".
TEST_P(DailyJobs, FilterOfASetting) {
  auto midnight = [&](int days) { return Text(json::Value(service::util::timex::GetUnixToOldTimeDay(days, now))); };
  EXPECT_EQ(Text(stats->RetentionFilter(30, "t1", Obj(R"({"c":1})"))),
            R"({"c":1,"createTime_default":{"$lt":)" + midnight(30) + R"(},"table":"t1"})");
  // A null query adds nothing and leaves the job's two conditions; an interval of 0 puts the bound
  // at day 0, which already spares rows made later today.
  EXPECT_EQ(Text(stats->RetentionFilter(0, "t1", json::Value())),
            R"({"createTime_default":{"$lt":)" + midnight(0) + R"(},"table":"t1"})");
  // the setting's own conditions replace the job's
  EXPECT_EQ(Text(stats->RetentionFilter(3, "t1", Obj(R"({"table":"t2","createTime_default":5})"))),
            R"({"createTime_default":5,"table":"t2"})");
}

TEST_P(DailyJobs, ArchivePassStartsTheRunsOfEnabledSettings) {
  // Name "a" and older than 30 days leaves old1 alone: old2 is named "b" and new1 is too young.
  Setting(R"({"name":"a1","table":"T","interval":30,"query":{"name":"a"}})");
  // With an empty query and a one day interval this setting would also take old2 if it ran, so
  // old2 staying in T shows that disable is heeded.
  Setting(R"({"name":"off","table":"T","interval":1,"disable":true,"query":{}})");
  Setting(R"({"name":"no interval","table":"T","query":{}})");
  ASSERT_TRUE(stats->ArchiveTask());
  EXPECT_EQ(background->tasks.size(), 1u) << "one run, for the enabled setting";
  // Until here nothing has moved; this carries out the queued run and the row checks can follow.
  background->RunAll();
  EXPECT_EQ(Ids("T"), (std::vector<std::string>{"new1", "old2"}));
  EXPECT_EQ(Ids("T_@archive"), std::vector<std::string>{"old1"});
}

// A project's pass holds it until its runs end: a pass that finds it held
// (another core's, over the same store) starts nothing and the next one
// after the runs does.
TEST_P(DailyJobs, APassWhoseProjectIsHeldStartsNothing) {
  Setting(R"({"name":"a1","table":"T","interval":30,"query":{"name":"a"}})");
  ASSERT_TRUE(stats->ArchiveTask());
  ASSERT_EQ(background->tasks.size(), 1u);
  // Finding the project held is no error: the pass reports success and merely queues nothing more.
  ASSERT_TRUE(stats->ArchiveTask());
  EXPECT_EQ(background->tasks.size(), 1u) << "the queued run holds the project";
  // the run and what it queues in turn
  while (!background->tasks.empty()) background->RunAll();
  EXPECT_EQ(Ids("T_@archive"), std::vector<std::string>{"old1"});
  {
    // A second Runs over the same database plays the other core. Its hold ends with this block,
    // which lets the pass below start again.
    auto elsewhere = (*model::Runs::New(db))->Take(project, "archive");
    ASSERT_TRUE(elsewhere);
    ASSERT_TRUE(stats->ArchiveTask());
    EXPECT_TRUE(background->tasks.empty()) << "held by another holder";
  }
  // old1 is archived by now and no other row matches, yet a run is queued: passes start a run for
  // each setting without looking at rows first.
  ASSERT_TRUE(stats->ArchiveTask());
  EXPECT_EQ(background->tasks.size(), 1u) << "the runs ended: the next pass runs";
}

// One setting states hasArchive as false and the other leaves it out; both must lead to a run that
// deletes.
TEST_P(DailyJobs, CleanPassPassesHasArchiveOnlyWhenSet) {
  Caller root = caller;
  root.UserID = "root";
  for (const char* s : {R"({"name":"c1","table":"T","interval":30,"query":{"name":"b"},"hasArchive":false})",
                        R"({"name":"c2","table":"T","interval":30,"query":{"id":"old1"}})"}) {
    auto m = Obj(s);
    entitys::DeleteTableDataSettingSchema d;
    ASSERT_TRUE(json::CopyByJson(&d, &m));
    ASSERT_TRUE(clean->CreateDeleteSetting(root, d));
  }
  ASSERT_TRUE(stats->DeleteTableData());
  // Both settings belong to one project and start in the same pass, so the hold on the project
  // does not shut out its second setting.
  ASSERT_EQ(background->tasks.size(), 2u);
  background->RunAll();
  // c1 removes old2 by its name and c2 removes old1 by its id, which leaves new1.
  EXPECT_EQ(Ids("T"), std::vector<std::string>{"new1"});
}

TEST_P(DailyJobs, AnUnreadableProjectListIsLoggedAndTriedAgain) {
  Setting(R"({"name":"a1","table":"T","interval":30,"query":{}})");
  projects->failures = 1;
  // The failed read of the list does not become the pass's result; it shows only in the empty
  // queue.
  ASSERT_TRUE(stats->ArchiveTask()) << "the process lives on";
  EXPECT_TRUE(background->tasks.empty());
  ASSERT_TRUE(stats->ArchiveTask());
  // One call for each pass: the list is not asked for again within the failed pass but by the next
  // one.
  EXPECT_EQ(projects->calls, 2);
  background->RunAll();
  // The empty query leaves only the age condition, so both old rows go whatever their names.
  EXPECT_EQ(Ids("T_@archive"), (std::vector<std::string>{"old1", "old2"}));
}

TEST_P(DailyJobs, SchedulesAreRegisteredOnTheScheduler) {
  ASSERT_TRUE(stats->ArchiveTableData(kRetentionSchedule));
  ASSERT_TRUE(stats->DeleteTableDataTask(kRetentionSchedule));
  // The refusals come after two good registrations, so the ids checked below are 1 and 2 for those
  // and 3 for one that must not exist.
  EXPECT_FALSE(stats->ArchiveTableData("not a schedule")) << "a refused schedule is the registration's error";
  EXPECT_FALSE(stats->DeleteTableDataTask("not a schedule"));
  // Entries are numbered from 1 in the order they were added; a default TimePoint is the answer
  // for an id without an entry.
  EXPECT_NE(cron->NextOf(1), service::cron::TimePoint{});
  EXPECT_NE(cron->NextOf(2), service::cron::TimePoint{});
  EXPECT_EQ(cron->NextOf(3), service::cron::TimePoint{}) << "a refused schedule registers nothing";
}

INSTANTIATE_TEST_SUITE_P(Sqlite, DailyJobs, testing::Values(service::reldb::kSqlite), model::testing::DialectName);

}  // namespace
}  // namespace nb::internal::app::bll
