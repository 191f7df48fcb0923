/*
 * Runs the Cassandra client against CqlFake, a scripted server: each test supplies a function from
 * a request to its reply, calls the client, and then compares both the results and the frames the
 * fake recorded. The tests follow a connection from its handshake through paged reads to writes
 * that create and alter tables. Within a test the steps build on each other, because the client
 * keeps its connection and its column cache between calls.
 */
#include "service/tsdb/cassandra.h"

#include <gtest/gtest.h>

#include "tests/support/cql_fake.h"

namespace nb::service::tsdb {
namespace {

namespace support = nb::tests::support;
using support::CqlReply;
using support::CqlSeen;

// Points the client at the fake. Without a user and password the client has nothing to answer an
// authentication request with, which the start test relies on.
config::TSDBConf Conf(const support::CqlFake& f, std::string user = "", std::string password = "") {
  config::TSDBConf c;
  c.DBType = "cassandra";
  c.DBName = "ks";
  c.Timeout = 5;
  c.Cassandra.Addrs = {f.Addr()};
  c.Cassandra.Username = std::move(user);
  c.Cassandra.Password = std::move(password);
  return c;
}

Row R(std::string table, std::map<std::string, std::string> tags, std::map<std::string, json::Value> fields) {
  Row r;
  r.TableName = std::move(table);
  // Given in nanoseconds; the client writes milliseconds, so the inserts carry 1683166830123.
  r.Ts = json::Time::FromUnixNano(1'683'166'830'123'000'000LL);
  r.Tags = std::move(tags);
  r.Fields = std::move(fields);
  return r;
}

// The wording matters: verifyColumn looks for "unconfigured table" to tell a missing table from a
// failed read.
CqlReply Unconfigured(const std::string& t) { return {.kind = CqlReply::Error, .message = "unconfigured table " + t}; }

TEST(CassandraStart, LazyHandshakeAuthKeyspaceAndConsistency) {
  support::CqlFake f([](const CqlSeen&) { return CqlReply{}; }, "u", "pw");
  auto built = NewTSDB(Conf(f, "u", "pw"));
  ASSERT_TRUE(built) << built.error().Error();
  EXPECT_EQ(f.Connections(), 0) << "nothing is connected before the first call";
  ASSERT_TRUE(built->first->Query({}, "p", "select now() from system.local"));
  auto seen = f.Seen();
  // Four requests: STARTUP, the authentication answer, USE for the keyspace, and the statement
  // itself.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].opcode, 0x01);
  // The length is passed because the token starts with a NUL, where a plain C string would end.
  // NUL, u, NUL, p, w make 5 bytes.
  EXPECT_EQ(seen[1].auth, std::string("\0u\0pw", 5));
  EXPECT_EQ(seen[2].query, "USE \"ks\"");
  EXPECT_EQ(seen[3].consistency, 0x0004);  // QUORUM
  EXPECT_EQ(seen[3].pageSize, 5000);
  built->second();

  // a wrong password fails the call; the next one tries a new connection
  auto wrong = NewTSDB(Conf(f, "u", "nope"));
  // Building succeeds even with a wrong password, since nothing connects until the first call.
  ASSERT_TRUE(wrong);
  auto refused = wrong->first->Query({}, "p", "select 1");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Error().find("password are incorrect"), std::string::npos) << refused.error().Error();
  // the server asks for credentials that are not configured
  auto none = NewTSDB(Conf(f));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->first->Query({}, "p", "select 1"));

  auto conf = Conf(f);
  conf.Cassandra.Consistency = "local_quorum";
  auto local = NewTSDB(conf);
  ASSERT_TRUE(local);
  // An unknown level, unlike a wrong password, is found without a connection, so it already fails
  // the build.
  conf.Cassandra.Consistency = "most";
  auto bad = NewTSDB(conf);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Error().find("most"), std::string::npos);
  EXPECT_EQ(cql::Consistency("local_quorum"), std::optional<std::uint16_t>(0x0006));
}

