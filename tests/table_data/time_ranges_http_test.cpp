// Relative time phrases in row filters through the running server, on every
// SQL dialect and (through tests/time_zones) in Asia/Shanghai and in UTC:
// the rows each window holds, exactly, with rows at the window edges.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "service/util/timex/timex.h"
#include "tests/support/core_http.h"

namespace {

namespace json = nb::json;
namespace tx = nb::service::util::timex;
namespace support = nb::tests::support;
using support::Escape;
using V = std::vector<std::string>;

// Callers hand in parts beyond their ranges and count on MakeTime to carry them over: on Wednesday
// the 1st, the Monday of the week is asked for as day 1 - (3 - 1) = -1 of the month.
json::Time Local(std::int64_t y, std::int64_t mo, std::int64_t d, std::int64_t h = 0, std::int64_t mi = 0,
                 std::int64_t s = 0) {
  return tx::MakeTime(y, mo, d, h, mi, s, 0, tx::Zone::Local());
}

// Half-open: from belongs to the window, to does not, so a row at 00:00 falls in today and not in
// yesterday too. Comparing UnixNano makes the zone a time is written in irrelevant.
struct Window {
  json::Time from, to;
  bool Holds(const json::Time& t) const { return from.UnixNano() <= t.UnixNano() && t.UnixNano() < to.UnixNano(); }
};

class TimeRangesHttp : public nb::tests::CoreHttpTest {
 protected:
  void SetUp() override {
    Start("trg");
    // A fatal failure inside Start only leaves Start, so SetUp has to look for it before using the
    // server.
    if (HasFatalFailure()) return;
    auto r = Do("POST", "/t/schema",
                R"({"id":"T","title":"T","schema":{"properties":{"name":{"type":"string"},
                    "D":{"type":"string","format":"datetime"},
                    "createTime":{"type":"string","title":"建立","dateType":"createTime"}}}})",
                rootToken);
    ASSERT_EQ(r.status, 200) << r.body;

    // The clock is read once here, and rows and expected windows all derive from this reading. The
    // server resolves phrases at its own, slightly later time.
    now = *tx::AddSeconds(json::Time::Now(), 0);
    const tx::Civil c = tx::CivilOf(now);
    today = Local(c.year, c.month, c.day);
    // Relies on weekday being 1 on Monday: on Wednesday the 15th this gives 15 - (3 - 1) = 13.
    monday = Local(c.year, c.month, c.day - (c.weekday - 1));
    month1 = Local(c.year, c.month, 1);
    // rows at the edges of the windows asked for below
    at = {{"r1", today},
          {"r2", *tx::AddSeconds(now, -1800)},
          {"r3", *tx::AddSeconds(today, -1)},
          {"r4", *tx::AddSeconds(monday, -1)},
          {"r5", month1}};
    // All five rows of at share createTime now and differ in D, so filters on the two columns must
    // give different answers. r0 is kept out of at, hence In() does not return it.
    nb::service::reldb::Rows rows;
    for (const auto& [id, t] : at)
      rows.push_back(json::Map{{"id", json::Value(id)}, {"D", json::Value(t)}, {"createTime", json::Value(now)}});
    // created yesterday at noon, without D
    rows.push_back(json::Map{{"id", json::Value("r0")}, {"createTime", json::Value(*tx::AddSeconds(today, -12 * 3600))}});
    // Written through the store, not a route, with a createTime chosen for each row; the
    // creation-time tests need r0 to lie in yesterday.
    auto w = Db().Insert({}, project, "T", rows, {});
    ASSERT_TRUE(w) << w.error().Error() << " " << w.error().Message << " " << w.error().Detail();
  }

  // withCount asks for the count header, which Ids compares with the number of rows listed.
  support::Reply List(const std::string& filter) {
    return Do("GET", "/t/T/d?query=" + Escape(R"({"withCount":true,"filter":)" + filter + "}"), "", rootToken);
  }
  // Sorts the ids so that the order of the reply does not matter. A reply that is no list leaves
  // out empty, and a row without a string id shows up as "?".
  V Ids(const std::string& filter) {
    auto r = List(filter);
    EXPECT_EQ(r.status, 200) << filter << " " << r.body;
    V out;
    json::Value v = r.json();
    if (const json::Array* a = v.if_list())
      for (const auto& row : *a) out.push_back(row["id"].get_string().value_or("?"));
    std::sort(out.begin(), out.end());
    EXPECT_EQ(r.header("count"), std::to_string(out.size())) << filter << " " << r.body;
    return out;
  }
  // The expected counterpart of Ids: it needs no sort because at is already in id order.
  V In(const Window& w) const {
    V out;
    for (const auto& [id, t] : at)
      if (w.Holds(t)) out.push_back(id);
    return out;
  }
  // Steps by calendar days and keeps the clock time, instead of adding 86400 seconds, and lets
  // Local carry a day past the end of the month.
  static json::Time Days(const json::Time& t, std::int64_t n) {
    const tx::Civil c = tx::CivilOf(t);
    return Local(c.year, c.month, c.day + n, c.hour, c.minute, c.second);
  }
  // Scans the whole output so far, so callers must compare a count taken before the request with
  // one taken after it.
  std::size_t Logged(const std::string& text) {
    std::string out = core.Output();
    std::size_t n = 0;
    for (auto p = out.find(text); p != std::string::npos; p = out.find(text, p + 1)) ++n;
    return n;
  }

  json::Time now, today, monday, month1;
  // Keep the ids ascending, as In() returns them in this order, and keep r2 second, as a later
  // test takes it by position.
  std::vector<std::pair<std::string, json::Time>> at;
};

