// Secret members in list queries: where in a query a secret can hide and
// the spellings that the stores resolve to the same column.
#include "internal/app/bll/b_secret_keys.h"

#include <gtest/gtest.h>

#include "internal/app/bll/b_setting.h"

namespace nb::internal::app::bll {
namespace {

service::reldb::QueryOption Parse(const char* text) {
  auto q = service::reldb::ParseQueryOption(text);
  EXPECT_TRUE(q) << text;
  return q ? *q : service::reldb::QueryOption{};
}

TEST(SecretKeys, UserListQueries) {
  const char* refused[] = {
      R"({"filter":{"password":{"$regex":"argon2id"}}})",
      R"({"filter":{"PassWord":"x"}})",
      R"({"filter":{"\"password\"":"x"}})",
      R"({"filter":{"`password`":"x"}})",
      R"({"filter":{"password.x":"x"}})",
      R"({"filter":{"$or":[{"name":"a"},{"password":{"$gt":"$"}}]}})",
      R"({"filter":{"$and":[{"$or":[{"password":"x"}]}]}})",
      R"({"filter":{"name":{"$or":[{"password":"x"}]}}})",
      R"({"filter":{"$not":{"password":"x"}}})",
      R"({"sort":{"password":1}})",
      R"({"groupBy":{"password":""}})",
      R"({"groupBy":{"g":"$password"}})",
      R"({"groupBy":{"g":{"$dateToString":{"format":"%Y","date":"$password"}}}})",
      R"({"groupFields":{"n":{"$max":"$password"}}})",
      R"({"groupFields":{"n":{"$sum":{"$max":"1+password"}}}})",
  };
  for (const char* q : refused) {
    auto r = RefuseSecretKeys(Parse(q), UserSecretKey);
    ASSERT_FALSE(r) << q;
    EXPECT_EQ(r.error().StatusCode, 400) << q;
    EXPECT_EQ(r.error().Code, errors::kCodeBodyParse) << q;
  }
  const char* allowed[] = {
      R"({})",
      R"({"filter":{"name":{"$regex":"password"},"roles.name":"password"}})",
      R"({"filter":{"$or":[{"name":"password"}]},"sort":{"name":-1}})",
      R"({"filter":{"passwordHint":"x"}})",
      R"({"project":{"password":1}})",
      R"({"groupBy":{"g":"$name"},"groupFields":{"password":{"$count":"$id"}}})",
  };
  for (const char* q : allowed) EXPECT_TRUE(RefuseSecretKeys(Parse(q), UserSecretKey)) << q;
}

TEST(SecretKeys, SettingParts) {
  // A part that holds a secret is one JSON text: filtering on it probes the
  // secret; its other members stay usable.
  struct Case {
    const char* key;
    bool secret;
  };
  const Case cases[] = {{"email", true},          {"email.password", true}, {"email.host", false},
                        {"wechat.secret", true},  {"wechat", true},         {"dingtalk.appsecret", true},
                        {"sms.appsecret", true},  {"sms.signname", false},  {"wechatee", true},
                        {"wechatee.corpid", false}, {"layout", false},      {"emails", false}};
  for (const auto& c : cases) EXPECT_EQ(Setting::SecretKey(c.key), c.secret) << c.key;
  EXPECT_FALSE(RefuseSecretKeys(Parse(R"({"filter":{"EMAIL":{"$regex":"pw"}}})"), Setting::SecretKey));
  EXPECT_FALSE(RefuseSecretKeys(Parse(R"({"sort":{"wechatEE.secret":1}})"), Setting::SecretKey));
  EXPECT_TRUE(RefuseSecretKeys(Parse(R"({"filter":{"email.host":"h"},"sort":{"name":1}})"), Setting::SecretKey));
}

}  // namespace
}  // namespace nb::internal::app::bll
