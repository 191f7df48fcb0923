/*
 * Hands the requests of the official account and the SMS templates to their logic objects. The two
 * callback handlers act for an anonymous caller and go no further unless the signature in the
 * query is accepted. The other handlers open a Scope first, which verifies the token, and pass its
 * caller on. Each handler stops at the first error and replies with it.
 */
#include "internal/app/api/a_wechat.h"

#include "internal/app/api/scope.h"
#include "internal/app/module/require.h"
#include "service/web/reply/reply.h"

namespace nb::internal::app::api {

// The check comes before construction, so the handlers can dereference Auth and WeChatBll without
// testing them. The constructor is private, hence new instead of make_shared.
errors::Result<std::shared_ptr<WeChat>> WeChat::New(Deps d) {
  NB_TRY(module::Check("api::WeChat", {module::Required("Auth", d.Auth), module::Required("WeChatBll", d.WeChatBll)}));
  return std::shared_ptr<WeChat>(new WeChat(std::move(d)));
}

errors::Result<std::shared_ptr<Sms>> Sms::New(Deps d) {
  NB_TRY(module::Check("api::Sms", {module::Required("Auth", d.Auth), module::Required("SmsBll", d.SmsBll)}));
  return std::shared_ptr<Sms>(new Sms(std::move(d)));
}

namespace reply = service::web::reply;
using service::web::Context;

void WeChat::ProcessSignature(Context& c) {
  const std::string echostr = c.req.Query("echostr");
  if (auto r = d_.WeChatBll->ProcessSignature(Scope::Anonymous(c, d_.Timeout), c.req.Query("timestamp"),
                                              c.req.Query("nonce"), c.req.Query("signature"), &echostr);
      !r)
    return reply::ResError(c, r.error());
  // Written by hand because WeChat expects echostr back exactly as sent; a JSON reply would put
  // quotes around it.
  c.res.status = 200;
  c.res.headers.Set("Content-Type", "text/plain; charset=utf-8");
  c.res.body = echostr;
  c.res.written = true;
  c.Abort();
}

void WeChat::ProcessEvent(Context& c) {
  auto caller = Scope::Anonymous(c, d_.Timeout);
  // The signature first: nothing of an unsigned request is read.
  if (auto r = d_.WeChatBll->ProcessSignature(caller, c.req.Query("timestamp"), c.req.Query("nonce"),
                                              c.req.Query("signature"), nullptr);
      !r)
    return reply::ResError(c, r.error());
  // A body of 65536 bytes still passes, one of 65537 is refused before the parser sees it.
  if (c.req.body.size() > kWechatMaxBody)
    return reply::ResError(c, errors::New400Response(bll::kCodeWechatSignature, "微信事件的请求体超过%d字节",
                                                     static_cast<std::int64_t>(kWechatMaxBody)));
  auto event = bll::ParseSubscribeEvent(c.req.body);
  if (!event) return reply::ResError(c, event.error());
  if (auto r = d_.WeChatBll->ProcessEvent(caller, *event); !r) return reply::ResError(c, r.error());
  // The body is an empty JSON string, that is, two quote characters.
  reply::WriteJSONText(c, 200, "\"\"");
}

void WeChat::GenerateQRCodeWithUserID(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  // The user comes from the verified token and not from a request parameter, so callers get a code
  // only for their own account.
  auto r = d_.WeChatBll->GenerateQRCodeWithUserID(s->Caller(), s->Caller().UserID);
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, *r);
}

void WeChat::GetTemplate(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto r = d_.WeChatBll->GetTemplate(s->Caller());
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, *r);
}

void Sms::GetTemplate(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto r = d_.SmsBll->GetTemplate(s->Caller());
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, *r);
}

}  // namespace nb::internal::app::api
