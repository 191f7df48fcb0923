/*
 * Serves log records and their download. Most handlers open a scope, read the input and call
 * LogBll with the caller; Types only returns the tree of log types. Export works through a second
 * dependency and fills the response by hand, since its answer is a file and not JSON. Query has
 * two result shapes, and the page itself says which one to send.
 */
#include "internal/app/api/a_log.h"

#include "internal/app/api/request.h"
#include "internal/app/api/scope.h"
#include "internal/app/bll/logs/b_log_types.h"
#include "internal/app/module/require.h"
#include "service/web/reply/reply.h"
#include "service/web/schema/schema.h"

namespace nb::internal::app::api {

// Exports is required as well as LogBll, so a missing exporter is noticed when the handlers are
// built and not at the first download.
errors::Result<std::shared_ptr<Log>> Log::New(Deps d) {
  NB_TRY(module::Check("api::Log", {module::Required("Auth", d.Auth), module::Required("LogBll", d.LogBll),
                                    module::Required("Exports", d.Exports)}));
  return std::shared_ptr<Log>(new Log(std::move(d)));
}

namespace reply = service::web::reply;
namespace schema = service::web::schema;
using service::entitys::LogSchema;
using service::web::Context;

namespace {


}  // namespace

void Log::Create(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  LogSchema log;
  if (auto r = reply::ParseJSON(c, log); !r) return reply::ResError(c, r.error());
  if (auto r = d_.LogBll->Create(s->Caller(), log); !r) return reply::ResError(c, r.error());
  // Create is given log without a move, because the ID is read from it here.
  reply::ResJSON(c, 200, schema::InsertedIDResult{log.ID});
}

void Log::Query(Context& c) {
  auto q = QueryParam(c);
  if (!q) return reply::ResError(c, q.error());
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto page = d_.LogBll->Query(s->Caller(), *q);
  if (!page) return reply::ResError(c, page.error());
  // With grouping, the rows are in Groups and Logs is not sent; otherwise it is the other way
  // round. Count goes out in both cases.
  if (page->Grouped) return reply::ResList(c, page->Count, page->Groups);
  reply::ResList(c, page->Count, page->Logs);
}

void Log::Get(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto r = d_.LogBll->Get(s->Caller(), c.Param("id"));
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, *r);
}

// Needs neither the caller nor the injected dependencies, since the tree comes from a free
// function that takes no arguments.
void Log::Types(Context& c) {
  auto tree = bll::LogTypeTree();
  if (!tree) return reply::ResError(c, tree.error());
  reply::ResJSON(c, 200, *tree);
}

void Log::Update(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto doc = s->BodyObject();
  if (!doc) return reply::ResError(c, doc.error());
  // The body arrives as a generic object and is turned into a LogSchema by PatchRecord. doc is
  // moved from here and must not be used afterwards.
  auto body = PatchRecord<LogSchema>(std::move(*doc));
  if (!body) return reply::ResError(c, body.error());
  if (auto r = d_.LogBll->Update(s->Caller(), c.Param("id"), *body); !r) return reply::ResError(c, r.error());
  reply::ResOK(c);
}

void Log::Replace(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  LogSchema log;
  if (auto r = reply::ParseJSON(c, log); !r) return reply::ResError(c, r.error());
  if (auto r = d_.LogBll->Replace(s->Caller(), c.Param("id"), log); !r) return reply::ResError(c, r.error());
  reply::ResOK(c);
}

void Log::Delete(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  if (auto r = d_.LogBll->Delete(s->Caller(), c.Param("id")); !r) return reply::ResError(c, r.error());
  reply::ResOK(c);
}

// The query is parsed as for the list and then moved into the exporter, while the last argument
// choice, the type, comes from the path.
void Log::Export(Context& c) {
  auto q = QueryParam(c);
  if (!q) return reply::ResError(c, q.error());
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto file = d_.Exports->Export(s->Caller(), c.Param("type"), std::move(*q));
  if (!file) return reply::ResError(c, file.error());
  // The response is touched only once the file exists, so a failed export still goes out as an
  // ordinary error reply.
  c.res.status = 200;
  c.res.headers.Set("Content-Type", "application/octet-stream");
  c.res.headers.Set("Content-Disposition", "attachment; filename=" + file->Name);
  c.res.headers.Set("Content-Transfer-Encoding", "binary");
  c.res.headers.Set("Cache-Control", "no-cache");
  // Moves the bytes so that a large export is not held twice; file->Bytes is not to be read after
  // this.
  c.res.body = std::move(file->Bytes);
  // No reply helper runs on this path, so the response is marked as written and the context
  // aborted by hand.
  c.res.written = true;
  c.Abort();
}

}  // namespace nb::internal::app::api
