#include "service/reldb/statement.h"

#include <algorithm>
#include <cctype>
#include <regex>

#include "json/json.h"
#include "json/text.h"
#include "service/reldb/db_handle.h"
#include "service/reldb/dialect.h"
#include "service/reldb/driver.h"
#include "service/util/formatx/time_range.h"
#include "service/util/timex/timex.h"

namespace nb::service::reldb {

namespace {

std::string Placeholder(std::string_view dialect, int* next) {
  if (dialect == kPostgres) return "$" + std::to_string((*next)++);
  ++*next;
  return "?";
}


}  // namespace

void Render(std::string_view dialect, const Cond& c, SQL& out, int* next) {
  char quote = 0;
  std::size_t arg = 0;
  for (char ch : c.sql) {
    if (quote) {
      if (ch == quote) quote = 0;
      out.text += ch;
      continue;
    }
    if (ch == '\'' || ch == '"' || ch == '`') {
      quote = ch;
      out.text += ch;
      continue;
    }
    if (ch != '?' || arg >= c.args.size()) {
      out.text += ch;
      continue;
    }
    const json::Value& v = c.args[arg++];
    if (v.is_list_kind()) {
      const auto& items = *v.if_list();
      if (items.empty()) {
        out.text += "(NULL)";
        continue;
      }
      out.text += '(';
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out.text += ',';
        out.text += Placeholder(dialect, next);
        out.args.push_back(items[i]);
      }
      out.text += ')';
      continue;
    }
    out.text += Placeholder(dialect, next);
    out.args.push_back(v);
  }
}

SQL Finish(std::string_view dialect, const Cond& c) {
  SQL out;
  int next = 1;
  Render(dialect, c, out, &next);
  return out;
}

Cond Stmt::WhereClause() const {
  Cond c;
  for (std::size_t i = 0; i < where.size(); ++i) {
    if (i) c.sql += " AND ";
    c.sql += where[i].sql;
    c.args.insert(c.args.end(), where[i].args.begin(), where[i].args.end());
  }
  return c;
}

std::string Stmt::From(const std::string& table, std::vector<json::Value>& args) const {
  if (!drive || !drive->taken) return table;
  args.emplace_back(drive->taken->list);
  // the table keeps its name, so every other part of the statement reads as
  // it would without the list; SQLite flattens the subquery, and CROSS JOIN
  // keeps the list the outer loop
  return "(SELECT " + table + ".* FROM json_each(?) AS \"nb_scope\" CROSS JOIN " + table + " ON " + table + "." +
         drive->taken->column + " = \"nb_scope\".\"value\") AS " + table;
}

SQL Stmt::Select(const std::string& table) const {
  Cond c;
  std::string from = From(table, c.args);
  c.sql = "SELECT " + (select.empty() ? std::string("*") : text::Join(select, ",")) + " FROM " + from;
  Cond w = WhereClause();
  if (!w.sql.empty()) {
    c.sql += " WHERE " + w.sql;
    c.args.insert(c.args.end(), std::make_move_iterator(w.args.begin()), std::make_move_iterator(w.args.end()));
  }
  if (!group.empty()) c.sql += " GROUP BY " + text::Join(group, ",");
  if (!order.empty()) c.sql += " ORDER BY " + text::Join(order, ",");
  if (limit) c.sql += " LIMIT " + std::to_string(*limit);
  if (offset) c.sql += " OFFSET " + std::to_string(*offset);
  return Finish(dialect_, c);
}

SQL Stmt::Count(const std::string& table) const {
  Cond c;
  std::string from = From(table, c.args);
  Cond w = WhereClause();
  std::string where_sql = w.sql.empty() ? "" : " WHERE " + w.sql;
  if (group.empty()) {
    c.sql = "SELECT count(*) FROM " + from + where_sql;
  } else {
    // the number of groups: count the rows of the grouped statement, which
    // selects the grouping items so that output names can be grouped by
    c.sql = "SELECT count(*) FROM (SELECT " + (group_select.empty() ? std::string("1") : text::Join(group_select, ",")) +
            " FROM " + from + where_sql + " GROUP BY " + text::Join(group, ",") + ") nb_groups";
  }
  c.args.insert(c.args.end(), std::make_move_iterator(w.args.begin()), std::make_move_iterator(w.args.end()));
  return Finish(dialect_, c);
}

// ---- filter --------------------------------------------------------------------

