#pragma once
// HTTP handlers of the language packs under "/core/i18n": writes need a
// token, reads answer anyone.

#include <chrono>
#include <memory>
#include <utility>

#include "internal/app/bll/b_i18n.h"
#include "service/pkg/auth/auth.h"
#include "service/web/context.h"

namespace nb::internal::app::api {

class I18N {
 public:
  I18N(std::shared_ptr<service::pkg::auth::Auther> auth, std::shared_ptr<bll::I18N> bll,
       std::chrono::seconds timeout = {})
      : Auth(std::move(auth)), I18NBll(std::move(bll)), Timeout(timeout) {}

  void Create(service::web::Context& c);   // POST: {"InsertedID": id}
  void Delete(service::web::Context& c);   // DELETE /:id
  void Update(service::web::Context& c);   // PATCH /:id; dotted keys reach nested members
  void Replace(service::web::Context& c);  // PUT /:id
  void Get(service::web::Context& c);      // GET /:id
  void Query(service::web::Context& c);    // GET: the list, the total in header "count"

  std::shared_ptr<service::pkg::auth::Auther> Auth;
  std::shared_ptr<bll::I18N> I18NBll;
  std::chrono::seconds Timeout;
};

}  // namespace nb::internal::app::api
