/*
 * Answers HTTP calls on records by turning request parts into arguments for the shared business
 * object and its result into a reply. A failure at one step ends the handler with an error reply,
 * so the later steps do not run. Handlers that take a body or a query option parse it before they
 * open the scope, where the token is checked; those with just an id start with the scope. The
 * opened scope supplies the caller for the business call.
 */
#include "internal/app/api/a_table_record.h"

#include <string>

#include "internal/app/api/a_table_data.h"
#include "internal/app/api/scope.h"
#include "internal/app/module/require.h"
#include "json/text.h"
#include "logger/logger.h"
#include "service/web/reply/reply.h"
#include "service/web/schema/schema.h"

namespace nb::internal::app::api {

// The constructor is private, so the object is made with new here and not by make_shared. NB_TRY
// leaves with the error first, which lets the handlers dereference both pointers unchecked.
errors::Result<std::shared_ptr<TableRecord>> TableRecord::New(Deps d) {
  NB_TRY(module::Check("api::TableRecord", {module::Required("Auth", d.Auth), module::Required("ExtBll", d.ExtBll)}));
  return std::shared_ptr<TableRecord>(new TableRecord(std::move(d)));
}

namespace reply = service::web::reply;
using service::web::Context;

void TableRecord::Get(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto r = d_.ExtBll->Get(s->Caller(), c.req.Query("archive"), c.Param("id"));
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, json::Value::Object(std::move(*r)));
}

void TableRecord::Query(Context& c) {
  service::reldb::QueryOption query;
  // A missing or empty "query" skips the parser and leaves the default option in place.
  if (std::string text = c.req.Query("query"); !text.empty()) {
    auto q = service::reldb::ParseQueryOption(text);
    if (!q) return reply::ResError(c, q.error());
    query = std::move(*q);
  }
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto r = d_.ExtBll->QueryV2(s->Caller(), c.req.Query("archive"), query);
  if (!r) {
    // a key naming no record column matches nothing
    if (bll::TableRecord::MissingColumn(r.error())) {
      // The client gets an empty list with count 0, so this log line is the one trace of the error
      // left here.
      logger::WithContext(s->Caller().Ctx).Errorf("表记录配置查询结果时出现缺少字段错误 %s", r.error().Error());
      return reply::ResList(c, 0, json::Value::List());
    }
    return reply::ResError(c, r.error());
  }
  json::Array list;
  list.reserve(r->second.size());
  // Each record is moved out of the result, of which just the count is read afterwards.
  for (auto& m : r->second) list.push_back(json::Value::Object(std::move(m)));
  reply::ResList(c, r->first, json::Value::List(std::move(list)));
}

void TableRecord::Create(Context& c) {
  // the body first: a malformed one is answered before the token
  auto doc = BodyObjectOf(c);
  if (!doc) return reply::ResError(c, doc.error());
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  // The test is for the key, not its value, so an id the client sent is kept as it is.
  if (!doc->count("id")) (*doc)["id"] = json::Value(json::ObjectID::New().Hex());
  auto id = d_.ExtBll->Create(s->Caller(), *doc);
  if (!id) return reply::ResError(c, id.error());
  reply::ResJSON(c, 200, service::web::schema::InsertedIDResult{*id});
}

namespace {

// Shared body of replace and update: op is a pointer to a member of the business class, called on
// the object in h, so the two routes differ in that one call. A failed parse or a refused scope
// ends the write before op runs.
template <class Op>
void WriteRecord(Context& c, const TableRecord::Deps& h, Op op) {
  auto doc = BodyObjectOf(c);
  if (!doc) return reply::ResError(c, doc.error());
  auto s = Scope::Open(c, *h.Auth, h.Timeout);
  if (!s) return reply::ResError(c, s.error());
  if (auto r = ((*h.ExtBll).*op)(s->Caller(), c.Param("id"), *doc); !r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, service::web::schema::StatusResult{service::web::schema::kOKStatus});
}

}  // namespace

void TableRecord::Replace(Context& c) { WriteRecord(c, d_, &bll::TableRecord::Replace); }
void TableRecord::Update(Context& c) { WriteRecord(c, d_, &bll::TableRecord::Update); }

void TableRecord::Delete(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  if (auto r = d_.ExtBll->Delete(s->Caller(), c.Param("id")); !r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, service::web::schema::StatusResult{service::web::schema::kOKStatus});
}

namespace {

// A form value: the multipart part of that name, else the query parameter.
std::string FormValue(const Context& c, std::string_view name) {
  if (auto part = FormFileOf(c.req, name)) return part->Content;
  return c.req.Query(name);
}

}  // namespace

void TableRecord::UpdatePropExcel(Context& c) {
  // the list path first: without it nothing else is read, the token neither
  std::string prop = FormValue(c, "prop");
  if (prop.empty()) return reply::ResError(c, errors::New400Response(bll::kCodePropEmpty, ""));
  entity::InputParam in;
  in.PropString = std::move(prop);
  in.IndexString = FormValue(c, "index");
  in.Override = FormValue(c, "override");
  in.Columns = FormValue(c, "columns");
  in.TableId = nb::text::Trim(c.Param("id"));
  // Unlike the other form fields, the file has no query parameter to fall back on, so a request
  // without the part is refused.
  auto file = FormFileOf(c.req, "file");
  if (!file) return reply::ResError(c, file.error());
  in.File = std::move(file->Content);
  in.FileName = std::move(file->FileName);
  // the update outlives the request: a limit of its own
  auto s = Scope::Open(c, *d_.Auth, std::chrono::seconds(9999));
  if (!s) return reply::ResError(c, s.error());
  const bll::Caller& caller = s->Caller();
  // The caller's identity comes from the opened scope, not from form fields, so it can be filled
  // in no earlier than here.
  in.ProjectID = caller.ProjectID;
  in.UserID = caller.UserID;
  in.RemoteAddr = caller.RemoteAddr;
  in.RequestType = caller.RequestType;
  auto r = d_.ExtBll->UpdatePropExcel(caller, in);
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, json::Value::Object(std::move(*r)));
}

}  // namespace nb::internal::app::api