namespace {

bool IsIdentWord(std::string_view k) {
  if (k.empty()) return false;
  if (!(std::isalpha(static_cast<unsigned char>(k[0])) || k[0] == '_')) return false;
  return std::all_of(k.begin(), k.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

std::vector<std::string> SplitDots(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto p = s.find('.', start);
    out.emplace_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

// The bound JSON path of keys for MySQL and SQLite; keys outside the plain
// identifier alphabet are written as quoted path members, and keys that
// cannot be quoted there give no path.
std::optional<std::string> JsonPath(const std::vector<std::string>& keys) {
  std::string path = "$";
  for (const auto& k : keys) {
    if (IsIdentWord(k)) {
      path += "." + k;
      continue;
    }
    if (k.empty()) return std::nullopt;
    for (char c : k)
      if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
    path += ".\"" + k + "\"";
  }
  return path;
}

// A feature column read as JSON only where it holds an object: an empty
// text (a feature written as null), NULL or any other text is no object,
// whose members are all absent, and never fails the statement.
std::string JsonObjectOf(std::string_view dialect, const std::string& col) {
  if (dialect == kSqlite)
    return "CASE WHEN json_valid(" + col + ") THEN CASE json_type(" + col + ") WHEN 'object' THEN " + col + " END END";
  if (dialect == kMySQL)
    return "CASE WHEN JSON_VALID(" + col + ") THEN CASE JSON_TYPE(" + col + ") WHEN 'OBJECT' THEN " + col + " END END";
  if (dialect == kPostgres) return "CASE WHEN ltrim(" + col + "::text) LIKE '{%' THEN " + col + "::json END";
  return col;
}

// The member a dotted name names inside its column's object: text on
// PostgreSQL, a JSON value on MySQL and SQLite (on MySQL unquoted when
// asText). nullopt for a path that cannot be bound, or another dialect.
std::optional<Cond> JsonMember(std::string_view dialect, const std::string& field, bool asText) {
  auto parts = SplitDots(field);
  std::string src = JsonObjectOf(dialect, GetField(dialect, parts[0]));
  std::vector<std::string> keys(parts.begin() + 1, parts.end());
  if (dialect == kMySQL || dialect == kSqlite) {
    auto path = JsonPath(keys);
    if (!path) return std::nullopt;
    std::string e = "JSON_EXTRACT(" + src + ",?)";
    if (asText && dialect == kMySQL) e = "JSON_UNQUOTE(" + e + ")";
    return Cond{std::move(e), {*path}};
  }
  if (dialect == kPostgres) {
    Cond c{"json_extract_path_text(" + src, {}};
    for (const auto& k : keys) {
      c.sql += ",?";
      c.args.emplace_back(k);
    }
    c.sql += ")";
    return c;
  }
  return std::nullopt;
}

// JSON-path equality of a dotted name with a value.
std::optional<Cond> JsonEq(std::string_view dialect, const std::string& field, const json::Value& val) {
  if (dialect != kMySQL && dialect != kSqlite && dialect != kPostgres) return std::nullopt;
  auto c = JsonMember(dialect, field, false);
  if (!c) return Cond{"1 = 0", {}};
  if (dialect == kPostgres) {
    c->sql += " = ?";
    c->args.push_back(val.is_null() ? json::Value() : json::Value(ValueText(val)));
    return c;
  }
  if (val.is_bool()) {
    c->sql += std::string(" = ") + (*val.if_bool() ? "true" : "false");
    return c;
  }
  c->sql += " = ?";
  c->args.push_back(val);
  return c;
}

// A text that reads as no time, compared with a date-time column: the
// column is compared in its text form, as for a time value.
bool TextOnTime(const Stmt& s, const std::string& field, const json::Value& v) {
  if (!s.time_columns.count(field)) return false;
  auto names_no_time = [](const json::Value& x) {
    const std::string* t = x.if_string();
    if (!t) return false;
    return !service::util::timex::ReadTimeText(*t, service::util::timex::Zone::Local());
  };
  if (const json::Array* a = v.if_list()) return std::any_of(a->begin(), a->end(), names_no_time);
  return names_no_time(v);
}

// The bound form of a value compared with a column in its text form: a time
// as the same text (UTC to the second, as the sessions run in UTC).
json::Value BoundFor(const json::Value& v) {
  const json::Value* x = &v;
  if (x->kind() == json::Kind::Ref && *x->if_ref()) x = x->if_ref()->get();
  if (const json::Time* t = x->if_time()) return json::Value(TimeText(*t).substr(0, 19));
  return v;
}

// The store keeps UTC instants while filters (and the relative-time rewrite)
// write local wall times: a text compared with a time field that reads as a
// time is bound as the local instant it names (the instant itself for a
// text with "Z" or an offset). Time fields are the table's
// date-time columns where the row layout is known, else the fixed time names.
bool IsTimeField(const Stmt& s, const std::string& field) {
  if (!s.time_columns.empty()) return s.time_columns.count(field) > 0;
  return service::util::formatx::IsStoreFixedTimeName(field);
}

json::Value TimeOperand(const Stmt& s, const std::string& field, const json::Value& v) {
  const std::string* t = v.if_string();
  if (!t || !IsTimeField(s, field)) return v;
  namespace tx = service::util::timex;
  auto parsed = tx::ReadTimeText(*t, tx::Zone::Local());
  return parsed ? json::Value(*parsed) : v;
}

std::string FieldFor(const Stmt& s, const std::string& field, const json::Value& v) {
  if (TextOnTime(s, field, v)) return GetFieldByValue(s.dialect(), field, json::Value(json::Time{}));
  return GetFieldByValue(s.dialect(), field, v);
}

bool IsScalar(const json::Value& v) {
  return v.is_string() || v.is_number() || v.is_bool() || v.kind() == json::Kind::Time ||
         v.kind() == json::Kind::NumberText || v.kind() == json::Kind::ObjectID;
}

// "$regex" texts match literally except for a leading "^" and a trailing
// "$": the LIKE wildcards and the escape character are escaped with "!",
// which no dialect treats specially inside a string literal.
constexpr const char* kLike = " like ? ESCAPE '!'";
constexpr const char* kNotLike = " not like ? ESCAPE '!'";

std::string LikeLiteral(std::string_view t) {
  std::string out;
  out.reserve(t.size() + 2);
  for (char c : t) {
    if (c == '!' || c == '%' || c == '_') out += '!';
    out += c;
  }
  return out;
}

// The LIKE pattern of a "$regex" text; nullopt for the empty text.
std::optional<std::string> LikePattern(const json::Value& val) {
  if (!val.is_string()) return "%" + LikeLiteral(ValueText(val)) + "%";
  const std::string& t = *val.if_string();
  if (t.empty()) return std::nullopt;
  std::string_view v(t);
  if (v.size() > 1 && v[0] == '^') return LikeLiteral(v.substr(1)) + "%";
  if (v.back() == '$') return "%" + LikeLiteral(v.substr(0, v.size() - 1));
  return "%" + LikeLiteral(v) + "%";
}

// A long list of texts compared on PostgreSQL goes as one bound array
// ("= ANY($n)", typed as the column is) instead of a placeholder per item:
// one prepared statement serves every length, and the server parses one
// parameter instead of thousands.
constexpr std::size_t kArrayFrom = 32;

std::optional<std::string> ArrayLiteral(const json::Array& items) {
  if (items.size() < kArrayFrom) return std::nullopt;
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string* t = items[i].if_string();
    if (!t) return std::nullopt;
    out += i ? ",\"" : "\"";
    for (char c : *t) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

// On SQLite the same list goes as one bound JSON array that json_each
// unfolds; the comparison keeps the column's affinity and collation, as the
// placeholders did.
std::optional<std::string> JsonArrayText(const json::Array& items) {
  if (items.size() < kArrayFrom) return std::nullopt;
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string* t = items[i].if_string();
    if (!t) return std::nullopt;
    if (i) out += ',';
    json::AppendQuoted(out, *t);
  }
  out += ']';
  return out;
}

// The distinct texts of a long list in byte order (SQLite's BINARY order),
// as a JSON array; nullopt when the list is short or holds other values.
std::optional<std::string> DrivingList(const json::Array& items) {
  if (items.size() < kArrayFrom) return std::nullopt;
  std::vector<std::string_view> texts;
  texts.reserve(items.size());
  for (const auto& v : items) {
    const std::string* t = v.if_string();
    if (!t) return std::nullopt;
    texts.push_back(*t);
  }
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ',';
    json::AppendQuoted(out, texts[i]);
  }
  out += ']';
  return out;
}

// After an equality of field with val (a text or a list of texts): on a
// column indexed only where it holds a value, the condition also states
// that the column is not empty when no text of val is.
void StateFilled(Stmt& s, const std::string& field, const json::Value& val) {
  if (!s.filled_columns.count(field)) return;
  auto filled = [](const json::Value& v) {
    const std::string* t = v.if_string();
    return t && !t->empty();
  };
  if (val.is_list_kind()) {
    const auto& items = *val.if_list();
    if (items.empty() || !std::all_of(items.begin(), items.end(), filled)) return;
  } else if (!filled(val)) {
    return;
  }
  s.Where(GetField(s.dialect(), field) + " <> ''");
}

// field: the name the column was given (column: its SQL).
void InList(Stmt& s, const std::string& field, const std::string& column, const json::Value& list) {
  // No value admits no row; the column is not named, so the condition holds
  // on tables that lack it (the narrowing's "no creator" alternative).
  if (list.if_list()->empty()) {
    s.Where("1 = 0");
    return;
  }
  // Each distinct text matches the rows holding it once, visited in the
  // order the temporary index of the IN would give them; only a column of
  // text affinity compares the list's texts as they are written.
  if (s.dialect() == kSqlite && s.drive && !s.drive->taken && s.drive->text_columns.count(field) &&
      column == GetField(s.dialect(), field))
    if (auto driving = DrivingList(*list.if_list())) {
      s.drive->taken = Stmt::Driving{column, std::move(*driving)};
      return;
    }
  if (s.dialect() == kPostgres)
    if (auto array = ArrayLiteral(*list.if_list())) {
      s.Where(column + " = ANY(?)", {json::Value(std::move(*array))});
      return;
    }
  if (s.dialect() == kSqlite)
    if (auto array = JsonArrayText(*list.if_list())) {
      s.Where(column + " IN (SELECT value FROM json_each(?))", {json::Value(std::move(*array))});
      return;
    }
  s.Where(column + " in ?", {list});
}

void Group(Stmt& s, const json::Value& val, const char* joiner) {
  if (val.is_list_kind()) {
    std::vector<Cond> parts;
    for (const auto& el : *val.if_list()) {
      if (!el.is_map_kind()) continue;
      Stmt sub(s.dialect());
      sub.time_columns = s.time_columns;
      sub.filled_columns = s.filled_columns;
      // a condition of an AND group stands in the whole conjunction
      if (std::string_view(joiner) == " AND ") sub.drive = s.drive;
      for (const auto& [k, v] : *el.if_map()) Operator(sub, k, k, v);
      if (sub.where.empty()) continue;
      Cond c = sub.WhereClause();
      if (sub.where.size() > 1) c.sql = "(" + c.sql + ")";
      parts.push_back(std::move(c));
    }
    if (parts.empty()) return;
    Cond g;
    g.sql = "(";
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i) g.sql += joiner;
      g.sql += parts[i].sql;
      g.args.insert(g.args.end(), parts[i].args.begin(), parts[i].args.end());
    }
    g.sql += ")";
    s.where.push_back(std::move(g));
    return;
  }
  if (val.is_map_kind()) {
    Cond g;
    for (const auto& [k, v] : *val.if_map()) {
      if (!g.sql.empty()) g.sql += " AND ";
      std::string q = GetField(s.dialect(), k);
      if (v.is_null()) {
        g.sql += q + " IS NULL";
      } else if (v.is_list_kind()) {
        g.sql += q + " IN ?";
        g.args.push_back(v);
      } else {
        g.sql += q + " = ?";
        g.args.push_back(v);
      }
    }
    if (!g.sql.empty()) s.where.push_back({"(" + g.sql + ")", std::move(g.args)});
  }
}

void Not(Stmt& s, const std::string& field, const json::Value& val) {
  auto plain = [&](const json::Value& v) {
    std::string q = TextOnTime(s, field, v) ? FieldFor(s, field, v) : GetField(s.dialect(), field);
    if (v.is_null()) {
      s.Where(q + " IS NOT NULL");
    } else if (v.is_list_kind()) {
      // an empty list excludes nothing
      if (!v.if_list()->empty()) s.Where(q + " NOT IN ?", {v});
    } else if (IsScalar(v)) {
      s.Where(q + " <> ?", {v});
    }
  };
  if (!val.is_map_kind()) {
    plain(val);
    return;
  }
  for (const auto& [k, v] : *val.if_map()) {
    if (k == "$in") {
      plain(v);
    } else if (k == "$regex") {
      if (auto p = LikePattern(v)) s.Where(GetFieldByValue(s.dialect(), field, v) + kNotLike, {*p});
    }
  }
}

// "$in", "$regex" and "$exists" on a dotted name test the member inside
// its column's object, as equality does; false for a plain name.
bool JsonOperator(Stmt& s, const std::string& field, const std::string& key, const json::Value& val) {
  if (field.find('.') == std::string::npos) return false;
  std::string_view d = s.dialect();
  if (key == "$in") {
    if (val.is_list_kind() || val.is_null()) {
      // an empty list (or null) matches nothing
      Cond g;
      if (const json::Array* items = val.if_list())
        for (const auto& el : *items) {
          auto c = JsonEq(d, field, el);
          if (!c) continue;
          if (!g.sql.empty()) g.sql += " OR ";
          g.sql += c->sql;
          g.args.insert(g.args.end(), c->args.begin(), c->args.end());
        }
      s.where.push_back(g.sql.empty() ? Cond{"1 = 0", {}} : Cond{"(" + g.sql + ")", std::move(g.args)});
    } else if (IsScalar(val)) {
      if (auto c = JsonEq(d, field, val)) s.where.push_back(std::move(*c));
    }
    return true;
  }
  if (key == "$regex") {
    auto p = LikePattern(val);
    if (!p) return true;
    auto m = JsonMember(d, field, true);
    if (!m) {
      s.where.push_back({"1 = 0", {}});
      return true;
    }
    m->sql += kLike;
    m->args.emplace_back(*p);
    s.where.push_back(std::move(*m));
    return true;
  }
  if (key == "$exists") {
    if (!val.is_bool()) return true;
    auto m = JsonMember(d, field, false);
    if (!m) {
      // a path no object can hold: no record has it
      if (*val.if_bool()) s.where.push_back({"1 = 0", {}});
      return true;
    }
    m->sql += *val.if_bool() ? " IS NOT NULL" : " IS NULL";
    s.where.push_back(std::move(*m));
    return true;
  }
  return false;
}

void ByValue(Stmt& s, const std::string& field, const json::Value& val) {
  bool dotted = field.find('.') != std::string::npos;
  std::string_view d = s.dialect();
  if (val.is_list_kind()) {
    if (!dotted) {
      InList(s, field, FieldFor(s, field, val), val);
      StateFilled(s, field, val);
      return;
    }
    Cond g;
    for (const auto& el : *val.if_list()) {
      auto c = JsonEq(d, field, el);
      if (!c) continue;
      if (!g.sql.empty()) g.sql += " OR ";
      g.sql += c->sql;
      g.args.insert(g.args.end(), c->args.begin(), c->args.end());
    }
    if (!g.sql.empty()) s.where.push_back({"(" + g.sql + ")", std::move(g.args)});
    return;
  }
  if (val.is_map_kind()) {
    for (const auto& [k, v] : *val.if_map()) Operator(s, field, k, v);
    return;
  }
  if (dotted) {
    if (auto c = JsonEq(d, field, val)) s.where.push_back(std::move(*c));
    return;
  }
  if (val.is_null()) {
    s.Where(GetField(d, field) + " IS NULL");
    return;
  }
  if (json::Value at = TimeOperand(s, field, val); at.kind() == json::Kind::Time) {
    s.Where(GetField(d, field) + " = ?", {at});
    return;
  }
  s.Where((TextOnTime(s, field, val) ? FieldFor(s, field, val) : GetField(d, field)) + " = ?", {val});
  StateFilled(s, field, val);
}

}  // namespace

