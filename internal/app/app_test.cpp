// Start-up up to the component wiring: configuration, version, print, start
// record and logger, in that order.

#include "internal/app/app.h"

#include <gtest/gtest.h>

#include "internal/app/config/config.h"
#include "internal/app/config/process_test_util.h"
#include "internal/app/local_servers_for_test.h"
#include "json/json.h"

namespace nb::internal::app {
namespace {

using testutil::Capture;
using testutil::TestDir;

// The signing key is left empty in the file: the tests supply it or not.
std::string Yaml(const TestDir& dir) {
  // The probe file is written only to learn the directory: its path up to the last '/' is the
  // folder handed to the local servers.
  auto p = dir.Write("probe", "");
  std::string y = testing::LocalServersYaml(p.substr(0, p.rfind('/')), "core", "  PrintConfig: true\n");
  // The text must occur in the generated YAML: with no match, k is npos and replace throws
  // std::out_of_range.
  auto k = y.find("SigningKey: test-signing-key");
  return y.replace(k, std::string("SigningKey: test-signing-key").size(), "SigningKey: \"\"");
}

TEST(Init, LoadsThenSetsTheVersionPrintsAndLogsTheRunMode) {
  TestDir dir;
  auto path = dir.Write("config.yaml", Yaml(dir));
  // The signing key comes from the environment, under its dotted key path.
  ::setenv("App.JWTAuth.SigningKey", "key-from-env", 1);
  // Init fills the global config::C, so it runs in a child process; an empty text means the child
  // passed, any other text is the reason it failed.
  NB_EXPECT_IN_CHILD([&]() -> std::string {
    std::string out;
    errors::Result<service::app::Cleanup> cleanup;
    // Descriptor 1 is captured inside descriptor 2, which keeps the configuration print (out)
    // apart from the log (err).
    auto err = Capture(2, [&] { out = Capture(1, [&] { cleanup = Init(logger::Context(), Options{path, "v9.9.9"}); }); });
    if (!cleanup) return "Init failed: " + cleanup.error().Error();
    if (config::C.App.JWTAuth.SigningKey != "key-from-env") return "signing key " + config::C.App.JWTAuth.SigningKey;
    auto v = json::Parse(out);
    if (!v) return "print is not JSON: " + out;
    // Two versions are at play: the print shows the fixed "4.0", the start record the v9.9.9 of
    // the options.
    if ((*v)["App"]["Version"] != json::Value("4.0")) return "printed version: " + out.substr(0, 60);
    if (out.find("key-from-env") != std::string::npos) return "signing key printed";
    auto rec = err.find("服务启动，运行模式：release，版本号：v9.9.9，进程号：");
    if (rec == std::string::npos) return "no start record in: " + err;
    // If the merge message is missing, find gives npos, which is greater than rec, so that case
    // fails here too.
    if (err.find("合并配置: ") > rec) return "start record before the configuration was loaded";
    (*cleanup)();
    return "";
  });
  ::unsetenv("App.JWTAuth.SigningKey");
}

TEST(Init, EmptySigningKeyStopsStartUp) {
  TestDir dir;
  auto path = dir.Write("config.yaml", Yaml(dir));
  NB_EXPECT_IN_CHILD([&]() -> std::string {
    errors::Result<service::app::Cleanup> cleanup;
    // The output is captured only to keep it off the test's own; the refusal comes from the key
    // check, ahead of the component wiring.
    Capture(2, [&] { Capture(1, [&] { cleanup = Init(logger::Context(), Options{path, "v9.9.9"}); }); });
    if (cleanup) return "Init succeeded with an empty signing key";
    if (cleanup.error().Error().find("JWTAuth.SigningKey") == std::string::npos) return cleanup.error().Error();
    return "";
  });
}

}  // namespace
}  // namespace nb::internal::app