// Expected rows are computed by In() and not written out, because they change with the date:
// before 00:30 r2 belongs to yesterday, and on a Monday r3 and r4 are the same instant.
TEST_P(TimeRangesHttp, EachPhraseListsExactlyTheRowsOfItsWindow) {
  const tx::Civil c = tx::CivilOf(now);
  const Window day{today, Days(today, 1)}, yesterday{Days(today, -1), today};
  // The two year phrases differ: in March 2024 今年 runs from 1 March 2024 to 1 March 2025, 当前年 from
  // 1 January 2024 to 1 January 2025. Likewise 前1天 is the whole of yesterday, while 前1天当前 is the
  // day that ends now.
  struct Case {
    const char* phrase;
    Window w;
  } cases[] = {
      {"今天", day},
      {"当前天", day},
      {"昨天", yesterday},
      {"前1天", yesterday},
      {"nowzero - 1d", yesterday},
      {"本周", {monday, Days(monday, 7)}},
      {"上周", {Days(monday, -7), monday}},
      {"前1天当前", {Days(now, -1), now}},
      {"now - 1h", {*tx::AddSeconds(now, -3600), now}},
      {"今年", {month1, Local(c.year + 1, c.month, 1)}},
      {"当前年", {Local(c.year, 1, 1), Local(c.year + 1, 1, 1)}},
  };
  for (const auto& k : cases) {
    const std::string f = std::string(R"({"D":")") + k.phrase + "\"}";
    EXPECT_EQ(Ids(f), In(k.w)) << k.phrase;
  }
  // a row at 00:00 of today is in today, one a second earlier in yesterday
  EXPECT_EQ(Ids(R"({"D":"今天"})").front(), "r1");
}

TEST_P(TimeRangesHttp, CreationTimesUnknownUnitsAndPlaces) {
  EXPECT_EQ(Ids(R"({"createTime":"今天"})"), (V{"r1", "r2", "r3", "r4", "r5"}));
  EXPECT_EQ(Ids(R"({"createTime":"昨天"})"), V{"r0"});
  // These match no row and still answer 200. The same phrase that finds nothing inside $and is
  // resolved inside $or below.
  for (const char* f : {R"({"D":"前3小时"})", R"({"D":"当前"})", R"({"$and":[{"D":"今天"}]})"})
    EXPECT_EQ(Ids(f), V{}) << f;
  // An empty text finds the row that has no D.
  EXPECT_EQ(Ids(R"({"D":""})"), V{"r0"});
  V today_rows = In({today, Days(today, 1)});
  EXPECT_EQ(Ids(R"({"$or":[{"D":"今天"}]})"), today_rows);

  // 前天 must add exactly one such log entry, so the count is taken right before the request.
  const std::size_t before = Logged("时间周期转数字失败:");
  EXPECT_EQ(Ids(R"({"D":"前天"})"), V{});
  EXPECT_EQ(Logged("时间周期转数字失败:"), before + 1) << core.Output();
}

