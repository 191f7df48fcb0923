// Construction order of the infrastructure and the reverse order of its
// release, on success and when a step fails.

#include "internal/app/injector.h"

#include "service/reldb/client.h"

#include <gtest/gtest.h>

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
    f.DB = [this](const auto&) {
      // the data-access objects refuse to be built without a store
      auto b = make<service::reldb::DBClient>("db");
      if (b) b->first = std::make_shared<service::reldb::DBClient>(nullptr);
      return b;
    };
    f.Cron = [this] { return make<service::cron::Cron>("cron"); };
    f.MQ = [this](const auto&) { return make<service::mq::MQ>("mq"); };
    return f;
  }
};

TEST(BuildInjector, BuildsInOrderAndReleasesInReverse) {
  Recorder r;
  auto built = BuildInjector(config::Root{}, r.factories());
  ASSERT_TRUE(built) << built.error().Error();
  EXPECT_EQ(r.calls, (std::vector<std::string>{"build redis", "build auth", "build etcd", "build db", "build cron",
                                               "build mq"}));
  ASSERT_TRUE(built->first.HttpRouter);
  r.calls.clear();
  built->second();
  EXPECT_EQ(r.calls, (std::vector<std::string>{"clean mq", "clean cron", "clean db", "clean etcd", "clean redis"}));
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
      {"cron", {"clean db", "clean etcd", "clean redis"}},
      {"mq", {"clean cron", "clean db", "clean etcd", "clean redis"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.fail_at);
    Recorder r;
    r.fail_at = tc.fail_at;
    auto built = BuildInjector(config::Root{}, r.factories());
    ASSERT_FALSE(built);
    auto it = std::find(r.calls.begin(), r.calls.end(), "build " + tc.fail_at);
    ASSERT_NE(it, r.calls.end());
    EXPECT_EQ(std::vector<std::string>(it + 1, r.calls.end()), tc.after);
  }
}

}  // namespace
}  // namespace nb::internal::app
