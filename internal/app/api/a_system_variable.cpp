/*
 * Serves system variables as JSON and as Excel workbooks. JSON bodies are parsed into a record and
 * passed through AsDecimal before they reach the logic, while uploaded workbooks go there as raw
 * bytes with their file name. Templates and exports leave through SendWorkbook, which fills the
 * response by hand instead of using a reply helper. Handlers that take a body or a file read it
 * before opening the scope, so a malformed one is reported ahead of a bad token.
 */
#include "internal/app/api/a_system_variable.h"

#include <cctype>

#include "internal/app/api/a_table_data.h"
#include "internal/app/api/scope.h"
#include "internal/app/module/require.h"
#include "json/text.h"
#include "service/reldb/query_option.h"
#include "service/util/formatx/formatx.h"
#include "service/web/reply/reply.h"
#include "service/web/schema/schema.h"

namespace nb::internal::app::api {

errors::Result<std::shared_ptr<SystemVariable>> SystemVariable::New(Deps d) {
  // A missing dependency is refused here, once, since the handlers dereference both pointers
  // without a test.
  NB_TRY(module::Check("api::SystemVariable",
                       {module::Required("Auth", d.Auth), module::Required("SystemVariableBll", d.SystemVariableBll)}));
  return std::shared_ptr<SystemVariable>(new SystemVariable(std::move(d)));
}

namespace reply = service::web::reply;
namespace schema = service::web::schema;
namespace entitys = service::entitys;
using service::web::Context;

namespace {


// A value sent over HTTP is read as the decimal number it spells.
void AsDecimal(entitys::SystemVariableSchema& rec) {
  // Signed and unsigned integers both become doubles, so 1 goes on as 1.0. Strings, booleans and
  // values that are doubles already stay as they are. The type test comes first because the
  // accessor's result is dereferenced directly.
  if (rec.Value.is_signed()) rec.Value = json::Value(static_cast<double>(*rec.Value.if_int()));
  else if (rec.Value.is_unsigned()) rec.Value = json::Value(static_cast<double>(*rec.Value.if_uint()));
}

// The workbook as an attachment under its percent-encoded name.
void SendWorkbook(Context& c, const errors::Result<bll::SystemVariable::Workbook>& wb) {
  // Takes the whole result, so callers can pass a failed export straight in and have it answered
  // as an error.
  if (!wb) return reply::ResError(c, wb.error());
  std::string name;
  static constexpr char hex[] = "0123456789ABCDEF";
  // Works byte by byte, so a UTF-8 letter gives one escape per byte: "é" (C3 A9) becomes "%C3%A9".
  // The byte must be unsigned, as isalnum is undefined for negative values and the shift below
  // serves as a table index.
  for (unsigned char ch : wb->Name) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      name += static_cast<char>(ch);
    } else {
      name += '%';
      // High half first, then the low half: a space is 0x20, so hex[2] and hex[0] give "%20".
      name += hex[ch >> 4];
      name += hex[ch & 15];
    }
  }
  c.res.status = 200;
  c.res.headers.Set("Content-Type", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  c.res.headers.Set("Content-Disposition", "attachment; filename=" + name);
  c.res.body = wb->Bytes;
  // No reply helper runs on this path, so the response is marked as written and the chain is
  // stopped here.
  c.res.written = true;
  c.Abort();
}

}  // namespace

void SystemVariable::ImportTemplate(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  // The template is built by a static function and holds nothing of the caller's project; the
  // scope is opened only to verify the token.
  SendWorkbook(c, bll::SystemVariable::ImportTemplate());
}

void SystemVariable::UpdateTemplate(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  SendWorkbook(c, bll::SystemVariable::UpdateTemplate());
}

void SystemVariable::Query(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  service::reldb::QueryOption query;
  if (auto text = c.req.Query("query"); !text.empty()) {
    auto q = service::reldb::ParseQueryOption(text);
    // The parser's message is kept behind a prefix that tells the client the query text was at
    // fault. Without a "query" parameter the default option is used.
    if (!q) return reply::ResError(c, errors::Errorf("解序列化查询数据失败:%s", q.error().Error()));
    query = std::move(*q);
  }
  // The export takes the same query as the list, so its filters apply to the workbook too. query
  // is moved in either branch, which works because this one returns.
  if (c.req.Query("format") == "xls")
    return SendWorkbook(c, d_.SystemVariableBll->ExportExcel(s->Caller().Ctx, s->Caller().ProjectID, std::move(query)));
  auto found = d_.SystemVariableBll->Query(s->Caller().Ctx, s->Caller().ProjectID, std::move(query));
  if (!found) return reply::ResError(c, found.error());
  reply::ResList(c, found->first, found->second);
}

void SystemVariable::Get(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto r = d_.SystemVariableBll->Get(s->Caller().Ctx, s->Caller().ProjectID, c.Param("id"));
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, *r);
}

void SystemVariable::Create(Context& c) {
  entitys::SystemVariableSchema rec;
  if (auto r = reply::ParseJSON(c, rec); !r) return reply::ResError(c, r.error());
  AsDecimal(rec);
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  if (auto r = d_.SystemVariableBll->Create(s->Caller(), rec); !r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, schema::NewInsertedIDResult(rec.ID));
}

void SystemVariable::Update(Context& c) {
  // The body is read through the free function because no scope is open yet.
  auto object = BodyObjectOf(c);
  if (!object) return reply::ResError(c, object.error());
  json::Value body(std::move(*object));
  // Dotted keys are merged before the record is read, since the record's reader looks for whole
  // members. The merged tree then goes through text to reach the typed record.
  if (auto r = service::util::formatx::NestingUpdateMerge(body); !r) return reply::ResError(c, r.error());
  auto text = json::MarshalValue(body);
  if (!text) return reply::ResError(c, text.error());
  entitys::SystemVariableSchema rec;
  if (auto r = json::Unmarshal(*text, rec); !r) return reply::ResError(c, r.error());
  AsDecimal(rec);
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  // ResOK receives the write's result itself, so a failure needs no branch of its own here.
  reply::ResOK(c, d_.SystemVariableBll->Update(s->Caller(), c.Param("id"), std::move(rec)));
}

void SystemVariable::Replace(Context& c) {
  entitys::SystemVariableSchema rec;
  if (auto r = reply::ParseJSON(c, rec); !r) return reply::ResError(c, r.error());
  AsDecimal(rec);
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  reply::ResOK(c, d_.SystemVariableBll->Replace(s->Caller(), c.Param("id"), std::move(rec)));
}

void SystemVariable::Delete(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  reply::ResOK(c, d_.SystemVariableBll->Delete(s->Caller(), c.Param("id")));
}

void SystemVariable::ImportExcel(Context& c) {
  auto file = FormFileOf(c.req, "file");
  if (!file) return reply::ResError(c, file.error());
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  // "notSkip" comes from the path and is only trimmed here; what it means is left to the logic.
  // The returned map becomes the JSON object of the answer.
  auto r =
      d_.SystemVariableBll->ImportExcel(s->Caller(), text::Trim(c.Param("notSkip")), file->Content, file->FileName);
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, json::Value::Object(std::move(*r)));
}

void SystemVariable::UpdateExcel(Context& c) {
  auto file = FormFileOf(c.req, "file");
  if (!file) return reply::ResError(c, file.error());
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto r = d_.SystemVariableBll->UpdateExcel(s->Caller(), file->Content, file->FileName);
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, json::Value::Object(std::move(*r)));
}

}  // namespace nb::internal::app::api
