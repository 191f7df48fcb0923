// HTTP handlers of the visibility scopes of rows: the caller's warning
// scope and the scope of given department rows.

#include "internal/app/api/a_table_data.h"
#include "internal/app/bll/rows/b_table_data_context.h"
#include "service/web/reply/reply.h"

namespace nb::internal::app::api {

namespace reply = service::web::reply;
using service::web::Context;

// Takes no parameters from the request; the result depends on the caller. Turning the scope into a
// JSON value can fail separately, hence the second check.
void TableData::GetWarningFilterIDs(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  const bll::Caller& caller = s->Caller();
  auto scope = d_.Context->GetWarningFilterIDs(caller);
  if (!scope) return reply::ResError(c, scope.error());
  auto v = bll::context::ScopeValue(*scope);
  if (!v) return reply::ResError(c, v.error());
  reply::ResSuccess(c, *v);
}

void TableData::FindTableDataDeptByDeptIDs(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto body = s->BodyObject();
  if (!body) return reply::ResError(c, body.error());
  std::string table;
  // A missing or non-string "table" is not refused here; the logic then receives an empty name.
  if (auto t = body->find("table"); t != body->end() && t->second.if_string()) table = *t->second.if_string();
  auto data = body->find("data");
  // "data" must be present and a list, but an empty list passes this check. Its elements are not
  // inspected here.
  if (data == body->end() || !data->second.if_list())
    return reply::ResError(c, errors::New("未传入需要过滤的部门ID"));
  const bll::Caller& caller = s->Caller();
  // The list is passed straight from the parsed body, so body has to stay alive until this call
  // returns.
  auto scope = d_.Context->QueryTableDataDeptByDept(caller, table, *data->second.if_list());
  if (!scope) return reply::ResError(c, scope.error());
  auto v = bll::context::ScopeValue(*scope);
  if (!v) return reply::ResError(c, v.error());
  reply::ResSuccess(c, *v);
}

}  // namespace nb::internal::app::api
