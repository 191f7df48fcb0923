#pragma once
// HTTP handlers of users' saved components under "/core/component". Every
// route verifies the token: reads answer the caller's own components, and
// writes touch only those.

#include <chrono>
#include <memory>
#include <utility>

#include "errors/errors.h"
#include "internal/app/bll/dashboards/b_component.h"
#include "service/pkg/auth/auth.h"
#include "service/web/context.h"

namespace nb::internal::app::api {

class Component {
 public:
  struct Deps {
    std::shared_ptr<service::pkg::auth::Auther> Auth;
    std::shared_ptr<bll::Component> ComponentBll;
    std::chrono::seconds Timeout{};
  };
  // Refuses without Auth, ComponentBll.
  static errors::Result<std::shared_ptr<Component>> New(Deps d);

  void Query(service::web::Context& c);    // GET: the list, the total in header "count"
  void Get(service::web::Context& c);      // GET :id
  void Create(service::web::Context& c);   // POST: {"InsertedID": id}
  void Update(service::web::Context& c);   // PATCH :id (dotted keys folded)
  void Replace(service::web::Context& c);  // PUT :id
  void Delete(service::web::Context& c);   // DELETE :id
  // POST offlineImport?name=&password= with the package as form file "file":
  // the installed component's document.
  void OfflineImport(service::web::Context& c);
  // POST export: the package, streamed as it is made.
  void Export(service::web::Context& c);
  // POST save: the saved folder's document.
  void SaveData(service::web::Context& c);
  // POST onlineImport {"url","id","password"}: the installed component's document.
  void OnlineImport(service::web::Context& c);

 private:
  explicit Component(Deps d) : d_(std::move(d)) {}
  Deps d_;
};

}  // namespace nb::internal::app::api