void Operator(Stmt& s, const std::string& field, const std::string& key, const json::Value& raw) {
  std::string_view d = s.dialect();
  const bool compares = key == "$eq" || key == "$ne" || key == "$gt" || key == "$gte" || key == "$lt" || key == "$lte";
  // only a comparison's operand may change; anything else (lists of
  // thousands of ids, whole groups) is read where it stands
  json::Value operand;
  if (compares) operand = TimeOperand(s, field, raw);
  const json::Value& val = compares ? operand : raw;
  auto c = [&] { return FieldFor(s, field, val); };
  if (JsonOperator(s, field, key, val)) return;
  if (key == "$eq") {
    if (field.find('.') != std::string::npos) {
      if (auto j = JsonEq(d, field, val)) s.where.push_back(std::move(*j));
    } else {
      s.Where(c() + " = ?", {BoundFor(val)});
      StateFilled(s, field, val);
    }
  } else if (key == "$ieq") {
    // equal regardless of letter case, the same on every dialect (MariaDB's
    // generated lower-cased key already holds the left side)
    if (d == kMySQL && field.ends_with(kFoldedSuffix)) s.Where(GetField(d, field) + " = lower(?)", {val});
    else s.Where("lower(" + c() + ") = lower(?)", {val});
  } else if (key == "$ne") {
    if (val.is_null()) s.Where(c() + " is not NULL");
    else s.Where(c() + " != ?", {BoundFor(val)});
  } else if (key == "$gt") {
    s.Where(c() + " > ?", {BoundFor(val)});
  } else if (key == "$gte") {
    s.Where(c() + " >= ?", {BoundFor(val)});
  } else if (key == "$lt") {
    s.Where(c() + " < ?", {BoundFor(val)});
  } else if (key == "$lte") {
    s.Where(c() + " <= ?", {BoundFor(val)});
  } else if (key == "$in") {
    if (val.is_list_kind()) InList(s, field, c(), val);
    else if (val.is_null()) s.Where(c() + " in (NULL)");
    else if (IsScalar(val)) s.Where(c() + " in ?", {json::Value::List({val})});  // one value stands for itself
    if (!val.is_null()) StateFilled(s, field, val);
  } else if (key == "$nin") {
    // an empty exclusion list excludes nothing
    if (val.is_list_kind() && !val.if_list()->empty()) s.Where(c() + " not in ?", {val});
  } else if (key == "$regex") {
    if (auto p = LikePattern(val)) s.Where(c() + kLike, {*p});
  } else if (key == "$exists") {
    if (val.is_bool()) s.Where(c() + (*val.if_bool() ? " is not null" : " is null"));
  } else if (key == "$not") {
    Not(s, field, val);
  } else if (key == "$or") {
    Group(s, val, " OR ");
  } else if (key == "$and") {
    Group(s, val, " AND ");
  } else {
    ByValue(s, field, val);
  }
}

