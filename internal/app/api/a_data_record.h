#pragma once
// HTTP handlers of saved data-analysis queries under "/core/dataRecord".
// Every route verifies the token itself; bodies are stored as sent.

#include <chrono>
#include <memory>
#include <utility>

#include "internal/app/bll/b_data_record.h"
#include "service/pkg/auth/auth.h"
#include "service/web/context.h"

namespace nb::internal::app::api {

class DataRecord {
 public:
  DataRecord(std::shared_ptr<service::pkg::auth::Auther> auth, std::shared_ptr<bll::DataRecord> bll,
             std::chrono::seconds timeout = {})
      : Auth(std::move(auth)), DataRecordBll(std::move(bll)), Timeout(timeout) {}

  void Query(service::web::Context& c);    // GET: the list, the total in header "count"
  void Get(service::web::Context& c);      // GET :id: the record ({} when hidden)
  void Create(service::web::Context& c);   // POST: {"InsertedID": id}
  void Update(service::web::Context& c);   // PATCH :id (dotted keys merged)
  void Replace(service::web::Context& c);  // PUT :id
  void Delete(service::web::Context& c);   // DELETE :id

  std::shared_ptr<service::pkg::auth::Auther> Auth;
  std::shared_ptr<bll::DataRecord> DataRecordBll;
  std::chrono::seconds Timeout;
};

}  // namespace nb::internal::app::api
