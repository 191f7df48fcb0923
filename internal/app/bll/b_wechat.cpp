/*
 * Checks WeChat callbacks, ties a WeChat user to a platform user, and calls the official account's
 * web API. The two halves meet in the scene text: GenerateQRCodeWithUserID writes project and user
 * id into a QR code, and the scan returns that text in an XML event, which ParseSubscribeEvent
 * reads and ProcessEvent splits again. ProcessEvent checks no signature itself, so
 * ProcessSignature has to pass first. The API calls share one access token per project, cached
 * through Keys and requested anew when the cache yields none.
 */
#include "internal/app/bll/b_wechat.h"

#include <openssl/crypto.h>

#include <charconv>
#include <cmath>
#include <pugixml.hpp>

#include "internal/app/module/require.h"
#include "json/json.h"
#include "logger/logger.h"
#include "pkg/utils/wechat_util.h"
#include "service/entitys/user.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;

namespace {

// The message goes in as an argument of "%s", so a percent sign inside it isn't read as a format.
errors::ResponseError Refused(std::string_view message) {
  return errors::New400Response(kCodeWechatSignature, "%s", std::string(message));
}

// Text for an error message: a string without its quotes, a whole number without fraction or
// exponent, anything else as JSON. GenerateQRCodeWithUserID looks for "40001" in such a message,
// so the number 40001 has to come out as exactly those digits.
std::string Plain(const json::Value& v) {
  if (const auto* s = v.if_string()) return *s;
  if (v.is_number()) {
    double d = v.get_number().value_or(0);
    // The bound keeps the cast inside the int64 range, which ends near 9.2e18.
    if (std::trunc(d) == d && std::fabs(d) < 1e18) return std::to_string(static_cast<std::int64_t>(d));
  }
  auto t = json::MarshalValue(v);
  return t ? *t : "";
}

}  // namespace

// Only broken XML or another root element is an error. A missing child leaves its field empty, or
// 0 for CreateTime, because pugixml's text() works on an absent node; it also reads CDATA
// sections.
errors::Result<SubscribeEvent> ParseSubscribeEvent(std::string_view xml) {
  pugi::xml_document doc;
  auto parsed = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) return errors::Err(errors::Errorf("解析微信事件失败: %s", std::string(parsed.description())));
  auto root = doc.child("xml");
  if (!root) return errors::Err(errors::New("解析微信事件失败: 缺少xml根元素"));
  SubscribeEvent e;
  e.ToUserName = root.child("ToUserName").text().as_string();
  e.FromUserName = root.child("FromUserName").text().as_string();
  e.CreateTime = root.child("CreateTime").text().as_llong();
  e.MsgType = root.child("MsgType").text().as_string();
  e.Event = root.child("Event").text().as_string();
  e.EventKey = root.child("EventKey").text().as_string();
  e.Ticket = root.child("Ticket").text().as_string();
  return e;
}

// Channels must be present, but its Https client may still be null, so the methods that call
// outside test for it themselves. Keys counts as present only with a Redis connection behind it.
errors::Result<std::shared_ptr<WeChat>> WeChat::New(Deps d) {
  NB_TRY(module::Check(
      "bll::WeChat",
      {module::Required("UserModel", d.UserModel), module::Required("SettingModel", d.SettingModel),
       module::Required("WeChatModel", d.WeChatModel), module::Need{"RedisDB", d.Keys && d.Keys->HasRedis()},
       module::Required("Channels", d.Channels), module::Required("Clock", d.Clock)}));
  return std::shared_ptr<WeChat>(new WeChat(std::move(d)));
}

std::int64_t WeChat::now() const { return service::clock::UnixSeconds(*d_.Clock); }

