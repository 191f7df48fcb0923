#pragma once
// HTTP handlers of the time-series routes under "/core/data": history
// queries (GET and POST "query"), latest values (GET and POST "latest") and
// the manual send of values (POST "save"). Every route needs a token; the
// bodies are taken exactly as sent.

#include <chrono>
#include <memory>
#include <utility>

#include "errors/errors.h"
#include "internal/app/bll/tsdb/b_tsdb.h"
#include "service/pkg/auth/auth.h"
#include "service/web/context.h"

namespace nb::internal::app::api {

class Tsdb {
 public:
  struct Deps {
    std::shared_ptr<service::pkg::auth::Auther> Auth;
    std::shared_ptr<bll::Tsdb> TsdbBll;
    std::chrono::seconds Timeout{};
  };
  // Refuses without Auth, TsdbBll.
  static errors::Result<std::shared_ptr<Tsdb>> New(Deps d);

  void FindQueryGet(service::web::Context& c);
  void FindQueryPost(service::web::Context& c);
  void LatestGet(service::web::Context& c);
  void LatestPost(service::web::Context& c);
  void Save(service::web::Context& c);

 private:
  explicit Tsdb(Deps d) : d_(std::move(d)) {}
  Deps d_;
};

}  // namespace nb::internal::app::api
