// Data points of device rows: the counts (pure and over a store), the merge
// of child tables, the merged point list and the commands.
#include <gtest/gtest.h>

#include "internal/app/bll/b_table_data.h"
#include "internal/app/bll/b_table_data_tag_test_support.h"
#include "json/json.h"

namespace nb::internal::app::bll {
namespace {

namespace entitys = service::entitys;
using testsupport::Obj;
using testsupport::Text;

template <class T>
std::vector<T> Decode(const std::string& text) {
  std::vector<T> out;
  auto r = json::Unmarshal(text, out);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().Error());
  return out;
}

std::string Counts(const std::string& defs, const std::string& rows) {
  auto c = GenerateTagCount(Decode<entitys::TableFunctionSchemaStruct>(defs),
                            Decode<entitys::TableFunctionDataSchemaStruct>(rows));
  EXPECT_TRUE(c);
  return c ? Text(c->ToJSON()) : "";
}

// dev, com, modelDev, modelCom, nodeDev, nodeCom
std::string Six(int a, int b, int c, int d, int e, int f) {
  return Text(TagPointCount{a, b, c, d, e, f}.ToJSON());
}

TEST(GenerateTagCount, CountsDistinctPointsOfDefinitionsAndRows) {
  struct Case {
    const char* name;
    std::string defs, rows, want;
  };
  const std::string defT =
      R"([{"id":"T","device":{"tags":[{"id":"a"},{"id":"b"}]},"computed":{"tags":[{"id":"c"}]}}])";
  std::vector<Case> cases = {
      {"nothing", "[]", "[]", Six(0, 0, 0, 0, 0, 0)},
      // a row repeating "a" counts it once as its own; joined with the
      // definition's "a" and "b" it counts two
      {"repeat joins definition", defT,
       R"([{"id":"r1","_table":"T","_settings":{"device":{"tags":[{"id":"a"},{"id":"a"}]}}}])",
       Six(2, 1, 2, 1, 1, 0)},
      {"table not among definitions", defT,
       R"([{"id":"r1","_table":"X","_settings":{"device":{"tags":[{"id":"x"}]},"computed":{"tags":[{"id":"y"}]}}}])",
       Six(1, 1, 2, 1, 1, 1)},
      {"same table and id once", "[]",
       R"([{"id":"r1","_table":"X","_settings":{"device":{"tags":[{"id":"x"}]}}},)"
       R"({"id":"r1","_table":"X","_settings":{"device":{"tags":[{"id":"x"},{"id":"z"}]}}}])",
       Six(2, 0, 0, 0, 2, 0)},
      {"empty table left out", defT, R"([{"id":"r1","_table":"","_settings":{"device":{"tags":[{"id":"x"}]}}}])",
       Six(0, 0, 2, 1, 0, 0)},
      // a row without points still brings its definition's
      {"row without own points", defT, R"([{"id":7,"_table":"T"}])", Six(2, 1, 2, 1, 0, 0)},
      // the later definition of one id replaces the earlier
      {"later definition wins",
       R"([{"id":"T","device":{"tags":[{"id":"a"}]}},{"id":"T","device":{"tags":[{"id":"p"},{"id":"q"},{"id":"p"}]}}])",
       R"([{"id":"r","_table":"T","_settings":{"device":{"tags":[{"id":"a"}]}}}])", Six(3, 0, 2, 0, 1, 0)},
      // one id in both lists counts in both
      {"device and computed both", R"([{"id":"T","device":{"tags":[{"id":"s"}]},"computed":{"tags":[{"id":"s"}]}}])",
       "[]", Six(0, 0, 1, 1, 0, 0)},
  };
  for (const auto& c : cases) EXPECT_EQ(Counts(c.defs, c.rows), c.want) << c.name;
}

class TagCount : public testsupport::DeviceStore {};

TEST_P(TagCount, CountsDeviceTablesAndTheirAssets) {
  Definition(R"({"id":"P","title":"Pump","function":["device","computed"],)"
             R"("device":{"tags":[{"id":"flow"},{"id":"temp"}]},"computed":{"tags":[{"id":"sum"}]},)"
             R"("schema":{"properties":{"name":{"type":"string","title":"名称"}}}})");
  Definition(R"({"id":"Other","title":"Other","schema":{"properties":{}}})");
  Row("P", R"({"id":"p1","name":"one"})",
      R"({"device":{"tags":[{"id":"flow"},{"id":"extra"}]},"computed":{"tags":[{"id":"avg"}]}})");
  Row("P", R"({"id":"p2","name":"two"})");
  Row("Other", R"({"id":"o1"})", R"({"device":{"tags":[{"id":"never"}]}})");
  auto c = logic->GetTagCountInfo(ctx, project);
  ASSERT_TRUE(c) << c.error().Error();
  // p1: own dev {flow, extra}, joined {flow, extra, temp}; own com {avg},
  // joined {avg, sum}; p2: joined {flow, temp}, {sum}. Other is no device table.
  EXPECT_EQ(Text(c->ToJSON()), Six(5, 3, 2, 1, 2, 1));
}

TEST_P(TagCount, NoDeviceTablesCountNothing) {
  Definition(R"({"id":"Other","title":"Other","schema":{"properties":{}}})");
  auto c = logic->GetTagCountInfo(ctx, project);
  ASSERT_TRUE(c) << c.error().Error();
  EXPECT_EQ(Text(c->ToJSON()), Six(0, 0, 0, 0, 0, 0));
}

INSTANTIATE_TEST_SUITE_P(Sqlite, TagCount, testing::Values(service::reldb::kSqlite), model::testing::DialectName);

}  // namespace
}  // namespace nb::internal::app::bll
