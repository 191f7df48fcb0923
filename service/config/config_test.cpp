// Loading of the configuration: formats, folders, environment, wrapped
// values, decoding, the registry and the masked renderings.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "json/json.h"
#include "service/config/config.h"
#include "service/config/decrypt.h"
#include "service/config/loader.h"
#include "service/config/render.h"
#include "service/config/source.h"

namespace nb::service::config {
namespace {

namespace fs = std::filesystem;

// The shape of a service's root record: the kit settings under App and a key beside them.
struct TestRoot {
  Config App;
  std::string Backup;
  template <class F>
  void Fields(F&& f) {
    f("App", App);
    f("Backup", Backup);
  }
};

class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() /
            ("nb_config_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
             std::to_string(::getpid()));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& text) const {
    auto p = path_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    return p.string();
  }
  std::string path() const { return path_.string(); }

 private:
  fs::path path_;
};

// Sets environment variables for one test and removes them afterwards.
class EnvGuard {
 public:
  void Set(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    names_.push_back(name);
  }
  ~EnvGuard() {
    for (const auto& n : names_) ::unsetenv(n.c_str());
  }

 private:
  std::vector<std::string> names_;
};

errors::Result<TestRoot> DecodeFile(const std::string& path) {
  auto tree = LoadPath(path);
  NB_TRY(tree);
  TestRoot r;
  NB_TRY(Decode(*tree, r));
  return r;
}

// ---- formats ------------------------------------------------------------------

TEST(ConfigFormats, YamlJsonAndXmlLoadTheSameSettings) {
  TempDir dir;
  const std::string yaml = R"(App:
  ServerName: core
  Swagger: true
  Server:
    Metadata: {Zone: east}
    HTTP: {Host: 127.0.0.1, Port: 8080, Timeout: 30}
  Redis:
    Addrs: [a:1, b:2]
    PoolSize: -3
  Endpoints:
    - Host: 10.0.0.5
      Metadata: {Role: edge}
    - Host: 10.0.0.6
  TSDB:
    Influx2: {UseGZip: false, MaxRetries: 7}
Backup: /bk
)";
  const std::string js = R"({"App": {"ServerName": "core", "Swagger": true,
    "Server": {"Metadata": {"Zone": "east"}, "HTTP": {"Host": "127.0.0.1", "Port": 8080, "Timeout": 30}},
    "Redis": {"Addrs": ["a:1", "b:2"], "PoolSize": -3},
    "Endpoints": [{"Host": "10.0.0.5", "Metadata": {"Role": "edge"}}, {"Host": "10.0.0.6"}],
    "TSDB": {"Influx2": {"UseGZip": false, "MaxRetries": 7}}}, "Backup": "/bk"})";
  const std::string xml = R"(<config>
  <App>
    <ServerName>core</ServerName>
    <Swagger>true</Swagger>
    <Server>
      <Metadata Zone="east"/>
      <HTTP><Host>127.0.0.1</Host><Port>8080</Port><Timeout>30</Timeout></HTTP>
    </Server>
    <Redis><Addrs>a:1</Addrs><Addrs>b:2</Addrs><PoolSize>-3</PoolSize></Redis>
    <Endpoints Host="10.0.0.5"><Metadata><Role>edge</Role></Metadata></Endpoints>
    <Endpoints><Host>10.0.0.6</Host></Endpoints>
    <TSDB><Influx2><UseGZip>false</UseGZip><MaxRetries>7</MaxRetries></Influx2></TSDB>
  </App>
  <Backup>/bk</Backup>
