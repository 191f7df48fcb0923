#pragma once
// HTTP handlers of work-table definitions: the writes (create, replace,
// update, change of id). Each opens the request scope, reads the body, calls
// one business operation and answers through the common envelope.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "errors/errors.h"
#include "internal/app/api/scope.h"
#include "internal/app/bll/definitions/b_table_schema.h"
#include "service/pkg/auth/auth.h"
#include "service/web/context.h"

namespace nb::internal::app::api {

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
  struct Deps {
    std::shared_ptr<service::pkg::auth::Auther> Auth;
    std::shared_ptr<bll::TableSchema> TableSchemaBll;
    std::chrono::seconds Timeout{};  // the server's limit per request (0: none)
  };
  // Refuses without Auth, TableSchemaBll.
  static errors::Result<std::shared_ptr<TableSchema>> New(Deps d);

  // POST /core/t/schema: {"InsertedID": id}.
  void Create(service::web::Context& c);
  // PUT /core/t/schema/:id: {"status": "OK"}.
  void Replace(service::web::Context& c);
  // PATCH /core/t/schema/*id: Change or Update.
  void GetHandler(service::web::Context& c);
  void Update(service::web::Context& c);
  void Change(service::web::Context& c);
  // DELETE /core/t/schema/:id: {"status": "OK"}.
  void Delete(service::web::Context& c);
  // GET /core/t/schema: the visible definitions, total in header "count".
  void Query(service::web::Context& c);
  // GET /core/t/schema/:id: the definition ({} when not visible).
  void Get(service::web::Context& c);
  // The lookups by id; a table the caller may not see answers as an
  // unknown one.
  void FindTagByID(service::web::Context& c);       // GET tag/:id
  void FindCommandsByID(service::web::Context& c);  // GET command/:id
  void FindCommandsByIDs(service::web::Context& c); // POST commands
  void GetChildTable(service::web::Context& c);     // GET child/:id
  void GetParentTable(service::web::Context& c);    // GET parent/:id
  void GetTableRelations(service::web::Context& c); // GET relations/:id
  // GET /core/t/count and /core/t/status/stats.
  void StatsNodeUnderModel(service::web::Context& c);
  void StatsQuery(service::web::Context& c);

 private:
  // Opens the scope and answers `empty` unless the caller may see the id;
  // nullopt after answering.
  std::optional<Scope> visible(service::web::Context& c, const std::string& id, const json::Value& empty);
  // The scope and the body object; nullopt after answering the refusal.
  std::optional<std::pair<Scope, json::Map>> open(service::web::Context& c);
  explicit TableSchema(Deps d) : d_(std::move(d)) {}
  Deps d_;
};

}  // namespace nb::internal::app::api
