/*
 * Serves the rows of user tables: reading, single-row writes, tag and command lookups and the
 * Excel import. A request is turned into an InputParam or a few plain arguments, with the identity
 * taken from the opened scope and the table name decoded by DecodeTableSegment, and then goes to
 * the read, write, points or import logic. PATCH requests enter at GetHandler, which picks the
 * operation from the rest of the path. Update and Replace differ only in the logic method they
 * hand to WriteRow.
 */
#include "internal/app/api/a_table_data.h"

#include <cctype>

#include "internal/app/bll/rows/b_row_import.h"
#include "internal/app/bll/rows/b_row_points.h"
#include "internal/app/module/require.h"
#include "json/text.h"
#include "service/util/curlx/curlx.h"
#include "service/web/reply/reply.h"

namespace nb::internal::app::api {

errors::Result<std::shared_ptr<TableData>> TableData::New(Deps d) {
  // The handlers dereference these pointers without testing them, so a missing one must stop
  // construction.
  NB_TRY(module::Check("api::TableData",
                       {module::Required("Auth", d.Auth), module::Required("Reads", d.Reads),
                        module::Required("Writes", d.Writes), module::Required("BulkBll", d.BulkBll),
                        module::Required("Context", d.Context),
                        module::Required("ImportBll", d.ImportBll), module::Required("PointsBll", d.PointsBll)}));
  return std::shared_ptr<TableData>(new TableData(std::move(d)));
}

namespace reply = service::web::reply;
using service::web::Context;

namespace {

// Value of one hex digit in either case, or -1 for another character; 0 cannot signal failure
// because it is a valid digit.
int Hex(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

}  // namespace

// Decodes a table name from the path: "a%2Fb+c" becomes "a/b c". An escape that is cut short or
// has a non-hex digit fails the whole name, so no handler goes on with a half-decoded table.
errors::Result<std::string> DecodeTableSegment(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    if (ch == '+') {
      out += ' ';
    } else if (ch == '%') {
      // Both digits must lie inside the text. In "ab%4" the escape starts at i = 2 and i + 2
      // equals the size 4, so both halves are -1.
      int hi = i + 2 < s.size() ? Hex(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? Hex(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        // Quotes at most three characters from the percent sign; the min keeps a short tail such
        // as "%4" within the text.
        std::string bad(s.substr(i, std::min<std::size_t>(3, s.size() - i)));
        return errors::Err(
            errors::Plain(errors::Sprintf("url解码工作表表名失败:%s", "invalid URL escape \"" + bad + "\"")));
      }
      // For "%2F" this is 2 * 16 + 15 = 47, the slash. The index then skips the two digits, and
      // the loop's own step moves past the percent sign.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += ch;
    }
  }
  return out;
}

std::string ArchiveLocation(std::string_view table, std::string_view query) {
  using service::util::curlx::Escape;
  // Both parts are escaped because a raw '/', '&' or '#' in them would change how the URL splits.
  return "/rest/core/t/" + Escape(table) + "/d?archive=true&query=" + Escape(query);
}

void TableData::Query(Context& c) {
  entity::InputParam in;
  // This value lasts only until the scope opens; the verified caller's ProjectID replaces it
  // below.
  in.ProjectID = reply::GetProjectID(c.req);
  // The raw text is kept beside its parsed form, and both go to the read logic. A text that does
  // not parse is answered before the token is looked at.
  in.QueryString = c.req.Query("query");
  if (!in.QueryString.empty()) {
    auto q = service::reldb::ParseQueryOption(in.QueryString);
    if (!q) return reply::ResError(c, errors::Plain(q.error().Error()));
    in.Query = std::move(*q);
  }
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto table = DecodeTableSegment(c.Param("table"));
  if (!table) return reply::ResError(c, table.error());
  in.ProjectID = s->Caller().ProjectID;
  in.UserID = s->Caller().UserID;
  in.TableId = std::move(*table);
  in.Archive = c.req.Query("archive");
  auto r = d_.Reads->QueryText(s->Caller(), std::move(in));
  if (!r) return reply::ResError(c, r.error());
  // The logic returns either rows already written as JSON text, which are sent as they are, or row
  // maps to be wrapped below. The count goes out in both cases.
  if (r->text) return reply::ResListText(c, r->count, std::move(*r->text));
  json::Array rows;
  rows.reserve(r->rows.size());
  for (auto& row : r->rows) rows.push_back(json::Value::Object(std::move(row)));
  reply::ResList(c, r->count, json::Value::List(std::move(rows)));
}

void TableData::Get(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto table = DecodeTableSegment(c.Param("table"));
  if (!table) return reply::ResError(c, table.error());
  const bll::Caller& caller = s->Caller();
  // The id is passed as a JSON string even when it looks like a number, and "archive" goes on as
  // raw text.
  auto r = d_.Reads->Get(caller, c.req.Query("archive"), json::Value(c.Param("id")), *table);
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, json::Value::Object(std::move(*r)));
}

namespace {

// The row request of a single-row write by the caller.
entity::InputParam WriteRequest(const bll::Caller& caller, std::string table, json::Map doc) {
  // Project, user, address and request type come from the caller, so members of the same name in
  // the body stay mere row data in Doc. ID is left unset here; WriteRow fills it in.
  entity::InputParam in;
  in.ProjectID = caller.ProjectID;
  in.UserID = caller.UserID;
  in.RemoteAddr = caller.RemoteAddr;
  in.RequestType = caller.RequestType;
  in.TableId = std::move(table);
  in.Doc = std::move(doc);
  return in;
}

// The body's row id as the client sent it: the body rewrites turn its
// quotes into their stored form, and the row must be found under its id.
void IDAsSent(json::Map& doc) {
  // Only a string id is restored; a numeric or absent one is left alone.
  auto it = doc.find("id");
  if (it == doc.end()) return;
  if (std::string* id = it->second.if_string()) reply::ReplaceAll(*id, reply::kQuoteForm, "'");
}

}  // namespace

void TableData::Create(Context& c) {
  auto doc = BodyObjectOf(c);
  if (!doc) return reply::ResError(c, doc.error());
  IDAsSent(*doc);
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  // A row sent without an id gets a fresh one. Only the key is tested, so an id that is present is
  // kept whatever its value. This follows IDAsSent, which has work to do only on an id from the
  // client.
  if (!doc->count("id")) (*doc)["id"] = json::Value(json::ObjectID::New().Hex());
  auto table = DecodeTableSegment(c.Param("table"));
  if (!table) return reply::ResError(c, table.error());
  entity::InputParam in = WriteRequest(s->Caller(), std::move(*table), std::move(*doc));
  auto r = d_.Writes->Create(s->Caller(), in);
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, *r);
}

