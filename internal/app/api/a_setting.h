#pragma once
// HTTP handlers of the project setting under "/core/setting". The token
// middleware skips this group: the writes verify the token themselves, the
// read runs anonymously without a usable token.

#include <chrono>
#include <memory>
#include <utility>

#include "errors/errors.h"
#include "internal/app/bll/b_setting.h"
#include "service/pkg/auth/auth.h"
#include "service/web/context.h"

namespace nb::internal::app::api {

class Setting {
 public:
  struct Deps {
    std::shared_ptr<service::pkg::auth::Auther> Auth;
    std::shared_ptr<bll::Setting> SettingBll;
    std::chrono::seconds Timeout{};
  };
  // Refuses without Auth, SettingBll.
  static errors::Result<std::shared_ptr<Setting>> New(Deps d);

  // PUT /core/setting: {"InsertedID": the stored id}.
  void Create(service::web::Context& c);
  // PATCH /core/setting: {"status": "OK"}; dotted keys also reach nested members.
  void Update(service::web::Context& c);
  // GET /core/setting: the record, the count in header "count".
  void Query(service::web::Context& c);

 private:
  explicit Setting(Deps d) : d_(std::move(d)) {}
  Deps d_;
};

}  // namespace nb::internal::app::api
