#pragma once
// HTTP handlers of login and tokens under "/core/auth" and the credential
// check POST "/core/user/check".

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "errors/errors.h"
#include "internal/app/bll/users/b_auth.h"
#include "service/pkg/auth/auth.h"
#include "service/web/context.h"

namespace nb::internal::app::api {

class Auth {
 public:
  struct Deps {
    std::shared_ptr<service::pkg::auth::Auther> Token;
    std::shared_ptr<bll::Auth> AuthBll;
    std::chrono::seconds Timeout{};
  };
  // Refuses without Token, AuthBll.
  static errors::Result<std::shared_ptr<Auth>> New(Deps d);

  // POST /core/auth/login: the login result; header "token".
  void Login(service::web::Context& c);
  // POST /core/user/check: the user record of the name and password,
  // without its password.
  void Check(service::web::Context& c);
  // GET /core/auth/captcha: {"data": image}; sets "sessionCaptchaId".
  void GenerateCaptcha(service::web::Context& c);
  // GET /core/auth/token?appkey=&appsecret=: the application's token.
  void GetAppToken(service::web::Context& c);
  // POST /core/auth/login/refresh-token: a new token of the caller.
  void RefreshToken(service::web::Context& c);
  // GET /core/auth/logout: {"status":"OK"}; the token is destroyed.
  void Logout(service::web::Context& c);
  // GET /core/auth/user: the caller's permission context; 204 while the
  // project has no users.
  void GetCurrentUserInfo(service::web::Context& c);

  // POST /core/auth/shareDashboard/:id and /core/auth/share/:id: the share
  // reply; header "token" carries its "token".
  void ShareDashboardByID(service::web::Context& c);
  void ShareByID(service::web::Context& c);
  // PUT /core/auth/user: the caller's changed permission context.
  void ModifyCurrentUserInfo(service::web::Context& c);
  // GET /core/auth/login/dashboard (no token): the login-page settings.
  void LoginDashboard(service::web::Context& c);
  // GET /core/auth/tag (no token): the project's data-point totals.
  void GetModelNodeTagSum(service::web::Context& c);

 private:
  explicit Auth(Deps d) : d_(std::move(d)) {}
  // What a credential check goes on with once its password's verify has
  // ended: the verified user, or why not.
  using Verified = std::function<void(service::web::Context&, const bll::Caller&, const bll::LoginClient&,
                                      errors::Result<service::entitys::User>)>;
  // Checks the credentials of body and runs then, holding no request worker
  // while the password is verified.
  void verifyThen(service::web::Context& c, const bll::Caller& caller, const bll::LoginClient& client,
                  const json::Map& body, Verified then);
  Deps d_;
};

// The client side of a request as the login logic reads it.
bll::LoginClient ClientOf(const service::web::Request& r);

}  // namespace nb::internal::app::api
