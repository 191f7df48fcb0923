// The asset record list under a realtime filter, on a store with a Redis
// that answers from memory and counts its round trips: the values of every
// candidate row come in one pipelined exchange, the global rules are asked
// once for the page, and the page the filter keeps carries its work table,
// row, decoded features and the rules naming it.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/app/bll/rows/b_table_data_write_test_support.h"
#include "internal/app/bll/records/b_table_record.h"
#include "internal/app/model/model/m_realtime.h"
#include "internal/app/model/model/m_store_for_test.h"
#include "internal/app/model/model/records/m_table_record.h"
#include "service/redisdb/redisdb.h"

namespace nb::internal::app::bll {
namespace {

namespace redisdb = service::redisdb;
namespace entitys = service::entitys;
using testsupport::Obj;
using testsupport::Text;

// Hashes in memory; every exchange (a lone command or one pipeline) is
// counted with the commands it carried.
class CountingRedis final : public redisdb::Client {
 public:
  std::map<std::string, std::map<std::string, std::string>> hashes;
  std::mutex mu;
  std::vector<std::vector<std::string>> exchanges;  // the command names of each

  std::unique_ptr<redisdb::Pipeliner> Pipeline() override { return std::make_unique<Batch>(*this); }
  std::unique_ptr<redisdb::Pipeliner> TxPipeline() override { return std::make_unique<Batch>(*this); }
  errors::Result<void> Watch(const Ctx&, const std::function<errors::Result<void>(redisdb::Tx&)>&,
                             const std::vector<std::string>&) override {
    return errors::Err(errors::New("no watch here"));
  }
  errors::Result<void> Close() override { return {}; }

 protected:
  void Process(const Ctx&, const std::shared_ptr<redisdb::CmdBase>& cmd) override { Exchange({cmd}); }

 private:
  struct Batch final : redisdb::Pipeliner {
    explicit Batch(CountingRedis& r) : redis(r) {}
    errors::Result<void> Exec(const Ctx&) override {
      auto sent = std::move(queued);
      queued.clear();
      if (!sent.empty()) redis.Exchange(sent);
      for (const auto& c : sent)
        if (c->Err()) return errors::Err(*c->Err());
      return {};
    }
    std::size_t Len() const override { return queued.size(); }
    void Process(const Ctx&, const std::shared_ptr<redisdb::CmdBase>& cmd) override { queued.push_back(cmd); }
    CountingRedis& redis;
    std::vector<std::shared_ptr<redisdb::CmdBase>> queued;
  };

  void Exchange(const std::vector<std::shared_ptr<redisdb::CmdBase>>& cmds) {
    std::lock_guard l(mu);
    std::vector<std::string> names;
    for (const auto& c : cmds) {
      const auto& a = c->Args();
      names.push_back(a.front());
      redisdb::Reply r;
      auto h = hashes.find(a.size() > 1 ? a[1] : "");
      if (a.front() == "hgetall") {
        r.type = redisdb::Reply::Type::Array;
        if (h != hashes.end())
          for (const auto& [f, v] : h->second)
            for (const auto& s : {f, v}) r.elements.push_back({.type = redisdb::Reply::Type::String, .str = s});
      } else if (a.front() == "hget" && a.size() == 3 && h != hashes.end() && h->second.count(a[2])) {
        r.type = redisdb::Reply::Type::String;
        r.str = h->second.at(a[2]);
      } else if (a.front() == "hmget") {
        r.type = redisdb::Reply::Type::Array;
        for (std::size_t f = 2; f < a.size(); ++f) {
          redisdb::Reply e;
          if (h != hashes.end() && h->second.count(a[f])) e = {.type = redisdb::Reply::Type::String, .str = h->second.at(a[f])};
          r.elements.push_back(e);
        }
      } else if (a.front() != "hget") {
        r = {.type = redisdb::Reply::Type::Error, .str = "ERR not served: " + a.front()};
      }
      c->SetReply(r);
    }
    exchanges.push_back(std::move(names));
  }
};

class RecordListRealtime : public testsupport::RowWriteStore {
 protected:
  void SetUp() override {
    RowWriteStore::SetUp();
    if (HasFatalFailure()) return;
    counted = std::make_shared<model::testing_store::CountingClient>(db);
    auto records = model::TableRecord::New(defs, counted, redis);
    ASSERT_TRUE(records) << records.error().Error();
    auto made = TableRecord::New({.TableRecordModel = *records,
                                  .TableModel = defs,
                                  .Reads = reads,
                                  .Writes = logic,
                                  .Context = context,
                                  .TableDataModel = rows,
                                  .RealtimeModel = *model::Realtime::New(redis),
                                  .Clock = service::clock::System(),
                                  .RootUserName = "root",
                                  .QueryRule = [this](const nb::logger::Context&, std::string_view,
                                                      const service::reldb::QueryOption&) {
                                    ++ruleQueries;
                                    return errors::Result<std::vector<entitys::RuleDetailOutput>>(rules);
                                  }});
    ASSERT_TRUE(made) << made.error().Error();
    list = *made;
    caller.UserID = "root";

    // ten device rows whose point t1 holds 0, 10, ... 90
    Define("dev", R"({"properties":{"name":{"type":"string"}}})", {"device"});
    if (HasFatalFailure()) return;
    std::vector<std::string> docs;
    service::reldb::Rows recs;
    for (int i = 0; i < 10; ++i) {
      std::string n = std::to_string(i);
      docs.push_back(R"({"id":"r)" + n + R"(","name":"row )" + n + R"("})");
      recs.push_back(Obj(R"({"id":"rec)" + n + R"(","tableInfo":"dev","tableData":"r)" + n +
                         R"(","device":"{\"tags\":[{\"id\":\"t1\",\"name\":\"T1\"}]}"})"));
      redis->hashes[project + ":dev:r" + n + ":data"]["t1"] = R"({"time":1,"value":)" + std::to_string(i * 10) + "}";
    }
    AddRows("dev", docs);
    // r6 online until far ahead (past what nanoseconds in 64 bits hold), r7 gone offline
    redis->hashes[project + ":dev:dataOnline"]["r6"] =
        R"({"id":"r6","tableId":"dev","connectTime":1000,"timeoutTime":221858438400000})";
    redis->hashes[project + ":dev:dataOnline"]["r7"] = R"({"id":"r7","tableId":"dev","connectTime":1000,"timeoutTime":2000})";
    service::entitys::TableSchema features;
    features.Function = std::vector<std::string>{"device"};
    ASSERT_TRUE(defs->ChangeTableRecordStruct(project, model::kRecordTable, features));
    auto w = db->Insert(ctx, project, "table_record", recs, {});
    ASSERT_TRUE(w) << w.error().Error();

