// etcd as the lowest-precedence source, against the real server named by
// NB_ETCD_ENDPOINT.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "service/config/config.h"
#include "service/config/loader.h"
#include "service/etcd/etcd.h"

namespace nb::service::config {
namespace {

namespace fs = std::filesystem;

// Record with the single top-level key "App", which the decoder finds through the Fields visitor.
struct TestRoot {
  Config App;
  template <class F>
  void Fields(F&& f) {
    f("App", App);
  }
};

// Maps an unset variable to the empty text, since a std::string must not be built from a null
// pointer.
std::string Endpoint() {
  const char* e = std::getenv("NB_ETCD_ENDPOINT");
  return e ? e : "";
}

// Gives each test its own etcd prefix and temporary directory, and removes both afterwards along
// with the environment variables it set.
class ConfigEtcd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Endpoint().empty()) << "NB_ETCD_ENDPOINT is not set: start etcd with scripts/servers.sh";
    auto name = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The test name and process id keep tests that share one server, even in parallel runs, from
    // seeing each other's keys.
    prefix_ = "/nbtest/config/" + name + "/" + std::to_string(::getpid()) + "/";
    dir_ = fs::temp_directory_path() / ("nb_config_etcd_" + name + "_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    auto c = etcd::NewConn({Endpoint()}, 5, "", "");
    ASSERT_TRUE(c) << c.error().Error();
    client_ = *c;
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped at a failed assertion, in which case there may be no
    // client.
    if (client_) {
      (void)client_->DeletePrefix(prefix_);
      (void)client_->Close();
    }
    // The environment belongs to the whole process, so a variable left behind would feed into
    // later loads in the same run.
    for (const auto& n : env_) ::unsetenv(n.c_str());
    fs::remove_all(dir_);
  }
  void Put(const std::string& key, const std::string& value) {
    // A failed ASSERT here leaves only this helper; the test is marked as failed but its body goes
    // on.
    auto r = client_->Put(prefix_ + key, value);
    ASSERT_TRUE(r) << r.error().Error();
  }
  std::string File(const std::string& name, const std::string& text) {
    auto p = dir_ / name;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is returned.
    std::ofstream(p) << text;
    return p.string();
  }
  void Env(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    env_.push_back(name);
  }

  std::shared_ptr<etcd::Client> client_;
  std::string prefix_;
  fs::path dir_;
  std::vector<std::string> env_;
};

TEST_F(ConfigEtcd, EnvironmentBeatsFileBeatsEtcd) {
  Put("app.yaml", R"(App:
  Flow: {Host: etcd-flow}
  Pprof: {Host: etcd, Prefix: etcd}
  Captcha: {Store: ENC(ZXRjZC13cmFwcGVk)}
)");
  // Covers two more rules: a key deeper under the prefix is read too, and "app" and "rateLimiter"
  // match App and RateLimiter despite the letter case.
  Put("more/doc.json", R"({"app": {"rateLimiter": {"count": 9}}})");
  Put("x.xml", "<c><App><Platform>etcd-xml</Platform></App></c>");
  auto path = File("config.yaml", "App:\n  Pprof:\n    Host: file\n    Prefix: file\n  Platform: file\n");
  Env("app.pprof.PREFIX", "env");
  Env("_App.Flow.WriteTimeout", "7");  // one leading "_" is dropped for this load

  TestRoot r;
  auto err = Scan(path, prefix_, {Endpoint()}, 5, "", "", r);
  ASSERT_TRUE(err) << err.error().Error();
  EXPECT_EQ(r.App.Flow.Host, "etcd-flow");        // only in etcd
  EXPECT_EQ(r.App.Pprof.Host, "file");            // etcd and file
  EXPECT_EQ(r.App.Pprof.Prefix, "env");           // etcd, file and environment
  EXPECT_EQ(r.App.Platform, "file");
  EXPECT_EQ(r.App.RateLimiter.Count, 9);
  EXPECT_EQ(r.App.Captcha.Store, "etcd-wrapped");
  EXPECT_EQ(r.App.Flow.WriteTimeout, 7);
  // GetString is not given r, so this checks that the load also filled the global settings.
  EXPECT_EQ(GetString("App.Flow.Host"), "etcd-flow");
}

// The connection is made before the prefix is checked, so this refusal too needs a running server.
TEST_F(ConfigEtcd, EmptyPrefixIsRefused) {
  auto path = File("config.yaml", "App:\n  ServerName: core\n");
  TestRoot r;
  auto err = Scan(path, "", {Endpoint()}, 5, "", "", r);
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().Error().starts_with("get etcd config err, ")) << err.error().Error();
  // The load failed before anything was decoded, so the file's "core" must not show up in the
  // record.
  EXPECT_EQ(r.App.ServerName, "");
}

// The extension "yml" is not a known format, although its content is valid YAML. The error has to
// name the key, so that the offending document can be found.
TEST_F(ConfigEtcd, DocumentOfAnUnknownFormatFailsTheLoad) {
  Put("app.yml", "App: {Platform: x}\n");
  auto path = File("config.yaml", "App:\n  ServerName: core\n");
  TestRoot r;
  auto err = Scan(path, prefix_, {Endpoint()}, 5, "", "", r);
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().Error().starts_with("config load err, ")) << err.error().Error();
  EXPECT_NE(err.error().Error().find("app.yml"), std::string::npos);
}

TEST_F(ConfigEtcd, UnreachableServerFails) {
  auto path = File("config.yaml", "App:\n  ServerName: core\n");
  TestRoot r;
  // Nothing is expected to listen on port 1; the timeout of one second bounds the wait if the
  // connection is not refused at once.
  auto err = Scan(path, prefix_, {"127.0.0.1:1"}, 1, "", "", r);
  ASSERT_FALSE(err);
  // The connection error itself, before any source is set up.
  EXPECT_FALSE(err.error().Error().starts_with("config")) << err.error().Error();
  EXPECT_FALSE(err.error().Error().starts_with("get etcd config err")) << err.error().Error();
  EXPECT_EQ(r.App.ServerName, "");
}

TEST_F(ConfigEtcd, NoEndpointsMeansNoEtcdAndNoLoad) {
  TestRoot r;
  r.App.ServerName = "kept";
  // Nothing is read: not even the (unreadable) file.
  EXPECT_TRUE(Scan((dir_ / "absent.yml").string(), "", {}, 0, "", "", r));
  EXPECT_EQ(r.App.ServerName, "kept");
}

}  // namespace
}  // namespace nb::service::config
