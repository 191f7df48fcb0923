#include "internal/app/api/a_api_permission.h"

#include "internal/app/api/record_routes.h"
#include "internal/app/api/request.h"
#include "internal/app/api/scope.h"
#include "service/web/reply/reply.h"
#include "service/web/schema/schema.h"

namespace nb::internal::app::api {

namespace reply = service::web::reply;
namespace schema = service::web::schema;
using Record = bll::APIPermission::Schema;
using service::web::Context;

void APIPermission::Create(Context& c) { records::Create<Record>(c, *Auth, Timeout, *APIPermissionBll); }

void APIPermission::Delete(Context& c) { records::Delete(c, *Auth, Timeout, *APIPermissionBll); }

void APIPermission::Update(Context& c) { records::Update<Record>(c, *Auth, Timeout, *APIPermissionBll); }

void APIPermission::Replace(Context& c) { records::Replace<Record>(c, *Auth, Timeout, *APIPermissionBll); }

void APIPermission::Get(Context& c) {
  auto s = Scope::Open(c, *Auth, Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto r = APIPermissionBll->Get(s->Caller(), c.Param("id"));
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, *r);
}

void APIPermission::Query(Context& c) {
  auto s = Scope::Open(c, *Auth, Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto q = QueryParam(c);
  if (!q) return reply::ResError(c, q.error());
  auto r = APIPermissionBll->Query(s->Caller(), std::move(*q));
  if (!r) return reply::ResError(c, r.error());
  reply::ResList(c, r->first, r->second);
}

}  // namespace nb::internal::app::api