void TableData::Replace(Context& c) { WriteRow(c, c.Param("id"), &bll::RowWrites::Replace); }

// Picks the PATCH operation by substring: "/change/42" gives Change and "/42" gives Update. "many"
// is tested first, so it wins in a path that holds both words.
PatchRoute PatchRouteOf(std::string_view path) {
  if (path.find("many") != std::string_view::npos) return PatchRoute::UpdateMany;
  if (path.find("change/") != std::string_view::npos) return PatchRoute::Change;
  return PatchRoute::Update;
}

void TableData::GetHandler(Context& c) {
  // The id parameter holds the rest of the path here, with its slashes, and the chosen handler
  // strips what it does not need. There is no default case: a PatchRoute value without a case
  // would return with no answer written.
  switch (PatchRouteOf(c.Param("id"))) {
    case PatchRoute::Update:
      return Update(c);
    case PatchRoute::Change:
      return Change(c);
    case PatchRoute::UpdateMany:
      return UpdateMany(c);
  }
}

void TableData::Change(Context& c) {
  auto doc = BodyObjectOf(c);
  if (!doc) return reply::ResError(c, doc.error());
  IDAsSent(*doc);
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto table = DecodeTableSegment(c.Param("table"));
  if (!table) return reply::ResError(c, table.error());
  std::string id = c.Param("id");
  // Cuts out the marker so that "/change/42" leaves "42". The 8 is the length of "/change/", and
  // the two must change together.
  if (auto at = id.find("/change/"); at != std::string::npos) id.erase(at, 8);
  const bll::Caller& caller = s->Caller();
  if (auto r = d_.Writes->Change(caller, *table, id, *doc); !r) return reply::ResError(c, r.error());
  reply::ResOK(c);
}

void TableData::CheckAdd(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto table = DecodeTableSegment(c.Param("table"));
  if (!table) return reply::ResError(c, table.error());
  const bll::Caller& caller = s->Caller();
  auto r = d_.Writes->CheckAdd(caller, *table);
  if (!r) return reply::ResError(c, r.error());
  // The second half of the pair is a single object, not a row list, but it still goes out with the
  // count.
  reply::ResList(c, r->first, json::Value::Object(std::move(r->second)));
}

