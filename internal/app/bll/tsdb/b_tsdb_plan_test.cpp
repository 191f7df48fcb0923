// The history planner over a small dialect that writes its pieces between
// bars: routing of the items, the order of the conditions, the windows of
// period and calendar items, the "hms" settings, the bucket offset, and
// refusals that plan nothing.

#include "internal/app/bll/tsdb/detail/b_tsdb_plan.h"

#include <gtest/gtest.h>

#include "service/entitys/zone_for_test.h"

namespace nb::internal::app::bll::tsdbplan {
namespace {

using service::entitys::testing::ScopedZone;
namespace q = influxql;

// A parse failure is recorded with EXPECT because a fatal ASSERT cannot stand in a function that
// returns a value; the caller then goes on with a null value.
json::Value J(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Statements read "<record id>|<conditions>|<group>|<limit>"; months are
// the one calendar unit.
class BarDialect final : public Dialect {
 public:
  q::Dialect Grammar() const override { return q::Dialect::Influx; }
  bool HasGeo() const override { return true; }
  std::string TimeColumn() const override { return "t"; }
  std::string CalendarBound(const json::Time& t) const override { return q::RFC3339Own(t); }
  // The first text holding "mo" decides, whatever stands round it. Without one the unit is empty
  // and decides stays untouched; an item grouped by time(1h) then takes the plain path.
  std::string CalendarUnit(const std::vector<std::string>& groups, std::string* decides) const override {
    for (const auto& g : groups)
      if (g.find("mo") != std::string::npos) {
        *decides = g;
        return "mo";
      }
    return {};
  }
  // The order of the Open calls matters: the first call on a head yields " where ", later ones "
  // and ". With id r and a scope list the pieces read " where id=r" and " and scoped", so they
  // must be built in the order Statement writes them.
  errors::Result<Head> HeadOf(const json::Map& item, Path) const override {
    Head h;
    h.table = q::TableOfItem(item);
    if (auto it = item.find("id"); it != item.end() && it->second.if_string())
      h.scopes[0] = h.Open() + "id=" + (h.idText = *it->second.if_string());
    auto scope = ScopeList(item, "andDataId");
    NB_TRY(scope);
    if (*scope) h.scopes[3] = h.Open() + "scoped";
    return h;
  }
  errors::Result<Tail> TailOf(const json::Map& item) const override {
    Tail t;
    if (auto it = item.find("limit"); it != item.end() && it->second.get_number())
      t.limit = "limit " + std::to_string(static_cast<int>(*it->second.get_number()));
    return t;
  }
  // Scopes 1 and 2 are left out because HeadOf fills just 0 and 3. The bars let an expected text
  // show which piece is empty: with nothing but a table the statement is "|||".
  std::string Statement(const Head& h, const std::string& conditions, const Grouping& g,
                        const Tail& t) const override {
    return h.scopes[0] + h.scopes[3] + "|" + conditions + "|" + g.interval + g.groupBy + "|" + t.limit;
  }
};

struct Planned {
  errors::Result<std::vector<Step>> steps;
  std::vector<std::string> geoAsked;
};

// Plans the items against a fixed clock, 2023-11-14T22:13:20Z, so windows that end at now() are
// the same on each run. The text has to be a JSON array, since the list pointer is dereferenced
// without a test.
Planned Plan(std::string_view items) {
  Planned p;
  AliasMap alias;
  const json::Time now = json::Time::FromUnixNano(1'700'000'000'000'000'000);
  auto geo = [&p](const json::Map& item, const AliasMap&) -> errors::Result<json::Array> {
    p.geoAsked.push_back(q::TableOfItem(item));
    return json::Array{json::Value(json::Map{{"geo", true}})};
  };
  p.steps = PlanHistory(BarDialect(), *J(items).if_list(), now, alias, geo);
  return p;
}

TEST(TsdbPlan, ItemsBecomeTheirPathsStatements) {
  // Bounds without a zone are read in the local zone, so the expected texts hold just under UTC+8.
  // In the calendar case '2023-01-01 00:00:00' comes out as 2023-01-01T00:00:00+08:00, and the
  // inner bound 2023-01-31T16:00:00Z is midnight of 1 February there. In the period case hms 08:00
  // is 00:00 UTC, where the windows start, and the upper bound of 3 January becomes 2023-01-02
  // 16:00:00.
  ScopedZone zone{"Asia/Shanghai"};
  struct Case {
    const char* name;
    const char* item;
    Path path;
    std::vector<std::string> statements;
  } cases[] = {
      {"conditions in order: record id, scope, where, other", R"j({"tableId":"a","id":"r","andDataId":["x"],
         "where":["v > 1"],"otherCondition":["w < 2","and w > 0"],"limit":3})j",
       Path::Plain, {" where id=r and scoped| and v > 1 and ( w < 2 and w > 0 ) ||limit 3"}},
      {"the first where opens the clause; a top-level or is bracketed",
       R"j({"tableId":"a","where":["v > 1 or v < 0","w = 1"]})j", Path::Plain,
       {"| where ( v > 1 or v < 0 ) and w = 1||"}},
      {"other conditions alone open the clause", R"j({"tableId":"a","otherCondition":["w < 2"]})j", Path::Plain,
       {"| where ( w < 2 ) ||"}},
      {"bucket aligned to the lower bound",
       R"j({"tableId":"a","where":["time >= '2023-01-01T00:30:00Z'"],"group":["time(1h)","id"]})j", Path::Plain,
       {"| where time >= '2023-01-01T00:30:00Z'| group by time(1h,1800s),id|"}},
      {"period windows from hms, bounds in their own form",
       R"j({"tableId":"a","id":"r","type":"day","startTime":{"hms":"08:00:00","hour":3},
           "where":["time >= '2023-01-01 00:00:00'","time < '2023-01-03 00:00:00'","time < now()"]})j",
       Path::Period,
       {" where id=r| and t >= '2023-01-01 00:00:00' and t < '2023-01-02 00:00:00' ||",
        " where id=r| and t >= '2023-01-02 00:00:00' and t < '2023-01-02 16:00:00' ||"}},
      {"calendar months, the window condition opening the clause",
       R"j({"tableId":"a","group":["time(1mo)"],"otherCondition":["w < 2"],
           "where":["time >= '2023-01-01 00:00:00'","time < '2023-03-15 00:00:00'"]})j",
       Path::Calendar,
       {"| where t >= '2023-01-01T00:00:00+08:00' and t < '2023-01-31T16:00:00Z'  and ( w < 2 ) ||",
        "| where t >= '2023-01-31T16:00:00Z' and t < '2023-02-28T16:00:00Z'  and ( w < 2 ) ||",
        "| where t >= '2023-02-28T16:00:00Z' and t < '2023-03-15T00:00:00+08:00'  and ( w < 2 ) ||"}},
      {"geographic road, nothing to send", R"j({"tableId":"g","geo":{},"type":"day"})j", Path::Geo, {}},
  };
  for (const auto& tc : cases) {
    auto p = Plan(std::string("[") + tc.item + "]");
    ASSERT_TRUE(p.steps) << tc.name << ": " << p.steps.error().Error();
    ASSERT_EQ(p.steps->size(), 1u) << tc.name;
    const Step& s = (*p.steps)[0];
    // The geographic case also has type "day" and still ends on the geographic path, so geo takes
    // precedence over the period type.
    EXPECT_EQ(s.path, tc.path) << tc.name;
    EXPECT_EQ(s.statements, tc.statements) << tc.name;
    EXPECT_EQ(s.table, tc.path == Path::Geo ? "" : "a") << tc.name;
    EXPECT_EQ(s.ready.size(), tc.path == Path::Geo ? 1u : 0u) << tc.name;
  }
}

