// What a user write hands the logic: the members with a value, the
// passwords as sent, the three confirmation keys always.
#include <gtest/gtest.h>

#include "internal/app/grpc/provider/g_table_data.h"

namespace nb::internal::app::provider {
namespace {

TEST(UserNormalisation, KeepsOnlyMembersWithAValue) {
  struct Case {
    const char* name;
    std::string data;
    std::string want;  // the object as JSON text (keys sorted)
  } cases[] = {
      {"empty texts and unknown keys leave", R"({"name":"n","phone":"","nosuch":1})",
       R"({"name":"n","new_password":"","old_password":"","password2":""})"},
      {"a password is kept as sent", R"({"name":"n","password":"Pw-1","password2":"Pw-1"})",
       R"({"name":"n","new_password":"","old_password":"","password":"Pw-1","password2":"Pw-1"})"},
      {"a false flag is a value, an empty list is none", R"({"isSuper":false,"roles":[]})",
       R"({"isSuper":false,"new_password":"","old_password":"","password2":""})"},
  };
  for (const auto& c : cases) {
    service::entitys::UserSchemaNoStruct rec;
    ASSERT_TRUE(json::Unmarshal(c.data, rec)) << c.name;
    auto got = NormalisedUser(rec, c.data);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Error();
    EXPECT_EQ(json::MarshalValue(json::Value(std::move(*got))).value_or("?"), c.want) << c.name;
  }
  // A value of the wrong type ends the call before any normalisation.
  service::entitys::UserSchemaNoStruct rec;
  EXPECT_FALSE(json::Unmarshal(R"({"isSuper":"yes"})", rec));
}

}  // namespace
}  // namespace nb::internal::app::provider
