/*
 * Checks how rows become line protocol text and UDP datagrams, how /query answers are read, which
 * backend NewTSDB picks, and how the client behaves against a running InfluxDB. The first tests
 * are pure and need no server. The InfluxServer fixture and the UDP tests need NB_INFLUX_URL and
 * fail without it. R builds rows with one fixed time, so the expected texts can spell that time
 * out. The fixture gives each process its own database names and drops them before and after a
 * test.
 */
#include "service/tsdb/influx.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <thread>

#include "service/tsdb/tsdb.h"
#include "tests/support/eventually.h"

namespace nb::service::tsdb {
namespace {

// Builds a row of table "t" at a fixed instant. The nanosecond count is a whole number of
// milliseconds, so it appears in a line as 1682899200123 with nothing lost, and in an answer as
// 2023-05-01T00:00:00.123Z.
Row R(std::map<std::string, std::string> tags, std::map<std::string, json::Value> fields) {
  Row r;
  r.TableName = "t";
  r.Ts = json::Time::FromUnixNano(1'682'899'200'123'000'000LL);
  r.Tags = std::move(tags);
  r.Fields = std::move(fields);
  return r;
}

TEST(InfluxLine, PointsAreEscapedAndRefusedAsTheProtocolNeeds) {
  struct Case {
    const char* name;
    std::string measurement;
    Row row;
    std::string want;  // "" : refused
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Fields are held in a sorted map, so the first case expects b, f, i, s whatever order they were
  // given in. An integer carries the suffix i (3i) while the double 2.0 is written as a bare 2;
  // that suffix is what keeps the two kinds apart in InfluxDB.
  std::vector<Case> cases = {
      {"kinds", "p_T", R({{"id", "R"}}, {{"f", 1.5}, {"i", json::Value(std::int64_t{3})}, {"b", true}, {"s", "x"}}),
       "p_T,id=R b=true,f=1.5,i=3i,s=\"x\" 1682899200123"},
      {"escapes", "a b,c", R({{"k=1", "v 1,x"}}, {{"f k", "say \"hi\" \\"}}),
       "a\\ b\\,c,k\\=1=v\\ 1\\,x f\\ k=\"say \\\"hi\\\" \\\\\" 1682899200123"},
      {"empty tag value left out", "m", R({{"id", "R"}, {"dept", ""}}, {{"f", 2.0}}), "m,id=R f=2 1682899200123"},
      {"no fields", "m", R({{"id", "R"}}, {}), ""},
      {"empty field key", "m", R({}, {{"", 1.0}}), ""},
      {"empty tag key", "m", R({{"", "v"}}, {{"f", 1.0}}), ""},
      {"NaN", "m", R({}, {{"f", nan}}), ""},
      {"object", "m", R({}, {{"f", json::Value(json::Map{})}}), ""},
      {"empty measurement", "", R({}, {{"f", 1.0}}), ""},
  };
  for (const auto& c : cases) {
    auto got = LinePoint(c.measurement, c.row);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Error();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

TEST(InfluxLine, DatagramsHoldWholeLines) {
  // With 512 bytes to a datagram, a and b fit together (200 + 1 for the newline + 200 = 401).
  // Adding c would make 602, so c starts a new datagram. The 600 bytes of d fit nowhere and travel
  // alone, and e does not join a datagram that is already too long.
  std::vector<std::string> lines = {std::string(200, 'a'), std::string(200, 'b'), std::string(200, 'c'),
                                    std::string(600, 'd'), "e"};
  auto d = Datagrams(lines, 512);
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d[0], lines[0] + "\n" + lines[1]);
  EXPECT_EQ(d[1], lines[2]);
  EXPECT_EQ(d[2], lines[3]);  // longer than a datagram: alone
  EXPECT_EQ(d[3], "e");
}

TEST(InfluxAnswer, NumbersStayTextsAndErrorsFailTheCall) {
  // The value has 18 significant digits, more than a double can hold, so it survives only if the
  // parser keeps the number's text. The second statement has no series but must still count as a
  // result.
  auto ok = ParseQueryAnswer(
      200, R"({"results":[{"statement_id":0,"series":[{"name":"p_T","tags":{"id":"R"},"columns":["time","t1"],
      "values":[["2023-05-01T00:00:00Z",1.23456789012345678]]}]},{"statement_id":1}]})");
  ASSERT_TRUE(ok) << ok.error().Error();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[1].StatementID, 1);
  ASSERT_EQ((*ok)[0].Series.size(), 1u);
  const auto& s = (*ok)[0].Series[0];
  EXPECT_EQ(s.Tags.at("id"), "R");
  // The pointer is null for any kind but a number kept as text, so it is asserted before the next
  // line reads through it.
  ASSERT_NE(s.Values[0][1].if_number_text(), nullptr);
  EXPECT_EQ(*s.Values[0][1].if_number_text(), "1.23456789012345678");
  // Marshalling must give back the same digits and the same key order as the answer had.
  auto text = json::Marshal(s);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"name":"p_T","tags":{"id":"R"},"columns":["time","t1"],"values":[["2023-05-01T00:00:00Z",1.23456789012345678]]})");

  // Both levels carry an error here; the answer's own, "x", must win over the statement's "y".
  auto own = ParseQueryAnswer(400, R"({"error":"error parsing query: x","results":[{"error":"y"}]})");
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().Error(), "error parsing query: x");
  // One failing statement fails the whole call, even though statement 0 went well.
  auto second = ParseQueryAnswer(200, R"({"results":[{"statement_id":0},{"statement_id":1,"error":"bad two"}]})");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Error(), "bad two");
  EXPECT_FALSE(ParseQueryAnswer(502, "<html>bad gateway</html>"));
}

