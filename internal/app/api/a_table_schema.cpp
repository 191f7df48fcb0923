#include "internal/app/api/a_table_schema.h"

#include "service/flow/flow.h"
#include "service/web/reply/reply.h"
#include "service/web/schema/schema.h"

namespace nb::internal::app::api {

namespace reply = service::web::reply;
using service::web::Context;

namespace {

// The body as a JSON object (null: an empty one).
bool body(Context& c, json::Map& doc) {
  json::Value v;
  if (auto r = reply::ParseJSON(c, v); !r) {
    reply::ResError(c, r.error());
    return false;
  }
  if (v.is_null()) return true;
  if (!v.is_map_kind()) {
    std::string why = std::string("json: cannot unmarshal ") + json::KindName(v.kind()) + " into object";
    reply::ResError(c, errors::Wrap400Response(errors::Plain(why), errors::kCodeBodyParse, "解析请求参数发生错误 - %s", why));
    return false;
  }
  doc = std::move(*v.if_map());
  return true;
}

}  // namespace

bool TableSchema::caller(Context& c, std::string& userId) {
  auto u = Auth->ParseUserID(c.ctx, reply::GetToken(c.req));
  if (!u) {
    reply::ResError(c, u.error());
    return false;
  }
  userId = u->UserID;
  return true;
}

void TableSchema::Create(Context& c) {
  json::Map doc;
  if (!body(c, doc)) return;
  std::string userId;
  if (!caller(c, userId)) return;
  auto project = reply::GetProjectID(c.req);
  auto id = TableSchemaBll->Create(c.ctx, project, CallerAddress(c.req), service::flow::GetRequestType(c), userId, doc);
  if (!id) return reply::ResError(c, id.error());
  reply::ResJSON(c, 200, *id);
}

void TableSchema::Replace(Context& c) {
  json::Map doc;
  if (!body(c, doc)) return;
  auto project = reply::GetProjectID(c.req);
  auto id = c.Param("id");
  std::string userId;
  if (!caller(c, userId)) return;
  auto r = TableSchemaBll->Replace(c.ctx, project, CallerAddress(c.req), service::flow::GetRequestType(c), id, userId,
                                   doc);
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, service::web::schema::StatusResult{service::web::schema::kOKStatus});
}

void TableSchema::GetHandler(Context& c) {
  if (ParseSchemaPatch(c.Param("id")).change) return Change(c);
  Update(c);
}

void TableSchema::Update(Context& c) {
  json::Map doc;
  if (!body(c, doc)) return;
  auto project = reply::GetProjectID(c.req);
  auto id = ParseSchemaPatch(c.Param("id")).id;
  std::string userId;
  if (!caller(c, userId)) return;
  auto r = TableSchemaBll->Update(c.ctx, project, CallerAddress(c.req), service::flow::GetRequestType(c), id, userId,
                                  doc);
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, service::web::schema::StatusResult{service::web::schema::kOKStatus});
}

void TableSchema::Change(Context& c) {
  json::Map doc;
  if (!body(c, doc)) return;
  auto project = reply::GetProjectID(c.req);
  auto id = ParseSchemaPatch(c.Param("id")).id;
  std::string userId;
  if (!caller(c, userId)) return;
  auto r = TableSchemaBll->Change(c.ctx, project, id, userId, doc);
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, service::web::schema::StatusResult{service::web::schema::kOKStatus});
}

}  // namespace nb::internal::app::api
