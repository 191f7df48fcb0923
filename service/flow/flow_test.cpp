// Request types of calls (through the real token middleware and token
// service over the Redis of NB_REDIS_ADDR) and the start of table-event flows.
#include "service/flow/flow.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "json/json.h"
#include "service/init/auther/auther.h"
#include "service/util/timex/timex.h"
#include "service/web/middleware/middleware.h"

namespace nb::service::flow {
namespace {

const logger::Context ctx;

// Hands the client and its cleanup to the caller through the two pointers. On failure it records
// the reason and returns nullptr, which the caller has to check before using the service.
std::shared_ptr<pkg::auth::Auther> TokenService(std::shared_ptr<redisdb::Client>* keep, redisdb::Cleanup* cleanup) {
  const char* addr = std::getenv("NB_REDIS_ADDR");
  // An unset or empty address fails the test instead of skipping it, so a run without Redis cannot
  // pass unnoticed.
  if (!addr || !*addr) {
    ADD_FAILURE() << "NB_REDIS_ADDR is not set: start the servers (servers.sh start redis) and load their env";
    return nullptr;
  }
  config::RedisConf rc;
  rc.Addrs = {addr};
  auto r = redisdb::NewRedisDB(rc);
  if (!r) {
    ADD_FAILURE() << r.error().Error();
    return nullptr;
  }
  *keep = r->first;
  *cleanup = r->second;
  config::JWTAuthConf c;
  c.Enable = true;
  c.SigningKey = "flow-test-key";
  c.Expired = 3600;
  // The process id in the prefix keeps the keys of test runs going on at the same time apart.
  c.RedisPrefix = "nbtest:flow:" + std::to_string(::getpid()) + ":";
  auto a = init::auther::NewAuth(*keep, c);
  if (!a) {
    ADD_FAILURE() << a.error().Error();
    return nullptr;
  }
  return *a;
}

// Header and platform token are tried alone and together; the last case, which has both, is the
// one that gives "service". The value "Service" shows that the header is compared with its case.
TEST(GetRequestType, ServiceOnlyForPlatformTokensThatAskForIt) {
  std::shared_ptr<redisdb::Client> redis;
  redisdb::Cleanup cleanup;
  auto auther = TokenService(&redis, &cleanup);
  ASSERT_TRUE(auther);
  // A token that cannot be made fails the test here, since the empty text returned would otherwise
  // look like a case that sends none.
  auto token = [&](std::string_view kind) {
    auto t = auther->GenerateToken(ctx, pkg::auth::Custom{std::string(kind)}, "p1", "u1");
    EXPECT_TRUE(t);
    return t ? (*t)->GetAccessToken() : std::string();
  };
  struct Case {
    const char* name;
    std::string token;  // "" sends none
    const char* header;  // nullptr sends none
    std::string_view want;
  } cases[] = {
      {"no header, no token", "", nullptr, kTriggerUser},
      {"header without credentials", "", "service", kTriggerUser},
      {"user's project token with the header", token(pkg::auth::kTokenTypeProject), "service", kTriggerUser},
      {"platform token without the header", token(pkg::auth::kTokenTypeSpm), nullptr, kTriggerUser},
      {"platform token, other header value", token(pkg::auth::kTokenTypeSpm), "Service", kTriggerUser},
      {"platform token with the header", token(pkg::auth::kTokenTypeSpm), "service", kTriggerService},
  };
  for (const auto& tc : cases) {
    web::Context c;
    c.req.method = "GET";
    c.req.path = "/core/table";
    c.req.headers.Set("x-request-project", "p1");
    if (!tc.token.empty()) c.req.headers.Set("Authorization", "Bearer " + tc.token);
    if (tc.header) c.req.headers.Set("Request-Type", tc.header);
    // If the middleware ended the chain before the handler ran, got would stay "unset" and match
    // no wanted value.
    TriggerType got = "unset";
    // The order matters: the middleware stores the token's user in the context, and GetRequestType
    // in the second handler reads it from there.
    c.SetHandlers({web::middleware::TokenMiddleware(auther, "root"), [&](web::Context& h) { got = GetRequestType(h); }});
    c.Next();
    EXPECT_EQ(got, tc.want) << tc.name;
  }
  cleanup();
}

// A published, valid flow watching table "t1" for table changes.
json::Map Flow(const std::string& id, json::Map settings = {}) {
  // By default the flow matches the message made by Change("表修改"): same event, range "table", and
  // table "t1" given as a list of objects.
  json::Map s{{"eventType", json::Value("修改数据表")},
              {"eventRange", json::Value("table")},
              {"table", json::Value(json::Array{json::Value(json::Map{{"id", json::Value("t1")}})})}};
  // A given setting replaces the default of the same key as a whole, so a "table" passed in drops
  // "t1" unless it names it again.
  for (auto& [k, v] : settings) s[k] = v;
  // These are the fields Eligible insists on. The flags and the window are left out, which reads
  // as not disabled, not recycled and without bounds.
  return json::Map{{"id", json::Value(id)},
                   {"status", json::Value("published")},
                   {"publishFlow", json::Value(json::Array{json::Value(json::Map{{"k", json::Value("v")}})})},
                   {"settings", json::Value(std::move(s))}};
}

// Supplies flows and notes what the trigger does with them. Entry i of started, data, types and
// users belongs to the same start. The hooks hold a pointer to the recorder, so it must outlive
// them.
struct Recorder {
  std::vector<json::Map> flows;
  std::vector<std::string> started, invalidated;
  std::vector<json::Map> data;
  std::vector<std::string> types, users;
  TableFlowHooks Hooks() {
    TableFlowHooks h;
    h.Flows = [this](const logger::Context&, std::string_view project) -> errors::Result<std::vector<json::Map>> {
      EXPECT_EQ(project, "p1");
      return flows;
    };
    h.Start = [this](const logger::Context&, std::string_view, const json::Map& flow, const TriggerType& type,
                     const std::string& user, const json::Map& d) -> errors::Result<void> {
      started.push_back(flow.at("id").get_string().value_or(""));
      // Copied, because the map passed in belongs to one round of the trigger's loop and is gone
      // after it.
      data.push_back(d);
      types.push_back(type);
      users.push_back(user);
      return {};
    };
    h.Invalidate = [this](const logger::Context&, std::string_view, const std::string& id) -> errors::Result<void> {
      invalidated.push_back(id);
      return {};
    };
    return h;
  }
};

// "data" and "oldData" are filled in so that a test can see them taken out before the start.
json::Map Change(const char* type) {
  return json::Map{{"table", json::Value("t1")},
                   {"type", json::Value(type)},
                   {"tableTitle", json::Value("Pumps")},
                   {"data", json::Value(json::Map{{"id", json::Value("t1")}})},
                   {"oldData", json::Value(json::Map{})}};
}

TEST(TriggerTableModifyFlow, RefusesDataWithoutItsTexts) {
  struct Case {
    const char* drop;
    const char* message;
  } cases[] = {{"table", "数据消息中table字段不存在或类型错误"},
               {"type", "数据消息中command对象中name字段不存在或类型错误"},
               {"tableTitle", "数据消息中title字段不存在或类型错误"}};
  for (const auto& tc : cases) {
    Recorder rec;
    rec.flows = {Flow("f1")};
    // Each text is tried missing and then as the number 1; both must give the same message,
    // because the check asks for a text and not just for the key.
    for (bool mistyped : {false, true}) {
      auto d = Change("表修改");
      if (mistyped)
        d[tc.drop] = json::Value(std::int64_t{1});
      else
        d.erase(tc.drop);
      auto r = TriggerTableModifyFlow(ctx, rec.Hooks(), "p1", "user", "u1", d);
      ASSERT_FALSE(r) << tc.drop;
      EXPECT_EQ(r.error().Error(), tc.message);
    }
    EXPECT_TRUE(rec.started.empty());
  }
}

// "表增加" maps to no event and starts nothing. "新增工作表画面" is an event, but none of these flows
// listens for it. The flow with a number as its eventType must be passed over without an error.
TEST(TriggerTableModifyFlow, MapsChangeNamesToFlowEvents) {
  struct Case {
    const char* type;
    std::vector<std::string> started;
  } cases[] = {{"表修改", {"edit"}},  {"工作表修改", {"edit"}}, {"表删除", {"delete"}},
               {"工作表删除", {"delete"}}, {"表增加", {}},          {"新增工作表画面", {}}};
  for (const auto& tc : cases) {
    Recorder rec;
    rec.flows = {Flow("edit"), Flow("delete", {{"eventType", json::Value("删除数据表")}}),
                 Flow("numeric", {{"eventType", json::Value(std::int64_t{3})}})};
    ASSERT_TRUE(TriggerTableModifyFlow(ctx, rec.Hooks(), "p1", "user", "u1", Change(tc.type)));
    EXPECT_EQ(rec.started, tc.started) << tc.type;
  }
}

TEST(TriggerTableModifyFlow, StartsOnlyEligibleFlowsOfTheTable) {
  Recorder rec;
  json::Time now = json::Time::Now();
  // Gives the local time deltaSec seconds from now in the form the window fields use; at(-3600) is
  // an hour ago. An hour's distance keeps the time the test itself takes from changing a result.
  auto at = [&](std::int64_t deltaSec) {
    auto c = util::timex::CivilOf(json::Time::FromUnixNano(now.UnixNano() + deltaSec * 1'000'000'000));
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d", static_cast<long long>(c.year), c.month, c.day,
                  c.hour, c.minute, c.second);
    return json::Value(std::string(buf));
  };
  // Takes the flow by value, so the changed flow is a new one and can be used directly in the list
  // below.
  auto with = [](json::Map f, const char* key, json::Value v) {
    f[key] = std::move(v);
    return f;
  };
  // Apart from "ok", the flows differ from the default in one field, so a wrong result points at
  // one rule. The last ones cover the shapes "table" may have: one object, one id, a list of ids,
  // and a list without "t1".
  rec.flows = {
      Flow("ok"),
      with(Flow("draft"), "status", json::Value("draft")),
      with(Flow("invalid"), "invalid", json::Value(true)),
      with(Flow("disabled"), "disable", json::Value(true)),
      with(Flow("unpublished"), "publishFlow", json::Value(json::Array{})),
      with(Flow("recycled"), "isDelete", json::Value(true)),
      with(Flow("not-yet"), "startTime", at(3600)),
      with(Flow("started"), "startTime", at(-3600)),
      with(Flow("ended"), "endTime", at(-3600)),
      with(Flow("running"), "endTime", at(3600)),
      Flow("no-range"),
      Flow("other-range", {{"eventRange", json::Value("row")}}),
      Flow("single-object", {{"table", json::Value(json::Map{{"id", json::Value("t1")}})}}),
      Flow("single-id", {{"table", json::Value("t1")}}),
      Flow("id-list", {{"table", json::Value(json::Array{json::Value("t0"), json::Value("t1")})}}),
      Flow("other-table", {{"table", json::Value(json::Array{json::Value("t2")})}}),
  };
  // Index 10 is "no-range", counted from 0; a flow added before it in the list shifts this.
  rec.flows[10]["settings"].erase("eventRange");
  ASSERT_TRUE(TriggerTableModifyFlow(ctx, rec.Hooks(), "p1", "service", "root", Change("表修改")));
  // Starts follow the order of the flow list.
  EXPECT_EQ(rec.started, (std::vector<std::string>{"ok", "started", "running", "no-range", "single-object",
                                                   "single-id", "id-list"}));
  // "not-yet" is outside its window too but may still run later, so it must not be marked.
  EXPECT_EQ(rec.invalidated, std::vector<std::string>{"ended"});
  ASSERT_FALSE(rec.data.empty());
  EXPECT_EQ(rec.types.front(), "service");
  EXPECT_EQ(rec.users.front(), "root");
  for (const auto& d : rec.data) {
    EXPECT_FALSE(d.contains("data"));
    EXPECT_FALSE(d.contains("oldData"));
    ASSERT_TRUE(d.contains("time") && d.at("time").is_string());
    // "2006-01-02 15:04:05" has 19 characters: 10 for the date, a space and 8 for the time.
    EXPECT_EQ(d.at("time").get_string().value_or("").size(), 19u) << json::ToDisplayString(d.at("time"));
    EXPECT_EQ(json::Marshal(d.at("#$table")).value_or(""), R"({"_tableName":"table","id":"t1","title":"Pumps"})");
    EXPECT_EQ(d.at("type").get_string(), "表修改");
  }
}

// Screen events start the flows of their own event with the screen's
// reference; a screen that is neither object nor id starts nothing. Each
// flow starts from the data as received.
TEST(TriggerTableModifyFlow, ScreenEventsCarryTheirScreen) {
  struct Case {
    json::Value dashboard;
    std::string name, ref;  // "" ref: nothing started
  } cases[] = {
      {json::Value(json::Map{{"id", json::Value("d1")}, {"name", json::Value("Main")}}), "Main",
       R"({"d1":{"_tableName":"dashboard","id":"d1"}})"},
      {json::Value("d2"), "<none>", R"({"d2":{"_tableName":"dashboard","id":"d2"}})"},
      {json::Value(std::int64_t{3}), "", ""},
  };
  for (const auto& tc : cases) {
    Recorder rec;
    // Two flows share the event so that the data of the second can be checked for leftovers of the
    // first. "add2" has a content template, but the recorder sets no Content hook, so it starts
    // without one being evaluated. "edit-screen" waits for another event and must stay out.
    rec.flows = {Flow("add", {{"eventType", json::Value("新增工作表画面")}}),
                 Flow("add2", {{"eventType", json::Value("新增工作表画面")}, {"content", json::Value("x")}}),
                 Flow("edit-screen", {{"eventType", json::Value("编辑工作表画面")}})};
    auto d = Change("新增工作表画面");
    d["dashboard"] = tc.dashboard;
    ASSERT_TRUE(TriggerTableModifyFlow(ctx, rec.Hooks(), "p1", "user", "u1", d));
    // A number as the screen skips the flows, yet the call itself has succeeded above: this is
    // trouble of a flow and not of the message.
    if (tc.ref.empty()) {
      EXPECT_TRUE(rec.started.empty());
      continue;
    }
    ASSERT_EQ(rec.started, (std::vector<std::string>{"add", "add2"}));
    for (const auto& got : rec.data) {
      EXPECT_EQ(json::Marshal(got.at("#$dashboard")).value_or(""), tc.ref);
      EXPECT_EQ(got.contains("dashboardName") ? got.at("dashboardName").get_string().value_or("") : "<none>", tc.name);
      EXPECT_FALSE(got.contains("__user__"));
    }
  }
}

// Sets the two kinds of failure side by side: without the flow list nothing can be done and the
// caller gets the error, while a failed start concerns one flow and stays in the log.
TEST(TriggerTableModifyFlow, FlowListFailureIsReturnedAndEmptyHooksStartNothing) {
  TableFlowHooks failing;
  failing.Flows = [](const logger::Context&, std::string_view) -> errors::Result<std::vector<json::Map>> {
    return errors::Err(errors::New("down"));
  };
  auto r = TriggerTableModifyFlow(ctx, failing, "p1", "user", "u1", Change("表修改"));
  ASSERT_FALSE(r);
  // The table's id and the cause are both in the text, so the cause "down" has to come through at
  // the end.
  EXPECT_EQ(r.error().Error(), "获取当前工作表(t1)的工作表修改逻辑流程失败:down");

  // With no hook set, a valid message is accepted and nothing happens.
  EXPECT_TRUE(TriggerTableModifyFlow(ctx, TableFlowHooks{}, "p1", "user", "u1", Change("表修改")));

  // A failing start is logged; the other flows still start.
  Recorder rec;
  rec.flows = {Flow("a"), Flow("b")};
  auto hooks = rec.Hooks();
  auto start = hooks.Start;
  // Records the start first and then fails it for "a", so started lists what was attempted and not
  // what succeeded. The original hook is captured by copy, because hooks.Start is being replaced.
  hooks.Start = [start](const logger::Context& c, std::string_view p, const json::Map& f, const TriggerType& t,
                        const std::string& u, const json::Map& d) -> errors::Result<void> {
    (void)start(c, p, f, t, u, d);
    if (f.at("id").get_string() == "a") return errors::Err(errors::New("engine down"));
    return {};
  };
  EXPECT_TRUE(TriggerTableModifyFlow(ctx, hooks, "p1", "user", "u1", Change("表修改")));
  // "b" comes after the failing "a", so its presence shows that the loop went on.
  EXPECT_EQ(rec.started, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace nb::service::flow
