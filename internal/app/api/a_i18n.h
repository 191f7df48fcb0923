#pragma once
// HTTP handlers of the language packs under "/core/i18n": writes need a
// token, reads answer anyone.

#include <chrono>
#include <memory>
#include <utility>

#include "errors/errors.h"
#include "internal/app/bll/b_i18n.h"
#include "service/pkg/auth/auth.h"
#include "service/web/context.h"

namespace nb::internal::app::api {

class I18N {
 public:
  struct Deps {
    std::shared_ptr<service::pkg::auth::Auther> Auth;
    std::shared_ptr<bll::I18N> I18NBll;
    std::chrono::seconds Timeout{};
  };
  // Refuses without Auth, I18NBll.
  static errors::Result<std::shared_ptr<I18N>> New(Deps d);

  void Create(service::web::Context& c);   // POST: {"InsertedID": id}
  void Delete(service::web::Context& c);   // DELETE /:id
  void Update(service::web::Context& c);   // PATCH /:id; dotted keys reach nested members
  void Replace(service::web::Context& c);  // PUT /:id
  void Get(service::web::Context& c);      // GET /:id
  void Query(service::web::Context& c);    // GET: the list, the total in header "count"

 private:
  explicit I18N(Deps d) : d_(std::move(d)) {}
  Deps d_;
};

}  // namespace nb::internal::app::api
