/*
 * Serves table definitions: a handler opens a scope for the caller, reads its input, makes the
 * business call and replies. Two private helpers carry the common start, one for writes with a
 * body and one for lookups by id that depend on visibility. Both send the reply themselves when
 * they stop, so a handler that gets nullopt must return without writing again. The order of token
 * and input checks differs between handlers and decides which error a client with both faults
 * sees.
 */
#include "internal/app/api/a_table_schema.h"

#include "internal/app/module/require.h"
#include "service/reldb/query_option.h"
#include "service/web/reply/reply.h"
#include "service/web/schema/schema.h"

namespace nb::internal::app::api {

// Both pointers are checked before the object exists, so the handlers use them without a null
// test.
errors::Result<std::shared_ptr<TableSchema>> TableSchema::New(Deps d) {
  NB_TRY(module::Check("api::TableSchema",
                       {module::Required("Auth", d.Auth), module::Required("TableSchemaBll", d.TableSchemaBll)}));
  return std::shared_ptr<TableSchema>(new TableSchema(std::move(d)));
}

namespace reply = service::web::reply;
using service::web::Context;

std::optional<std::pair<Scope, json::Map>> TableSchema::open(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) {
    reply::ResError(c, s.error());
    return std::nullopt;
  }
  // The body is read through the scope and so after the token check: a bad token hides a malformed
  // body here.
  auto doc = s->BodyObject();
  if (!doc) {
    reply::ResError(c, doc.error());
    return std::nullopt;
  }
  // Scope and body are moved out together, since the business call needs the caller that the scope
  // holds.
  return std::pair{std::move(*s), std::move(*doc)};
}

void TableSchema::Create(Context& c) {
  auto req = open(c);
  if (!req) return;
  auto id = d_.TableSchemaBll->Create(req->first.Caller(), req->second);
  if (!id) return reply::ResError(c, id.error());
  reply::ResJSON(c, 200, *id);
}

void TableSchema::Replace(Context& c) {
  auto req = open(c);
  if (!req) return;
  auto r = d_.TableSchemaBll->Replace(req->first.Caller(), c.Param("id"), req->second);
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, service::web::schema::StatusResult{service::web::schema::kOKStatus});
}

void TableSchema::GetHandler(Context& c) {
  // The catch-all is parsed here for the route and again in the chosen handler for the id; the
  // result is not passed on.
  if (ParseSchemaPatch(c.Param("id")).change) return Change(c);
  Update(c);
}

void TableSchema::Update(Context& c) {
  auto req = open(c);
  if (!req) return;
  // The catch-all keeps its leading slash, so "/T1" has to go through the parser to become "T1".
  auto r = d_.TableSchemaBll->Update(req->first.Caller(), ParseSchemaPatch(c.Param("id")).id, req->second);
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, service::web::schema::StatusResult{service::web::schema::kOKStatus});
}

void TableSchema::Change(Context& c) {
  auto req = open(c);
  if (!req) return;
  auto r = d_.TableSchemaBll->Change(req->first.Caller(), ParseSchemaPatch(c.Param("id")).id, req->second);
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, service::web::schema::StatusResult{service::web::schema::kOKStatus});
}

void TableSchema::Query(Context& c) {
  // a malformed option is refused before the token is looked at
  auto q = service::reldb::ParseQueryOption(c.req.Query("query"));
  // The parser's error is wrapped as a 400, since the fault lies in the client's text.
  if (!q) return reply::ResError(c, errors::Wrap400Err(q.error(), 400));
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  const auto& who = s->Caller();
  auto r = d_.TableSchemaBll->Query(who, std::move(*q));
  if (!r) return reply::ResError(c, r.error());
  json::Array list;
  for (auto& m : r->second) list.emplace_back(std::move(m));
  reply::ResList(c, r->first, json::Value::List(std::move(list)));
}

void TableSchema::Get(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  const auto& who = s->Caller();
  auto r = d_.TableSchemaBll->Get(who, c.Param("id"));
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, json::Value(std::move(*r)));
}

// There are three ways to stop and one to go on: a refused scope and a failed check answer with an
// error, a hidden table answers 200 with the given value, and a visible one returns the scope for
// the caller's next step.
std::optional<Scope> TableSchema::visible(Context& c, const std::string& id, const json::Value& empty) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) {
    reply::ResError(c, s.error());
    return std::nullopt;
  }
  const auto& who = s->Caller();
  auto ok = d_.TableSchemaBll->CanSee(who, id);
  if (!ok) {
    reply::ResError(c, ok.error());
    return std::nullopt;
  }
  if (!*ok) {
    // Each lookup passes a value in the shape of its normal answer, so a client can read it as it
    // reads a hit.
    reply::ResJSON(c, 200, empty);
    return std::nullopt;
  }
  return std::move(*s);
}