// One reading of the clock per query, shared by its passes.
const json::Time& RangeNow(QueryOption& q) {
  if (!q.RangeNow) q.RangeNow = service::util::formatx::LocalNow(*service::clock::System());
  return *q.RangeNow;
}

void queryFilter(Stmt& s, QueryOption& q) {
  service::util::formatx::FormatDynamicTimeRangeMap(q.Filter, nullptr, RangeNow(q));
  for (const auto& [k, v] : q.Filter) Operator(s, k, k, v);
}

// The table's columns first, then the fixed time names alone, as every
// filtered read does.
void queryFilterTable(Stmt& s, QueryOption& q, const json::Map& columns) {
  service::util::formatx::FormatDynamicTimeRangeMap(q.Filter, &columns, RangeNow(q));
  queryFilter(s, q);
}

std::string JsonFilter(std::string_view dialect, std::string_view name) {
  if (name.find('.') == std::string_view::npos) return std::string(name);
  auto parts = SplitDots(name);
  if (dialect == kPostgres) {
    std::string out = "json_extract_path_text(" + text::Enclose(parts[0], '"') + "::json";
    for (std::size_t i = 1; i < parts.size(); ++i) out += "," + text::Enclose(parts[i], '\'');
    return out + ")";
  }
  if (dialect == kMySQL || dialect == kSqlite) {
    std::string path = "$";
    for (std::size_t i = 1; i < parts.size(); ++i) path += "." + text::Enclose(parts[i], '"');
    // backslashes would escape inside a MySQL string literal
    std::string lit;
    for (char c : path) {
      if (c == '\\') continue;
      lit += c;
      if (c == '\'') lit += '\'';
    }
    return "JSON_EXTRACT(" + text::Enclose(parts[0], '`') + ",'" + lit + "')";
  }
  return "";
}

