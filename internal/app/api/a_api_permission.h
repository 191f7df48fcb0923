#pragma once
// HTTP handlers of refused API call records ("/core/apipermission"). Every
// route needs a valid token.

#include <chrono>
#include <memory>
#include <utility>

#include "internal/app/bll/b_api_permission.h"
#include "service/pkg/auth/auth.h"
#include "service/web/context.h"

namespace nb::internal::app::api {

class APIPermission {
 public:
  APIPermission(std::shared_ptr<service::pkg::auth::Auther> auth, std::shared_ptr<bll::APIPermission> bll,
                std::chrono::seconds timeout = {})
      : Auth(std::move(auth)), APIPermissionBll(std::move(bll)), Timeout(timeout) {}

  void Create(service::web::Context& c);   // POST: {"InsertedID": id}
  void Delete(service::web::Context& c);   // DELETE :id: {"status": "OK"}
  void Update(service::web::Context& c);   // PATCH :id (dotted keys nested): {"status": "OK"}
  void Replace(service::web::Context& c);  // PUT :id: {"status": "OK"}
  void Get(service::web::Context& c);      // GET :id: the record
  void Query(service::web::Context& c);    // GET: the list, the total in header "count"

  std::shared_ptr<service::pkg::auth::Auther> Auth;
  std::shared_ptr<bll::APIPermission> APIPermissionBll;
  std::chrono::seconds Timeout;
};

}  // namespace nb::internal::app::api