TEST(TsdbPlan, CalendarWindowsCarryTheirLabelsAndItemsKeepTheirOrder) {
  ScopedZone zone{"UTC"};
  auto p = Plan(R"j([{"tableId":"a"},{"tableId":"g","geo":{}},{"tableId":"b","type":1,"startTime":{}},
                     {"tableId":"c","type":"day"},{"tableId":"m","group":["time(2mo)"],
                      "where":["time >= '2023-01-10 00:00:00'","time < now()"]}])j");
  ASSERT_TRUE(p.steps) << p.steps.error().Error();
  ASSERT_EQ(p.steps->size(), 3u);  // the period items without settings plan nothing
  EXPECT_EQ((*p.steps)[0].path, Path::Plain);
  EXPECT_EQ((*p.steps)[1].path, Path::Geo);
  EXPECT_EQ(p.geoAsked, std::vector<std::string>{"g"});
  const Step& cal = (*p.steps)[2];
  EXPECT_EQ(cal.path, Path::Calendar);
  // up to "now" (2023-11-14) in buckets of two months, each starting at 00:00 UTC+8
  ASSERT_EQ(cal.labels.size(), cal.statements.size());
  // Label, window and statement k describe the same bucket, so the three lists must have one
  // length before they are indexed.
  ASSERT_EQ(cal.windows.size(), cal.statements.size());
  // The first label names the month its bucket starts in, January, though the lower bound is 10
  // January.
  EXPECT_EQ(cal.labels.front(), "2023-01");
  EXPECT_EQ(cal.labels[1], "2023-03");  // the first bucket ends at 1 March 00:00 UTC+8
  EXPECT_EQ(cal.labels.back(), "2023-11");
  EXPECT_EQ(cal.windows.back().end, json::Time::FromUnixNano(1'700'000'000'000'000'000));
  EXPECT_EQ(cal.where.size(), 2u);
  EXPECT_EQ(cal.groups, std::vector<std::string>{"time(2mo)"});
}

