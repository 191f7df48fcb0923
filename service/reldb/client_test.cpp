// The store client against real servers: SQLite, PostgreSQL and MariaDB.
// Each test works in its own project (database or schema, or SQLite file).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "logger/logger.h"

#include "json/json.h"
#include "service/reldb/client.h"
#include "service/reldb/store_for_test.h"
#include "service/entitys/backup.h"
#include "service/entitys/log.h"
#include "service/entitys/user.h"
#include "service/reldb/db_handle.h"
#include "service/reldb/driver.h"
#include "service/reldb/typed.h"
#include "service/reldb/statement.h"
#include "tests/support/eventually.h"

namespace nb::service::reldb {
namespace {

using entitys::Col;
using entitys::SqlType;

std::string Sanitize(std::string s) {
  for (auto& c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) c = '_';
  return s;
}

// A client on dialect d, or a failure when its server is not configured.
std::shared_ptr<DBClient> Open(std::string_view d, const std::string& name, Cleanup* cleanup,
                               std::int64_t max_open = 8) {
  return testdb::Open(d, "reldb", name, cleanup, max_open, 4);
}

Layout Items() {
  return {Col("id").Primary(),
          Col("name").Size(100),
          Col("kind").Size(20).Index(),
          Col("n", SqlType::Integer),
          Col("score", SqlType::Number),
          Col("settings"),
          Col("createTime", SqlType::Time).OnCreate(),
          Col("updateTime", SqlType::Time).OnSave()};
}

class Store : public testing::TestWithParam<std::string_view> {
 protected:
  void SetUp() override {
    auto* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string base = Sanitize(std::string(info->name()));
    base = base.substr(0, 40);
    project = "t" + std::to_string(getpid()) + "_" + base;
    db = Open(GetParam(), project, &cleanup);
    ASSERT_TRUE(db);
    (void)db->DropDB(project);
  }
  void TearDown() override {
    if (db) (void)db->DropDB(project);
    if (cleanup) cleanup();
  }

  // 25 rows: kinds a, b, c in turn, n = 0..24, settings {"color": red|blue}.
  void Fill(int count = 25) {
    Rows rows;
    for (int i = 0; i < count; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "r%02d", i);
      rows.push_back(Row{{"id", json::Value(id)},
                         {"name", json::Value("item-" + std::to_string(i))},
                         {"kind", json::Value(std::string(1, static_cast<char>('a' + i % 3)))},
                         {"n", json::Value(std::int64_t{i})},
                         {"score", json::Value(i * 0.5)},
                         {"settings", json::Value(i % 2 ? R"({"color":"red"})" : R"({"color":"blue"})")}});
    }
    auto r = db->Insert(ctx, project, "items", rows, Items());
    ASSERT_TRUE(r.has_value()) << r.error().Error();
    ASSERT_EQ(*r, count);
  }

  std::vector<std::string> Ids(const char* option, std::string* err = nullptr) {
    auto q = ParseQueryOption(option);
    EXPECT_TRUE(q.has_value()) << option;
    ResultSet rows;
    auto r = db->FindMany(ctx, project, "items", *q, rows, Items());
    if (!r) {
      if (err) *err = r.error().Error();
      else ADD_FAILURE() << GetParam() << " " << option << ": " << r.error().Error();
      return {};
    }
    std::vector<std::string> ids;
    int at = rows.ColumnIndex("id");
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const json::Value& id = at < 0 ? json::Value() : rows.at(i, static_cast<std::size_t>(at));
      ids.push_back(id.is_string() ? *id.if_string() : "?");
    }
    return ids;
  }

  // The names of the indexes the store holds on a table of the project.
  std::vector<std::string> IndexNames(const std::string& table) {
    Rows idx;
    std::string_view d = GetParam();
    if (d == kSqlite) {
      auto f = db->FindWhere(ctx, project, "sqlite_master", idx, "type = ? AND tbl_name = ?", {"index", table});
      EXPECT_TRUE(f.has_value()) << f.error().Error();
    } else {
      // the catalogue lives in a system schema, which no project may name
      auto conn = db->Handle()->pool->Get();
      EXPECT_TRUE(conn);
      if (!conn) return {};
      auto rs = (*conn)->Query(
          d == kPostgres
              ? SQL{"SELECT indexname FROM pg_indexes WHERE schemaname = $1 AND tablename = $2", {project, table}}
              : SQL{"SELECT INDEX_NAME FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?",
                    {project, table}});
      EXPECT_TRUE(rs) << rs.error().Error();
      if (rs) idx = rs->TakeMaps();
    }
    std::vector<std::string> names;
    for (auto& row : idx)
      for (auto& [k, v] : row)
        if (v.is_string() && (k == "name" || k == "indexname" || k == "INDEX_NAME")) names.push_back(*v.if_string());
    return names;
  }

  std::int64_t Total() {
    auto r = db->Count(ctx, project, "items", QueryOption{}, Items());
    EXPECT_TRUE(r.has_value());
    return r.value_or(-1);
  }

  Ctx ctx;
  std::string project;
  std::shared_ptr<DBClient> db;
  Cleanup cleanup;
};

std::vector<std::string> R(std::initializer_list<int> ns) {
  std::vector<std::string> out;
  for (int n : ns) {
    char id[16];
    std::snprintf(id, sizeof id, "r%02d", n);
    out.push_back(id);
  }
  return out;
}

TEST_P(Store, ReadsInAProjectNeverSetUpAreEmpty) {
  EXPECT_EQ(Ids(R"({"filter":{"kind":"a"}})"), std::vector<std::string>{});
  EXPECT_EQ(Total(), 0);
  Row row{{"keep", json::Value(1)}};
  auto f = db->FindByID(ctx, project, "items", json::Value("x"), row, Items());
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().StatusCode, 404);
  EXPECT_EQ(f.error().Code, errors::kCodeNotFound);
  auto u = db->UpdateByID(ctx, project, "items", json::Value("x"), Row{{"name", json::Value("y")}}, Items(),
                          Columns::NonEmpty());
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().StatusCode, 404);
  EXPECT_EQ(u.error().Code, errors::kCodeStore);
  auto uf = db->UpdateMany(ctx, project, "items", *ParseQueryOption(R"({"filter":{"id":"x"}})"),
                           Row{{"name", json::Value("y")}}, Items(), Columns::NonEmpty());
  ASSERT_TRUE(uf.has_value()) << uf.error().Error();
  EXPECT_EQ(*uf, 0);
}

TEST_P(Store, SaveCreatesDatabaseTableAndRow) {
  Rows rows{Row{{"id", json::Value("a1")}, {"name", json::Value("first")}, {"n", json::Value(std::int64_t{7})}}};
  auto r = db->Insert(ctx, project, "items", rows, Items());
  ASSERT_TRUE(r.has_value()) << r.error().Error();
  EXPECT_EQ(*r, 1);
  Row got;
  ASSERT_TRUE(db->FindByID(ctx, project, "items", json::Value("a1"), got, Items()).has_value());
  EXPECT_EQ(got["name"].get_string(), "first");
  EXPECT_EQ(got["n"].get_int(), 7);
  EXPECT_EQ(got["createTime"].kind(), json::Kind::Time);
  EXPECT_FALSE(got.count("nosuch"));
  // an unknown id is no error and leaves the row as it was
  ASSERT_TRUE(db->FindByID(ctx, project, "items", json::Value("zz"), got, Items()).has_value());
  EXPECT_EQ(*got["name"].if_string(), "first");
  EXPECT_TRUE(db->DeleteByID(ctx, project, "items", json::Value("zz")).has_value());
}

TEST_P(Store, MigratingTheFirstTableOfAProjectCreatesItsDatabase) {
  auto u = db->UpdateTable(ctx, project, "items", Items());
  ASSERT_TRUE(u.has_value()) << u.error().Error();
  auto exists = db->TableExists(project, "items");
  ASSERT_TRUE(exists.has_value()) << exists.error().Error();
  EXPECT_TRUE(*exists);
}

TEST_P(Store, CountsAndPages) {
  Fill();
  ResultSet rows;
  auto r = db->FindMany(ctx, project, "items", *ParseQueryOption(R"({"withCount":true,"limit":10})"), rows, Items());
  ASSERT_TRUE(r.has_value()) << r.error().Error();
  EXPECT_EQ(*r, 25);
  EXPECT_EQ(rows.size(), 10u);
  rows = ResultSet{};
  r = db->FindMany(ctx, project, "items", *ParseQueryOption(R"({"withoutBody":true})"), rows, Items());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 25);
  EXPECT_TRUE(rows.empty());
  r = db->FindMany(ctx, project, "items", QueryOption{}, rows, Items());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 0);
  EXPECT_EQ(rows.size(), 25u);
  // groups are counted, not rows
  r = db->FindMany(ctx, project, "items", *ParseQueryOption(R"({"withoutBody":true,"groupBy":{"k":"$kind"}})"), rows,
                   Items());
  ASSERT_TRUE(r.has_value()) << r.error().Error();
  EXPECT_EQ(*r, 3);
  r = db->FindMany(ctx, project, "items",
                   *ParseQueryOption(R"({"withoutBody":true,"filter":{"kind":"a"},"groupBy":{"k":"$kind"}})"), rows,
                   Items());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 1);
  // aggregates per group
  rows = ResultSet{};
  r = db->FindMany(ctx, project, "items",
                   *ParseQueryOption(R"({"groupBy":{"k":"$kind"},"groupFields":{"total":{"$sum":"$n"}},"sort":{"k":1}})"),
                   rows, Layout{});
  ASSERT_TRUE(r.has_value()) << r.error().Error();
  ASSERT_EQ(rows.size(), 3u);
  Row first = rows.RowMap(0);
  EXPECT_EQ(*first["k"].if_string(), "a");
  ASSERT_TRUE(first["total"].is_number());
  EXPECT_EQ(*first["total"].get_number(), 0 + 3 + 6 + 9 + 12 + 15 + 18 + 21 + 24);
}

// A page that ends before its limit tells the count, so the store reads it
// in one statement; a full page, a page past the end and a read whose rows
// are groups or aggregates still count the matching rows on their own.
TEST_P(Store, ShortPagesTellTheirCountInOneStatement) {
  Fill();
  // a second client on the same project that logs every statement it runs
  auto conf = testdb::Conf(GetParam(), ::testing::TempDir() + "reldb/" + project + ".db");
  ASSERT_TRUE(conf);
  conf->Debug = true;
  auto logged = NewDB(*conf);
  ASSERT_TRUE(logged.has_value()) << logged.error().Error();
  std::vector<std::string> lines;
  std::mutex mu;
  logger::SetOutput([&](std::string_view l) {
    std::lock_guard lk(mu);
    if (l.find("SELECT") != std::string::npos && l.find("items") != std::string::npos) lines.emplace_back(l);
  });
  struct Case {
    std::string option;
    std::size_t rows;
    std::int64_t count;
    std::size_t statements;
  } cases[] = {
      // kind "a": the 9 rows r00, r03, ..., r24
      {R"({"filter":{"kind":"a"},"limit":10,"withCount":true})", 9, 9, 1},
      {R"({"filter":{"kind":"a"},"limit":9,"withCount":true})", 9, 9, 2},
      {R"({"filter":{"kind":"a"},"limit":5,"withCount":true})", 5, 9, 2},
      {R"({"filter":{"kind":"a"},"skip":5,"limit":10,"withCount":true})", 4, 9, 1},
      {R"({"filter":{"kind":"a"},"skip":9,"limit":10,"withCount":true})", 0, 9, 2},
      {R"({"filter":{"kind":"a"},"skip":30,"limit":5,"withCount":true})", 0, 9, 2},
      {R"({"filter":{"kind":"a"},"limit":0,"withCount":true})", 0, 9, 2},
      {R"({"filter":{"kind":"a"},"withCount":true})", 9, 9, 1},
      {R"({"filter":{"kind":"z"},"limit":10,"withCount":true})", 0, 0, 1},
      {R"({"filter":{"kind":"a"},"limit":5})", 5, 0, 1},
      // one row per group, or one row of aggregates: the count is of the
      // groups, or of the matching rows
      {R"({"groupBy":{"k":"$kind"},"limit":10,"withCount":true})", 3, 3, 2},
      {R"({"filter":{"kind":"a"},"groupFields":{"total":{"$sum":"$n"}},"limit":10,"withCount":true})", 1, 9, 2},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lk(mu);
      lines.clear();
    }
    auto q = ParseQueryOption(c.option);
    ASSERT_TRUE(q.has_value()) << c.option;
    ResultSet rows;
    const bool grouped = c.option.find("group") != std::string::npos;
    auto n = logged->first->FindMany(ctx, project, "items", *q, rows, grouped ? Layout{} : Items());
    ASSERT_TRUE(n.has_value()) << GetParam() << " " << c.option << ": " << n.error().Error();
    EXPECT_EQ(rows.size(), c.rows) << GetParam() << " " << c.option;
    EXPECT_EQ(*n, c.count) << GetParam() << " " << c.option;
    std::lock_guard lk(mu);
    EXPECT_EQ(lines.size(), c.statements) << GetParam() << " " << c.option;
  }
  logger::SetOutputStderr();
  logged->second();
}

TEST_P(Store, SameOptionsSameRowsOnEveryDialect) {
  Fill();
  struct Case {
    const char* option;
    std::vector<std::string> ids;
  } cases[] = {
      {R"({"filter":{"kind":"a","n":{"$lt":10}},"sort":{"n":1}})", R({0, 3, 6, 9})},
      {R"({"filter":{"n":{"$gte":3,"$lt":7}},"sort":{"n":-1}})", R({6, 5, 4, 3})},
      {R"({"filter":{"$or":[{"kind":"b","n":{"$lt":5}},{"n":24}]},"sort":{"n":1}})", R({1, 4, 24})},
      {R"({"filter":{"n":{"$in":[2,20]}},"sort":{"n":1}})", R({2, 20})},
      {R"({"filter":{"n":{"$in":[]}}})", {}},
      {R"({"filter":{"kind":{"$in":"c"},"n":{"$lt":9}},"sort":{"n":1}})", R({2, 5, 8})},
      {R"({"filter":{"kind":{"$nin":[]},"n":{"$lt":3}},"sort":{"n":1}})", R({0, 1, 2})},
      {R"({"filter":{"kind":{"$not":[]},"n":{"$lt":2}},"sort":{"n":1}})", R({0, 1})},
      {R"({"filter":{"kind":{"$not":{"$in":["a","b"]}},"n":{"$lt":9}},"sort":{"n":1}})", R({2, 5, 8})},
      {R"({"filter":{"name":{"$regex":"^item-2"}},"sort":{"n":1}})", R({2, 20, 21, 22, 23, 24})},
      {R"({"filter":{"name":{"$regex":"-13$"}}})", R({13})},
      {R"({"filter":{"settings.color":"red","n":{"$lt":6}},"sort":{"n":1}})", R({1, 3, 5})},
      {R"({"filter":{"settings.color":["nope","blue"],"n":{"$lt":5}},"sort":{"n":1}})", R({0, 2, 4})},
      {R"({"filter":{"n":{"$exists":true}},"sort":{"n":1},"skip":2,"limit":3})", R({2, 3, 4})},
      {R"({"filter":{"n":{"$ne":0},"score":{"$lte":1}},"sort":{"n":1}})", R({1, 2})},
      {R"({"sort":{"n":-1},"limit":2,"project":{"id":1}})", R({24, 23})},
      // client text meant as code is only a value here
      {R"({"filter":{"kind":"a' OR '1'='1"}})", {}},
      {R"({"filter":{"name":"x'; DROP TABLE items; --"}})", {}},
      {R"({"filter":{"name":{"$regex":"%' OR 1=1 --"}}})", {}},
      {R"({"filter":{"settings.color') OR ('1'='1":"red"}})", {}},
      {R"({"filter":{"settings.color\" OR \"1\"=\"1":"red"}})", {}},
      {R"({"filter":{"settings.*":"red"}})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Ids(c.option), c.ids) << GetParam() << " " << c.option;
  EXPECT_EQ(Total(), 25);
}

// The latest time of each group comes back as a time on every dialect (SQLite
// types no aggregate), and bound again it selects the rows written then.
TEST_P(Store, LatestTimesOfGroupsComeBackAsTimesThatSelectTheirRows) {
  Fill(6);
  auto q = ParseQueryOption(R"({"project":{"max(createTime) as createTime":1},"groupBy":{"kind":""}})");
  ASSERT_TRUE(q.has_value());
  ResultSet rs;
  ASSERT_TRUE(db->FindMany(ctx, project, "items", *q, rs, Items()));
  auto groups = rs.TakeMaps();
  ASSERT_EQ(groups.size(), 3u);
  for (auto& g : groups) {
    SCOPED_TRACE(json::MarshalValue(json::Value(g)).value_or(""));
    ASSERT_EQ(g["createTime"].kind(), json::Kind::Time);
    QueryOption again;
    again.Filter = {{"kind", g["kind"]}, {"createTime", g["createTime"]}};
    ResultSet rows;
    ASSERT_TRUE(db->FindMany(ctx, project, "items", again, rows, Items()));
    EXPECT_GE(rows.size(), 1u);
  }
}

// A JSON member filter reads a column as an object only where it holds
// one: an empty text, NULL, a list or a plain text has no members, on every
// dialect, and never fails the read.
TEST_P(Store, MemberFiltersReadEmptyAndNullColumnsAsNoObject) {
  Rows rows;
  auto add = [&](const char* id, json::Value settings) {
    rows.push_back(Row{{"id", json::Value(id)}, {"name", json::Value(id)}, {"settings", std::move(settings)}});
  };
  add("obj", json::Value(R"({"driver":"modbus","on":true,"n":2,"net":{"ip":"10.0.0.1"}})"));
  add("other", json::Value(R"({"driver":"opc","n":3})"));
  add("empty", json::Value(""));
  add("null", json::Value());
  add("list", json::Value(R"([{"driver":"modbus"}])"));
  add("text", json::Value(R"("modbus")"));
  auto r = db->Insert(ctx, project, "items", rows, Items());
  ASSERT_TRUE(r.has_value()) << r.error().Error();
  struct Case {
    const char* filter;
    std::vector<std::string> ids;
  } cases[] = {
      {R"({"settings.driver":"modbus"})", {"obj"}},
      {R"({"settings.driver":{"$eq":"opc"}})", {"other"}},
      {R"({"settings.net.ip":"10.0.0.1"})", {"obj"}},
      {R"({"settings.on":true})", {"obj"}},
      {R"({"settings.n":3})", {"other"}},
      {R"({"settings.driver":["opc","x"]})", {"other"}},
      {R"({"settings.driver":{"$in":["modbus","opc"]}})", {"obj", "other"}},
      {R"({"settings.driver":{"$in":"opc"}})", {"other"}},
      {R"({"settings.driver":{"$in":[]}})", {}},
      {R"({"settings.driver":{"$regex":"bus"}})", {"obj"}},
      {R"({"settings.driver":{"$regex":"^op"}})", {"other"}},
      {R"({"settings.driver":{"$regex":"^bus"}})", {}},
      {R"({"settings.driver":{"$regex":"100%"}})", {}},
      {R"({"settings.net":{"$exists":true}})", {"obj"}},
      {R"({"settings.driver":{"$exists":true}})", {"obj", "other"}},
      {R"({"settings.driver":{"$exists":false}})", {"empty", "list", "null", "text"}},
      {R"({"$or":[{"settings.driver":"opc"},{"name":"empty"}]})", {"empty", "other"}},
      {R"({"settings.driver\"":{"$exists":true}})", {}},
  };
  for (const auto& c : cases) {
    std::string option = std::string(R"({"sort":{"id":1},"filter":)") + c.filter + "}";
    auto got = Ids(option.c_str());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.ids) << GetParam() << " " << c.filter;
  }
}