TEST(TSDBSelection, TypesMaxConnAndPlaceholder) {
  config::TSDBConf c;
  c.MaxConn = -1;
  auto neg = NewTSDB(c);
  ASSERT_FALSE(neg);
  EXPECT_NE(neg.error().Error().find("MaxConn"), std::string::npos);

  // TDengine refuses a connector other than REST before it connects.
  for (const char* t : {"tdengine", "TDengine"}) {
    // A fresh config drops the MaxConn of -1 left from the check above, so that the refusal comes
    // from the driver name.
    c = {};
    c.DBType = t;
    c.TDengine.DriverName = "ws";
    auto r = NewTSDB(c);
    ASSERT_FALSE(r) << t;
    EXPECT_TRUE(r.error().Error().starts_with("创建tdengine客户端错误,")) << r.error().Error();
  }
  // A filled constructor table entry gets the section with MaxConn 0 read as 1.
  std::int64_t seen = -1;
  // The constructor table is shared by the whole process, so the real entry is kept here and put
  // back below. The replacement captures a local by reference and must not outlive this test.
  auto kept = Backends()["TDENGINE"];
  Backends()["TDENGINE"] = [&](const config::TSDBConf& got) -> Built {
    seen = got.MaxConn;
    return std::pair<std::shared_ptr<TSDB>, Cleanup>{std::make_shared<Influx2>(""), [] {}};
  };
  c = {};
  c.DBType = "tdengine";
  // An EXPECT rather than an ASSERT: a failure must not return before the table entry is restored.
  EXPECT_TRUE(NewTSDB(c));
  EXPECT_EQ(seen, 1);
  Backends()["TDENGINE"] = kept;

  c = {};
  c.DBType = "influx2";
  auto two = NewTSDB(c);
  ASSERT_TRUE(two);
  // The influx2 backend answers without a server: a query gives an empty list, and a write
  // succeeds even for a row without fields, which LinePoint would refuse.
  auto q = two->first->Query({}, "p", "select * from x");
  ASSERT_TRUE(q);
  EXPECT_TRUE(q->empty());
  EXPECT_TRUE(two->first->Write({}, "p", {R({}, {})}));

  // Anything else is InfluxDB 1.x, which pings at start.
  for (const char* t : {"", "influx", "INFLUX", "other"}) {
    c = {};
    c.DBType = t;
    // Nothing is expected to listen on this port, so the ping in the constructor fails, and its
    // message shows that the InfluxDB 1.x client was chosen.
    c.Influx.Addr = "http://127.0.0.1:1";
    auto r = NewTSDB(c);
    ASSERT_FALSE(r) << t;
    EXPECT_TRUE(r.error().Error().starts_with("Influx客户端Ping错误: ")) << r.error().Error();
  }
}