</config>)";
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"config.yaml", yaml}, {"config.json", js}, {"config.xml", xml}}) {
    SCOPED_TRACE(name);
    auto r = DecodeFile(dir.Write(name, text));
    ASSERT_TRUE(r) << r.error().Error();
    const auto& a = r->App;
    EXPECT_EQ(a.ServerName, "core");
    EXPECT_TRUE(a.Swagger);
    EXPECT_EQ(a.Server.Metadata, (StrMap{{"Zone", "east"}}));
    EXPECT_EQ(a.Server.HTTP.Host, "127.0.0.1");
    EXPECT_EQ(a.Server.HTTP.Port, 8080);
    EXPECT_EQ(a.Server.HTTP.Timeout, 30u);
    EXPECT_EQ(a.Redis.Addrs, (StrList{"a:1", "b:2"}));
    EXPECT_EQ(a.Redis.PoolSize, -3);
    ASSERT_EQ(a.Endpoints.size(), 2u);
    EXPECT_EQ(a.Endpoints[0].Host, "10.0.0.5");
    EXPECT_EQ(a.Endpoints[0].Metadata, (StrMap{{"Role", "edge"}}));
    EXPECT_EQ(a.Endpoints[1].Host, "10.0.0.6");
    EXPECT_TRUE(a.Endpoints[1].Metadata.empty());
    EXPECT_EQ(a.TSDB.Influx2.UseGZip, std::optional<bool>(false));
    EXPECT_EQ(a.TSDB.Influx2.MaxRetries, std::optional<std::uint64_t>(7));
    EXPECT_FALSE(a.TSDB.Influx2.LogLevel.has_value());
    EXPECT_EQ(r->Backup, "/bk");
  }
}

TEST(ConfigFormats, OtherExtensionsFailTheLoad) {
  TempDir dir;
  for (const char* name : {"config.yml", "config.toml", "config.YAML", "config"}) {
    SCOPED_TRACE(name);
    TestRoot r;
    auto err = ScanFile(dir.Write(name, "App:\n  ServerName: core\n"), r);
    ASSERT_FALSE(err);
    EXPECT_TRUE(err.error().Error().starts_with("config local load err, ")) << err.error().Error();
    EXPECT_NE(err.error().Error().find(name), std::string::npos) << err.error().Error();
    EXPECT_EQ(r.App.ServerName, "");
  }
}

TEST(ConfigFormats, BrokenDocumentsAndMissingFilesFail) {
  TempDir dir;
  struct Case {
    std::string name, text;
  };
  for (const auto& c : std::vector<Case>{{"bad.yaml", "App: [unclosed\n"},
                                         {"bad.json", "{\"App\": "},
                                         {"bad.xml", "<config><App></config>"},
                                         {"list.yaml", "- a\n- b\n"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(LoadPath(dir.Write(c.name, c.text)));
  }
  TestRoot r;
  auto err = ScanFile(dir.path() + "/absent.yaml", r);
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().Error().starts_with("config local load err, open ")) << err.error().Error();
}

TEST(ConfigFormats, FolderLoadsEveryVisibleFileInNameOrder) {
  TempDir dir;
  dir.Write("a.yaml", "App:\n  ServerName: from-a\n  RunMode: release\n");
  dir.Write("b.json", R"({"App": {"ServerName": "from-b"}})");
  dir.Write(".hidden.yaml", "App: [broken\n");  // would fail the load if read
  dir.Write(".env.yml", "x: 1\n");              // extension not understood, but hidden
  dir.Write("sub/c.yml", "App: {ServerName: from-sub}\n");
  auto r = DecodeFile(dir.path());
  ASSERT_TRUE(r) << r.error().Error();
  EXPECT_EQ(r->App.ServerName, "from-b");
  EXPECT_EQ(r->App.RunMode, "release");

  dir.Write("c.yml", "x: 1\n");
  EXPECT_FALSE(LoadPath(dir.path()));
}

// ---- wrapped values -----------------------------------------------------------

TEST(ConfigDecrypt, ResolvesWrappedTexts) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{
           {"ENC(c2VjcmV0)", "secret"},
           {"ENC(cGFzcw==)", "pass"},
           {"ENC(cGFzc3c=)", "passw"},
           {"ENC()", ""},
           {"ENC(c2VjcmV0", "ENC(c2VjcmV0"},      // no closing parenthesis: stays
           {"enc(c2VjcmV0)", "enc(c2VjcmV0)"},    // the marker is upper case
           {"plain", "plain"},
           {"ENC(c2Vj!!!!cmV0)", "sec"},          // groups before the malformed one
           {"ENC(c2VjcmV)", "sec"},               // incomplete last group dropped
           {"ENC(!c2VjcmV0)", ""},
           {"ENC(cGFzcw==c2Vj)", "pass"},         // data after padding is malformed
           {"ENC(cA=A)", ""},
       }) {
    SCOPED_TRACE(c.in);
    auto out = DecryptConfig(json::Value(c.in));
    ASSERT_TRUE(out.is_string());
    EXPECT_EQ(out.get_string(), c.want);
  }
}