void TableSchema::FindTagByID(Context& c) {
  const std::string id = c.Param("id");
  auto s = visible(c, id, json::Value::Object());
  if (!s) return;
  auto r = d_.TableSchemaBll->FindTagByID(s->Caller(), id);
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, json::Value(std::move(*r)));
}

void TableSchema::FindCommandsByID(Context& c) {
  const std::string id = c.Param("id");
  auto s = visible(c, id, json::Value::List());
  if (!s) return;
  auto r = d_.TableSchemaBll->FindCommandsByID(s->Caller(), id);
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, json::Value::List(std::move(*r)));
}

void TableSchema::FindCommandsByIDs(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  std::vector<std::string> ids;
  if (auto r = reply::ParseJSON(c, ids); !r) return reply::ResError(c, r.error());
  const auto& who = s->Caller();
  // Hidden ids are dropped without an error, while a failed check ends the whole request. For
  // ["a","b","a"] with b hidden, seen is ["a","a"]: order and duplicates stay. If none is left,
  // the business call still runs with an empty list.
  std::vector<std::string> seen;
  for (const auto& id : ids) {
    auto ok = d_.TableSchemaBll->CanSee(who, id);
    if (!ok) return reply::ResError(c, ok.error());
    if (*ok) seen.push_back(id);
  }
  auto r = d_.TableSchemaBll->FindCommandsByIDs(who, seen);
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, json::Value(std::move(*r)));
}

namespace {
// Turns typed definitions into JSON values by way of their text form, written by Marshal and
// parsed back. One that fails either step becomes {}, so the list keeps its length and order.
json::Value Definitions(const std::vector<service::entitys::TableSchema>& defs) {
  json::Array out;
  for (const auto& d : defs) {
    auto text = json::Marshal(d);
    auto v = text ? json::Parse(*text) : errors::Result<json::Value>(json::Value::Object());
    out.push_back(v ? *v : json::Value::Object());
  }
  return json::Value::List(std::move(out));
}
}  // namespace

void TableSchema::GetChildTable(Context& c) {
  const std::string id = c.Param("id");
  auto s = visible(c, id, json::Value::List());
  if (!s) return;
  auto r = d_.TableSchemaBll->GetChildTable(s->Caller(), id);
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, Definitions(*r));
}

void TableSchema::GetParentTable(Context& c) {
  const std::string id = c.Param("id");
  auto s = visible(c, id, json::Value::List());
  if (!s) return;
  auto r = d_.TableSchemaBll->GetParentTable(s->Caller(), id);
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, Definitions(*r));
}

void TableSchema::GetTableRelations(Context& c) {
  const std::string id = c.Param("id");
  // A hidden table still answers with all three keys, each an empty list, so that clients can read
  // them without testing for their presence.
  const json::Value none(json::Map{{"parent", json::Value::List()}, {"child", json::Value::List()},
                                   {"relateKeys", json::Value::List()}});
  auto s = visible(c, id, none);
  if (!s) return;
  auto r = d_.TableSchemaBll->GetTableRelations(s->Caller(), id, c.req.Query("type"));
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, json::Value(std::move(*r)));
}

void TableSchema::StatsNodeUnderModel(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  const auto& who = s->Caller();
  auto r = d_.TableSchemaBll->StatsNodeUnderModel(who);
  if (!r) return reply::ResError(c, r.error());
  // The count goes out as the business call gave it and is not worked out from the list.
  reply::ResList(c, r->first, json::Value::List(std::move(r->second)));
}

void TableSchema::StatsQuery(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  // Stays empty when the parameter is missing or empty, and is then passed on as an empty object.
  json::Map query;
  if (std::string text = c.req.Query("query"); !text.empty()) {
    auto v = json::Parse(text);
    if (!v) return reply::ResError(c, errors::Wrap400Err(v.error(), 400));
    // Text such as "[1]" parses well but is no object, so it is refused here, before if_map is
    // dereferenced below.
    if (!v->is_map_kind()) return reply::ResError(c, errors::New400Response(400, "query不是JSON对象"));
    query = std::move(*v->if_map());
  }
  const auto& who = s->Caller();
  auto r = d_.TableSchemaBll->StatsQuery(who, query);
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, json::Value::List(std::move(*r)));
}

void TableSchema::Delete(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto r = d_.TableSchemaBll->Delete(s->Caller(), c.Param("id"));
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, service::web::schema::StatusResult{service::web::schema::kOKStatus});
}

}  // namespace nb::internal::app::api
