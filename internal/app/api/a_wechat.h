#pragma once
// HTTP handlers of the official account under "/core/wechat" and of the SMS
// templates under "/core/sms". The token middleware skips both groups: the
// callback is judged by WeChat's signature, the other routes verify the
// token themselves.

#include <chrono>
#include <memory>
#include <utility>

#include "internal/app/bll/b_sms.h"
#include "internal/app/bll/b_wechat.h"
#include "service/pkg/auth/auth.h"
#include "service/web/context.h"

namespace nb::internal::app::api {

// The largest callback body read.
inline constexpr std::size_t kWechatMaxBody = 64 * 1024;

class WeChat {
 public:
  WeChat(std::shared_ptr<service::pkg::auth::Auther> auth, std::shared_ptr<bll::WeChat> bll,
         std::chrono::seconds timeout = {})
      : Auth(std::move(auth)), WeChatBll(std::move(bll)), Timeout(timeout) {}

  void ProcessEvent(service::web::Context& c);              // POST: the scan event; answers ""
  void ProcessSignature(service::web::Context& c);          // GET: URL verification; answers echostr
  void GenerateQRCodeWithUserID(service::web::Context& c);  // POST /qrcode
  void GetTemplate(service::web::Context& c);               // GET /template

  std::shared_ptr<service::pkg::auth::Auther> Auth;
  std::shared_ptr<bll::WeChat> WeChatBll;
  std::chrono::seconds Timeout;
};

class Sms {
 public:
  Sms(std::shared_ptr<service::pkg::auth::Auther> auth, std::shared_ptr<bll::Sms> bll,
      std::chrono::seconds timeout = {})
      : Auth(std::move(auth)), SmsBll(std::move(bll)), Timeout(timeout) {}

  void GetTemplate(service::web::Context& c);  // GET /template

  std::shared_ptr<service::pkg::auth::Auther> Auth;
  std::shared_ptr<bll::Sms> SmsBll;
  std::chrono::seconds Timeout;
};

}  // namespace nb::internal::app::api
