#pragma once
// HTTP handlers of departments ("/core/department"): list, read, create,
// update or renumber (PATCH), replace, delete with an heir, and the tree walk.
// Each opens the request scope (the token), reads its input, calls one
// business operation and answers through the common envelope.

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "errors/errors.h"
#include "internal/app/bll/b_dept.h"
#include "service/pkg/auth/auth.h"
#include "service/web/context.h"

namespace nb::internal::app::api {

class Dept {
 public:
  struct Deps {
    std::shared_ptr<service::pkg::auth::Auther> Auth;
    std::shared_ptr<bll::Dept> DeptBll;
    std::chrono::seconds Timeout{};  // the server's limit per request (0: none)
  };
  // Refuses without Auth, DeptBll.
  static errors::Result<std::shared_ptr<Dept>> New(Deps d);

  // GET /core/department?query=...: the documents, header "count".
  void Query(service::web::Context& c);
  // GET /core/department/:id.
  void Get(service::web::Context& c);
  // POST /core/department: {"InsertedID": id}.
  void Create(service::web::Context& c);
  // PATCH /core/department/*id: Change or Update.
  void GetHandler(service::web::Context& c);
  void Update(service::web::Context& c);
  void Change(service::web::Context& c);
  // PUT /core/department/:id.
  void Replace(service::web::Context& c);
  // DELETE /core/department/:id, heir in header "Request-ChangeNode".
  void Delete(service::web::Context& c);
  // POST /core/department/recursion: {"data": [...]}.
  void RecursionFindDept(service::web::Context& c);

 private:
  explicit Dept(Deps d) : d_(std::move(d)) {}
  Deps d_;
};

}  // namespace nb::internal::app::api
