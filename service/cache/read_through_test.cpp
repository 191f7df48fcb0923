// The read-through road of the caches against the real Redis, single server
// and cluster: fills, expiry on a test clock, invalidations racing a fill,
// and Redis failures.
#include <gtest/gtest.h>

#include "service/cache/cache.h"
#include "service/cache/department/department.h"
#include "service/cache/role/role.h"
#include "service/cache/stamp.h"
#include "service/cache/system_variable/system_variable.h"
#include "service/cache/table/table.h"
#include "service/cache/table_data/table_data.h"
#include "service/cache/testutil.h"
#include "service/redisdb/redisdb.h"

namespace nb::service::cache {
namespace {

using namespace std::chrono_literals;
const logger::Context ctx;
using testutil::Gateway;

// A typed row view.
struct Row {
  std::string id;
  std::string v;
  errors::Result<void> UnmarshalJSON(const json::Value& in) {
    if (in.is_null()) return {};
    if (!in.if_map()) return errors::Err(errors::Plain("row: not an object"));
    if (auto* s = in.find("id"); s && s->if_string()) id = *s->if_string();
    if (auto* s = in.find("v"); s && s->if_string()) v = *s->if_string();
    return {};
  }
};

TEST(LocalFill, AnInvalidationDuringAFillKeepsItsStateOut) {
  LocalCache c;
  {
    auto f = c.BeginFill("p:k");
    c.Delete("p:k");  // the record changed while the fill read it
    EXPECT_FALSE(f.Store(std::string("v1")));
    EXPECT_FALSE(c.Get("p:k"));
  }
  {
    auto f = c.BeginFill("p:k");  // a fill that began after the change
    EXPECT_TRUE(f.Store(std::string("v2")));
    EXPECT_EQ(std::any_cast<std::string>(*c.Get("p:k")), "v2");
  }
  // Two fills open at once: an invalidation spoils both; other keys are untouched.
  auto a = c.BeginFill("p:k");
  auto b = c.BeginFill("p:k");
  auto other = c.BeginFill("p:o");
  c.Delete("p:k");
  EXPECT_FALSE(a.Store(1));
  EXPECT_FALSE(b.Store(2));
  EXPECT_TRUE(other.Store(3));
  EXPECT_FALSE(c.Get("p:k"));

  // A rewrite keeps the entry but spoils the fills open at that moment.
  c.Set("p:k", 4);
  auto open = c.BeginFill("p:k");
  c.SpoilFills("p:k");
  EXPECT_FALSE(open.Store(5));
  EXPECT_EQ(std::any_cast<int>(*c.Get("p:k")), 4);
}

TEST(LocalFill, KeysKeepTheirPartsApart) {
  EXPECT_EQ(LocalKey("p", {"u1"}), "p:u1");  // the form the writers of other kinds use
  EXPECT_NE(LocalKey("p", {"a:b", "c"}), LocalKey("p", {"a", "b:c"}));
  EXPECT_EQ(GetKey({"p", "a:b", "c"}), GetKey({"p", "a", "b:c"}));  // Redis names stay as they are
  EXPECT_EQ(IDText(json::Value(std::int64_t{12})), "12");
  EXPECT_EQ(IDText(json::Value(12.0)), "12");
  EXPECT_EQ(IDText(json::Value("12")), "12");
  EXPECT_EQ(IDText(json::Value()), "");
}

// The row and definition kinds on one Redis topology.
class ReadThrough : public testutil::RedisTest {
 protected:
  std::string hash(std::string_view kind) {
    kinds.emplace_back(kind);
    return GetKey({p, kind});
  }
};

TEST_P(ReadThrough, ARowIsFilledOnceAndServedByTargetType) {
  auto h = hash("t1");
  gw.records["t1/r1"] = R"({"id":"r1","v":"one"})";
  Row row;
  ASSERT_TRUE(table_data::Get(ctx, *cli, gw, p, "t1", json::Value("r1"), row));
  EXPECT_EQ(row.v, "one");
  EXPECT_EQ(gw.calls, 1);
  EXPECT_EQ(cli->HGet(ctx, h, "r1").Val(), gw.records["t1/r1"]) << "the source's JSON, byte for byte";

  Row again;
  ASSERT_TRUE(table_data::Get(ctx, *cli, gw, p, "t1", json::Value("r1"), again));
  EXPECT_EQ(again.v, "one");
  json::Value generic;
  ASSERT_TRUE(table_data::Get(ctx, *cli, gw, p, "t1", json::Value("r1"), generic));
  ASSERT_TRUE(generic.find("v"));
  EXPECT_EQ(*generic.find("v")->if_string(), "one");
  EXPECT_EQ(gw.calls, 1);

  // 12, 12.0 and "12" are one field.
  gw.records["t1/12"] = R"({"id":"12","v":"twelve"})";
  for (const auto& id : {json::Value(std::int64_t{12}), json::Value(12.0), json::Value("12")}) {
    Row r;
    ASSERT_TRUE(table_data::Get(ctx, *cli, gw, p, "t1", id, r));
    EXPECT_EQ(r.v, "twelve");
  }
  EXPECT_EQ(gw.calls, 2);
  ASSERT_TRUE(table_data::TriggerDelete(ctx, *cli, p, "t1", json::Value(std::int64_t{12})));
  EXPECT_TRUE(redisdb::IsNil(cli->HGet(ctx, h, "12").Err()));
  EXPECT_EQ(cli->HGet(ctx, h, "r1").Val(), gw.records["t1/r1"]);
  table_data::TableDataCache().Delete(table_data::Key(p, "t1", "r1"));
}

TEST_P(ReadThrough, AnEntryLivesSixtySecondsThenRedisAnswers) {
  testutil::Clock clock(table_data::TableDataCache());
  auto h = hash("t1");
  gw.records["t1/r1"] = R"({"id":"r1","v":"one"})";
  Row row;
  ASSERT_TRUE(table_data::Get(ctx, *cli, gw, p, "t1", json::Value("r1"), row));
  ASSERT_TRUE(cli->HSet(ctx, h, "r1", R"({"id":"r1","v":"in redis"})").Result());
  gw.records["t1/r1"] = R"({"id":"r1","v":"in the store"})";

  clock.now += 60s - 1ns;
  ASSERT_TRUE(table_data::Get(ctx, *cli, gw, p, "t1", json::Value("r1"), row));
  EXPECT_EQ(row.v, "one") << "served in process, Redis not asked";
  clock.now += 1ns;
  ASSERT_TRUE(table_data::Get(ctx, *cli, gw, p, "t1", json::Value("r1"), row));
  EXPECT_EQ(row.v, "in redis");
  EXPECT_EQ(gw.calls, 1);
  table_data::TableDataCache().Delete(table_data::Key(p, "t1", "r1"));
}

// The fill reads v1 from the store; the record becomes v2 and is invalidated
// before the fill writes back. Neither level may keep v1.
TEST_P(ReadThrough, AnInvalidationDuringTheFillWins) {
  auto h = hash("t1");
  gw.records["t1/r1"] = R"({"id":"r1","v":"v1"})";
  gw.during = [&] {
    gw.records["t1/r1"] = R"({"id":"r1","v":"v2"})";
    ASSERT_TRUE(table_data::TriggerDelete(ctx, *cli, p, "t1", json::Value("r1")));
  };
  Row row;
  ASSERT_TRUE(table_data::Get(ctx, *cli, gw, p, "t1", json::Value("r1"), row));
  EXPECT_EQ(row.v, "v1") << "the caller gets what was read";
  EXPECT_TRUE(redisdb::IsNil(cli->HGet(ctx, h, "r1").Err())) << "the write-back was aborted";

  ASSERT_TRUE(table_data::Get(ctx, *cli, gw, p, "t1", json::Value("r1"), row));
  EXPECT_EQ(row.v, "v2") << "this process";
  EXPECT_EQ(gw.calls, 2);
  auto second = testutil::Connect(GetParam());  // another process: its own map is empty
  ASSERT_TRUE(second);
  table_data::TableDataCache().Delete(table_data::Key(p, "t1", "r1"));
  Gateway other;
  ASSERT_TRUE(table_data::Get(ctx, *second, other, p, "t1", json::Value("r1"), row));
  EXPECT_EQ(row.v, "v2");
  EXPECT_EQ(other.calls, 0) << "from Redis";
  ASSERT_TRUE(table_data::TriggerDelete(ctx, *cli, p, "t1", json::Value("r1")));
}

TEST_P(ReadThrough, ADefinitionStoredAsNullIsFetchedAgain) {
  auto h = hash("table");
  gw.records["table/t1"] = R"({"id":"t1","v":"def"})";
  ASSERT_TRUE(cli->HSet(ctx, h, "t1", "null").Result());
  json::Value def;
  ASSERT_TRUE(table::Get(ctx, *cli, gw, p, "t1", def));
  EXPECT_EQ(*def.find("v")->if_string(), "def");
  EXPECT_EQ(gw.calls, 1);
  EXPECT_EQ(cli->HGet(ctx, h, "t1").Val(), gw.records["table/t1"]);
  // A definition entry filled for one target decodes its JSON for another.
  Row typed;
  ASSERT_TRUE(table::Get(ctx, *cli, gw, p, "t1", typed));
  EXPECT_EQ(typed.v, "def");
  ASSERT_TRUE(table::TriggerDelete(ctx, *cli, p, "t1"));
  EXPECT_TRUE(redisdb::IsNil(cli->HGet(ctx, h, "t1").Err()));
}

TEST_P(ReadThrough, FailuresOfRedisAndOfTheSource) {
  auto h = hash("t1");
  gw.fail = "store down";
  Row row;
  auto r = table_data::Get(ctx, *cli, gw, p, "t1", json::Value("r1"), row);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, "查询接口错误,store down");
  EXPECT_TRUE(redisdb::IsNil(cli->HGet(ctx, h, "r1").Err()));

