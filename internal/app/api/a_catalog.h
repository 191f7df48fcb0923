#pragma once
// HTTP handlers of the catalog tree under "/core/catalog". Lists and single
// reads answer without a token; every write verifies it.

#include <chrono>
#include <memory>
#include <utility>

#include "errors/errors.h"
#include "internal/app/bll/b_catalog.h"
#include "service/pkg/auth/auth.h"
#include "service/web/context.h"

namespace nb::internal::app::api {

class Catalog {
 public:
  struct Deps {
    std::shared_ptr<service::pkg::auth::Auther> Auth;
    std::shared_ptr<bll::Catalog> CatalogBll;
    std::chrono::seconds Timeout{};
  };
  // Refuses without Auth, CatalogBll.
  static errors::Result<std::shared_ptr<Catalog>> New(Deps d);

  void Query(service::web::Context& c);    // GET: the list, the total in header "count"
  void Get(service::web::Context& c);      // GET :id
  void Create(service::web::Context& c);   // POST: {"InsertedID": id}
  void Update(service::web::Context& c);   // PATCH :id (dotted keys folded)
  void Replace(service::web::Context& c);  // PUT :id
  void Delete(service::web::Context& c);   // DELETE :id?cascade=: {"ids": [...]}

 private:
  explicit Catalog(Deps d) : d_(std::move(d)) {}
  Deps d_;
};

}  // namespace nb::internal::app::api
