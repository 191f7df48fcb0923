#pragma once
// HTTP handlers of users and applications: POST "/core/user" and
// "/core/app" (token required) and the first-start registration POST
// "/core/register/admin" (no token: the project's empty user table guards it).

#include <chrono>
#include <memory>
#include <utility>

#include "errors/errors.h"
#include "internal/app/bll/users/b_user.h"
#include "service/pkg/auth/auth.h"
#include "service/web/context.h"

namespace nb::internal::app::api {

class User {
 public:
  struct Deps {
    std::shared_ptr<service::pkg::auth::Auther> Auth;
    std::shared_ptr<bll::User> UserBll;
    std::chrono::seconds Timeout{};
  };
  // Refuses without Auth, UserBll.
  static errors::Result<std::shared_ptr<User>> New(Deps d);

  // POST /core/user: {"InsertedID": id}; for an application (type "app")
  // also its generated "appKey" and "appSecret", shown this once.
  void Create(service::web::Context& c);
  // POST /core/app: as Create with type "app".
  void CreateApp(service::web::Context& c);
  // POST /core/register/admin: the login result; header "token".
  void RegisterAdmin(service::web::Context& c);
  // PATCH and PUT /core/user/:id and /core/app/:id: {"status":"OK"}.
  void Update(service::web::Context& c);
  void Replace(service::web::Context& c);
  // DELETE /core/user/:id and /core/app/:id: {"status":"OK"}.
  void Delete(service::web::Context& c);
  // POST /core/user/changepwd: the JSON text "传入参数中旧密码正确".
  void UpdateCurrentUserPassword(service::web::Context& c);
  // GET /core/user/:id and /core/app/:id: the user as the caller may see it.
  void Get(service::web::Context& c);
  // GET /core/user (filter "type" null) and /core/app (filter "type"
  // "app"): the visible users; the total in header "count".
  void Query(service::web::Context& c);
  void QueryApp(service::web::Context& c);

 private:
  void create(service::web::Context& c, bool app);
  void change(service::web::Context& c, bool whole);
  void query(service::web::Context& c, bool app);
  explicit User(Deps d) : d_(std::move(d)) {}
  Deps d_;
};

}  // namespace nb::internal::app::api