// One bad item refuses the whole list: the first case puts a good item before an empty scope list
// and still expects no steps.
TEST(TsdbPlan, RefusedItemsPlanNothing) {
  struct Case {
    const char* items;
    std::int64_t code;  // 400: an error without a code of its own
    const char* text;   // part of its text
  } cases[] = {
      {R"j([{"tableId":"a"},{"tableId":"a","andDataId":[]}])j", kCodeTsdbNoScope, ""},
      {R"j([{"tableId":"a","where":["v > 1; drop"]}])j", kCodeTsdbClientText, "where"},
      {R"j([{"tableId":"a","group":["time(1h) x"]}])j", kCodeTsdbClientText, "group"},
      {R"j([{"tableId":"a","otherCondition":["1 = 1) or (1 = 1"]}])j", kCodeTsdbClientText, "otherCondition"},
      {R"j([{"tableId":"a","type":"day","startTime":{"hms":"08:x"},
            "where":["time >= '2023-01-01 00:00:00'","time < '2023-01-03 00:00:00'"]}])j", 400, "parsing \"x\""},
      {R"j([{"tableId":"a","type":"day","startTime":{},"where":["time >= '2023-01-01 00:00:00'"]}])j",
       kCodeTsdbWindows, ""},
      {R"j([{"tableId":"a","type":"day","startTime":{},"where":["time >= '2023-01-01T00:00:00.1234Z'",
            "time < '2023-01-03 00:00:00'"]}])j", kCodeTsdbTimeParse, ""},
      {R"j([{"tableId":"a","group":["time(1mo)"],"where":["time >= '2023-13-01 00:00:00'","time < now()"]}])j", 400,
       "UTC时间转time.Time失败"},
      {R"j([{"tableId":"a","group":["time(1mo)"],"where":["time < now()"]}])j", kCodeTsdbWindows, ""},
      {R"j([{"tableId":"a","where":["time >= '2023-01-01T00:00:00.1234Z'"],"group":["time(1h)"]}])j",
       kCodeTsdbTimeParse, ""},
  };
  for (const auto& tc : cases) {
    auto p = Plan(tc.items);
    ASSERT_FALSE(p.steps) << tc.items;
    EXPECT_EQ(p.steps.error().Code, tc.code) << tc.items << ": " << p.steps.error().Error();
    // An empty text is found at position 0, so cases that leave it empty check just the code.
    EXPECT_NE(p.steps.error().Error().find(tc.text), std::string::npos) << p.steps.error().Error();
  }
}

// The number of parts decides their meaning: one is the hour, two are minute and second, three are
// hour, minute and second. So "08:30" sets minute 8 and second 30 and leaves hour 1 alone, and a
// fourth part is dropped. An hms that is no string changes nothing.
TEST(TsdbPlan, HmsSetsTheClockOfThePeriod) {
  struct Case {
    const char* settings;
    const char* want;  // the settings afterwards
  } cases[] = {
      {R"j({"hms":"08:30","hour":1})j", R"j({"hms":"08:30","hour":1,"minute":8,"second":30})j"},
      {R"j({"hms":"08:30:00","minute":5})j", R"j({"hms":"08:30:00","hour":8,"minute":30,"second":0})j"},
      {R"j({"hms":"7"})j", R"j({"hms":"7","hour":7})j"},
      {R"j({"hms":"1:2:3:4"})j", R"j({"hms":"1:2:3:4","hour":1,"minute":2,"second":3})j"},
      {R"j({"hms":830,"hour":2})j", R"j({"hms":830,"hour":2})j"},
  };
  for (const auto& tc : cases) {
    json::Value st = J(tc.settings);
    ASSERT_TRUE(ApplyHms(st)) << tc.settings;
    EXPECT_TRUE(st == J(tc.want)) << tc.settings << ": " << json::MarshalValue(st).value();
  }
  // An empty part is refused like a letter is, and a bad last part fails the call even when the
  // parts before it are good.
  for (const char* bad : {"08:", "a:1", "1:2:x"}) {
    json::Value st = J(std::string(R"j({"hms":")j") + bad + "\"}");
    EXPECT_FALSE(ApplyHms(st)) << bad;
  }
}

