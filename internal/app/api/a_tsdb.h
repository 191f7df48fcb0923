#pragma once
// HTTP handlers of the time-series routes under "/core/data": history
// queries (GET and POST "query"), latest values (GET and POST "latest") and
// the manual send of values (POST "save"). Every route needs a token; the
// bodies are taken exactly as sent.

#include <chrono>
#include <memory>
#include <utility>

#include "internal/app/bll/b_tsdb.h"
#include "service/pkg/auth/auth.h"
#include "service/web/context.h"

namespace nb::internal::app::api {

class Tsdb {
 public:
  Tsdb(std::shared_ptr<service::pkg::auth::Auther> auth, std::shared_ptr<bll::Tsdb> bll,
       std::chrono::seconds timeout = {})
      : Auth(std::move(auth)), TsdbBll(std::move(bll)), Timeout(timeout) {}

  void FindQueryGet(service::web::Context& c);
  void FindQueryPost(service::web::Context& c);
  void LatestGet(service::web::Context& c);
  void LatestPost(service::web::Context& c);
  void Save(service::web::Context& c);

  std::shared_ptr<service::pkg::auth::Auther> Auth;
  std::shared_ptr<bll::Tsdb> TsdbBll;
  std::chrono::seconds Timeout;
};

}  // namespace nb::internal::app::api
