// History queries of TDengine and Cassandra deployments through the running
// server: the built `core` on SQLite, PostgreSQL and MariaDB with local
// servers standing in for them: a REST server that records the SQL and
// answers canned JSON, a TCP server speaking CQL v4.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "service/entitys/user.h"
#include "service/reldb/typed.h"
#include "tests/support/core_http.h"
#include "tests/support/cql_fake.h"
#include "tests/support/taos_fake.h"

namespace {

namespace fs = std::filesystem;
namespace reldb = nb::service::reldb;
namespace entitys = nb::service::entitys;
namespace support = nb::tests::support;
using support::Obj;

const std::string kRow = "64a7f0c2e4b0a1b2c3d4e5f6";  // a row id of 24 characters

// The fake is a member, so it listens before SetUp runs and ExtraConfig can write its address into
// the server's config. Each test then posts to /data/query and compares both the reply and the SQL
// that reached the fake. The string parameter runs the whole suite once per relational database.
class TsdbTaos : public nb::tests::CoreHttpTest {
 protected:
  void SetUp() override {
    // the server runs at UTC+8, as the deployments these backends serve
    const char* tz = std::getenv("TZ");
    // The value is copied because the following setenv may invalidate the pointer that getenv
    // returned.
    if (tz) oldTz = tz;
    // This has to come before Start, so that the server begins with the zone. The +08:00 stamps
    // and the 57600s offset expected below depend on it.
    setenv("TZ", "Asia/Shanghai", 1);
    Start("tsq_taos");
    // A fatal assertion inside Start leaves only Start, so without this check Seed would run
    // against a server that isn't up.
    if (HasFatalFailure()) return;
    Seed();
  }
  void BeforeStart() override {
    ASSERT_TRUE(Db().CreateDB(project));
    root = "Bearer " + rootToken;
  }
  std::string ExtraConfig() override {
    // The two leading spaces are YAML nesting: they put TSDB beneath the parent key that the base
    // config has open.
    return "  TSDB: {DBType: tdengine, DBName: nbdb, Timeout: 5, TDengine: {DriverName: rest, Addr: \"" + taos.Addr() +
           "\"}}\n";
  }
  void TearDown() override {
    nb::tests::CoreHttpTest::TearDown();
    // An empty oldTz means TZ was not set at all, which differs from an empty TZ, hence the
    // unsetenv branch.
    if (oldTz) setenv("TZ", oldTz->c_str(), 1);
    else unsetenv("TZ");
  }
  void AfterStop() override {
    (void)Redis().Del({}, project + ":loginInfo", project + ":user", project + ":role", project + ":dept");
  }
  // The token is the whole header value, with its "Bearer " prefix, as root and u1 are stored.
  support::Reply Query(const std::string& items, const std::string& token) {
    return nb::tests::CoreHttpTest::Do("POST", "/data/query", items, "", {"Authorization: " + token});
  }
  void Seed() {
    // Table t1 declares the device tag "value", the field the history queries name. It must exist
    // before the row is inserted into it.
    auto def = nb::tests::CoreHttpTest::Do(
        "POST", "/t/schema",
        R"j({"id":"t1","title":"t1","function":["device"],"device":{"tags":[{"id":"value"}]},)j"
        R"j("schema":{"properties":{"name":{"type":"string"}}}})j",
        "", {"Authorization: " + root});
    ASSERT_EQ(def.status, 200) << def.body;
    reldb::Rows rows{Obj(R"j({"id":")j" + kRow + R"j(","name":"one"})j")};
    ASSERT_TRUE(Db().Insert({}, project, "t1", rows, {}));
    std::vector<entitys::User> u(2);
    u[0].ID = kRoot;
    u[0].Name = kRoot;
    u[1].ID = "u1";
    u[1].Name = "u1";
    // OnlyNode together with the selectRecord entry narrows u1 to the single row kRow of t1. The
    // queries sent with u1's token rely on this.
    u[1].OnlyNode = true;
    u[1].TableDataSetting =
        R"j([{"table":{"id":"t1","title":"t1"},"selectRecord":[{"id":")j" + kRow + R"j(","name":""}]}])j";
    ASSERT_TRUE(reldb::InsertAs(Db(), {}, project, u));
    u1 = "Bearer " + tokens.Of("u1", project);
  }
  // The statements sent since the last call.
  std::vector<std::string> Sent() {
    // The fake keeps its full list, and seen marks how much was already handed out. A test must
    // therefore call this between steps, or statements of an earlier step end up in the next
    // count.
    auto all = taos.Sql();
    std::vector<std::string> out(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    seen = all.size();
    return out;
  }

  support::TaosFake taos;
  std::optional<std::string> oldTz;
  std::size_t seen = 0;
  std::string root, u1;
};

TEST_P(TsdbTaos, HistoryQueriesAreWrittenInTDengineSQL) {
  // Takes the statements of the start-up, so that the next Sent holds the first query alone.
  auto start = Sent();
  ASSERT_FALSE(start.empty());
  EXPECT_EQ(start[0], "create database if not exists nbdb");

  const std::string from = "from `" + project + "`.`t1`";
  taos.On("select ts, `value` " + from,
          R"j({"code":0,"column_meta":[["ts","TIMESTAMP",8],["value","FLOAT",4]],"data":[["2023-05-04 10:20:30.123",1.23456]],"rows":1})j");
  auto one = Query(R"j([{"tableId":"t1","fields":["value"]}])j", root);
  ASSERT_EQ(one.status, 200) << one.body;
  // The time keeps its wall clock and gains the +08:00 offset, and 1.23456 comes back rounded to
  // three decimals as 1.235.
  EXPECT_EQ(one.body,
            R"j({"results":[{"series":[{"name":"t1","columns":["ts","value"],"values":[["2023-05-04T10:20:30.123+08:00",1.235]]}]}]})j");
  auto sql = Sent();
  ASSERT_EQ(sql.size(), 1u);
  // The runs of spaces are part of the exact comparison, so any change in how the statement is
  // assembled shows up here.
  EXPECT_EQ(sql[0], "select ts, `value` " + from + "       where value<> 'null'        ;");

  auto mean = Query(R"j([{"tableId":"t1","fields":["mean(value)"],"group":["time(1d)"],)j"
                    R"j("where":["time >= '2023-01-01 00:00:00'"]}])j",
                    root);
  ASSERT_EQ(mean.status, 200) << mean.body;
  sql = Sent();
  ASSERT_EQ(sql.size(), 1u);
  // Day windows must begin at local midnight. 00:00 at UTC+8 is 16:00 UTC of the day before, and
  // 16 h * 3600 = 57600 s.
  EXPECT_EQ(sql[0], "select  avg(`value`) " + from + "       where ts >= '2023-01-01 00:00:00' interval(1d,57600s)      ;");

  // a narrowed caller reads his own rows, by their whole ids
  auto mine = Query(R"j([{"tableId":"t1","andDataId":["other"]}])j", u1);
  ASSERT_EQ(mine.status, 200) << mine.body;
  sql = Sent();
  ASSERT_EQ(sql.size(), 1u);
  EXPECT_NE(sql[0].find(" where ( id IN ('" + kRow + "') ) "), std::string::npos) << sql[0];
  // Placed inside a pair of parentheses, this text would close the group and add an "or" branch
  // beside the row filter. The request has to be refused before any statement is sent.
  auto widened = Query(R"j([{"tableId":"t1","where":["1 = 1) or (1 = 1"]}])j", u1);
  EXPECT_EQ(widened.status, 400);
  EXPECT_EQ(widened.code(), 120170002);
  EXPECT_TRUE(Sent().empty());

  // Code 904, a missing database, counts as no data and gives an empty series with status 200,
  // unlike the 9730 further down, which fails the request.
  taos.On("select *", R"j({"code":904,"desc":"Database not exist"})j");
  auto gone = Query(R"j([{"tableId":"t1"}])j", root);
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(gone.body, R"j({"results":[{"series":[{"name":"t1","columns":[],"values":[]}]}]})j");
  Sent();

  // Quarters are sent as one statement each. 15 January to 1 July touches two of them, whose local
  // ends, 1 April and 1 July at 00:00, are 16:00 UTC on 31 March and 30 June.
  auto quarters = Query(R"j([{"tableId":"t1","fields":["max(value)"],"group":["time(1q)"],)j"
                        R"j("where":["time >= '2023-01-15 00:00:00'","time < '2023-07-01 00:00:00'"]}])j",
                        root);
  ASSERT_EQ(quarters.status, 200) << quarters.body;
  sql = Sent();
  ASSERT_EQ(sql.size(), 2u);
  EXPECT_NE(sql[0].find("ts < '2023-03-31T16:00:00Z'"), std::string::npos) << sql[0];
  EXPECT_NE(sql[1].find("ts < '2023-06-30T16:00:00Z'"), std::string::npos) << sql[1];

  // The same query also fits the answer registered at the start of the test, so the expected 400
  // needs the later registration to win.
  taos.On("select ts, `value`", R"j({"code":9730,"desc":"syntax error"})j");
  auto failed = Query(R"j([{"tableId":"t1","fields":["value"]}])j", root);
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.code(), 120170002);
}

INSTANTIATE_TEST_SUITE_P(Dialects, TsdbTaos, ::testing::Values("sqlite", "postgres", "mariadb"),
                         [](const auto& i) { return i.param; });

// The Cassandra road: the CQL fake with credentials, two pages of rows.
class TsdbCassandra : public TsdbTaos {
 protected:
  std::string ExtraConfig() override {
    return "  TSDB: {DBType: cassandra, DBName: ks, Timeout: 5, Cassandra: {Addrs: [\"" + cassandra.Addr() +
           "\"], Username: u, Password: pw}}\n";
  }
  // Statements other than the select on t1, such as USE, get a default reply. The lambda reads
  // project when a statement arrives, not when the member is built.
  support::CqlFake cassandra{[this](const support::CqlSeen& s) -> support::CqlReply {
    if (!s.query.starts_with("select * from \"s_" + project + "_t1\"")) return {};
    std::vector<std::vector<support::CqlBytes>> rows;
    // Three rows one minute apart: 1683166830123 ms is 02:20:30.123 UTC on 2023-05-04, or
    // 10:20:30.123 at UTC+8.
    for (int i = 0; i < 3; ++i)
      rows.push_back({support::CqlText(kRow), support::CqlBig(1'683'166'830'123 + 60'000 * i), support::CqlDouble(1.23456)});
    // The type codes are CQL v4's varchar, timestamp and double. Their order must match the cells
    // of each row, and a timestamp travels as an 8-byte count of milliseconds, which is why CqlBig
    // fits.
    return {.kind = support::CqlReply::Rows, .columns = {{"id", 0x0D}, {"time", 0x0B}, {"value", 0x07}}, .rows = rows};
  },
                              "u", "pw"};
};

TEST_P(TsdbCassandra, HistoryQueriesAreWrittenInCQL) {
  // With two rows to a page the three rows need two pages, and the reply must join them.
  cassandra.PageLimit(2);
  auto all = Query(R"j([{"tableId":"t1"}])j", root);
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(all.body, R"j({"results":[{"series":[{"columns":["id","time","value"],"values":[)j"
                      R"j([")j" + kRow + R"j(","2023-05-04T10:20:30.123+08:00",1.235],)j"
                      R"j([")j" + kRow + R"j(","2023-05-04T10:21:30.123+08:00",1.235],)j"
                      R"j([")j" + kRow + R"j(","2023-05-04T10:22:30.123+08:00",1.235]]}]}]})j");
  auto seen = cassandra.Seen();
  ASSERT_GE(seen.size(), 5u);
  // The explicit length 5 is needed because the text holds NUL bytes: an empty identity, then the
  // user, then the password, each of the last two after a NUL.
  EXPECT_EQ(seen[1].auth, std::string("\0u\0pw", 5));
  EXPECT_EQ(seen[2].query, "USE \"ks\"");
  auto queries = cassandra.Queries();
  ASSERT_EQ(queries.size(), 3u);  // USE and two pages
  EXPECT_EQ(queries[1], "select * from \"s_" + project + "_t1\"" + std::string(9, ' ') + ";");
  // The next page is fetched by sending the same text again.
  EXPECT_EQ(queries[2], queries[1]);
  // 0x0004 is QUORUM in the CQL protocol.
  EXPECT_EQ(seen.back().consistency, 0x0004);

  auto mine = Query(R"j([{"tableId":"t1","andDataId":["other"]}])j", u1);
  ASSERT_EQ(mine.status, 200) << mine.body;
  EXPECT_NE(cassandra.Queries().back().find(" where  id IN ( '" + kRow + "' ) "), std::string::npos)
      << cassandra.Queries().back();
  // The parentheses are balanced here, so it is the "or" that would reach past the caller's own
  // row.
  auto widened = Query(R"j([{"tableId":"t1","where":["id = 'x' or id = 'y'"]}])j", u1);
  EXPECT_EQ(widened.status, 400);
  EXPECT_EQ(widened.code(), 120170003);
}

INSTANTIATE_TEST_SUITE_P(Dialects, TsdbCassandra, ::testing::Values("sqlite", "postgres", "mariadb"),
                         [](const auto& i) { return i.param; });

// A start-up whose database cannot be made within Timeout ends with status 1.
TEST(TsdbTaosStartup, TimeoutZeroEndsTheStartup) {
  ASSERT_TRUE(support::Env("NB_REDIS_ADDR")) << "start the test servers";
  support::TaosFake taos;
  // The process id keeps test processes running at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("nb-taos-start-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string lines = "  TSDB: {DBType: tdengine, DBName: nbdb, Timeout: 0, TDengine: {DriverName: rest, Addr: \"" +
                            taos.Addr() + "\"}}\n  Server: {HTTP: {Host: 127.0.0.1, Port: " +
                            std::to_string(support::FreePort()) + "}, GRPC: {Host: 127.0.0.1, Port: " +
                            std::to_string(support::FreePort()) + "}}\n";
  // The unnamed stream is destroyed at the end of this statement, so the config is flushed and
  // closed before the server reads it.
  std::ofstream(dir / "config.yaml") << nb::internal::app::testing::LocalServersYaml(dir.string(), "core-taos-start",
                                                                                     lines);
  // If the server hangs, timeout ends it and exits with 124, which the check for status 1 tells
  // apart from a proper failed start.
  const std::string cmd = "cd '" + dir.string() + "' && timeout 60 " + nb::tests::CoreBin() + " -c config.yaml > core.log 2>&1";
  int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::ifstream in(dir / "core.log");
  std::string log((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(log.find("创建tdengine数据库 nbdb 错误,"), std::string::npos) << log;
  EXPECT_EQ(log.find("taos%40data"), std::string::npos) << "the address with its password is never logged";
  EXPECT_TRUE(taos.Sql().empty());
  fs::remove_all(dir);
}

}  // namespace
