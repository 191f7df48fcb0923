/*
 * Serves plans and archive logs through CycleBll. The plan handlers take a kind from whoever
 * routes to them and write it over the task type in the filter or body, or pass it beside the
 * name, so a client cannot reach another kind through its own input. Plans are addressed by name,
 * archive logs by id. Error codes differ by route and sometimes by kind, so a change to one
 * refusal should keep its code.
 */
#include "internal/app/api/a_cycle.h"

#include "internal/app/api/scope.h"
#include "internal/app/module/require.h"
#include "json/json.h"
#include "service/util/formatx/formatx.h"
#include "service/web/reply/reply.h"
#include "service/web/schema/schema.h"

namespace nb::internal::app::api {

// Both pointers are required before the object exists; the handlers use them without testing.
errors::Result<std::shared_ptr<Cycle>> Cycle::New(Deps d) {
  NB_TRY(module::Check("api::Cycle", {module::Required("Auth", d.Auth), module::Required("CycleBll", d.CycleBll)}));
  return std::shared_ptr<Cycle>(new Cycle(std::move(d)));
}

namespace reply = service::web::reply;
namespace schema = service::web::schema;
namespace logplan = bll::logplan;
using service::web::Context;

namespace {

// Odd codes the plan routes answer with: a plan list whose "query" does not
// read, and any failure of a plan change.
constexpr std::int64_t kCodePlanQuery = 12023001;
// Covers failures returned by UpdateCron, except a refusal for lack of permission, which keeps its
// own error. Body misfits are answered before that call with other codes.
constexpr std::int64_t kCodePlanUpdate = 123456789;
// Used in two places: by ExecOnce for an unreadable body of the clean kind, and by QueryArcLogs
// for an unreadable query.
constexpr std::int64_t kCodeOnceBody = 120230001;


// An empty list is answered as null, not as [], so clients must accept both null and an array.
json::Value Plans(const std::vector<logplan::CycleConfigSchema>& plans) {
  if (plans.empty()) return json::Value(nullptr);
  json::Array a;
  for (const auto& p : plans) a.push_back(p.ToJSON());
  return json::Value(std::move(a));
}

}  // namespace

void Cycle::QueryCycle(Context& c, const std::string& kind) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto text = c.req.Query("query");
  // An absent query is turned into a parse failure, so this route refuses it with kCodePlanQuery
  // instead of listing with default options.
  auto q = text.empty() ? errors::Result<service::reldb::QueryOption>(
                              errors::Err(errors::New("unexpected end of JSON input")))
                        : service::reldb::ParseQueryOption(text);
  if (!q) return reply::ResError(c, errors::Wrap400ErrResponse(q.error(), kCodePlanQuery, std::nullopt, "%s",
                                                               q.error().Error()));
  // Set after parsing, so it replaces any task_type the client put in its filter.
  q->Filter["task_type"] = json::Value(kind);
  if (!q->WithCount) q->WithCount = true;  // the total goes into header "count"
  auto r = d_.CycleBll->Query(s->Caller(), std::move(*q));
  if (!r) return reply::ResError(c, r.error());
  reply::ResList(c, r->first, Plans(r->second));
}

void Cycle::CreateCycle(Context& c, const std::string& kind) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  json::Value body;
  if (auto r = reply::ParseJSON(c, body); !r) return reply::ResError(c, r.error());
  // Two stages can fail: text that is not JSON is answered by ParseJSON's own error, and JSON that
  // does not fit a plan by kCodeBodyParse.
  auto plan = logplan::CycleConfigSchema::FromJSON(body);
  if (!plan)
    return reply::ResError(c, errors::Wrap400Response(plan.error(), errors::kCodeBodyParse, "解析请求参数发生错误 - %s",
                                                      plan.error().Error()));
  // An id sent by the client is kept; one is generated only when it is empty. The id and the kind
  // are both set before Validate, so the check sees the plan as it will be stored.
  if (plan->ID.empty()) plan->ID = json::ObjectID::New().Hex();
  plan->TaskType = kind;
  if (auto r = plan->Validate(); !r) return reply::ResError(c, r.error());
  if (auto r = d_.CycleBll->Create(s->Caller(), *plan); !r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, schema::InsertedIDResult{plan->ID});
}

void Cycle::QueryCycleByName(Context& c, const std::string& kind) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto r = d_.CycleBll->QueryByName(s->Caller(), c.Param("name"), kind);
  if (!r) return reply::ResError(c, r.error());
  // No plan of that name is not an error: the answer is 200 with null.
  reply::ResJSON(c, 200, *r ? (*r)->ToJSON() : json::Value(nullptr));
}

