#pragma once
// HTTP handlers of saved data-analysis queries under "/core/dataRecord".
// Every route verifies the token itself; bodies are stored as sent.

#include <chrono>
#include <memory>
#include <utility>

#include "errors/errors.h"
#include "internal/app/bll/b_data_record.h"
#include "service/pkg/auth/auth.h"
#include "service/web/context.h"

namespace nb::internal::app::api {

class DataRecord {
 public:
  struct Deps {
    std::shared_ptr<service::pkg::auth::Auther> Auth;
    std::shared_ptr<bll::DataRecord> DataRecordBll;
    std::chrono::seconds Timeout{};
  };
  // Refuses without Auth, DataRecordBll.
  static errors::Result<std::shared_ptr<DataRecord>> New(Deps d);

  void Query(service::web::Context& c);    // GET: the list, the total in header "count"
  void Get(service::web::Context& c);      // GET :id: the record ({} when hidden)
  void Create(service::web::Context& c);   // POST: {"InsertedID": id}
  void Update(service::web::Context& c);   // PATCH :id (dotted keys merged)
  void Replace(service::web::Context& c);  // PUT :id
  void Delete(service::web::Context& c);   // DELETE :id

 private:
  explicit DataRecord(Deps d) : d_(std::move(d)) {}
  Deps d_;
};

}  // namespace nb::internal::app::api
