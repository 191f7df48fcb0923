/*
 * Turns catalog requests into calls on CatalogBll and writes back the result or its error. Query
 * and Get take their caller from CallerOrNobody, which has no failure branch here, while the
 * writes stop unless Scope::Open succeeds. A handler returns right after its first reply, so a
 * failed step never reaches the logic below it.
 */
#include "internal/app/api/a_catalog.h"

#include "internal/app/api/scope.h"
#include "internal/app/module/require.h"
#include "service/reldb/query_option.h"
#include "service/util/formatx/formatx.h"
#include "service/web/reply/reply.h"
#include "service/web/schema/schema.h"

namespace nb::internal::app::api {

// The check runs before d is moved into the object, so the handlers can dereference both pointers
// untested. The constructor is private, which rules out make_shared.
errors::Result<std::shared_ptr<Catalog>> Catalog::New(Deps d) {
  NB_TRY(
      module::Check("api::Catalog", {module::Required("Auth", d.Auth), module::Required("CatalogBll", d.CatalogBll)}));
  return std::shared_ptr<Catalog>(new Catalog(std::move(d)));
}

namespace reply = service::web::reply;
namespace schema = service::web::schema;
namespace entitys = service::entitys;
using service::web::Context;


void Catalog::Query(Context& c) {
  auto caller = CallerOrNobody(c, *d_.Auth, d_.Timeout);
  service::reldb::QueryOption query;
  // An absent or empty "query" keeps the default QueryOption; only text that fails to parse is
  // refused.
  if (auto text = c.req.Query("query"); !text.empty()) {
    auto q = service::reldb::ParseQueryOption(text);
    if (!q) return reply::ResError(c, errors::New(q.error().Error()));
    query = std::move(*q);
  }
  auto found = d_.CatalogBll->Query(caller, std::move(query));
  if (!found) return reply::ResError(c, found.error());
  reply::ResList(c, found->first, found->second);
}

void Catalog::Get(Context& c) {
  auto caller = CallerOrNobody(c, *d_.Auth, d_.Timeout);
  auto r = d_.CatalogBll->Answer(caller, c.Param("id"));
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, *r);
}

// The body is decoded before the token is checked, so a malformed body is reported first. rec is
// passed without a move because its ID is read for the answer.
void Catalog::Create(Context& c) {
  entitys::CatalogSchema rec;
  if (auto r = reply::ParseJSON(c, rec); !r) return reply::ResError(c, r.error());
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  if (auto r = d_.CatalogBll->Create(s->Caller(), rec); !r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, schema::NewInsertedIDResult(rec.ID));
}

void Catalog::Update(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto folded = s->FoldedBody();
  if (!folded) return reply::ResError(c, folded.error());
  json::Value body = std::move(*folded);
  // A body that is not an object becomes an empty map here instead of an error.
  json::Map doc = body.if_map() ? std::move(*body.if_map()) : json::Map{};
  reply::ResOK(c, d_.CatalogBll->Update(s->Caller(), c.Param("id"), std::move(doc)));
}

void Catalog::Replace(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  entitys::CatalogSchema rec;
  if (auto r = reply::ParseJSON(c, rec); !r) return reply::ResError(c, r.error());
  reply::ResOK(c, d_.CatalogBll->Replace(s->Caller(), c.Param("id"), std::move(rec)));
}

void Catalog::Delete(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  // The "cascade" text is handed on uninterpreted; the ids that come back form the answer.
  auto ids = d_.CatalogBll->Delete(s->Caller(), c.Param("id"), std::string(c.req.Query("cascade")));
  if (!ids) return reply::ResError(c, ids.error());
  reply::ResJSON(c, 200, json::Value(json::Map{{"ids", json::Value::StringList(*ids)}}));
}

}  // namespace nb::internal::app::api
