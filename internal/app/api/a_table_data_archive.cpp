/*
 * Answers the HTTP routes of two kinds of table setting, archive and clean, mostly through one
 * shared template, Routes. A handler builds a temporary Routes from its d_ member and hands it a
 * lambda that calls the matching logic method, so request parsing, caller lookup and error answers
 * are written once for both kinds. List and Get take the caller from CallerOrNobody and have no
 * failure branch for it, while the writes and instant runs stop when Scope::Open fails. The
 * restore of an archived row has its own handler, since its body is not a setting record.
 */
#include "internal/app/api/a_table_data_archive.h"

#include "internal/app/api/scope.h"
#include "internal/app/module/require.h"
#include "json/json.h"
#include "service/reldb/query_option.h"
#include "service/web/delay.h"
#include "service/web/reply/reply.h"
#include "service/web/schema/schema.h"

namespace nb::internal::app::api {

// The handlers dereference Auth and TableDataArchiveBll without testing them, so both are checked
// before the object exists. The check has to come before the move, which empties d. The
// constructor is private, so plain new is used where std::make_shared could not reach it.
errors::Result<std::shared_ptr<TableDataArchive>> TableDataArchive::New(Deps d) {
  NB_TRY(module::Check("api::TableDataArchive", {module::Required("Auth", d.Auth),
                                                 module::Required("TableDataArchiveBll", d.TableDataArchiveBll)}));
  return std::shared_ptr<TableDataArchive>(new TableDataArchive(std::move(d)));
}

// Same contract as TableDataArchive::New: a failed check returns its error and builds nothing.
// Timeout and ReplyAfter are taken as given.
errors::Result<std::shared_ptr<TableDataClean>> TableDataClean::New(Deps d) {
  NB_TRY(module::Check("api::TableDataClean",
                       {module::Required("Auth", d.Auth), module::Required("TableDataCleanBll", d.TableDataCleanBll)}));
  return std::shared_ptr<TableDataClean>(new TableDataClean(std::move(d)));
}

namespace reply = service::web::reply;
namespace schema = service::web::schema;
namespace entitys = service::entitys;
using service::web::Context;

namespace {

// The option of query parameter "query" (none: the empty option); a bad
// text is answered as a plain request error.
errors::Result<service::reldb::QueryOption> QueryParam(const Context& c) {
  auto q = service::reldb::ParseQueryOption(c.req.Query("query"));
  // The new error carries over the message text alone.
  if (!q) return errors::Err(errors::Plain(q.error().Error()));
  return q;
}


// The routes both kinds share, over the logic L and the API form A.
template <class A, class L>
struct Routes {
  // Both members are filled by position from the route macros below, so their order matters. The
  // reference points to the Auther held by the handler's Deps, which outlives the temporary
  // Routes.
  service::pkg::auth::Auther& auth;
  std::chrono::seconds timeout;