// Tests run from cheap to lasting: missing values, signature, age, then the nonce. Claiming the
// nonce comes last because it leaves a mark in Redis, which a forged or outdated request must not
// be able to do.
errors::Result<void> WeChat::ProcessSignature(const Caller& caller, const std::string& timestamp,
                                              const std::string& nonce, const std::string& signature,
                                              const std::string* echostr) {
  if (timestamp.empty()) return errors::Err(Refused(errors::Sprintf(kMsgWechatMissing, "timestamp")));
  if (nonce.empty()) return errors::Err(Refused(errors::Sprintf(kMsgWechatMissing, "nonce")));
  if (signature.empty()) return errors::Err(Refused(errors::Sprintf(kMsgWechatMissing, "signature")));
  if (echostr && echostr->empty()) return errors::Err(Refused(errors::Sprintf(kMsgWechatMissing, "echostr")));
  // An unset callback token makes this fail, so an unconfigured account refuses its callbacks.
  auto expected = ::nb::pkg::utils::MakeSignature(d_.Channels->WechatToken, timestamp, nonce);
  if (!expected) return errors::Err(Refused(errors::Sprintf(kMsgWechatSignFailed, expected.error().Error())));
  // CRYPTO_memcmp reads the same length from both sides, so the sizes have to match first. Its
  // running time doesn't show how many leading bytes agreed.
  if (expected->size() != signature.size() ||
      CRYPTO_memcmp(expected->data(), signature.data(), signature.size()) != 0)
    return errors::Err(Refused(kMsgWechatNotWechat));
  // A recorded request replayed later, or again, is not WeChat's.
  std::int64_t ts = 0;
  // The whole text must be a decimal integer: "17e8" stops parsing after "17" and is refused. With
  // the clock at 1700000000, 1699999700 is exactly 300 away and passes, while 1699999699 is
  // refused.
  auto [end, ec] = std::from_chars(timestamp.data(), timestamp.data() + timestamp.size(), ts);
  if (ec != std::errc() || end != timestamp.data() + timestamp.size() ||
      std::llabs(now() - ts) > kWechatReplayWindow)
    return errors::Err(Refused(kMsgWechatNotWechat));
  auto fresh = d_.Keys->ClaimWechatNonce(caller.Ctx, caller.ProjectID, nonce, std::string(timestamp),
                                      std::chrono::seconds(kWechatReplayWindow));
  // If the claim itself fails, the callback fails too; it isn't accepted unchecked.
  NB_TRY(fresh);
  if (!*fresh) return errors::Err(Refused(kMsgWechatNotWechat));
  return {};
}

// Splits the key at the separator and binds the sender to the user it names. "qrscene_p1@#$u7"
// gives the parts "qrscene_p1" and "u7", hence project "p1" and user "u7"; parts after the second
// are ignored.
errors::Result<void> WeChat::ProcessEvent(const Caller& request, const SubscribeEvent& event) {
  std::vector<std::string> parts;
  for (std::size_t i = 0;;) {
    auto at = event.EventKey.find(kWechatSceneSep, i);
    parts.push_back(event.EventKey.substr(i, at == std::string::npos ? std::string::npos : at - i));
    if (at == std::string::npos) break;
    i = at + std::string_view(kWechatSceneSep).size();
  }
  if (parts.size() < 2) return errors::Err(errors::New400Response(kCodeWechatEventKey, kMsgWechatEventKey));
  std::string project = parts[0];
  // The prefix isn't in the scene text this class generates, so it is cut only when present.
  if (project.starts_with(kWechatScenePrefix)) project.erase(0, std::string_view(kWechatScenePrefix).size());
  const std::string userId = parts[1];

  // The binding runs on its own deadline, not the request's.
  Caller caller = request;
  caller.ProjectID = project;
  caller.Deadline = Caller::Clock::now() + std::chrono::seconds(30);
  auto user = d_.UserModel->Get(caller.Ctx, project, userId);
  NB_TRY(user);
  // An unknown user gets no row and no cache entry written from an empty record.
  if (user->ID.empty()) return errors::Err(errors::ErrNotFound);
  if (auto r = d_.WeChatModel->Bind(caller.Ctx, project, userId, event.FromUserName, user->NickName.value_or(""));
      !r)
    return r;
  // Read again after Bind, so the cache entry is built from the record as it stands after the
  // binding. The password is blanked before the record goes into the cache.
  auto bound = d_.UserModel->Get(caller.Ctx, project, userId);
  NB_TRY(bound);
  bound->Password.clear();
  entitys::UserSchema schema;
  NB_TRY(schema.FromEntity(&*bound));
  // The binding is already stored at this point, so a failed cache update is logged and doesn't
  // turn the result into an error.
  if (auto r = d_.Keys->UpdateUser(caller.Ctx, project, userId, schema); !r)
    logger::WithContext(caller.Ctx).Errorf("更新用户缓存失败: %s", r.error().Error());
  return {};
}