// Long lists of values go to some stores as one bound array: they match
// exactly what the same short list matches, whatever the texts hold.
TEST_P(Store, LongListsMatchWhatTheirItemsMatch) {
  Fill();
  auto list = [](std::vector<std::string> hits, bool numbers = false) {
    json::Array items;
    for (int i = 0; i < 40; ++i) {
      const std::string odd[] = {"a\"b", "c\\d", "e,f", "{g}", " h ", "NULL", "", "i'j", "item-2,item-3"};
      items.emplace_back(numbers ? std::to_string(100 + i) : odd[i % 9] + std::to_string(i));
    }
    for (auto& h : hits) items.emplace_back(std::move(h));
    return json::Value::List(std::move(items));
  };
  auto text = [](json::Value v) { return *json::MarshalValue(v); };
  struct Case {
    std::string option;
    std::vector<std::string> ids;
  } cases[] = {
      {R"({"filter":{"name":{"$in":)" + text(list({"item-13", "item-2"})) + R"(}},"sort":{"n":1}})", R({2, 13})},
      {R"({"filter":{"name":)" + text(list({"item-7"})) + R"(}})", R({7})},
      {R"({"filter":{"name":{"$in":)" + text(list({})) + R"(}}})", {}},
      {R"({"filter":{"n":{"$in":)" + text(list({"4", "21"}, true)) + R"(}},"sort":{"n":1}})", R({4, 21})},
      {R"({"filter":{"id":{"$in":)" + text(list({"r03", "r24"})) + R"(},"kind":"a"},"withCount":true})", R({3, 24})},
  };
  for (const auto& c : cases) EXPECT_EQ(Ids(c.option.c_str()), c.ids) << GetParam() << " " << c.option;
}

// A scheduled run's hold: one holder per project and job at a time, within
// a process and, on the server stores, between processes (a second client
// stands for another core); let go when the hold goes.
TEST_P(Store, ARunIsHeldByOneHolderAtATime) {
  auto conf = testdb::Conf(GetParam(), ::testing::TempDir() + "reldb/" + project + ".db");
  ASSERT_TRUE(conf);
  auto other = NewDB(*conf);
  ASSERT_TRUE(other.has_value()) << other.error().Error();
  const bool shared = GetParam() != kSqlite;
  {
    auto held = db->TryHoldRun(project, "archive");
    ASSERT_TRUE(held);
    EXPECT_FALSE(db->TryHoldRun(project, "archive")) << "the same process";
    EXPECT_EQ(other->first->TryHoldRun(project, "archive").has_value(), !shared) << "another process";
    EXPECT_TRUE(db->TryHoldRun(project, "clean")) << "another job";
    EXPECT_TRUE(other->first->TryHoldRun(project + "x", "archive")) << "another project";
  }
  EXPECT_TRUE(other->first->TryHoldRun(project, "archive")) << "let go";
  EXPECT_TRUE(db->TryHoldRun(project, "archive"));
  other->second();
}

// An empty list admits no row without naming its column: the narrowing's
// "no creator" alternative holds on tables that have no such column.
TEST_P(Store, AnEmptyListMatchesNothingOnAColumnTheTableLacks) {
  Fill();
  for (const char* option : {R"({"filter":{"creator":[]},"withCount":true})",
                             R"({"filter":{"creator":{"$in":[]}},"withCount":true})",
                             R"({"filter":{"kind":"a","$or":[{"creator":[]}]},"withCount":true})"}) {
    ResultSet rows;
    auto r = db->FindMany(ctx, project, "items", *ParseQueryOption(option), rows, Items());
    ASSERT_TRUE(r.has_value()) << GetParam() << " " << option << ": " << r.error().Error();
    EXPECT_EQ(*r, 0) << GetParam() << " " << option;
    EXPECT_EQ(rows.size(), 0u) << GetParam() << " " << option;
  }
  // beside an alternative that admits rows, it takes none away
  EXPECT_EQ(Ids(R"({"filter":{"$or":[{"creator":[]},{"id":"r03"}]}})"), R({3}));
}

// A long id list that the whole filter must meet may drive the read; the
// rows, their order among equal sort keys (the ids' order), the counts and
// the pages stay those of the list tested row by row, wherever the list
// stands, and writes under such a list touch only its rows.
TEST_P(Store, LongIdListsReadTheSameRowsCountsAndPagesWhereverTheyStand) {
  Fill();
  // unknown ids around the hits, out of order, one hit twice
  auto list = [](std::vector<std::string> hits, const char* unknown = "x") {
    json::Array items;
    for (int i = 0; i < 40; ++i) items.emplace_back(unknown + std::to_string(97 - i));
    for (auto& h : hits) items.emplace_back(h), items.emplace_back(std::move(h));
    std::reverse(items.begin() + 20, items.end());
    return *json::MarshalValue(json::Value::List(std::move(items)));
  };
  const std::string ids = list({"r20", "r03", "r11"});
  struct Case {
    std::string option;
    std::vector<std::string> ids;
    std::int64_t count;
    bool ties = false;  // equal sort keys: in id order on SQLite, any order elsewhere
  } cases[] = {
      {R"({"filter":{"id":{"$in":)" + ids + R"(}},"sort":{"kind":1},"withCount":true})", R({3, 11, 20}), 3, true},
      {R"({"filter":{"id":)" + ids + R"(,"n":{"$gt":3}},"withCount":true})", R({11, 20}), 2},
      {R"({"filter":{"$and":[{"kind":"c"},{"id":{"$in":)" + ids + R"(}}]},"withCount":true})", R({11, 20}), 2},
      {R"({"filter":{"$or":[{"id":{"$in":)" + ids + R"(}},{"n":0}]},"sort":{"n":1},"withCount":true})",
       R({0, 3, 11, 20}), 4},
      {R"({"filter":{"id":{"$in":)" + ids + R"(},"name":{"$in":)" + list({"item-3", "item-20", "item-4"}) +
           R"(}},"withCount":true})",
       R({3, 20}), 2},
      {R"({"filter":{"id":{"$in":)" + ids + R"(}},"sort":{"n":-1},"skip":1,"limit":1,"withCount":true})", R({11}), 3},
      {R"({"filter":{"n":{"$in":)" + list({"3", "11"}, "1") + R"(}},"withCount":true})", R({3, 11}), 2},
  };
  for (const auto& c : cases) {
    ResultSet rows;
    auto n = db->FindMany(ctx, project, "items", *ParseQueryOption(c.option), rows, Items());
    ASSERT_TRUE(n.has_value()) << GetParam() << " " << c.option << ": " << n.error().Error();
    EXPECT_EQ(*n, c.count) << GetParam() << " " << c.option;
    std::vector<std::string> got;
    for (std::size_t i = 0; i < rows.size(); ++i)
      got.push_back(*rows.at(i, static_cast<std::size_t>(rows.ColumnIndex("id"))).if_string());
    if (c.ties && GetParam() != kSqlite && got.size() > 1) std::sort(got.begin() + 1, got.end());
    EXPECT_EQ(got, c.ids) << GetParam() << " " << c.option;
  }
  // the groups of the listed rows are counted
  ResultSet rows;
  auto groups = db->FindMany(
      ctx, project, "items",
      *ParseQueryOption(R"({"filter":{"id":{"$in":)" + ids + R"(}},"withoutBody":true,"groupBy":{"k":"$kind"}})"), rows,
      Items());
  ASSERT_TRUE(groups.has_value()) << groups.error().Error();
  EXPECT_EQ(*groups, 2);

  auto changed = db->UpdateMany(ctx, project, "items", *ParseQueryOption(R"({"filter":{"id":{"$in":)" + ids + "}}}"),
                                Row{{"name", json::Value("listed")}}, Items(), Columns::NonEmpty());
  ASSERT_TRUE(changed.has_value()) << changed.error().Error();
  EXPECT_EQ(*changed, 3);
  EXPECT_EQ(Ids(R"({"filter":{"name":"listed"},"sort":{"n":1}})"), R({3, 11, 20}));
  auto gone = db->DeleteMany(ctx, project, "items", *ParseQueryOption(R"({"filter":{"id":{"$in":)" + ids + "}}}"));
  ASSERT_TRUE(gone.has_value()) << gone.error().Error();
  EXPECT_EQ(*gone, 3);
  EXPECT_EQ(Total(), 22);
}

TEST_P(Store, InjectionThroughNamesChangesNothing) {
  Fill();
  const char* options[] = {
      R"({"filter":{"kind' OR '1'='1":"a"}})",
      R"({"filter":{"kind\" = kind OR \"1":"a"}})",
      R"({"filter":{"kind` = kind OR `1":"a"}})",
      R"({"filter":{"n; DROP TABLE items; --":{"$gt":1}}})",
      R"({"sort":{"n; DROP TABLE items; --":1}})",
      R"({"sort":{"n\" desc; DELETE FROM items; --":1}})",
      R"({"project":{"name\" FROM items; DELETE FROM items; --":1}})",
      R"({"project":{"count(*) as x; DELETE FROM items":1}})",
      R"({"groupBy":{"k":"$kind\"; DELETE FROM items; --"}})",
      R"({"groupFields":{"x":{"a":{"$sum":"n);DELETE FROM items;--"}}}})",
  };
  for (const char* o : options) {
    std::string err;
    auto ids = Ids(o, &err);
    // either refused by the database as an unknown name, or a plain read
    EXPECT_TRUE(!err.empty() || ids.size() <= 25u) << o;
    EXPECT_EQ(Total(), 25) << GetParam() << " " << o;
  }
  auto del = db->DeleteMany(ctx, project, "items", *ParseQueryOption(R"({"filter":{"id":"r01' OR '1'='1"}})"));
  ASSERT_TRUE(del.has_value()) << del.error().Error();
  EXPECT_EQ(*del, 0);
  EXPECT_EQ(Total(), 25);
}

TEST_P(Store, DeleteAndUpdateNeedConditions) {
  Fill(3);
  auto d = db->DeleteMany(ctx, project, "items", QueryOption{});
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Error(), "WHERE conditions required");
  EXPECT_EQ(d.error().Code, errors::kCodeStore);
  auto u = db->UpdateMany(ctx, project, "items", QueryOption{}, Row{{"name", json::Value("x")}}, Layout{},
                          Columns::NonEmpty());
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().Error(), "WHERE conditions required");
  // a record without its key gives no condition either
  auto o = db->UpdateMany(ctx, project, "items", QueryOption{}, Row{{"name", json::Value("x")}}, Items(),
                          Columns::NonEmpty());
  ASSERT_FALSE(o.has_value());
  EXPECT_EQ(o.error().Error(), "WHERE conditions required");
  EXPECT_EQ(Total(), 3);
  EXPECT_EQ(Ids(R"({"filter":{"name":"x"}})"), std::vector<std::string>{});
  d = db->DeleteMany(ctx, project, "items", *ParseQueryOption(R"({"filter":{"kind":"a"}})"));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, 1);
  EXPECT_EQ(Total(), 2);
}

TEST_P(Store, PartialAndWholeWrites) {
  Fill(2);
  Row before;
  ASSERT_TRUE(db->FindByID(ctx, project, "items", json::Value("r00"), before, Items()).has_value());
  auto u = db->UpdateByID(ctx, project, "items", json::Value("r00"), Row{{"name", json::Value("renamed")}}, Items(),
                          Columns::NonEmpty());
  ASSERT_TRUE(u.has_value()) << u.error().Error();
  EXPECT_EQ(*u, 1);
  Row after;
  ASSERT_TRUE(db->FindByID(ctx, project, "items", json::Value("r00"), after, Items()).has_value());
  EXPECT_EQ(*after["name"].if_string(), "renamed");
  EXPECT_EQ(*after["kind"].if_string(), *before["kind"].if_string());
  EXPECT_EQ(*after["settings"].if_string(), *before["settings"].if_string());
  EXPECT_EQ(after["updateTime"].kind(), json::Kind::Time);
  // a map writes what it holds, empty texts included
  u = db->UpdateByID(ctx, project, "items", json::Value("r00"), Row{{"name", json::Value("")}}, Layout{},
                     Columns::NonEmpty());
  ASSERT_TRUE(u.has_value()) << u.error().Error();
  ASSERT_TRUE(db->FindByID(ctx, project, "items", json::Value("r00"), after, Items()).has_value());
  EXPECT_EQ(*after["name"].if_string(), "");

  // an empty value is skipped unless the write names its column; named
  // columns are written whatever their values, and Only writes nothing else
  Row zero{{"n", json::Value(std::int64_t{0})}};
  ASSERT_TRUE(db->UpdateByID(ctx, project, "items", json::Value("r01"), zero, Items(), Columns::NonEmpty()));
  Row r01;
  ASSERT_TRUE(db->FindByID(ctx, project, "items", json::Value("r01"), r01, Items()).has_value());
  EXPECT_EQ(r01["n"].get_number().value_or(-1), 1);
  ASSERT_TRUE(db->UpdateByID(ctx, project, "items", json::Value("r01"), zero, Items(), Columns::NonEmptyAnd({"n"})));
  ASSERT_TRUE(db->FindByID(ctx, project, "items", json::Value("r01"), r01, Items()).has_value());
  EXPECT_EQ(r01["n"].get_number().value_or(-1), 0);
  EXPECT_EQ(*r01["name"].if_string(), "item-1");
  Row stamped = r01;
  ASSERT_TRUE(db->UpdateByID(ctx, project, "items", json::Value("r01"),
                             Row{{"name", json::Value("")}, {"kind", json::Value("ignored")}}, Items(),
                             Columns::Only({"name", "score"})));
  ASSERT_TRUE(db->FindByID(ctx, project, "items", json::Value("r01"), r01, Items()).has_value());
  EXPECT_EQ(*r01["name"].if_string(), "");
  EXPECT_TRUE(r01["score"].is_null());
  EXPECT_EQ(r01["kind"], stamped["kind"]);
  EXPECT_EQ(r01["updateTime"], stamped["updateTime"]);
  // naming the key sets it instead of adding it to the condition
  ASSERT_EQ(db->UpdateByID(ctx, project, "items", json::Value("r01"), Row{{"id", json::Value("r01b")}}, Items(),
                           Columns::Only({"id"}))
                .value_or(-1),
            1);
  EXPECT_EQ(Ids(R"({"filter":{"id":"r01b"}})"), std::vector<std::string>{"r01b"});
  ASSERT_EQ(db->UpdateByID(ctx, project, "items", json::Value("r01b"), Row{{"id", json::Value("r01")}}, Items(),
                           Columns::Only({"id"}))
                .value_or(-1),
            1);

  // whole writes: unknown id inserts; an unchanged row is matched, not duplicated
  Row fresh{{"id", json::Value("new1")}, {"name", json::Value("n1")}, {"kind", json::Value("z")}};
  auto w = db->ReplaceByID(ctx, project, "items", json::Value("new1"), fresh, Items());
  ASSERT_TRUE(w.has_value()) << w.error().Error();
  EXPECT_EQ(*w, 1);
  EXPECT_EQ(Total(), 3);
  Row same = after;
  for (int i = 0; i < 2; ++i) {
    w = db->ReplaceByID(ctx, project, "items", same["id"], same, Items());
    ASSERT_TRUE(w.has_value()) << w.error().Error();
    EXPECT_EQ(*w, 1);
  }
  EXPECT_EQ(Total(), 3);
  Row later;
  ASSERT_TRUE(db->FindByID(ctx, project, "items", json::Value("r01"), later, Items()).has_value());
  later["score"] = json::Value(99.5);
  w = db->ReplaceMany(ctx, project, "items", *ParseQueryOption(R"({"filter":{"kind":"b"}})"), later, Items());
  ASSERT_TRUE(w.has_value()) << w.error().Error();
  EXPECT_EQ(Ids(R"({"filter":{"score":99.5}})"), R({1}));
}

