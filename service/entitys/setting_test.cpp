// Settings converters.
#include <gtest/gtest.h>

#include "service/entitys/setting.h"
#include "service/entitys/json_for_test.h"

namespace nb::service::entitys {
namespace {

using testing::J;
using testing::FromJ;

// A row with just ID and Name set leaves the other columns null. The typed twin must then hold a
// default record for each typed part, so email prints with port 0 and not as null. The exact text
// also pins key order and which empty members are left out, such as logo.
TEST(EntitySettingConvert, NullRowGivesDefaults) {
  Setting row;
  row.ID = "s";
  row.Name = "n";
  SettingSchema s;
  ASSERT_TRUE(s.FromEntity(&row));
  EXPECT_EQ(J(s),
            R"({"id":"s","name":"n","warning":null,"email":{"host":"","port":0,"from":"","to":null,"password":""},)"
            R"("wechat":{"appid":"","secret":""},"propTag":"","onlineCheck":false,)"
            R"("dingtalk":{"agentid":"","appKey":"","appSecret":""},"sms":{"appKey":"","appSecret":"","signName":""},)"
            R"("rectption_login_page":{"id":"","showCode":false,"name":""},"notShowCode":false,"notShowCodeAdmin":false,)"
            R"("loginDuration":{"time":0,"count":null,"unit":null},"loginLimit":{"count":0,"type":""},)"
            R"("loginLimitAdmin":{"count":0,"type":""},)"
            R"("errorLogin":{"count":0,"duration":{"time":0,"count":null,"unit":null}},)"
            R"("errorLoginAdmin":{"count":0,"duration":{"time":0,"count":null,"unit":null}},)"
            R"("passwordLength":{"max":0,"min":0},"wechatEE":{"corpid":"","secret":"","agentid":0}})");
  // The same row through the untyped twin gives null for those parts. An empty errorLogin,
  // passwordLength or wechatEE drops out of the text, while an empty loginDuration still prints as
  // null.
  SettingSchemaNoStruct ns;
  ASSERT_TRUE(ns.FromEntity(&row));
  EXPECT_EQ(J(ns),
            R"({"id":"s","name":"n","warning":null,"email":null,"wechat":null,"propTag":"","onlineCheck":false,)"
            R"("dingtalk":null,"sms":null,"rectption_login_page":null,"notShowCode":false,"notShowCodeAdmin":false,)"
            R"("loginDuration":null,"loginLimit":null,"loginLimitAdmin":null})");
}

TEST(EntitySettingConvert, StoredValuesAndErrors) {
  auto row = FromJ<SettingSchema>(R"({"id":"s","notShowCode":false,"logo":"","routers":[]})").ToEntity();
  ASSERT_TRUE(row);
  // The twin's flags are plain bools, so onlineCheck, missing from the input, is stored as false
  // just like the given notShowCode. Logo is optional and keeps an empty text apart from a missing
  // one.
  EXPECT_EQ(row->NotShowCode, OptBool(false));
  EXPECT_EQ(row->OnlineCheck, OptBool(false));
  EXPECT_EQ(row->Logo, OptStr(""));
  EXPECT_EQ(row->Routers, OptStr("[]"));
  EXPECT_FALSE(FromJ<SettingSchema>(R"({"id":"s"})").ToEntity()->Logo);

  // The text is valid JSON, but a string cannot fill the integer Port, so the typed twin fails
  // while the untyped one keeps "25". Searching with rfind from position 0 checks the prefix
  // alone, leaving the cause's wording free.
  Setting bad;
  bad.Email = R"({"port":"25"})";
  auto r = SettingSchema{}.FromEntity(&bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Error().rfind("setting field email err, ", 0), 0u) << r.error().Error();
  SettingSchemaNoStruct ns;
  ASSERT_TRUE(ns.FromEntity(&bad));
  EXPECT_EQ(ns.Email.find("port")->get_string(), "25");

  // Cut-off JSON fails even for an untyped member. The message names the twin's member Routes, not
  // the row's Routers.
  Setting routes;
  routes.Routers = "{";
  auto rr = SettingSchema{}.FromEntity(&routes);
  ASSERT_FALSE(rr);
  EXPECT_EQ(rr.error().Error().rfind("setting field Routes err, ", 0), 0u) << rr.error().Error();
  EXPECT_EQ(Setting::GetColumns().size(), 47u);
}

TEST(EntitySettingConvert, ToStructCopiesTheWarningView) {
  auto twin = FromJ<SettingSchema>(
      R"({"id":"s","logo":"l.png","warning":{"warningfilter":[{"id":"g","tableSetting":[{"id":"t","title":"T"}]}]}})");
  SettingSchemaStruct st;
  ASSERT_TRUE(st.ToStruct(&twin));
  EXPECT_EQ(st.ID, "s");
  EXPECT_EQ(st.Logo, "l.png");
  ASSERT_TRUE(st.Warning.Warningfilter);
  ASSERT_EQ(st.Warning.Warningfilter->size(), 1u);
  EXPECT_EQ((*st.Warning.Warningfilter)[0].TableSetting->at(0).ID, "t");

  // Without a warning the copy still succeeds and both lists stay unset.
  SettingSchemaStruct empty;
  auto plain = FromJ<SettingSchema>(R"({"id":"s"})");
  ASSERT_TRUE(empty.ToStruct(&plain));
  EXPECT_FALSE(empty.Warning.Warningkind);
  EXPECT_FALSE(empty.Warning.Warningfilter);

  auto bad = FromJ<SettingSchema>(R"({"warning":{"show_all":"yes"}})");
  auto r = SettingSchemaStruct{}.ToStruct(&bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Error().rfind("unable to unmarshal into dst: ", 0), 0u) << r.error().Error();
}

}  // namespace
}  // namespace nb::service::entitys
