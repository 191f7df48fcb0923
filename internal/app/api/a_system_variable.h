#pragma once
// HTTP handlers of system variables under "/core/systemVariable". Every
// route verifies the token itself; numbers of a request body count as
// decimals, so the integer forms of a boolean are refused here.

#include <chrono>
#include <memory>
#include <utility>

#include "errors/errors.h"
#include "internal/app/bll/b_system_variable.h"
#include "service/pkg/auth/auth.h"
#include "service/web/context.h"

namespace nb::internal::app::api {

class SystemVariable {
 public:
  struct Deps {
    std::shared_ptr<service::pkg::auth::Auther> Auth;
    std::shared_ptr<bll::SystemVariable> SystemVariableBll;
    std::chrono::seconds Timeout{};
  };
  // Refuses without Auth, SystemVariableBll.
  static errors::Result<std::shared_ptr<SystemVariable>> New(Deps d);

  void Query(service::web::Context& c);    // GET: the list, the total in header "count"; "format" "xls": a workbook
  void Get(service::web::Context& c);      // GET :id: the variable ({} when unknown)
  void Create(service::web::Context& c);   // POST: {"InsertedID": id}
  void Update(service::web::Context& c);   // PATCH :id (dotted keys merged)
  void Replace(service::web::Context& c);  // PUT :id
  void Delete(service::web::Context& c);   // DELETE :id
  void ImportExcel(service::web::Context& c);  // POST import/excel/:notSkip, form file "file"
  void UpdateExcel(service::web::Context& c);  // POST update/excel, form file "file"
  void ImportTemplate(service::web::Context& c);  // GET import/excel/template
  void UpdateTemplate(service::web::Context& c);  // GET update/excel/template

 private:
  explicit SystemVariable(Deps d) : d_(std::move(d)) {}
  Deps d_;
};

}  // namespace nb::internal::app::api