void TableData::Update(Context& c) {
  std::string id = c.Param("id");
  // Drops the one slash that the rest-of-path parameter begins with, so "/42" names row "42".
  if (!id.empty() && id.front() == '/') id.erase(0, 1);
  WriteRow(c, id, &bll::RowWrites::Update);
}

// Common path of Update and Replace; write is the RowWrites method to run once body, scope and
// table name have all passed.
void TableData::WriteRow(Context& c, const std::string& id,
                         errors::Result<void> (bll::RowWrites::*write)(const bll::Caller&, entity::InputParam&)) {
  auto doc = BodyObjectOf(c);
  if (!doc) return reply::ResError(c, doc.error());
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto table = DecodeTableSegment(c.Param("table"));
  if (!table) return reply::ResError(c, table.error());
  entity::InputParam in = WriteRequest(s->Caller(), std::move(*table), std::move(*doc));
  // The row is addressed by the id from the path, held apart from an id the body may carry in Doc.
  in.ID = json::Value(id);
  // shared_ptr has no ->* operator, so the object is dereferenced before the member pointer is
  // applied.
  if (auto r = ((*d_.Writes).*write)(s->Caller(), in); !r) return reply::ResError(c, r.error());
  reply::ResOK(c);
}

void TableData::FindArchiveTableData(Context& c) {
  // Redirects without opening a scope or touching a row. The "archive" and "query" parameters of
  // the target are the ones Query reads.
  c.res.status = 302;
  c.res.headers.Set("Location", ArchiveLocation(c.Param("table"), c.req.Query("query")));
  c.res.written = true;
  c.Abort();
}

void TableData::FindQueryTagByID(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  std::string id = c.Param("id");
  service::reldb::QueryOption q;
  // Without a "query" parameter q stays at its defaults.
  if (std::string text = c.req.Query("query"); !text.empty()) {
    auto parsed = service::reldb::ParseQueryOption(text);
    if (!parsed) return reply::ResError(c, errors::Plain(parsed.error().Error()));
    q = std::move(*parsed);
  }
  auto table = DecodeTableSegment(c.Param("table"));
  if (!table) return reply::ResError(c, table.error());
  const bll::Caller& caller = s->Caller();
  auto r = d_.PointsBll->FindQueryTagByID(caller, *table, json::Value(id), q);
  if (!r) return reply::ResError(c, r.error());
  reply::ResList(c, r->first, json::Value::List(std::move(r->second)));
}

void TableData::FindQueryTagByIDs(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  json::Array ids;
  // The body must be a JSON array of ids; its elements are passed on without a type check here.
  if (auto r = reply::ParseJSON(c, ids); !r) return reply::ResError(c, r.error());
  auto table = DecodeTableSegment(c.Param("table"));
  if (!table) return reply::ResError(c, table.error());
  const bll::Caller& caller = s->Caller();
  auto r = d_.PointsBll->FindQueryTagByIDs(caller, *table, ids);
  if (!r) return reply::ResError(c, r.error());
  json::Map out;
  // The lists are moved out of the result through a non-const reference, so *r must not be read
  // again after this loop.
  for (auto& [k, v] : *r) out[k] = json::Value::List(std::move(v));
  reply::ResJSON(c, 200, json::Value::Object(std::move(out)));
}

void TableData::FindQueryCommandsByID(Context& c) {
  std::string id = c.Param("id");
  // The table name is decoded before the scope opens, so a malformed name is answered ahead of a
  // bad token.
  auto table = DecodeTableSegment(c.Param("table"));
  if (!table) return reply::ResError(c, table.error());
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  const bll::Caller& caller = s->Caller();
  auto r = d_.PointsBll->FindQueryCommandsByID(caller, *table, json::Value(id));
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, json::Value::List(std::move(*r)));
}

void TableData::ImportExcel(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto table = DecodeTableSegment(c.Param("table"));
  if (!table) return reply::ResError(c, table.error());
  const bll::Caller& caller = s->Caller();
  // The document stays empty because the rows come from the uploaded file, whose bytes and name
  // are moved in below. Both option texts are only trimmed here and left for the import logic to
  // read.
  entity::InputParam in = WriteRequest(caller, std::move(*table), {});
  in.NotSkip = text::Trim(c.Param("notSkip"));
  in.ReplaceAll = text::Trim(c.req.Query("replaceAll"));
  auto file = FormFileOf(c.req, "file");
  if (!file) return reply::ResError(c, file.error());
  in.File = std::move(file->Content);
  in.FileName = std::move(file->FileName);
  auto r = d_.ImportBll->ImportExcel(caller, in);
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, json::Value::Object(std::move(*r)));
}

}  // namespace nb::internal::app::api
