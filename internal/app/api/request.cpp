/*
 * Maps decoding failures of request inputs to one kind of bad request.
 */
#include "internal/app/api/request.h"

namespace nb::internal::app::api {

errors::ResponseError BadRequest(const errors::ResponseError& cause) {
  // Passed through "%s" so that a percent sign in the message is not read as a format directive.
  return errors::Wrap400Response(cause, 400, "%s", cause.Error());
}

errors::Result<service::reldb::QueryOption> QueryParam(const service::web::Context& c) {
  auto q = service::reldb::ParseQueryOption(c.req.Query("query"));
  if (!q) return errors::Err(BadRequest(q.error()));
  return q;
}

}  // namespace nb::internal::app::api
