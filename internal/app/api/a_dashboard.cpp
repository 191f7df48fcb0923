/*
 * Turns dashboard requests into calls on the business object and writes back its result or its
 * error. A handler reads what it needs from the context, opens a Scope with the Auther and the
 * timeout, and takes the caller from that scope for the business call. The first step that fails
 * writes the error reply and ends the handler. Input parsed ahead of the scope, as in Create, Copy
 * and the imports, is answered as faulty before the token is looked at. Handlers share only the
 * dependencies fixed in New.
 */
#include "internal/app/api/a_dashboard.h"

#include "internal/app/api/a_package.h"
#include "internal/app/api/a_table_data.h"
#include "internal/app/api/scope.h"
#include "internal/app/module/require.h"
#include "service/flow/flow.h"
#include "service/reldb/query_option.h"
#include "service/web/reply/reply.h"
#include "service/web/schema/schema.h"

namespace nb::internal::app::api {

// Both pointers are checked before construction, so the handlers dereference them without testing
// again. Timeout is not checked and keeps its zero default when the caller leaves it unset.
errors::Result<std::shared_ptr<Dashboard>> Dashboard::New(Deps d) {
  NB_TRY(module::Check("api::Dashboard",
                       {module::Required("Auth", d.Auth), module::Required("DashboardBll", d.DashboardBll)}));
  // Plain new is needed because the constructor is private and std::make_shared could not reach
  // it.
  return std::shared_ptr<Dashboard>(new Dashboard(std::move(d)));
}

namespace reply = service::web::reply;
namespace schema = service::web::schema;
namespace entitys = service::entitys;
using service::web::Context;


// The request token a read passes on: "none" only for a verified call of
// another platform service that says so.
std::string RequestTokenOf(const Context& c, const bll::Caller& who) {
  // Both conditions must hold: a caller of another request type that sends "none" still gets the
  // empty token, as does a service call whose header has another value.
  return who.RequestType == service::flow::kTriggerService && c.req.headers.Get("Request-Token") == "none" ? "none"
                                                                                                           : "";
}

void Dashboard::Query(Context& c) {
  // Stays at its defaults when the query parameter is absent or empty; text that does not parse
  // ends the request before a scope is opened.
  service::reldb::QueryOption query;
  if (auto text = c.req.Query("query"); !text.empty()) {
    auto q = service::reldb::ParseQueryOption(text);
    if (!q) return reply::ResError(c, errors::New(q.error().Error()));
    query = std::move(*q);
  }
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto found = d_.DashboardBll->Query(s->Caller(), RequestTokenOf(c, s->Caller()), query);
  if (!found) return reply::ResError(c, found.error());
  reply::ResList(c, found->first, found->second);
}

void Dashboard::Create(Context& c) {
  entitys::DashboardSchema doc;
  if (auto r = reply::ParseJSON(c, doc); !r) return reply::ResError(c, r.error());
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  if (auto r = d_.DashboardBll->Create(s->Caller(), doc); !r) return reply::ResError(c, r.error());
  // The ID is read only after Create succeeded, which is why doc is passed on without being moved.
  reply::ResJSON(c, 200, schema::NewInsertedIDResult(doc.ID));
}

void Dashboard::Get(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto r = d_.DashboardBll->Get(s->Caller(), c.Param("id"), RequestTokenOf(c, s->Caller()));
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, *r);
}

void Dashboard::Update(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto folded = s->FoldedBody();
  if (!folded) return reply::ResError(c, folded.error());
  json::Value body = std::move(*folded);
  // A body that is valid JSON but no object, such as [1], becomes an empty map, so Update is still
  // called, with no fields.
  json::Map doc = body.if_map() ? std::move(*body.if_map()) : json::Map{};
  reply::ResOK(c, d_.DashboardBll->Update(s->Caller(), c.Param("id"), std::move(doc)));
}

void Dashboard::Replace(Context& c) {
  // The body is read first here, whereas Update needs the open scope to get its folded body.
  auto body = BodyObjectOf(c);
  if (!body) return reply::ResError(c, body.error());
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  reply::ResOK(c, d_.DashboardBll->Replace(s->Caller(), c.Param("id"), std::move(*body)));
}

void Dashboard::Delete(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  reply::ResOK(c, d_.DashboardBll->Delete(s->Caller(), c.Param("id")));
}

void Dashboard::Copy(Context& c) {
  entitys::DashboardSchema doc;
  if (auto r = reply::ParseJSON(c, doc); !r) return reply::ResError(c, r.error());
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto r = d_.DashboardBll->Copy(s->Caller(), c.Param("id"), std::move(doc));
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, *r);
}

// The id is checked byte by byte as unsigned char. With a signed char the UTF-8 byte 0xE4 would be
// -28, fall below 0x20 and be refused; as unsigned it is 228 and passes.
void Dashboard::Export(Context& c) {
  const std::string id = c.Param("id");
  const std::string password(c.req.Query("password"));
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  // This is a copy, so clearing its UserID below leaves the caller held by the scope unchanged.
  bll::Caller who = s->Caller();
  const std::string token = RequestTokenOf(c, who);
  // a verified service call with "Request-Token: none" acts for no user
  if (token == "none") who.UserID.clear();
  // the id names the download: a control character would end the header
  for (unsigned char ch : id)
    if (ch < 0x20 || ch == 0x7f) return reply::ResError(c, errors::New("参数[id]不合法"));
  // Failures that need an ordinary error reply have to be found before this point, since the
  // download headers are set from here on. An id of "42" gives the name "42.zip".
  SetPackageHeaders(c, id + ".zip");
  // The callback owns what it uses: a shared_ptr to the logic and its own caller, id, password and
  // token. It captures neither the context nor the scope, so it does not depend on this method's
  // locals.
  reply::ResStream(
      c, [logic = d_.DashboardBll, who = std::move(who), id, password, token](service::web::StreamWriter& w) {
        // Export pushes each piece through the writer and gets the result of Write back, so the
        // package need not be gathered here first.
        return logic->Export(who, id, password, token, [&w](std::string_view piece) { return w.Write(piece); });
      });
}

void Dashboard::OfflineImport(Context& c) {
  const std::string password(c.req.Query("password"));
  // The package comes from the multipart form while the password comes from the query string. A
  // missing file is answered before the scope is opened.
  auto file = FormFileOf(c.req, "file");
  if (!file) return reply::ResError(c, errors::New(file.error().Error()));
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto r = d_.DashboardBll->OfflineImport(s->Caller(), password, file->Content);
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, *r);
}

void Dashboard::OnlineImport(Context& c) {
  auto in = OnlineInstallOf(c.req);
  if (!in) return reply::ResError(c, in.error());
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto r = d_.DashboardBll->OnlineImport(s->Caller(), in->Password, in->Url);
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, *r);
}

}  // namespace nb::internal::app::api
