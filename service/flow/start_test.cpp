// A flow start against a local flow engine (and the tenant service for the
// token), reached through the peer facade: what the run request carries.

#include "service/flow/start.h"

#include <gtest/gtest.h>

#include "json/json.h"
#include "service/flow/engine/uu_time/uu_time.h"
#include "service/flow/flow_test_support.h"

namespace nb::service::flow {
namespace {

class FlowStart : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(local.Start());
    peers = local.peers;
  }
  testsupport::LocalPeers local;
  // A reference into local, so local has to be declared before it. Its runs gather over the whole
  // test.
  testsupport::LocalPeers::Engine& engine = local.engine;
  std::shared_ptr<apiclient::Client> peers;
  logger::Context ctx;
};

TEST_F(FlowStart, OneRunRequestCarriesTheDefinitionTheElementAndTheVariables) {
  auto publishFlow = *json::Parse(R"([{"id":"n1","type":"start"}])");
  auto settings = *json::Parse(R"({"eventType":"修改数据表","table":["T"]})");
  json::Map data{{"type", json::Value("表修改")}, {"tableTitle", json::Value("Pumps")}};
  ASSERT_TRUE(StartFlow(ctx, *peers, publishFlow, "p1", kElementWorksheet, "f1", "user", "u1", data, settings));
  ASSERT_EQ(engine.runs.size(), 1u);
  const auto& run = engine.runs[0];
  EXPECT_EQ(run.projectid(), "p1");
  EXPECT_EQ(run.config(), R"([{"id":"n1","type":"start"}])");
  // Compared as text, so the key order is checked too; the variables are parsed instead, since
  // their timestamp differs from run to run.
  EXPECT_EQ(run.element(), R"({"id":"f1","type":"worksheet","_config":{"eventType":"修改数据表","table":["T"]}})");
  EXPECT_EQ(engine.md["x-request-project"], "p1");
  EXPECT_EQ(engine.md["authorization"], "svc");
  auto vars = json::Parse(run.variables());
  ASSERT_TRUE(vars && vars->if_map()) << run.variables();
  EXPECT_EQ(vars->find("#project")->get_string(), "p1");
  const std::string stamp = vars->find("#startTimestamp")->get_string().value_or("");
  // A date takes ten characters, so T stands at index 10. A text like 2024-05-15T10:20:30Z is 20
  // long, so a longer one shows a fraction or an offset.
  EXPECT_EQ(stamp.size() > 20 && stamp[10] == 'T', true) << stamp;
  const json::Value* mine = vars->find("f1");
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->find("__triggerType__")->get_string(), "user");
  EXPECT_EQ(mine->find("__user__")->get_string(), "u1");
  EXPECT_EQ(mine->find("tableTitle")->get_string(), "Pumps");
  EXPECT_EQ(data.at("__user__").get_string(), "u1");  // written into the caller's data

  // an empty project goes as it is
  json::Map again;
  ASSERT_TRUE(StartFlow(ctx, *peers, publishFlow, "", kElementLogin, "f2", "user", "", again, json::Value(json::Map{})));
  EXPECT_EQ(engine.md["x-request-project"], "");
  EXPECT_EQ(engine.runs.back().projectid(), "");
}

TEST_F(FlowStart, FailuresSendNothingOrNameTheRun) {
  json::Map data;
  auto none = StartFlow(ctx, *peers, json::Value(), "p1", kElementWorksheet, "f1", "user", "u1", data, json::Value(json::Map{}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Error(), "流程配置为空");
  // An empty definition list is not null and passes the first check, so this failure comes from
  // the settings being a list. Both failures happen before the run call, hence no recorded run.
  auto listSettings = StartFlow(ctx, *peers, *json::Parse("[]"), "p1", kElementWorksheet, "f1", "user", "u1", data,
                                *json::Parse("[1]"));
  EXPECT_FALSE(listSettings);
  EXPECT_TRUE(engine.runs.empty());
  // With the engine stopped the run call itself fails. StartFlow puts its prefix before the
  // facade's text, and rfind at position 0 checks that the message begins with both.
  local.Stop();
  auto down = StartFlow(ctx, *peers, *json::Parse("[]"), "p1", kElementWorksheet, "f1", "user", "u1", data,
                        json::Value(json::Map{}));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Error().rfind("流程触发失败:流程执行错误,", 0), 0u) << down.error().Error();
}

TEST(StartTimestamp, StaysInsideItsMillisecondAndDiffersWithinIt) {
  using engine::uu_time::Compose;
  // The result is the milliseconds times 1'000'000, plus the byte modulo 99 times 10'000, plus the
  // counter modulo 9999. Byte 200 leaves 2; the largest offset is 989'998, still below one
  // millisecond; 99 and 9999 both fall to 0.
  EXPECT_EQ(Compose(1, 200, 0), 1'000'000 + 2 * 10'000);
  EXPECT_EQ(Compose(1, 98, 9998), 1'000'000 + 98 * 10'000 + 9998);
  EXPECT_EQ(Compose(1, 99, 9999), 1'000'000);
  // the counter wraps at 32 bits: byte 200, counter at its top
  engine::uu_time::SetState(200, 4'294'967'295u);
  // GetTime advances the counter before using it: the top value wraps to 0 and leaves 2 * 10'000,
  // and the next call uses 1. The two differ even within one millisecond.
  const std::int64_t t = engine::uu_time::GetTime();
  EXPECT_EQ(t % 1'000'000, 2 * 10'000);
  const std::int64_t u = engine::uu_time::GetTime();
  EXPECT_NE(t, u);
  EXPECT_EQ(u % 1'000'000, 2 * 10'000 + 1);
  // a quarter second shows two fraction digits
  EXPECT_EQ(json::Time::FromUnixNano(250'000'000, false).RFC3339Nano(), "1970-01-01T00:00:00.25Z");

  EXPECT_TRUE(engine::uu_time::Init());
  // This source reports failure without filling the buffer, and Init has to pass that on as an
  // error.
  auto failed = engine::uu_time::Init([](void*, std::size_t) { return false; });
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Error().find("随机数源"), std::string::npos);
}

}  // namespace
}  // namespace nb::service::flow
