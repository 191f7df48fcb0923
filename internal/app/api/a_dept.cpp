/*
 * Handles department requests: input is parsed into a document, a field map or a list of ids, a
 * scope supplies the caller, and one business operation does the work. PATCH is the special case,
 * where GetHandler looks at the path and hands over to Change or Update. Both of these parse the
 * path again to get the id, so all three have to follow the same path rule. Handlers with a body
 * parse it before opening the scope, so a malformed body is reported ahead of a refused token.
 */
#include "internal/app/api/a_dept.h"

#include "internal/app/api/a_table_schema.h"  // the PATCH path rule (ParseSchemaPatch)
#include "internal/app/api/scope.h"
#include "internal/app/module/require.h"
#include "service/reldb/query_option.h"
#include "service/util/formatx/formatx.h"
#include "service/web/reply/reply.h"
#include "service/web/schema/schema.h"

namespace nb::internal::app::api {

// After this check the handlers rely on both pointers being set and do not test them again.
errors::Result<std::shared_ptr<Dept>> Dept::New(Deps d) {
  NB_TRY(module::Check("api::Dept", {module::Required("Auth", d.Auth), module::Required("DeptBll", d.DeptBll)}));
  return std::shared_ptr<Dept>(new Dept(std::move(d)));
}

namespace reply = service::web::reply;
namespace schema = service::web::schema;
using service::web::Context;

namespace {

// Gives parse failures that come without a reply helper one common form: a 400 response with the
// body-parse code, the cause wrapped inside and its text appended to the message.
errors::ResponseError ParseFault(const errors::ResponseError& cause) {
  return errors::Wrap400Response(cause, errors::kCodeBodyParse, "解析请求参数发生错误 - %s", cause.Error());
}


}  // namespace

void Dept::Query(Context& c) {
  // The text is handed to the parser even when the parameter is absent, so what an empty query
  // means is decided there and not here.
  auto query = service::reldb::ParseQueryOption(c.req.Query("query"));
  if (!query) return reply::ResError(c, ParseFault(query.error()));
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto found = d_.DeptBll->Query(s->Caller(), std::move(*query));
  if (!found) return reply::ResError(c, found.error());
  reply::ResList(c, found->first, found->second);
}

void Dept::Get(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto doc = d_.DeptBll->Get(s->Caller(), c.Param("id"));
  if (!doc) return reply::ResError(c, doc.error());
  reply::ResJSON(c, 200, *doc);
}

void Dept::Create(Context& c) {
  bll::Dept::Doc doc;
  if (auto r = reply::ParseJSON(c, doc); !r) return reply::ResError(c, r.error());
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  if (auto r = d_.DeptBll->Create(s->Caller(), doc); !r) return reply::ResError(c, r.error());
  // doc was passed to Create without a move because its ID is read here.
  reply::ResJSON(c, 200, schema::NewInsertedIDResult(doc.ID));
}

// The path alone decides between the two PATCH forms; the body is left unread, so the chosen
// method can parse it.
void Dept::GetHandler(Context& c) {
  if (ParseSchemaPatch(c.Param("id")).change) return Change(c);
  Update(c);
}

// The body is first read as a generic value, because dotted keys must be merged before the typed
// document is filled; read directly into a Doc, they would bypass that merge.
void Dept::Update(Context& c) {
  json::Value body;
  if (auto r = reply::ParseJSON(c, body); !r) return reply::ResError(c, r.error());
  // "parent.id" also reaches "parent" as {"id": ...}.
  if (auto r = service::util::formatx::NestingUpdateMerge(body); !r) return reply::ResError(c, r.error());
  // The merged value goes through text to become a Doc. Failures of either step are wrapped by
  // ParseFault, since they still stem from what the client sent.
  auto text = json::Marshal(body);
  if (!text) return reply::ResError(c, ParseFault(text.error()));
  bll::Dept::Doc doc;
  if (auto r = json::Unmarshal(*text, doc); !r) return reply::ResError(c, ParseFault(r.error()));
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  // The id is taken from the parsed path and not from the raw parameter, which also carries what
  // tells the two PATCH forms apart.
  if (auto r = d_.DeptBll->Update(s->Caller(), ParseSchemaPatch(c.Param("id")).id, std::move(doc)); !r)
    return reply::ResError(c, r.error());
  reply::ResOK(c);
}

void Dept::Change(Context& c) {
  json::Value body;
  if (auto r = reply::ParseJSON(c, body); !r) return reply::ResError(c, r.error());
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  // Stands in when the body is no JSON object and if_map gives null. It is a named const map so
  // that both branches of the choice below are lvalues and the sent fields are not copied.
  const json::Map none;
  const json::Map* fields = body.if_map();
  if (auto r = d_.DeptBll->Change(s->Caller(), ParseSchemaPatch(c.Param("id")).id, fields ? *fields : none); !r)
    return reply::ResError(c, r.error());
  reply::ResOK(c);
}

void Dept::Replace(Context& c) {
  bll::Dept::Doc doc;
  if (auto r = reply::ParseJSON(c, doc); !r) return reply::ResError(c, r.error());
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  // Uses the path parameter as it is, because PUT has a single form and needs no path parsing.
  if (auto r = d_.DeptBll->Replace(s->Caller(), c.Param("id"), std::move(doc)); !r)
    return reply::ResError(c, r.error());
  reply::ResOK(c);
}

void Dept::Delete(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  // The heir travels in a header, so this handler reads no body.
  if (auto r = d_.DeptBll->Delete(s->Caller(), c.Param("id"), c.req.headers.Get("Request-ChangeNode")); !r)
    return reply::ResError(c, r.error());
  reply::ResOK(c);
}

void Dept::RecursionFindDept(Context& c) {
  // The body has to be a JSON array of strings, such as ["a","b"]; anything that does not parse as
  // one is refused before the scope is opened.
  std::vector<std::string> ids;
  if (auto r = reply::ParseJSON(c, ids); !r) return reply::ResError(c, r.error());
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto found = d_.DeptBll->RecursionFindDept(s->Caller(), ids);
  if (!found) return reply::ResError(c, found.error());
  reply::ResJSON(c, 200, *found);
}

}  // namespace nb::internal::app::api