TEST(CassandraQuery, PagesCellsAndErrors) {
  // Five rows with times one millisecond apart and v set to 0, 1.5, 3, 4.5 and then null.
  std::vector<std::vector<support::CqlBytes>> rows;
  for (int i = 0; i < 5; ++i)
    rows.push_back({support::CqlText("r" + std::to_string(i)), support::CqlBig(1'683'166'830'123 + i),
                    i == 4 ? support::CqlBytes{} : support::CqlDouble(1.5 * i)});
  // The colon sends this cell through TaosCell, while r1 to r4 have none and come back unchanged.
  rows[0][0] = support::CqlText("2023-05-04 10:20:30.12");
  support::CqlFake f([&](const CqlSeen& s) -> CqlReply {
    if (s.query.starts_with("select * from \"s_p_t1\""))
      return {.kind = CqlReply::Rows, .columns = {{"id", 0x0D}, {"time", 0x0B}, {"v", 0x07}}, .rows = rows};
    return {.kind = CqlReply::Error, .message = "line 1:7 no viable alternative at input 'bad'"};
  });
  // Five rows at two per page make pages of 2, 2 and 1, which the client must join into one
  // series.
  f.PageLimit(2);
  auto built = NewTSDB(Conf(f));
  ASSERT_TRUE(built);
  auto r = built->first->Query({}, "p", "select * from \"s_p_t1\";");
  ASSERT_TRUE(r) << r.error().Error();
  ASSERT_EQ(r->size(), 1u);
  const auto& s = (*r)[0].Series.at(0);
  EXPECT_EQ(s.Columns, (std::vector<std::string>{"id", "time", "v"}));
  ASSERT_EQ(s.Values.size(), 5u);
  // Marshalled to JSON so that one comparison covers the kind of every cell: the time column as an
  // integer, the doubles, and the null in the last row.
  auto text = json::MarshalValue(json::Value(json::Array(s.Values.begin(), s.Values.end())));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"([["2023-05-04T10:20:30.120+08:00",1683166830123,0],["r1",1683166830124,1.5],)"
                   R"(["r2",1683166830125,3],["r3",1683166830126,4.5],["r4",1683166830127,null]])");
  auto pages = f.Queries();
  ASSERT_EQ(pages.size(), 4u);  // USE and three pages
  // The request for the last page has to carry the paging state that came with the page before it.
  EXPECT_EQ(f.Seen().back().paging.size(), 4u);

  auto bad = built->first->Query({}, "p", "select bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Error(), "line 1:7 no viable alternative at input 'bad'");
  // the connection stays usable after a refused statement
  EXPECT_TRUE(built->first->Query({}, "p", "select * from \"s_p_t1\";"));
  // A refused statement is a complete answer, so its connection goes back to the pool and serves
  // the next call.
  EXPECT_EQ(f.Connections(), 1);
  EXPECT_FALSE(built->first->QueryFilter({}, "p", {}));

  // The deadline has already passed. The idle connection is still handed out, and the write of the
  // request then reports the timeout.
  Call late{.Deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1)};
  auto timeout = built->first->Query(late, "p", "select * from \"s_p_t1\";");
  ASSERT_FALSE(timeout);
  EXPECT_NE(timeout.error().Error().find("deadline"), std::string::npos) << timeout.error().Error();
}

