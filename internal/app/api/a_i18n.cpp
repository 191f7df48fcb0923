/*
 * Connects the language pack routes to their business object. Writes are passed to the shared
 * record templates along with the Auther, the timeout and the logic, while both reads are written
 * out here because they must go on without a verified caller. They use CallerOrNobody for that and
 * hand its result to the business call.
 */
#include "internal/app/api/a_i18n.h"

#include "internal/app/api/record_routes.h"
#include "internal/app/api/request.h"
#include "internal/app/api/scope.h"
#include "internal/app/module/require.h"
#include "service/web/reply/reply.h"
#include "service/web/schema/schema.h"

namespace nb::internal::app::api {

errors::Result<std::shared_ptr<I18N>> I18N::New(Deps d) {
  NB_TRY(module::Check("api::I18N", {module::Required("Auth", d.Auth), module::Required("I18NBll", d.I18NBll)}));
  return std::shared_ptr<I18N>(new I18N(std::move(d)));
}

namespace reply = service::web::reply;
namespace schema = service::web::schema;
using Record = bll::I18N::Schema;
using service::web::Context;

// The record type is named explicitly where a body has to be parsed into it; Delete has no body
// and needs no such argument.
void I18N::Create(Context& c) { records::Create<Record>(c, *d_.Auth, d_.Timeout, *d_.I18NBll); }

void I18N::Delete(Context& c) { records::Delete(c, *d_.Auth, d_.Timeout, *d_.I18NBll); }

void I18N::Update(Context& c) { records::Update<Record>(c, *d_.Auth, d_.Timeout, *d_.I18NBll); }

void I18N::Replace(Context& c) { records::Replace<Record>(c, *d_.Auth, d_.Timeout, *d_.I18NBll); }

void I18N::Get(Context& c) {
  auto r = d_.I18NBll->Get(CallerOrNobody(c, *d_.Auth, d_.Timeout), c.Param("id"));
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, *r);
}

void I18N::Query(Context& c) {
  // A malformed query is refused before the caller is looked up, so the business object is not
  // reached with it.
  auto q = QueryParam(c);
  if (!q) return reply::ResError(c, q.error());
  auto r = d_.I18NBll->Query(CallerOrNobody(c, *d_.Auth, d_.Timeout), std::move(*q));
  if (!r) return reply::ResError(c, r.error());
  reply::ResList(c, r->first, r->second);
}

}  // namespace nb::internal::app::api
