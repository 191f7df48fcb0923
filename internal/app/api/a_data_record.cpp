/*
 * Serves saved query records by passing parsed requests and the caller to the business object. The
 * handlers written out here open the scope first, except Create, which parses its body before
 * that; Get is left to the shared record routes. Updates and replacements both end in a typed
 * record, but an update goes through the folded body first. No state is kept between requests
 * beyond the dependencies checked in New.
 */
#include "internal/app/api/a_data_record.h"

#include "internal/app/api/record_routes.h"
#include "internal/app/api/scope.h"
#include "internal/app/module/require.h"
#include "service/reldb/query_option.h"
#include "service/util/formatx/formatx.h"
#include "service/web/reply/reply.h"
#include "service/web/schema/schema.h"

namespace nb::internal::app::api {

errors::Result<std::shared_ptr<DataRecord>> DataRecord::New(Deps d) {
  NB_TRY(module::Check("api::DataRecord",
                       {module::Required("Auth", d.Auth), module::Required("DataRecordBll", d.DataRecordBll)}));
  // The private constructor rules out std::make_shared, so the object is created with new once the
  // dependencies are known to be present.
  return std::shared_ptr<DataRecord>(new DataRecord(std::move(d)));
}

namespace reply = service::web::reply;
namespace schema = service::web::schema;
namespace entitys = service::entitys;
using service::web::Context;


// The scope comes first, so a refused token is reported even when the query text is malformed too.
void DataRecord::Query(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  service::reldb::QueryOption query;
  if (auto text = c.req.Query("query"); !text.empty()) {
    auto q = service::reldb::ParseQueryOption(text);
    // The parser's message is kept behind a fixed prefix, so the client sees both what failed and
    // why.
    if (!q) return reply::ResError(c, errors::Errorf("解序列化查询数据失败:%s", q.error().Error()));
    query = std::move(*q);
  }
  auto found = d_.DataRecordBll->Query(s->Caller(), std::move(query));
  if (!found) return reply::ResError(c, found.error());
  reply::ResList(c, found->first, found->second);
}

void DataRecord::Get(Context& c) { records::Get(c, *d_.Auth, d_.Timeout, *d_.DataRecordBll); }

void DataRecord::Create(Context& c) {
  entitys::DataRecordSchema rec;
  if (auto r = reply::ParseJSON(c, rec); !r) return reply::ResError(c, r.error());
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  if (auto r = d_.DataRecordBll->Create(s->Caller(), rec); !r) return reply::ResError(c, r.error());
  // rec must not be moved into Create, because its ID is still needed for this reply.
  reply::ResJSON(c, 200, schema::NewInsertedIDResult(rec.ID));
}

void DataRecord::Update(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto folded = s->FoldedBody();
  if (!folded) return reply::ResError(c, folded.error());
  json::Value body = std::move(*folded);
  // Folding yields a generic JSON value, while the record is filled from JSON text, so the value
  // is written out and read again. A key "a.b" thereby reaches the record inside member "a".
  auto text = json::MarshalValue(body);
  if (!text) return reply::ResError(c, text.error());
  entitys::DataRecordSchema rec;
  if (auto r = json::Unmarshal(*text, rec); !r) return reply::ResError(c, r.error());
  reply::ResOK(c, d_.DataRecordBll->Update(s->Caller(), c.Param("id"), std::move(rec)));
}

void DataRecord::Replace(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  // Read straight into the record without folding: a replacement takes the body's members as they
  // are named.
  entitys::DataRecordSchema rec;
  if (auto r = reply::ParseJSON(c, rec); !r) return reply::ResError(c, r.error());
  reply::ResOK(c, d_.DataRecordBll->Replace(s->Caller(), c.Param("id"), std::move(rec)));
}

void DataRecord::Delete(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  reply::ResOK(c, d_.DataRecordBll->Delete(s->Caller(), c.Param("id")));
}

}  // namespace nb::internal::app::api
