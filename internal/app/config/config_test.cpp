// The core's configuration: the once-only load, its records on standard
// error, the JSON print and the shared maps.

#include "internal/app/config/config.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/app/config/process_test_util.h"
#include "json/json.h"

namespace nb::internal::app::config {
namespace {

using testutil::Capture;
using testutil::Lines;
using testutil::TestDir;

// Matches the stamp Fail puts before its text, with the space that follows it. A change to the
// strftime format there has to be made here too.
constexpr const char* kStamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// Holds secrets in plain and in ENC(...) form, so the masking tests cover both. PrintConfig is
// true because PrintWithJSON prints nothing otherwise.
const char* kSecretsYaml = R"(App:
  ServerName: core
  RunMode: release
  PrintConfig: true
  JWTAuth: {Enable: true, SigningKey: file-signing-key, Expired: 60}
  MQ:
    MQTT: {Host: 127.0.0.1, Password: ENC(bXF0dC1zZWNyZXQ=)}
  TSDB:
    Influx2: {Token: influx-token}
Backup: /var/backup
)";

// The pattern is anchored at both ends, so the test also proves that no "文件配置" record comes before
// the error: the first scan has already failed. MustLoad runs in the death test's child, which
// leaves this process's once flag and C untouched.
TEST(MustLoad, UnknownExtensionEndsTheProcessWithOneLine) {
  TestDir dir;
  auto path = dir.Write("config.yml", "App:\n  ServerName: core\n");
  EXPECT_EXIT(MustLoad(path), ::testing::ExitedWithCode(1),
              std::string("^") + kStamp + "config local load err, [^\n]*config\\.yml[^\n]*\n$");
}

// Here the file scan succeeds and the etcd scan fails, so the first record must stand before the
// stamped error line. Without NB_ETCD_ENDPOINT the test fails rather than being skipped.
TEST(MustLoad, EtcdEndpointsWithoutPrefixEndTheProcess) {
  const char* ep = std::getenv("NB_ETCD_ENDPOINT");
  ASSERT_TRUE(ep && *ep) << "NB_ETCD_ENDPOINT is not set: start etcd with scripts/servers.sh";
  TestDir dir;
  auto path = dir.Write("config.yaml", std::string("App:\n  ServerName: core\n  Etcd:\n    DialTimeout: 5\n"
                                                   "    Endpoints: [") + ep + "]\n");
  EXPECT_EXIT(MustLoad(path), ::testing::ExitedWithCode(1),
              std::string("^文件配置: [^\n]*\n") + kStamp + "get etcd config err, [^\n]*\n$");
}

TEST(MustLoad, BothRecordsMaskTheSecrets) {
  TestDir dir;
  auto path = dir.Write("config.yaml", kSecretsYaml);
  ::setenv("App.API.SK", "env-api-secret", 1);
  // The child runs the test again from its start, so it writes the same file and sets App.API.SK
  // for itself before it gets here.
  NB_EXPECT_IN_CHILD([&]() -> std::string {
    auto err = Capture(2, [&] { MustLoad(path); });
    auto lines = Lines(err);
    // One record follows the file scan and one the merge.
    if (lines.size() != 2) return "want two records, got: " + err;
    if (!lines[0].starts_with("文件配置: {App:{")) return "first record: " + lines[0];
    if (!lines[1].starts_with("合并配置: {App:{")) return "second record: " + lines[1];
    for (const auto& l : lines) {
      // The MQTT password is searched for both as loaded and as the text inside ENC(...), since
      // neither form may reach the log.
      for (const char* secret : {"file-signing-key", "mqtt-secret", "bXF0dC1zZWNyZXQ", "influx-token", "env-api-secret"}) {
        if (l.find(secret) != std::string::npos) return std::string("secret ") + secret + " shown in: " + l;
      }
      // The space after the stars proves that nothing of the value trails the mask.
      for (const char* masked : {"SigningKey:****** ", "Token:****** ", "SK:****** "}) {
        if (l.find(masked) == std::string::npos) return std::string("no ") + masked + " in: " + l;
      }
      // Password is a key of other sections too; the KeepAlive that follows picks out the MQTT
      // one.
      if (l.find("Password:****** KeepAlive:") == std::string::npos) return "MQTT password not masked: " + l;
      // An empty secret stays empty instead of turning into stars, so the log still shows that it
      // is unset.
      if (l.find("Redis:{Type: Addrs:[] Password: PoolSize:0}") == std::string::npos) return "empty secret: " + l;
    }
    // The values themselves are loaded in clear.
    if (C.App.MQ.MQTT.Password != "mqtt-secret") return "MQTT password " + C.App.MQ.MQTT.Password;
    if (C.App.API.SK != "env-api-secret") return "API.SK " + C.App.API.SK;
    if (C.Backup != "/var/backup") return "Backup " + C.Backup;
    return "";
  });
  ::unsetenv("App.API.SK");
}

TEST(MustLoad, LaterCallsChangeNothing) {
  TestDir dir;
  auto first = dir.Write("first.yaml", "App:\n  ServerName: first\n");
  auto second = dir.Write("second.json", R"({"App": {"ServerName": "second", "RunMode": "test"}})");
  auto broken = dir.Write("broken.yml", "App: [\n");
  NB_EXPECT_IN_CHILD([&]() -> std::string {
    // Captured only to keep the first load's two records out of the output checked below.
    Capture(2, [&] { MustLoad(first); });
    auto out = Capture(2, [&] {
      MustLoad(second);
      MustLoad(broken);  // would end the process if it were read
    });
    if (!out.empty()) return "later calls wrote: " + out;
    // second.json would set RunMode to "test", so an empty RunMode rules out a partial merge as
    // well as a replaced name.
    if (C.App.ServerName != "first" || !C.App.RunMode.empty()) return "changed to " + C.App.ServerName;
    return "";
  });
}

// Only timeout is given, in lower case, and it must reach Script.Timeout; HeapMB and MaxVMs keep
// 128 and 32, so a section named in the file does not reset its other fields.
TEST(MustLoad, ScriptBoundsHaveDefaultsTheFileOverrides) {
  TestDir dir;
  auto path = dir.Write("config.yaml", "App:\n  ServerName: core\nScript:\n  timeout: 2\n");
  NB_EXPECT_IN_CHILD([&]() -> std::string {
    Capture(2, [&] { MustLoad(path); });
    if (C.Script.Timeout != 2) return "Timeout " + std::to_string(C.Script.Timeout);
    if (C.Script.HeapMB != 128 || C.Script.MaxVMs != 32)
      return "defaults " + std::to_string(C.Script.HeapMB) + " " + std::to_string(C.Script.MaxVMs);
    return "";
  });
}

// Whichever thread enters call_once first does the load, and the others wait for it to finish.
// Four separate loads would write eight lines instead of two.
TEST(MustLoad, ConcurrentFirstCallsLoadOnce) {
  TestDir dir;
  auto path = dir.Write("config.yaml", "App:\n  ServerName: once\n");
  NB_EXPECT_IN_CHILD([&]() -> std::string {
    auto out = Capture(2, [&] {
      std::vector<std::thread> ts;
      for (int i = 0; i < 4; ++i) ts.emplace_back([&] { MustLoad(path); });
      // Joined inside the capture, so that every thread has finished writing before the descriptor
      // is restored.
      for (auto& t : ts) t.join();
    });
    if (Lines(out).size() != 2) return "want one load (two records), got: " + out;
    if (C.App.ServerName != "once") return "ServerName " + C.App.ServerName;
    return "";
  });
}

TEST(PrintWithJSON, PrintsTheMaskedConfigurationWithOneSpaceIndent) {
  TestDir dir;
  auto path = dir.Write("config.yaml", kSecretsYaml);
  NB_EXPECT_IN_CHILD([&]() -> std::string {
    Capture(2, [&] { MustLoad(path); });
    // Set after the load to give the layout check below a known first field.
    C.App.Version = "4.0";
    auto out = Capture(1, [] { PrintWithJSON(); });
    // One space per level: "App" stands one space in and "Version" two.
    if (!out.starts_with("{\n \"App\": {\n  \"Version\": \"4.0\",\n")) return "layout: " + out.substr(0, 80);
    if (!out.ends_with("}\n")) return "no final line break";
    if (out.find("file-signing-key") != std::string::npos || out.find("influx-token") != std::string::npos) {
      return "secret in print";
    }
    auto v = json::Parse(out);
    if (!v) return "not JSON: " + v.error().Error();
    auto app = (*v)["App"];
    if (app["JWTAuth"]["SigningKey"] != json::Value("******")) return "signing key not masked";
    // The JSON keeps three cases apart: a set secret is stars, an empty one is "", and an optional
    // that was never given is null.
    if (app["Redis"]["Password"] != json::Value("")) return "empty secret not empty";
    if (!app["TSDB"]["Influx2"]["UseGZip"].is_null()) return "absent optional not null";
    if ((*v)["Backup"] != json::Value("/var/backup")) return "Backup missing";
    return "";
  });
}

TEST(PrintWithJSON, PrintsNothingWithoutPrintConfig) {
  // Runs in the test process itself, where C still has its defaults because the loads in these
  // tests happen in child processes.
  ASSERT_FALSE(C.App.PrintConfig);
  EXPECT_EQ(Capture(1, [] { PrintWithJSON(); }), "");
}

// The comparison is exact, so other spellings and an empty mode count as not debug.
TEST(Root, IsDebugModeOnlyForExactlyDebug) {
  for (const auto& [mode, want] : std::vector<std::pair<std::string, bool>>{
           {"debug", true}, {"Debug", false}, {"DEBUG", false}, {"release", false}, {"test", false}, {"", false}}) {
    Root r;
    r.App.RunMode = mode;
    EXPECT_EQ(r.IsDebugMode(), want) << mode;
  }
}

TEST(CheckJWTAuth, RefusesAnEmptyKeyWhenEnabledAndAZeroExpiry) {
  struct Case {
    bool enable;
    std::string key;
    std::int64_t expired;
    bool ok;
  };
  // The third case shows that an empty key is accepted while tokens are disabled; the fifth
  // differs from it only in its expiry of 0 and is refused for that alone.
  for (const auto& c : std::vector<Case>{{true, "k", 7200, true},
                                         {true, "", 7200, false},
                                         {false, "", 7200, true},
                                         {true, "k", 0, false},
                                         {false, "", 0, false}}) {
    service::config::JWTAuthConf j;
    j.Enable = c.enable;
    j.SigningKey = c.key;
    j.Expired = c.expired;
    EXPECT_EQ(CheckJWTAuth(j).has_value(), c.ok) << c.enable << " '" << c.key << "' " << c.expired;
  }
}

}  // namespace
}  // namespace nb::internal::app::config
