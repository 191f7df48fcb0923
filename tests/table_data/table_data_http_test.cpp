// The row reads through the running server: the built `core` on SQLite,
// PostgreSQL and MariaDB, reached with a real HTTP client. Definitions are
// made through the definition routes, rows, users and realtime values are
// written straight into the store and Redis the server reads.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/app/local_servers_for_test.h"
#include "json/json.h"
#include "service/entitys/user.h"
#include "service/init/auther/auther.h"
#include "service/redisdb/redisdb.h"
#include "service/reldb/client.h"
#include "service/reldb/dialect.h"
#include "service/reldb/typed.h"

namespace {

namespace fs = std::filesystem;
namespace reldb = nb::service::reldb;
namespace config = nb::service::config;
namespace json = nb::json;
using Clock = std::chrono::steady_clock;

const char* Env(const char* n) {
  const char* v = std::getenv(n);
  return v && *v ? v : nullptr;
}

int FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

struct Reply {
  long status = 0;
  std::string body;
  std::string count;     // header "count"
  std::string location;  // header "Location"
  json::Value json() const {
    auto v = json::Parse(body);
    return v ? *v : json::Value();
  }
  std::int64_t code() const { return json()["code"].get_int().value_or(0); }
  std::string message() const { return json()["message"].get_string().value_or(""); }
};

size_t OnBody(char* p, size_t n, size_t m, void* out) {
  static_cast<std::string*>(out)->append(p, n * m);
  return n * m;
}

size_t OnHeader(char* p, size_t n, size_t m, void* out) {
  std::string line(p, n * m);
  auto* r = static_cast<Reply*>(out);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    if (name == "count") r->count = value;
    if (name == "location") r->location = value;
  }
  return n * m;
}

