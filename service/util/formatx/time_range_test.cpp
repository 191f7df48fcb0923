// Relative time phrases through the three profiles, at fixed instants of a
// manual clock, in whichever zone the run sets (tests/time_zones runs these
// suites in Asia/Shanghai and in UTC).
#include "service/util/formatx/time_range.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>

#include "json/json.h"
#include "logger/logger.h"
#include "service/util/timex/timex.h"

namespace nb::service::util::formatx {
namespace {

namespace tx = service::util::timex;
using json::Value;

// A clock standing at a local wall time "YYYY-MM-DD hh:mm:ss[.mmm]".
std::unique_ptr<clock::ManualClock> At(std::string_view local) {
  // The first 19 characters are the whole seconds, so a fraction such as ".532" stays out of the
  // parse. Reading the text in the local zone keeps the tables' wall times valid in whichever zone
  // the run uses.
  auto t = tx::ConvertStringToTime("{YYYY}-{MM}-{DD} {H}:{mm}:{ss}", local.substr(0, 19), tx::Zone::Local());
  EXPECT_TRUE(t.has_value()) << local;
  // A text that does not parse marks the test as failed without stopping it, so the empty case
  // still needs a value here: the clock then stands at Unix time zero.
  std::int64_t ns = t ? t->UnixNano() : 0;
  // The dot sits at index 19 and the digits start at 20. They are read as a count of milliseconds,
  // so three digits are needed: ".532" adds 532,000,000 ns, while ".5" would add 5 ms and not half
  // a second.
  if (local.size() > 20) ns += std::stoll(std::string(local.substr(20))) * 1'000'000;
  return std::make_unique<clock::ManualClock>(clock::TimePoint(std::chrono::nanoseconds(ns)));
}

// Time values as "@" and their local wall time (with milliseconds when they
// have a fraction), windows as "[start, end]", texts as they are.
std::string Show(const Value& v) {
  // The "@" is what lets an expectation tell a time value from a text of the same wall time.
  // Without it a profile could return the wrong type of bound and still match.
  if (const json::Time* t = v.if_time()) {
    std::string out = "@" + TimeText(*t);
    // TimeText stops at the second, so the fraction is worked out separately. Adding a second
    // before the outer remainder keeps it non-negative for instants before 1970: -1 ns becomes
    // 999,999,999 ns and shows as 999 ms. Anything finer than a millisecond is dropped.
    if (std::int64_t ms = (t->UnixNano() % 1'000'000'000 + 1'000'000'000) % 1'000'000'000 / 1'000'000)
      out += fmt::format(".{:03d}", ms);
    return out;
  }
  // An empty text prints as nothing, so a window of two empty texts reads "[, ]" and differs from
  // "[null, null]".
  if (const std::string* s = v.if_string()) return *s;
  if (v.is_null()) return "null";
  // Only a map holding exactly these two keys counts as a window. An operator map with one bound,
  // or with a third key, falls through to the JSON text below.
  if (const json::Map* m = v.if_map(); m && m->size() == 2 && m->count("$gte") && m->count("$lt"))
    return "[" + Show(m->at("$gte")) + ", " + Show(m->at("$lt")) + "]";
  // Numbers and other values without a form of their own show as JSON; "?" stands for a value that
  // cannot be marshalled.
  auto s = json::MarshalValue(v);
  return s ? *s : "?";
}

// Serves as the flow walk's field_kind callback. Flow filters have no built-in name list in this
// test, so the key under test must be declared a time field here.
TimeFieldKind CreateTimeOnly(const std::string& k) {
  return k == "createTime" ? TimeFieldKind::Fixed : TimeFieldKind::None;
}

// One phrase under "createTime" (the store and flow filters) or under "$gte"
// of one operator map.
std::string Phrase(RangeProfile p, const std::string& phrase, const clock::Clock& clk) {
  // Used by the store and flow branches, which rewrite it in place and read the result back from
  // the same key. The operator map branch builds its own map.
  json::Map f{{"createTime", Value(phrase)}};
  switch (p) {
    // With null columns "createTime" can only be a time field through the store's fixed names,
    // which is the path these phrases are meant to take.
    case RangeProfile::Store: FormatDynamicTimeRangeMap(f, nullptr, clk); return Show(f["createTime"]);
    case RangeProfile::Flow: {
      // The initialisers follow the member order of RangeWalk: profile, field_kind, flow_id, now.
      // The id "flow-1" comes back in the log line that the bad amount test looks for.
      RangeWalk w{RangeProfile::Flow, CreateTimeOnly, "flow-1", LocalNow(clk)};
      RewriteTimeRanges(f, w);
      return Show(f["createTime"]);
    }
    case RangeProfile::LoopMap: {
      // An operator map has no field name, so the phrase sits under an operator. A phrase that
      // becomes a window is then nested below "$gte", and only that inner value is returned.
      json::Map m{{"$gte", Value(phrase)}};
      FormatDynamicTimeLoopMap(m, clk);
      return Show(m["$gte"]);
    }
  }
  // Reached only if p is none of the three enumerators, since each case returns.
  return "";
}

// Collects log lines so that tests can check both that a bad amount is reported and that valid
// phrases log nothing. Each test gets a fresh fixture and so starts with an empty list.
class TimeRange : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink captures this fixture, so it must not outlive it; TearDown puts stderr back before
    // the object goes. Each line is copied into a string because a view need not stay valid after
    // the call.
    logger::SetOutput([this](std::string_view l) { logged.emplace_back(l); });
    logger::SetLevel(4);
  }
  void TearDown() override { logger::SetOutputStderr(); }
  std::vector<std::string> logged;
};

// One table row: the clock's wall time, the phrase, and the two expected bounds. The bounds are
// written without "@", so one row can serve profiles that return texts and profiles that return
// time values.
struct Case {
  const char* at;
  const char* phrase;
  const char* gte;
  const char* lt;
};

// A Wednesday in the middle of a month and of a quarter, so alignment to week, month or quarter
// moves the date visibly: to May 13, May 1 and April 1.
constexpr const char* kWed = "2024-05-15 10:20:30";
// A Tuesday with a fraction of a second, used to see where the fraction is kept and where it is
// cut.
constexpr const char* kTue = "2024-03-05 14:07:09.532";

// Windows with time-text bounds in store and flow filters and time-value
// bounds in operator maps.
const Case kCounts[] = {
    {kWed, "前3天", "2024-05-12 00:00:00", "2024-05-15 00:00:00"},
    {kWed, "后3天", "2024-05-15 00:00:00", "2024-05-18 00:00:00"},
    {kWed, "前1天", "2024-05-14 00:00:00", "2024-05-15 00:00:00"},
    {kWed, "后1天", "2024-05-15 00:00:00", "2024-05-16 00:00:00"},
    {kWed, "前3天当前", "2024-05-12 10:20:30", "2024-05-15 10:20:30"},
    {kWed, "后3天当前", "2024-05-15 10:20:30", "2024-05-18 10:20:30"},
    {kWed, "前2周", "2024-04-29 00:00:00", "2024-05-13 00:00:00"},
    {kWed, "后1周", "2024-05-13 00:00:00", "2024-05-20 00:00:00"},
    {kWed, "前2周当前", "2024-05-01 10:20:30", "2024-05-15 10:20:30"},
    {kWed, "前1月", "2024-04-01 00:00:00", "2024-05-01 00:00:00"},
    {kWed, "后2月", "2024-05-01 00:00:00", "2024-07-01 00:00:00"},
    {kWed, "前1季度", "2024-01-01 00:00:00", "2024-04-01 00:00:00"},
    {kWed, "后1季度", "2024-04-01 00:00:00", "2024-07-01 00:00:00"},
    {kWed, "前1季度当前", "2024-02-15 10:20:30", "2024-05-15 10:20:30"},
    {kWed, "前2年", "2022-01-01 00:00:00", "2024-01-01 00:00:00"},
    {kWed, "后1年", "2024-01-01 00:00:00", "2025-01-01 00:00:00"},
    {kWed, "前3时", "2024-05-15 07:00:00", "2024-05-15 10:00:00"},
    {kWed, "前3分", "2024-05-15 10:17:00", "2024-05-15 10:20:00"},
    {kWed, "后3分", "2024-05-15 10:20:00", "2024-05-15 10:23:00"},
    {kWed, "后3分当前", "2024-05-15 10:20:30", "2024-05-15 10:23:30"},
    {kWed, "前30秒", "2024-05-15 10:20:00", "2024-05-15 10:20:30"},
    {kWed, "前30秒当前", "2024-05-15 10:20:00", "2024-05-15 10:20:30"},
    {kWed, "前0天", "2024-05-15 00:00:00", "2024-05-15 00:00:00"},
    {kWed, "前-2天", "2024-05-17 00:00:00", "2024-05-15 00:00:00"},
    {kWed, "前03天", "2024-05-12 00:00:00", "2024-05-15 00:00:00"},
    {kWed, "当前年", "2024-01-01 00:00:00", "2025-01-01 00:00:00"},
    {"2024-05-19 09:00:00", "前2周", "2024-04-29 00:00:00", "2024-05-13 00:00:00"},
    {"2024-10-08 09:00:00", "前1季度", "2024-07-01 00:00:00", "2024-10-01 00:00:00"},
    {"2024-03-08 09:00:00", "后1季度", "2024-01-01 00:00:00", "2024-04-01 00:00:00"},
    {"2024-05-15 02:40:10", "前5时", "2024-05-14 21:00:00", "2024-05-15 02:00:00"},
    {"2023-03-31 08:00:00", "前1月当前", "2023-03-03 08:00:00", "2023-03-31 08:00:00"},
    {"2024-03-31 10:00:00", "前1月当前", "2024-03-02 10:00:00", "2024-03-31 10:00:00"},
    {"2024-01-31 10:00:00", "后1月当前", "2024-01-31 10:00:00", "2024-03-02 10:00:00"},
    {"2024-02-29 08:00:00", "后1年当前", "2024-02-29 08:00:00", "2025-03-01 08:00:00"},
    {"2024-12-31 23:40:00", "当前时", "2024-12-31 23:00:00", "2025-01-01 00:00:00"},
    {"2024-05-20 09:00:00", "当前季度", "2024-04-01 00:00:00", "2024-07-01 00:00:00"},
    {"2024-11-03 09:00:00", "当前季度", "2024-10-01 00:00:00", "2025-01-01 00:00:00"},
    {"2024-01-31 09:00:00", "当前季度", "2024-01-01 00:00:00", "2024-04-01 00:00:00"},
    {"2024-12-31 09:00:00", "当前月", "2024-12-01 00:00:00", "2025-01-01 00:00:00"},
    {"2024-03-10 09:00:00", "当前周", "2024-03-04 00:00:00", "2024-03-11 00:00:00"},
    {"2024-03-11 09:00:00", "当前周", "2024-03-11 00:00:00", "2024-03-18 00:00:00"},
    {kTue, "当前天", "2024-03-05 00:00:00", "2024-03-06 00:00:00"},
    {kTue, "当前当前天", "2024-03-05 00:00:00", "2024-03-06 00:00:00"},
    {kTue, "当前天当前", "2024-03-05 00:00:00", "2024-03-06 00:00:00"},
    {kTue, "当前周", "2024-03-04 00:00:00", "2024-03-11 00:00:00"},
    {kTue, "当前月", "2024-03-01 00:00:00", "2024-04-01 00:00:00"},
    {kTue, "当前季度", "2024-01-01 00:00:00", "2024-04-01 00:00:00"},
    {kTue, "当前时", "2024-03-05 14:00:00", "2024-03-05 15:00:00"},
    {kTue, "当前分", "2024-03-05 14:07:00", "2024-03-05 14:08:00"},
    {kTue, "前2天", "2024-03-03 00:00:00", "2024-03-05 00:00:00"},
};

// "now" phrases: windows of time texts in store and flow filters; operator
// maps know no "now" and keep the phrase.
const Case kNows[] = {
    {kWed, "now d", "2024-05-15 00:00:00", "2024-05-16 00:00:00"},
    {kWed, "now w", "2024-05-13 00:00:00", "2024-05-20 00:00:00"},
    {kWed, "now M", "2024-05-01 00:00:00", "2024-06-01 00:00:00"},
    {kWed, "now Q", "2024-04-01 00:00:00", "2024-07-01 00:00:00"},
    {kWed, "now Y", "2024-01-01 00:00:00", "2025-01-01 00:00:00"},
    {kWed, "now h", "2024-05-15 10:00:00", "2024-05-15 11:00:00"},
    {kWed, "now m", "2024-05-15 10:20:00", "2024-05-15 10:21:00"},
    {kWed, "now s", "2024-05-15 10:20:30", "2024-05-15 10:20:31"},
    {kWed, "now - 3d", "2024-05-12 10:20:30", "2024-05-15 10:20:30"},
    {kWed, "now - 3w", "2024-04-24 10:20:30", "2024-05-15 10:20:30"},
    {kWed, "now - 3Q", "2023-08-15 10:20:30", "2024-05-15 10:20:30"},
    {kWed, "now - 3h", "2024-05-15 07:20:30", "2024-05-15 10:20:30"},
    {kWed, "now + 3M", "2024-05-15 10:20:30", "2024-08-15 10:20:30"},
    {kWed, "now + 3s", "2024-05-15 10:20:30", "2024-05-15 10:20:33"},
    {kWed, "nowzero - 3d", "2024-05-12 00:00:00", "2024-05-15 00:00:00"},
    {kWed, "nowzero + 3d", "2024-05-15 00:00:00", "2024-05-18 00:00:00"},
    {kWed, "nowzero - 3w", "2024-04-22 00:00:00", "2024-05-13 00:00:00"},
    {kWed, "nowzero + 3w", "2024-05-13 00:00:00", "2024-06-03 00:00:00"},
    {kWed, "nowzero - 3M", "2024-02-01 00:00:00", "2024-05-01 00:00:00"},
    {kWed, "nowzero - 3Q", "2023-07-01 00:00:00", "2024-04-01 00:00:00"},
    {kWed, "nowzero + 3Q", "2024-04-01 00:00:00", "2025-01-01 00:00:00"},
    {kWed, "nowzero - 3Y", "2021-01-01 00:00:00", "2024-01-01 00:00:00"},
    {kWed, "nowzero - 3h", "2024-05-15 07:00:00", "2024-05-15 10:00:00"},
    {kWed, "nowzero + 3m", "2024-05-15 10:20:00", "2024-05-15 10:23:00"},
    {kWed, "nowzero - 3s", "2024-05-15 10:20:27", "2024-05-15 10:20:30"},
    {kWed, "nowzero d", "2024-05-15 00:00:00", "2024-05-16 00:00:00"},
    {kWed, "snow d", "2024-05-15 00:00:00", "2024-05-16 00:00:00"},
    {kWed, "now - 3d3", "2024-05-12 10:20:30", "2024-05-15 10:20:30"},
    {kWed, "now - -3d", "2024-05-18 10:20:30", "2024-05-15 10:20:30"},
    {kWed, "now + 0d", "2024-05-15 10:20:30", "2024-05-15 10:20:30"},
    {"2024-05-19 09:00:00", "now w", "2024-05-13 00:00:00", "2024-05-20 00:00:00"},
    {"2024-01-31 10:00:00", "now + 1M", "2024-01-31 10:00:00", "2024-03-02 10:00:00"},
    {"2023-01-31 10:00:00", "now + 1M", "2023-01-31 10:00:00", "2023-03-03 10:00:00"},
    {"2024-03-31 10:00:00", "now - 1M", "2024-03-02 10:00:00", "2024-03-31 10:00:00"},
    {"2024-11-20 10:00:00", "now Q", "2024-10-01 00:00:00", "2025-01-01 00:00:00"},
    {"2024-02-29 10:00:00", "nowzero - 1Q", "2023-10-01 00:00:00", "2024-01-01 00:00:00"},
    {"2024-02-29 10:00:00", "now M", "2024-02-01 00:00:00", "2024-03-01 00:00:00"},
    {"2024-02-29 08:00:00", "now + 1Y", "2024-02-29 08:00:00", "2025-03-01 08:00:00"},
    {"2024-03-10 09:00:00", "nowzero + 1w", "2024-03-04 00:00:00", "2024-03-11 00:00:00"},
    {"2024-12-31 23:30:00", "now + 1h", "2024-12-31 23:30:00", "2025-01-01 00:30:00"},
    {"2024-12-31 23:30:00", "nowzero + 1d", "2024-12-31 00:00:00", "2025-01-01 00:00:00"},
    {kTue, "now + 2d", "2024-03-05 14:07:09", "2024-03-07 14:07:09"},
    {kTue, "nowzero + 2w", "2024-03-04 00:00:00", "2024-03-18 00:00:00"},
    {kTue, "nowzero + 2Q", "2024-01-01 00:00:00", "2024-07-01 00:00:00"},
    {kTue, "now + 2Y", "2024-03-05 14:07:09", "2026-03-05 14:07:09"},
    {kTue, "nowzero + 2Y", "2024-01-01 00:00:00", "2026-01-01 00:00:00"},
    {kTue, "nowzero + 2s", "2024-03-05 14:07:09", "2024-03-05 14:07:11"},
    {kTue, "now + -2d", "2024-03-05 14:07:09", "2024-03-03 14:07:09"},
};

// The named periods: time values in the store's filters and operator maps,
// time texts in flow filters.
const Case kNamed[] = {
    {kTue, "今天", "2024-03-05 00:00:00", "2024-03-06 00:00:00"},
    {kTue, "昨天", "2024-03-04 00:00:00", "2024-03-05 00:00:00"},
    {kTue, "明天", "2024-03-06 00:00:00", "2024-03-07 00:00:00"},
    {kTue, "本周", "2024-03-04 00:00:00", "2024-03-11 00:00:00"},
    {kTue, "上周", "2024-02-26 00:00:00", "2024-03-04 00:00:00"},
    {kTue, "今年", "2024-03-01 00:00:00", "2025-03-01 00:00:00"},
    {kTue, "去年", "2023-03-01 00:00:00", "2024-03-01 00:00:00"},
    {kTue, "明年", "2025-03-01 00:00:00", "2026-03-01 00:00:00"},
    {"2024-03-10 09:00:00", "本周", "2024-03-04 00:00:00", "2024-03-11 00:00:00"},
    {"2024-03-10 09:00:00", "上周", "2024-02-26 00:00:00", "2024-03-04 00:00:00"},
    {"2024-03-11 00:00:01", "本周", "2024-03-11 00:00:00", "2024-03-18 00:00:00"},
    {"2024-03-11 23:59:59", "上周", "2024-03-04 00:00:00", "2024-03-11 00:00:00"},
    {"2024-01-01 09:00:00", "上周", "2023-12-25 00:00:00", "2024-01-01 00:00:00"},
    {"2024-03-01 09:00:00", "昨天", "2024-02-29 00:00:00", "2024-03-01 00:00:00"},
    {"2024-12-31 09:00:00", "明天", "2025-01-01 00:00:00", "2025-01-02 00:00:00"},
    {"2024-06-15 09:00:00", "今年", "2024-06-01 00:00:00", "2025-06-01 00:00:00"},
    {"2024-06-15 09:00:00", "明年", "2025-06-01 00:00:00", "2026-06-01 00:00:00"},
    {"2024-01-15 09:00:00", "今年", "2024-01-01 00:00:00", "2025-01-01 00:00:00"},
    {"2023-12-10 09:00:00", "去年", "2022-12-01 00:00:00", "2023-12-01 00:00:00"},
};

// Expected form when the bounds are texts; must match what Show prints for a window.
std::string Texts(const Case& c) { return std::string("[") + c.gte + ", " + c.lt + "]"; }
// Expected form when the bounds are time values, hence the "@" before each.
std::string Values(const Case& c) { return std::string("[@") + c.gte + ", @" + c.lt + "]"; }

// Without the "当前" suffix the clock is first cut to the unit: on Wednesday May 15 "前2周" ends on
// Monday May 13 and starts on April 29. With the suffix the wall time stays, giving May 1 to May
// 15 at 10:20:30. A negative count is not swapped round, so "前-2天" starts after it ends. Days a
// month lacks run over: one month before 2023-03-31 is "February 31", which is March 3.
TEST_F(TimeRange, WindowsOfCountsAndCurrentUnits) {
  for (const auto& c : kCounts) {
    auto clk = At(c.at);
    EXPECT_EQ(Phrase(RangeProfile::Store, c.phrase, *clk), Texts(c)) << c.phrase << " at " << c.at;
    EXPECT_EQ(Phrase(RangeProfile::Flow, c.phrase, *clk), Texts(c)) << c.phrase << " at " << c.at;
    // Operator maps share the arithmetic with the two filters and differ only in the type of the
    // bounds.
    EXPECT_EQ(Phrase(RangeProfile::LoopMap, c.phrase, *clk), Values(c)) << c.phrase << " at " << c.at;
  }
  // A phrase that is understood must not log; a line here would mean some row took the bad amount
  // path.
  EXPECT_TRUE(logged.empty());
}

// "now" keeps the wall time and "nowzero" cuts it to the unit first. On May 15 "now - 3Q" goes
// back nine months to 2023-08-15 10:20:30, while "nowzero - 3Q" starts from April 1 and reaches
// 2023-07-01. Without an amount both give the current unit, so "nowzero d" equals "now d".
TEST_F(TimeRange, WindowsOfNowPhrases) {
  for (const auto& c : kNows) {
    auto clk = At(c.at);
    EXPECT_EQ(Phrase(RangeProfile::Store, c.phrase, *clk), Texts(c)) << c.phrase << " at " << c.at;
    EXPECT_EQ(Phrase(RangeProfile::Flow, c.phrase, *clk), Texts(c)) << c.phrase << " at " << c.at;
    // The expected value is the phrase itself: the operator map must leave it as text, not turn it
    // into null or an empty window.
    EXPECT_EQ(Phrase(RangeProfile::LoopMap, c.phrase, *clk), c.phrase) << c.phrase << " at " << c.at;
  }
  EXPECT_TRUE(logged.empty());
}

// Weeks start on Monday, so on Sunday 2024-03-10 "本周" is still March 4 to March 11. The year
// phrases keep the current month: on 2023-12-10 "去年" runs from 2022-12-01 to 2023-12-01.
TEST_F(TimeRange, NamedPeriods) {
  for (const auto& c : kNamed) {
    auto clk = At(c.at);
    // The store gives time values here, unlike its count and "now" windows, which are texts.
    // Moving a phrase from one group to the other would change the type of the bounds.
    EXPECT_EQ(Phrase(RangeProfile::Store, c.phrase, *clk), Values(c)) << c.phrase << " at " << c.at;
    EXPECT_EQ(Phrase(RangeProfile::Flow, c.phrase, *clk), Texts(c)) << c.phrase << " at " << c.at;
    EXPECT_EQ(Phrase(RangeProfile::LoopMap, c.phrase, *clk), Values(c)) << c.phrase << " at " << c.at;
  }
}

TEST_F(TimeRange, ReferenceInstantKeepsItsFractionOnlyInOperatorMaps) {
  auto clk = At(kTue);
  struct {
    const char *phrase, *text, *value;
  } cases[] = {
      {"当前秒", "[2024-03-05 14:07:09, 2024-03-05 14:07:10]", "[@2024-03-05 14:07:09.532, @2024-03-05 14:07:10]"},
      {"前2天当前", "[2024-03-03 14:07:09, 2024-03-05 14:07:09]",
       "[@2024-03-03 14:07:09, @2024-03-05 14:07:09.532]"},
      {"后2秒", "[2024-03-05 14:07:09, 2024-03-05 14:07:11]", "[@2024-03-05 14:07:09.532, @2024-03-05 14:07:11]"},
      {"前2秒", "[2024-03-05 14:07:07, 2024-03-05 14:07:09]", "[@2024-03-05 14:07:07, @2024-03-05 14:07:09.532]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Phrase(RangeProfile::Store, c.phrase, *clk), c.text) << c.phrase;
    EXPECT_EQ(Phrase(RangeProfile::Flow, c.phrase, *clk), c.text) << c.phrase;
    EXPECT_EQ(Phrase(RangeProfile::LoopMap, c.phrase, *clk), c.value) << c.phrase;
  }
}

// The unit must match in full, so a trailing blank ("前3天 ") or a longer word ("前3小时") makes it
// unknown. This differs from a bad amount: the phrase is replaced by a window and nothing is
// logged.
TEST_F(TimeRange, UnknownUnitsAndMalformedNowPhrases) {
  auto clk = At(kWed);
  // Recognised forms with units they do not know: a window without bounds.
  for (const char* p : {"前3小时", "前10分钟", "前3个月", "前1星期", "前3天 ", "前当前3天", "前 3天", "前+3天", "前3天5",
                        "后3日", "当前", "当前 天", "当前天 ", "当前3天", "当前小时"}) {
    // Both keys are present with null values, which is not the same as the whole value being null.
    EXPECT_EQ(Phrase(RangeProfile::Store, p, *clk), "[null, null]") << p;
    EXPECT_EQ(Phrase(RangeProfile::Flow, p, *clk), "[, ]") << p;
    EXPECT_EQ(Phrase(RangeProfile::LoopMap, p, *clk), "[null, null]") << p;
  }
  // The operator map is left out because it keeps "now" phrases as they are. Trailing digits are
  // accepted in "now - 3d3" of the table above but not in "now - 30d0" here, so the two lists
  // together fix that border.
  for (const char* p : {"now -3d", "snow 3", "now ", "now - 3dd", "now - 30d0", "now D", "now dd", "d now", "now + 3",
                        "now + 3天", "now + 13d3"}) {
    EXPECT_EQ(Phrase(RangeProfile::Store, p, *clk), "[null, null]") << p;
    EXPECT_EQ(Phrase(RangeProfile::Flow, p, *clk), "[, ]") << p;
  }
  // Shapes the "now" phrases do not know: null in the store, "" in flows.
  for (const char* p : {"now  - 3d", "now d ", " now d", "now * 3d", "now + 1 d"}) {
    // The whole value is replaced, not just the bounds, so Show prints "null" without brackets.
    EXPECT_EQ(Phrase(RangeProfile::Store, p, *clk), "null") << p;
    EXPECT_EQ(Phrase(RangeProfile::Flow, p, *clk), "") << p;
  }
  EXPECT_TRUE(logged.empty());
}

// Empty text counts as a value to rewrite, and the profiles disagree on the result: null for the
// store and operator maps, empty text for flows.
TEST_F(TimeRange, EmptyPhrase) {
  auto clk = At(kWed);
  EXPECT_EQ(Phrase(RangeProfile::Store, "", *clk), "null");
  EXPECT_EQ(Phrase(RangeProfile::Flow, "", *clk), "");
  EXPECT_EQ(Phrase(RangeProfile::LoopMap, "", *clk), "null");
}

// Shorter dates are filled up with the first month, the first day and midnight, so "2024-03"
// becomes 2024-03-01 00:00:00. The result is a single instant and not a window.
TEST_F(TimeRange, DateTextsAndTextsNoRuleTakes) {
  auto clk = At(kWed);
  struct {
    const char *phrase, *text;
  } dates[] = {
      {"2024", "2024-01-01 00:00:00"},
      {"2024-03", "2024-03-01 00:00:00"},
      {"2024-03-05", "2024-03-05 00:00:00"},
      {"2024-03-05T14:07:09", "2024-03-05 14:07:09"},
      {"2024-03-05 14:07:09", "2024-03-05 14:07:09"},
  };
  for (const auto& d : dates) {
    EXPECT_EQ(Phrase(RangeProfile::Store, d.phrase, *clk), d.text) << d.phrase;
    EXPECT_EQ(Phrase(RangeProfile::Flow, d.phrase, *clk), d.text) << d.phrase;
    EXPECT_EQ(Phrase(RangeProfile::LoopMap, d.phrase, *clk), std::string("@") + d.text) << d.phrase;
  }
  // Matching is exact: "now+3d" lacks the blanks, "NOW d" has the wrong case and " 今天" has a
  // leading blank. "2024-02-30" has the shape of a date but is no real day, so it stays text
  // instead of rolling over into March.
  for (const char* p : {"abc", "now+3d", "NOW d", "now (d)", "2024/03/05", "2024-03-05 14:07", "14:07", " 今天",
                        "今天 ", "2024-02-30"}) {
    EXPECT_EQ(Phrase(RangeProfile::Store, p, *clk), p) << p;
    EXPECT_EQ(Phrase(RangeProfile::Flow, p, *clk), p) << p;
    EXPECT_EQ(Phrase(RangeProfile::LoopMap, p, *clk), p) << p;
  }
  EXPECT_TRUE(logged.empty());
}

// The phrase stays in the filter unchanged, and each failure is reported exactly once. "前天" fails
// because nothing stands between "前" and the unit, "前1.5天" because the count must be whole.
TEST_F(TimeRange, BadAmountsAreLoggedAndLeaveThePhrase) {
  auto clk = At(kWed);
  // Counts that do not read, and counts whose bound no calendar year holds.
  for (const char* p : {"前天", "后天", "前1.5天", "前", "前9223372036854775807天", "前-9223372036854775808天",
                        "后99999999999999天当前", "前99999999999年", "后9223372036854775807秒"}) {
    for (auto profile : {RangeProfile::Store, RangeProfile::Flow, RangeProfile::LoopMap}) {
      // The list grows across the loop, so it must be emptied before each phrase for the count of
      // one to hold.
      logged.clear();
      EXPECT_EQ(Phrase(profile, p, *clk), p) << p;
      // This has to stop the test on a mismatch, since the check below reads the first entry.
      ASSERT_EQ(logged.size(), 1u) << p;
      // The flow profile alone puts its id before the message; these prefixes follow
      // kLogFlowBadAmount and kLogBadAmount.
      const std::string want =
          profile == RangeProfile::Flow ? "流程(flow-1)时间周期转数字失败:" : "时间周期转数字失败:";
      EXPECT_NE(logged[0].find(want), std::string::npos) << p << ": " << logged[0];
    }
  }
  // "now" phrases never name the flow.
  for (const char* p : {"now - d", "now - 1.5h", "now - 1.5d", "now + 9223372036854775807Y", "nowzero - 99999999999w"}) {
    for (auto profile : {RangeProfile::Store, RangeProfile::Flow}) {
      logged.clear();
      EXPECT_EQ(Phrase(profile, p, *clk), p) << p;
      ASSERT_EQ(logged.size(), 1u) << p;
      EXPECT_NE(logged[0].find("时间周期转数字失败:"), std::string::npos) << logged[0];
      // The plain message is also part of the flow's log line, so finding it is not enough. Only
      // the absence of "流程(" shows that the flow profile used the plain form.
      EXPECT_EQ(logged[0].find("流程("), std::string::npos) << logged[0];
    }
  }
}

// "今年" counts twelve months from day 1 of this month, as peers and stored
// filters expect; "当前年", "now Y" and "nowzero + 1Y" are calendar years.
TEST_F(TimeRange, ThisYearPhrasesKeepTheirTwoMeanings) {
  // June makes the two meanings visible. In January they give the same dates, as both start on
  // January 1.
  auto clk = At("2024-06-15 09:00:00");
  EXPECT_EQ(Phrase(RangeProfile::Store, "今年", *clk), "[@2024-06-01 00:00:00, @2025-06-01 00:00:00]");
  for (const char* p : {"当前年", "now Y", "nowzero + 1Y"})
    EXPECT_EQ(Phrase(RangeProfile::Store, p, *clk), "[2024-01-01 00:00:00, 2025-01-01 00:00:00]") << p;
}

// ---- the store's walk ----------------------------------------------------------

json::Map F(std::string_view text) {
  // A text that does not parse fails the test and gives an empty map. Valid JSON that is not an
  // object also gives an empty map, but without a failure.
  auto v = json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v && v->if_map() ? *v->if_map() : json::Map{};
}

// Keys come out in the map's order and not in the order of the input: "$or" before "D" before
// "createTime". Expected strings have to be written in that order.
std::string ShowMap(const json::Map& m) {
  std::string out = "{";
  for (const auto& [k, v] : m) {
    // Only the opening brace has been written before the first entry, so a length above one means
    // a separator is due.
    if (out.size() > 1) out += ", ";
    out += k + ": ";
    // List items that are maps are shown recursively, so windows inside "$or" and "$and" keep
    // their short form instead of turning into JSON.
    if (const json::Array* a = v.if_list()) {
      out += "[";
      for (std::size_t i = 0; i < a->size(); ++i) {
        if (i) out += ", ";
        out += (*a)[i].if_map() ? ShowMap(*(*a)[i].if_map()) : Show((*a)[i]);
      }
      out += "]";
    } else if (const json::Map* sub = v.if_map(); sub && !(sub->size() == 2 && sub->count("$gte") && sub->count("$lt"))) {
      out += ShowMap(*sub);
    } else {
      // Windows come here on purpose, so that Show prints them as "[start, end]"; the branch above
      // excludes them by their two keys.
      out += Show(v);
    }
  }
  return out + "}";
}

// Runs one store rewrite and hands back the filter as text, with whatever the rewrite wrote to
// standard output in printed. Null columns are passed on as a null pointer, not as an empty map.
std::string Store(std::string_view filter, const char* columns, const clock::Clock& clk, std::string* printed) {
  json::Map f = F(filter);
  json::Map cols = columns ? F(columns) : json::Map{};
  // googletest allows one standard output capture at a time, so it is opened just before the
  // rewrite and closed right after it.
  testing::internal::CaptureStdout();
  FormatDynamicTimeRangeMap(f, columns ? &cols : nullptr, clk);
  *printed = testing::internal::GetCapturedStdout();
  return ShowMap(f);
}

// In these cases the debug line appears for a text under a top-level "createTime" that is no named
// period: "前3天" prints, "今天" does not, nor does a phrase under a column or inside "$or".
TEST_F(TimeRange, StoreWalkPlacesAndDebugLine) {
  auto clk = At(kTue);
  // "D" is a time column. "S" and "createTime" have an empty format, which shows that a column's
  // description wins over the fixed name: "createTime" is then left alone.
  const char* kCols = R"({"D":{"format":"datetime"},"S":{"format":""},"createTime":{"format":""}})";
  // The last two rows belong together. Directly in an "$or" item, "now d" under column "D" becomes
  // a window while under "endTime" it stays text; inside "$and" it is "endTime" whose "now d" is
  // rewritten, and "D" gets time values.
  struct {
    const char *filter, *columns, *want, *printed;
  } cases[] = {
      {"{}", nullptr, "{}", ""},
      {R"({"name":"今天","n":1})", nullptr, "{n: 1, name: 今天}", ""},
      {R"({"createTime":""})", nullptr, "{createTime: null}", "originTime: \n"},
      {R"({"createTime":"今天"})", nullptr, "{createTime: [@2024-03-05 00:00:00, @2024-03-06 00:00:00]}", ""},
      {R"({"createTime":"前3天"})", nullptr, "{createTime: [2024-03-02 00:00:00, 2024-03-05 00:00:00]}",
       "originTime: 前3天\n"},
      {R"({"createTime":"当前天"})", nullptr, "{createTime: [2024-03-05 00:00:00, 2024-03-06 00:00:00]}",
       "originTime: 当前天\n"},
      {R"({"createTime":"abc","time":5})", nullptr, "{createTime: abc, time: 5}", "originTime: abc\n"},
      // A column with an empty format is no time field, fixed name or not.
      {R"({"createTime":"前3天","S":"今天","D":"前1天"})", kCols,
       "{D: [2024-03-04 00:00:00, 2024-03-05 00:00:00], S: 今天, createTime: 前3天}", ""},
      // Operator objects: a column's operands become time texts, a fixed
      // name's object goes to the operator-map grammar (time values).
      {R"({"D":{"$gte":"2024-03-05","$lt":"2024-04-01"},"modifyTime":{"$gte":"2024-03-05","$lt":"2024-04-01"}})",
       kCols,
       "{D: [2024-03-05 00:00:00, 2024-04-01 00:00:00], modifyTime: [@2024-03-05 00:00:00, @2024-04-01 00:00:00]}",
       ""},
      {R"({"$or":[{"createTime":"今天"},{"x":"今天"}]})", nullptr,
       "{$or: [{createTime: [@2024-03-05 00:00:00, @2024-03-06 00:00:00]}, {x: 今天}]}", ""},
      {R"({"$or":"今天","createTime_default":["今天"]})", nullptr, "{$or: 今天, createTime_default: [今天]}", ""},
      {R"({"$or":["今天",{"updateTime":"前1天"}]})", nullptr,
       "{$or: [今天, {updateTime: [2024-03-04 00:00:00, 2024-03-05 00:00:00]}]}", ""},
      // A top-level "$and" is not walked; inside an "$or" item it is.
      {R"({"$and":[{"createTime":"前1天"}]})", nullptr, "{$and: [{createTime: 前1天}]}", ""},
      {R"({"$or":[{"$and":[{"createTime":"前1天"}]}]})", nullptr,
       "{$or: [{$and: [{createTime: [2024-03-04 00:00:00, 2024-03-05 00:00:00]}]}]}", ""},
      {R"({"$or":[{"$or":[{"createTime":"前1天"}]},{"$and":{"createTime":"前1天"}}]})", nullptr,
       "{$or: [{$or: [{createTime: 前1天}]}, {$and: {createTime: 前1天}}]}", ""},
      // Inside "$and" lists the two object handlings change places.
      {R"({"$or":[{"$and":[{"D":{"$gte":"前1天"},"endTime":{"$gte":"now d"}}]}]})", kCols,
       "{$or: [{$and: [{D: {$gte: [@2024-03-04 00:00:00, @2024-03-05 00:00:00]}, "
       "endTime: {$gte: [2024-03-05 00:00:00, 2024-03-06 00:00:00]}}]}]}",
       ""},
      {R"({"$or":[{"D":{"$gte":"now d"},"endTime":{"$gte":"now d"}}]})", kCols,
       "{$or: [{D: {$gte: [2024-03-05 00:00:00, 2024-03-06 00:00:00]}, endTime: {$gte: now d}}]}", ""},
  };
  for (const auto& c : cases) {
    std::string printed;
    // This call fills printed, so it has to come before the check of the debug line.
    EXPECT_EQ(Store(c.filter, c.columns, *clk, &printed), c.want) << c.filter;
    EXPECT_EQ(printed, c.printed) << c.filter;
  }
}

TEST_F(TimeRange, StoreWalkGoesOnAfterABadAmount) {
  auto clk = At(kTue);
  std::string printed;
  // "createTime" sorts before "modifyTime", so the failing phrase is met first. The window under
  // the second key shows that the failure ends neither the item nor the walk.
  EXPECT_EQ(Store(R"({"$or":[{"createTime":"前天","modifyTime":"前1天"}]})", nullptr, *clk, &printed),
            "{$or: [{createTime: 前天, modifyTime: [2024-03-04 00:00:00, 2024-03-05 00:00:00]}]}");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("时间周期转数字失败:"), std::string::npos);
}

// The store runs the rewrite again on its own output (the table's columns,
// then the fixed names alone): values stay, texts stay, and a window of texts
// under a top-level fixed name becomes time values.
TEST_F(TimeRange, SecondPassOnTheOutputOfTheFirst) {
  auto clk = At(kTue);
  const char* kCols = R"({"D":{"format":"datetime"}})";
  // Covers three places at once: a column, a top-level fixed name with a named period, and a fixed
  // name inside "$or".
  json::Map f = F(R"({"D":"前1天","createTime":"今天","$or":[{"modifyTime":"前1天"}]})");
  json::Map cols = F(kCols);
  testing::internal::CaptureStdout();
  FormatDynamicTimeRangeMap(f, &cols, *clk);
  // Without columns "D" is no longer a time field, so its texts stay. "modifyTime" now holds a
  // map, which goes through the operator map rewrite, and its date texts become time values.
  FormatDynamicTimeRangeMap(f, nullptr, *clk);
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(ShowMap(f),
            "{$or: [{modifyTime: [@2024-03-04 00:00:00, @2024-03-05 00:00:00]}], "
            "D: [2024-03-04 00:00:00, 2024-03-05 00:00:00], "
            "createTime: [@2024-03-05 00:00:00, @2024-03-06 00:00:00]}");
  EXPECT_EQ(printed, "");
  json::Map g = F(R"({"createTime":"前1天"})");
  testing::internal::CaptureStdout();
  FormatDynamicTimeRangeMap(g, nullptr, *clk);
  // The second pass finds a window where the first found a phrase. It therefore prints no second
  // debug line, and one capture round both passes expects the line just once.
  FormatDynamicTimeRangeMap(g, nullptr, *clk);
  printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(ShowMap(g), "{createTime: [@2024-03-04 00:00:00, @2024-03-05 00:00:00]}");
  EXPECT_EQ(printed, "originTime: 前1天\n");
}

// Every window of one call comes from the clock's one reading, also the
// aligned bounds that would read the clock themselves.
TEST_F(TimeRange, OneClockReadingPerCall) {
  // One millisecond before midnight on the last day of the year: a bound taken from a later
  // reading would fall on another day, month and year.
  auto clk = At("2024-12-31 23:59:59.999");
  // Mixes a named period, a count, a "now" phrase and a current unit, at the top level and inside
  // "$or", so that different ways of working out a bound must agree on the day.
  json::Map f = F(R"({"createTime":"今天","modifyTime":"前1天","$or":[{"updateTime":"now d"},{"time":"当前天"}]})");
  testing::internal::CaptureStdout();
  FormatDynamicTimeRangeMap(f, nullptr, *clk);
  // The capture only keeps the debug output out of the test log; its text is not checked here.
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(ShowMap(f),
            "{$or: [{updateTime: [2024-12-31 00:00:00, 2025-01-01 00:00:00]}, "
            "{time: [2024-12-31 00:00:00, 2025-01-01 00:00:00]}], "
            "createTime: [@2024-12-31 00:00:00, @2025-01-01 00:00:00], "
            "modifyTime: [2024-12-30 00:00:00, 2024-12-31 00:00:00]}");
}

}  // namespace
}  // namespace nb::service::util::formatx