  ASSERT_TRUE(cli->HSet(ctx, h, "bad", "{not json").Result());
  gw.fail.reset();
  r = table_data::Get(ctx, *cli, gw, p, "t1", json::Value("bad"), row);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message.starts_with("解序列化工作表记录错误,")) << r.error().Message;

  // A Redis failure is no miss: the source is not asked.
  auto closed = testutil::Connect(GetParam());
  ASSERT_TRUE(closed);
  (void)closed->Close();
  int before = gw.calls;
  r = table_data::Get(ctx, *closed, gw, p, "t1", json::Value("r2"), row);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message.starts_with("查询内存数据库错误,")) << r.error().Message;
  EXPECT_EQ(gw.calls, before);
  auto d = department::Get(ctx, *closed, gw, p, "d1");
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Message.starts_with("查询内存数据库错误,")) << d.error().Message;
  EXPECT_EQ(gw.calls, before);
}

TEST_P(ReadThrough, DepartmentsAndRolesByList) {
  hash("dept");
  auto roles = hash("role");
  gw.records["dept/d1"] = R"({"id":"d1","name":"one"})";
  gw.records["dept/d2"] = R"({"id":"d2","name":"two"})";
  auto list = department::GetByList(ctx, *cli, gw, p, {"d1", "d2", "d1"});
  ASSERT_TRUE(list) << list.error().Error();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0]->Name, "one");
  EXPECT_EQ((*list)[1]->Name, "two");
  EXPECT_EQ((*list)[2], (*list)[0]) << "one shared record";
  EXPECT_EQ(gw.calls, 2);
  auto failed = department::GetByList(ctx, *cli, gw, p, {"d1", "missing"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message, "查询接口错误,record not found: dept/missing");

  // A role in Redis but not in process is decoded from Redis.
  ASSERT_TRUE(cli->HSet(ctx, roles, "r1", R"({"id":"r1","name":"from redis"})").Result());
  auto role = role::Get(ctx, *cli, gw, p, "r1");
  ASSERT_TRUE(role) << role.error().Error();
  EXPECT_EQ((*role)->Name, "from redis");
  ASSERT_TRUE(role::TriggerDelete(ctx, *cli, p, "r1"));
  for (auto id : {"d1", "d2"}) ASSERT_TRUE(department::TriggerDelete(ctx, *cli, p, id));
}