Reply Call(const std::string& method, const std::string& url, const std::string& body,
           const std::vector<std::string>& headers) {
  Reply r;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (!body.empty()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
  for (const auto& x : headers) list = curl_slist_append(list, x.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &r);
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(h);
  return r;
}

std::string Escape(const std::string& s) {
  CURL* h = curl_easy_init();
  char* e = curl_easy_escape(h, s.c_str(), static_cast<int>(s.size()));
  std::string out(e);
  curl_free(e);
  curl_easy_cleanup(h);
  return out;
}

struct Core {
  pid_t pid = -1;
  fs::path log;
  void Start(const fs::path& dir, const fs::path& conf) {
    log = dir / "core.log";
    pid = fork();
    if (pid == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      if (chdir(dir.c_str()) != 0) _exit(127);
      execl(NB_CORE_BIN, NB_CORE_BIN, "-c", conf.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  std::string Output() const {
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void Stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~Core() { Stop(); }
};

json::Map Obj(const std::string& text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v && v->if_map()) << text;
  return v && v->if_map() ? *v->if_map() : json::Map{};
}

class RowsHttp : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    for (const char* need : {"NB_REDIS_ADDR", "NB_ETCD_ENDPOINT", "NB_MQTT_ADDR"})
      ASSERT_TRUE(Env(need)) << need << " is not set: start the test servers";
    const std::string d = GetParam();
    project = "trd_" + d + "_" + std::to_string(getpid());
    dir = fs::temp_directory_path() / ("nb-trows-" + project);
    fs::remove_all(dir);
    fs::create_directories(dir);
    int port = FreePort();
    base = "http://127.0.0.1:" + std::to_string(port) + "/core";

    config::RelDBConf db;
    std::string reldbLine;
    if (d == "sqlite") {
      reldbLine = "  RelDB: {DBType: sqlite3, Sqlite3: {Path: " + (dir / "core.db").string() + "}}\n";
      db.DBType = "sqlite3";
      db.Sqlite3.Path = (dir / "core.db").string();
    } else if (d == "postgres") {
      ASSERT_TRUE(Env("NB_PG_HOST") && Env("NB_PG_PORT")) << "PostgreSQL is not configured (NB_PG_HOST, NB_PG_PORT)";
      std::string user = Env("NB_PG_USER") ? Env("NB_PG_USER") : "postgres";
      reldbLine = std::string("  RelDB: {DBType: postgres, Postgres: {Host: ") + Env("NB_PG_HOST") +
                  ", Port: " + Env("NB_PG_PORT") + ", User: " + user + ", DBName: postgres, SSLMode: disable}}\n";
      db.DBType = "postgres";
      db.Postgres.Host = Env("NB_PG_HOST");
      db.Postgres.Port = std::atoi(Env("NB_PG_PORT"));
      db.Postgres.User = user;
      db.Postgres.DBName = "postgres";
      db.Postgres.SSLMode = "disable";
    } else {
      ASSERT_TRUE(Env("NB_MYSQL_HOST") && Env("NB_MYSQL_PORT")) << "MariaDB is not configured (NB_MYSQL_HOST, NB_MYSQL_PORT)";
      std::string user = Env("NB_MYSQL_USER") ? Env("NB_MYSQL_USER") : "root";
      std::string pass = Env("NB_MYSQL_PASSWORD") ? Env("NB_MYSQL_PASSWORD") : "";
      reldbLine = std::string("  RelDB: {DBType: mysql, MySQL: {Host: ") + Env("NB_MYSQL_HOST") + ", Port: " +
                  Env("NB_MYSQL_PORT") + ", User: " + user + ", Password: \"" + pass +
                  "\", Parameters: \"charset=utf8mb4\"}}\n";
      db.DBType = "mysql";
      db.MySQL.Host = Env("NB_MYSQL_HOST");
      db.MySQL.Port = std::atoi(Env("NB_MYSQL_PORT"));
      db.MySQL.User = user;
      db.MySQL.Password = pass;
      db.MySQL.Parameters = "charset=utf8mb4";
    }
    db.MaxOpenConns = 2;
    db.MaxIdleConns = 1;
    db.LogLevel = 1;
    auto store = reldb::NewDB(db);
    ASSERT_TRUE(store) << store.error().Error();
    this->store = store->first;
    store_cleanup = store->second;
    (void)this->store->DropDB(project);
    ASSERT_TRUE(this->store->CreateDB(project));

    std::string extra = reldbLine + "  Server: {HTTP: {Host: 127.0.0.1, Port: " + std::to_string(port) +
                        "}, GRPC: {Host: 127.0.0.1, Port: " + std::to_string(FreePort()) + "}}\n" +
                        "  Root: {UserName: " + kRoot + "}\n";
    std::ofstream(dir / "config.yaml") << nb::internal::app::testing::LocalServersYaml(dir.string(), "core-trows", extra);

    config::RedisConf rc;
    rc.Addrs = {Env("NB_REDIS_ADDR")};
    auto r = nb::service::redisdb::NewRedisDB(rc);
    ASSERT_TRUE(r) << r.error().Error();
    redis = r->first;
    redis_cleanup = r->second;
    config::JWTAuthConf jc;
    jc.Enable = true;
    jc.SigningMethod = "HS256";
    jc.SigningKey = "test-signing-key";
    jc.Expired = 7200;
    jc.RedisPrefix = "t";
    auto a = nb::service::init::auther::NewAuth(redis, jc);
    ASSERT_TRUE(a) << a.error().Error();
    auther = *a;
    rootToken = Token(kRoot);

    // users: the root, a plain user (narrowed) and a creator
    std::vector<nb::service::entitys::User> users(3);
    users[0].ID = kRoot;
    users[0].Name = kRoot;
    users[1].ID = "u2";
    users[1].Name = "plain";
    users[2].ID = "u1";
    users[2].Name = "Ann";
    for (auto& u : users) u.Password = "stored-hash-secret";
    ASSERT_TRUE(reldb::InsertAs(*this->store, {}, project, users));

    core.Start(dir, dir / "config.yaml");
    auto end = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < end && Call("GET", base + "/time", "", {}).status != 200)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(Call("GET", base + "/time", "", {}).status, 200) << core.Output();
  }

  void TearDown() override {
    core.Stop();
    if (HasFailure()) std::cerr << core.Output().substr(0, 20000);
    for (const auto& k : redisKeys) (void)redis->Del({}, k);
    if (store) (void)store->DropDB(project);
    if (store_cleanup) store_cleanup();
    if (redis_cleanup) redis_cleanup();
    fs::remove_all(dir);
  }

  std::string Token(const std::string& user, const std::string& of = "") {
    auto t = auther->GenerateToken({}, nb::service::pkg::auth::Custom{std::string(nb::service::pkg::auth::kTokenTypeProject)},
                                   of.empty() ? project : of, user);
    EXPECT_TRUE(t);
    return t ? (*t)->GetAccessToken() : "";
  }
  Reply Do(const std::string& method, const std::string& path, const std::string& token, const std::string& body = "") {
    std::vector<std::string> headers{"x-request-project: " + project};
    if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
    return Call(method, base + path, body, headers);
  }
  Reply List(const std::string& table, const std::string& query, const std::string& token, std::string extra = "") {
    std::string path = "/t/" + table + "/d";
    std::string q = query.empty() ? "" : "query=" + Escape(query);
    if (!extra.empty()) q += (q.empty() ? "" : "&") + extra;
    return Do("GET", path + (q.empty() ? "" : "?" + q), token);
  }
  void Define(const std::string& body) {
    auto r = Do("POST", "/t/schema", rootToken, body);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  void AddRows(const std::string& table, const std::vector<std::string>& docs) {
    reldb::Rows rows;
    for (const auto& d : docs) rows.push_back(Obj(d));
    auto r = store->Insert({}, project, table, rows, {});
    ASSERT_TRUE(r) << r.error().Error();
  }

  static constexpr const char* kRoot = "rootadmin";
  std::string project, base, rootToken;
  fs::path dir;
  std::shared_ptr<reldb::DBClient> store;
  std::function<void()> store_cleanup, redis_cleanup;
  std::shared_ptr<nb::service::redisdb::Client> redis;
  std::shared_ptr<nb::service::pkg::auth::Auther> auther;
  std::vector<std::string> redisKeys;
  Core core;
};

TEST_P(RowsHttp, RootListsDecoratedRowsAndArchivedOnes) {
  Define(R"({"id":"pumps","title":"泵","showField":"name","schema":{"properties":{"name":{"type":"string"},
            "site":{"type":"string"}}}})");
  AddRows("pumps", {R"({"id":"r1","name":"a","site":"x"})"});
  auto r = List("pumps", R"({"withCount":true})", rootToken);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.count, "1");
  auto row = r.json()[0];
  EXPECT_EQ(row["_table"].get_string().value_or(""), "pumps") << r.body;
  EXPECT_EQ(json::Marshal(row["_label"]).value_or(""), R"({"name":"a"})") << r.body;
  EXPECT_EQ(json::Marshal(row["_parent"]).value_or(""), "[]") << r.body;
  EXPECT_EQ(json::Marshal(row["_department"]).value_or(""), "{}") << r.body;
  EXPECT_EQ(json::Marshal(row["_deptTableAndField"]).value_or(""), "{}") << r.body;
  EXPECT_EQ(row["editPermission"], json::Value(true)) << r.body;
  EXPECT_EQ(row["deletePermission"], json::Value(true)) << r.body;
  EXPECT_FALSE(row.contains("name")) << "the label field is answered only under _label: " << r.body;

  // the archive table of the same work table
  ASSERT_TRUE(store->UpdateTable({}, project, "pumps_@archive",
                                 {nb::service::entitys::Column{.name = "id", .json_key = "id"},
                                  nb::service::entitys::Column{.name = "name", .json_key = "name"}}));
  AddRows("pumps_@archive", {R"({"id":"old1","name":"gone"})", R"({"id":"old2","name":"gone too"})"});
  auto archived = List("pumps", R"({"withCount":true})", rootToken, "archive=true");
  ASSERT_EQ(archived.status, 200) << archived.body;
  EXPECT_EQ(archived.count, "2") << archived.body;
  EXPECT_EQ(archived.json()[0]["_table"].get_string().value_or(""), "pumps") << archived.body;
  auto notArchive = List("pumps", R"({"withCount":true})", rootToken, "archive=True");
  EXPECT_EQ(notArchive.count, "1") << "only the exact text true addresses the archive";
}

