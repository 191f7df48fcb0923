#pragma once
// HTTP handlers of asset records under /core/t/record: read, create (or
// merge into the row's record), replace, update and delete one record. Each
// reads the request, calls one asset record operation and answers through
// the common envelope.

#include <chrono>
#include <memory>
#include <utility>

#include "errors/errors.h"
#include "internal/app/bll/records/b_table_record.h"
#include "service/pkg/auth/auth.h"
#include "service/web/context.h"

namespace nb::internal::app::api {

class TableRecord {
 public:
  struct Deps {
    std::shared_ptr<service::pkg::auth::Auther> Auth;
    std::shared_ptr<bll::TableRecord> ExtBll;
    std::chrono::seconds Timeout{};
  };
  // Refuses without Auth, ExtBll.
  static errors::Result<std::shared_ptr<TableRecord>> New(Deps d);

  // GET /core/t/record ("query": the query option, "archive"): the records
  // the caller may see, their count in header "count".
  void Query(service::web::Context& c);
  // GET /core/t/record/:id ("archive"): the record ({} when there is none to see).
  void Get(service::web::Context& c);
  // POST /core/t/record: {"InsertedID": id}; a body without "id" gets a new object id.
  void Create(service::web::Context& c);
  // PUT /core/t/record/:id: {"status": "OK"}.
  void Replace(service::web::Context& c);
  // PATCH /core/t/record/:id: {"status": "OK"}.
  void Update(service::web::Context& c);
  // DELETE /core/t/record/:id: {"status": "OK"}.
  void Delete(service::web::Context& c);
  // POST /core/t/record/update/excel/prop/:id (form: "file", "prop",
  // "index", "override", "columns"): the workbook property update's answer.
  void UpdatePropExcel(service::web::Context& c);

 private:
  explicit TableRecord(Deps d) : d_(std::move(d)) {}
  Deps d_;
};

}  // namespace nb::internal::app::api
