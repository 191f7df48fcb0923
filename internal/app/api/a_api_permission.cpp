#include "internal/app/api/a_api_permission.h"

#include "internal/app/api/request.h"
#include "internal/app/api/scope.h"
#include "service/web/reply/reply.h"
#include "service/web/schema/schema.h"

namespace nb::internal::app::api {

namespace reply = service::web::reply;
namespace schema = service::web::schema;
using Record = bll::APIPermission::Schema;
using service::web::Context;

void APIPermission::Create(Context& c) {
  auto s = Scope::Open(c, *Auth, Timeout);
  if (!s) return reply::ResError(c, s.error());
  Record rec;
  if (auto r = reply::ParseJSON(c, rec); !r) return reply::ResError(c, r.error());
  if (auto r = APIPermissionBll->Create(s->Caller(), rec); !r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, schema::InsertedIDResult{rec.ID});
}

void APIPermission::Delete(Context& c) {
  auto s = Scope::Open(c, *Auth, Timeout);
  if (!s) return reply::ResError(c, s.error());
  if (auto r = APIPermissionBll->Delete(s->Caller(), c.Param("id")); !r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, schema::StatusResult{schema::kOKStatus});
}

void APIPermission::Update(Context& c) {
  auto s = Scope::Open(c, *Auth, Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto doc = s->BodyObject();
  if (!doc) return reply::ResError(c, doc.error());
  auto rec = PatchRecord<Record>(std::move(*doc));
  if (!rec) return reply::ResError(c, rec.error());
  if (auto r = APIPermissionBll->Update(s->Caller(), c.Param("id"), std::move(*rec)); !r)
    return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, schema::StatusResult{schema::kOKStatus});
}

void APIPermission::Replace(Context& c) {
  auto s = Scope::Open(c, *Auth, Timeout);
  if (!s) return reply::ResError(c, s.error());
  Record rec;
  if (auto r = reply::ParseJSON(c, rec); !r) return reply::ResError(c, r.error());
  if (auto r = APIPermissionBll->Replace(s->Caller(), c.Param("id"), std::move(rec)); !r)
    return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, schema::StatusResult{schema::kOKStatus});
}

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
