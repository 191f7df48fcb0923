/*
 * Maps the HTTP routes of sites and of dashboard drafts onto their logic objects, with a small set
 * of helpers shared by both classes. A list request passes through QueryOf, a PATCH body through
 * FoldedRecord, and the plain writes end in SiteOK. Site reads resolve the caller with
 * CallerOrNobody and so go on without a token; the writes open a Scope and stop when that fails.
 * The order of parsing and opening the scope differs between handlers and decides which error a
 * client sees when both are wrong.
 */
#include "internal/app/api/a_site.h"

#include "internal/app/api/record_routes.h"
#include "internal/app/api/scope.h"
#include "internal/app/bll/b_partial.h"
#include "internal/app/module/require.h"
#include "json/json.h"
#include "service/flow/flow.h"
#include "service/reldb/query_option.h"
#include "service/web/reply/reply.h"
#include "service/web/schema/schema.h"

namespace nb::internal::app::api {

errors::Result<std::shared_ptr<Site>> Site::New(Deps d) {
  NB_TRY(module::Check("api::Site", {module::Required("Auth", d.Auth), module::Required("SiteBll", d.SiteBll)}));
  // The constructor is private, so make_shared cannot reach it and the object is built with new
  // inside this member.
  return std::shared_ptr<Site>(new Site(std::move(d)));
}

errors::Result<std::shared_ptr<DashboardDraft>> DashboardDraft::New(Deps d) {
  NB_TRY(module::Check("api::DashboardDraft",
                       {module::Required("Auth", d.Auth), module::Required("DraftBll", d.DraftBll)}));
  return std::shared_ptr<DashboardDraft>(new DashboardDraft(std::move(d)));
}

namespace reply = service::web::reply;
namespace schema = service::web::schema;
namespace entitys = service::entitys;
using service::web::Context;

namespace {

// Ends a write that has nothing to return: the error if there is one, otherwise 200 with the OK
// status. Update, Replace and Delete of both classes finish here.
void SiteOK(Context& c, const errors::Result<void>& r) {
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, schema::StatusResult{schema::kOKStatus});
}

errors::Result<service::reldb::QueryOption> QueryOf(const Context& c) {
  service::reldb::QueryOption query;
  // Without a "query" parameter the option stays default-constructed and the parser is not called.
  // On a parse failure only the message text is carried into the new error.
  if (auto text = c.req.Query("query"); !text.empty()) {
    auto q = service::reldb::ParseQueryOption(text);
    if (!q) return errors::Err(errors::New(q.error().Error()));
    query = std::move(*q);
  }
  return query;
}

// The folded PATCH body read as the record (a dotted key replaces the
// whole member it names), with the members it sent.
template <class R>
errors::Result<std::pair<R, std::vector<std::string>>> FoldedRecord(const Scope& s) {
  // The folded body goes to text and back so that the record is read from the same parsed form as
  // a body straight off the wire.
  auto folded = s.FoldedBody();
  NB_TRY(folded);
  auto text = json::MarshalValue(*folded);
  if (!text) return errors::Err(errors::New(text.error().Error()));
  auto back = json::Parse(*text);
  if (!back) return errors::Err(errors::New(back.error().Error()));
  R rec;
  if (auto r = rec.UnmarshalJSON(*back); !r) return errors::Err(errors::New(r.error().Error()));
  // The member names are taken after folding, so they match the members of the record and not the
  // dotted keys. They travel with it because the record alone cannot tell a member that was not
  // sent from one sent with its default value.
  return std::pair{std::move(rec), bll::SentMembers(*back)};
}

}  // namespace

void Site::Query(Context& c) {
  // The caller is resolved before the query text is read, but a missing token is no error here;
  // the logic gets the anonymous caller and decides what to list.
  auto caller = CallerOrNobody(c, *d_.Auth, d_.Timeout);
  auto query = QueryOf(c);
  if (!query) return reply::ResError(c, query.error());
  auto found = d_.SiteBll->Query(caller, *query);
  if (!found) return reply::ResError(c, found.error());
  reply::ResList(c, found->first, found->second);
}

void Site::Get(Context& c) {
  auto caller = CallerOrNobody(c, *d_.Auth, d_.Timeout);
  auto r = d_.SiteBll->Get(caller, c.Param("id"));
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, *r);
}

void Site::Create(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  entitys::SiteSchema rec;
  if (auto r = reply::ParseJSON(c, rec); !r) return reply::ResError(c, r.error());
  if (auto r = d_.SiteBll->Create(s->Caller(), rec); !r) return reply::ResError(c, r.error());
  // rec is passed to the logic without a move, as its ID is still read here for the answer.
  reply::ResJSON(c, 200, schema::NewInsertedIDResult(rec.ID));
}

void Site::Update(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto rec = FoldedRecord<entitys::SiteSchema>(*s);
  if (!rec) return reply::ResError(c, rec.error());
  // The record and its list of sent members are moved out of the pair separately; Replace below
  // passes no such list, since a PUT stands for the whole record.
  SiteOK(c, d_.SiteBll->Update(s->Caller(), c.Param("id"), std::move(rec->first), std::move(rec->second)));
}

void Site::Replace(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  entitys::SiteSchema rec;
  if (auto r = reply::ParseJSON(c, rec); !r) return reply::ResError(c, r.error());
  SiteOK(c, d_.SiteBll->Replace(s->Caller(), c.Param("id"), std::move(rec)));
}

void Site::Delete(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  SiteOK(c, d_.SiteBll->Delete(s->Caller(), c.Param("id")));
}

void DashboardDraft::Query(Context& c) {
  auto query = QueryOf(c);
  if (!query) return reply::ResError(c, query.error());
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  // A separate Caller object, so that clearing UserID below leaves the one in the scope as it was.
  // Both the request type and the header must match; a user request that sends "none" keeps its
  // UserID.
  bll::Caller who = s->Caller();
  // a verified service call that says so lists for nobody in particular
  if (who.RequestType == service::flow::kTriggerService && c.req.headers.Get("Request-Token") == "none")
    who.UserID.clear();
  auto found = d_.DraftBll->Query(who, *query);
  if (!found) return reply::ResError(c, found.error());
  reply::ResList(c, found->first, found->second);
}

void DashboardDraft::Get(Context& c) { records::Get(c, *d_.Auth, d_.Timeout, *d_.DraftBll); }

void DashboardDraft::Create(Context& c) {
  // The body is parsed before the scope opens, unlike in Site::Create, so a malformed body is
  // reported ahead of a bad token.
  entitys::DashboardDraftSchema rec;
  if (auto r = reply::ParseJSON(c, rec); !r) return reply::ResError(c, r.error());
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  if (auto r = d_.DraftBll->Create(s->Caller(), rec); !r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, schema::NewInsertedIDResult(rec.ID));
}

void DashboardDraft::Update(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto rec = FoldedRecord<entitys::DashboardDraftSchema>(*s);
  if (!rec) return reply::ResError(c, rec.error());
  SiteOK(c, d_.DraftBll->Update(s->Caller(), c.Param("id"), std::move(rec->first), std::move(rec->second)));
}

void DashboardDraft::Replace(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  entitys::DashboardDraftSchema rec;
  if (auto r = reply::ParseJSON(c, rec); !r) return reply::ResError(c, r.error());
  SiteOK(c, d_.DraftBll->Replace(s->Caller(), c.Param("id"), std::move(rec)));
}

void DashboardDraft::Delete(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  SiteOK(c, d_.DraftBll->Delete(s->Caller(), c.Param("id")));
}

}  // namespace nb::internal::app::api
