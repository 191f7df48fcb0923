#include "internal/app/api/a_table_schema.h"

#include "service/web/reply/reply.h"
#include "service/web/schema/schema.h"

namespace nb::internal::app::api {

namespace reply = service::web::reply;
using service::web::Context;

std::optional<std::pair<Scope, json::Map>> TableSchema::open(Context& c) {
  auto s = Scope::Open(c, *Auth, Timeout);
  if (!s) {
    reply::ResError(c, s.error());
    return std::nullopt;
  }
  auto doc = s->BodyObject();
  if (!doc) {
    reply::ResError(c, doc.error());
    return std::nullopt;
  }
  return std::pair{std::move(*s), std::move(*doc)};
}

void TableSchema::Create(Context& c) {
  auto req = open(c);
  if (!req) return;
  auto id = TableSchemaBll->Create(req->first.Caller(), req->second);
  if (!id) return reply::ResError(c, id.error());
  reply::ResJSON(c, 200, *id);
}

void TableSchema::Replace(Context& c) {
  auto req = open(c);
  if (!req) return;
  auto r = TableSchemaBll->Replace(req->first.Caller(), c.Param("id"), req->second);
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, service::web::schema::StatusResult{service::web::schema::kOKStatus});
}

void TableSchema::GetHandler(Context& c) {
  if (ParseSchemaPatch(c.Param("id")).change) return Change(c);
  Update(c);
}

void TableSchema::Update(Context& c) {
  auto req = open(c);
  if (!req) return;
  auto r = TableSchemaBll->Update(req->first.Caller(), ParseSchemaPatch(c.Param("id")).id, req->second);
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, service::web::schema::StatusResult{service::web::schema::kOKStatus});
}

void TableSchema::Change(Context& c) {
  auto req = open(c);
  if (!req) return;
  auto r = TableSchemaBll->Change(req->first.Caller(), ParseSchemaPatch(c.Param("id")).id, req->second);
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, service::web::schema::StatusResult{service::web::schema::kOKStatus});
}

void TableSchema::Delete(Context& c) {
  auto s = Scope::Open(c, *Auth, Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto r = TableSchemaBll->Delete(s->Caller(), c.Param("id"));
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, service::web::schema::StatusResult{service::web::schema::kOKStatus});
}

}  // namespace nb::internal::app::api
