#pragma once
// HTTP handlers of log retention: clean plans ("/core/cleancycle"),
// archive plans ("/core/archivecycle"), each with a one-off run, and the
// archived logs ("/core/archivedlog").

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "errors/errors.h"
#include "internal/app/bll/b_cycle.h"
#include "service/pkg/auth/auth.h"
#include "service/web/context.h"

namespace nb::internal::app::api {

class Cycle {
 public:
  struct Deps {
    std::shared_ptr<service::pkg::auth::Auther> Auth;
    std::shared_ptr<bll::Cycle> CycleBll;
    std::chrono::seconds Timeout{};
  };
  // Refuses without Auth, CycleBll.
  static errors::Result<std::shared_ptr<Cycle>> New(Deps d);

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

 private:
  explicit Cycle(Deps d) : d_(std::move(d)) {}
  Deps d_;
};

}  // namespace nb::internal::app::api
