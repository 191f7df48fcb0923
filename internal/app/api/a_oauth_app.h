#pragma once
// HTTP handlers of the OAuth application registrations under
// "/core/oauthApp": every route needs a token. Reads answer the client
// secret masked; the write that issues credentials answers them once.

#include <chrono>
#include <memory>
#include <utility>

#include "errors/errors.h"
#include "internal/app/bll/b_oauth_app.h"
#include "service/pkg/auth/auth.h"
#include "service/web/context.h"

namespace nb::internal::app::api {

class OauthApp {
 public:
  struct Deps {
    std::shared_ptr<service::pkg::auth::Auther> Auth;
    std::shared_ptr<bll::OauthApp> OauthAppBll;
    std::chrono::seconds Timeout{};
  };
  // Refuses without Auth, OauthAppBll.
  static errors::Result<std::shared_ptr<OauthApp>> New(Deps d);

  void Create(service::web::Context& c);   // POST: {"InsertedID", "clientid", "clientsecret"}
  void Delete(service::web::Context& c);   // DELETE /:id
  void Update(service::web::Context& c);   // PATCH /:id
  void Replace(service::web::Context& c);  // PUT /:id: {"status", "clientid", "clientsecret"}
  void Get(service::web::Context& c);      // GET /:id
  void Query(service::web::Context& c);    // GET: the list, the total in header "count"

 private:
  explicit OauthApp(Deps d) : d_(std::move(d)) {}
  Deps d_;
};

}  // namespace nb::internal::app::api
