#pragma once
// HTTP handlers of dashboards under "/core/dashboard". Every route verifies
// the caller's token; a read by a verified service call with
// "Request-Token: none" skips the dashboard check.

#include <chrono>
#include <memory>
#include <utility>

#include "internal/app/bll/b_dashboard.h"
#include "service/pkg/auth/auth.h"
#include "service/web/context.h"

namespace nb::internal::app::api {

class Dashboard {
 public:
  Dashboard(std::shared_ptr<service::pkg::auth::Auther> auth, std::shared_ptr<bll::Dashboard> bll,
            std::chrono::seconds timeout = {})
      : Auth(std::move(auth)), DashboardBll(std::move(bll)), Timeout(timeout) {}

  void Query(service::web::Context& c);    // GET: the list, the total in header "count"
  void Create(service::web::Context& c);   // POST: {"InsertedID": id}
  void Get(service::web::Context& c);      // GET :id
  void Update(service::web::Context& c);   // PATCH :id (dotted keys folded)
  void Replace(service::web::Context& c);  // PUT :id
  void Delete(service::web::Context& c);   // DELETE :id
  void Copy(service::web::Context& c);     // POST :id: the copy
  // GET export/:id?password=: the package, streamed as it is made.
  void Export(service::web::Context& c);
  // POST offlineImport?password= with the package as form file "file": its record.
  void OfflineImport(service::web::Context& c);
  // POST onlineImport {"url","id","password"}: the fetched package's record.
  void OnlineImport(service::web::Context& c);

  std::shared_ptr<service::pkg::auth::Auther> Auth;
  std::shared_ptr<bll::Dashboard> DashboardBll;
  std::chrono::seconds Timeout;
};

}  // namespace nb::internal::app::api
