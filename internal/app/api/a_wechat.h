#pragma once
// HTTP handlers of the official account under "/core/wechat" and of the SMS
// templates under "/core/sms". The token middleware skips both groups: the
// callback is judged by WeChat's signature, the other routes verify the
// token themselves.

#include <chrono>
#include <memory>
#include <utility>

#include "errors/errors.h"
#include "internal/app/bll/b_sms.h"
#include "internal/app/bll/b_wechat.h"
#include "service/pkg/auth/auth.h"
#include "service/web/context.h"

namespace nb::internal::app::api {

// The largest callback body read.
inline constexpr std::size_t kWechatMaxBody = 64 * 1024;

class WeChat {
 public:
  struct Deps {
    std::shared_ptr<service::pkg::auth::Auther> Auth;
    std::shared_ptr<bll::WeChat> WeChatBll;
    std::chrono::seconds Timeout{};
  };
  // Refuses without Auth, WeChatBll.
  static errors::Result<std::shared_ptr<WeChat>> New(Deps d);

  void ProcessEvent(service::web::Context& c);              // POST: the scan event; answers ""
  void ProcessSignature(service::web::Context& c);          // GET: URL verification; answers echostr
  void GenerateQRCodeWithUserID(service::web::Context& c);  // POST /qrcode
  void GetTemplate(service::web::Context& c);               // GET /template

 private:
  explicit WeChat(Deps d) : d_(std::move(d)) {}
  Deps d_;
};

class Sms {
 public:
  struct Deps {
    std::shared_ptr<service::pkg::auth::Auther> Auth;
    std::shared_ptr<bll::Sms> SmsBll;
    std::chrono::seconds Timeout{};
  };
  // Refuses without Auth, SmsBll.
  static errors::Result<std::shared_ptr<Sms>> New(Deps d);

  void GetTemplate(service::web::Context& c);  // GET /template

 private:
  explicit Sms(Deps d) : d_(std::move(d)) {}
  Deps d_;
};

}  // namespace nb::internal::app::api
