#include "internal/app/api/a_table_data.h"

#include <cctype>

#include "service/web/reply/reply.h"

namespace nb::internal::app::api {

namespace reply = service::web::reply;
using service::web::Context;

namespace {

int Hex(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// Every byte but the unreserved ones as %XX.
std::string Escape(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

}  // namespace

errors::Result<std::string> DecodeTableSegment(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    if (ch == '+') {
      out += ' ';
    } else if (ch == '%') {
      int hi = i + 2 < s.size() ? Hex(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? Hex(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        std::string bad(s.substr(i, std::min<std::size_t>(3, s.size() - i)));
        return errors::Err(
            errors::Plain(errors::Sprintf("url解码工作表表名失败:%s", "invalid URL escape \"" + bad + "\"")));
      }
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += ch;
    }
  }
  return out;
}

std::string ArchiveLocation(std::string_view table, std::string_view query) {
  return "/rest/core/t/" + Escape(table) + "/d?archive=true&query=" + Escape(query);
}

void TableData::Query(Context& c) {
  entity::InputParam in;
  in.ProjectID = reply::GetProjectID(c.req);
  in.QueryString = c.req.Query("query");
  if (!in.QueryString.empty()) {
    auto q = service::reldb::ParseQueryOption(in.QueryString);
    if (!q) return reply::ResError(c, errors::Plain(q.error().Error()));
    in.Query = std::move(*q);
  }
  auto s = Scope::Open(c, *Auth, Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto table = DecodeTableSegment(c.Param("table"));
  if (!table) return reply::ResError(c, table.error());
  in.ProjectID = s->Caller().ProjectID;
  in.UserID = s->Caller().UserID;
  in.TableId = std::move(*table);
  in.Archive = c.req.Query("archive");
  auto r = TableDataBll->Query(s->Caller(), std::move(in));
  if (!r) return reply::ResError(c, r.error());
  json::Array rows;
  rows.reserve(r->second.size());
  for (auto& row : r->second) rows.push_back(json::Value::Object(std::move(row)));
  reply::ResList(c, r->first, json::Value::List(std::move(rows)));
}

void TableData::Get(Context& c) {
  auto s = Scope::Open(c, *Auth, Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto table = DecodeTableSegment(c.Param("table"));
  if (!table) return reply::ResError(c, table.error());
  const bll::Caller& caller = s->Caller();
  auto r = TableDataBll->Get(caller, caller.ProjectID, c.req.Query("archive"), json::Value(c.Param("id")),
                             caller.UserID, *table);
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, json::Value::Object(std::move(*r)));
}

void TableData::FindArchiveTableData(Context& c) {
  c.res.status = 302;
  c.res.headers.Set("Location", ArchiveLocation(c.Param("table"), c.req.Query("query")));
  c.res.written = true;
  c.Abort();
}

}  // namespace nb::internal::app::api
