#pragma once
// What the logic of the outside channels shares: the HTTPS client, the base
// address of each service, the official account's callback token, the
// answer records of the user-id lookups, and the reading of the project's
// typed settings.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "internal/app/bll/caller.h"
#include "internal/app/model/model/m_setting.h"
#include "json/value.h"
#include "pkg/utils/https_client.h"
#include "service/entitys/setting.h"

namespace nb::internal::app::bll {

struct Outside {
  std::shared_ptr<::nb::pkg::utils::HttpsClient> Https;
  std::string DingTalkBase, WechatEEBase, WechatBase, SmsBase;
  std::string WechatToken;  // the callback token; empty refuses every callback
};

// Redis keys of the cached access tokens, after the project id.
inline constexpr std::int64_t kDingTalkDefaultExpiry = 7200;

inline constexpr const char* kMsgNoAccessToken = "access_token不存在或类型错误";
inline constexpr const char* kMsgNoExpiresIn = "expires_in不存在或类型错误";
inline constexpr const char* kMsgOutsideDecode = "外部接口的应答不是JSON对象: %s";
inline constexpr const char* kMsgNoOutside = "未配置外部接口客户端";

struct AccessTokenResponse {
  std::string AccessToken;
  std::int64_t ExpiresIn = 0;
  std::int64_t Errcode = 0;
  std::string Errmsg;
};
struct GetUserIDResponse {
  std::int64_t Errcode = 0;
  std::string Errmsg;
  std::int64_t ContactType = 0;
  std::string Userid;
};
struct GetWechatEEUserIDResponse {
  std::int64_t Errcode = 0;
  std::string Errmsg;
  std::string Userid;
};

// The first setting row of the project in typed form (an empty record
// when there is none).
errors::Result<service::entitys::SettingSchema> TypedSetting(model::Setting& settings, const Caller& caller);
// The body as a JSON object (an empty body is an empty object).
errors::Result<json::Map> OutsideObject(std::string_view body);

}  // namespace nb::internal::app::bll