// A cache miss and a failed cache read are treated alike: both lead to a new request.
errors::Result<std::string> WeChat::GetWeChatAccessToken(const Caller& caller) {
  auto cached = d_.Keys->ChannelToken(caller.Ctx, caller.ProjectID, model::Channel::Wechat);
  if (cached) return *cached;
  return GetWeChatAccessTokenRequest(caller);
}

// Bypasses the cache on reading but refills it, which lets GenerateQRCodeWithUserID replace a
// token the service no longer accepts.
errors::Result<std::string> WeChat::GetWeChatAccessTokenRequest(const Caller& caller) {
  if (!d_.Channels->Https) return errors::Err(errors::New(kMsgNoOutside));
  auto set = TypedSetting(*d_.SettingModel, caller);
  NB_TRY(set);
  std::string appid, secret;
  // Without a Wechat section in the settings both stay empty, and the request still goes out.
  if (set->Wechat) appid = set->Wechat->Appid, secret = set->Wechat->Secret;
  auto reply = d_.Channels->Https->Get(d_.Channels->WechatBase, "/cgi-bin/token",
                                    {{"grant_type", "client_credential"}, {"appid", appid}, {"secret", secret}});
  NB_TRY(reply);
  auto m = OutsideObject(reply->Body);
  NB_TRY(m);
  // The mere presence of errcode counts as failure here, whereas qrcode lets a value of 0 pass.
  if (auto it = m->find("errcode"); it != m->end()) {
    json::Map data{{"errcode", it->second}};
    std::string why = "错误代码:" + Plain(it->second) + ",错误消息:";
    if (auto msg = m->find("errmsg"); msg != m->end()) {
      data["errmsg"] = msg->second;
      why += Plain(msg->second);
    }
    // No message of its own: the code's language text is filled from data,
    // and without one the service's answer is the text.
    return errors::Err(errors::Wrap400ErrResponse(errors::New(why), kCodeWechatToken, json::Value(std::move(data)), ""));
  }
  const auto token = m->find("access_token");
  if (token == m->end() || !token->second.if_string())
    return errors::Err(errors::New400Response(kCodeWechatNoToken, kMsgNoAccessToken));
  const auto expires = m->find("expires_in");
  if (expires == m->end() || !expires->second.is_number())
    return errors::Err(errors::New400Response(kCodeWechatNoExpiry, kMsgNoExpiresIn));
  const std::string value = *token->second.if_string();
  // The entry lives as long as the service says the token does, cut to whole seconds. If storing
  // it fails the call fails, even though a token was received.
  NB_TRY(d_.Keys->SetChannelToken(
      caller.Ctx, caller.ProjectID, model::Channel::Wechat, value,
      std::chrono::seconds(static_cast<std::int64_t>(expires->second.get_number().value_or(0)))));
  return value;
}

