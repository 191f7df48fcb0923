#include "internal/app/api/a_component.h"

#include "internal/app/api/a_table_data.h"
#include "internal/app/api/scope.h"
#include "service/reldb/query_option.h"
#include "service/util/formatx/formatx.h"
#include "service/web/reply/reply.h"
#include "service/web/schema/schema.h"

namespace nb::internal::app::api {

namespace reply = service::web::reply;
namespace schema = service::web::schema;
namespace entitys = service::entitys;
using service::web::Context;

namespace {
void AnswerOK(Context& c, const errors::Result<void>& r) {
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, schema::StatusResult{schema::kOKStatus});
}
}  // namespace

void Component::Query(Context& c) {
  service::reldb::QueryOption query;
  if (auto text = c.req.Query("query"); !text.empty()) {
    auto q = service::reldb::ParseQueryOption(text);
    if (!q) return reply::ResError(c, errors::New(q.error().Error()));
    query = std::move(*q);
  }
  auto s = Scope::Open(c, *Auth, Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto found = ComponentBll->Query(s->Caller(), std::move(query));
  if (!found) return reply::ResError(c, found.error());
  reply::ResList(c, found->first, found->second);
}

void Component::Get(Context& c) {
  auto s = Scope::Open(c, *Auth, Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto r = ComponentBll->Get(s->Caller(), c.Param("id"));
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, *r);
}

void Component::Create(Context& c) {
  entitys::ComponentSchema rec;
  if (auto r = reply::ParseJSON(c, rec); !r) return reply::ResError(c, r.error());
  auto s = Scope::Open(c, *Auth, Timeout);
  if (!s) return reply::ResError(c, s.error());
  if (auto r = ComponentBll->Create(s->Caller(), rec).second; !r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, schema::NewInsertedIDResult(rec.ID));
}

void Component::Update(Context& c) {
  auto s = Scope::Open(c, *Auth, Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto folded = s->FoldedBody();
  if (!folded) return reply::ResError(c, folded.error());
  json::Value body = std::move(*folded);
  // the folded object read as a component; a misfit is a plain error
  entitys::ComponentSchema rec;
  if (auto r = rec.UnmarshalJSON(body); !r) return reply::ResError(c, errors::New(r.error().Error()));
  AnswerOK(c, ComponentBll->Update(s->Caller(), c.Param("id"), std::move(rec)).second);
}

void Component::Replace(Context& c) {
  auto s = Scope::Open(c, *Auth, Timeout);
  if (!s) return reply::ResError(c, s.error());
  entitys::ComponentSchema rec;
  if (auto r = reply::ParseJSON(c, rec); !r) return reply::ResError(c, r.error());
  AnswerOK(c, ComponentBll->Replace(s->Caller(), c.Param("id"), std::move(rec)).second);
}

void Component::Delete(Context& c) {
  auto s = Scope::Open(c, *Auth, Timeout);
  if (!s) return reply::ResError(c, s.error());
  AnswerOK(c, ComponentBll->Delete(s->Caller(), c.Param("id")));
}

void Component::OfflineImport(Context& c) {
  const std::string password(c.req.Query("password"));
  const std::string name(c.req.Query("name"));
  auto file = FormFileOf(c.req, "file");
  if (!file) return reply::ResError(c, errors::New(file.error().Error()));
  auto s = Scope::Open(c, *Auth, Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto r = ComponentBll->OfflineImport(s->Caller(), name, password, file->Content);
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, *r);
}

}  // namespace nb::internal::app::api