// ---- against the test run's InfluxDB ----

class InfluxServer : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* url = std::getenv("NB_INFLUX_URL");
    ASSERT_TRUE(url && *url) << "NB_INFLUX_URL is not set: start the test servers";
    url_ = url;
    // The process id keeps test runs on the same server apart. Dropping both names first clears
    // what an earlier process with the same id may have left behind.
    db_ = "nbtsdb_" + std::to_string(::getpid());
    admin_ = std::make_unique<HttpClient>();
    Exec("DROP DATABASE " + db_);
    Exec("DROP DATABASE " + db_ + "_s");
  }
  void TearDown() override {
    Exec("DROP DATABASE " + db_);
    Exec("DROP DATABASE " + db_ + "_s");
  }
  // Sends a statement past the client under test. It is escaped because it travels as a form
  // value, where spaces, quotes and & would change its meaning. A failed ASSERT leaves only this
  // helper, not the test that called it.
  void Exec(const std::string& q) {
    auto r = admin_->Do("POST", url_ + "/query", "q=" + HttpClient::Escape(q), "application/x-www-form-urlencoded",
                        std::chrono::seconds(10));
    ASSERT_TRUE(r) << r.error().Error();
  }
  config::TSDBConf Conf(bool sharding = false) {
    config::TSDBConf c;
    c.DBName = db_;
    c.Influx.Addr = url_;
    c.Influx.Sharding = sharding;
    // The %s is filled with the database name; the quotes let it hold characters that a bare
    // InfluxQL name may not.
    c.Influx.CreateDatabaseSql = "CREATE DATABASE \"%s\"";
    return c;
  }
  std::string url_, db_;
  std::unique_ptr<HttpClient> admin_;
};

TEST_F(InfluxServer, WritesAndQueriesTheSharedDatabase) {
  auto built = NewTSDB(Conf());
  ASSERT_TRUE(built) << built.error().Error();
  auto& c = built->first;
  // Query makes no database.
  auto missing = c->Query({}, "p1", "select * from \"p1_t1\"");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Error().find("database not found"), std::string::npos) << missing.error().Error();

  // Neither building the client nor querying made the shared database, as the failed query above
  // shows, so the test makes it itself.
  Exec("CREATE DATABASE " + db_);
  auto bad = c->Write({}, "p1", {R({{"id", "R"}}, {{"t1", 1.0}}), R({}, {})});
  ASSERT_FALSE(bad);  // one row without fields: nothing written
  auto rows = std::vector<Row>{R({{"id", "R"}}, {{"t1", 1.23456}}), R({{"id", "R2"}}, {{"t1", 2.5}})};
  // The second row lies one minute later and has another id, so the two stay separate points.
  rows[1].Ts = json::Time::FromUnixNano(1'682'899'260'000'000'000LL);
  ASSERT_TRUE(c->Write({}, "p1", rows));
  // Two statements give two results, and the trailing semicolon adds no third. The first finds
  // only the row tagged R, the second counts both rows. Query takes the full measurement name,
  // p1_t.
  auto r = c->Query({}, "p1", "select \"t1\" from \"p1_t\" where id = 'R';select count(\"t1\") from \"p1_t\";");
  ASSERT_TRUE(r) << r.error().Error();
  ASSERT_EQ(r->size(), 2u);
  ASSERT_EQ((*r)[0].Series.size(), 1u);
  EXPECT_EQ((*r)[0].Series[0].Name, "p1_t");
  ASSERT_EQ((*r)[0].Series[0].Values.size(), 1u);
  EXPECT_EQ(*(*r)[0].Series[0].Values[0][0].if_string(), "2023-05-01T00:00:00.123Z");
  EXPECT_EQ(*(*r)[0].Series[0].Values[0][1].if_number_text(), "1.23456");
  EXPECT_EQ(*(*r)[1].Series[0].Values[0][1].if_number_text(), "2");

  // Here the bare table name goes in, and the client puts the project before it.
  auto fields = c->QueryField({}, "p1", "t");
  ASSERT_TRUE(fields) << fields.error().Error();
  EXPECT_EQ(fields->at("t1"), std::vector<std::string>{"float"});

  auto err = c->Query({}, "p1", "select * from \"p1_t\";select nonsense(");
  EXPECT_FALSE(err);
}

