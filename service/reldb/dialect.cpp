/*
 * Turns names and values into the text that SQL statements are built from, choosing the form by
 * comparing the dialect string. GetField is the base: QuoteTable and GetFieldByValue both pass
 * their names through it, and it relies on WellQuoted to leave names already quoted for that
 * dialect alone. A dialect string that matches none of the three constants is no error; names then
 * pass unquoted. The functions share no state, so they can be called in any order.
 */
#include "service/reldb/dialect.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "json/text.h"

namespace nb::service::reldb {

namespace {

// True when s is enclosed in q and every q between them stands doubled.
bool WellQuoted(std::string_view s, char q) {
  // The size test rejects a lone quote, which would otherwise count as both the opening and the
  // closing one.
  if (s.size() < 2 || s.front() != q || s.back() != q) return false;
  std::string_view in = s.substr(1, s.size() - 2);
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != q) continue;
    // Quotes are consumed in pairs, so an odd run fails: three in a row leave one unpaired.
    if (i + 1 < in.size() && in[i + 1] == q) {
      ++i;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

std::string GetField(std::string_view dialect, std::string_view field) {
  if (dialect == kMySQL) {
    // Names quoted the ANSI way are accepted for MySQL too: "id" in double quotes loses them and
    // comes out in backticks. The name "" strips down to nothing, hence the empty checks.
    if (field.size() >= 2 && field.front() == '"' && field.back() == '"') {
      while (!field.empty() && field.front() == '"') field.remove_prefix(1);
      while (!field.empty() && field.back() == '"') field.remove_suffix(1);
    }
    if (WellQuoted(field, '`')) return std::string(field);
    return text::Enclose(field, '`');
  }
  if (dialect == kPostgres || dialect == kSqlite) {
    if (WellQuoted(field, '"')) return std::string(field);
    return text::Enclose(field, '"');
  }
  return std::string(field);
}

std::string GetTableName(std::string_view dialect, std::string_view projectID, std::string_view table) {
  if (dialect == kSqlite) return std::string(table);
  return std::string(projectID) + "." + std::string(table);
}

std::string QuoteTable(std::string_view dialect, std::string_view projectID, std::string_view table) {
  if (dialect == kSqlite) return GetField(dialect, table);
  // Quoting the joined name instead would make the dot part of a single identifier.
  return GetField(dialect, projectID) + "." + GetField(dialect, table);
}

std::string GetFieldByValue(std::string_view dialect, std::string_view field, const json::Value& value) {
  const json::Value* v = &value;
  // Follows one reference only; a null one stays a Ref and gets the plain quoted name.
  if (v->kind() == json::Kind::Ref && *v->if_ref()) v = v->if_ref()->get();
  std::string q = GetField(dialect, field);
  if (v->kind() != json::Kind::Time) return q;
  // All three formats yield the same text, such as 2024-01-02 03:04:05, without fractions of a
  // second.
  if (dialect == kMySQL) return "DATE_FORMAT(" + q + ",'%Y-%m-%d %H:%i:%s')";
  if (dialect == kPostgres) return "to_char(" + q + ",'YYYY-MM-DD HH24:MI:SS')";
  if (dialect == kSqlite) return "strftime('%Y-%m-%d %H:%M:%S'," + q + ")";
  return q;
}

std::vector<std::string> GetColumns(const std::vector<entitys::Column>& cols) {
  std::vector<std::string> out;
  for (const auto& c : cols)
    if (c.stored()) out.push_back(c.name);
  return out;
}

namespace {
std::string FloatText(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // shortest digits that read back the same
  int prec = 1;
  // Seventeen significant digits identify any finite double, so the loop breaks with prec at most
  // 17.
  for (; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*e", prec - 1, f);
    if (std::strtod(buf, nullptr) == f) break;
  }
  std::snprintf(buf, sizeof buf, "%.*e", prec - 1, f);
  std::string e(buf);
  auto epos = e.find('e');
  int exp = std::atoi(e.c_str() + epos + 1);
  std::string mant = e.substr(0, epos);
  // 1500000 has exponent 6 and becomes 1.5e+06, while 999999 has exponent 5 and stays in plain
  // digits.
  if (exp < -4 || exp >= 6) {
    if (auto dot = mant.find('.'); dot != std::string::npos) {
      while (mant.back() == '0') mant.pop_back();
      if (mant.back() == '.') mant.pop_back();
    }
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    return mant + eb;
  }
  // Decimals still needed after the point: 1234.5 has prec 5 and exp 3, giving 1. For 100 the
  // result is -2, raised to 0.
  std::snprintf(buf, sizeof buf, "%.*f", std::max(0, prec - 1 - exp), f);
  return buf;
}
}  // namespace

std::string ValueText(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::String:
    case json::Kind::NumberText:
      return *v.if_text();
    case json::Kind::Bool:
      return *v.if_bool() ? "true" : "false";
    case json::Kind::Int8:
    case json::Kind::Int16:
    case json::Kind::Int32:
    case json::Kind::Int64:
      return std::to_string(*v.if_int());
    case json::Kind::Uint8:
    case json::Kind::Uint16:
    case json::Kind::Uint32:
    case json::Kind::Uint64:
      return std::to_string(*v.if_uint());
    case json::Kind::Float32:
    case json::Kind::Float64:
      return FloatText(*v.if_double());
    case json::Kind::ObjectID:
      return v.if_object_id()->Hex();
    case json::Kind::Time:
      return v.if_time()->RFC3339Nano();
    case json::Kind::Ref:
      // References are followed to any depth; a null one gives <nil>, unlike the empty text of
      // kinds not listed.
      return *v.if_ref() ? ValueText(**v.if_ref()) : "<nil>";
    default:
      return "";
  }
}

}  // namespace nb::service::reldb
