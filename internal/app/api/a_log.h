#pragma once
// HTTP handlers of operation logs ("/core/log"): a log posted by another
// platform service, the reads narrowed to the caller, the log type tree and
// the changes that only root, administrators and services make.

#include <chrono>
#include <memory>
#include <utility>

#include "errors/errors.h"
#include "internal/app/bll/logs/b_log.h"
#include "internal/app/bll/logs/b_log_export.h"
#include "service/pkg/auth/auth.h"
#include "service/web/context.h"

namespace nb::internal::app::api {

class Log {
 public:
  struct Deps {
    std::shared_ptr<service::pkg::auth::Auther> Auth;
    std::shared_ptr<bll::Log> LogBll;
    std::chrono::seconds Timeout{};  // the server's limit per request (0: none)
    std::shared_ptr<bll::LogExport> Exports;
  };
  // Refuses without Auth, LogBll, Exports.
  static errors::Result<std::shared_ptr<Log>> New(Deps d);

  // POST /core/log: {"InsertedID": id}.
  void Create(service::web::Context& c);
  // GET /core/log: the logs the caller may see, the total in header "count".
  void Query(service::web::Context& c);
  // GET /core/log/:id: the log, {} when the caller may not see it.
  void Get(service::web::Context& c);
  // GET /core/log/type: the log type tree (no token).
  void Types(service::web::Context& c);
  // PATCH /core/log/:id (dotted keys set nested members): {"status": "OK"}.
  void Update(service::web::Context& c);
  // PUT /core/log/:id: {"status": "OK"}; the stored time stays.
  void Replace(service::web::Context& c);
  // DELETE /core/log/:id: {"status": "OK"}.
  void Delete(service::web::Context& c);
  // GET /core/log/export/:type: the logs of "query" the caller may see, as
  // a workbook ("excel") or a PDF, for download.
  void Export(service::web::Context& c);

 private:
  explicit Log(Deps d) : d_(std::move(d)) {}
  Deps d_;
};

}  // namespace nb::internal::app::api
