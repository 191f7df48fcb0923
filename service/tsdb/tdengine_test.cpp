#include "service/tsdb/tdengine.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "service/util/timex/timex.h"
#include "tests/support/taos_fake.h"

namespace nb::service::tsdb {
namespace {

namespace support = nb::tests::support;
using support::Affected;
using support::kNoTable;
using support::TaosFake;

config::TSDBConf Conf(const TaosFake& f, std::int64_t timeout = 5) {
  config::TSDBConf c;
  c.DBType = "tdengine";
  c.DBName = "nbdb";
  c.Timeout = timeout;
  c.TDengine.DriverName = "REST";
  c.TDengine.Addr = f.Addr();
  return c;
}

Row R(std::string table, std::string sub, std::map<std::string, std::string> tags,
      std::map<std::string, json::Value> fields) {
  Row r;
  r.TableName = std::move(table);
  r.SubTableName = std::move(sub);
  // 2023-05-04 10:20:30.123 at UTC+8
  r.Ts = json::Time{1'683'166'830'123'000'000LL, 8 * 3600};
  r.Tags = std::move(tags);
  r.Fields = std::move(fields);
  return r;
}

TEST(TaosLiterals, FloatsTextsTimesAndCells) {
  struct F {
    double v;
    const char* want;
  };
  for (const auto& c : std::vector<F>{{1234567.0, "1.234567e+06"},
                                      {100000.0, "100000"},
                                      {1e6, "1e+06"},
                                      {0.0001, "0.0001"},
                                      {0.00001234, "1.234e-05"},
                                      {1.5, "1.5"},
                                      {-2.25, "-2.25"},
                                      {0.1 + 0.2, "0.30000000000000004"},
                                      {0, "0"}})
    EXPECT_EQ(TaosFloat(c.v), c.want) << c.v;
  EXPECT_EQ(TaosText("it's a \\ b"), "'it\\'s a \\\\ b'");
  EXPECT_EQ(TaosTime(json::Time{1'683'166'830'123'000'000LL, 0}),
            "'2023-05-04 02:20:30.123'");

  struct C {
    std::string in, want;
  };
  for (const auto& c : std::vector<C>{{"2023-05-04 10:20:30.123", "2023-05-04T10:20:30.123+08:00"},
                                      {"2023-05-04 10:20:30.12", "2023-05-04T10:20:30.120+08:00"},
                                      {"2023-05-04 10:20:30.1", "2023-05-04T10:20:30.100+08:00"},
                                      {"2023-05-04 10:20:30", "2023-05-04 10:20:30"},
                                      {"2023-13-04 10:20:30.123", "2023-13-04 10:20:30.123"},
                                      {"10:20", "10:20"},
                                      {std::string("a\0b", 3), "ab"},
                                      {std::string("x:\0y", 4), "x:y"}})
    EXPECT_EQ(TaosCell(c.in), c.want) << c.in;
}

TEST(TaosStart, CreatesTheDatabaseWithinTimeoutAndRefusesBadSettings) {
  TaosFake f;
  auto built = NewTSDB(Conf(f));
  ASSERT_TRUE(built) << built.error().Error();
  auto sql = f.Sql();
  ASSERT_EQ(sql.size(), 1u);
  EXPECT_EQ(sql[0], "create database if not exists nbdb");
  auto reqs = f.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  // root:taos@data in basic authentication
  EXPECT_EQ(reqs[0].headers["authorization"], "Basic cm9vdDp0YW9zQGRhdGE=");
  built->second();

  f.Clear();
  auto late = NewTSDB(Conf(f, 0));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Error().starts_with("创建tdengine数据库 nbdb 错误,")) << late.error().Error();
  EXPECT_TRUE(f.Sql().empty());

  f.On("create database", R"({"code":896,"desc":"Invalid database name"})");
  auto refused = NewTSDB(Conf(f));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Error(), "创建tdengine数据库 nbdb 错误,[0x380] Invalid database name");
  // the password stays out of every message
  EXPECT_EQ(refused.error().Error().find("taos"), std::string::npos);

  f.Clear();
  for (auto [driver, addr, batch] : std::vector<std::tuple<std::string, std::string, std::int64_t>>{
           {"ws", f.Addr(), 0}, {"rest", "127.0.0.1:6041", 0}, {"rest", f.Addr(), -1}}) {
    auto c = Conf(f);
    c.TDengine.DriverName = driver;
    c.TDengine.Addr = addr;
    c.TDengine.WriteBatchSize = batch;
    EXPECT_FALSE(NewTSDB(c)) << driver << " " << addr << " " << batch;
  }
  EXPECT_TRUE(f.Sql().empty());
}