  // query returns a pair: first goes out as the count, second as the rows. The option is parsed
  // before the caller is looked up, so a malformed query is answered without that lookup.
  template <class F>
  void List(Context& c, F query) {
    auto q = QueryParam(c);
    if (!q) return reply::ResError(c, q.error());
    auto found = query(CallerOrNobody(c, auth, timeout), std::move(*q));
    if (!found) return reply::ResError(c, found.error());
    reply::ResList(c, found->first, found->second);
  }
  template <class F>
  void Get(Context& c, F get) {
    auto found = get(CallerOrNobody(c, auth, timeout), c.Param("id"));
    if (!found) return reply::ResError(c, found.error());
    reply::ResJSON(c, 200, *found);
  }
  // The record is passed to create as an lvalue and its ID is read afterwards, so an ID that
  // create fills in reaches the answer. Passing a copy or a moved record would lose it.
  template <class F>
  void Create(Context& c, F create) {
    auto s = Scope::Open(c, auth, timeout);
    if (!s) return reply::ResError(c, s.error());
    A record;
    if (auto r = reply::ParseJSON(c, record); !r) return reply::ResError(c, r.error());
    if (auto r = create(s->Caller(), record); !r) return reply::ResError(c, r.error());
    reply::ResJSON(c, 200, schema::NewInsertedIDResult(record.ID));
  }
  // Serves both update and replace; the difference lies in the logic method bound to write. The id
  // of the path travels beside the record, and the record's own ID is not compared with it here.
  template <class F>
  void Write(Context& c, F write) {
    auto s = Scope::Open(c, auth, timeout);
    if (!s) return reply::ResError(c, s.error());
    A record;
    if (auto r = reply::ParseJSON(c, record); !r) return reply::ResError(c, r.error());
    if (auto r = write(s->Caller(), c.Param("id"), std::move(record)); !r) return reply::ResError(c, r.error());
    reply::ResOK(c);
  }
  template <class F>
  void Delete(Context& c, F del) {
    auto s = Scope::Open(c, auth, timeout);
    if (!s) return reply::ResError(c, s.error());
    if (auto r = del(s->Caller(), c.Param("id")); !r) return reply::ResError(c, r.error());
    reply::ResOK(c);
  }
  // Order matters: the run is started first, then the answer is prepared and its sending delayed.
  // A bad query, a failed Scope::Open or a failed start returns before ReplyAfter, so errors go
  // out without the wait. The answer is a fixed text and tells nothing about the outcome of the
  // run.
  template <class F>
  void Instant(Context& c, F start, const char* answer, std::chrono::milliseconds after) {
    auto q = QueryParam(c);
    if (!q) return reply::ResError(c, q.error());
    auto s = Scope::Open(c, auth, timeout);
    if (!s) return reply::ResError(c, s.error());
    const bll::Caller& caller = s->Caller();
    if (auto r = start(caller, reply::GetToken(c.req), caller.UserID, std::move(*q)); !r)
      return reply::ResError(c, r.error());
    reply::ResJSON(c, 200, json::Value(answer));
    service::web::ReplyAfter(c, after);  // the connection's timer sends it; the worker is free at once
  }
};

}  // namespace

// ---- archive ----

#define NB_ARCHIVE_ROUTES \
  Routes<entitys::ArchiveTableDataSettingSchema, bll::TableDataArchive> { *d_.Auth, d_.Timeout }
// Turns a logic method into a generic lambda that forwards its arguments unchanged, so an lvalue
// record stays an lvalue as Create needs. The name is undefined after this section because the
// clean section binds it to another Deps member.
#define NB_BIND(op) [this](auto&&... a) { return d_.TableDataArchiveBll->op(std::forward<decltype(a)>(a)...); }

void TableDataArchive::QueryArchiveTableDataSetting(Context& c) {
  NB_ARCHIVE_ROUTES.List(c, NB_BIND(QueryArchiveTableDataSetting));
}
void TableDataArchive::GetArchiveTableDataSetting(Context& c) {
  NB_ARCHIVE_ROUTES.Get(c, NB_BIND(GetArchiveTableDataSetting));
}
void TableDataArchive::CreateArchiveTableDataSetting(Context& c) {
  NB_ARCHIVE_ROUTES.Create(c, NB_BIND(CreateArchiveTableDataSetting));
}
void TableDataArchive::UpdateArchiveTableDataSetting(Context& c) {
  NB_ARCHIVE_ROUTES.Write(c, NB_BIND(UpdateArchiveTableDataSetting));
}
void TableDataArchive::ReplaceArchiveTableDataSetting(Context& c) {
  NB_ARCHIVE_ROUTES.Write(c, NB_BIND(ReplaceArchiveTableDataSetting));
}
void TableDataArchive::DeleteArchiveTableDataSetting(Context& c) {
  NB_ARCHIVE_ROUTES.Delete(c, NB_BIND(DeleteArchiveTableDataSetting));
}
void TableDataArchive::InstantTableDataArchive(Context& c) {
  NB_ARCHIVE_ROUTES.Instant(c, NB_BIND(InstantTableDataArchive), bll::kMsgInstantArchive, d_.ReplyAfter);
}

// Both the row id and its table come from the JSON body, not from the path. The body is parsed
// after the scope is opened, so a request failing there is answered before its body is looked at.
void TableDataArchive::ArchiveWarningRestore(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  entitys::DataIDTableName body;
  if (auto r = reply::ParseJSON(c, body); !r) return reply::ResError(c, r.error());
  if (auto r = d_.TableDataArchiveBll->ArchiveTableDataRestore(s->Caller(), body.ID, body.TableId); !r)
    return reply::ResError(c, r.error());
  reply::ResOK(c);
}
#undef NB_BIND
#undef NB_ARCHIVE_ROUTES

// ---- clean ----

#define NB_CLEAN_ROUTES \
  Routes<entitys::DeleteTableDataSettingSchema, bll::TableDataClean> { *d_.Auth, d_.Timeout }
// Same forwarding as in the archive section, now onto TableDataCleanBll, whose method names are
// shorter than the handler names.
#define NB_BIND(op) [this](auto&&... a) { return d_.TableDataCleanBll->op(std::forward<decltype(a)>(a)...); }

void TableDataClean::QueryDeleteTableDataSetting(Context& c) { NB_CLEAN_ROUTES.List(c, NB_BIND(QueryDeleteSetting)); }
void TableDataClean::GetDeleteTableDataSetting(Context& c) { NB_CLEAN_ROUTES.Get(c, NB_BIND(GetDeleteSetting)); }
void TableDataClean::CreateDeleteTableDataSetting(Context& c) {
  NB_CLEAN_ROUTES.Create(c, NB_BIND(CreateDeleteSetting));
}
void TableDataClean::UpdateDeleteTableDataSetting(Context& c) {
  NB_CLEAN_ROUTES.Write(c, NB_BIND(UpdateDeleteSetting));
}
void TableDataClean::ReplaceDeleteTableDataSetting(Context& c) {
  NB_CLEAN_ROUTES.Write(c, NB_BIND(ReplaceDeleteSetting));
}
// Removes one delete setting, named by the path id; it does not touch table rows itself.
void TableDataClean::DeleteDeleteTableDataSetting(Context& c) {
  NB_CLEAN_ROUTES.Delete(c, NB_BIND(DeleteDeleteSetting));
}
void TableDataClean::InstantTableDataClean(Context& c) {
  NB_CLEAN_ROUTES.Instant(c, NB_BIND(InstantTableDataClean), bll::kMsgInstantClean, d_.ReplyAfter);
}
#undef NB_BIND
#undef NB_CLEAN_ROUTES

}  // namespace nb::internal::app::api