TEST(ConfigDecrypt, WalksListsAndMapsAndLeavesOtherKinds) {
  json::Value tree = json::Value::Object();
  tree["list"] = json::Value(json::Array{json::Value("ENC(YQ==)"), json::Value(std::int64_t{5})});
  tree["maps"] = json::Value(json::Array{json::Value(json::Map{{"k", json::Value("ENC(Yg==)")}})});
  tree["nested"]["ENC(Yw==)"] = json::Value("ENC(Yw==)");
  tree["flag"] = json::Value(true);
  tree["none"] = json::Value();
  auto out = DecryptConfig(tree);
  EXPECT_EQ(out["list"][0], json::Value("a"));
  EXPECT_EQ(out["list"][1], json::Value(std::int64_t{5}));
  EXPECT_EQ(out["maps"][0]["k"], json::Value("b"));
  EXPECT_EQ(*out["nested"].find("ENC(Yw==)"), json::Value("c"));  // keys unchanged
  EXPECT_EQ(out["flag"], json::Value(true));
  EXPECT_TRUE(out["none"].is_null());
}

// ---- decoding -----------------------------------------------------------------

TEST(ConfigDecode, TextsConvertToTheMembersType) {
  json::Value tree = json::Value::Object();
  auto& app = tree["app"];
  app["server"]["http"]["port"] = json::Value("8080");
  app["server"]["http"]["timeout"] = json::Value("30");
  app["swagger"] = json::Value("true");
  app["printconfig"] = json::Value("0");
  app["redis"]["addrs"] = json::Value("a:1,b:2,c:3");
  app["cors"]["allowOrigins"] = json::Value("");
  app["log"]["level"] = json::Value("5");
  app["tsdb"]["influx2"]["usegzip"] = json::Value("t");
  app["tsdb"]["influx2"]["loglevel"] = json::Value::NumberText("2");
  app["etcd"]["dialtimeout"] = json::Value::NumberText("3.0");
  app["server"]["http"]["maxcontentlength"] = json::Value::NumberText("9007199254740993");  // beyond a double
  app["api"]["SERVICES"]["user"]["metadata"]["Zone"] = json::Value(std::int64_t{7});
  TestRoot r;
  r.App.CORS.AllowOrigins = {"stale"};
  ASSERT_TRUE(Decode(tree, r));
  EXPECT_EQ(r.App.Server.HTTP.Port, 8080);
  EXPECT_EQ(r.App.Server.HTTP.Timeout, 30u);
  EXPECT_TRUE(r.App.Swagger);
  EXPECT_FALSE(r.App.PrintConfig);
  EXPECT_EQ(r.App.Redis.Addrs, (StrList{"a:1", "b:2", "c:3"}));
  EXPECT_TRUE(r.App.CORS.AllowOrigins.empty());
  EXPECT_EQ(r.App.Log.Level, 5);
  EXPECT_EQ(r.App.TSDB.Influx2.UseGZip, std::optional<bool>(true));
  EXPECT_EQ(r.App.TSDB.Influx2.LogLevel, std::optional<std::uint64_t>(2));
  EXPECT_EQ(r.App.Etcd.DialTimeout, 3);
  EXPECT_EQ(r.App.Server.HTTP.MaxContentLength, 9007199254740993);
  ASSERT_EQ(r.App.API.Services.count("user"), 1u);
  EXPECT_EQ(r.App.API.Services["user"].Metadata, (StrMap{{"Zone", "7"}}));  // map keys keep their spelling
}

