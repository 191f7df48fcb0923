// The outside channels: one HTTPS client for all of them, given to the user
// logic for its DingTalk and WeChat Work lookups; the official account and
// the SMS templates with their routes under "/wechat" and "/sms".

#include "internal/app/api/a_wechat.h"
#include "internal/app/bll/b_sms.h"
#include "internal/app/bll/b_outside.h"
#include "internal/app/bll/b_wechat.h"
#include "internal/app/model/model/m_setting.h"
#include "internal/app/model/model/users/m_user.h"
#include "internal/app/model/model/m_wechat.h"
#include "internal/app/module/module.h"
#include "internal/app/router/router.h"

namespace nb::internal::app::module {

// The channels come first: the user logic is built with them.
errors::Result<void> BuildOutside(Deps& d, Offer&) {
  // All outside channels share one HTTPS client, so the CA file and both timeouts, given in
  // seconds, apply to each of them alike. The base addresses and the token are copied from the
  // configuration into the shared object, which both the user logic and the WeChat logic pick up.
  const auto& conf = d.Conf->Outside;
  auto channels = std::make_shared<bll::Outside>();
  channels->Https = std::make_shared<::nb::pkg::utils::HttpsClient>(
      ::nb::pkg::utils::HttpsOptions{.CAFile = conf.CAFile,
                                     .ConnectTimeout = std::chrono::seconds(conf.ConnectTimeout),
                                     .Timeout = std::chrono::seconds(conf.Timeout)});
  channels->DingTalkBase = conf.DingTalkBase;
  channels->WechatEEBase = conf.WechatEEBase;
  channels->WechatBase = conf.WechatBase;
  channels->SmsBase = conf.SmsBase;
  channels->WechatToken = conf.WechatToken;
  d.Share<bll::Outside>(channels);
  return {};
}

// Builds the official-account logic and the SMS logic over the same settings and channels, shares
// both and registers their routes. It has to run after the builders that share the user data
// access and the outside channels, because a missing one ends the build.
errors::Result<void> BuildWeChat(Deps& d, Offer& o) {
  constexpr std::string_view kName = "wechat";
  auto settings = d.Need<model::Setting>(kName, "model::Setting");
  NB_TRY(settings);
  auto users = d.Need<model::User>(kName, "model::User");
  NB_TRY(users);
  // the bindings and answers of WeChat logins live in Redis
  if (auto r = Check("bll::WeChat", {Required("RedisDB", d.RedisDB)}); !r) return r;
  auto found = d.Need<bll::Outside>(kName, "bll::Outside");
  NB_TRY(found);
  // From here on the channels are seen as const: the object is shared with other logic, so neither
  // WeChat nor SMS may change it.
  std::shared_ptr<const bll::Outside> channels = *found;

  auto bindings = model::WeChat::New(d.DB);
  NB_TRY(bindings);
  auto wechat = bll::WeChat::New({.UserModel = *users,
                                  .SettingModel = *settings,
                                  .WeChatModel = *bindings,
                                  .Keys = std::make_shared<model::Keys>(d.RedisDB),
                                  .Channels = channels,
                                  .Clock = d.Clock});
  NB_TRY(wechat);
  // The SMS logic needs neither Redis nor users, yet it is built after the Redis check above, so
  // without Redis its routes are absent too.
  auto sms = bll::Sms::New({.SettingModel = *settings, .Channels = channels});
  NB_TRY(sms);
  d.Share<bll::WeChat>(*wechat);
  d.Share<bll::Sms>(*sms);
  // One request timeout, in seconds, for both handlers.
  const auto timeout = std::chrono::seconds(d.Conf->App.Server.HTTP.Timeout);
  NB_ASSIGN_OR_RETURN(auto wh, api::WeChat::New({.Auth = d.Auth, .WeChatBll = *wechat, .Timeout = timeout}));
  NB_ASSIGN_OR_RETURN(auto sh, api::Sms::New({.Auth = d.Auth, .SmsBll = *sms, .Timeout = timeout}));
  o.Http.Add([wh, sh](const service::web::RouterGroup& core) {
    auto g = core.Group("wechat");
    // The two verbs share one path because the WeChat platform is given a single callback URL: it
    // verifies that URL with a signed GET and later posts its events to it.
    g.POST("", router::Bind(wh, &api::WeChat::ProcessEvent));
    g.GET("", router::Bind(wh, &api::WeChat::ProcessSignature));
    g.POST("qrcode", router::Bind(wh, &api::WeChat::GenerateQRCodeWithUserID));
    g.GET("template", router::Bind(wh, &api::WeChat::GetTemplate));
    // Uses the second handler; the lambda holds both, so each lives as long as the route entry.
    core.Group("sms").GET("template", router::Bind(sh, &api::Sms::GetTemplate));
  });
  return {};
}

}  // namespace nb::internal::app::module