TEST_P(ReadThrough, ASystemVariableLeavesBothHashes) {
  auto vars = hash("system_variable");
  auto uids = hash("system_variable:uid");
  auto missing = system_variable::TriggerDelete(ctx, *cli, p, "v1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message, "查询数据错误, redis: nil");

  gw.records["systemVariable/v1"] = R"({"id":"v1","uid":"U1","name":"n","value":5})";
  ASSERT_TRUE(cli->HSet(ctx, uids, "U1", "v1", "U2", "v2").Result());
  auto v = system_variable::Get(ctx, *cli, gw, p, "v1");
  ASSERT_TRUE(v) << v.error().Error();
  EXPECT_EQ((*v)->Uid, "U1");
  ASSERT_TRUE(system_variable::TriggerDelete(ctx, *cli, p, "v1"));
  EXPECT_TRUE(redisdb::IsNil(cli->HGet(ctx, vars, "v1").Err()));
  EXPECT_TRUE(redisdb::IsNil(cli->HGet(ctx, uids, "U1").Err()));
  EXPECT_EQ(cli->HGet(ctx, uids, "U2").Val(), "v2");
  auto again = system_variable::Get(ctx, *cli, gw, p, "v1");
  ASSERT_TRUE(again);
  EXPECT_EQ(gw.calls, 2) << "forgotten in process too";
  ASSERT_TRUE(system_variable::TriggerDelete(ctx, *cli, p, "v1"));
}

// Two processes' copies under one Redis: the first reader puts the stamp
// every reader then takes; a copy holds until any writer puts a new one,
// and the kinds of a project keep their stamps apart.
TEST_P(ReadThrough, StampedCopiesHoldUntilAnyWriterPutsANewStamp) {
  hash("table");
  StampedCopies<std::string> one, two;
  auto stamp = [&](std::string_view kind) {
    auto s = CurrentStamp(ctx, *cli, p, kind);
    EXPECT_TRUE(s) << s.error().Error();
    return s ? *s : std::string("<error>");
  };
  const std::string first = stamp("k");
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(stamp("k"), first) << "the stamp put by the first reader stands";
  one.Put("x", first, std::make_shared<const std::string>("v1"));
  ASSERT_TRUE(one.Get("x", stamp("k")));
  EXPECT_EQ(*one.Get("x", stamp("k")), "v1");
  EXPECT_FALSE(two.Get("x", first)) << "each process keeps its own copies";

  const std::string other = stamp("j");
  ASSERT_TRUE(NewStamp(ctx, *cli, p, "k"));
  EXPECT_NE(stamp("k"), first);
  EXPECT_FALSE(one.Get("x", stamp("k"))) << "old once any writer put a new stamp";
  EXPECT_EQ(stamp("j"), other) << "another kind keeps its stamp";

  // dropping a cached definition makes every kept definition old
  const std::string defs = stamp(table::kStampKind);
  ASSERT_TRUE(table::TriggerDelete(ctx, *cli, p, "T"));
  EXPECT_NE(stamp(table::kStampKind), defs);
  (void)cli->Del(ctx, StampHash(p));
}

INSTANTIATE_TEST_SUITE_P(Redis, ReadThrough, ::testing::Values(false, true),
                         testutil::TopologyName);

}  // namespace
}  // namespace nb::service::cache