// Bulk writes by a relative creation time touch none of today's rows.
TEST_P(TimeRangesHttp, BulkWritesByCreationTime) {
  // Only r0 was created yesterday. Both writes use this filter, and the update leaves createTime
  // alone, so the delete finds the same row.
  const std::string q = "?query=" + Escape(R"({"createTime":"前1天"})");
  auto u = Do("PATCH", "/t/T/d/many" + q, R"({"name":"old"})", rootToken);
  ASSERT_EQ(u.status, 200) << u.body;
  EXPECT_EQ(u.body, R"({"count":1})");
  EXPECT_EQ(store->Rows("T", store->Quote("name") + " = " + store->P(1), {json::Value("old")}).size(), 1u);
  auto d = Do("DELETE", "/t/T/d/many" + q, "", rootToken);
  ASSERT_EQ(d.status, 200) << d.body;
  EXPECT_EQ(d.body, R"({"count":1})");
  EXPECT_EQ(store->Rows("T").size(), 5u);
  EXPECT_EQ(Ids(R"({"createTime":"今天"})"), (V{"r1", "r2", "r3", "r4", "r5"}));
}

// Time texts of row filters: a text with "Z" or an offset names that
// instant in every zone, and bounds take every year of the calendar.
TEST_P(TimeRangesHttp, TimeTextsNameTheirInstantAndTakeEveryYear) {
  auto z = [](const json::Time& t, std::int64_t shift) { return json::Time::FromUnix(t.Unix() + shift, 0, false).RFC3339(); };
  // Changes the offset the text is written with, not the instant: 10:00:00Z becomes
  // 18:00:00+08:00.
  auto plus8 = [](const json::Time& t) {
    json::Time v = json::Time::FromUnix(t.Unix(), 0, false);
    v.offset_sec = 8 * 3600;
    return v.RFC3339();
  };
  const json::Time& r2 = at[1].second;  // half an hour ago
  // The bounds in 2263 and 1600 lie outside what signed 64-bit nanoseconds since 1970 can hold
  // (about 1677 to 2262), so a bound squeezed into that form would give wrong rows.
  struct Case {
    std::string filter;
    V want;
  } const cases[] = {
      {R"({"D":")" + z(r2, 0) + R"("})", {"r2"}},
      {R"({"D":")" + plus8(r2) + R"("})", {"r2"}},
      {R"({"D":{"$gte":")" + z(r2, -60) + R"(","$lte":")" + z(r2, 60) + R"("}})", {"r2"}},
      {R"({"createTime":{"$gt":")" + z(now, -60) + R"(","$lt":")" + z(now, 60) + R"("}})", {"r1", "r2", "r3", "r4", "r5"}},
      {R"({"D":{"$gte":"2999-01-02"}})", {}},
      {R"({"D":{"$lte":"0100-01-01"}})", {}},
      {R"({"createTime":{"$gte":"2263-01-01"}})", {}},
      {R"({"createTime":{"$lte":"1600-01-01"}})", {}},
      {R"({"createTime":{"$gte":"0100-01-01"}})", {"r0", "r1", "r2", "r3", "r4", "r5"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Ids(c.filter), c.want) << c.filter;
}

// Every TEST_P above runs once for each of these names.
INSTANTIATE_TEST_SUITE_P(Dialects, TimeRangesHttp, ::testing::Values("sqlite", "postgres", "mariadb"));

}  // namespace