TEST_F(InfluxServer, ShardingMakesTheProjectDatabaseOnceAndRetriesAFailure) {
  auto conf = Conf(true);
  // The extra words make the server refuse the statement. Building the client still succeeds,
  // since under Sharding the database is made only at the first write.
  conf.Influx.CreateDatabaseSql = "CREATE DATABASE \"%s\" WITH nonsense";
  auto broken = NewTSDB(conf);
  ASSERT_TRUE(broken);
  auto failed = broken->first->Write({}, db_ + "_s", {});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Error().starts_with("创建数据库 " + db_ + "_s 错误,")) << failed.error().Error();

  auto built = NewTSDB(Conf(true));
  ASSERT_TRUE(built);
  auto& c = built->first;
  ASSERT_TRUE(c->Write({}, db_ + "_s", {}));  // an empty write still makes the database
  ASSERT_TRUE(c->Write({}, db_ + "_s", {R({{"id", "R"}}, {{"v", json::Value(std::int64_t{7})}})}));
  // Under Sharding the measurement is the plain table name; the project is already in the
  // database's name.
  auto r = c->Query({}, db_ + "_s", "select v from t");
  ASSERT_TRUE(r) << r.error().Error();
  ASSERT_EQ((*r)[0].Series.size(), 1u);
  EXPECT_EQ(*(*r)[0].Series[0].Values[0][1].if_number_text(), "7");
  // a dropped database is not made again by this process
  Exec("DROP DATABASE " + db_ + "_s");
  // The client still counts the database as made, so it sends the row to one that is gone and the
  // server's refusal comes back.
  EXPECT_FALSE(c->Write({}, db_ + "_s", {R({}, {{"v", 1.0}})}));
}

TEST_F(InfluxServer, RequestDeadlineEndsTheCall) {
  auto built = NewTSDB(Conf());
  ASSERT_TRUE(built);
  // The deadline passed a second ago. "show databases" needs no database, so the missing one
  // cannot be the cause of the failure.
  Call late{.Deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1)};
  auto r = built->first->Query(late, "p1", "show databases");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Error().find("deadline"), std::string::npos) << r.error().Error();
}