TEST(TaosWrite, NewTablesColumnsAndBatches) {
  TaosFake f;
  auto built = NewTSDB(Conf(f));
  ASSERT_TRUE(built);
  auto& c = built->first;
  f.Clear();
  f.On("SELECT count(*)", R"({"code":0,"column_meta":[["c","BIGINT",8]],"data":[[0]],"rows":1})");
  f.On("select * from `p`.`t` limit 1;", kNoTable);
  ASSERT_TRUE(c->Write({}, "p", {R("t", "r1", {{"id", "r1"}}, {{"v", 1.5}}),
                                 R("t", "r2", {{"department", "d'1"}}, {{"v", 2.0}})}));
  std::vector<std::string> want = {
      "SELECT count(*) as c FROM INFORMATION_SCHEMA.INS_DATABASES WHERE NAME='p';",
      "create database if not exists `p`",
      "select * from `p`.`t` limit 1;",
      "create table if not exists `p`.`t` (ts TIMESTAMP,`v` FLOAT) TAGS(id BINARY(24), department BINARY(96))",
      "INSERT INTO `p`.`r1`(ts,`v`) USING `p`.`t` TAGS('r1','') VALUES('2023-05-04 10:20:30.123',1.5)\n"
      " `p`.`r2`(ts,`v`) USING `p`.`t` TAGS('','d\\'1') VALUES('2023-05-04 10:20:30.123',2)\n"};
  EXPECT_EQ(f.Sql(), want);

  // one more field: ALTER and no SELECT; a mismatching kind leaves its row out
  f.Clear();
  ASSERT_TRUE(c->Write({}, "p", {R("t", "r1", {{"id", "r1"}}, {{"v", 1.0}, {"w", true}}),
                                 R("t", "r1", {{"id", "r1"}}, {{"v", "text"}})}));
  want = {"ALTER TABLE `p`.`t` ADD COLUMN `w` BOOL;",
          "INSERT INTO `p`.`r1`(ts,`v`,`w`) USING `p`.`t` TAGS('r1','') VALUES('2023-05-04 10:20:30.123',1,true)\n"};
  EXPECT_EQ(f.Sql(), want);

  // 25 rows in batches of 10, 10 and 5; a row without fields is left out silently
  f.Clear();
  std::vector<Row> many;
  for (int i = 0; i < 25; ++i) many.push_back(R("t", "r" + std::to_string(i), {{"id", "x"}}, {{"v", 1.0 * i}}));
  many.push_back(R("t", "empty", {}, {}));
  ASSERT_TRUE(c->Write({}, "p", many));
  auto sql = f.Sql();
  ASSERT_EQ(sql.size(), 3u);
  std::vector<int> clauses;
  for (const auto& s : sql) clauses.push_back(static_cast<int>(std::count(s.begin(), s.end(), '\n')));
  EXPECT_EQ(clauses, (std::vector<int>{10, 10, 5}));

  // a batch without any clause sends nothing; a bad field name is refused
  f.Clear();
  ASSERT_TRUE(c->Write({}, "p", {R("t", "r1", {}, {{"v`) x", 1.0}}), R("t", "r1", {}, {})}));
  EXPECT_TRUE(f.Sql().empty());

  // a short affected count fails the batch
  f.On("INSERT INTO", Affected(0));
  auto short_ = c->Write({}, "p", {R("t", "r1", {}, {{"v", 3.0}})});
  ASSERT_FALSE(short_);
  EXPECT_EQ(short_.error().Error(), "插入行数 1 与插入结果行数 0 不符");
  // a deadline already passed ends the write before it sends
  f.Clear();
  Call late{.Deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1)};
  auto timeout = c->Write(late, "p", {R("t", "r1", {}, {{"v", 3.0}})});
  ASSERT_FALSE(timeout);
  EXPECT_EQ(timeout.error().Error(), "执行插入超时");
  EXPECT_TRUE(f.Sql().empty());
}

