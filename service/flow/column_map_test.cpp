/*
 * Converts one sample schema that reaches the different branches of the column conversion and
 * compares the resulting members, then loads the same schema through the table cache with a test
 * gateway. The second test also makes the gateway fail, to see that its text reaches the caller.
 */
#include "service/flow/column_map.h"

#include <gtest/gtest.h>

#include "json/json.h"
#include "service/cache/testutil.h"

namespace nb::service::flow {
namespace {

// Sixteen properties, of which notype, numtype and scalar are unusable: they have no text "type"
// or are not objects. That leaves 13 columns.
const char* kSchema = R"({"properties":{
  "owner":{"type":"object","relateTo":"User","need":true,"key":"ownerKey"},
  "dept":{"type":"array","relateTo":"Department"},
  "warn":{"type":"object","relateTo":"Warning"},
  "other":{"type":"object","relateTo":"Pump"},
  "rel":{"type":"object","relate":{"id":"T2","fields":[{"key":"a"},{"x":1},{"key":"b"},"junk"]}},
  "named":{"type":"array","relate":{"id":"T3","relateName":"title","fields":[{"key":"a"}]}},
  "noid":{"type":"object","relate":{"fields":[{"x":1},{"key":"k1"},{"key":"k2"}]}},
  "special":{"type":"object","fieldType":"location"},
  "n":{"type":"number","dbType":"float","unique":true},
  "d":{"type":"string","format":"date"},
  "c":{"type":"string","format":"custom","layout":"2006/01/02"},
  "s":{"type":"string","fieldType":"select","enum1":["1",2,"",true],"enum_title1":["one","two"]},
  "plain":{"type":"string","fieldType":"text","enum1":["x"],"unique":false},
  "notype":{"fieldType":"text"},
  "numtype":{"type":5},
  "scalar":"x"
}})";

TEST(ColumnMap, ColumnsByKind) {
  auto schema = json::Parse(kSchema);
  ASSERT_TRUE(schema);
  const ColumnMap m = ColumnsOfSchema(*schema);
  // "owner" is absent although its column exists, because that column is stored under its "key",
  // ownerKey.
  for (const char* gone : {"notype", "numtype", "scalar", "owner"}) EXPECT_EQ(m.count(gone), 0u) << gone;
  ASSERT_EQ(m.size(), 13u);

  // Expected relation members by map key. In "rel" the entries without a key are skipped, the
  // first key names the display member and the last becomes RelateField. "noid" gets a display
  // member from its fields but no RelateField, since that is set only when the relation has an id.
  struct Want {
    const char* key;
    const char* relateTo;
    const char* fieldType;
    const char* relateName;
    const char* relateField;
  } rel[] = {
      {"ownerKey", "user", "user", "name", ""},  // stored under its "key"
      {"dept", "dept", "department", "name", ""},
      {"warn", "warning", "warning", "desc", ""},
      {"other", "", "pump", "", ""},
      {"rel", "T2", "T2", "a", "b"},
      {"named", "T3", "T3", "title", "a"},
      {"noid", "", "", "k1", ""},
  };
  for (const auto& w : rel) {
    // Fatal, because at() below throws for a missing key.
    ASSERT_EQ(m.count(w.key), 1u) << w.key;
    const auto& c = m.at(w.key);
    EXPECT_EQ(c.RelateTo, w.relateTo) << w.key;
    EXPECT_EQ(c.FieldType, w.fieldType) << w.key;
    EXPECT_EQ(c.RelateName, w.relateName) << w.key;
    EXPECT_EQ(c.RelateField, w.relateField) << w.key;
    EXPECT_TRUE(c.IsForeign) << w.key;
  }
  EXPECT_EQ(m.at("ownerKey").Name, "owner");
  EXPECT_TRUE(m.at("ownerKey").Required);
  // Without a "need" member the column is not required.
  EXPECT_FALSE(m.at("dept").Required);
  EXPECT_EQ(m.at("special").SpecialObj, "location");
  // An object's fieldType lands in SpecialObj only.
  EXPECT_EQ(m.at("special").FieldType, "");
  EXPECT_EQ(m.at("n").DbType, "float");
  EXPECT_TRUE(m.at("n").Unique);
  EXPECT_EQ(m.at("d").Format, "date");
  // Layout is read only when the format is "custom".
  EXPECT_EQ(m.at("d").Layout, "");
  EXPECT_EQ(m.at("c").Format, "custom");
  EXPECT_EQ(m.at("c").Layout, "2006/01/02");
  EXPECT_EQ(m.at("s").FieldType, "select");
  // The kit's list reader keeps an empty option, so values and titles stay
  // aligned by index.
  EXPECT_EQ(m.at("s").Enum1, (std::vector<std::string>{"1", "2", "", "true"}));
  // Two titles for four options: the lists are read independently, and the shorter one is not
  // padded.
  EXPECT_EQ(m.at("s").EnumTitle1, (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(m.at("plain").Enum1.empty());  // options only for select columns
  EXPECT_FALSE(m.at("plain").Unique);
  EXPECT_EQ(m.at("plain").Type, "string");
}

class ColumnMapLoad : public cache::testutil::RedisTest {};

TEST_P(ColumnMapLoad, ReadsTheDefinitionThroughTheTableCache) {
  kinds = {"table"};
  // The gateway keeps records under kind and id; the sample schema becomes the "schema" member of
  // the definition.
  gw.records["table/T1"] = std::string(R"({"id":"T1","title":"t","schema":)") + kSchema + "}";
  auto m = getTableSchemaColsNameMap(logger::Context{}, *cli, gw, p, "T1");
  ASSERT_TRUE(m) << m.error().Error();
  EXPECT_EQ(m->size(), 13u);
  EXPECT_EQ(m->at("d").Format, "date");
  gw.fail = "gateway down";
  // Asks for another id, because T1 may be answered from the cache without reaching the failing
  // gateway.
  auto bad = getTableSchemaColsNameMap(logger::Context{}, *cli, gw, p, "T9");
  ASSERT_FALSE(bad);
  // Searched for rather than compared, so text added around the gateway's message does not break
  // the test.
  EXPECT_NE(bad.error().Error().find("gateway down"), std::string::npos) << bad.error().Error();
}

INSTANTIATE_TEST_SUITE_P(Redis, ColumnMapLoad, ::testing::Values(false), cache::testutil::TopologyName);

}  // namespace
}  // namespace nb::service::flow
