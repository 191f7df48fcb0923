#include "internal/app/api/a_i18n.h"

#include "internal/app/api/request.h"
#include "internal/app/api/scope.h"
#include "service/web/reply/reply.h"
#include "service/web/schema/schema.h"

namespace nb::internal::app::api {

namespace reply = service::web::reply;
namespace schema = service::web::schema;
using Record = bll::I18N::Schema;
using service::web::Context;

void I18N::Create(Context& c) {
  auto s = Scope::Open(c, *Auth, Timeout);
  if (!s) return reply::ResError(c, s.error());
  Record rec;
  if (auto r = reply::ParseJSON(c, rec); !r) return reply::ResError(c, r.error());
  if (auto r = I18NBll->Create(s->Caller(), rec); !r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, schema::InsertedIDResult{rec.ID});
}

void I18N::Delete(Context& c) {
  auto s = Scope::Open(c, *Auth, Timeout);
  if (!s) return reply::ResError(c, s.error());
  if (auto r = I18NBll->Delete(s->Caller(), c.Param("id")); !r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, schema::StatusResult{schema::kOKStatus});
}

void I18N::Update(Context& c) {
  auto s = Scope::Open(c, *Auth, Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto doc = s->BodyObject();
  if (!doc) return reply::ResError(c, doc.error());
  auto rec = PatchRecord<Record>(std::move(*doc));
  if (!rec) return reply::ResError(c, rec.error());
  if (auto r = I18NBll->Update(s->Caller(), c.Param("id"), std::move(*rec)); !r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, schema::StatusResult{schema::kOKStatus});
}

void I18N::Replace(Context& c) {
  auto s = Scope::Open(c, *Auth, Timeout);
  if (!s) return reply::ResError(c, s.error());
  Record rec;
  if (auto r = reply::ParseJSON(c, rec); !r) return reply::ResError(c, r.error());
  if (auto r = I18NBll->Replace(s->Caller(), c.Param("id"), std::move(rec)); !r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, schema::StatusResult{schema::kOKStatus});
}

void I18N::Get(Context& c) {
  auto r = I18NBll->Get(CallerOrNobody(c, *Auth, Timeout), c.Param("id"));
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, *r);
}

void I18N::Query(Context& c) {
  auto q = QueryParam(c);
  if (!q) return reply::ResError(c, q.error());
  auto r = I18NBll->Query(CallerOrNobody(c, *Auth, Timeout), std::move(*q));
  if (!r) return reply::ResError(c, r.error());
  reply::ResList(c, r->first, r->second);
}

}  // namespace nb::internal::app::api