// The offset is the number of seconds by which the lower bound lies past a bucket edge: 00:30:20
// is 30 * 60 + 20 = 1820 seconds into its hour and 20 into its minute.
TEST(TsdbPlan, BucketOffsetFollowsTheRule) {
  // The default rule takes minutes into account, goes on to the next group text after a now()
  // bound, and stops with 0 at a zero bucket.
  const OffsetRule every{};
  // The same values as TaosDialect::Offset. Minutes are not among the units, so time(1m) gives 0;
  // a now() bound ends the scan, while a zero bucket is passed over, so time(0h) followed by
  // time(1h) gives 1800.
  const OffsetRule daysOnly{.units = "dhw", .nowMovesOn = false, .zeroMovesOn = true};
  // The huge bucket shows how far a scan got: 1234567890123456789 hours overflow 64 bits once
  // turned into seconds, so a refusal means it was reached and 0 means the scan stopped before it.
  struct Case {
    const char* name;
    std::vector<std::string> where, groups;
    OffsetRule rule;
    std::int64_t want;  // -1: refused
  } cases[] = {
      {"UTC lower bound", {"time >= '2023-01-01T00:30:20Z'"}, {"id", "time(1h)"}, every, 1820},
      {"minutes", {"time >= '2023-01-01T00:30:20Z'"}, {"time(1m)"}, every, 20},
      {"minutes have no length of their own", {"time >= '2023-01-01T00:30:20Z'"}, {"time(1m)"}, daysOnly, 0},
      {"the later lower bound wins", {"time > '2023-01-01T00:00:10Z'", "time >= '2023-01-01T00:00:20Z'"},
       {"time(1m)"}, every, 20},
      {"upper bounds leave it", {"time >= '2023-01-01T00:00:10Z'", "time < '2023-01-01T00:00:20Z'"}, {"time(1m)"},
       every, 10},
      {"now gives none", {"time > now() - 1h"}, {"time(1h)"}, every, 0},
      {"now tries the next bucket", {"time > now() - 1h"}, {"time(1h)", "time(1234567890123456789h)"}, every, -1},
      {"now ends the scan", {"time > now() - 1h"}, {"time(1h)", "time(1234567890123456789h)"}, daysOnly, 0},
      {"a zero bucket gives none", {"time >= '2023-01-01T00:30:00Z'"}, {"time(0h)", "time(1h)"}, every, 0},
      {"a zero bucket is passed over", {"time >= '2023-01-01T00:30:00Z'"}, {"time(0h)", "time(1h)"}, daysOnly, 1800},
      {"an unreadable local bound gives none", {"time >= 'yesterday'"}, {"time(1h)"}, every, 0},
      {"an unreadable UTC bound is refused", {"time >= '2023-01-01T00:30Z'"}, {"time(1h)"}, every, -1},
      {"no time group", {"time >= '2023-01-01T00:30:00Z'"}, {"time(1mo)", "id"}, every, 0},
  };
  for (const auto& tc : cases) {
    auto r = BucketOffset(tc.where, tc.groups, tc.rule);
    if (tc.want < 0) {
      EXPECT_FALSE(r) << tc.name;
      continue;
    }
    ASSERT_TRUE(r) << tc.name << ": " << r.error().Error();
    EXPECT_EQ(*r, tc.want) << tc.name;
  }
}

TEST(TsdbPlan, GroupAndSelectTexts) {
  EXPECT_EQ(GroupByWithOffset({"time(1h)", "id"}, 1800), " group by time(1h,1800s),id");
  EXPECT_EQ(GroupByWithOffset({" time(1h) ", "id"}, 0), " group by  time(1h) ,id");
  // An empty list gives no clause at all, even with an offset.
  EXPECT_EQ(GroupByWithOffset({}, 60), "");
  // mean and MEAN become avg, but the spelling Mean stays. Double quotes round a name are replaced
  // by the wanted quote, not wrapped in it, and an alias after AS is kept unquoted.
  struct Case {
    const char* in;
    char quote;
    const char* want;
  } cases[] = {
      {"v", '`', "`v`"},
      {"mean(v)", '`', "avg(`v`)"},
      {"MEAN(v) AS a", '"', "avg(\"v\") AS a"},
      {"max(\"v\")", '`', "max(`v`)"},
      {"\"w\"", '"', "\"w\""},
      {"Mean(v)", '"', "Mean(\"v\")"},
  };
  for (const auto& tc : cases) EXPECT_EQ(QuotedSelect(tc.in, tc.quote), tc.want) << tc.in;
}

}  // namespace
}  // namespace nb::internal::app::bll::tsdbplan