TEST(ConfigDecode, UnconvertibleValuesFailWithTheKeyPath) {
  struct Case {
    std::string key, value, want;
  };
  for (const auto& c : std::vector<Case>{
           {"PoolSize", "abc", "cannot parse 'App.Redis.PoolSize' as int: \"abc\""},
           {"PoolSize", "12x", "cannot parse 'App.Redis.PoolSize' as int: \"12x\""},
           {"PoolSize", "1.5", "cannot parse 'App.Redis.PoolSize' as int: \"1.5\""},
           {"Password", "", ""},
       }) {
    SCOPED_TRACE(c.value);
    json::Value tree = json::Value::Object();
    tree["App"]["Redis"][c.key] = json::Value(c.value);
    TestRoot r;
    auto d = Decode(tree, r);
    if (c.want.empty()) {
      EXPECT_TRUE(d);
    } else {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().Error(), c.want);
    }
  }
  json::Value tree = json::Value::Object();
  tree["App"]["Server"]["HTTP"]["Timeout"] = json::Value("-1");
  TestRoot r;
  auto d = Decode(tree, r);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Error(), "cannot parse 'App.Server.HTTP.Timeout' as uint: \"-1\"");

  json::Value big = json::Value::Object();
  big["App"]["Log"]["Level"] = json::Value("4294967296");  // does not fit the int member
  EXPECT_FALSE(Decode(big, r));

  json::Value shape = json::Value::Object();
  shape["App"]["Redis"] = json::Value("text");
  d = Decode(shape, r);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Error(), "'App.Redis' expected a map, got string");
}

// ---- file, environment and the registry -------------------------------------------

TEST(ConfigScanFile, EnvironmentOverridesTheFileWhateverTheLetterCase) {
  TempDir dir;
  auto path = dir.Write("config.yaml", R"(App:
  ServerName: core
  RunMode: debug
  Redis:
    Password: from-file
    Addrs: [x:1]
  JWTAuth: {SigningKey: file-key, Expired: 60}
Backup: /file-bk
influx:
  host: 10.1.1.1
  port: 8086
  username: ENC(YWRtaW4=)
)");
  EnvGuard env;
  env.Set("app.redis.password", "ENC(ZW52LXNlY3JldA==)");  // env-secret
  env.Set("APP.SERVERNAME", "from-env");
  env.Set("App.Redis.Addrs", "a:6379,b:6379");
  env.Set("App.JWTAuth.SigningKey", "ENC(c2VjcmV0");       // no closing parenthesis
  env.Set("Backup", "/env-bk");
  const std::string extra = "NB_CFG_EXTRA_" + std::to_string(::getpid());
  env.Set(extra + ".Inner", "kept");

  TestRoot r;
  auto err = ScanFile(path, r);
  ASSERT_TRUE(err) << err.error().Error();
  EXPECT_EQ(r.App.ServerName, "from-env");
  EXPECT_EQ(r.App.RunMode, "debug");
  EXPECT_EQ(r.App.Redis.Password, "env-secret");
  EXPECT_EQ(r.App.Redis.Addrs, (StrList{"a:6379", "b:6379"}));
  EXPECT_EQ(r.App.JWTAuth.SigningKey, "ENC(c2VjcmV0");
  EXPECT_EQ(r.App.JWTAuth.Expired, 60);
  EXPECT_EQ(r.Backup, "/env-bk");

  // Keys outside the record stay readable by name, without letter case.
  EXPECT_EQ(GetString("influx.host"), "10.1.1.1");
  EXPECT_EQ(GetInt("INFLUX.Port"), 8086);
  EXPECT_EQ(GetString("Influx.UserName"), "admin");
  EXPECT_EQ(GetString("influx.password"), "");
  EXPECT_FALSE(IsSet("influx.password"));
  EXPECT_EQ(GetString(extra + ".inner"), "kept");
  EXPECT_EQ(GetString("app.redis.PASSWORD"), "env-secret");
}