TEST(CassandraWrite, NewTablesColumnsAndOneUnloggedBatch) {
  // Captured by reference, so the test can make the fake refuse creations halfway through.
  bool failCreate = false;
  // A select on s_q_t matches none of the cases and gets the default reply. That has no columns,
  // so the client takes the table for missing, just as it does after the error for s_p_t.
  support::CqlFake f([&](const CqlSeen& s) -> CqlReply {
    if (s.query.starts_with("select * from \"s_p_t\"")) return Unconfigured("s_p_t");
    if (s.query.starts_with("select * from \"s_p_old\""))
      return {.kind = CqlReply::Rows,
              .columns = {{"id", 0x0D}, {"time", 0x0B}, {"s", 0x0D}, {"b", 0x04}, {"v", 0x07}}};
    if (s.query.starts_with("create table") && failCreate) return {.kind = CqlReply::Error, .message = "no space"};
    if (s.query.starts_with("create") || s.query.starts_with("alter")) return {.kind = CqlReply::Schema};
    return {};
  });
  auto built = NewTSDB(Conf(f));
  ASSERT_TRUE(built);
  auto& c = built->first;
  // An empty list returns before the session is used, hence no connection.
  ASSERT_TRUE(c->Write({}, "p", {}));
  EXPECT_EQ(f.Connections(), 0);

  // The first row creates v as double. The third brings text for v, so verifyColumn refuses it,
  // and the write still succeeds with the other two.
  ASSERT_TRUE(c->Write({}, "p", {R("t", {{"id", "r1"}}, {{"v", 1.5}}), R("t", {}, {{"v", 2.0}}),
                                 R("t", {{"id", "r1"}}, {{"v", "text"}})}));
  auto q = f.Queries();
  std::vector<std::string> want = {
      "USE \"ks\"", "select * from \"s_p_t\" limit 1;",
      "create table \"s_p_t\" (id text,time timestamp,\"v\" double, primary key (id, time)) WITH CLUSTERING ORDER BY "
      "(time DESC);"};
  EXPECT_EQ(q, want);
  auto seen = f.Seen();
  ASSERT_EQ(seen.back().opcode, 0x0D);
  EXPECT_EQ(seen.back().batchType, 1);  // unlogged
  ASSERT_EQ(seen.back().batch.size(), 2u);  // the text row was left out
  EXPECT_EQ(seen.back().batch[0].first, "INSERT INTO \"s_p_t\" (\"time\",\"id\",\"v\") VALUES (?,?,?)");
  EXPECT_EQ(seen.back().batch[0].second,
            (std::vector<support::CqlBytes>{support::CqlBig(1'683'166'830'123), support::CqlText("r1"),
                                            support::CqlDouble(1.5)}));
  EXPECT_EQ(seen.back().batch[1].second[1], support::CqlText(""));

  // a new field: ALTER, no SELECT
  f.Reset();
  // v is known from the write before, so just w costs a statement, and its string value makes it
  // varchar.
  ASSERT_TRUE(c->Write({}, "p", {R("t", {{"id", "r1"}}, {{"v", 1.0}, {"w", "x"}})}));
  EXPECT_EQ(f.Queries(), (std::vector<std::string>{"alter table \"s_p_t\" add \"w\" varchar;"}));

  // reported types: text and boolean fields fit varchar and boolean columns
  f.Reset();
  ASSERT_TRUE(c->Write({}, "p", {R("old", {}, {{"s", "a"}, {"b", true}, {"v", 2.5}})}));
  EXPECT_EQ(f.Queries(), (std::vector<std::string>{"select * from \"s_p_old\" limit 1;"}));
  ASSERT_EQ(f.Seen().back().batch.size(), 1u);

  // a failed creation leaves the table unknown: the next write reads it again
  failCreate = true;
  f.Reset();
  // Both writes report success although the creation fails, because the row is logged and skipped.
  // The select being sent twice shows that nothing was cached.
  ASSERT_TRUE(c->Write({}, "q", {R("t", {}, {{"v", 1.0}})}));
  ASSERT_TRUE(c->Write({}, "q", {R("t", {}, {{"v", 1.0}})}));
  auto again = f.Queries();
  EXPECT_EQ(std::count(again.begin(), again.end(), "select * from \"s_q_t\" limit 1;"), 2) << again.size();
  // a field name that would leave its quotes is refused
  f.Reset();
  failCreate = false;
  // The name is refused before a statement is built. The only row is then dropped, and the empty
  // batch is not sent.
  ASSERT_TRUE(c->Write({}, "p", {R("t", {}, {{"v\" int, x", 1.0}})}));
  EXPECT_TRUE(f.Queries().empty());
  built->second();
}

}  // namespace
}  // namespace nb::service::tsdb