// Reads the body as an object, merges its nested updates, decodes it as a plan, fixes the kind and
// hands it to UpdateCron under the name in the path. The order matters, since decoding must see
// the merged form.
void Cycle::UpdateCycle(Context& c, const std::string& kind) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto doc = s->BodyObject();
  if (!doc) return reply::ResError(c, doc.error());
  json::Value body(std::move(*doc));
  // Answers a body that does not decode as a plan. The clean kind gets code 12023001 and the
  // others 400, with the same error text.
  auto refuse = [&](const errors::ResponseError& e) {
    if (kind == logplan::kClean)
      return reply::ResError(c, errors::Wrap400ErrResponse(e, kCodePlanQuery, std::nullopt, "%s", e.Error()));
    reply::ResError(c, errors::Wrap400Response(e, 400, "%s", e.Error()));
  };
  if (auto r = service::util::formatx::NestingUpdateMerge(body); !r) return reply::ResError(c, r.error());
  auto view = logplan::CycleConfigSchema::FromJSON(body);
  if (!view) return refuse(view.error());
  view->TaskType = kind;
  // The error is sorted by status below: one equal to ErrNoPerm's passes unchanged, and the rest
  // are wrapped with kCodePlanUpdate. The wrapped text is the error's Message, or its full Error()
  // when Message is empty.
  auto r = d_.CycleBll->UpdateCron(s->Caller(), c.Param("name"), std::move(*view));
  // a refused caller is told so as on every other write
  if (!r && r.error().StatusCode == errors::ErrNoPerm.StatusCode) return reply::ResError(c, r.error());
  if (!r)
    return reply::ResError(c, errors::Wrap400ErrResponse(r.error(), kCodePlanUpdate, std::nullopt, "%s",
                                                         r.error().Message.empty() ? r.error().Error()
                                                                                   : r.error().Message));
  reply::ResJSON(c, 200, r->ToJSON());
}

void Cycle::DeleteCycle(Context& c, const std::string& kind) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  // The kind goes along with the name, so the name alone does not decide which plan is deleted.
  if (auto r = d_.CycleBll->DeleteByName(s->Caller(), c.Param("name"), kind); !r) return reply::ResError(c, r.error());
  reply::ResOK(c);
}

void Cycle::ExecOnce(Context& c, const std::string& kind) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  // the body as sent: no placeholder or quote rewriting
  auto parsed = json::Parse(c.req.body);
  // Bad JSON and JSON that does not fit the config end up in one result, so both get the same
  // refusal below.
  errors::Result<logplan::OnetimeConfig> once =
      parsed ? logplan::OnetimeConfig::FromJSON(*parsed) : errors::Result<logplan::OnetimeConfig>(errors::Err(parsed.error()));
  if (!once) {
    // The clean kind gets this text inside an error response with a code; the other kinds get it
    // as a bare JSON string with status 400.
    const std::string text = "解析请求数据出错:" + once.error().Error();
    if (kind == logplan::kClean) return reply::ResError(c, errors::New400Response(kCodeOnceBody, "%s", text));
    return reply::ResJSON(c, 400, text);
  }
  // The kind of the route overrides whatever task type the body named.
  once->TaskType = kind;
  auto r = d_.CycleBll->ExecOneTime(s->Caller(), std::move(*once));
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, *r);
}

void Cycle::QueryArcLogs(Context& c) {
  // Unlike QueryCycle, the text goes to the parser even when empty, and a parse failure is
  // answered before the token is checked.
  auto q = service::reldb::ParseQueryOption(c.req.Query("query"));
  if (!q) return reply::ResError(c, errors::Wrap400ErrResponse(q.error(), kCodeOnceBody, std::nullopt, "%s",
                                                               q.error().Error()));
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto r = d_.CycleBll->QueryArcLogs(s->Caller(), *q);
  if (!r) return reply::ResError(c, r.error());
  reply::ResList(c, r->first, r->second);
}

// Reads one archive log by id through CycleBll's Get, not a plan.
void Cycle::QueryArcLogByID(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto r = d_.CycleBll->Get(s->Caller(), c.Param("id"));
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, *r);
}

// The plain OK is sent only after the restore call has succeeded; a failure is answered with the
// logic's own error.
void Cycle::RestoreByID(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  if (auto r = d_.CycleBll->RestoreLogByID(s->Caller(), c.Param("id")); !r) return reply::ResError(c, r.error());
  reply::ResOK(c);
}

// Deletes the archive log with this id; plans are removed by name in DeleteCycle.
void Cycle::DeleteByID(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  if (auto r = d_.CycleBll->DeleteArcLogByID(s->Caller(), c.Param("id")); !r) return reply::ResError(c, r.error());
  reply::ResOK(c);
}

}  // namespace nb::internal::app::api
