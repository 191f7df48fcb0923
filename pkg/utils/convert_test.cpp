/*
 * Checks through the forwarding functions that scalars turn into text and that the path setter
 * creates, pads and refuses as callers expect.
 */
#include "pkg/utils/convert.h"

#include <gtest/gtest.h>

#include "json/json.h"

namespace nb::pkg::utils {
namespace {

using json::Value;

TEST(UtilsConvert, TextOfScalars) {
  EXPECT_EQ(InterfaceTypeToString(Value(1e21)), "1000000000000000000000");
  EXPECT_EQ(InterfaceTypeToString(Value(std::int8_t{-5})), "-5");
  EXPECT_EQ(InterfaceTypeToString(Value::NumberText("5")), "");
}

TEST(UtilsConvert, PathSetter) {
  Value m = *json::Parse(R"({"a":[1,2]})");
  // The blank separator acts as ".". Index 5 in a list of two pads places 2 to 4 with null.
  ASSERT_TRUE(BaseSet(m, "a.5.x", "", Value("v")).has_value());
  EXPECT_EQ(*json::MarshalValue(m), R"({"a":[1,2,null,null,null,{"x":"v"}]})");

  auto r = BaseSet(m, "a.20000.x", ".", Value("v"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Error(), "数组下标越界");

  // A default value is no map, and the setter does not turn it into one.
  Value null_map;
  r = BaseSet(null_map, "a", ".", Value(1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Error(), "传入对象为空");
}

}  // namespace
}  // namespace nb::pkg::utils
