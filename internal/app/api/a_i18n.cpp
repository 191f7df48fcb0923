#include "internal/app/api/a_i18n.h"

#include "internal/app/api/record_routes.h"
#include "internal/app/api/request.h"
#include "internal/app/api/scope.h"
#include "service/web/reply/reply.h"
#include "service/web/schema/schema.h"

namespace nb::internal::app::api {

namespace reply = service::web::reply;
namespace schema = service::web::schema;
using Record = bll::I18N::Schema;
using service::web::Context;

void I18N::Create(Context& c) { records::Create<Record>(c, *Auth, Timeout, *I18NBll); }

void I18N::Delete(Context& c) { records::Delete(c, *Auth, Timeout, *I18NBll); }

void I18N::Update(Context& c) { records::Update<Record>(c, *Auth, Timeout, *I18NBll); }

void I18N::Replace(Context& c) { records::Replace<Record>(c, *Auth, Timeout, *I18NBll); }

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
