/*
 * Runs time-series queries and manual sends for an authenticated caller. The four query routes
 * come from two choices, where the items are read (URL or body) and which business call gets them,
 * and they meet in one template that holds the common steps. The send route has its own path
 * because it takes one object, not a list. In all of them the input is parsed before the scope is
 * opened, so malformed input is answered ahead of a bad token.
 */
#include "internal/app/api/a_tsdb.h"

#include <string>
#include <vector>

#include "internal/app/api/scope.h"
#include "internal/app/module/require.h"
#include "service/web/reply/reply.h"

namespace nb::internal::app::api {

errors::Result<std::shared_ptr<Tsdb>> Tsdb::New(Deps d) {
  NB_TRY(module::Check("api::Tsdb", {module::Required("Auth", d.Auth), module::Required("TsdbBll", d.TsdbBll)}));
  return std::shared_ptr<Tsdb>(new Tsdb(std::move(d)));
}

namespace reply = service::web::reply;
using service::web::Context;

namespace {

// The list of the GET routes' parameter "query"; its decoder's error as is.
errors::Result<json::Array> HistoryQueryParam(const Context& c) {
  std::vector<json::Value> items;
  if (auto r = json::Unmarshal(c.req.Query("query"), items); !r) return errors::Err(errors::Plain(r.error().Error()));
  // One item of another kind refuses the whole list: [{}, null] passes, [{}, 5] does not.
  for (const auto& m : items)
    if (!m.is_map_kind() && !m.is_null())
      return errors::Err(errors::Plain(std::string("json: cannot unmarshal ") + json::KindName(m.kind()) +
                                       " into object"));
  return json::Array(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
}

errors::Result<json::Array> BodyList(const Context& c) {
  // The kind of each item is not looked at here, unlike in the URL reader; they go on as they were
  // parsed.
  std::vector<json::Value> items;
  NB_TRY(reply::ParseJSON(c, items));
  return json::Array(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
}

// The items read by `read`, the caller's scope opened, then `query`'s
// result answered as `Shown` shows it.
template <class Shown, class Query>
void Answer(Context& c, errors::Result<json::Array> (*read)(const Context&), const Tsdb::Deps& t, Query query) {
  auto items = read(c);
  if (!items) return reply::ResError(c, items.error());
  auto s = Scope::Open(c, *t.Auth, t.Timeout);
  if (!s) return reply::ResError(c, s.error());
  // The items are moved into the call, while the caller is lent by the scope, which lives until
  // the reply is written.
  auto r = query(*t.TsdbBll, s->Caller(), std::move(*items));
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, Shown{std::move(*r)});
}

// The result is answered as bll::TsdbAnswer, whereas Latest answers with a plain JSON value;
// otherwise the two differ just in the business call.
void History(Context& c, errors::Result<json::Array> (*read)(const Context&), const Tsdb::Deps& t) {
  Answer<bll::TsdbAnswer>(c, read, t, [](bll::Tsdb& b, const bll::Caller& who, json::Array items) {
    return b.FindQuery(who, std::move(items));
  });
}

void Latest(Context& c, errors::Result<json::Array> (*read)(const Context&), const Tsdb::Deps& t) {
  Answer<json::Value>(c, read, t, [](bll::Tsdb& b, const bll::Caller& who, json::Array items) {
    return b.FindQueryTagsRealtimeData(who, std::move(items));
  });
}

}  // namespace

void Tsdb::FindQueryGet(Context& c) { History(c, HistoryQueryParam, d_); }
void Tsdb::FindQueryPost(Context& c) { History(c, BodyList, d_); }
void Tsdb::LatestGet(Context& c) { Latest(c, HistoryQueryParam, d_); }
void Tsdb::LatestPost(Context& c) { Latest(c, BodyList, d_); }

void Tsdb::Save(Context& c) {
  json::Value body;
  if (auto r = reply::ParseJSON(c, body); !r) return reply::ResError(c, r.error());
  if (!body.if_map())
    return reply::ResError(c, errors::New400Response(errors::kCodeBodyParse, "解析请求参数发生错误 - %s",
                                                     "json: cannot unmarshal into object"));
  // This is a reference into body, not a copy, so body has to stay alive and unchanged until the
  // send is done.
  const json::Map& message = *body.if_map();
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  if (auto r = d_.TsdbBll->ManualSendData(s->Caller(), message); !r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, std::string(bll::kMsgTsdbSaved));
}

}  // namespace nb::internal::app::api