TEST_P(RowsHttp, RefusalsOfTheListRoute) {
  Define(R"({"id":"pumps","title":"泵","schema":{"properties":{"name":{"type":"string"}}}})");
  struct Case {
    const char* what;
    Reply got;
    long status;
    std::int64_t code;
    std::string message;
  } cases[] = {
      {"unknown table", List("nosuch", "", rootToken), 400, 120010007, "表ID[nosuch]不存在"},
      {"bad query before the token", Do("GET", "/t/pumps/d?query=%7Bbad", ""), 400, 400, ""},
      {"no token", List("pumps", "", ""), 401, 100010002, ""},
      {"bad built-in time", List("pumps", R"({"filter":{"createTime":{"$gte":"xx"}}})", rootToken), 400, 120050006, ""},
      {"bad table escape", Do("GET", "/t/pu%25zzmps/d", rootToken), 400, 400, ""},
      {"deep query", List("pumps", std::string(600, '[') + std::string(600, ']'), rootToken), 400, 400, ""},
      {"foreign project token", List("pumps", "", Token(kRoot, "elsewhere")), 401, 100010005, ""},
      {"forged token", List("pumps", "", rootToken.substr(0, rootToken.size() - 3) + "abc"), 401, 0, ""},
      {"foreign token on a row", Do("GET", "/t/pumps/d/x", Token(kRoot, "elsewhere")), 401, 100010005, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.status, c.status) << c.what << ": " << c.got.body;
    if (c.code) {
      EXPECT_EQ(c.got.code(), c.code) << c.what << ": " << c.got.body;
    }
    if (!c.message.empty()) {
      EXPECT_EQ(c.got.message(), c.message) << c.what;
    }
    EXPECT_EQ(c.got.count, "") << c.what << ": a failure has no count";
  }
  auto badProject = Call("GET", base + "/t/pumps/d", "", {"x-request-project: a;drop", "Authorization: Bearer " + rootToken});
  EXPECT_EQ(badProject.status, 400) << badProject.body;
  // names that reach SQL as identifiers are quoted or left out
  for (const char* q : {R"({"groupBy":{"a\" FROM x; --":"$name"},"groupFields":{"n":{"$sum":1}}})",
                        R"({"project":{"name\" FROM x; --":1}})", R"({"groupBy":{"g":"$name\"--"}})"}) {
    auto got = List("pumps", q, rootToken);
    EXPECT_NE(got.status, 500) << q << ": " << got.body;
    EXPECT_NE(got.status, 0) << q;
  }
  EXPECT_EQ(List("pumps", R"({"withCount":true})", rootToken).status, 200);
}

