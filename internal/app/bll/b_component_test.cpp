// The refusals of packages (components and dashboards) as the reply envelope reads them:
// status, code, data and the cause that becomes the detail.
#include "internal/app/bll/b_component.h"

#include <gtest/gtest.h>

#include "json/json.h"

namespace nb::internal::app::bll {
namespace {

TEST(ComponentPackageErrors, CarryTheirCodeDataAndCause) {
  const auto refused = PackageDownloadRefused("404 Not Found");
  EXPECT_EQ(refused.StatusCode, 400);
  EXPECT_EQ(refused.Code, 120050005);
  ASSERT_TRUE(refused.Data.has_value());
  EXPECT_EQ(json::MarshalValue(*refused.Data).value_or(""), R"({"status":"404 Not Found"})");
  EXPECT_EQ(refused.Message, "") << "the text comes from the language files";

  const auto unpack = PackageUnpackFailed(errors::New("zip: invalid password"));
  EXPECT_EQ(unpack.StatusCode, 400);
  EXPECT_EQ(unpack.Code, 120050008);
  EXPECT_EQ(unpack.Error(), "zip: invalid password") << "the cause is the detail";

  const auto builtin = ComponentBuiltinReadOnly();
  EXPECT_EQ(builtin.StatusCode, 400);
  EXPECT_EQ(builtin.Code, 120100009);
  EXPECT_EQ(builtin.Message, "不支持修改内置资源");
}

}  // namespace
}  // namespace nb::internal::app::bll
