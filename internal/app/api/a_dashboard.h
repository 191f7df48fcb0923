#pragma once
// HTTP handlers of dashboards under "/core/dashboard". Every route verifies
// the caller's token; a read by a verified service call with
// "Request-Token: none" skips the dashboard check.

#include <chrono>
#include <memory>
#include <utility>

#include "errors/errors.h"
#include "internal/app/bll/dashboards/b_dashboard.h"
#include "service/pkg/auth/auth.h"
#include "service/web/context.h"

namespace nb::internal::app::api {

class Dashboard {
 public:
  struct Deps {
    std::shared_ptr<service::pkg::auth::Auther> Auth;
    std::shared_ptr<bll::Dashboard> DashboardBll;
    std::chrono::seconds Timeout{};
  };
  // Refuses without Auth, DashboardBll.
  static errors::Result<std::shared_ptr<Dashboard>> New(Deps d);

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

 private:
  explicit Dashboard(Deps d) : d_(std::move(d)) {}
  Deps d_;
};

}  // namespace nb::internal::app::api