TEST_P(RowsHttp, RelationAndCreatorConditionsReadRecordsWithoutPasswords) {
  Define(R"({"id":"sites","title":"站","showField":"name","schema":{"properties":{"name":{"type":"string"}}}})");
  Define(R"({"id":"pumps","title":"泵","schema":{"properties":{"name":{"type":"string"},"creator":{"type":"string"},
            "rel":{"type":"object","relate":{"id":"sites","relateName":"name"}},
            "owner":{"type":"object","relateTo":"User"}}}})");
  AddRows("sites", {R"({"id":"a","name":"North"})", R"({"id":"b","name":"South"})"});
  AddRows("pumps", {R"({"id":"p1","name":"one","rel":"a","creator":"u1","owner":"u1"})",
                    R"({"id":"p2","name":"two","rel":"b","creator":"u2","owner":"u2"})"});
  auto r = List("pumps", R"({"filter":{"relId":"a"},"withCount":true})", rootToken);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.count, "1") << r.body;
  auto rel = r.json()[0]["rel"];
  EXPECT_EQ(rel["id"].get_string().value_or(""), "a") << r.body;
  EXPECT_EQ(rel["name"].get_string().value_or(""), "North") << r.body;

  auto c = List("pumps", R"({"filter":{"creatorId":"u1"},"project":{"owner":1}})", rootToken);
  ASSERT_EQ(c.status, 200) << c.body;
  ASSERT_EQ(c.json().size(), 1u) << c.body;
  auto creator = c.json()[0]["creator"];
  EXPECT_EQ(creator["id"].get_string().value_or(""), "u1") << c.body;
  EXPECT_EQ(creator["name"].get_string().value_or(""), "Ann") << c.body;
  EXPECT_EQ(c.body.find("password"), std::string::npos) << c.body;
  EXPECT_EQ(c.body.find("secret"), std::string::npos) << c.body;

  // SQL text in values and keys is a value or a quoted name: it matches
  // nothing, names no column, or (a sort) is left out; the table stays
  struct Hostile {
    const char* query;
    long status;
    const char* count;
  } hostile[] = {
      {R"({"filter":{"name":"one' OR '1'='1"},"withCount":true})", 200, "0"},
      {R"({"filter":{"name\" OR 1=1 --":"x"},"withCount":true})", 400, ""},
      {R"({"filter":{"relId":"a' OR 1=1 --"},"withCount":true})", 200, "0"},
      {R"({"sort":{"name; DROP TABLE pumps":1},"withCount":true})", 200, "2"},
  };
  for (const auto& h : hostile) {
    auto got = List("pumps", h.query, rootToken);
    EXPECT_EQ(got.status, h.status) << h.query << ": " << got.body;
    EXPECT_EQ(got.count, h.count) << h.query << ": " << got.body;
  }
  EXPECT_EQ(List("pumps", R"({"withCount":true})", rootToken).count, "2") << "the table is still there";
}

