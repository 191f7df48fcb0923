#pragma once
// The official account: its callback (URL verification and the scan event
// that binds a platform user to the WeChat user), the permanent QR code
// naming project and user, the cached access token, user information and
// the message templates.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <string>

#include "errors/errors.h"
#include "service/clock/clock.h"
#include "internal/app/bll/b_outside.h"
#include "internal/app/bll/caller.h"
#include "internal/app/model/model/m_keys.h"
#include "internal/app/model/model/m_setting.h"
#include "internal/app/model/model/users/m_user.h"
#include "internal/app/model/model/m_wechat.h"
#include "json/value.h"

namespace nb::internal::app::bll {

inline constexpr std::int64_t kCodeWechatSignature = 123456789;
inline constexpr std::int64_t kCodeWechatEventKey = 120160001;
inline constexpr std::int64_t kCodeWechatToken = 120160001;
inline constexpr std::int64_t kCodeWechatNoToken = 120160002;
inline constexpr std::int64_t kCodeWechatNoExpiry = 120160003;
inline constexpr std::int64_t kCodeWechatQRCode = 120160004;
inline constexpr std::int64_t kCodeWechatQRCodeRetry = 120160005;
inline constexpr std::int64_t kCodeWechatUserInfo = 120160006;

inline constexpr const char* kMsgWechatMissing = "微信发来的请求中未包含%s或其类型错误";
inline constexpr const char* kMsgWechatSignFailed = "生成微信加密签名失败: %s";
inline constexpr const char* kMsgWechatNotWechat = "该请求不是微信发来的";
inline constexpr const char* kMsgWechatEventKey = "传回来的事件KEY值中不含项目名称";
inline constexpr const char* kWechatScenePrefix = "qrscene_";
inline constexpr const char* kWechatSceneSep = "@#$";
// A callback's timestamp may differ from now by this much, and its nonce
// is remembered for as long.
inline constexpr std::int64_t kWechatReplayWindow = 300;

// The event WeChat pushes to the callback (XML root "xml").
struct SubscribeEvent {
  std::string ToUserName, FromUserName;
  std::int64_t CreateTime = 0;
  std::string MsgType, Event, EventKey, Ticket;
};
// The XML body as an event; a body that is no such document is an error.
errors::Result<SubscribeEvent> ParseSubscribeEvent(std::string_view xml);

class WeChat {
 public:
  struct Deps {
    std::shared_ptr<model::User> UserModel;
    std::shared_ptr<model::Setting> SettingModel;
    std::shared_ptr<model::WeChat> WeChatModel;
    std::shared_ptr<model::Keys> Keys;
    std::shared_ptr<const Outside> Channels;
    std::shared_ptr<service::clock::Clock> Clock;  // the age of a callback's signature
  };
  static errors::Result<std::shared_ptr<WeChat>> New(Deps d);

  // The callback's signature over the configured token, timestamp and
  // nonce; echostr is checked when given (URL verification). A timestamp
  // outside the replay window or a nonce seen within it is refused.
  errors::Result<void> ProcessSignature(const Caller& caller, const std::string& timestamp, const std::string& nonce,
                                        const std::string& signature, const std::string* echostr);
  // Binds the user the event's key names to its sender.
  errors::Result<void> ProcessEvent(const Caller& caller, const SubscribeEvent& event);
  errors::Result<std::string> GetWeChatAccessToken(const Caller& caller);
  errors::Result<std::string> GetWeChatAccessTokenRequest(const Caller& caller);
  errors::Result<json::Value> GenerateQRCodeWithUserID(const Caller& caller, const std::string& userId);
  errors::Result<json::Value> GetUserInfo(const Caller& caller, const std::string& openid);
  errors::Result<json::Value> GetTemplate(const Caller& caller);

 private:
  explicit WeChat(Deps d) : d_(std::move(d)) {}
  Deps d_;
  errors::Result<json::Value> getTemplateList(const Caller& caller, const std::string& token);
  // The QR-code call; an "errcode" other than 0 in the answer is its failure.
  errors::Result<json::Value> qrcode(const Caller& caller, const std::string& token, const std::string& scene);
  std::int64_t now() const;
};

}  // namespace nb::internal::app::bll
