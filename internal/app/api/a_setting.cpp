/*
 * Turns requests on the project setting into calls on the injected setting logic and answers with
 * JSON. The two writes open the scope first and stop there on a bad token, while the read goes on
 * with an anonymous caller. A failing step answers through ResError and returns at once, so one
 * request gets one response. The handlers keep nothing between calls beyond the dependencies
 * checked in New.
 */
#include "internal/app/api/a_setting.h"

#include "internal/app/api/scope.h"
#include "internal/app/module/require.h"
#include "json/json.h"
#include "service/reldb/query_option.h"
#include "service/util/formatx/formatx.h"
#include "service/web/reply/reply.h"
#include "service/web/schema/schema.h"

namespace nb::internal::app::api {

errors::Result<std::shared_ptr<Setting>> Setting::New(Deps d) {
  // The check comes before the move because the handlers dereference Auth and SettingBll without
  // testing them.
  NB_TRY(
      module::Check("api::Setting", {module::Required("Auth", d.Auth), module::Required("SettingBll", d.SettingBll)}));
  return std::shared_ptr<Setting>(new Setting(std::move(d)));
}

namespace reply = service::web::reply;
namespace schema = service::web::schema;
namespace entitys = service::entitys;
using service::web::Context;

void Setting::Create(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  entitys::SettingSchemaNoStruct doc;
  if (auto r = reply::ParseJSON(c, doc); !r) return reply::ResError(c, r.error());
  auto stored = d_.SettingBll->Create(s->Caller(), std::move(doc));
  if (!stored) return reply::ResError(c, stored.error());
  // The id comes from the record the logic returned, since doc was moved into that call.
  reply::ResJSON(c, 200, schema::NewInsertedIDResult(stored->ID));
}

void Setting::Update(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto object = s->BodyObject();
  if (!object) return reply::ResError(c, object.error());
  json::Value body(std::move(*object));
  // Merges the dotted keys in place; a failure counts as the client's and answers 400. The "%s"
  // keeps a percent sign inside the message from being read as a format.
  if (auto r = service::util::formatx::NestingUpdateMerge(body); !r)
    return reply::ResError(c, errors::Wrap400Response(r.error(), 400, "%s", r.error().Error()));
  // A deep copy through JSON, as the logic expects a plain object.
  auto text = json::MarshalValue(body);
  if (!text) return reply::ResError(c, text.error());
  json::Value copy;
  if (auto r = json::Unmarshal(*text, copy); !r) return reply::ResError(c, r.error());
  if (!copy.if_map()) return reply::ResError(c, errors::New("解析请求参数发生错误"));
  if (auto r = d_.SettingBll->Update(s->Caller(), *copy.if_map()); !r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, schema::StatusResult{schema::kOKStatus});
}

void Setting::Query(Context& c) {
  auto query = service::reldb::ParseQueryOption(c.req.Query("query"));
  if (!query) return reply::ResError(c, query.error());
  auto found = d_.SettingBll->Query(CallerOrNobody(c, *d_.Auth, d_.Timeout), std::move(*query));
  if (!found) return reply::ResError(c, found.error());
  c.res.headers.Set("count", std::to_string(found->first));
  reply::ResJSON(c, 200, found->second);
}

}  // namespace nb::internal::app::api
