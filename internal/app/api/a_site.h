#pragma once
// HTTP handlers of sites under "/core/site" and of dashboard versions under
// "/core/dashboardVersion". Site reads answer without a token; every other
// route verifies it.

#include <chrono>
#include <memory>
#include <utility>

#include "errors/errors.h"
#include "internal/app/bll/dashboards/b_dashboard_draft.h"
#include "internal/app/bll/dashboards/b_site.h"
#include "service/pkg/auth/auth.h"
#include "service/web/context.h"

namespace nb::internal::app::api {

class Site {
 public:
  struct Deps {
    std::shared_ptr<service::pkg::auth::Auther> Auth;
    std::shared_ptr<bll::Site> SiteBll;
    std::chrono::seconds Timeout{};
  };
  // Refuses without Auth, SiteBll.
  static errors::Result<std::shared_ptr<Site>> New(Deps d);

  void Query(service::web::Context& c);    // GET: the list, the total in header "count"
  void Get(service::web::Context& c);      // GET :id
  void Create(service::web::Context& c);   // POST: {"InsertedID": id}
  void Update(service::web::Context& c);   // PATCH :id (dotted keys folded)
  void Replace(service::web::Context& c);  // PUT :id
  void Delete(service::web::Context& c);   // DELETE :id

 private:
  explicit Site(Deps d) : d_(std::move(d)) {}
  Deps d_;
};

class DashboardDraft {
 public:
  struct Deps {
    std::shared_ptr<service::pkg::auth::Auther> Auth;
    std::shared_ptr<bll::DashboardDraft> DraftBll;
    std::chrono::seconds Timeout{};
  };
  // Refuses without Auth, DraftBll.
  static errors::Result<std::shared_ptr<DashboardDraft>> New(Deps d);

  void Query(service::web::Context& c);    // GET: the list, the total in header "count"
  void Get(service::web::Context& c);      // GET :id
  void Create(service::web::Context& c);   // POST: {"InsertedID": id}
  void Update(service::web::Context& c);   // PATCH :id (dotted keys folded)
  void Replace(service::web::Context& c);  // PUT :id
  void Delete(service::web::Context& c);   // DELETE :id

 private:
  explicit DashboardDraft(Deps d) : d_(std::move(d)) {}
  Deps d_;
};

}  // namespace nb::internal::app::api
