/*
 * Serves the HTTP routes of permission records by passing each request to the business layer. The
 * four writing handlers delegate to the shared record helpers, while Get and Query open a Scope
 * themselves and use its caller for the lookup. Each failing step sends its own error reply and
 * ends the handler.
 */
#include "internal/app/api/a_api_permission.h"

#include "internal/app/api/record_routes.h"
#include "internal/app/api/request.h"
#include "internal/app/api/scope.h"
#include "internal/app/module/require.h"
#include "service/web/reply/reply.h"
#include "service/web/schema/schema.h"

namespace nb::internal::app::api {

// The dependencies are checked before the object exists, so the handlers dereference Auth and
// APIPermissionBll without testing them.
errors::Result<std::shared_ptr<APIPermission>> APIPermission::New(Deps d) {
  NB_TRY(module::Check("api::APIPermission",
                       {module::Required("Auth", d.Auth), module::Required("APIPermissionBll", d.APIPermissionBll)}));
  return std::shared_ptr<APIPermission>(new APIPermission(std::move(d)));
}

namespace reply = service::web::reply;
namespace schema = service::web::schema;
using Record = bll::APIPermission::Schema;
using service::web::Context;

void APIPermission::Create(Context& c) { records::Create<Record>(c, *d_.Auth, d_.Timeout, *d_.APIPermissionBll); }

void APIPermission::Delete(Context& c) { records::Delete(c, *d_.Auth, d_.Timeout, *d_.APIPermissionBll); }

void APIPermission::Update(Context& c) { records::Update<Record>(c, *d_.Auth, d_.Timeout, *d_.APIPermissionBll); }

void APIPermission::Replace(Context& c) { records::Replace<Record>(c, *d_.Auth, d_.Timeout, *d_.APIPermissionBll); }

void APIPermission::Get(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto r = d_.APIPermissionBll->Get(s->Caller(), c.Param("id"));
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, *r);
}

// The caller is settled before the query parameters are parsed, so a refused request is answered
// with the scope's error even if its parameters are malformed too. The result pair holds the list
// first and the total second.
void APIPermission::Query(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto q = QueryParam(c);
  if (!q) return reply::ResError(c, q.error());
  auto r = d_.APIPermissionBll->Query(s->Caller(), std::move(*q));
  if (!r) return reply::ResError(c, r.error());
  reply::ResList(c, r->first, r->second);
}

}  // namespace nb::internal::app::api
