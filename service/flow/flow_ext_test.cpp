// The time phrases of flow filters: which keys are time fields, where the
// walk looks, what it writes back, and what it logs.
#include "service/flow/flow_ext.h"

#include <gtest/gtest.h>

#include "json/json.h"
#include "logger/logger.h"
#include "service/util/timex/timex.h"

namespace nb::service::flow {
namespace {

namespace tx = service::util::timex;

// Holds the clock still and captures the log. Column "D" has a format and so is a time field; "S"
// has an empty one and is not.
class FlowTimeRange : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::SetOutput([this](std::string_view l) { logged.emplace_back(l); });
    logger::SetLevel(4);
    // Tuesday 2024-03-05 14:07:09.532, local time.
    auto t = tx::ConvertStringToTime("{YYYY}-{MM}-{DD} {H}:{mm}:{ss}", "2024-03-05 14:07:09", tx::Zone::Local());
    ASSERT_TRUE(t.has_value());
    // The extra 532 ms show that windows start on whole units: "当前秒" must give 14:07:09 to
    // 14:07:10.
    clk = std::make_unique<clock::ManualClock>(
        clock::TimePoint(std::chrono::nanoseconds(t->UnixNano() + 532'000'000)));
    columns["D"].Format = "datetime";
    columns["S"].Format = "";
  }
  // The log sink writes into this fixture's logged, so it has to be replaced before the fixture is
  // destroyed.
  void TearDown() override { logger::SetOutputStderr(); }

  // The result is compared as text, with keys in byte order ("$or", "D", "S", "createTime")
  // whatever their order in the input.
  std::string Rewrite(std::string_view filter, const std::string& flow = "flow-7") {
    auto v = json::Parse(filter);
    EXPECT_TRUE(v && v->if_map()) << filter;
    json::Map f = v && v->if_map() ? *v->if_map() : json::Map{};
    FormatTableDataFilterInMap(f, columns, flow, *clk);
    auto out = json::MarshalValue(json::Value(f));
    return out ? *out : "?";
  }

  std::vector<std::string> logged;
  std::unique_ptr<clock::ManualClock> clk;
  std::map<std::string, entitys::ExcelColNameTypeExt> columns;
};

// Windows include their start and exclude their end. With Tuesday 2024-03-05 as today, "本周" runs
// from Monday 03-04 to Monday 03-11. The date under "D" loses its "T", and the number 5 stays as
// it is.
TEST_F(FlowTimeRange, WorkedExample) {
  EXPECT_EQ(Rewrite(R"({"createTime":"今天","modifyTime":{"$gte":"2024-03-01","$lt":5},"D":"abc","S":"今天",)"
                    R"("$or":[{"createTime":"本周","$and":[{"D":"2024-03-05T14:07:09"}]}]})"),
            R"({"$or":[{"$and":[{"D":"2024-03-05 14:07:09"}],)"
            R"("createTime":{"$gte":"2024-03-04 00:00:00","$lt":"2024-03-11 00:00:00"}}],)"
            R"("D":"abc","S":"今天",)"
            R"("createTime":{"$gte":"2024-03-05 00:00:00","$lt":"2024-03-06 00:00:00"},)"
            R"("modifyTime":{"$gte":"2024-03-01 00:00:00","$lt":5}})");
  EXPECT_TRUE(logged.empty());
}

TEST_F(FlowTimeRange, TimeFieldsAndPlaces) {
  // Places outside the walk come back unchanged: a top-level "$and", an "$or" inside "$or", an
  // "$and" that is no list, and an "$and" nested in another. Phrases in a plain list under a time
  // field stay too, while those under operators such as "$eq" are rewritten.
  struct {
    const char *in, *out;
  } cases[] = {
      // Only the three fixed names count, and a column with an empty format
      // is no time field even under one of them.
      {R"({"updateTime":"今天","createTime_default":"当前秒"})",
       R"({"createTime_default":{"$gte":"2024-03-05 14:07:09","$lt":"2024-03-05 14:07:10"},"updateTime":"今天"})"},
      {R"({"D":["今天"],"createTime":5})", R"({"D":["今天"],"createTime":5})"},
      {R"({"D":{"$eq":"今天","$ne":"abc"}})",
       R"({"D":{"$eq":{"$gte":"2024-03-05 00:00:00","$lt":"2024-03-06 00:00:00"},"$ne":"abc"}})"},
      {R"({"$and":[{"createTime":"今天"}]})", R"({"$and":[{"createTime":"今天"}]})"},
      {R"({"$or":[{"$or":[{"createTime":"今天"}]},{"$and":{"createTime":"今天"}},"今天"]})",
       R"({"$or":[{"$or":[{"createTime":"今天"}]},{"$and":{"createTime":"今天"}},"今天"]})"},
      {R"({"$or":[{"$and":[{"$and":[{"D":"今天"}],"D":"前1天"}]}]})",
       R"({"$or":[{"$and":[{"$and":[{"D":"今天"}],"D":{"$gte":"2024-03-04 00:00:00","$lt":"2024-03-05 00:00:00"}}]}]})"},
      // The empty phrase stays; "now" phrases of no known shape become "".
      {R"({"createTime":"","modifyTime":"now + 1 d","D":"now * 3d","createTime_default":"now (d"})",
       R"({"D":"","createTime":"","createTime_default":"now (d","modifyTime":""})"},
      {R"({"createTime":"当前小时","D":"now dd"})",
       R"({"D":{"$gte":"","$lt":""},"createTime":{"$gte":"","$lt":""}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Rewrite(c.in), c.out) << c.in;
  EXPECT_TRUE(logged.empty());
}

// "前天" has no number between its two characters, so its count fails and the entry stays, while
// "前1天" beside it still becomes the window of 03-04. The failure of "now - 1.5d" is logged without
// the flow's id.
TEST_F(FlowTimeRange, BadAmountsNameTheFlowOnlyForCountPhrases) {
  EXPECT_EQ(Rewrite(R"({"createTime":"前天","D":"前1天"})", "f-42"),
            R"({"D":{"$gte":"2024-03-04 00:00:00","$lt":"2024-03-05 00:00:00"},"createTime":"前天"})");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("流程(f-42)时间周期转数字失败:"), std::string::npos) << logged[0];
  // Emptied so that the next size check counts the second rewrite's message alone.
  logged.clear();
  EXPECT_EQ(Rewrite(R"({"createTime":"now - 1.5d"})", "f-42"), R"({"createTime":"now - 1.5d"})");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("时间周期转数字失败:"), std::string::npos) << logged[0];
  EXPECT_EQ(logged[0].find("f-42"), std::string::npos) << logged[0];
}

}  // namespace
}  // namespace nb::service::flow
