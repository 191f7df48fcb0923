#pragma once
// HTTP handlers of roles ("/core/role"). Each opens the request scope (a
// missing or invalid token is refused), reads its inputs, calls one role
// operation and answers through the common envelope.

#include <chrono>
#include <memory>
#include <utility>

#include "errors/errors.h"
#include "internal/app/bll/b_role.h"
#include "service/pkg/auth/auth.h"
#include "service/web/context.h"

namespace nb::internal::app::api {

class Role {
 public:
  struct Deps {
    std::shared_ptr<service::pkg::auth::Auther> Auth;
    std::shared_ptr<bll::Role> RoleBll;
    std::chrono::seconds Timeout{};  // the server's limit per request (0: none)
  };
  // Refuses without Auth, RoleBll.
  static errors::Result<std::shared_ptr<Role>> New(Deps d);

  // GET /core/role: the list, the total in header "count".
  void Query(service::web::Context& c);
  // GET /core/role/:id: the role, {} when the caller may not see it.
  void Get(service::web::Context& c);
  // POST /core/role: {"InsertedID": id}.
  void Create(service::web::Context& c);
  // PATCH /core/role/:id (dotted keys set nested members): {"status": "OK"}.
  void Update(service::web::Context& c);
  // PUT /core/role/:id: {"status": "OK"}.
  void Replace(service::web::Context& c);
  // DELETE /core/role/:id: {"status": "OK"}.
  void Delete(service::web::Context& c);
  // GET /core/role/admin/check: {"data": bool}.
  void AdminRoleCheck(service::web::Context& c);

 private:
  explicit Role(Deps d) : d_(std::move(d)) {}
  Deps d_;
};

}  // namespace nb::internal::app::api
