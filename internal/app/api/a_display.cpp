/*
 * Implements one set of record routes as a template over the business kind, so four resources
 * share the same handlers. Reads take whatever caller can be found and go on without one, while
 * writes stop unless a scope opens. Update also works out which members the client sent and passes
 * that list along with the record. The Fold flag set at construction chooses how its body is read.
 * Changes answer through DisplayOK, which keeps their replies alike.
 */
#include "internal/app/api/a_display.h"

#include "internal/app/api/scope.h"
#include "internal/app/bll/b_partial.h"
#include "internal/app/module/require.h"
#include "json/json.h"
#include "service/reldb/query_option.h"
#include "service/web/reply/reply.h"
#include "service/web/schema/schema.h"

namespace nb::internal::app::api {

// Runs per kind, but the check reports the same name for all of them. Later code dereferences Auth
// and Bll without testing them.
template <class Logic>
errors::Result<std::shared_ptr<DisplayRoutes<Logic>>> DisplayRoutes<Logic>::New(Deps d) {
  NB_TRY(module::Check("api::DisplayRoutes", {module::Required("Auth", d.Auth), module::Required("Bll", d.Bll)}));
  return std::shared_ptr<DisplayRoutes>(new DisplayRoutes(std::move(d)));
}

namespace reply = service::web::reply;
namespace schema = service::web::schema;
namespace entitys = service::entitys;
using service::web::Context;

namespace {

// Turns the outcome of a change into a reply: the error if there is one, otherwise status 200 with
// a fixed OK body.
void DisplayOK(Context& c, const errors::Result<void>& r) {
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, schema::StatusResult{schema::kOKStatus});
}

}  // namespace

template <class Logic>
void DisplayRoutes<Logic>::Query(Context& c) {
  // Gives a plain caller and not a result, so there is no token failure to answer here.
  auto caller = CallerOrNobody(c, *d_.Auth, d_.Timeout);
  service::reldb::QueryOption query;
  if (auto text = c.req.Query("query"); !text.empty()) {
    auto q = service::reldb::ParseQueryOption(text);
    if (!q) return reply::ResError(c, errors::New(q.error().Error()));
    query = std::move(*q);
  }
  auto found = d_.Bll->Query(caller, std::move(query));
  if (!found) return reply::ResError(c, found.error());
  reply::ResList(c, found->first, found->second);
}

template <class Logic>
void DisplayRoutes<Logic>::Get(Context& c) {
  auto caller = CallerOrNobody(c, *d_.Auth, d_.Timeout);
  auto r = d_.Bll->Get(caller, c.Param("id"));
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, *r);
}

// The scope is opened before the body is parsed, so a refused token is reported first.
template <class Logic>
void DisplayRoutes<Logic>::Create(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  typename Logic::Form rec;
  if (auto r = reply::ParseJSON(c, rec); !r) return reply::ResError(c, r.error());
  if (auto r = d_.Bll->Create(s->Caller(), rec); !r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, schema::NewInsertedIDResult(rec.ID));
}

// A record alone cannot tell a member that was left out from one sent with an empty value. The
// list of sent members carries that difference, and in both branches it comes from the same JSON
// as the record.
template <class Logic>
void DisplayRoutes<Logic>::Update(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  typename Logic::Form rec;
  std::vector<std::string> sent;
  // Chosen at run time and not at compile time, so every Logic::Form must offer UnmarshalJSON,
  // even for a kind built with Fold off.
  if (d_.Fold) {
    auto folded = s->FoldedBody();
    if (!folded) return reply::ResError(c, folded.error());
    // the folded object read again as the record: a dotted key replaces
    // the whole member it names
    auto text = json::MarshalValue(*folded);
    if (!text) return reply::ResError(c, errors::New(text.error().Error()));
    auto back = json::Parse(*text);
    if (!back) return reply::ResError(c, errors::New(back.error().Error()));
    if (auto r = rec.UnmarshalJSON(*back); !r) return reply::ResError(c, errors::New(r.error().Error()));
    sent = bll::SentMembers(*back);
  } else {
    if (auto r = reply::ParseJSON(c, rec); !r) return reply::ResError(c, r.error());
    // the body parsed as the record above, so it is an object
    auto body = s->BodyObject();
    // The body is needed a second time as a generic object, because the typed record no longer
    // shows which keys were present.
    if (!body) return reply::ResError(c, body.error());
    sent = bll::SentMembers(*body);
  }
  DisplayOK(c, d_.Bll->Update(s->Caller(), c.Param("id"), std::move(rec), std::move(sent)));
}

template <class Logic>
void DisplayRoutes<Logic>::Replace(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  typename Logic::Form rec;
  if (auto r = reply::ParseJSON(c, rec); !r) return reply::ResError(c, r.error());
  DisplayOK(c, d_.Bll->Replace(s->Caller(), c.Param("id"), std::move(rec)));
}

template <class Logic>
void DisplayRoutes<Logic>::Delete(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  DisplayOK(c, d_.Bll->Delete(s->Caller(), c.Param("id")));
}

// The member definitions live in this source file and not in the header, so each kind must be
// instantiated here. A new kind without such a line would compile where it is used and then fail
// to link. Explicit instantiation builds all members, so a kind must support all six operations.
template class DisplayRoutes<bll::Style>;
template class DisplayRoutes<bll::Theme>;
template class DisplayRoutes<bll::ResourceType>;
template class DisplayRoutes<bll::ScriptSetting>;

}  // namespace nb::internal::app::api