// ---- projection, grouping, sorting, paging -------------------------------------

namespace {

bool InLayout(const std::vector<entitys::Column>& layout, const std::string& k) {
  for (const auto& c : layout)
    if (c.stored() && c.name == k) return true;
  return false;
}

const char* AggFunc(std::string_view op) {
  if (op == "$avg") return "avg";
  if (op == "$sum") return "sum";
  if (op == "$max") return "max";
  if (op == "$min") return "min";
  if (op == "$last") return "last";
  if (op == "$count") return "count";
  if (op == "$first") return "first";
  return nullptr;
}

std::string StripDollar(const std::string& s) { return !s.empty() && s[0] == '$' ? s.substr(1) : s; }

// Notes an aggregate output that holds one of the column's stored values.
void NoteTimeOutput(Stmt& s, std::string_view fn, const std::string& column, const std::string& output) {
  const bool picks = fn == "max" || fn == "min" || fn == "first" || fn == "last";
  if (picks && s.time_columns.count(column)) s.time_outputs.insert(output);
}

// Output names of aggregates stand in double quotes; on MySQL, where a
// double-quoted text is a string literal open to backslash escapes, the
// identifier quotes are used instead.
std::string Alias(std::string_view d, const std::string& name) {
  if (d == kMySQL) return GetField(d, name);
  return text::Enclose(name, '"');
}

// An arithmetic expression over columns: names quoted, numbers and + - * / ( )
// as they stand; any other character gives no expression.
std::optional<std::string> Expr(std::string_view d, const std::string& e) {
  std::string out;
  std::size_t i = 0;
  if (e.empty()) return std::nullopt;
  while (i < e.size()) {
    char c = e[i];
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      std::size_t j = i;
      while (j < e.size() && (std::isalnum(static_cast<unsigned char>(e[j])) || e[j] == '_' || e[j] == '.')) ++j;
      out += GetField(d, e.substr(i, j - i));
      i = j;
    } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') {
      std::size_t j = i;
      while (j < e.size() && (std::isdigit(static_cast<unsigned char>(e[j])) || e[j] == '.')) ++j;
      out += e.substr(i, j - i);
      i = j;
    } else if (c == '+' || c == '-' || c == '*' || c == '/' || c == '(' || c == ')') {
      out += c;
      ++i;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

const char* BucketFormat(std::string_view d, std::string_view op, bool table_variant) {
  struct Row {
    const char* key;
    const char* pg;
    const char* my;
    const char* lite;
  };
  static const Row rows[] = {
      {"$hour", "HH24", "%H", "%H"},
      {"$week", "WW", "%U", "%W"},
      {"$month", "MM", "%m", "%m"},
      {"$minute", "MI", "%i", "%M"},
      {"$dayOfWeek", "D", "%w", "%w"},
      {"$dayOfYear", "MM-DD", "%m-%d", "%m-%d"},
      {"$dayOfMonth", "DD", "%d", "%d"},
      {"%Y", "YYYY", "%Y", "%Y"},
      {"%Y-%V", "YYYY-WW", "%Y-%U", "%Y-%W"},
      {"%Y-%m", "YYYY-MM", "%Y-%m", "%Y-%m"},
      {"%Y-%m-%d", "YYYY-MM-DD", "%Y-%m-%d", "%Y-%m-%d"},
      {"%Y-%m-%dT%H:%M:00", "YYYY-MM-DD HH24:MI:00", "%Y-%m-%d %H:%i:00", "%Y-%m-%d %H:%M:00"},
      {"%Y-%m-%dT%H:00:00", "YYYY-MM-DD HH24:00:00", "%Y-%m-%d %H:00:00", "%Y-%m-%d %H:00:00"},
  };
  if (table_variant && d == kMySQL && op == "%Y-%V") return "%Y-%u";
  for (const auto& r : rows) {
    if (op != r.key) continue;
    if (d == kPostgres) return r.pg;
    if (d == kMySQL) return r.my;
    if (d == kSqlite) return r.lite;
  }
  return nullptr;
}

void AddItem(Stmt& s, QueryOption& q, const std::string& item, bool grouping) {
  if (!q.project.count(item)) q.project[item] = json::Value(std::int64_t{1});
  q.built.insert(item);
  if (grouping && std::find(s.group_select.begin(), s.group_select.end(), item) == s.group_select.end())
    s.group_select.push_back(item);
}

void AddGroup(Stmt& s, const std::string& g) {
  if (std::find(s.group.begin(), s.group.end(), g) == s.group.end()) s.group.push_back(g);
}

void Aggregates(Stmt& s, QueryOption& q) {
  if (q.GroupFields.empty()) return;
  std::string_view d = s.dialect();
  q.project = json::Map{};
  q.built.clear();
  for (const auto& [name, spec] : q.GroupFields) {
    if (!spec.is_map_kind()) continue;
    for (const auto& [op, v] : *spec.if_map()) {
      if (v.is_string()) {
        const char* fn = AggFunc(op);
        if (!fn) continue;
        std::string col = StripDollar(*v.if_string());
        NoteTimeOutput(s, fn, col, name);
        AddItem(s, q, std::string(fn) + "(" + GetField(d, col) + ") AS " + Alias(d, name), false);
      } else if (v.is_number()) {
        const char* fn = AggFunc(op);
        if (!fn) continue;
        AddItem(s, q, std::string(fn) + "(" + ValueText(v) + ") AS " + Alias(d, name), false);
      } else if (v.is_map_kind()) {
        for (const auto& [op2, expr] : *v.if_map()) {
          const char* fn = AggFunc(op2);
          if (!fn) continue;
          std::optional<std::string> e;
          if (expr.is_string()) e = Expr(d, *expr.if_string());
          else if (expr.is_number()) e = ValueText(expr);
          if (!e) continue;
          AddItem(s, q, std::string(fn) + "(" + *e + ") AS " + Alias(d, name), false);
        }
      }
    }
  }
}

void Grouping(Stmt& s, QueryOption& q, bool table_variant) {
  if (q.GroupBy.empty()) return;
  std::string_view d = s.dialect();
  for (const auto& [name, spec] : q.GroupBy) {
    if (spec.is_map_kind()) {
      for (const auto& [op, v] : *spec.if_map()) {
        std::string col;
        const char* fmt = nullptr;
        if (op == "$dateToString") {
          if (!v.is_map_kind()) continue;
          auto f = v.if_map()->find("format");
          auto dt = v.if_map()->find("date");
          if (f == v.if_map()->end() || !f->second.is_string()) continue;
          if (dt != v.if_map()->end() && !dt->second.is_string() && !dt->second.is_null()) continue;
          if (dt != v.if_map()->end() && dt->second.is_string()) col = StripDollar(*dt->second.if_string());
          fmt = BucketFormat(d, *f->second.if_string(), table_variant);
        } else {
          if (table_variant || !v.is_string()) continue;
          col = StripDollar(*v.if_string());
          if (op.empty() || op[0] != '$') continue;
          fmt = BucketFormat(d, op, false);
        }
        if (!fmt || col.empty()) continue;
        std::string qc = GetField(d, col), qn = GetField(d, name), item;
        if (d == kPostgres) item = "to_char(" + qc + (table_variant ? "::DATE" : "") + ",'" + fmt + "') AS " + qn;
        else if (d == kMySQL) item = "DATE_FORMAT(" + qc + ",'" + fmt + "') AS " + qn;
        else item = std::string("strftime('") + fmt + "'," + qc + ") AS " + qn;
        AddItem(s, q, item, true);
        AddGroup(s, qn);
        if (!table_variant && q.Sort.empty()) q.Sort[name] = 1;
      }
    } else if (spec.is_string()) {
      std::string col = StripDollar(*spec.if_string());
      if (!spec.if_string()->empty()) {
        std::string qc = GetField(d, col);
        AddGroup(s, qc);
        AddItem(s, q, qc + " AS " + GetField(d, name), true);
      } else {
        std::string qn = GetField(d, name);
        AddGroup(s, qn);
        AddItem(s, q, qn, true);
      }
    }
  }
}

// f(c) or f(c) as a: an aggregate over one column in a projection key.
std::optional<std::string> ProjectFunc(Stmt& s, const std::string& key) {
  // a plain column name, as nearly every projection key is, needs no regex
  if (key.find('(') == std::string::npos) return std::nullopt;
  static const std::regex re(R"(^(avg|sum|max|min|count|first|last)\((\*|[A-Za-z0-9_.]+)\)(\s+as\s+([A-Za-z0-9_]+))?$)",
                             std::regex::icase);
  std::smatch m;
  if (!std::regex_match(key, m, re)) return std::nullopt;
  std::string_view d = s.dialect();
  std::string c = m[2].str();
  std::string out = m[1].str() + "(" + (c == "*" ? c : GetField(d, c)) + ")";
  if (m[4].matched) {
    out += " AS " + GetField(d, m[4].str());
    std::string fn = m[1].str();
    for (auto& ch : fn) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    NoteTimeOutput(s, fn, c, m[4].str());
  }
  return out;
}

}  // namespace

void filterProject(std::string_view dialect, const std::vector<entitys::Column>* layout, json::Map& project) {
  json::Map out;
  for (auto& [k, v] : project) {
    if (layout) {
      if (InLayout(*layout, k)) out[k] = v;
    } else {
      out[GetField(dialect, k)] = v;
    }
  }
  project = std::move(out);
}

void filterSort(std::string_view dialect, const std::vector<entitys::Column>* layout,
                std::map<std::string, std::int64_t>& sort) {
  std::map<std::string, std::int64_t> out;
  for (auto& [k, v] : sort) {
    if (layout) {
      if (InLayout(*layout, k)) out[k] = v;
    } else {
      out[GetField(dialect, k)] = v;
    }
  }
  sort = std::move(out);
}

void queryOptionFilter(Stmt& s, QueryOption& q) {
  if (!q.Filter.empty()) queryFilter(s, q);
  Aggregates(s, q);
  Grouping(s, q, false);
}

void queryOptionFilterTable(Stmt& s, QueryOption& q, const json::Map& columns) {
  if (!q.Filter.empty()) queryFilterTable(s, q, columns);
  Aggregates(s, q);
  Grouping(s, q, true);
}

void queryOptionPage(Stmt& s, QueryOption& q) {
  std::string_view d = s.dialect();
  s.select.clear();
  s.row_per_match = s.group.empty() && q.built.empty();
  for (const auto& [k, v] : q.project) {
    if (q.built.count(k)) {
      s.select.push_back(k);
    } else if (auto f = ProjectFunc(s, k)) {
      s.select.push_back(*f);
      s.row_per_match = false;
    } else {
      s.select.push_back(GetField(d, k));
    }
  }
  s.order.clear();
  for (const auto& [k, v] : q.Sort) {
    if (v == 1) s.order.push_back(GetField(d, k) + " asc");
    else if (v == -1) s.order.push_back(GetField(d, k) + " desc");
  }
  s.limit.reset();
  s.offset.reset();
  if (q.Skip) {
    if (*q.Skip >= 0 && q.Limit && *q.Limit >= 0) s.offset = *q.Skip, s.limit = *q.Limit;
  } else if (q.Limit && *q.Limit >= 0) {
    s.limit = *q.Limit;
  }
}

}  // namespace nb::service::reldb