TEST_P(RowsHttp, NarrowedCallersAndFocusSeeOnlyWhatTheyMay) {
  Define(R"({"id":"pumps","title":"泵","function":["device"],"schema":{"properties":{"name":{"type":"string"}}}})");
  AddRows("pumps", {R"({"id":"p1","name":"one"})", R"({"id":"p2","name":"two"})"});
  // the plain user's context, without a visible-row scope for the table
  std::string key = project + ":loginInfo";
  redisKeys.push_back(key);
  ASSERT_FALSE(redis->HSet({}, key, "u2", R"({"id":"u2","roles":[],"nodeInUser":[{"tableId":"other","all":true}]})").Err());
  auto none = List("pumps", R"({"withCount":true})", Token("u2"));
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.body, "[]");
  EXPECT_EQ(none.count, "0");
  auto one = Do("GET", "/t/pumps/d/p1", Token("u2"));
  EXPECT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.body, "{}");

  // a scope naming one row
  ASSERT_FALSE(
      redis->HSet({}, key, "u2", R"({"id":"u2","roles":[],"nodeInUser":[{"tableId":"pumps","data":["p2"]}]})").Err());
  auto some = List("pumps", R"({"withCount":true})", Token("u2"));
  ASSERT_EQ(some.status, 200) << some.body;
  EXPECT_EQ(some.count, "1") << some.body;
  EXPECT_EQ(some.json()[0]["id"].get_string().value_or(""), "p2") << some.body;

  auto focus = List("pumps", R"({"filter":{"focus":true},"withCount":true})", rootToken);
  ASSERT_EQ(focus.status, 200) << focus.body;
  EXPECT_EQ(focus.body, "[]");
  EXPECT_EQ(focus.count, "0");
}

