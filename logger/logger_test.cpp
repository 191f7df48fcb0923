/*
 * Tests the logger through its public functions, with a Capture collecting the finished lines in
 * memory, and the rotating file writer against real files in a temporary directory. Logger
 * settings are global to the process, so Capture puts output, format and level back when a test
 * ends. The rotation tests mostly pass explicit times to WriteAt, which makes file names
 * predictable without waiting for the clock.
 */
#include "logger/logger.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "json/json.h"
#include "logger/rotate.h"

namespace nb::logger {
namespace {

namespace fs = std::filesystem;

// Must outlive the logging it observes, because the installed writer holds a plain pointer to it.
struct Capture {
  std::mutex mu;
  std::vector<std::string> lines;
  Capture() {
    SetOutput([this](std::string_view l) {
      std::lock_guard lk(mu);
      lines.emplace_back(l);
    });
  }
  // The output is replaced first, while mu and lines still exist; afterwards no new record can
  // reach this object.
  ~Capture() {
    SetOutputStderr();
    SetFormatter("text");
    SetLevel(static_cast<int>(Level::Info));
  }
};

TEST(Logger, JsonRecordFromContext) {
  Capture cap;
  SetFormatter("json");
  SetLevel(4);
  SetVersion("v4.0.24");
  // Each call wraps the previous context, so the outer one carries both the tag and the trace id.
  auto ctx = NewTagContext(NewTraceIDContext(Context(), "t-1"), "__main__");
  WithContext(ctx).Infof("接收到信号[%s]", "hangup");
  ASSERT_EQ(cap.lines.size(), 1u);
  const std::string& line = cap.lines[0];
  ASSERT_EQ(line.back(), '\n');
  auto v = json::Parse(line);
  ASSERT_TRUE(v) << line;
  EXPECT_EQ((*v)["msg"].get_string(), "接收到信号[hangup]");
  EXPECT_EQ((*v)["level"].get_string(), "info");
  EXPECT_EQ((*v)["version"].get_string(), "v4.0.24");
  EXPECT_EQ((*v)["trace_id"].get_string(), "t-1");
  EXPECT_EQ((*v)["tag"].get_string(), "__main__");
  EXPECT_FALSE(v->contains("user_id"));
  EXPECT_FALSE(v->contains("stack"));
  // keys in name order
  EXPECT_LT(line.find("\"level\""), line.find("\"msg\""));
  EXPECT_LT(line.find("\"tag\""), line.find("\"time\""));
  EXPECT_LT(line.find("\"trace_id\""), line.find("\"version\""));
}

TEST(Logger, StackFieldFromError) {
  Capture cap;
  SetFormatter("json");
  SetLevel(4);
  auto ctx = NewStackContext(Context(), errors::New("disk gone"));
  WithContext(ctx).Error("failed");
  ASSERT_EQ(cap.lines.size(), 1u);
  auto v = json::Parse(cap.lines[0]);
  ASSERT_TRUE(v);
  // Only the start is compared, which leaves room for further detail after the message.
  EXPECT_EQ((*v)["stack"].get_string().value_or("").rfind("disk gone", 0), 0u);
}

TEST(Logger, TextQuotingAndExactFormatMatch) {
  Capture cap;
  SetFormatter("JSON");  // exact comparison: upper case selects text records
  SetLevel(4);
  Entry().WithField("tag", "__main__").WithField("path", "a b").Info("服务退出");
  ASSERT_EQ(cap.lines.size(), 1u);
  // The time value opens with a quote because its colons need quoting. The fields follow in name
  // order, path before tag, although tag was added first; __main__ has only plain characters and
  // stays bare.
  const std::string& l = cap.lines[0];
  EXPECT_EQ(l.rfind("time=\"", 0), 0u) << l;
  EXPECT_NE(l.find(" level=info msg=\"服务退出\" path=\"a b\" tag=__main__"), std::string::npos) << l;
}

TEST(Logger, LevelsFilter) {
  Capture cap;
  SetLevel(2);
  Infof("dropped");
  Warnf("dropped");
  Errorf("kept %d", 1);
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_NE(cap.lines[0].find("kept 1"), std::string::npos);
  EXPECT_FALSE(IsLevelEnabled(Level::Info));
  EXPECT_TRUE(IsLevelEnabled(Level::Fatal));
  // The empty Output matches no branch of NewLogger, so the capture stays installed and the last
  // check really tests the level, now 0.
  auto c = NewLogger(LogConfig{});  // a missing level keeps panic records only
  ASSERT_TRUE(c);
  Errorf("dropped too");
  EXPECT_EQ(cap.lines.size(), 1u);
}

TEST(Logger, ADroppedFailureIsLoggedWithWhatDidNotHappen) {
  Capture cap;
  SetFormatter("json");
  SetLevel(4);
  auto ctx = NewTraceIDContext(Context(), "t-9");
  // Both success forms, a Result holding a value and an empty OptErr, must stay silent.
  Dropped(ctx, errors::Result<int>(7), "缓存的清除");
  Dropped(ctx, errors::OptErr{}, "缓存的清除");
  EXPECT_TRUE(cap.lines.empty()) << "a success leaves no line";

  Dropped(ctx, errors::Result<void>(errors::Err(errors::New("redis gone"))), "角色缓存的清除");
  Dropped(ctx, errors::OptErr(errors::New("broker gone")), "日志的发布");
  ASSERT_EQ(cap.lines.size(), 2u);
  auto first = json::Parse(cap.lines[0]);
  ASSERT_TRUE(first) << cap.lines[0];
  EXPECT_EQ((*first)["level"].get_string(), "warning");
  EXPECT_EQ((*first)["msg"].get_string(), "角色缓存的清除未完成: redis gone");
  EXPECT_EQ((*first)["trace_id"].get_string(), "t-9");
  EXPECT_NE(cap.lines[1].find("日志的发布未完成: broker gone"), std::string::npos) << cap.lines[1];
}

TEST(Logger, NewLoggerOptionConflict) {
  LogConfig c;
  c.Output = "file";
  c.OutputFile = (fs::temp_directory_path() / "nb-conflict.log").string();
  c.MaxAge = 10;
  c.RotationCount = 5;
  auto r = NewLogger(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Error(), "options MaxAge and RotationCount cannot be both set");
  // NewLogger applied the config's level 0 before it failed, and no Capture is here to restore it.
  SetLevel(4);
}

class RotateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs apart; clearing the directory first removes
    // leftovers of an earlier run with the same id.
    dir = fs::temp_directory_path() / ("nb-rotate-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

// Builds a time in the local zone, as the expected file names are in local time. A tm_isdst of -1
// lets mktime work out daylight saving for that date.
std::int64_t local_time(int y, int mo, int d, int h, int mi) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

TEST_F(RotateTest, HourlyFilesAndLink) {
  std::string base = (dir / "core.log").string();
  // With 60-minute periods, 13:25 falls in the file stamped 1300 and 14:01 in the one stamped
  // 1400; the link at the base name must move along.
  auto rf = RotatingFile::Create({base, 60, 0, 0, 1440});
  ASSERT_TRUE(rf);
  (*rf)->WriteAt(local_time(2024, 1, 2, 13, 25), "a\n");
  EXPECT_TRUE(fs::exists(base + ".202401021300"));
  EXPECT_TRUE(fs::is_symlink(base));
  EXPECT_EQ(fs::read_symlink(base).filename().string(), "core.log.202401021300");
  (*rf)->WriteAt(local_time(2024, 1, 2, 14, 1), "b\n");
  EXPECT_TRUE(fs::exists(base + ".202401021400"));
  EXPECT_EQ(fs::read_symlink(base).filename().string(), "core.log.202401021400");
  std::ifstream f(base);
  std::string content((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(content, "b\n");
}

TEST_F(RotateTest, SizeLimitStartsNextFile) {
  std::string base = (dir / "s.log").string();
  // The first write is 6 bytes, over the limit of 4, so the second one, at the same time, needs a
  // new file: same stamp, suffix .1.
  auto rf = RotatingFile::Create({base, 60, 4, 0, 0});
  ASSERT_TRUE(rf);
  auto t = local_time(2024, 1, 2, 13, 0);
  (*rf)->WriteAt(t, "12345\n");
  (*rf)->WriteAt(t, "x\n");
  EXPECT_TRUE(fs::exists(base + ".202401021300"));
  EXPECT_TRUE(fs::exists(base + ".202401021300.1"));
}

TEST_F(RotateTest, OldFilesRemoved) {
  std::string base = (dir / "old.log").string();
  std::ofstream(base + ".202001010000") << "old";
  std::ofstream(base + ".notours") << "keep";
  // 48 hours is beyond the 1440-minute (24-hour) age limit given below.
  auto past = fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::last_write_time(base + ".202001010000", past);
  auto rf = RotatingFile::Create({base, 60, 0, 0, 1440});
  ASSERT_TRUE(rf);
  (*rf)->Write("now\n");
  EXPECT_FALSE(fs::exists(base + ".202001010000"));
  EXPECT_TRUE(fs::exists(base + ".notours"));
}

TEST_F(RotateTest, CountKeepsNewest) {
  std::string base = (dir / "c.log").string();
  auto rf = RotatingFile::Create({base, 60, 0, 2, 0});
  ASSERT_TRUE(rf);
  // Hours 10 to 13 produce four files, of which the count limit leaves two. The link at the base
  // name is skipped, or the total would be three.
  for (int h = 10; h < 14; ++h) (*rf)->WriteAt(local_time(2024, 1, 2, h, 0), "x\n");
  int n = 0;
  for (auto& e : fs::directory_iterator(dir))
    if (!e.is_symlink()) ++n;
  EXPECT_EQ(n, 2);
}

}  // namespace
}  // namespace nb::logger
