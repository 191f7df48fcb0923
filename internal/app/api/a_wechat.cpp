#include "internal/app/api/a_wechat.h"

#include "internal/app/api/scope.h"
#include "service/web/reply/reply.h"

namespace nb::internal::app::api {

namespace reply = service::web::reply;
using service::web::Context;

void WeChat::ProcessSignature(Context& c) {
  const std::string echostr = c.req.Query("echostr");
  if (auto r = WeChatBll->ProcessSignature(Scope::Anonymous(c, Timeout), c.req.Query("timestamp"), c.req.Query("nonce"),
                                           c.req.Query("signature"), &echostr);
      !r)
    return reply::ResError(c, r.error());
  c.res.status = 200;
  c.res.headers.Set("Content-Type", "text/plain; charset=utf-8");
  c.res.body = echostr;
  c.res.written = true;
  c.Abort();
}

void WeChat::ProcessEvent(Context& c) {
  auto caller = Scope::Anonymous(c, Timeout);
  // The signature first: nothing of an unsigned request is read.
  if (auto r = WeChatBll->ProcessSignature(caller, c.req.Query("timestamp"), c.req.Query("nonce"),
                                           c.req.Query("signature"), nullptr);
      !r)
    return reply::ResError(c, r.error());
  if (c.req.body.size() > kWechatMaxBody)
    return reply::ResError(c, errors::New400Response(bll::kCodeWechatSignature, "微信事件的请求体超过%d字节",
                                                     static_cast<std::int64_t>(kWechatMaxBody)));
  auto event = bll::ParseSubscribeEvent(c.req.body);
  if (!event) return reply::ResError(c, event.error());
  if (auto r = WeChatBll->ProcessEvent(caller, *event); !r) return reply::ResError(c, r.error());
  reply::WriteJSONText(c, 200, "\"\"");
}

void WeChat::GenerateQRCodeWithUserID(Context& c) {
  auto s = Scope::Open(c, *Auth, Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto r = WeChatBll->GenerateQRCodeWithUserID(s->Caller(), s->Caller().UserID);
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, *r);
}

void WeChat::GetTemplate(Context& c) {
  auto s = Scope::Open(c, *Auth, Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto r = WeChatBll->GetTemplate(s->Caller());
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, *r);
}

void Sms::GetTemplate(Context& c) {
  auto s = Scope::Open(c, *Auth, Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto r = SmsBll->GetTemplate(s->Caller());
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, *r);
}

}  // namespace nb::internal::app::api
