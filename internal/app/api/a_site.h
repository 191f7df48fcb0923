#pragma once
// HTTP handlers of sites under "/core/site" and of dashboard versions under
// "/core/dashboardVersion". Site reads answer without a token; every other
// route verifies it.

#include <chrono>
#include <memory>
#include <utility>

#include "internal/app/bll/b_dashboard_draft.h"
#include "internal/app/bll/b_site.h"
#include "service/pkg/auth/auth.h"
#include "service/web/context.h"

namespace nb::internal::app::api {

class Site {
 public:
  Site(std::shared_ptr<service::pkg::auth::Auther> auth, std::shared_ptr<bll::Site> bll,
       std::chrono::seconds timeout = {})
      : Auth(std::move(auth)), SiteBll(std::move(bll)), Timeout(timeout) {}

  void Query(service::web::Context& c);    // GET: the list, the total in header "count"
  void Get(service::web::Context& c);      // GET :id
  void Create(service::web::Context& c);   // POST: {"InsertedID": id}
  void Update(service::web::Context& c);   // PATCH :id (dotted keys folded)
  void Replace(service::web::Context& c);  // PUT :id
  void Delete(service::web::Context& c);   // DELETE :id

  std::shared_ptr<service::pkg::auth::Auther> Auth;
  std::shared_ptr<bll::Site> SiteBll;
  std::chrono::seconds Timeout;
};

class DashboardDraft {
 public:
  DashboardDraft(std::shared_ptr<service::pkg::auth::Auther> auth, std::shared_ptr<bll::DashboardDraft> bll,
                 std::chrono::seconds timeout = {})
      : Auth(std::move(auth)), DraftBll(std::move(bll)), Timeout(timeout) {}

  void Query(service::web::Context& c);    // GET: the list, the total in header "count"
  void Get(service::web::Context& c);      // GET :id
  void Create(service::web::Context& c);   // POST: {"InsertedID": id}
  void Update(service::web::Context& c);   // PATCH :id (dotted keys folded)
  void Replace(service::web::Context& c);  // PUT :id
  void Delete(service::web::Context& c);   // DELETE :id

  std::shared_ptr<service::pkg::auth::Auther> Auth;
  std::shared_ptr<bll::DashboardDraft> DraftBll;
  std::chrono::seconds Timeout;
};

}  // namespace nb::internal::app::api