TEST_P(RowsHttp, RealtimeAggregatesPerGroup) {
  Define(R"({"id":"pumps","title":"泵","schema":{"properties":{"name":{"type":"string"},"site":{"type":"string"}}}})");
  AddRows("pumps", {R"({"id":"r1","site":"x"})", R"({"id":"r2","site":"x"})", R"({"id":"r3","site":"y|z"})"});
  for (const auto& [row, value] : {std::pair{"r1", "1.23456"}, std::pair{"r2", "2"}}) {
    std::string key = project + ":pumps:" + row + ":data";
    redisKeys.push_back(key);
    ASSERT_FALSE(redis->HSet({}, key, "temp", std::string(R"({"value":)") + value + "}").Err());
  }
  auto r = List("pumps", R"({"groupBy":{"s":"$site"},"groupFields":{"t":{"$avg":"$param-temp"},"m":{"$max":"$param-temp"}},"withCount":true})",
                rootToken);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.count, "3") << "the count is the rows read: " << r.body;
  std::map<std::string, std::string> got;
  json::Value groups = r.json();
  for (std::size_t i = 0; i < groups.size(); ++i)
    if (const json::Value& g = groups[i]; true) got[g["s"].get_string().value_or("?")] = json::Marshal(g).value_or("");
  EXPECT_EQ(got["x"], R"({"m":2,"s":"x","t":1.617})") << r.body;
  EXPECT_EQ(got["y|z"], R"({"m":0,"s":"y|z","t":0})") << "a group without values: " << r.body;
}

TEST_P(RowsHttp, SingleRowReadAndArchiveRedirect) {
  Define(R"({"id":"pumps","title":"泵","showField":"name","schema":{"properties":{"name":{"type":"string"}}}})");
  AddRows("pumps", {R"({"id":"r1","name":"a"})"});
  auto r = Do("GET", "/t/pumps/d/r1", rootToken);
  ASSERT_EQ(r.status, 200) << r.body;
  auto row = r.json();
  EXPECT_EQ(row["name"].get_string().value_or(""), "a") << r.body;
  EXPECT_EQ(json::Marshal(row["_label"]).value_or(""), R"({"name":"a"})") << r.body;
  EXPECT_EQ(json::Marshal(row["_settings"]).value_or(""), "{}") << r.body;
  EXPECT_FALSE(row.contains("_parent")) << r.body;
  auto unknown = Do("GET", "/t/pumps/d/nope", rootToken);
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, "{}");

  // a table served by a data interface that cannot be reached
  Define(R"({"id":"remote","title":"远","dataSource":{"get":"g1","getMany":"gm1","count":"c1"},
            "schema":{"properties":{"name":{"type":"string"}}}})");
  auto remoteOne = Do("GET", "/t/remote/d/x", rootToken);
  EXPECT_EQ(remoteOne.status, 200) << remoteOne.body;
  EXPECT_EQ(remoteOne.body, "{}");
  auto remoteList = List("remote", R"({"withCount":true})", rootToken);
  EXPECT_EQ(remoteList.status, 200) << remoteList.body;
  EXPECT_EQ(remoteList.body, "[]");
  EXPECT_EQ(remoteList.count, "0");

  auto redirect = Do("GET", "/t/pumps/d/archive?query=q", "");
  EXPECT_EQ(redirect.status, 302) << redirect.body;
  EXPECT_EQ(redirect.location, "/rest/core/t/pumps/d?archive=true&query=q");
  auto hostile = Do("GET", "/t/pumps/d/archive?query=" + Escape("a\r\nSet-Cookie: x=1"), "");
  EXPECT_EQ(hostile.status, 302);
  EXPECT_EQ(hostile.location.find('\r'), std::string::npos);
  EXPECT_EQ(hostile.location, "/rest/core/t/pumps/d?archive=true&query=a%0D%0ASet-Cookie%3A%20x%3D1");
}

INSTANTIATE_TEST_SUITE_P(Dialects, RowsHttp, ::testing::Values("sqlite", "postgres", "mariadb"));

}  // namespace