// A partial body's members are written whatever their values; what it did
// not send, its key and the creation stamp stay, and a NOT NULL column the
// record holds nothing for is left out rather than refused.
TEST_P(Store, SentMembersAreWrittenWhateverTheirValues) {
  const Layout parts{Col("id").Primary(),          Col("name").NotNull(), Col("flag", SqlType::Boolean),
                     Col("n", SqlType::Integer),   Col("note"),           Col("kept"),
                     Col("createTime", SqlType::Time).OnCreate()};
  Rows rows{{{"id", json::Value("p1")},
             {"name", json::Value("first")},
             {"flag", json::Value(true)},
             {"n", json::Value(std::int64_t{7})},
             {"note", json::Value("n1")},
             {"kept", json::Value("k")}}};
  ASSERT_TRUE(db->Insert(ctx, project, "parts", rows, parts));
  Row before;
  ASSERT_TRUE(db->FindByID(ctx, project, "parts", json::Value("p1"), before, parts));
  Row patch{{"id", json::Value("p1")},     {"name", json::Value()},  {"flag", json::Value(false)},
            {"n", json::Value(std::int64_t{0})}, {"note", json::Value("")}, {"kept", json::Value("")},
            {"createTime", json::Value()}};
  // without the body's members the empty values are dropped
  ASSERT_TRUE(db->UpdateByID(ctx, project, "parts", json::Value("p1"), patch, parts, Columns::NonEmpty()));
  Row after;
  ASSERT_TRUE(db->FindByID(ctx, project, "parts", json::Value("p1"), after, parts));
  // stores without a boolean type answer 0 and 1
  auto truth = [](const json::Value& v) { return v.if_bool() ? *v.if_bool() : v.get_number().value_or(0) != 0; };
  EXPECT_TRUE(truth(after["flag"])) << GetParam();
  EXPECT_EQ(after["n"].get_number().value_or(-1), 7);
  auto u = db->UpdateByID(ctx, project, "parts", json::Value("p1"), patch, parts,
                          Columns::Sent({"NAME", "Flag", "n", "note", "createTime"}));
  ASSERT_TRUE(u) << u.error().Error();
  EXPECT_EQ(*u, 1);
  ASSERT_TRUE(db->FindByID(ctx, project, "parts", json::Value("p1"), after, parts));
  EXPECT_EQ(*after["name"].if_string(), "first");
  ASSERT_FALSE(after["flag"].is_null());
  EXPECT_FALSE(truth(after["flag"])) << GetParam();
  EXPECT_EQ(after["n"].get_number().value_or(-1), 0);
  EXPECT_EQ(*after["note"].if_string(), "");
  EXPECT_EQ(*after["kept"].if_string(), "k");
  EXPECT_EQ(after["createTime"], before["createTime"]);
}

