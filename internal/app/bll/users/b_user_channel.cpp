// User ids of the DingTalk and WeChat Work organisations by mobile number.
// Only the answers' bodies count, never their HTTP status; an "errcode"
// other than 0 is the service's refusal, whose "errmsg" becomes the error's
// text as it stands.

#include <cmath>

#include "internal/app/bll/users/b_user.h"
#include "json/json.h"
#include "logger/logger.h"

namespace nb::internal::app::bll {

namespace {


// A member of an answer, by kind; a member of another kind is a decoding
// error (as a typed decode would report it), an absent one the zero value.
errors::Result<void> Text(const json::Map& m, const char* key, std::string& out) {
  // A JSON null counts as absent: out is left untouched, so the default of the caller's record
  // stands.
  auto it = m.find(key);
  if (it == m.end() || it->second.is_null()) return {};
  if (!it->second.if_string()) return errors::Err(errors::Errorf(kMsgOutsideDecode, std::string(key)));
  out = *it->second.if_string();
  return {};
}
// Numbers arrive as JSON numbers, so a fraction is cut off: 7200.9 is stored as 7200. A number
// sent as text, such as "0", is a decoding error and not converted.
errors::Result<void> Int(const json::Map& m, const char* key, std::int64_t& out) {
  auto it = m.find(key);
  if (it == m.end() || it->second.is_null()) return {};
  auto n = it->second.get_number();
  if (!it->second.is_number() || !n) return errors::Err(errors::Errorf(kMsgOutsideDecode, std::string(key)));
  out = static_cast<std::int64_t>(*n);
  return {};
}

// A value in its plain printed form: a whole number without fraction or
// exponent, a text unchanged.
std::string Plain(const json::Value* v) {
  // A missing member and a JSON null print alike, so a refusal without an "errmsg" still gives a
  // complete error text.
  if (!v || v->is_null()) return "<nil>";
  if (const auto* s = v->if_string()) return *s;
  if (v->is_number()) {
    double d = v->get_number().value_or(0);
    // The bound of 1e18 keeps the cast inside the range of int64, which ends near 9.2e18. So
    // 40013.0 prints as "40013", while 1.5 or 1e20 falls through to its JSON form.
    if (std::trunc(d) == d && std::fabs(d) < 1e18) return std::to_string(static_cast<std::int64_t>(d));
    auto t = json::MarshalValue(*v);
    return t ? *t : "";
  }
  auto t = json::MarshalValue(*v);
  return t ? *t : "";
}

// The precondition shared by the channel calls: an HTTPS client to ask with and Redis to keep the
// tokens in. The returned pointer is borrowed from the shared pointer passed in and must not
// outlive it.
errors::Result<const Outside*> ChannelsOf(const std::shared_ptr<const Outside>& c,
                                          const std::shared_ptr<model::Keys>& keys) {
  if (!c || !c->Https || !keys || !keys->HasRedis()) return errors::Err(errors::New(kMsgNoOutside));
  return c.get();
}

}  // namespace

// Cache first, then a fresh request that also fills the cache. Missing collaborators and a failed
// request both come back under kCodeChannelToken, which lets callers pass the error on without
// wrapping it again.
errors::Result<std::string> User::GetDingTalkAccessToken(const Caller& caller) {
  if (auto ch = ChannelsOf(d_.Channels, d_.Keys); !ch)
    return errors::Err(errors::Wrap400Err(ch.error(), kCodeChannelToken));
  auto cached = d_.Keys->ChannelToken(caller.Ctx, caller.ProjectID, model::Channel::DingTalk);
  // A miss and a failed cache read are treated the same: both fall through to a new request, so a
  // cache error here is not reported.
  if (cached) return *cached;
  auto t = GetDingTalkAccessTokenRequest(caller);
  if (!t) return errors::Err(errors::Wrap400Err(t.error(), kCodeChannelToken));
  return t;
}

// Goes straight to the service without looking in the cache, but stores the new token there before
// returning it. Its errors are unwrapped; GetDingTalkAccessToken adds the code.
errors::Result<std::string> User::GetDingTalkAccessTokenRequest(const Caller& caller) {
  auto ch = ChannelsOf(d_.Channels, d_.Keys);
  NB_TRY(ch);
  auto set = TypedSetting(*d_.SettingModel, caller);
  NB_TRY(set);
  std::string key, secret;
  // A project without DingTalk settings still sends the request, with both parameters empty.
  if (set->Dingtalk) key = set->Dingtalk->AppKey, secret = set->Dingtalk->AppSecret;
  auto reply = (*ch)->Https->Get((*ch)->DingTalkBase, "/gettoken", {{"appkey", key}, {"appsecret", secret}});
  NB_TRY(reply);
  auto m = OutsideObject(reply->Body);
  NB_TRY(m);
  AccessTokenResponse a;
  errors::Result<void> r;
  // The chain stops at the first member of the wrong kind, and r then holds the error naming that
  // member.
  if (!(r = Text(*m, "access_token", a.AccessToken)) || !(r = Int(*m, "expires_in", a.ExpiresIn)) ||
      !(r = Int(*m, "errcode", a.Errcode)) || !(r = Text(*m, "errmsg", a.Errmsg)))
    return errors::Err(r.error());
  // Checked before the token, so that a refusal reports the service's own text and not merely a
  // missing token.
  if (a.Errcode != 0) return errors::Err(errors::New(a.Errmsg));
  if (a.AccessToken.empty()) return errors::Err(errors::New(kMsgNoAccessToken));
  // An absent, null or zero "expires_in" takes the default lifetime; a given 7200 is used as it
  // is.
  if (a.ExpiresIn == 0) a.ExpiresIn = kDingTalkDefaultExpiry;
  // Storing is part of the request: when Redis refuses the write, the call fails although the
  // service has already issued a token.
  NB_TRY(d_.Keys->SetChannelToken(caller.Ctx, caller.ProjectID, model::Channel::DingTalk, a.AccessToken,
                                  std::chrono::seconds(a.ExpiresIn)));
  return a.AccessToken;
}

// Two steps: obtain a token, cached or new, then ask for the user id with it. A token failure ends
// the lookup before the mobile number is sent.
errors::Result<GetUserIDResponse> User::GetDingTalkUserIDByPhone(const Caller& caller, const std::string& mobile) {
  auto token = GetDingTalkAccessToken(caller);
  NB_TRY(token);
  auto ch = ChannelsOf(d_.Channels, d_.Keys);
  NB_TRY(ch);
  auto reply = (*ch)->Https->Get((*ch)->DingTalkBase, "/user/get_by_mobile", {{"access_token", *token}, {"mobile", mobile}});
  NB_TRY(reply);
  auto m = OutsideObject(reply->Body);
  NB_TRY(m);
  GetUserIDResponse out;
  errors::Result<void> r;
  if (!(r = Int(*m, "errcode", out.Errcode)) || !(r = Text(*m, "errmsg", out.Errmsg)) ||
      !(r = Int(*m, "contactType", out.ContactType)) || !(r = Text(*m, "userid", out.Userid)))
    return errors::Err(r.error());
  // A refusal becomes an error here, so a returned answer has an error code of 0 and callers need
  // not look at it again.
  if (out.Errcode != 0) return errors::Err(errors::New(out.Errmsg));
  return out;
}

// The same path as GetDingTalkAccessToken, with its own cache entry per project under the WechatEE
// channel.
errors::Result<std::string> User::GetWeChatEEAccessToken(const Caller& caller) {
  if (auto ch = ChannelsOf(d_.Channels, d_.Keys); !ch)
    return errors::Err(errors::Wrap400Err(ch.error(), kCodeChannelToken));
  auto cached = d_.Keys->ChannelToken(caller.Ctx, caller.ProjectID, model::Channel::WechatEE);
  if (cached) return *cached;
  auto t = GetWeChatEEAccessTokenRequest(caller);
  if (!t) return errors::Err(errors::Wrap400Err(t.error(), kCodeChannelToken));
  return t;
}

// Reads the answer's members directly instead of through Text and Int, so the messages differ from
// those of DingTalk: a wrong kind is reported as a missing member, not as a decoding error.
errors::Result<std::string> User::GetWeChatEEAccessTokenRequest(const Caller& caller) {
  auto ch = ChannelsOf(d_.Channels, d_.Keys);
  NB_TRY(ch);
  auto set = TypedSetting(*d_.SettingModel, caller);
  NB_TRY(set);
  std::string corp, secret;
  if (set->WechatEE) corp = set->WechatEE->Corpid, secret = set->WechatEE->Secret;
  auto reply = (*ch)->Https->Get((*ch)->WechatEEBase, "/cgi-bin/gettoken", {{"corpid", corp}, {"corpsecret", secret}});
  NB_TRY(reply);
  auto m = OutsideObject(reply->Body);
  NB_TRY(m);
  const json::Value* code = m->count("errcode") ? &m->at("errcode") : nullptr;
  // For example, code 40013 with the message "invalid" gives "错误代码:40013,错误消息:invalid". An absent
  // code, or one that is not a number, does not count as a refusal, and the token check below
  // decides.
  if (code && code->is_number() && std::trunc(code->get_number().value_or(0)) != 0) {
    const json::Value* msg = m->count("errmsg") ? &m->at("errmsg") : nullptr;
    return errors::Err(errors::New("错误代码:" + Plain(code) + ",错误消息:" + Plain(msg)));
  }
  const json::Value* token = m->count("access_token") ? &m->at("access_token") : nullptr;
  if (!token || !token->if_string()) return errors::Err(errors::New(kMsgNoAccessToken));
  const json::Value* expires = m->count("expires_in") ? &m->at("expires_in") : nullptr;
  // Unlike DingTalk there is no default lifetime: without a numeric "expires_in" the token is
  // neither stored nor returned.
  if (!expires || !expires->is_number()) return errors::Err(errors::New(kMsgNoExpiresIn));
  NB_TRY(d_.Keys->SetChannelToken(caller.Ctx, caller.ProjectID, model::Channel::WechatEE, *token->if_string(),
                                  std::chrono::seconds(static_cast<std::int64_t>(expires->get_number().value_or(0)))));
  return *token->if_string();
}

// Works like the DingTalk lookup, except that the mobile number travels in a JSON body while the
// token stays a request parameter.
errors::Result<GetWechatEEUserIDResponse> User::GetWechatEEUserIDByPhone(const Caller& caller,
                                                                        const std::string& mobile) {
  auto token = GetWeChatEEAccessToken(caller);
  NB_TRY(token);
  auto ch = ChannelsOf(d_.Channels, d_.Keys);
  NB_TRY(ch);
  auto body = json::Marshal(json::Value(json::Map{{"mobile", json::Value(mobile)}}));
  NB_TRY(body);
  auto reply = (*ch)->Https->Post((*ch)->WechatEEBase, "/cgi-bin/user/getuserid", {{"access_token", *token}}, *body);
  NB_TRY(reply);
  auto m = OutsideObject(reply->Body);
  NB_TRY(m);
  GetWechatEEUserIDResponse out;
  errors::Result<void> r;
  if (!(r = Int(*m, "errcode", out.Errcode)) || !(r = Text(*m, "errmsg", out.Errmsg)) ||
      !(r = Text(*m, "userid", out.Userid)))
    return errors::Err(r.error());
  if (out.Errcode != 0) return errors::Err(errors::New(out.Errmsg));
  return out;
}

}  // namespace nb::internal::app::bll
