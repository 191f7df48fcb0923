#pragma once
// HTTP handlers of log retention: clean plans ("/core/cleancycle"),
// archive plans ("/core/archivecycle"), each with a one-off run, and the
// archived logs ("/core/archivedlog").

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "internal/app/bll/b_cycle.h"
#include "service/pkg/auth/auth.h"
#include "service/web/context.h"

namespace nb::internal::app::api {

class Cycle {
 public:
  Cycle(std::shared_ptr<service::pkg::auth::Auther> auth, std::shared_ptr<bll::Cycle> bll,
        std::chrono::seconds timeout = {})
      : Auth(std::move(auth)), CycleBll(std::move(bll)), Timeout(timeout) {}

  // The plan routes of one kind ("cycle" or "archiveCycle").
  void QueryCycle(service::web::Context& c, const std::string& kind);
  void CreateCycle(service::web::Context& c, const std::string& kind);
  void QueryCycleByName(service::web::Context& c, const std::string& kind);
  void UpdateCycle(service::web::Context& c, const std::string& kind);
  void DeleteCycle(service::web::Context& c, const std::string& kind);
  void ExecOnce(service::web::Context& c, const std::string& kind);

  void QueryArcLogs(service::web::Context& c);
  void QueryArcLogByID(service::web::Context& c);
  void RestoreByID(service::web::Context& c);
  void DeleteByID(service::web::Context& c);

  std::shared_ptr<service::pkg::auth::Auther> Auth;
  std::shared_ptr<bll::Cycle> CycleBll;
  std::chrono::seconds Timeout;
};

}  // namespace nb::internal::app::api
