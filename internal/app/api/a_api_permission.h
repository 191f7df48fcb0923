#pragma once
// HTTP handlers of refused API call records ("/core/apipermission"). Every
// route needs a valid token.

#include <chrono>
#include <memory>
#include <utility>

#include "errors/errors.h"
#include "internal/app/bll/b_api_permission.h"
#include "service/pkg/auth/auth.h"
#include "service/web/context.h"

namespace nb::internal::app::api {

class APIPermission {
 public:
  struct Deps {
    std::shared_ptr<service::pkg::auth::Auther> Auth;
    std::shared_ptr<bll::APIPermission> APIPermissionBll;
    std::chrono::seconds Timeout{};
  };
  // Refuses without Auth, APIPermissionBll.
  static errors::Result<std::shared_ptr<APIPermission>> New(Deps d);

  void Create(service::web::Context& c);   // POST: {"InsertedID": id}
  void Delete(service::web::Context& c);   // DELETE :id: {"status": "OK"}
  void Update(service::web::Context& c);   // PATCH :id (dotted keys nested): {"status": "OK"}
  void Replace(service::web::Context& c);  // PUT :id: {"status": "OK"}
  void Get(service::web::Context& c);      // GET :id: the record
  void Query(service::web::Context& c);    // GET: the list, the total in header "count"

 private:
  explicit APIPermission(Deps d) : d_(std::move(d)) {}
  Deps d_;
};

}  // namespace nb::internal::app::api
