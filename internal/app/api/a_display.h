#pragma once
// HTTP handlers of the display resources under "/core/style",
// "/core/theme", "/core/resourceType" and "/core/scriptSetting". Reads
// answer without a token; every write verifies it first.

#include <chrono>
#include <memory>
#include <utility>

#include "errors/errors.h"
#include "internal/app/bll/b_display.h"
#include "service/pkg/auth/auth.h"
#include "service/web/context.h"

namespace nb::internal::app::api {

// Logic is one of the bll display kinds; fold: a PATCH body has its dotted
// keys folded into nested members (themes, script settings).
template <class Logic>
class DisplayRoutes {
 public:
  struct Deps {
    std::shared_ptr<service::pkg::auth::Auther> Auth;
    std::shared_ptr<Logic> Bll;
    bool Fold{};
    std::chrono::seconds Timeout{};
  };
  // Refuses without Auth, Bll.
  static errors::Result<std::shared_ptr<DisplayRoutes>> New(Deps d);

  void Query(service::web::Context& c);    // GET: the list, the total in header "count"
  void Get(service::web::Context& c);      // GET :id
  void Create(service::web::Context& c);   // POST: {"InsertedID": id}
  void Update(service::web::Context& c);   // PATCH :id
  void Replace(service::web::Context& c);  // PUT :id
  void Delete(service::web::Context& c);   // DELETE :id

 private:
  explicit DisplayRoutes(Deps d) : d_(std::move(d)) {}
  Deps d_;
};

}  // namespace nb::internal::app::api
