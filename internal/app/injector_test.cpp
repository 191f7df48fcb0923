// Construction order of the infrastructure and the reverse order of its
// release, on success and when a step fails.

#include "internal/app/injector.h"

#include "apiclient/client/client.h"

#include "service/pkg/auth/jwtauth/jwtauth.h"
#include "service/reldb/client.h"
#include "service/tsdb/tsdb.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "service/reldb/client.h"

namespace nb::internal::app {
namespace {

struct Recorder {
  std::vector<std::string> calls;
  std::string fail_at;

  template <class T>
  Built<T> make(const std::string& name) {
    calls.push_back("build " + name);
    if (name == fail_at) return errors::Err(errors::New(name + " down"));
    return std::pair{std::shared_ptr<T>(), Cleanup([this, name] { calls.push_back("clean " + name); })};
  }

  Factories factories() {
    Factories f;
    f.Redis = [this](const auto&) { return make<service::redisdb::Client>("redis"); };
    f.Auth = [this](auto, const auto&) -> errors::Result<std::shared_ptr<service::pkg::auth::Auther>> {
      calls.push_back("build auth");
      if (fail_at == "auth") return errors::Err(errors::New("auth refused"));
      return std::shared_ptr<service::pkg::auth::Auther>();
    };
    f.Etcd = [this](const auto&) { return make<service::etcd::Client>("etcd"); };
    f.DB = [this](const auto&) { return make<service::reldb::DBClient>("db"); };
    f.APIClient = [this](auto, const auto&) { return make<apiclient::Client>("peers"); };
    f.Cron = [this] { return make<service::cron::Cron>("cron"); };
    f.MQ = [this](const auto&) { return make<service::mq::MQ>("mq"); };
    f.TSDB = [this](const auto&) { return make<service::tsdb::TSDB>("tsdb"); };
    return f;
  }
};

service::config::RelDBConf SqliteAt(const std::string& name) {
  service::config::RelDBConf c;
  c.DBType = "sqlite3";
  c.Sqlite3.Path = (std::filesystem::temp_directory_path() /
                    ("nb_injector_" + name + "_" + std::to_string(::getpid()) + ".db"))
                       .string();
  return c;
}

TEST(BuildInjector, BuildsInOrderAndReleasesInReverse) {
  Recorder r;
  auto built = BuildInjector(config::Root{}, r.factories(), {});
  ASSERT_TRUE(built) << built.error().Error();
  EXPECT_EQ(r.calls, (std::vector<std::string>{"build redis", "build auth", "build etcd", "build db", "build peers", "build cron",
                                               "build mq", "build tsdb"}));
  ASSERT_TRUE(built->first.HttpRouter);
  r.calls.clear();
  built->second();
  EXPECT_EQ(r.calls, (std::vector<std::string>{"clean tsdb", "clean mq", "clean cron", "clean peers", "clean db", "clean etcd", "clean redis"}));
}

TEST(BuildInjector, FailureReleasesWhatWasBuilt) {
  struct Case {
    std::string fail_at;
    std::vector<std::string> after;  // calls after the failing build
  } cases[] = {
      {"redis", {}},
      {"auth", {"clean redis"}},
      {"etcd", {"clean redis"}},
      {"db", {"clean etcd", "clean redis"}},
      {"peers", {"clean db", "clean etcd", "clean redis"}},
      {"cron", {"clean peers", "clean db", "clean etcd", "clean redis"}},
      {"mq", {"clean cron", "clean peers", "clean db", "clean etcd", "clean redis"}},
      {"tsdb", {"clean mq", "clean cron", "clean peers", "clean db", "clean etcd", "clean redis"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.fail_at);
    Recorder r;
    r.fail_at = tc.fail_at;
    auto built = BuildInjector(config::Root{}, r.factories(), {});
    ASSERT_FALSE(built);
    auto it = std::find(r.calls.begin(), r.calls.end(), "build " + tc.fail_at);
    ASSERT_NE(it, r.calls.end());
    EXPECT_EQ(std::vector<std::string>(it + 1, r.calls.end()), tc.after);
  }
}

// Long runs have a pool of their own, sized by the settings: a full pool of
// long runs refuses the next one while short tasks still run; a pool of no
// threads stops start-up.
TEST(BuildInjector, LongRunsAndShortTasksHaveTheirOwnBoundedPools) {
  config::Root c;
  c.Background = {.Threads = 1, .Queue = 1, .LongThreads = 1, .LongQueue = 1};
  Recorder r;
  auto built = BuildInjector(c, r.factories(), {});
  ASSERT_TRUE(built) << built.error().Error();
  auto& inj = built->first;
  ASSERT_TRUE(inj.Background && inj.LongRuns);
  std::promise<void> release;
  auto held = release.get_future().share();
  std::promise<void> started;
  ASSERT_TRUE(inj.LongRuns->Submit([held, &started] {
    started.set_value();
    held.wait();
  }));
  ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);  // running
  ASSERT_TRUE(inj.LongRuns->Submit([held] { held.wait(); }));                                    // queued
  EXPECT_FALSE(inj.LongRuns->Submit([] {})) << "a third long run was taken by a pool of one thread and one place";
  std::promise<void> ran;
  ASSERT_TRUE(inj.Background->Submit([&ran] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  release.set_value();
  built->second();

  for (auto bad : {config::BackgroundConf{.Threads = 0}, config::BackgroundConf{.LongThreads = 0},
                   config::BackgroundConf{.LongQueue = -1}, config::BackgroundConf{.RealtimeThreads = 0},
                   config::BackgroundConf{.RealtimeQueue = 0}, config::BackgroundConf{.QueueMB = 0},
                   config::BackgroundConf{.RealtimeQueueMB = 0}}) {
    c.Background = bad;
    Recorder again;
    auto refused = BuildInjector(c, again.factories(), {});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().Error().find("Background."), std::string::npos) << refused.error().Error();
    EXPECT_EQ(again.calls.back(), "clean redis");
  }
}

// The short-task pool bounds what its queued publications hold by
// Background.QueueMB: past it a sized task is refused, a task of no bytes
// is still taken.
TEST(BuildInjector, TheBackgroundPoolIsBoundedByTheBytesOfItsTasks) {
  config::Root c;
  c.Background = {.Threads = 1, .Queue = 8, .QueueMB = 1};
  Recorder r;
  auto built = BuildInjector(c, r.factories(), {});
  ASSERT_TRUE(built) << built.error().Error();
  auto& inj = built->first;
  std::promise<void> release;
  auto held = release.get_future().share();
  std::promise<void> started;
  ASSERT_TRUE(inj.Background->SubmitSized([held, &started] {
    started.set_value();
    held.wait();
  }, std::size_t{1} << 20));
  ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto over = inj.Background->SubmitSized([] {}, 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Error(), "后台任务队列已满(1MB)");
  EXPECT_TRUE(inj.Background->Submit([] {}));
  release.set_value();
  built->second();
}

// The service's modules refuse to build without what they need: with every
// infrastructure client missing, start-up fails at the first piece that
// needs one (the providers' frame reads users from the store), naming it,
// and releases what was built.
TEST(BuildInjector, AModuleWithoutARequiredCollaboratorStopsStartUp) {
  Recorder r;
  auto built = BuildInjector(config::Root{}, r.factories());
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().Error(), "组件[model::User]缺少必需的协作者[DB]");
  EXPECT_EQ(r.calls.back(), "clean redis");

  // A module whose module of shared logic is left out names that logic
  // (with a token service, which the providers' frame needs before any
  // module).
  struct Case {
    std::vector<std::string> modules;
    bool tokens;
    std::string error;
  } cases[] = {
      {{"tableSchema"}, true, "组件[tableSchema]缺少必需的协作者[bll::LogWriter]"},
      {{"log", "tableSchema"}, true, "组件[tableSchema]缺少必需的协作者[bll::Role]"},
      // past the role module, the definitions name the rows' context
      {{"log", "roleStore", "role", "tableSchema"}, true, "组件[tableSchema]缺少必需的协作者[bll::RowContext]"},
      // the role logic takes the role store of the module built before the rows
      {{"log", "role"}, true, "组件[role]缺少必需的协作者[model::Role]"},
      {{"message"}, true, "组件[message]缺少必需的协作者[model::Role]"},
      {{"dept"}, true, "组件[dept]缺少必需的协作者[model::Role]"},
      // without the token service the frame refuses before the first module
      {{"log"}, false, "组件[provider::Frame]缺少必需的协作者[Auth]"},
  };
  for (const auto& tc : cases) {
    std::vector<module::Module> chosen;
    for (const auto& name : tc.modules)
      for (const auto& m : module::All())
        if (m.Name == name) chosen.push_back(m);
    ASSERT_EQ(chosen.size(), tc.modules.size());
    Recorder present;
    auto f = present.factories();
    f.DB = [](const auto&) { return service::reldb::NewDB(SqliteAt("modules")); };
    if (tc.tokens)
      f.Auth = [](auto, const auto&) -> errors::Result<std::shared_ptr<service::pkg::auth::Auther>> {
        service::pkg::auth::jwtauth::Options o;
        o.signingKey = "injector-test-key";
        return std::make_shared<service::pkg::auth::jwtauth::JWTAuth>(o, nullptr);
      };
    auto b = BuildInjector(config::Root{}, f, chosen);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().Error(), tc.error) << tc.modules.back();
  }
  std::filesystem::remove(SqliteAt("modules").Sqlite3.Path);
}

}  // namespace
}  // namespace nb::internal::app