TEST(TaosWrite, ATableIsCachedOnlyAfterItsCreationSucceeded) {
  TaosFake f;
  auto built = NewTSDB(Conf(f));
  ASSERT_TRUE(built);
  auto& c = built->first;
  f.Clear();
  f.On("select * from `p`.`n` limit 1;", kNoTable);
  f.On("create table", R"({"code":1,"desc":"disk full"})");
  ASSERT_TRUE(c->Write({}, "p", {R("n", "r1", {}, {{"v", 1.0}})}));  // the row is logged and left out
  f.Clear();
  f.On("select * from `p`.`n` limit 1;", kNoTable);
  ASSERT_TRUE(c->Write({}, "p", {R("n", "r1", {}, {{"v", 1.0}})}));
  auto sql = f.Sql();
  ASSERT_EQ(sql.size(), 3u);
  EXPECT_EQ(sql[0], "select * from `p`.`n` limit 1;");  // read again, not taken from the cache
  EXPECT_TRUE(sql[1].starts_with("create table if not exists `p`.`n`")) << sql[1];

  // an existing table: its reported types are recorded and compared
  f.Clear();
  f.On("select * from `p`.`old` limit 1;",
       R"({"code":0,"column_meta":[["ts","TIMESTAMP",8],["v","FLOAT",4],["s","NCHAR",100],["id","VARCHAR",24]],"data":[],"rows":0})");
  ASSERT_TRUE(c->Write({}, "p", {R("old", "r1", {}, {{"v", 1.0}, {"s", "a"}}), R("old", "r1", {}, {{"v", true}})}));
  sql = f.Sql();
  ASSERT_EQ(sql.size(), 2u);
  EXPECT_NE(sql[1].find("(ts,`s`,`v`)"), std::string::npos) << sql[1];
  EXPECT_EQ(std::count(sql[1].begin(), sql[1].end(), '\n'), 1);  // the BOOL row was left out
}

TEST(TaosQuery, CellsMissingDatabasesAndFields) {
  TaosFake f;
  auto built = NewTSDB(Conf(f));
  ASSERT_TRUE(built);
  auto& c = built->first;
  f.On("select ts, `value`",
       R"({"code":0,"column_meta":[["ts","TIMESTAMP",8],["value","FLOAT",4]],"data":[["2023-05-04 10:20:30.12",1.23456],["10:20",null]],"rows":2})");
  f.On("select gone", R"({"code":904,"desc":"Database not exist"})");
  f.On("select bad", R"({"code":9730,"desc":"syntax error near \"bad\""})");
  auto r = c->Query({}, "p", "select ts, `value` from `p`.`t1`");
  ASSERT_TRUE(r) << r.error().Error();
  ASSERT_EQ(r->size(), 1u);
  ASSERT_EQ((*r)[0].Series.size(), 1u);
  auto text = json::Marshal((*r)[0].Series[0]);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"columns":["ts","value"],"values":[["2023-05-04T10:20:30.120+08:00",1.23456],["10:20",null]]})");

  auto gone = c->Query({}, "p", "select gone");
  ASSERT_TRUE(gone) << gone.error().Error();
  ASSERT_EQ((*gone)[0].Series.size(), 1u);
  EXPECT_TRUE((*gone)[0].Series[0].Columns.empty());
  EXPECT_TRUE((*gone)[0].Series[0].Values.empty());
  auto bad = c->Query({}, "p", "select bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Error(), "查询错误: [0x2602] syntax error near \"bad\"");

  f.On("select * from `p`.`t1` limit 1;",
       R"({"code":0,"column_meta":[["ts","TIMESTAMP",8],["value","FLOAT",4],["id","VARCHAR",24],["department","VARCHAR",96]],"data":[],"rows":0})");
  f.On("select * from `p`.`none` limit 1;", kNoTable);
  f.On("select * from `p`.`odd` limit 1;", R"({"code":0,"column_meta":[["x","DOUBLE",8]],"data":[],"rows":0})");
  auto fields = c->QueryField({}, "p", "t1");
  ASSERT_TRUE(fields) << fields.error().Error();
  std::map<std::string, std::vector<std::string>> want = {
      {"ts", {"string"}}, {"value", {"float"}}, {"id", {"string"}}, {"department", {"string"}}};
  EXPECT_EQ(*fields, want);
  auto none = c->QueryField({}, "p", "none");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto odd = c->QueryField({}, "p", "odd");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().Error(), "未知数据类型");
}

}  // namespace
}  // namespace nb::service::tsdb