TEST_P(Store, FailingTransactionLeavesNothing) {
  Fill(1);
  auto r = db->Transaction(project, {}, [&](Tx& tx) -> errors::Result<void> {
    Rows rows{Row{{"id", json::Value("tx1")}, {"name", json::Value("in tx")}}};
    auto c = tx.Insert(ctx, project, "items", rows, Items());
    NB_TRY(c);
    auto d = tx.DeleteByID(ctx, project, "items", json::Value("r00"));
    NB_TRY(d);
    return errors::Err(errors::Plain("callback failed"));
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Error(), "callback failed");
  EXPECT_EQ(Ids(R"({"sort":{"id":1}})"), R({0}));
  r = db->Transaction(project, {}, [&](Tx& tx) -> errors::Result<void> {
    Rows rows{Row{{"id", json::Value("tx2")}, {"name", json::Value("kept")}}};
    auto c = tx.Insert(ctx, project, "items", rows, Items());
    NB_TRY(c);
    return {};
  });
  ASSERT_TRUE(r.has_value()) << r.error().Error();
  EXPECT_EQ(Ids(R"({"sort":{"id":1}})"), (std::vector<std::string>{"r00", "tx2"}));
  // an exception of the callback is a failure like any other
  r = db->Transaction(project, {}, [&](Tx& tx) -> errors::Result<void> {
    Rows rows{Row{{"id", json::Value("tx3")}}};
    (void)tx.Insert(ctx, project, "items", rows, Items());
    throw std::runtime_error("boom");
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Error(), "boom");
  EXPECT_EQ(Total(), 2);
}

// Inserts that travel with the commit answer as inserts sent one by one:
// a read in the transaction sees them, a failing one is met by the callback
// at its own statement (even when the callback would fail later for a reason
// of its own), and nothing of a failed transaction stays.
TEST_P(Store, InsertsSentTogetherAnswerAsInsertsSentOneByOne) {
  Fill(1);
  auto insert = [&](Tx& tx, const char* id) {
    Rows rows{Row{{"id", json::Value(id)}, {"name", json::Value("together")}}};
    return tx.Insert(ctx, project, "items", rows, Items());
  };
  // stored, and visible to the transaction's own reads
  std::int64_t seen = -1;
  auto ok = db->TransactionInsertsTogether(project, {}, [&](Tx& tx) -> errors::Result<void> {
    NB_TRY(insert(tx, "g1"));
    auto n = tx.Count(ctx, project, "items", QueryOption{}, Items());
    NB_TRY(n);
    seen = *n;
    NB_TRY(insert(tx, "g2"));
    return insert(tx, "g3").has_value() ? errors::Result<void>{} : errors::Err(errors::Plain("g3"));
  });
  ASSERT_TRUE(ok) << ok.error().Error();
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(Ids(R"({"sort":{"id":1}})"), (std::vector<std::string>{"g1", "g2", "g3", "r00"}));

  struct Case {
    const char* name;
    bool failsLater;  // the callback has a failure of its own after the insert
  };
  for (const Case& c : {Case{"the failure comes back", false}, Case{"the insert's failure comes first", true}}) {
    SCOPED_TRACE(c.name);
    bool met = false;
    auto dup = db->TransactionInsertsTogether(project, {}, [&](Tx& tx) -> errors::Result<void> {
      NB_TRY(insert(tx, "g4"));
      auto r = insert(tx, "r00");  // taken
      met = met || !r;
      NB_TRY(r);
      if (c.failsLater) return errors::Err(errors::Plain("own failure"));
      return {};
    });
    ASSERT_FALSE(dup);
    EXPECT_TRUE(met);
    EXPECT_NE(dup.error().Error(), "own failure");
    EXPECT_EQ(Total(), 4) << "nothing of the failed transaction stays";
  }
  // a table that is not there yet is made, and the transaction runs again
  auto repaired = db->TransactionInsertsTogether(project, {TableLayout{"others", Items()}}, [&](Tx& tx) -> errors::Result<void> {
    Rows rows{Row{{"id", json::Value("o1")}}};
    NB_TRY(tx.Insert(ctx, project, "others", rows, Items()));
    return {};
  });
  ASSERT_TRUE(repaired) << repaired.error().Error();
  auto others = db->Count(ctx, project, "others", QueryOption{}, Items());
  ASSERT_TRUE(others) << others.error().Error();
  EXPECT_EQ(*others, 1);
}

TEST_P(Store, NewFieldGetsItsColumnOnTheNextRead) {
  Fill(4);
  Layout wider = Items();
  wider.push_back(Col("color").Size(20).Index());
  // a read into maps that names the new column reports the database's error
  ResultSet maps;
  auto m = db->FindMany(ctx, project, "items", *ParseQueryOption(R"({"filter":{"color":{"$exists":false}}})"), maps,
                        Layout{});
  EXPECT_FALSE(m.has_value());
  ResultSet rows;
  auto r =
      db->FindMany(ctx, project, "items", *ParseQueryOption(R"({"filter":{"color":{"$exists":false}}})"), rows, wider);
  ASSERT_TRUE(r.has_value()) << r.error().Error();
  EXPECT_EQ(rows.size(), 4u);
  Rows more{Row{{"id", json::Value("c1")}, {"color", json::Value("green")}}};
  auto s = db->Insert(ctx, project, "items", more, wider);
  ASSERT_TRUE(s.has_value()) << s.error().Error();
  r = db->FindMany(ctx, project, "items", *ParseQueryOption(R"({"filter":{"color":"green"}})"), rows, wider);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(rows.size(), 1u);
  // migrating again changes nothing and drops nothing
  ASSERT_TRUE(db->UpdateTable(ctx, project, "items", Items()).has_value());
  ASSERT_TRUE(db->UpdateTable(ctx, project, "items", wider).has_value());
  r = db->FindMany(ctx, project, "items", *ParseQueryOption(R"({"filter":{"color":"green"}})"), rows, wider);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(rows.size(), 1u);
}

TEST_P(Store, MigrationWidensColumnsAndCutsLongIndexNames) {
  std::string table = "a_table_with_a_rather_long_name_so_that_its_index_names_run_x";
  Layout v1{Col("id").Primary(), Col("label").Size(10), Col("code").Size(20).Index()};
  ASSERT_TRUE(db->CreateDB(project).has_value());
  ASSERT_TRUE(db->CreateTable(ctx, project, table, v1).has_value());
  ASSERT_TRUE(db->CreateTable(ctx, project, table, v1).has_value());
  Rows rows{Row{{"id", json::Value("1")}, {"label", json::Value("short")}, {"code", json::Value("c")}}};
  ASSERT_TRUE(db->Insert(ctx, project, table, rows, v1).has_value());
  Layout v2{Col("id").Primary(), Col("label").Size(200), Col("code").Size(20).Index()};
  ASSERT_TRUE(db->UpdateTable(ctx, project, table, v2).has_value());
  Rows wide{Row{{"id", json::Value("2")}, {"label", json::Value(std::string(150, 'x'))}, {"code", json::Value("d")}}};
  auto c = db->Insert(ctx, project, table, wide, v2);
  ASSERT_TRUE(c.has_value()) << c.error().Error();

  std::string full = "idx_" + table + "_code";
  ASSERT_GT(full.size(), 64u);
  std::string_view d = GetParam();
  bool found = false;
  for (const auto& name : IndexNames(table))
    if (name.rfind(full.substr(0, 56), 0) == 0) {
      // PostgreSQL keeps 63 bytes of any name
      EXPECT_EQ(name, full.substr(0, 56) + name.substr(56));
      EXPECT_EQ(name.size(), d == kPostgres ? 63u : 64u);
      found = true;
    }
  EXPECT_TRUE(found);
}

// A lookup index serves equality on a text column without changing what the
// column holds: on MariaDB it stays a long text (the index takes a prefix),
// so a title of any length is kept before and after the migration adds it.
TEST_P(Store, LookupIndexesLeaveTheColumnAsItWas) {
  Layout plain{Col("id").Size(24).Primary(), Col("title").NotNull()};
  Layout indexed{Col("id").Size(24).Primary(), Col("title").NotNull().LookupIndex()};
  const std::string longTitle(3000, 't');
  ASSERT_TRUE(db->UpdateTable(ctx, project, "defs", plain));
  Rows rows{Row{{"id", json::Value("a")}, {"title", json::Value(longTitle)}},
            Row{{"id", json::Value("b")}, {"title", json::Value("short")}}};
  ASSERT_TRUE(db->Insert(ctx, project, "defs", rows, plain));
  ASSERT_TRUE(db->UpdateTable(ctx, project, "defs", indexed));
  ASSERT_TRUE(db->UpdateTable(ctx, project, "defs", indexed));  // once only
  auto names = IndexNames("defs");
  EXPECT_EQ(std::count(names.begin(), names.end(), "idx_defs_title"), 1) << testing::PrintToString(names);
  Rows more{Row{{"id", json::Value("c")}, {"title", json::Value(longTitle + "c")}}};
  auto in = db->Insert(ctx, project, "defs", more, indexed);
  ASSERT_TRUE(in) << in.error().Error();
  for (const auto& [title, count] : std::vector<std::pair<std::string, std::int64_t>>{
           {longTitle, 1}, {longTitle + "c", 1}, {"short", 1}, {"SHORT", 0}, {longTitle.substr(0, 191), 0}}) {
    QueryOption q;
    q.Filter["title"] = json::Value(title);
    EXPECT_EQ(db->Count(ctx, project, "defs", q, indexed).value_or(-1), count) << title.substr(0, 20);
  }
  Row kept;
  ASSERT_TRUE(db->FindByID(ctx, project, "defs", json::Value("c"), kept, indexed));
  EXPECT_EQ(kept["title"], json::Value(longTitle + "c"));
  // a table made with the index holds a title of any length too
  ASSERT_TRUE(db->UpdateTable(ctx, project, "fresh", indexed));
  auto fresh = db->Insert(ctx, project, "fresh", rows, indexed);
  ASSERT_TRUE(fresh) << fresh.error().Error();
  ASSERT_TRUE(db->FindByID(ctx, project, "fresh", json::Value("a"), kept, indexed));
  EXPECT_EQ(kept["title"], json::Value(longTitle));
}

// A later layout that declares a column narrower, or of another type, or
// NOT NULL, must never cut, reinterpret or refuse what is stored.
TEST_P(Store, MigrationNeverNarrowsOrTightensStoredColumns) {
  std::string table = "narrowing";
  Layout wide{Col("id").Primary(), Col("label"), Col("n", SqlType::Integer), Col("note").Size(40)};
  ASSERT_TRUE(db->CreateDB(project).has_value());
  ASSERT_TRUE(db->CreateTable(ctx, project, table, wide).has_value());
  std::string long_id(30, 'k'), long_label(100, 'l');
  Rows rows{Row{{"id", json::Value(long_id)}, {"label", json::Value(long_label)},
                {"n", json::Value(std::int64_t{1} << 40)}, {"note", json::Value()}}};
  ASSERT_TRUE(db->Insert(ctx, project, table, rows, wide).has_value());

  Layout narrow{Col("id").Size(24).Primary(), Col("label").Size(10), Col("n", SqlType::Integer).Size(32),
                Col("note").Size(40).NotNull()};
  auto u = db->UpdateTable(ctx, project, table, narrow);
  ASSERT_TRUE(u.has_value()) << u.error().Error();
  Row got;
  ASSERT_TRUE(db->FindByID(ctx, project, table, json::Value(long_id), got, wide).has_value());
  ASSERT_FALSE(got.empty()) << "the 30-character id was cut";
  EXPECT_EQ(got["label"], json::Value(long_label));
  EXPECT_EQ(got["n"].get_number().value_or(0), static_cast<double>(std::int64_t{1} << 40));
  EXPECT_TRUE(got["note"].is_null());
}

TEST_P(Store, ProjectIdsAreCheckedBeforeTheyBecomeNames) {
  const std::string longer(64, 'p');
  for (const char* bad : {"p\"; DROP SCHEMA public; --", "p`x", "a.b", "", "mysql", "SYS", "public",
                          "information_schema", "pg_x", longer.c_str()}) {
    Rows rows{Row{{"id", json::Value("1")}}};
    auto s = db->Insert(ctx, bad, "items", rows, Items());
    ASSERT_FALSE(s.has_value()) << bad;
    EXPECT_EQ(s.error().StatusCode, 400);
    EXPECT_FALSE(db->CreateDB(bad).has_value());
  }
}

TEST_P(Store, AutoNumberedKeysAreWrittenBack) {
  Layout links{Col("id", SqlType::AutoID).Primary(), Col("a").Size(20)};
  Rows rows{Row{{"a", json::Value("x")}}, Row{{"a", json::Value("y")}}};
  auto r = db->Insert(ctx, project, "links", rows, links);
  ASSERT_TRUE(r.has_value()) << r.error().Error();
  ASSERT_TRUE(rows[0]["id"].is_integer());
  ASSERT_TRUE(rows[1]["id"].is_integer());
  EXPECT_EQ(rows[1]["id"].get_int(), *rows[0]["id"].if_int() + 1);
  Row got;
  ASSERT_TRUE(db->FindByID(ctx, project, "links", rows[1]["id"], got, links).has_value());
  EXPECT_EQ(*got["a"].if_string(), "y");
}

// Inserts of many shapes in turn (rows by columns, alike in their number of
// values, more shapes than a thread keeps, an early one again) each store
// their own rows, every value in its own column.
TEST_P(Store, InsertsOfEveryShapeStoreTheirOwnValues) {
  const Layout all = Items();
  struct Shape {
    std::size_t width, rows;
  };
  const std::vector<Shape> shapes{{2, 3}, {3, 2}, {6, 1}, {1, 6}, {2, 1}, {3, 1}, {4, 2},
                                  {5, 2}, {2, 5}, {6, 3}, {3, 3}, {2, 3}, {3, 2}};
  std::map<std::size_t, std::vector<std::pair<std::string, std::int64_t>>> want;  // by width
  for (std::size_t s = 0; s < shapes.size(); ++s) {
    const Shape& shape = shapes[s];
    SCOPED_TRACE(testing::Message() << shape.rows << " rows of " << shape.width << " columns");
    // id, name, kind, n, score, settings: the first columns of the items
    Layout layout(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(shape.width));
    Rows rows;
    for (std::size_t r = 0; r < shape.rows; ++r) {
      std::string id = "s" + std::to_string(s) + "_" + std::to_string(r);
      const auto n = static_cast<std::int64_t>(s * 10 + r);
      rows.push_back(Row{{"id", json::Value(id)},
                         {"name", json::Value("name " + id)},
                         {"kind", json::Value("kind " + id)},
                         {"n", json::Value(n)},
                         {"score", json::Value(static_cast<double>(n) + 0.5)},
                         {"settings", json::Value("settings " + id)}});
      want[shape.width].emplace_back(id, n);
    }
    auto n = db->Insert(ctx, project, "shape_" + std::to_string(shape.width), rows, layout);
    ASSERT_TRUE(n.has_value()) << n.error().Error();
    EXPECT_EQ(*n, static_cast<std::int64_t>(shape.rows));
  }
  auto text = [](const json::Value& v) { return v.if_string() ? *v.if_string() : std::string("?"); };
  for (const auto& [width, rows] : want) {
    const std::string table = "shape_" + std::to_string(width);
    SCOPED_TRACE(table);
    Layout layout(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(width));
    ResultSet rs;
    ASSERT_TRUE(db->FindMany(ctx, project, table, QueryOption{}, rs, layout).has_value());
    std::map<std::string, Row> got;
    for (auto& row : rs.TakeMaps()) got[text(row["id"])] = row;
    ASSERT_EQ(got.size(), rows.size());
    for (const auto& [id, n] : rows) {
      SCOPED_TRACE(id);
      ASSERT_TRUE(got.count(id));
      Row& row = got[id];
      if (width > 1) {
        EXPECT_EQ(text(row["name"]), "name " + id);
      }
      if (width > 2) {
        EXPECT_EQ(text(row["kind"]), "kind " + id);
      }
      if (width > 3) {
        EXPECT_EQ(row["n"].get_int(), n);
      }
      if (width > 4) {
        EXPECT_DOUBLE_EQ(row["score"].get_number().value_or(-1), static_cast<double>(n) + 0.5);
      }
      if (width > 5) {
        EXPECT_EQ(text(row["settings"]), "settings " + id);
      }
    }
  }
}

// Rows given as cells store what the same rows as maps store, by the
// client's own statement and by the road every other handle takes (through
// Insert), in and outside a transaction; the numbered keys and the insert
// times come back into the cells as they come back into the maps.
TEST_P(Store, CellRowsStoreWhatMapRowsStore) {
  Layout layout{Col("id", SqlType::AutoID).Primary(), Col("name"),           Col("n", SqlType::Integer),
                Col("flag", SqlType::Boolean),           Col("doc"),            Col("memo"),
                Col("at", SqlType::Time).OnCreate()};
  auto Text = [](const json::Value& v) { return json::Marshal(v).value_or("?"); };
  const json::Time given = *entitys::ParseRFC3339("2024-03-05T06:07:08.123Z");
  auto maps = [&] {
    return Rows{Row{{"name", json::Value("名称 'q'")}, {"n", json::Value(std::int64_t{-3})}, {"flag", json::Value(true)},
                    {"doc", json::Value(R"({"a":[1,2]})")}, {"at", json::Value(given)}},
                Row{{"name", json::Value("")}, {"n", json::Value(std::int64_t{0})}, {"memo", json::Value()}},
                Row{{"name", json::Value(std::string(3000, 'x'))}, {"flag", json::Value(false)}}};
  };
  auto cellsOf = [&](const Rows& rows) {
    std::vector<json::Value> cells;
    for (const auto& r : rows)
      for (const auto& c : layout) {
        auto it = r.find(c.name);
        cells.push_back(it == r.end() ? json::Value() : it->second);
      }
    return cells;
  };
  // the road of a handle that has no cell statement of its own
  struct ThroughMaps final : Tx {
    explicit ThroughMaps(Access& a) : a_(a) {}
    std::string_view Dialect() const override { return a_.Dialect(); }
    errors::Result<std::int64_t> Count(const Ctx& x, std::string_view p, std::string_view t, QueryOption q,
                                       const Layout& l) override {
      return a_.Count(x, p, t, std::move(q), l);
    }
    errors::Result<void> FindByID(const Ctx& x, std::string_view p, std::string_view t, const json::Value& id,
                                  Row& r, const Layout& l) override {
      return a_.FindByID(x, p, t, id, r, l);
    }
    errors::Result<std::int64_t> FindMany(const Ctx& x, std::string_view p, std::string_view t, QueryOption q,
                                          ResultSet& r, const Layout& l) override {
      return a_.FindMany(x, p, t, std::move(q), r, l);
    }
    errors::Result<std::int64_t> FindManyTable(const Ctx& x, std::string_view p, std::string_view t, QueryOption q,
                                               ResultSet& r, const json::Map& c, const Layout& l) override {
      return a_.FindManyTable(x, p, t, std::move(q), r, c, l);
    }
    errors::Result<std::int64_t> Insert(const Ctx& x, std::string_view p, std::string_view t, Rows& r,
                                        const Layout& l) override {
      return a_.Insert(x, p, t, r, l);
    }
    errors::Result<std::int64_t> UpdateByID(const Ctx& x, std::string_view p, std::string_view t,
                                            const json::Value& id, const Row& r, const Layout& l,
                                            const Columns& w) override {
      return a_.UpdateByID(x, p, t, id, r, l, w);
    }
    errors::Result<std::int64_t> UpdateMany(const Ctx& x, std::string_view p, std::string_view t, QueryOption q,
                                            const Row& r, const Layout& l, const Columns& w) override {
      return a_.UpdateMany(x, p, t, std::move(q), r, l, w);
    }
    errors::Result<std::int64_t> ReplaceByID(const Ctx& x, std::string_view p, std::string_view t,
                                             const json::Value& id, Row& r, const Layout& l) override {
      return a_.ReplaceByID(x, p, t, id, r, l);
    }
    errors::Result<std::int64_t> ReplaceMany(const Ctx& x, std::string_view p, std::string_view t, QueryOption q,
                                             Row& r, const Layout& l) override {
      return a_.ReplaceMany(x, p, t, std::move(q), r, l);
    }
    errors::Result<void> DeleteByID(const Ctx& x, std::string_view p, std::string_view t,
                                    const json::Value& id) override {
      return a_.DeleteByID(x, p, t, id);
    }
    errors::Result<std::int64_t> DeleteMany(const Ctx& x, std::string_view p, std::string_view t,
                                            QueryOption q) override {
      return a_.DeleteMany(x, p, t, std::move(q));
    }
    errors::Result<void> UpdateTable(const Ctx& x, std::string_view d, std::string_view t,
                                     const Layout& l) override {
      return a_.UpdateTable(x, d, t, l);
    }
    Access& a_;
  };
  auto stored = [&](const char* table) {
    ResultSet rs;
    QueryOption q;
    q.Sort = {{"id", 1}};
    auto r = db->FindMany(ctx, project, table, q, rs, layout);
    EXPECT_TRUE(r.has_value()) << table << ": " << (r ? "" : r.error().Error());
    return rs.TakeMaps();
  };
  Rows want = maps();
  auto n = db->Insert(ctx, project, "reference", want, layout);
  ASSERT_TRUE(n.has_value()) << n.error().Error();
  const Rows wantStored = stored("reference");
  ASSERT_EQ(wantStored.size(), 3u);
  for (const char* road : {"client", "client_tx", "maps", "maps_tx"}) {
    SCOPED_TRACE(road);
    std::string table = std::string("by_") + road;
    std::vector<json::Value> cells = cellsOf(maps());
    errors::Result<std::int64_t> m = 0;
    const bool viaMaps = table.find("maps") != std::string::npos, inTx = table.ends_with("_tx");
    if (inTx) {
      ASSERT_TRUE(db->UpdateTable(ctx, project, table, layout).has_value());
      ASSERT_TRUE(db->Transaction(project, {}, [&](Tx& tx) -> errors::Result<void> {
                      ThroughMaps through(tx);
                      m = viaMaps ? through.InsertCells(ctx, project, table, cells, layout)
                                  : tx.InsertCells(ctx, project, table, cells, layout);
                      NB_TRY(m);
                      return {};
                    }).has_value());
    } else {
      ThroughMaps through(*db);
      m = viaMaps ? through.InsertCells(ctx, project, table, cells, layout)
                  : db->InsertCells(ctx, project, table, cells, layout);
    }
    ASSERT_TRUE(m.has_value()) << m.error().Error();
    EXPECT_EQ(*m, *n);
    const Rows got = stored(table.c_str());
    ASSERT_EQ(got.size(), wantStored.size());
    for (std::size_t r = 0; r < got.size(); ++r) {
      for (const auto& c : layout) {
        if (!c.stored()) continue;
        const auto i = static_cast<std::size_t>(&c - layout.data());
        const json::Value& back = cells[r * layout.size() + i];
        if (c.name == "at" && r > 0) {
          // filled by each insert: a time of its own, written back alike
          ASSERT_TRUE(back.if_time()) << r;
          ASSERT_TRUE(want[r]["at"].if_time()) << r;
          const json::Value& g = got[r].at("at");
          auto t = g.if_time() ? std::optional<json::Time>(*g.if_time())
                               : g.if_string() ? ParseDBTime(*g.if_string()) : std::nullopt;
          ASSERT_TRUE(t) << r << " " << Text(g);
          EXPECT_EQ(t->UnixMilli(), back.if_time()->UnixMilli()) << r;
          continue;
        }
        if (c.name == "id") {
          // numbered by each table alike, and written back
          EXPECT_EQ(back, want[r]["id"]) << r;
        }
        EXPECT_EQ(Text(got[r].at(c.name)), Text(wantStored[r].at(c.name))) << r << " " << c.name;
      }
    }
  }
}

// "$regex" matches its text literally: "%", "_" and the escape character
// are no wildcards on any dialect.
TEST_P(Store, RegexMatchesWildcardCharactersLiterally) {
  Rows rows;
  const char* names[][2] = {{"p1", "50%_off"}, {"p2", "50ab_off"}, {"p3", "50%xoff"}, {"p4", "x!y"}, {"p5", "x!!y"}};
  for (const auto& n : names) rows.push_back(Row{{"id", json::Value(n[0])}, {"name", json::Value(n[1])}});
  ASSERT_TRUE(db->Insert(ctx, project, "items", rows, Items()).has_value());
  struct Case {
    const char* option;
    std::vector<std::string> ids;
  } cases[] = {
      {R"({"filter":{"name":{"$regex":"%_"}},"sort":{"id":1}})", {"p1"}},
      {R"({"filter":{"name":{"$regex":"^50%"}},"sort":{"id":1}})", {"p1", "p3"}},
      {R"({"filter":{"name":{"$regex":"_off$"}},"sort":{"id":1}})", {"p1", "p2"}},
      {R"({"filter":{"name":{"$regex":"!y"}},"sort":{"id":1}})", {"p4", "p5"}},
      {R"({"filter":{"name":{"$regex":"!!"}},"sort":{"id":1}})", {"p5"}},
      {R"({"filter":{"name":{"$not":{"$regex":"%"}}},"sort":{"id":1}})", {"p2", "p4", "p5"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Ids(c.option), c.ids) << GetParam() << " " << c.option;
}

// A callback that uses the store instead of its handle gets an error at
// once: on SQLite the transaction holds the write turn, and with one
// connection in the pool the transaction holds that too.
TEST_P(Store, TheStoreInsideItsOwnTransactionIsAnError) {
  Cleanup one_cleanup;
  auto one = Open(GetParam(), project + "_one", &one_cleanup, 1);
  ASSERT_TRUE(one);
  ASSERT_TRUE(one->UpdateTable(ctx, project, "items", Items()).has_value());
  std::vector<std::string> errs;
  auto r = one->Transaction(project, {}, [&](Tx& tx) -> errors::Result<void> {
    Rows mine{Row{{"id", json::Value("in")}}};
    NB_TRY(tx.Insert(ctx, project, "items", mine, Items()));
    Rows outer{Row{{"id", json::Value("out")}}};
    if (auto c = one->Insert(ctx, project, "items", outer, Items()); !c) errs.push_back(c.error().Error());
    ResultSet read;
    if (auto f = one->FindMany(ctx, project, "items", QueryOption{}, read, Items()); !f)
      errs.push_back(f.error().Error());
    auto nested = one->Transaction(project, {}, [](Tx&) -> errors::Result<void> { return {}; });
    if (!nested) errs.push_back(nested.error().Error());
    return {};
  });
  ASSERT_TRUE(r.has_value()) << r.error().Error();
  ASSERT_EQ(errs.size(), 3u);
  for (const auto& e : errs) EXPECT_EQ(e, ErrOuterClientInTransaction.Error());
  // after the transaction the store serves again
  EXPECT_EQ(one->Count(ctx, project, "items", QueryOption{}, Items()).value_or(-1), 1);
  one.reset();
  one_cleanup();
}

// A transaction that fails on a missing table migrates the tables it names
// and runs once more; a second failure is final.
TEST_P(Store, TransactionRepairsItsTablesAndRunsOnceMore) {
  int runs = 0;
  auto r = db->Transaction(project, {TableLayout{"items", Items()}}, [&](Tx& tx) -> errors::Result<void> {
    ++runs;
    Rows rows{Row{{"id", json::Value("t1")}}};
    NB_TRY(tx.Insert(ctx, project, "items", rows, Items()));
    return {};
  });
  ASSERT_TRUE(r.has_value()) << r.error().Error();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(Total(), 1);
  runs = 0;
  r = db->Transaction(project, {TableLayout{"items", Items()}}, [&](Tx& tx) -> errors::Result<void> {
    ++runs;
    Rows rows{Row{{"id", json::Value("t2")}}};
    NB_TRY(tx.Insert(ctx, project, "elsewhere", rows, Items()));
    return {};
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(Total(), 1);
}

// Two transactions that lock two rows in opposite orders deadlock; the store
// rolls its victim back, and the victim runs again once the other committed:
// both succeed, each row holding what the later of them wrote.
TEST_P(Store, ADeadlocksVictimRunsAgain) {
  if (GetParam() == kSqlite) return;  // one writer at a time: no deadlock
  Fill(2);
  std::atomic<int> locked{0};
  std::atomic<int> runs{0};
  auto write = [&](const char* first, const char* second, const char* name) {
    return db->Transaction(project, {}, [&, first, second, name](Tx& tx) -> errors::Result<void> {
      const bool firstRun = runs.fetch_add(1) < 2;
      Row set{{"name", json::Value(name)}};
      NB_TRY(tx.UpdateByID(ctx, project, "items", json::Value(first), set, Items(), Columns::Only({"name"})));
      // the first runs wait until both hold their first row
      ++locked;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (firstRun && locked.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      NB_TRY(tx.UpdateByID(ctx, project, "items", json::Value(second), set, Items(), Columns::Only({"name"})));
      return {};
    });
  };
  errors::Result<void> a, b;
  std::thread ta([&] { a = write("r00", "r01", "a"); });
  std::thread tb([&] { b = write("r01", "r00", "b"); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a) << a.error().Error();
  ASSERT_TRUE(b) << b.error().Error();
  // the victim ran again; its new run can meet the other once more and be
  // chosen again (a loaded machine saw four runs)
  EXPECT_GE(runs.load(), 3);
  Row r0, r1;
  ASSERT_TRUE(db->FindByID(ctx, project, "items", json::Value("r00"), r0, Items()));
  ASSERT_TRUE(db->FindByID(ctx, project, "items", json::Value("r01"), r1, Items()));
  EXPECT_EQ(r0["name"], r1["name"]);  // one transaction's writes, then the other's
}

// Names differing in letter case or trailing blanks are different names on
// every dialect, also in unique columns, and a MariaDB table made with a
// folding collation compares exactly once migrated.
// A text holding the NUL character is stored whole or refused, never cut
// short at it (PostgreSQL's text cannot hold it at all), alone or in a
// transaction whose inserts go together.
TEST_P(Store, ATextWithANulIsNeverStoredCutShort) {
  const std::string text("a\0b", 3);
  auto stored = [&](const char* id) -> std::optional<std::string> {
    Row got;
    auto r = db->FindByID(ctx, project, "items", json::Value(id), got, Items());
    if (!r) return std::nullopt;
    auto name = got.find("name");
    return name != got.end() && name->second.is_string() ? std::optional<std::string>(*name->second.if_string())
                                                        : std::nullopt;
  };
  Fill(1);
  Rows alone{Row{{"id", json::Value("z1")}, {"name", json::Value(text)}}};
  auto put = db->Insert(ctx, project, "items", alone, Items());
  auto together = db->TransactionInsertsTogether(project, {}, [&](Tx& tx) -> errors::Result<void> {
    Rows rows{Row{{"id", json::Value("z2")}, {"name", json::Value(text)}}};
    NB_TRY(tx.Insert(ctx, project, "items", rows, Items()));
    return {};
  });
  if (GetParam() == kPostgres) {
    EXPECT_FALSE(put);
    EXPECT_FALSE(together);
    EXPECT_EQ(Total(), 1);
    return;
  }
  // what was taken reads back whole
  for (auto [id, ok] : {std::pair{"z1", put.has_value()}, std::pair{"z2", together.has_value()}}) {
    auto name = stored(id);
    EXPECT_EQ(name.has_value(), ok) << id;
    if (name) {
      EXPECT_EQ(*name, text) << id;
    }
  }
}

TEST_P(Store, TextComparesExactlyOnEveryDialect) {
  Layout depts{Col("id").Primary(), Col("name").Size(100), Col("code").Size(40).Unique()};
  Rows rows{Row{{"id", json::Value("HQ")}, {"name", json::Value("CaseOps")}, {"code", json::Value("A")}},
            Row{{"id", json::Value("hq")}, {"name", json::Value("caseops")}, {"code", json::Value("a")}},
            Row{{"id", json::Value("HQ ")}, {"name", json::Value("CaseOps ")}, {"code", json::Value("A ")}}};
  auto r = db->Insert(ctx, project, "depts", rows, depts);
  ASSERT_TRUE(r) << r.error().Error();
  for (const char* name : {"CaseOps", "caseops", "CaseOps "}) {
    QueryOption q;
    q.Filter["name"] = json::Value(name);
    EXPECT_EQ(db->Count(ctx, project, "depts", q, depts).value_or(-1), 1) << "[" << name << "]";
  }
  Row found;
  ASSERT_TRUE(db->FindByID(ctx, project, "depts", json::Value("hq"), found, depts));
  EXPECT_EQ(found["name"], json::Value("caseops"));

  if (GetParam() != kMySQL) return;
  auto conn = db->Handle()->pool->Get();
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->Exec(SQL{"CREATE TABLE `" + project + "`.`olddepts` (`id` varchar(191) NOT NULL PRIMARY KEY, "
                                "`name` varchar(100)) DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci",
                                {}}));
  ASSERT_TRUE((*conn)->Exec(SQL{"INSERT INTO `" + project + "`.`olddepts` VALUES ('HQ','CaseOps')", {}}));
  conn = Pool::Lease();
  ASSERT_TRUE(db->UpdateTable(ctx, project, "olddepts", depts));
  Rows more{Row{{"id", json::Value("hq")}, {"name", json::Value("caseops")}, {"code", json::Value("b")}}};
  auto m = db->Insert(ctx, project, "olddepts", more, depts);
  EXPECT_TRUE(m) << m.error().Error();
  QueryOption q;
  q.Filter["name"] = json::Value("CaseOps");
  EXPECT_EQ(db->Count(ctx, project, "olddepts", q, depts).value_or(-1), 1);
}

// A folded column gets its lower-cased index at the table's next migration,
// rows kept, and a lookup that ignores letter case is served by it.
TEST_P(Store, FoldedColumnsGetTheirIndexAtTheNextMigration) {
  Layout plain{Col("id").Size(24).Primary(), Col("name")};
  Layout folded{Col("id").Size(24).Primary().Folded(), Col("name")};
  ASSERT_TRUE(db->UpdateTable(ctx, project, "rows", plain));
  Rows rows;
  for (int i = 0; i < 200; ++i) rows.push_back(Row{{"id", json::Value("Row" + std::to_string(i))}});
  ASSERT_TRUE(db->Insert(ctx, project, "rows", rows, plain));
  ASSERT_TRUE(db->UpdateTable(ctx, project, "rows", folded));
  ASSERT_TRUE(db->UpdateTable(ctx, project, "rows", folded));  // once only
  EXPECT_EQ(db->Count(ctx, project, "rows", QueryOption{}, folded).value_or(-1), 200);
  for (const char* id : {"ROW7", "row7", "Row7"}) {
    QueryOption q;
    q.Filter["id"] = json::Value::Object({{"$ieq", json::Value(id)}});
    EXPECT_EQ(db->Count(ctx, project, "rows", q, folded).value_or(-1), 1) << id;
  }
  if (GetParam() == kMySQL) return;  // no expression indexes there
  auto table = QuoteTable(GetParam(), project, "rows");
  auto conn = db->Handle()->pool->Get();
  ASSERT_TRUE(conn);
  std::string sql = "SELECT count(*) FROM " + table + " WHERE lower(\"id\") = lower(?)";
  if (GetParam() == kPostgres) {
    // the planner may scan so small a table: ask for the plan it would use with an index
    ASSERT_TRUE((*conn)->Exec(SQL{"SET enable_seqscan = off", {}}));
    sql = "EXPLAIN SELECT count(*) FROM " + table + " WHERE lower(\"id\") = lower($1)";
  } else {
    sql = "EXPLAIN QUERY PLAN " + sql;
  }
  auto plan = (*conn)->Query(SQL{sql, {json::Value("ROW7")}});
  if (GetParam() == kPostgres) (void)(*conn)->Exec(SQL{"RESET enable_seqscan", {}});
  ASSERT_TRUE(plan) << plan.error().Error();
  std::string text;
  for (std::size_t i = 0; i < plan->size(); ++i)
    for (std::size_t k = 0; k < plan->columns.size(); ++k)
      if (const std::string* cell = plan->at(i, k).if_string()) text += *cell + "\n";
  EXPECT_NE(text.find("idx_rows_id_lower"), std::string::npos) << text;
  conn = Pool::Lease();
}

// The migrations keep what the catalogue holds: a table, column or index
// another client made after this one read it is migrated as it stands (not
// created twice, its missing columns added), and this client's own changes
// are seen by its next migration without asking again.
TEST_P(Store, MigrationsKeepTheCatalogueAndSeeChangesMadeElsewhere) {
  Layout v1{Col("id").Primary(), Col("a")};
  Layout v2{Col("id").Primary(), Col("a"), Col("b").Size(20).Index()};
  ASSERT_TRUE(db->UpdateTable(ctx, project, "first", v1));  // this client reads its catalogue
  // a second client on the same database makes a table meanwhile
  std::string sqlitePath = ::testing::TempDir() + "reldb/" + project + ".db";
  auto conf = testdb::Conf(GetParam(), sqlitePath);
  ASSERT_TRUE(conf);
  auto other = NewDB(*conf);
  ASSERT_TRUE(other) << other.error().Error();
  ASSERT_TRUE(other->first->UpdateTable(ctx, project, "elsewhere", v1));
  Rows one{Row{{"id", json::Value("x")}, {"a", json::Value("kept")}}};
  ASSERT_TRUE(other->first->Insert(ctx, project, "elsewhere", one, v1));
  other->second();

  for (int round = 0; round < 2; ++round) {
    auto m = db->UpdateTable(ctx, project, "elsewhere", v2);
    ASSERT_TRUE(m) << m.error().Error();
    auto f = db->UpdateTable(ctx, project, "first", v2);
    ASSERT_TRUE(f) << f.error().Error();
  }
  Rows two{Row{{"id", json::Value("y")}, {"a", json::Value("new")}, {"b", json::Value("bee")}}};
  auto in = db->Insert(ctx, project, "elsewhere", two, v2);
  ASSERT_TRUE(in) << in.error().Error();
  ASSERT_TRUE(db->Insert(ctx, project, "first", two, v2));
  EXPECT_EQ(db->Count(ctx, project, "elsewhere", QueryOption{}, v2).value_or(-1), 2);
  Row kept;
  ASSERT_TRUE(db->FindByID(ctx, project, "elsewhere", json::Value("x"), kept, v2));
  EXPECT_EQ(kept["a"], json::Value("kept"));
  QueryOption byB;
  byB.Filter["b"] = json::Value("bee");
  EXPECT_EQ(db->Count(ctx, project, "first", byB, v2).value_or(-1), 1);
  // CreateTable leaves a table it knows alone
  ASSERT_TRUE(db->CreateTable(ctx, project, "first", v1));
  EXPECT_EQ(db->Count(ctx, project, "first", QueryOption{}, v2).value_or(-1), 1);
}

// On MariaDB, which has no expression indexes, a folded column's lower-cased
// key is an invisible generated column with an index, added at the table's
// next migration: rows read with their own columns only, and a lookup that
// ignores letter case answers alike before and after (through the key once
// it exists).
TEST_P(Store, FoldedKeysAnswerAlikeBeforeAndAfterTheirMigration) {
  Layout plain{Col("id").Size(24).Primary(), Col("name")};
  Layout folded{Col("id").Size(24).Primary().Folded(), Col("name")};
  ASSERT_TRUE(db->UpdateTable(ctx, project, "keys", plain));
  Rows rows;
  for (int i = 0; i < 50; ++i)
    rows.push_back(Row{{"id", json::Value("Key" + std::to_string(i))}, {"name", json::Value("n")}});
  ASSERT_TRUE(db->Insert(ctx, project, "keys", rows, plain));
  auto lookups = [&](const char* when) {
    for (const char* id : {"KEY7", "key7", "Key7"}) {
      QueryOption q;
      q.Filter["id"] = json::Value::Object({{"$ieq", json::Value(id)}});
      EXPECT_EQ(db->Count(ctx, project, "keys", q, {}).value_or(-1), 1) << when << " " << id;
      QueryOption other;
      other.Filter["id"] = json::Value::Object({{"$ieq", json::Value(id)}, {"$ne", json::Value("Key7")}});
      EXPECT_EQ(db->Count(ctx, project, "keys", other, {}).value_or(-1), 0) << when << " " << id;
    }
    QueryOption none;
    none.Filter["id"] = json::Value::Object({{"$ieq", json::Value("key70")}});
    EXPECT_EQ(db->Count(ctx, project, "keys", none, {}).value_or(-1), 0) << when;
  };
  lookups("before");
  ASSERT_TRUE(db->UpdateTable(ctx, project, "keys", folded));
  ASSERT_TRUE(db->UpdateTable(ctx, project, "keys", folded));  // once only
  lookups("after");
  Rows more{Row{{"id", json::Value("Fresh")}, {"name", json::Value("m")}}};
  ASSERT_TRUE(db->Insert(ctx, project, "keys", more, folded));
  QueryOption fresh;
  fresh.Filter["id"] = json::Value::Object({{"$ieq", json::Value("FRESH")}});
  EXPECT_EQ(db->Count(ctx, project, "keys", fresh, {}).value_or(-1), 1);
  // the rows read as they were written: no column of the key
  ResultSet all;
  ASSERT_TRUE(db->FindMany(ctx, project, "keys", QueryOption{}, all, {}));
  ASSERT_EQ(all.size(), 51u);
  std::set<std::string> names(all.columns.begin(), all.columns.end());
  EXPECT_EQ(names, (std::set<std::string>{"id", "name"}));
  if (GetParam() != kMySQL) return;  // the expression index of the others has its own test
  auto conn = db->Handle()->pool->Get();
  ASSERT_TRUE(conn);
  auto plan = (*conn)->Query(SQL{"EXPLAIN SELECT count(*) FROM " + QuoteTable(GetParam(), project, "keys") +
                                     " WHERE `id@lower` = lower(?)",
                                 {json::Value("KEY7")}});
  ASSERT_TRUE(plan) << plan.error().Error();
  std::string text;
  for (std::size_t i = 0; i < plan->size(); ++i)
    for (std::size_t k = 0; k < plan->columns.size(); ++k)
      if (const std::string* cell = plan->at(i, k).if_string()) text += *cell + "\n";
  EXPECT_NE(text.find("idx_keys_id_lower"), std::string::npos) << text;
  conn = Pool::Lease();
}

// A folded key dropped takes no row with it: ids that differ only in letter
// case are then stored side by side and read back apart, the key is gone
// from the catalogue, the next migration of the plain layout leaves it gone
// and a second drop finds none.
TEST_P(Store, DroppedFoldedKeysLeaveTheRowsAndCompareIdsExactly) {
  Layout folded{Col("id").Size(24).Primary().Folded(), Col("name")};
  Layout plain{Col("id").Size(24).Primary(), Col("name")};
  ASSERT_TRUE(db->UpdateTable(ctx, project, "depts", folded));
  Rows upper{Row{{"id", json::Value("HQ")}, {"name", json::Value("upper")}}};
  ASSERT_TRUE(db->Insert(ctx, project, "depts", upper, folded));
  auto keys = [&]() -> std::int64_t {
    auto conn = db->Handle()->pool->Get();
    EXPECT_TRUE(conn);
    if (!conn) return -1;
    SQL q;
    if (GetParam() == kSqlite)
      q = {"SELECT count(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = 'depts' AND sql LIKE '%lower(%'", {}};
    else if (GetParam() == kPostgres)
      q = {"SELECT count(*) FROM pg_indexes WHERE schemaname = $1 AND tablename = 'depts' AND indexdef LIKE '%lower(%'",
           {json::Value(project)}};
    else
      q = {"SELECT count(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = ? AND TABLE_NAME = 'depts' AND "
           "COLUMN_NAME = 'id@lower'",
           {json::Value(project)}};
    auto r = (*conn)->Query(q);
    EXPECT_TRUE(r) << r.error().Error();
    std::int64_t n = r ? CountOf(*r) : -1;
    conn = Pool::Lease();
    return n;
  };
  ASSERT_EQ(keys(), 1);
  auto dropped = db->DropFoldedKey(ctx, project, "depts", "id");
  ASSERT_TRUE(dropped) << dropped.error().Error();
  EXPECT_TRUE(*dropped);
  EXPECT_EQ(keys(), 0);
  ASSERT_TRUE(db->UpdateTable(ctx, project, "depts", plain));
  EXPECT_EQ(keys(), 0);
  auto again = db->DropFoldedKey(ctx, project, "depts", "id");
  ASSERT_TRUE(again) << again.error().Error();
  EXPECT_FALSE(*again);
  Rows lower{Row{{"id", json::Value("hq")}, {"name", json::Value("lower")}}};
  auto in = db->Insert(ctx, project, "depts", lower, plain);
  ASSERT_TRUE(in) << in.error().Error();
  for (auto [id, name] : {std::pair{"HQ", "upper"}, std::pair{"hq", "lower"}}) {
    Row r;
    ASSERT_TRUE(db->FindByID(ctx, project, "depts", json::Value(id), r, plain)) << id;
    EXPECT_EQ(r["name"], json::Value(name)) << id;
    QueryOption q;
    q.Filter["id"] = json::Value(id);
    EXPECT_EQ(db->Count(ctx, project, "depts", q, plain).value_or(-1), 1) << id;
  }
}

// Two handles of one store, as two processes sharing it hold them: a name
// checked free through one is never taken meanwhile through the other, and a
// hold asked again by its holder still returns at once.
TEST_P(Store, NameHoldsExcludeEveryHandleOfTheStore) {
  auto conf = testdb::Conf(GetParam(), testing::TempDir() + "reldb/" + project + ".db");
  ASSERT_TRUE(conf);
  auto other = NewDB(*conf);
  ASSERT_TRUE(other) << other.error().Error();
  struct Closing {
    Cleanup c;
    ~Closing() { c(); }
  } closing{other->second};
  ASSERT_TRUE(db->UpdateTable(ctx, project, "items", Items()));
  {
    auto outer = db->HoldNames(project, "item");
    auto inner = db->HoldNames(project, "item");
    EXPECT_FALSE(inner.owns());
  }
  DBClient* handles[] = {db.get(), other->first.get()};
  constexpr int kRounds = 6, kWriters = 8;
  for (int round = 0; round < kRounds; ++round) {
    const std::string name = "pump" + std::to_string(round);
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i)
      writers.emplace_back([&, i] {
        DBClient& s = *handles[i % 2];
        auto hold = s.HoldNames(project, "item");
        QueryOption same;
        same.Filter["name"] = json::Value(name);
        auto n = s.Count(ctx, project, "items", same, Items());
        ASSERT_TRUE(n) << n.error().Error();
        if (*n > 0) return;
        Rows rows{Row{{"id", json::Value(name + "-" + std::to_string(i))}, {"name", json::Value(name)}}};
        auto w = s.Insert(ctx, project, "items", rows, Items());
        EXPECT_TRUE(w) << w.error().Error();
      });
    for (auto& t : writers) t.join();
    QueryOption same;
    same.Filter["name"] = json::Value(name);
    auto n = db->Count(ctx, project, "items", same, Items());
    ASSERT_TRUE(n) << n.error().Error();
    EXPECT_EQ(*n, 1) << name;
  }
}

// The log's layout declares indexes of related ids that hold only the logs
// naming one. A store made when those indexes held every row migrates to
// the declared ones (SQLite, PostgreSQL; MariaDB keeps whole indexes), in
// the catalogue-backed migration and in one inside a transaction alike: the
// rows stay and every read answers as before, and an equality read of such
// a column is planned on its index.
TEST_P(Store, FilledIndexesReplaceWholeOnesAndReadsAnswerTheSame) {
  const Layout& declared = LayoutOf<entitys::Log>();
  Layout whole = declared;
  std::vector<std::string> filled;
  for (auto& c : whole)
    for (auto& ix : c.indexes)
      if (ix.filled) {
        ix.filled = false;
        filled.push_back(c.name);
      }
  ASSERT_EQ(filled.size(), 10u);
  const std::string d(GetParam());
  auto partialIndexes = [&]() -> std::int64_t {
    auto conn = db->Handle()->pool->Get();
    EXPECT_TRUE(conn);
    if (!conn) return -1;
    SQL q;
    if (d == kSqlite)
      q = {"SELECT count(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = 'log' AND sql LIKE '% WHERE %'", {}};
    else if (d == kPostgres)
      // the catalogue itself, no index text: tests beside this one drop
      // their schemas meanwhile, and rendering their indexes' text fails
      q = {"SELECT count(*) FROM pg_index i JOIN pg_class c ON c.oid = i.indrelid JOIN pg_namespace n ON "
           "n.oid = c.relnamespace WHERE n.nspname = $1 AND c.relname = 'log' AND i.indpred IS NOT NULL",
           {json::Value(project)}};
    else
      q = {"SELECT count(DISTINCT INDEX_NAME) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = ? AND "
           "TABLE_NAME = 'log'",
           {json::Value(project)}};
    auto r = (*conn)->Query(q);
    EXPECT_TRUE(r) << r.error().Error();
    std::int64_t n = r ? CountOf(*r) : -1;
    conn = Pool::Lease();
    return n;
  };
  ASSERT_TRUE(db->UpdateTable(ctx, project, "log", whole));
  const std::int64_t mariaIndexes = d == kMySQL ? partialIndexes() : 0;
  ASSERT_EQ(partialIndexes(), mariaIndexes);
  // logs naming a flow, a role, both or neither
  Rows rows;
  for (int i = 0; i < 12; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "l%02d", i);
    rows.push_back(Row{{"id", json::Value(id)},
                       {"remoteAddr", json::Value("127.0.0.1")},
                       {"type", json::Value(i % 2 ? "流程修改" : "表修改")},
                       {"user", json::Value("u" + std::to_string(i % 3))},
                       {"flow", json::Value(i % 4 == 1 ? "f1" : i % 4 == 3 ? "f2" : "")},
                       {"role", json::Value(i % 3 == 0 ? "r1" : "")}});
  }
  ASSERT_TRUE(db->Insert(ctx, project, "log", rows, whole));
  const char* reads[] = {
      R"({"filter":{"flow":"f1"},"sort":{"id":1}})",
      R"({"filter":{"flow":{"$in":["f1","f2"]}},"sort":{"id":1}})",
      R"({"filter":{"flow":{"$eq":"f2"},"role":"r1"},"sort":{"id":1}})",
      R"({"filter":{"flow":""},"sort":{"id":1}})",
      R"({"filter":{"flow":{"$in":["f1",""]}},"sort":{"id":1}})",
      R"({"filter":{"role":{"$ne":"r1"}},"sort":{"id":1}})",
      R"({"filter":{"$or":[{"flow":"f2"},{"role":"r1"}]},"sort":{"id":1}})",
      R"({"sort":{"id":1}})",
  };
  auto answers = [&] {
    std::vector<std::string> out;
    for (const char* option : reads) {
      auto q = ParseQueryOption(option);
      EXPECT_TRUE(q) << option;
      ResultSet rs;
      auto r = db->FindMany(ctx, project, "log", *q, rs, declared);
      EXPECT_TRUE(r) << option << ": " << r.error().Error();
      std::string ids;
      int at = rs.ColumnIndex("id");
      for (std::size_t i = 0; r && at >= 0 && i < rs.size(); ++i) {
        const json::Value& id = rs.at(i, static_cast<std::size_t>(at));
        ids += (id.is_string() ? *id.if_string() : "?") + " ";
      }
      auto n = db->Count(ctx, project, "log", *ParseQueryOption(option), declared);
      EXPECT_TRUE(n) << option;
      out.push_back(ids + " count " + std::to_string(n ? *n : -1));
    }
    return out;
  };
  const auto before = answers();
  EXPECT_NE(before[0], before[3]);
  // the migration of the declared layout
  ASSERT_TRUE(db->UpdateTable(ctx, project, "log", declared));
  EXPECT_EQ(partialIndexes(), d == kMySQL ? mariaIndexes : std::int64_t(filled.size()));
  EXPECT_EQ(answers(), before);
  // back to whole indexes and again to filled ones inside transactions,
  // where the catalogue is read per index
  for (const Layout* l : std::initializer_list<const Layout*>{&whole, &declared}) {
    auto t = db->Transaction(project, {}, [&](Tx& tx) { return tx.UpdateTable(ctx, project, "log", *l); });
    ASSERT_TRUE(t) << t.error().Error();
    EXPECT_EQ(partialIndexes(), d == kMySQL || l == &whole ? mariaIndexes : std::int64_t(filled.size()));
  }
  // a migration that finds the declared indexes changes nothing
  ASSERT_TRUE(db->UpdateTable(ctx, project, "log", declared));
  EXPECT_EQ(answers(), before);
  Rows more{Row{{"id", json::Value("l99")}, {"remoteAddr", json::Value("x")}, {"type", json::Value("表修改")},
                {"flow", json::Value("f1")}}};
  ASSERT_TRUE(db->Insert(ctx, project, "log", more, declared));
  auto q = ParseQueryOption(reads[0]);
  ResultSet rs;
  ASSERT_TRUE(db->FindMany(ctx, project, "log", *q, rs, declared));
  EXPECT_EQ(rs.size(), 4u);
  if (d == kMySQL) return;

  // The plans of equality reads of filled columns, as the reads build them
  // (PostgreSQL: the generic plan of the prepared statement, which knows no
  // bound value).
  auto conn = db->Handle()->pool->Get();
  ASSERT_TRUE(conn);
  auto run = [&](const SQL& q) {
    auto r = (*conn)->Query(q);
    EXPECT_TRUE(r) << q.text << ": " << (r ? "" : r.error().Error());
    return r ? std::move(*r) : ResultSet{};
  };
  if (d == kPostgres) {
    run({"SET enable_seqscan = off", {}});
    run({"SET plan_cache_mode = force_generic_plan", {}});
  }
  const std::string table = d == kSqlite ? GetField(d, "log") : GetField(d, project) + "." + GetField(d, "log");
  for (auto [option, index] :
       {std::pair{R"({"filter":{"flow":"f1"}})", "idx_log_flow"},
        std::pair{R"({"filter":{"role":{"$in":["r1","r2"]},"type":"表修改"}})", "idx_log_role"},
        std::pair{R"({"filter":{"dashboard":{"$eq":"d1"}}})", "idx_log_dashboard"}}) {
    auto opt = ParseQueryOption(option);
    ASSERT_TRUE(opt);
    Stmt s(d);
    for (const auto& c : declared)
      if (c.stored() && c.filled_index()) s.filled_columns.insert(c.name);
    queryOptionFilter(s, *opt);
    SQL sel = s.Select(table);
    std::string plan;
    if (d == kSqlite) {
      auto r = run({"EXPLAIN QUERY PLAN " + sel.text, sel.args});
      for (std::size_t i = 0; i < r.size(); ++i)
        for (std::size_t c = 0; c < r.columns.size(); ++c)
          if (r.at(i, c).is_string()) plan += *r.at(i, c).if_string() + "\n";
    } else {
      run({"PREPARE plan_probe AS " + sel.text, {}});
      std::string exec = "EXPLAIN EXECUTE plan_probe(";
      for (std::size_t i = 0; i < sel.args.size(); ++i)
        exec += (i ? "," : "") + std::string("'") + *sel.args[i].if_string() + "'";
      auto r = run({exec + ")", {}});
      for (std::size_t i = 0; i < r.size(); ++i)
        if (r.at(i, 0).is_string()) plan += *r.at(i, 0).if_string() + "\n";
      run({"DEALLOCATE plan_probe", {}});
    }
    EXPECT_NE(plan.find(index), std::string::npos) << sel.text << "\n" << plan;
  }
  if (d == kPostgres) run({"RESET ALL", {}});
  conn = Pool::Lease();
}

INSTANTIATE_TEST_SUITE_P(Dialects, Store, testing::Values(kSqlite, kPostgres, kMySQL),
                         [](const auto& info) { return std::string(info.param); });

TEST(StoreSetup, UnknownTypesAndSqlitePath) {
  for (const char* t : {"MySQL", "sqlite", "oracle"}) {
    config::RelDBConf c;
    c.DBType = t;
    auto r = NewDB(c);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Error(), "unknown db");
  }
  config::RelDBConf c;
  c.DBType = "sqlite3";
  std::string dir = testing::TempDir() + "reldb_setup_" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  c.Sqlite3.Path = dir + "/data/store/core.db";
  auto r = NewDB(c);
  ASSERT_TRUE(r.has_value()) << r.error().Error();
  EXPECT_TRUE(std::filesystem::exists(dir + "/data/store/core.db"));
  r->second();
  std::filesystem::remove_all(dir);
}

// A database file in a folder of its own, removed after, with the one
// table the log tests write.
struct LogTestFile {
  std::string dir, path;
  explicit LogTestFile(const std::string& name)
      : dir(testing::TempDir() + name + "_" + std::to_string(getpid())), path(dir + "/core.db") {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  ~LogTestFile() { std::filesystem::remove_all(dir); }
  static inline const SQL kTable{"CREATE TABLE \"t\" (\"id\" integer primary key, \"v\" text)", {}};
};

// A log that passes the mark is checkpointed into the database file by the
// file's own thread, while the connection that wrote it stays open and
// writes on.
TEST(StoreSetup, SqliteLogsAreCheckpointedWhileTheirWriterStaysOpen) {
  LogTestFile file("reldb_checkpoint");
  const std::string& path = file.path;
  auto conn = OpenConn(kSqlite, path);
  ASSERT_TRUE(conn) << conn.error().Error();
  ASSERT_TRUE((*conn)->Exec(LogTestFile::kTable));
  const std::string text(16 << 10, 'x');
  const auto before = std::filesystem::file_size(path);
  // about 1,300 pages, each commit a log of its own
  for (int i = 0; i < 300; ++i) {
    auto r = (*conn)->Exec({"INSERT INTO \"t\" (\"v\") VALUES (?)", {json::Value(text)}});
    ASSERT_TRUE(r) << r.error().Error();
  }
  // A checkpoint that ends before the next commit lets the log start over,
  // and what was written after it stays in the log below the mark: the file
  // holds at least what the first checkpoint copied, about 200 rows.
  EXPECT_TRUE(nb::tests::Eventually([&] { return std::filesystem::file_size(path) >= before + 150 * text.size(); }))
      << "the database file holds " << std::filesystem::file_size(path) << " bytes";
  // the rows are all there, and the writer goes on
  auto n = (*conn)->Query({"SELECT count(*) FROM \"t\"", {}});
  ASSERT_TRUE(n) << n.error().Error();
  EXPECT_EQ(n->RowMap(0).begin()->second.get_int(), 300);
  ASSERT_TRUE((*conn)->Exec({"INSERT INTO \"t\" (\"v\") VALUES ('last')", {}}));
  conn->reset();
}

// Under writes that never pause, the log still starts over: its file stays
// near the mark instead of growing with everything written since the start.
TEST(StoreSetup, SqliteLogStaysBoundedUnderSteadyWrites) {
  LogTestFile file("reldb_steady");
  const std::string& path = file.path;
  auto conn = OpenConn(kSqlite, path);
  ASSERT_TRUE(conn) << conn.error().Error();
  ASSERT_TRUE((*conn)->Exec(LogTestFile::kTable));
  const std::string text(16 << 10, 'x');
  // beside the writes, reads that never pause either, each a while long:
  // a read holds the part of the log it reads until it ends
  auto reader = OpenConn(kSqlite, path);
  ASSERT_TRUE(reader) << reader.error().Error();
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::thread reading([&] {
    const SQL slow{"SELECT (SELECT count(*) FROM \"t\") + (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL "
                   "SELECT x + 1 FROM c WHERE x < 20000) SELECT count(*) FROM c)",
                   {}};
    while (!done.load())
      if ((*reader)->Query(slow)) ++reads;
  });
  // about 45,000 pages, nearly three times what the log may hold
  const int commits = 9000;
  for (int i = 0; i < commits; ++i) {
    auto r = (*conn)->Exec({"INSERT INTO \"t\" (\"v\") VALUES (?)", {json::Value(text)}});
    if (!r) done = true;
    ASSERT_TRUE(r) << r.error().Error();
  }
  done = true;
  reading.join();
  reader->reset();
  EXPECT_GT(reads.load(), 0);
  const auto log = std::filesystem::file_size(path + "-wal");
  EXPECT_LT(log, std::uintmax_t{96} << 20) << "the log holds " << log << " bytes";
  auto n = (*conn)->Query({"SELECT count(*) FROM \"t\"", {}});
  ASSERT_TRUE(n) << n.error().Error();
  EXPECT_EQ(n->RowMap(0).begin()->second.get_int(), commits);
  conn->reset();
  // and nothing written was lost: a new connection reads every row
  auto again = OpenConn(kSqlite, path);
  ASSERT_TRUE(again) << again.error().Error();
  auto m = (*again)->Query({"SELECT count(*), sum(length(\"v\")) FROM \"t\"", {}});
  ASSERT_TRUE(m) << m.error().Error();
  EXPECT_EQ(m->cells[0].get_int(), commits);
  EXPECT_EQ(m->cells[1].get_int(), static_cast<std::int64_t>(commits) * static_cast<std::int64_t>(text.size()));
  again->reset();
}

// A read that outlasts the checkpoint's wait only puts it off: the writes
// and the other reads go on, each held up no longer than that wait.
TEST(StoreSetup, SqliteLongReadDoesNotHoldUpTheLog) {
  LogTestFile file("reldb_long_read");
  const std::string& path = file.path;
  auto conn = OpenConn(kSqlite, path);
  auto slow = OpenConn(kSqlite, path);
  auto quick = OpenConn(kSqlite, path);
  ASSERT_TRUE(conn && slow && quick);
  ASSERT_TRUE((*conn)->Exec(LogTestFile::kTable));
  ASSERT_TRUE((*conn)->Exec({"INSERT INTO \"t\" (\"v\") VALUES ('first')", {}}));
  std::atomic<bool> started{false}, ended{false};
  std::thread reading([&] {
    started = true;
    // seconds long, in the log from its start
    auto r = (*slow)->Query({"SELECT (SELECT count(*) FROM \"t\") + (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL "
                             "SELECT x + 1 FROM c WHERE x < 6000000) SELECT count(*) FROM c)",
                             {}});
    EXPECT_TRUE(r) << r.error().Error();
    ended = true;
  });
  while (!started) std::this_thread::yield();
  const std::string text(64 << 10, 'x');
  double slowest = 0, slowestRead = 0;
  // past the length at which the log is copied behind the gate, twice
  int written = 0;
  for (int i = 0; i < 2400 && !ended; ++i, ++written) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = (*conn)->Exec({"INSERT INTO \"t\" (\"v\") VALUES (?)", {json::Value(text)}});
    ASSERT_TRUE(r) << r.error().Error();
    slowest = std::max(slowest, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (i % 25 == 0) {
      t0 = std::chrono::steady_clock::now();
      ASSERT_TRUE((*quick)->Query({"SELECT count(*) FROM \"t\"", {}}));
      slowestRead =
          std::max(slowestRead, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  reading.join();
  EXPECT_LT(slowest, 1.5);
  EXPECT_LT(slowestRead, 1.5);
  conn->reset();
  slow->reset();
  quick->reset();
  // on a machine too fast for the long read to span the mark, nothing shows
  if (written < 1100) GTEST_SKIP() << "the long read ended after " << written << " writes";
}

TEST(StoreSetup, PostgresConnectionTextQuotesValues) {
  config::PostgresConf p;
  p.Host = "h";
  p.Port = 5432;
  p.User = "u";
  p.DBName = "d";
  p.Password = "pa ss' sslmode=disable x=\\";
  p.SSLMode = "require";
  EXPECT_EQ(PostgresDSN(p),
            "host='h' port=5432 user='u' dbname='d' password='pa ss\\' sslmode=disable x=\\\\' sslmode='require'");
}

TEST(StoreSetup, PoolBoundsOpenConnections) {
  Cleanup cleanup;
  auto db = Open(kSqlite, "pool_" + std::to_string(getpid()), &cleanup, 2);
  ASSERT_TRUE(db);
  Ctx ctx;
  Rows rows{Row{{"id", json::Value("1")}}};
  ASSERT_TRUE(db->Insert(ctx, "p", "items", rows, Items()).has_value());
  std::atomic<std::int64_t> peak{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        Rows more{Row{{"id", json::Value("w" + std::to_string(t) + "_" + std::to_string(i))}}};
        if (!db->Insert(ctx, "p", "items", more, Items())) ++failures;
        ResultSet out;
        if (!db->FindMany(ctx, "p", "items", QueryOption{}, out, Items())) ++failures;
        peak = std::max(peak.load(), db->Handle()->pool->open_count());
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(peak.load(), 2);
  EXPECT_EQ(db->Count(ctx, "p", "items", QueryOption{}, Items()).value_or(-1), 161);
  cleanup();
}

// Connections are taken back in the reverse order they were given back: a
// request's statements one after another run on the one session it used
// last. Room for a fresh connection in a full pool is made by closing the one
// idle longest.
TEST(StoreSetup, PoolTakesTheConnectionGivenBackLast) {
  struct Counted : Conn {
    int id;
    std::vector<int>* closed;
    Counted(int i, std::vector<int>* c) : id(i), closed(c) {}
    ~Counted() override { closed->push_back(id); }
    errors::Result<ExecResult> Exec(const SQL&) override { return ExecResult{}; }
    errors::Result<ResultSet> Query(const SQL&) override { return ResultSet{}; }
    bool Ping() override { return true; }
    bool Lost() const override { return false; }
  };
  std::vector<int> closed;
  int opened = 0;
  Pool pool([&]() -> errors::Result<std::unique_ptr<Conn>> { return std::make_unique<Counted>(++opened, &closed); },
            PoolLimits{.max_open = 3, .max_idle = 3});
  auto idOf = [](Pool::Lease& l) { return static_cast<Counted&>(*l).id; };
  {
    auto a = pool.Get(), b = pool.Get(), c = pool.Get();
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(std::vector<int>({idOf(*a), idOf(*b), idOf(*c)}), std::vector<int>({1, 2, 3}));
    // given back as 2, 3, 1 (1 last)
    { auto gone = std::move(*b); }
    { auto gone = std::move(*c); }
    { auto gone = std::move(*a); }
  }
  for (int round = 0; round < 3; ++round) {
    auto l = pool.Get();
    ASSERT_TRUE(l);
    EXPECT_EQ(idOf(*l), 1) << round;
  }
  {
    auto first = pool.Get(), second = pool.Get();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(idOf(*first), 1);
    EXPECT_EQ(idOf(*second), 3);
  }
  // idle now, longest first: 2, then 3 and 1 as they were given back
  auto fresh = pool.GetFresh();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(idOf(*fresh), 4);
  EXPECT_EQ(closed, std::vector<int>({2}));
  EXPECT_EQ(pool.open_count(), 3);
}

// On a SQLite file the write turn has a connection of its own, outside the
// pool's bound: a read is never queued behind an open transaction, even
// when the pool holds a single connection, and every write turn, of a
// transaction or of a single statement, runs on that same connection. Just
// after a schema change a read runs there too while no write holds it.
TEST(StoreSetup, SqliteWritesKeepAConnectionOfTheirOwn) {
  Cleanup cleanup;
  auto db = Open(kSqlite, "writer_" + std::to_string(getpid()), &cleanup, 1);
  ASSERT_TRUE(db);
  // "just after" must not depend on how busy the machine is
  db->Handle()->schema_settles = std::chrono::hours(1);
  Ctx ctx;
  Rows first{Row{{"id", json::Value("1")}}};
  ASSERT_TRUE(db->Insert(ctx, "p", "items", first, Items()).has_value());
  // Just after the write made the table, a read takes the writer's
  // connection while no write holds it: its schema is current, and the pool
  // opens none (each of its connections would parse the schema again).
  db->Handle()->pool->DropIdle();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(db->Count(ctx, "p", "items", QueryOption{}, Items()).value_or(-1), 1);
  EXPECT_EQ(db->Handle()->pool->open_count(), 0);

  std::promise<void> inside, release;
  auto released = release.get_future().share();
  std::thread writer([&] {
    auto r = db->Transaction("p", {}, [&](Tx& tx) -> errors::Result<void> {
      Rows rows{Row{{"id", json::Value("2")}}};
      auto c = tx.Insert(ctx, "p", "items", rows, Items());
      inside.set_value();  // also on a failure: the test must not wait for ever
      NB_TRY(c);
      released.wait();
      return {};
    });
    EXPECT_TRUE(r) << r.error().Error();
  });
  inside.get_future().wait();
  // the read runs while the transaction is open, and sees what was committed
  auto read = std::async(std::launch::async, [&] { return db->Count(ctx, "p", "items", QueryOption{}, Items()); });
  const bool answered = read.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  release.set_value();
  writer.join();
  ASSERT_TRUE(answered) << "a read waited for the open transaction";
  EXPECT_EQ(read.get().value_or(-1), 1);

  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        Rows more{Row{{"id", json::Value("w" + std::to_string(t) + "_" + std::to_string(i))}}};
        if (!db->Insert(ctx, "p", "items", more, Items())) ++failures;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(db->Count(ctx, "p", "items", QueryOption{}, Items()).value_or(-1), 42);
  ASSERT_TRUE(db->Handle()->writer);
  EXPECT_EQ(db->Handle()->writer->opened_count(), 1);
  EXPECT_LE(db->Handle()->pool->open_count(), 1);
  cleanup();
}

// Runs member(tx, i) as transaction i of n while the transaction of hold
// keeps the write turn, so that all of them wait and then run as one group;
// their answers.
std::vector<errors::Result<void>> RunAsOneGroup(DBClient& db, std::size_t n, const TxFunc& hold,
                                                const std::function<errors::Result<void>(Tx&, std::size_t)>& member) {
  std::promise<void> inside, release;
  auto released = release.get_future().share();
  std::thread holder([&] {
    auto r = db.Transaction("p", {}, [&](Tx& tx) -> errors::Result<void> {
      auto c = hold(tx);
      inside.set_value();
      NB_TRY(c);
      released.wait();
      return {};
    });
    EXPECT_TRUE(r) << r.error().Error();
  });
  inside.get_future().wait();
  std::vector<errors::Result<void>> answers(n);
  std::vector<std::thread> ts;
  for (std::size_t i = 0; i < n; ++i)
    ts.emplace_back([&, i] { answers[i] = db.Transaction("p", {}, [&](Tx& tx) { return member(tx, i); }); });
  auto queued = [&] {
    std::lock_guard l(db.Handle()->tx_groups.mu);
    return db.Handle()->tx_groups.queued.size();
  };
  EXPECT_TRUE(tests::Eventually([&] { return queued() == n; }));
  release.set_value();
  holder.join();
  for (auto& t : ts) t.join();
  return answers;
}

std::set<std::string> StoredIDs(DBClient& db, const Ctx& ctx) {
  std::set<std::string> ids;
  ResultSet rs;
  EXPECT_TRUE(db.FindMany(ctx, "p", "items", QueryOption{}, rs, Items()).has_value());
  for (std::size_t r = 0; r < rs.size(); ++r) ids.insert(*rs.RowMap(r)["id"].if_string());
  return ids;
}

// Transactions that wait for the write turn of a SQLite file run together
// in one transaction: each caller still gets its own answer, and a member
// that fails (or throws) leaves nothing behind while the others commit.
TEST(StoreSetup, SqliteTransactionsWaitingTogetherKeepTheirOwnAnswers) {
  Cleanup cleanup;
  Ctx ctx;
  auto db = Open(kSqlite, "groups_" + std::to_string(getpid()), &cleanup, 1);
  ASSERT_TRUE(db);
  auto insert = [&](Tx& tx, const std::string& id) {
    Rows rows{Row{{"id", json::Value(id)}}};
    return tx.Insert(ctx, "p", "items", rows, Items());
  };
  // the id one member meets taken (its table made by the repair)
  auto seeded = db->Transaction("p", {TableLayout{"items", Items()}}, [&](Tx& tx) -> errors::Result<void> {
    NB_TRY(insert(tx, "seed"));
    return {};
  });
  ASSERT_TRUE(seeded) << seeded.error().Error();
  struct Member {
    std::string id;
    int kind;  // 0 commits, 1 fails, 2 throws, 3 fails on a taken id
  };
  const std::vector<Member> members{{"ok1", 0}, {"bad", 1}, {"ok2", 0}, {"boom", 2}, {"taken", 3}, {"ok3", 0}};
  auto held = [&](Tx& tx) -> errors::Result<void> {
    NB_TRY(insert(tx, "held"));
    return {};
  };
  auto answers = RunAsOneGroup(*db, members.size(), held, [&](Tx& tx, std::size_t i) -> errors::Result<void> {
    const Member& m = members[i];
    auto c = insert(tx, m.kind == 3 ? "seed" : m.id);
    NB_TRY(c);
    if (m.kind == 1) return errors::Err(errors::Plain("member failed"));
    if (m.kind == 2) throw std::runtime_error("member threw");
    return {};
  });
  for (std::size_t i = 0; i < members.size(); ++i) {
    const Member& m = members[i];
    EXPECT_EQ(answers[i].has_value(), m.kind == 0) << m.id;
    if (m.kind == 1 && !answers[i]) { EXPECT_EQ(answers[i].error().Error(), "member failed"); }
    if (m.kind == 2 && !answers[i]) { EXPECT_EQ(answers[i].error().Error(), "member threw"); }
  }
  EXPECT_EQ(StoredIDs(*db, ctx), (std::set<std::string>{"seed", "held", "ok1", "ok2", "ok3"}));
  cleanup();
}

// A member's savepoint journal holds every page it changes: members that
// change hundreds of kilobytes, or megabytes (past what the journal keeps in
// memory), still fail alone, the pages they changed as they were before,
// also pages an earlier member of the group changed.
TEST(StoreSetup, SqliteGroupMembersOfManyPagesFailAlone) {
  Cleanup cleanup;
  Ctx ctx;
  auto db = Open(kSqlite, "bigroups_" + std::to_string(getpid()), &cleanup, 1);
  ASSERT_TRUE(db);
  const std::string wide(3000, 'w');
  // rows of one member: one page or so each, under its own prefix
  auto insert = [&](Tx& tx, const std::string& prefix, int rows) -> errors::Result<void> {
    Rows batch;
    for (int k = 0; k < rows; ++k)
      batch.push_back(Row{{"id", json::Value(prefix + std::to_string(k))}, {"name", json::Value(prefix)},
                          {"settings", json::Value(wide)}});
    NB_TRY(tx.Insert(ctx, "p", "items", batch, Items()));
    return {};
  };
  auto seeded = db->Transaction("p", {TableLayout{"items", Items()}},
                                [&](Tx& tx) { return insert(tx, "seed", 1); });
  ASSERT_TRUE(seeded) << seeded.error().Error();
  struct Member {
    std::string prefix;
    int rows;
    bool fails;  // after its writes
  };
  const std::vector<Member> members{{"a", 60, false}, {"b", 60, true},   {"c", 2000, true},
                                    {"d", 60, false}, {"e", 2000, false}, {"f", 60, true}};
  auto nothing = [](Tx&) { return errors::Result<void>{}; };
  auto answers = RunAsOneGroup(*db, members.size(), nothing, [&](Tx& tx, std::size_t i) -> errors::Result<void> {
    const Member& m = members[i];
    NB_TRY(insert(tx, m.prefix, m.rows));
    // every member also rewrites the rows the earlier ones left
    QueryOption every;
    every.Filter["settings"] = json::Value(wide);
    NB_TRY(tx.UpdateMany(ctx, "p", "items", std::move(every), Row{{"kind", json::Value(m.prefix)}}, Items(),
                         Columns::NonEmpty()));
    if (m.fails) return errors::Err(errors::Plain("member failed"));
    return {};
  });
  std::map<std::string, int> rows;
  std::set<std::string> kinds;
  ResultSet rs;
  ASSERT_TRUE(db->FindMany(ctx, "p", "items", QueryOption{}, rs, Items()).has_value());
  for (std::size_t r = 0; r < rs.size(); ++r) {
    auto row = rs.RowMap(r);
    ++rows[*row["name"].if_string()];
    if (const std::string* k = row["kind"].if_string()) kinds.insert(*k);
  }
  for (std::size_t i = 0; i < members.size(); ++i) {
    EXPECT_EQ(answers[i].has_value(), !members[i].fails) << members[i].prefix << (answers[i] ? "" : answers[i].error().Error());
    EXPECT_EQ(rows[members[i].prefix], members[i].fails ? 0 : members[i].rows) << members[i].prefix;
  }
  EXPECT_EQ(rows["seed"], 1);
  // the last member that committed rewrote every row
  ASSERT_EQ(kinds.size(), 1u);
  EXPECT_TRUE((std::set<std::string>{"a", "d", "e"}).count(*kinds.begin())) << *kinds.begin();
  cleanup();
}

}  // namespace
}  // namespace nb::service::reldb

namespace nb::service::reldb {
namespace {

TEST_P(Store, ClassifiesDatabaseErrors) {
  std::string_view d = GetParam();
  struct Case {
    std::string_view dialect;
    std::string text;
    const errors::ResponseError* cls;  // null: the error itself
  } cases[] = {
      {kPostgres, "ERROR: schema \"" + project + "\" does not exist (SQLSTATE 3F000)", &ErrDBNotExist},
      {kPostgres, "ERROR: schema \"other\" does not exist (SQLSTATE 3F000)", nullptr},
      {kPostgres, "ERROR: relation \"p.t\" does not exist (SQLSTATE 42P01)", &ErrTableNotExist},
      {kPostgres, "ERROR: column \"c\" does not exist (SQLSTATE 42703)", &ErrUnknownColumn},
      {kPostgres, "ERROR: cached plan must not change result type (SQLSTATE 0A000)", &ErrCachePlan},
      {kPostgres, "ERROR: function nosuch() does not exist (SQLSTATE 42883)", nullptr},
      {kMySQL, "Error 1049 (42000): Unknown database '" + project + "'", &ErrDBNotExist},
      {kMySQL, "Error 1146 (42S02): Table 'p.t' doesn't exist", &ErrTableNotExist},
      {kMySQL, "Error 1054 (42S22): Unknown column 'c' in 'field list'", &ErrUnknownColumn},
      {kMySQL, "Error 1054 (42S22): Unknown column 'c' in 'where clause'", nullptr},
      {kMySQL, "Error 1054 (42S22): Unknown column 'c' in 'order clause'", nullptr},
      {kSqlite, "no such table: t", &ErrTableNotExist},
      {kSqlite, "no such column: c", &ErrUnknownColumn},
      {kSqlite, "table t has no column named c", &ErrUnknownColumn},
  };
  for (const auto& c : cases) {
    if (c.dialect != d) continue;
    auto err = errors::Wrap400Err(errors::Plain(c.text), errors::kCodeStore);
    auto got = db->CheckErr(project, err);
    if (c.cls) EXPECT_TRUE(errors::Is(got, *c.cls)) << c.text;
    else EXPECT_EQ(got.Error(), c.text);
  }
}

}  // namespace
}  // namespace nb::service::reldb

namespace nb::service::reldb {
namespace {

// Statement logs carry the SQL with its placeholders, never the values, and
// no colour codes.
TEST(StoreLog, ShowsPlaceholdersOnly) {
  std::vector<std::string> lines;
  std::mutex mu;
  logger::SetOutput([&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  });
  for (auto [debug, level, expect_reads] : {std::tuple{true, 1, true}, std::tuple{false, 1, false},
                                            std::tuple{false, 4, true}, std::tuple{false, 0, false}}) {
    lines.clear();
    config::RelDBConf c;
    c.DBType = "sqlite3";
    c.Debug = debug;
    c.LogLevel = level;
    c.MaxIdleConns = 1;
    c.Sqlite3.Path = testing::TempDir() + "reldb_log_" + std::to_string(getpid()) + ".db";
    std::filesystem::remove(c.Sqlite3.Path);
    auto r = NewDB(c);
    ASSERT_TRUE(r.has_value());
    Ctx ctx;
    Rows rows{Row{{"id", json::Value("1")}, {"name", json::Value("secret-value-xyz")}}};
    ASSERT_TRUE(r->first->Insert(ctx, "p", "items", rows, Items()).has_value());
    ResultSet out;
    ASSERT_TRUE(r->first->FindMany(ctx, "p", "items", *ParseQueryOption(R"({"filter":{"name":"secret-value-xyz"}})"),
                                   out, Items())
                    .has_value());
    EXPECT_EQ(out.size(), 1u);
    r->second();
    std::filesystem::remove(c.Sqlite3.Path);
    std::lock_guard lk(mu);
    bool saw_read = false, saw_error = false;
    for (const auto& l : lines) {
      EXPECT_EQ(l.find("secret-value-xyz"), std::string::npos) << l;
      // a record written to a file carries no terminal colour codes, raw or escaped
      EXPECT_EQ(l.find('\x1b'), std::string::npos) << l;
      EXPECT_EQ(l.find("\\x1b"), std::string::npos) << l;
      if (l.find("SELECT") != std::string::npos && l.find("= ?") != std::string::npos) saw_read = true;
      if (l.find("no such table") != std::string::npos) saw_error = true;
    }
    EXPECT_EQ(saw_read, expect_reads) << debug << " " << level;
    // the first insert fails on the missing table: logged from level 2 (0 means 3)
    EXPECT_EQ(saw_error, level != 1) << debug << " " << level;
  }
  logger::SetOutputStderr();
}

}  // namespace
}  // namespace nb::service::reldb


namespace nb::service::reldb {
namespace {

// A record of the catalogue: its declared columns (key, not-null, unique,
// comments, automatic times) make the table on every dialect.
TEST_P(Store, CatalogueRecordsRoundTrip) {
  std::vector<entitys::Dept> depts(2);
  depts[0].ID = "d1";
  depts[0].Name = "研发";
  depts[0].FullName = "研发部";
  depts[1].ID = "d2";
  depts[1].Name = "运营";
  depts[1].Parent = "d1";
  auto s = InsertAs(*db, ctx, project, depts);
  ASSERT_TRUE(s.has_value()) << s.error().Error();
  EXPECT_EQ(*s, 2);
  EXPECT_TRUE(depts[0].CreateTime.has_value());
  // the unique name is enforced by the table
  std::vector<entitys::Dept> dup(1);
  dup[0].ID = "d3";
  dup[0].Name = "研发";
  EXPECT_FALSE(InsertAs(*db, ctx, project, dup).has_value());

  entitys::Dept got;
  ASSERT_TRUE(FindByIDAs(*db, ctx, project, json::Value("d2"), got).has_value());
  EXPECT_EQ(got.Name, "运营");
  EXPECT_EQ(got.Parent, "d1");
  ASSERT_TRUE(got.CreateTime.has_value());
  EXPECT_EQ(got.CreateTime->Unix(), depts[1].CreateTime->Unix());
  std::vector<entitys::Dept> list;
  auto f = FindManyAs(*db, ctx, project, *ParseQueryOption(R"({"filter":{"parent":"d1"},"withCount":true})"), list);
  ASSERT_TRUE(f.has_value()) << f.error().Error();
  EXPECT_EQ(*f, 1);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ID, "d2");
}

// An insert of records binds their texts without copying them: every record
// holds all of its members again once the insert ran, whether it stored the
// rows or was refused, and the store holds what the records held.
TEST_P(Store, InsertedRecordsKeepTheirTextsWhateverTheInsertGave) {
  std::vector<entitys::Log> logs(3);
  for (std::size_t k = 0; k < logs.size(); ++k) {
    logs[k].ID = "log-with-an-id-longer-than-inline-" + std::to_string(k);
    logs[k].RemoteAddr = "10.0.0." + std::to_string(k);
    logs[k].Type = "表记录增加";
    logs[k].Message = "a message long enough to live on the heap " + std::to_string(k);
    logs[k].Data = R"({"id":"r)" + std::to_string(k) + R"(","note":"a note long enough to be a heap text"})";
    logs[k].UserID = "u1";
    logs[k].NeedPermission = std::string();  // present and empty: stays present
  }
  logs[1].Ext = R"({"id":"r1"})";
  // the members as they are, less the insert time the store fills
  auto members = [&] {
    std::vector<json::Map> out;
    for (const auto& l : logs) {
      out.push_back(l.ToValueRow());
      out.back().erase("time");
    }
    return out;
  };
  const auto before = members();
  auto stored = InsertAs(*db, ctx, project, logs);
  ASSERT_TRUE(stored.has_value()) << stored.error().Error();
  EXPECT_EQ(members(), before) << "the records after a stored insert";
  for (const auto& l : logs) EXPECT_TRUE(l.Time.has_value()) << "the insert time is written back";
  // the same ids again: refused, and the records are whole all the same
  EXPECT_FALSE(InsertAs(*db, ctx, project, logs).has_value());
  EXPECT_EQ(members(), before) << "the records after a refused insert";
  for (std::size_t k = 0; k < logs.size(); ++k) {
    entitys::Log got;
    ASSERT_TRUE(FindByIDAs(*db, ctx, project, json::Value(logs[k].ID), got).has_value());
    EXPECT_EQ(got.Message, logs[k].Message) << k;
    ASSERT_TRUE(got.Data.has_value()) << k;
    EXPECT_EQ(*json::Parse(*got.Data), *json::Parse(*logs[k].Data)) << k;
    EXPECT_EQ(got.RemoteAddr, logs[k].RemoteAddr) << k;
    EXPECT_EQ(got.Ext, logs[k].Ext) << k;
  }
}

// The composite unique indexes of link records refuse a second row with the
// same joined ids, and accept another combination.
TEST_P(Store, LinkRecordsRefuseDuplicateCombinations) {
  std::vector<entitys::UserRole> links(1);
  links[0].UserId = "u1";
  links[0].RoleId = "r1";
  auto first = InsertAs(*db, ctx, project, links);
  ASSERT_TRUE(first.has_value()) << first.error().Error();
  std::vector<entitys::UserRole> again(1);
  again[0].UserId = "u1";
  again[0].RoleId = "r1";
  EXPECT_FALSE(InsertAs(*db, ctx, project, again).has_value());
  again[0].RoleId = "r2";
  EXPECT_TRUE(InsertAs(*db, ctx, project, again).has_value());

  std::vector<entitys::MessageStatus> read(1);
  read[0].MessageId = "m1";
  read[0].UserId = "u1";
  ASSERT_TRUE(InsertAs(*db, ctx, project, read).has_value());
  std::vector<entitys::MessageStatus> dup(1);
  dup[0].MessageId = "m1";
  dup[0].UserId = "u1";
  EXPECT_FALSE(InsertAs(*db, ctx, project, dup).has_value());
}

}  // namespace
}  // namespace nb::service::reldb

namespace nb::service::reldb {
namespace {

// Sessions of a client, ended from outside as a server restart, an
// administrator or a network fault would.
class LostConnections : public testing::TestWithParam<std::string_view> {
 protected:
  void SetUp() override {
    project = "lost" + std::to_string(getpid()) + "_" + std::string(GetParam());
    db = Open(GetParam(), project, &cleanup, 4);
    ASSERT_TRUE(db);
    (void)db->DropDB(project);
    Rows rows{Row{{"id", json::Value("r1")}, {"name", json::Value("first")}}};
    ASSERT_TRUE(db->Insert(ctx, project, "items", rows, Items()));
    auto conf = testdb::Conf(GetParam(), "");
    ASSERT_TRUE(conf);
    admin_dsn = GetParam() == kPostgres ? PostgresDSN(conf->Postgres) : MySQLDSN(conf->MySQL);
  }
  void TearDown() override {
    if (db) (void)db->DropDB(project);
    if (cleanup) cleanup();
  }

  // Opens n connections of the pool at once and leaves them idle; their
  // server session ids.
  std::vector<std::int64_t> WarmIdle(int n) {
    std::vector<Pool::Lease> held;
    std::vector<std::int64_t> ids;
    for (int i = 0; i < n; ++i) {
      auto l = db->Handle()->pool->Get();
      EXPECT_TRUE(l);
      if (!l) break;
      auto id = (*l)->Query(SQL{GetParam() == kPostgres ? "SELECT pg_backend_pid()" : "SELECT CONNECTION_ID()", {}});
      EXPECT_TRUE(id) << id.error().Error();
      if (id) ids.push_back(CountOf(*id));
      held.push_back(std::move(*l));
    }
    return ids;
  }
  void Kill(const std::vector<std::int64_t>& ids) {
    auto admin = OpenConn(GetParam(), admin_dsn);
    ASSERT_TRUE(admin) << admin.error().Error();
    for (auto id : ids) {
      auto r = GetParam() == kPostgres
                   ? (*admin)->Query(SQL{"SELECT pg_terminate_backend($1::int)", {json::Value(id)}})
                   : (*admin)->Query(SQL{"KILL " + std::to_string(id), {}});
      ASSERT_TRUE(r) << r.error().Error();
    }
  }
  std::int64_t Count() {
    auto n = db->Count(ctx, project, "items", QueryOption{}, Items());
    EXPECT_TRUE(n) << n.error().Error();
    return n.value_or(-1);
  }

  Ctx ctx;
  std::string project, admin_dsn;
  std::shared_ptr<DBClient> db;
  Cleanup cleanup;
};

TEST_P(LostConnections, PlainStatementsRunOnceMoreOnAFreshConnection) {
  auto ids = WarmIdle(3);
  ASSERT_EQ(db->Handle()->pool->idle_count(), 3);
  Kill(ids);
  // every idle connection is dead: the first statement meets one, the rest
  // are dropped with it, and the statement runs on a new connection
  EXPECT_EQ(Count(), 1);
  Rows rows{Row{{"id", json::Value("r2")}, {"name", json::Value("second")}}};
  auto w = db->Insert(ctx, project, "items", rows, Items());
  EXPECT_TRUE(w) << w.error().Error();
  EXPECT_EQ(Count(), 2);
  EXPECT_EQ(db->Handle()->pool->open_count(), 1);
  // none of the killed sessions came back
  for (auto id : WarmIdle(2)) EXPECT_EQ(std::count(ids.begin(), ids.end(), id), 0) << id;
}

TEST_P(LostConnections, TransactionsBeginAgainAndALostOneLeavesNoConnectionBehind) {
  Kill(WarmIdle(2));
  // BEGIN meets a dead connection: nothing ran, so it begins on a fresh one
  auto t = db->Transaction(project, {}, [&](Tx& tx) -> errors::Result<void> {
    Rows rows{Row{{"id", json::Value("t1")}}};
    NB_TRY(tx.Insert(ctx, project, "items", rows, Items()));
    return {};
  });
  EXPECT_TRUE(t) << t.error().Error();
  EXPECT_EQ(Count(), 2);

  // the session ends inside the transaction (the pool holds one idle
  // connection, which the transaction takes): the transaction fails and is
  // not run again, its connection is closed, and the next request is served
  ASSERT_EQ(db->Handle()->pool->idle_count(), 1);
  auto inside = WarmIdle(1);
  bool killed = false;
  auto lost = db->Transaction(project, {}, [&](Tx& tx) -> errors::Result<void> {
    if (!killed) Kill(inside);
    killed = true;
    Rows rows{Row{{"id", json::Value("t2")}}};
    NB_TRY(tx.Insert(ctx, project, "items", rows, Items()));
    return {};
  });
  EXPECT_FALSE(lost);
  EXPECT_EQ(db->Handle()->pool->open_count(), 0);
  EXPECT_EQ(Count(), 2);
}

// Statements sent together stop at the first failure, which names its
// place; the connection stays of use, and the failed statement is prepared
// afresh when it comes again.
TEST_P(LostConnections, StatementsSentTogetherStopAtTheFirstFailure) {
  auto lease = db->Handle()->pool->Get();
  ASSERT_TRUE(lease);
  auto& conn = **lease;
  const std::string table = QuoteTable(std::string(GetParam()), project, "items");
  const std::string mark = GetParam() == kPostgres ? "$1" : "?";
  auto put = [&](const char* id) { return SQL{"INSERT INTO " + table + " (id) VALUES (" + mark + ")", {json::Value(id)}}; };
  std::size_t failed = 99;
  ASSERT_TRUE(conn.Pipeline({put("p1"), put("p2")}, &failed));
  EXPECT_EQ(failed, 2u);
  auto r = conn.Pipeline({put("p3"), put("r1"), put("p4")}, &failed);  // r1 is taken
  ASSERT_FALSE(r);
  EXPECT_EQ(failed, 1u);
  EXPECT_FALSE(conn.Lost()) << r.error().Error();
  ASSERT_TRUE(conn.Pipeline({put("p5")}, &failed));
  ASSERT_TRUE(conn.Exec(put("p6")));
  *lease = Pool::Lease();
  // the one after the failure never ran; PostgreSQL runs what is sent
  // together outside a transaction as one, so the one before it went too
  EXPECT_EQ(Count(), GetParam() == kPostgres ? 5 : 6);
}

TEST_P(LostConnections, OnlyConnectionLevelFailuresCloseTheConnection) {
  auto before = WarmIdle(1);
  Rows dup{Row{{"id", json::Value("r1")}}};
  EXPECT_FALSE(db->Insert(ctx, project, "items", dup, Items()));
  // a statement's own error keeps its connection
  EXPECT_EQ(WarmIdle(1), before);
  if (GetParam() == kMySQL) {
    // MariaDB aborts the connection of a statement text above its packet
    // limit: the connection is lost, and for the statement's own size, so
    // that it is not run again on a fresh one
    const std::size_t packet = db->ValueBound();
    ASSERT_GT(packet, 0u);
    ASSERT_LE(packet, 64u << 20) << "the server's packet limit is too large to test here";
    auto lease = db->Handle()->pool->Get();
    ASSERT_TRUE(lease);
    auto text = (*lease)->Query(SQL{"SELECT '" + std::string(packet + 1024, 'x') + "'", {}});
    ASSERT_FALSE(text);
    EXPECT_TRUE((*lease)->Lost()) << text.error().Error();
    EXPECT_TRUE((*lease)->TooLarge()) << text.error().Error();
    lease->MarkBroken();
    *lease = Pool::Lease();
    EXPECT_NE(WarmIdle(1), before);
    // a statement's own error is no size failure
    auto wrong = db->Handle()->pool->Get();
    ASSERT_TRUE(wrong);
    EXPECT_FALSE((*wrong)->Query(SQL{"SELECT nope FROM nowhere", {}}));
    EXPECT_FALSE((*wrong)->Lost() || (*wrong)->TooLarge());
  }
  for (int i = 0; i < 20; ++i) ASSERT_EQ(Count(), 1) << i;
}

// MariaDB bounds each packet and each value of a statement by
// max_allowed_packet, not their sum: values travel in pieces, so a row may
// hold several values near that bound, and a value above it is refused
// before it is sent, keeping the connection.
class PacketBound : public LostConnections {};

TEST_P(PacketBound, LargeValuesTravelInPiecesAndOneAboveTheBoundIsRefused) {
  const std::size_t packet = db->ValueBound();
  ASSERT_GT(packet, 0u);
  ASSERT_LE(packet, 64u << 20) << "the server's packet limit is too large to test here";
  Layout wide = Items();
  wide.push_back(Col("more"));
  auto before = WarmIdle(1);
  const std::string a(packet - 4096, 'a'), b(packet / 2 + 1, 'b');
  Rows rows{Row{{"id", json::Value("wide")}, {"settings", json::Value(a)}, {"more", json::Value(b)}}};
  auto w = db->Insert(ctx, project, "wide", rows, wide);
  ASSERT_TRUE(w) << w.error().Error();
  ResultSet back;
  auto read = db->FindMany(ctx, project, "wide", QueryOption{}, back, wide);
  ASSERT_TRUE(read) << read.error().Error();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_TRUE(back.at(0, back.ColumnIndex("settings")) == json::Value(a));
  EXPECT_TRUE(back.at(0, back.ColumnIndex("more")) == json::Value(b));

  const std::int64_t opened = db->Handle()->pool->opened_count();
  Rows over{Row{{"id", json::Value("over")}, {"settings", json::Value(std::string(packet + 1, 'o'))}}};
  auto refused = db->Insert(ctx, project, "wide", over, wide);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Error().find("Error 1153"), std::string::npos) << refused.error().Error();
  EXPECT_EQ(db->Handle()->pool->opened_count(), opened);
  EXPECT_EQ(WarmIdle(1), before);
  auto n = db->Count(ctx, project, "wide", QueryOption{}, wide);
  ASSERT_TRUE(n) << n.error().Error();
  EXPECT_EQ(*n, 1);
}

// PostgreSQL takes every value as text: a float goes as its 17-digit form,
// which reads back as the same double in float and numeric columns alike.
class FloatTexts : public Store {};

TEST_P(FloatTexts, AFloatIsSentAsItsSeventeenDigitText) {
  const double cases[] = {50,    -50,  0,     -0.0,  0.1,   2.5,   1e15 - 1, 1e15,     -1e15 + 1,
                          1e15 + 1, 9007199254740993.0, 1e17, 1e300, 123456789.000001, -7e-7, 0.30000000000000004};
  auto conn = db->Handle()->pool->Get();
  ASSERT_TRUE(conn);
  for (double d : cases) {
    char want[40];
    std::snprintf(want, sizeof want, "%.17g", d);
    auto r = (*conn)->Query(SQL{"SELECT CAST($1 AS TEXT)", {json::Value(d)}});
    ASSERT_TRUE(r) << r.error().Error();
    ASSERT_EQ(r->size(), 1u);
    const std::string* got = r->at(0, 0).if_string();
    ASSERT_NE(got, nullptr) << want;
    EXPECT_EQ(*got, want);
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, FloatTexts, testing::Values(kPostgres),
                         [](const auto& info) { return std::string(info.param); });

INSTANTIATE_TEST_SUITE_P(Servers, PacketBound, testing::Values(kMySQL),
                         [](const auto& info) { return std::string(info.param); });

INSTANTIATE_TEST_SUITE_P(Servers, LostConnections, testing::Values(kPostgres, kMySQL),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace nb::service::reldb