    // one rule naming the point of r6 alone
    entitys::RuleDetailOutput rule;
    rule.ID = "g1";
    rule.Type = "同数据报警";
    rule.Settings = json::Value::Object({{"sameValueWarn", json::Value::Object({{"level", json::Value("high")}})}});
    rule.Range.Type = "tableData";
    entitys::RuleTag tag;
    tag.ID = "t1";
    tag.Table.ID = "dev";
    tag.TableData.ID = "r6";
    rule.Range.Tags.push_back(tag);
    rules.push_back(rule);
  }

  std::shared_ptr<CountingRedis> redis = std::make_shared<CountingRedis>();
  std::shared_ptr<model::testing_store::CountingClient> counted;  // the record reads
  std::vector<entitys::RuleDetailOutput> rules;
  int ruleQueries = 0;
  std::shared_ptr<TableRecord> list;
};

TEST_P(RecordListRealtime, ThePageComesFromOneRedisRoundTripAndOneRulesQuery) {
  struct Case {
    const char* query;
    std::int64_t count;
    std::vector<std::string> page;  // record ids in order
    int finds;  // at most so many store reads: one per kind, never one per record
  };
  const Case cases[] = {
      {R"({"filter":{"param-t1":{"$gt":30}},"project":{"tableInfo.title":1,"tableData.name":1,"device":1},
           "sort":{"id":1},"limit":3,"skip":1})",
       6, {"rec5", "rec6", "rec7"}, 4},
      // descending: the kept order is the store's
      {R"({"filter":{"param-t1":{"$lte":60}},"project":{"tableInfo.title":1,"tableData.name":1,"device":1},
           "sort":{"id":-1},"limit":2,"skip":0})",
       7, {"rec6", "rec5"}, 4},
      // nothing passes: an empty page and no second read
      {R"({"filter":{"param-t1":{"$gt":1000}},"project":{"tableInfo.title":1},"limit":5})", 0, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    redis->exchanges.clear();
    ruleQueries = 0;
    counted->finds = 0;
    auto q = service::reldb::ParseQueryOption(c.query);
    ASSERT_TRUE(q) << q.error().Error();
    auto got = list->QueryV2(caller, "", *q);
    ASSERT_TRUE(got) << got.error().Error();
    EXPECT_EQ(got->first, c.count);

    // one exchange, one hash read per row of the store's answer
    ASSERT_EQ(redis->exchanges.size(), 1u);
    int hashes = 0;
    for (const auto& name : redis->exchanges[0]) hashes += name == "hgetall";
    EXPECT_EQ(hashes, 10);
    EXPECT_EQ(ruleQueries, 1) << "the rules are asked once per list, not per record";
    // the records, then at most the page's records, their work tables and
    // their rows, one read each
    EXPECT_LE(counted->finds, c.finds);

    std::vector<std::string> ids;
    for (const auto& rec : got->second) ids.push_back(*rec.at("id").if_string());
    ASSERT_EQ(ids, c.page);
    for (const auto& rec : got->second) {
      std::string row = "r" + ids[&rec - got->second.data()].substr(3);
      EXPECT_EQ(Text(rec.at("tableInfo")), R"({"id":"dev","title":"dev"})");
      // the online states came in the same exchange
      EXPECT_EQ(rec.count("online") ? Text(rec.at("online")) : "-", row == "r6" ? "true" : row == "r7" ? "false" : "-");
      if (row == "r6") { EXPECT_NE(Text(rec.at("timeoutTime")).find("9000-0"), std::string::npos) << Text(rec); }
      if (!rec.count("device")) continue;
      EXPECT_EQ(Text(rec.at("tableData")), R"({"id":")" + row + R"(","name":"row )" + row.substr(1) + R"("})");
      const json::Value& t1 = rec.at("device")["tags"][0];
      if (row == "r6")
        EXPECT_EQ(Text(t1["sameValueWarn"]), R"({"isGlobal":true,"level":"high"})") << Text(rec);
      else
        EXPECT_FALSE(t1.contains("sameValueWarn")) << Text(rec);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sqlite, RecordListRealtime, testing::Values(service::reldb::kSqlite),
                         model::testing::DialectName);

}  // namespace
}  // namespace nb::internal::app::bll