TEST(InfluxUDP, WritesGoAsDatagramsOfWholeLines) {
  const char* url = std::getenv("NB_INFLUX_URL");
  ASSERT_TRUE(url && *url) << "NB_INFLUX_URL is not set: start the test servers";
  // A listener of our own stands for the server's UDP port.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the address is zero, so the system picks a free one; getsockname then reads it
  // back for the client's Addr.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // After five seconds recv gives up, so a lost datagram fails the test instead of hanging it.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  config::TSDBConf c;
  c.Influx.Protocol = "udp";
  c.Influx.Addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  c.Influx.HttpAddr = url;
  auto built = NewTSDB(c);
  ASSERT_TRUE(built) << built.error().Error();
  std::vector<Row> rows;
  for (int i = 0; i < 20; ++i) rows.push_back(R({{"id", "row" + std::to_string(i)}}, {{"v", 1.0 * i}}));
  ASSERT_TRUE(built->first->Write({}, "p", rows));
  std::string all;
  char buf[2048];
  // Rows 0 to 9 take 30 bytes each with their newline and rows 10 to 19 take 32, 620 in all.
  // Without the last line at most 588 bytes can arrive, so 600 is reached only once row19 is
  // there. The total is over 512, so more than one datagram is needed.
  while (all.size() < 20 * 30) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    ASSERT_LE(n, 512);
    std::string d(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(d.back(), '3');  // whole lines: each datagram ends in a time
    all += d + "\n";
    if (all.find("row19") != std::string::npos) break;
  }
  EXPECT_NE(all.find("p_t,id=row0 v=0 1682899200123\n"), std::string::npos) << all;
  EXPECT_NE(all.find("p_t,id=row19 v=19 1682899200123"), std::string::npos) << all;
  built->second();
  ::close(fd);

  // In UDP mode the HTTP address is pinged.
  c.Influx.HttpAddr = "http://127.0.0.1:1";
  auto down = NewTSDB(c);
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().Error().starts_with("Influx的http客户端Ping错误: ")) << down.error().Error();
}

}  // namespace
}  // namespace nb::service::tsdb

namespace nb::service::tsdb {
namespace {

// Through the server's own UDP listener (precision ms, database "udp"):
// the test servers started by scripts/servers.sh have one and export its
// address; a server without it cannot show the road.
TEST(InfluxUDP, LinesReachTheListenersDatabase) {
  const char* url = std::getenv("NB_INFLUX_URL");
  const char* udp = std::getenv("NB_INFLUX_UDP_ADDR");
  ASSERT_TRUE(url && *url) << "NB_INFLUX_URL is not set: start the test servers";
  if (!udp || !*udp) GTEST_SKIP() << "the running InfluxDB has no UDP listener (NB_INFLUX_UDP_ADDR not set)";
  config::TSDBConf c;
  c.Influx.Protocol = "UDP";
  c.Influx.Addr = udp;
  c.Influx.HttpAddr = url;
  auto built = NewTSDB(c);
  ASSERT_TRUE(built) << built.error().Error();
  // The listener, not the client, decides the database, so the measurement name has to be unique
  // to this run.
  const std::string project = "udp" + std::to_string(::getpid());
  Row r;
  r.TableName = "t";
  r.Ts = json::Time::FromUnixNano(1'682'899'200'123'000'000LL);
  r.Tags = {{"id", "R"}};
  r.Fields = {{"v", 4.5}};
  ASSERT_TRUE(built->first->Write({}, project, {r}));
  HttpClient http;
  std::string body;
  // the listener flushes its batch on a timer
  (void)nb::tests::Eventually(
      [&] {
        // Asked directly over HTTP, since the rows land in the listener's database "udp" and not
        // in one the client is configured for.
        auto q = http.Do("POST", std::string(url) + "/query",
                         "db=udp&q=" + HttpClient::Escape("select v from \"" + project + "_t\""),
                         "application/x-www-form-urlencoded", std::chrono::seconds(5));
        EXPECT_TRUE(q) << q.error().Error();
        // True ends the polling at once when the server cannot be asked; the body check after the
        // loop then fails as well.
        if (!q) return true;
        body = q->Body;
        return body.find("4.5") != std::string::npos;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(100));
  // The exact time shows that the listener read the number as milliseconds.
  EXPECT_NE(body.find(R"(["2023-05-01T00:00:00.123Z",4.5])"), std::string::npos) << body;
  (void)http.Do("POST", std::string(url) + "/query", "q=" + HttpClient::Escape("DROP MEASUREMENT \"" + project + "_t\"") + "&db=udp",
                "application/x-www-form-urlencoded", std::chrono::seconds(5));
  built->second();
}

}  // namespace
}  // namespace nb::service::tsdb
