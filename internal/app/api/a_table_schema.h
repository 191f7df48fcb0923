#pragma once
// HTTP handlers of work-table definitions: the writes (create, replace,
// update, change of id). Each reads the project, the body, the caller and
// its address, calls one business operation and answers through the common
// envelope.

#include <memory>
#include <string>
#include <string_view>

#include "internal/app/bll/b_table_schema.h"
#include "service/pkg/auth/auth.h"
#include "service/web/context.h"

namespace nb::internal::app::api {

// The caller's address: the first comma-separated part of "X-Forwarded-For"
// (as it stands), else "X-Real-Ip", else the connection's client address
// without its port.
std::string CallerAddress(const service::web::Request& r);

// What a PATCH on "/core/t/schema/*id" means: a change of id when the
// catch-all value contains "change/" (the old id follows the first
// "/change/"), else an update of the id after the first "/".
struct SchemaPatch {
  bool change = false;
  std::string id;
};
SchemaPatch ParseSchemaPatch(std::string_view catchAll);

class TableSchema {
 public:
  TableSchema(std::shared_ptr<service::pkg::auth::Auther> auth, std::shared_ptr<bll::TableSchema> bll)
      : Auth(std::move(auth)), TableSchemaBll(std::move(bll)) {}

  // POST /core/t/schema: {"InsertedID": id}.
  void Create(service::web::Context& c);
  // PUT /core/t/schema/:id: {"status": "OK"}.
  void Replace(service::web::Context& c);
  // PATCH /core/t/schema/*id: Change or Update.
  void GetHandler(service::web::Context& c);
  void Update(service::web::Context& c);
  void Change(service::web::Context& c);

  std::shared_ptr<service::pkg::auth::Auther> Auth;
  std::shared_ptr<bll::TableSchema> TableSchemaBll;

 private:
  // The user id of the request's token; false after answering the refusal.
  bool caller(service::web::Context& c, std::string& userId);
};

}  // namespace nb::internal::app::api
