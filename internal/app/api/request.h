#pragma once
// Inputs the list and change routes share: the query option of parameter
// "query" and the PATCH body read as a partial record.

#include "errors/errors.h"
#include "json/json.h"
#include "service/reldb/query_option.h"
#include "service/util/formatx/formatx.h"
#include "service/web/context.h"

namespace nb::internal::app::api {

// The envelope's bad request (400, code 400) with the decoder's message.
errors::ResponseError BadRequest(const errors::ResponseError& cause);

// The option of query parameter "query" (none: an empty option).
errors::Result<service::reldb::QueryOption> QueryParam(const service::web::Context& c);

// A change body as record T: every dotted key also set as a nested member
// ("dashboard.a": 1 gives "dashboard": {"a": 1}), then the object decoded
// into T, whose unknown keys drop out. Decoding failures are BadRequest.
template <class T>
errors::Result<T> PatchRecord(json::Map body) {
  json::Value doc(std::move(body));
  if (auto r = service::util::formatx::NestingUpdateMerge(doc); !r) return errors::Err(BadRequest(r.error()));
  auto text = json::Marshal(doc);
  if (!text) return errors::Err(BadRequest(text.error()));
  T out;
  if (auto r = json::Unmarshal(*text, out); !r) return errors::Err(BadRequest(r.error()));
  return out;
}

}  // namespace nb::internal::app::api
