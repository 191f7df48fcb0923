// HTTP handlers of row deletes and bulk writes: the single delete, the bulk
// delete, update and save, and the table check behind "drop".

#include "internal/app/api/a_table_data.h"
#include "internal/app/bll/rows/b_row_bulk.h"
#include "json/json.h"
#include "service/web/reply/reply.h"

namespace nb::internal::app::api {

namespace reply = service::web::reply;
using service::web::Context;

namespace {

// The filter of query parameter "query": a JSON object; absent, empty or
// anything else is refused (an explicit {} selects every row).
errors::Result<json::Map> FilterOf(const Context& c) {
  // No default filter stands in for a missing one. For example {"status":1} is returned as a map,
  // while [1] parses as JSON but falls through to the type error at the end.
  std::string text = c.req.Query("query");
  auto v = json::Parse(text);
  if (!v) return errors::Err(errors::Plain(v.error().Error()));
  if (json::Map* m = v->if_map()) return std::move(*m);
  return errors::Err(errors::Plain(std::string("json: cannot unmarshal ") + json::KindName(v->kind()) +
                                   " into object"));
}

// Reads the body as a list of rows. A null body counts as an empty list, and null elements are let
// through, to become empty rows in SaveMany. One element of another kind refuses the whole body
// with a 400 before anything is saved: [{"a":1}, null] passes, [{"a":1}, 5] does not.
errors::Result<json::Array> BodyListOf(const Context& c) {
  json::Value v;
  NB_TRY(reply::ParseJSON(c, v));
  if (v.is_null()) return json::Array{};
  if (json::Array* a = v.if_list()) {
    for (const auto& e : *a)
      if (!e.is_map_kind() && !e.is_null()) {
        std::string why = std::string("json: cannot unmarshal ") + json::KindName(e.kind()) + " into object";
        return errors::Err(
            errors::Wrap400Response(errors::Plain(why), errors::kCodeBodyParse, "解析请求参数发生错误 - %s", why));
      }
    return std::move(*a);
  }
  std::string why = std::string("json: cannot unmarshal ") + json::KindName(v.kind()) + " into list";
  return errors::Err(
      errors::Wrap400Response(errors::Plain(why), errors::kCodeBodyParse, "解析请求参数发生错误 - %s", why));
}

// Fills the fields that come from the caller and the table; id, documents and query are left to
// the handler. The table is expected to be decoded already.
entity::InputParam RequestOf(const bll::Caller& caller, std::string table) {
  entity::InputParam in;
  in.ProjectID = caller.ProjectID;
  in.UserID = caller.UserID;
  in.RemoteAddr = caller.RemoteAddr;
  in.RequestType = caller.RequestType;
  in.TableId = std::move(table);
  return in;
}

// Sends n twice, as the list count and in the body: 3 affected rows give {"count": 3} with count
// 3.
void Count(Context& c, std::int64_t n) {
  reply::ResList(c, n, json::Value::Object({{"count", json::Value(n)}}));
}

}  // namespace

// The id is passed on as a JSON value built from the path text, and the "archive" and "attachment"
// parameters go to the logic uninterpreted.
void TableData::Delete(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto table = DecodeTableSegment(c.Param("table"));
  if (!table) return reply::ResError(c, table.error());
  entity::InputParam in = RequestOf(s->Caller(), std::move(*table));
  in.Attachment = c.req.Query("attachment");
  in.ID = json::Value(c.Param("id"));
  in.Archive = c.req.Query("archive");
  if (auto r = d_.Writes->Delete(s->Caller(), in); !r) return reply::ResError(c, r.error());
  reply::ResOK(c);
}

// The filter is read after the scope and the table, so their errors take precedence over a bad
// filter. UpdateMany checks in a different order.
void TableData::DeleteMany(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto table = DecodeTableSegment(c.Param("table"));
  if (!table) return reply::ResError(c, table.error());
  auto filter = FilterOf(c);
  if (!filter) return reply::ResError(c, filter.error());
  service::reldb::QueryOption q;
  q.Filter = std::move(*filter);
  const bll::Caller& caller = s->Caller();
  auto n = d_.BulkBll->DeleteMany(caller, *table, q);
  if (!n) return reply::ResError(c, n.error());
  Count(c, *n);
}

// Answers without a count, unlike DeleteMany; the result tells just whether the logic accepted the
// caller and the table.
void TableData::Drop(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto table = DecodeTableSegment(c.Param("table"));
  if (!table) return reply::ResError(c, table.error());
  const bll::Caller& caller = s->Caller();
  if (auto r = d_.BulkBll->Drop(caller, *table); !r) return reply::ResError(c, r.error());
  reply::ResOK(c);
}

// The body is checked before the scope is opened, so a malformed list is answered first. Rows keep
// the order in which they were sent.
void TableData::SaveMany(Context& c) {
  auto docs = BodyListOf(c);
  if (!docs) return reply::ResError(c, docs.error());
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto table = DecodeTableSegment(c.Param("table"));
  if (!table) return reply::ResError(c, table.error());
  entity::InputParam in = RequestOf(s->Caller(), std::move(*table));
  in.Docs.reserve(docs->size());
  for (auto& d : *docs) {
    json::Map doc = d.if_map() ? std::move(*d.if_map()) : json::Map{};
    // Only a missing key gets a new id; a row sent with "id": null counts as having one and is
    // passed on as it is. So [{"id":"a"}, null] becomes one row with id "a" and one holding
    // nothing but a generated id.
    if (!doc.count("id")) doc["id"] = json::Value(json::ObjectID::New().Hex());
    in.Docs.push_back(std::move(doc));
  }
  auto r = d_.BulkBll->SaveMany(s->Caller(), in);
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, *r);
}

// Body and filter are both checked before the scope is opened. The body object becomes the change
// and the filter picks the rows, so an explicit {} applies the change without narrowing the rows.
void TableData::UpdateMany(Context& c) {
  auto doc = BodyObjectOf(c);
  if (!doc) return reply::ResError(c, doc.error());
  auto filter = FilterOf(c);
  if (!filter) return reply::ResError(c, filter.error());
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto table = DecodeTableSegment(c.Param("table"));
  if (!table) return reply::ResError(c, table.error());
  entity::InputParam in = RequestOf(s->Caller(), std::move(*table));
  in.Doc = std::move(*doc);
  service::reldb::QueryOption q;
  q.Filter = std::move(*filter);
  // The option is built apart and handed over whole through SetQuery; q is not used after the
  // move.
  in.SetQuery(std::move(q));
  auto n = d_.BulkBll->UpdateMany(s->Caller(), in);
  if (!n) return reply::ResError(c, n.error());
  Count(c, *n);
}

}  // namespace nb::internal::app::api