// Uses Https without testing it, so the caller must have done so.
errors::Result<json::Value> WeChat::qrcode(const Caller& caller, const std::string& token, const std::string& scene) {
  (void)caller;
  json::Value body(json::Map{
      {"action_name", json::Value("QR_LIMIT_STR_SCENE")},
      {"action_info",
       json::Value(json::Map{{"scene", json::Value(json::Map{{"scene_str", json::Value(scene)}})}})}});
  auto text = json::Marshal(body);
  NB_TRY(text);
  auto reply = d_.Channels->Https->Post(d_.Channels->WechatBase, "/cgi-bin/qrcode/create", {{"access_token", token}}, *text);
  NB_TRY(reply);
  auto m = OutsideObject(reply->Body);
  NB_TRY(m);
  if (auto it = m->find("errcode"); it != m->end() && it->second.is_number() &&
                                    it->second.get_number().value_or(0) != 0) {
    std::string msg = m->count("errmsg") ? Plain(m->at("errmsg")) : "";
    // The code must stay in this text, because the caller decides on its retry by searching for
    // it.
    return errors::Err(errors::New("错误代码:" + Plain(it->second) + ",错误消息:" + msg));
  }
  return json::Value(std::move(*m));
}

errors::Result<json::Value> WeChat::GenerateQRCodeWithUserID(const Caller& caller, const std::string& userId) {
  if (!d_.Channels->Https) return errors::Err(errors::New(kMsgNoOutside));
  auto token = GetWeChatAccessToken(caller);
  NB_TRY(token);
  // ProcessEvent splits at this same separator, so neither id may contain it. Project "p1" and
  // user "u7" give "p1@#$u7".
  const std::string scene = caller.ProjectID + kWechatSceneSep + userId;
  auto first = qrcode(caller, *token, scene);
  if (first) return first;
  // 40001: the cached token is no longer valid; one renewal, one retry.
  if (first.error().Error().find("40001") == std::string::npos)
    return errors::Err(errors::Wrap400Err(first.error(), kCodeWechatQRCode));
  // Asks the service directly, since GetWeChatAccessToken could return the rejected token from the
  // cache again.
  auto renewed = GetWeChatAccessTokenRequest(caller);
  NB_TRY(renewed);
  auto second = qrcode(caller, *renewed, scene);
  if (!second) return errors::Err(errors::Wrap400Err(second.error(), kCodeWechatQRCodeRetry));
  return second;
}

// Only a failed transport gets kCodeWechatUserInfo; token errors keep their own codes. The
// answer's object is returned as received, so an errcode in it is for the caller to read.
errors::Result<json::Value> WeChat::GetUserInfo(const Caller& caller, const std::string& openid) {
  if (!d_.Channels->Https) return errors::Err(errors::New(kMsgNoOutside));
  auto token = GetWeChatAccessToken(caller);
  NB_TRY(token);
  auto reply = d_.Channels->Https->Post(d_.Channels->WechatBase, "/cgi-bin/user/info",
                                     {{"lang", "zh_CN"}, {"access_token", *token}, {"openid", openid}}, "");
  if (!reply) return errors::Err(errors::Wrap400Err(reply.error(), kCodeWechatUserInfo));
  auto m = OutsideObject(reply->Body);
  NB_TRY(m);
  return json::Value(std::move(*m));
}

errors::Result<json::Value> WeChat::GetTemplate(const Caller& caller) {
  if (!d_.Channels->Https) return errors::Err(errors::New(kMsgNoOutside));
  auto token = GetWeChatAccessToken(caller);
  NB_TRY(token);
  return getTemplateList(caller, *token);
}

// Relies on GetTemplate having tested Https. As in GetUserInfo, the object is passed on without a
// look at errcode.
errors::Result<json::Value> WeChat::getTemplateList(const Caller& caller, const std::string& token) {
  (void)caller;
  auto reply = d_.Channels->Https->Post(d_.Channels->WechatBase, "/cgi-bin/template/get_all_private_template",
                                     {{"access_token", token}}, "");
  NB_TRY(reply);
  auto m = OutsideObject(reply->Body);
  NB_TRY(m);
  return json::Value(std::move(*m));
}

}  // namespace nb::internal::app::bll