TEST(ConfigScanFile, AnEnvironmentValueThatDoesNotConvertFailsTheDecode) {
  TempDir dir;
  auto path = dir.Write("config.json", R"({"App": {"ServerName": "core"}})");
  EnvGuard env;
  env.Set("App.Server.GRPC.Port", "grpc");
  // The bad value stays in the process's registry, so the load runs in a child process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TestRoot r;
        auto err = ScanFile(path, r);
        const std::string want = "config local decode err, cannot parse 'App.Server.GRPC.Port' as int: \"grpc\"";
        if (err) std::fputs("loaded\n", stderr);
        else std::fputs((err.error().Error() + "\n").c_str(), stderr);
        std::fflush(stderr);
        // _Exit skips destructors: the child's own folder goes now
        const int code = !err && err.error().Error() == want ? 0 : 2;
        std::error_code ec;
        fs::remove_all(dir.path(), ec);
        std::_Exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- masked renderings ------------------------------------------------------------

Config WithSecrets() {
  Config c;
  c.ServerName = "core";
  c.Etcd.Password = "etcd-pw";
  c.RelDB.MySQL.Password = "mysql-pw";
  c.RelDB.Postgres.Password = "pg-pw";
  c.Redis.Password = "redis-pw";
  c.MQ.MQTT.Password = "mqtt-pw";
  c.MQ.RabbitMQ.Password = "amqp-pw";
  c.TSDB.Influx.Password = "influx-pw";
  c.TSDB.Influx2.Password = "influx2-pw";
  c.TSDB.Influx2.Token = "influx2-token";
  c.TSDB.Cassandra.Password = "cass-pw";
  c.TSDB.TDengine.Addr = "http://root:taos-pw@127.0.0.1:6041";
  c.JWTAuth.SigningKey = "jwt-key";
  c.API.SK = "api-sk";
  c.FileServer.MinioConfig.SecretAccessKey = "minio-secret";
  c.Redis.Addrs = {"a:1", "b:2"};
  c.Server.Metadata = {{"k", "v"}};
  c.TSDB.Influx2.MaxRetries = 3;
  return c;
}

const std::vector<std::string> kSecretTexts = {"etcd-pw", "mysql-pw",      "pg-pw",   "redis-pw", "mqtt-pw",
                                               "amqp-pw", "influx-pw",     "influx2", "cass-pw",  "jwt-key",
                                               "api-sk",  "minio-secret", "taos-pw"};

TEST(ConfigRender, OneLineShowsNamesAndValuesWithSecretsMasked) {
  TestRoot r;
  r.App = WithSecrets();
  r.Backup = "/bk";
  auto line = RenderMasked(r);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_TRUE(line.starts_with("{App:{Version: ServerName:core RunMode: ")) << line;
  EXPECT_TRUE(line.ends_with(" Backup:/bk}")) << line;
  EXPECT_NE(line.find("Redis:{Type: Addrs:[a:1 b:2] Password:****** PoolSize:0}"), std::string::npos) << line;
  EXPECT_NE(line.find("Metadata:map[k:v]"), std::string::npos);
  EXPECT_NE(line.find("Addr:http://root:******@127.0.0.1:6041"), std::string::npos) << line;
  EXPECT_NE(line.find("MaxRetries:3 MaxIdleConns:<nil>"), std::string::npos);
  for (const auto& s : kSecretTexts) EXPECT_EQ(line.find(s), std::string::npos) << s;

  TestRoot empty;
  auto blank = RenderMasked(empty);
  EXPECT_EQ(blank.find(kMask), std::string::npos);
  EXPECT_NE(blank.find("SigningKey: "), std::string::npos);
}

TEST(ConfigRender, JsonHasFieldNamesAsKeysAndSecretsMasked) {
  TestRoot r;
  r.App = WithSecrets();
  auto text = MarshalMasked(r);
  ASSERT_TRUE(text);
  for (const auto& s : kSecretTexts) EXPECT_EQ(text->find(s), std::string::npos) << s;
  auto v = json::Parse(*text);
  ASSERT_TRUE(v) << *text;
  json::Value app = (*v)["App"];
  EXPECT_EQ(app["ServerName"].get_string(), "core");
  EXPECT_EQ(app["Redis"]["Password"].get_string(), kMask);
  EXPECT_EQ(app["TSDB"]["Influx2"]["Token"].get_string(), kMask);
  EXPECT_EQ(app["Etcd"]["Username"].get_string(), "");
  EXPECT_TRUE(app["TSDB"]["Influx2"].contains("UseGZip"));
  EXPECT_TRUE(app["TSDB"]["Influx2"]["UseGZip"].is_null());
  EXPECT_EQ(app["TSDB"]["Influx2"]["MaxRetries"].get_number(), 3.0);
  EXPECT_EQ(app["Server"]["Metadata"]["k"].get_string(), "v");
  EXPECT_TRUE(text->starts_with(R"({"App":{"Version":"","ServerName":"core",)")) << *text;
}

}  // namespace
}  // namespace nb::service::config
