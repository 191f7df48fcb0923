/*
 * Keeps rows whose columns are known only at run time: a RowType lists the fields and a DynRow
 * holds one JSON value per field at the same index. Values enter through Decode when they come
 * from a JSON document and mainly through FromCell when they come from the store. Either way empty
 * text, zero and false end up as null, and the output side turns null back into the kind's zero.
 * Rows leave as store cells, as JSON text or as a map that matches that text. The free functions
 * at the end hand the row's columns to the store with the call and, except for the two update
 * calls, load what comes back into the row.
 */
#include "service/reldb/dynamic.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "json/text.h"
#include "logger/logger.h"
#include "service/entitys/record.h"
#include "service/entitys/record_time.h"
#include "service/reldb/driver.h"

namespace nb::service::reldb {

namespace {

// Deref and DynRow::Get return references to this value, so it needs static storage; a local null
// would dangle.
const json::Value kNull;

// The JSON type a value is encoded as, in the decoder's words.
const char* JsonTypeName(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null: return "null";
    case json::Kind::Bool: return "bool";
    case json::Kind::String:
    case json::Kind::ObjectID:
    case json::Kind::Time: return "string";
    case json::Kind::Map:
    case json::Kind::Document: return "object";
    case json::Kind::List:
    case json::Kind::DocList:
    case json::Kind::TypedList: return "array";
    // A reference takes the name of what it points at, through further references too, and a null
    // reference reads as null.
    case json::Kind::Ref: return *v.if_ref() ? JsonTypeName(**v.if_ref()) : "null";
    default: return "number";
  }
}

// The value type of a kind, as the decoding messages name it.
const char* KindTypeName(ValueKind k) {
  // These words differ from ValueKindName: Float is "number" here and "float" there, and OptTime
  // is plain "time".
  switch (k) {
    case ValueKind::Text:
      return "text";
    case ValueKind::Int:
      return "integer";
    case ValueKind::Float:
      return "number";
    case ValueKind::Time:
    case ValueKind::OptTime:
      return "time";
    case ValueKind::Bool:
      return "boolean";
    case ValueKind::JsonObject:
      return "JSON object";
    case ValueKind::JsonValue:
      return "JSON value";
  }
  return "JSON value";
}

// Names the column by its JSON key, since the input is a document. `what` is a JSON type name or a
// number with its text, as in "cannot unmarshal number 1.5 into row column qty of type integer".
errors::ResponseError Mismatch(std::string_view what, const DynField& f) {
  return errors::Plain(errors::Sprintf("json: cannot unmarshal %s into row column %s of type %s", std::string(what),
                                       f.col.json_key, std::string(KindTypeName(f.kind))));
}

// Follows references to the value they point at (null for a null reference).
const json::Value& Deref(const json::Value& v) {
  // The result refers to v itself, to the value a reference points at or to kNull, so it must not
  // be kept longer than v.
  const json::Value* p = &v;
  while (p->kind() == json::Kind::Ref) {
    if (!*p->if_ref()) return kNull;
    p = p->if_ref()->get();
  }
  return *p;
}

// The number text a value is encoded as.
std::string NumberText(const json::Value& v) {
  // Number text is passed on digit for digit, so long integers never go through a double. The last
  // step dereferences if_double() without a test, so callers must first make sure that the value
  // is a number or number text.
  if (const std::string* text = v.if_number_text()) return text->empty() ? "0" : *text;
  if (v.is_signed()) return std::to_string(*v.if_int());
  if (v.is_unsigned()) return std::to_string(*v.if_uint());
  std::string out;
  json::AppendFloat(out, *v.if_double(), v.kind() == json::Kind::Float32 ? 32 : 64);
  return out;
}

// The whole text has to be consumed: "12" passes, while "12a", " 12", "+12" and an empty text
// fail, as does 9223372036854775808, which overflows. `out` may already be written when the result
// is false, as with "12a".
bool ParseInt(std::string_view s, std::int64_t& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Follows the same whole-text rule as ParseInt. std::from_chars reads "1e3" as 1000 and also
// accepts "inf" and "nan", so a true result does not mean a finite number.
bool ParseFloat(std::string_view s, double& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// The value as the JSON decoder gives it back after encoding (numbers as
// 64-bit floats, times and ids as text, one map and one list kind).
errors::Result<json::Value> Reparse(const json::Value& v) {
  return json::ToValue(v);
}

// RFC 3339 as the decoder demands it: "T" between date and time and an
// explicit zone.
errors::Result<json::Time> ParseStrictRFC3339(const std::string& s) {
  auto t = entitys::ParseRFC3339(s);
  if (!t) return t;
  // The zone is a final Z or an offset such as +02:00. In "2024-01-02T03:04:05+02:00", 25
  // characters long, the sign is at index 19 (size - 6) and the colon at 22 (size - 3); the length
  // test keeps both indexes in range.
  bool zone = !s.empty() && (s.back() == 'Z' || (s.size() >= 25 && (s[s.size() - 6] == '+' || s[s.size() - 6] == '-') &&
                                                 s[s.size() - 3] == ':'));
  // Date, T, time and Z take at least 20 characters. The length is tested first so that s[10]
  // exists.
  if (s.size() < 20 || s[10] != 'T' || !zone)
    return errors::Err(errors::Plain(
        errors::Sprintf("parsing time %q as %q: cannot parse", s, std::string("2006-01-02T15:04:05Z07:00"))));
  return t;
}

// Decides what a row holds as null: empty text, 0, 0.0 and false. Times and JSON values count as
// empty only when they are null, so {} and [] are kept. After this a column set to 0 and one never
// set look the same.
bool EmptyValue(ValueKind k, const json::Value& v) {
  if (v.is_null()) return true;
  switch (k) {
    case ValueKind::Text: return v.is_string() && v.if_string()->empty();
    case ValueKind::Int: return v.is_signed() && *v.if_int() == 0;
    case ValueKind::Float: return v.is_float() && *v.if_double() == 0;
    case ValueKind::Bool: return v.is_bool() && !*v.if_bool();
    default: return false;
  }
}

// The decoder's conversion of one document member into a kind's form.
errors::Result<json::Value> Decode(const DynField& f, const json::Value& in) {
  const json::Value& v = Deref(in);
  // Null fits any kind. The callers treat it differently: Set empties the column, FillFromDocument
  // leaves it as it was.
  if (v.is_null()) return json::Value();
  switch (f.kind) {
    case ValueKind::Text:
      // Ids and times are strings once encoded, so they are accepted as text. A number or a
      // boolean is a mismatch here, although FromCell would turn it into text.
      if (v.is_string()) return v;
      if (v.kind() == json::Kind::ObjectID) return json::Value(v.if_object_id()->Hex());
      if (v.kind() == json::Kind::Time) return json::Value(v.if_time()->RFC3339Nano());
      break;
    case ValueKind::Int: {
      // Leaving the switch reports the JSON type of the value; the return at the end of this case
      // reports the number itself.
      if (!v.is_number() && v.kind() != json::Kind::NumberText) break;
      std::int64_t i = 0;
      if (v.is_signed()) return json::Value(*v.if_int());
      // a whole double below 2^53 is written as its digits: they read as it
      if (v.kind() == json::Kind::Float64)
        if (const double d = *v.if_double(); std::trunc(d) == d && std::fabs(d) < 9007199254740992.0)
          return json::Value(static_cast<std::int64_t>(d));
      // Left over are number text, unsigned values and the remaining floats. 1.5 gives "1.5",
      // where ParseInt stops at the point, so it is refused. Number text "3.0" fails the same way,
      // although the double 3.0 was accepted above.
      std::string text = NumberText(v);
      if (ParseInt(text, i)) return json::Value(i);
      return errors::Err(Mismatch("number " + text, f));
    }
    case ValueKind::Float: {
      if (!v.is_number() && v.kind() != json::Kind::NumberText) break;
      // A Float64 needs no conversion. Other numbers are read back from their text, which for a
      // Float32 is written at 32-bit precision.
      if (v.kind() == json::Kind::Float64) return v;
      double d = 0;
      std::string text = NumberText(v);
      if (ParseFloat(text, d)) return json::Value(d);
      return errors::Err(Mismatch("number " + text, f));
    }
    case ValueKind::Bool:
      if (v.is_bool()) return v;
      break;
    case ValueKind::Time:
    case ValueKind::OptTime: {
      if (v.kind() == json::Kind::Time) return v;
      // An id counts as a string here, so its hex text goes to the time parser and the error
      // speaks of a time that cannot be parsed, not of a wrong type.
      if (!v.is_string() && v.kind() != json::Kind::ObjectID) break;
      auto t = ParseStrictRFC3339(v.is_string() ? *v.if_string() : v.if_object_id()->Hex());
      NB_TRY(t);
      return json::Value(*t);
    }
    case ValueKind::JsonObject:
      if (v.is_map_kind()) return Reparse(v);
      break;
    case ValueKind::JsonValue:
      return Reparse(v);
  }
  // Reached by each case that broke out of the switch because the JSON type does not fit the kind.
  return errors::Err(Mismatch(JsonTypeName(v), f));
}

// Names the column as the store knows it, where Mismatch uses the JSON key.
errors::ResponseError BadCell(const DynField& f, const json::Value& cell) {
  return errors::Plain(errors::Sprintf("column %s: cannot read a %s cell as %s", f.col.name,
                                       std::string(json::KindName(cell.kind())), std::string(ValueKindName(f.kind))));
}

// A time text as the drivers give it ("YYYY-MM-DD HH:MM:SS[.fff][+zz]", taken
// as UTC without an offset) or RFC 3339; the year-one zero time is empty.
errors::Result<json::Value> CellTime(const DynField& f, const json::Value& cell, const std::string& s) {
  // rfind with position 0 can match only at the start, so these are prefix tests: "0000-00-00
  // 00:00:00" and any time of day on 0001-01-01 give null instead of an error.
  if (s.empty() || s.rfind("0000-", 0) == 0 || s.rfind("0001-01-01", 0) == 0) return json::Value();
  if (auto t = ParseDBTime(s)) return json::Value(*t);
  if (auto t = entitys::ParseRFC3339(s)) return json::Value(*t);
  return errors::Err(BadCell(f, cell));
}

// The kind's form of one store cell.
errors::Result<json::Value> FromCell(const DynField& f, const json::Value& in) {
  // Accepts more forms than Decode does: numbers and booleans become text, text becomes a number,
  // and 0 or 1 becomes a boolean. What fits none of a kind's forms breaks out to BadCell.
  const json::Value& cell = Deref(in);
  if (cell.is_null()) return json::Value();
  switch (f.kind) {
    case ValueKind::Text:
      if (const std::string* text = cell.if_text()) return json::Value(*text);
      if (cell.is_number()) return json::Value(NumberText(cell));
      if (cell.is_bool()) return json::Value(*cell.if_bool() ? "true" : "false");
      if (cell.kind() == json::Kind::ObjectID) return json::Value(cell.if_object_id()->Hex());
      if (cell.kind() == json::Kind::Time) return json::Value(cell.if_time()->RFC3339Nano());
      break;
    case ValueKind::Int: {
      if (cell.is_bool()) return json::Value(std::int64_t{*cell.if_bool() ? 1 : 0});
      if (auto i = cell.get_int()) return json::Value(*i);
      std::int64_t i = 0;
      double d = 0;
      if (const std::string* text = cell.if_text()) {
        const std::string& s = *text;
        // Plain digits are tried first because a double would round long ones: 9007199254740993
        // keeps its last digit this way.
        if (ParseInt(s, i)) return json::Value(i);
        // Lets "3.0" through as 3 and "1e3" as 1000, but not "2.5". The bounds are -2^63 and 2^63,
        // the upper one excluded because it does not fit; casting a double outside this range is
        // undefined behaviour. NaN fails the trunc comparison and infinity fails the bounds.
        if (ParseFloat(s, d) && std::trunc(d) == d && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)
          return json::Value(static_cast<std::int64_t>(d));
      }
      break;
    }
    case ValueKind::Float: {
      if (cell.is_number()) return json::Value(*cell.get_number());
      double d = 0;
      if (const std::string* text = cell.if_text(); text && ParseFloat(*text, d))
        return json::Value(d);
      break;
    }
    case ValueKind::Bool: {
      if (cell.is_bool()) return cell;
      if (cell.is_number()) return json::Value(*cell.get_number() != 0);
      if (cell.is_string()) {
        const std::string& s = *cell.if_string();
        // Only the spellings on these two lines count. "yes", "tRUE" and an empty text go on to
        // the error.
        if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return json::Value(true);
        if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return json::Value(false);
      }
      break;
    }
    case ValueKind::Time:
    case ValueKind::OptTime:
      if (cell.kind() == json::Kind::Time) return cell;
      if (cell.is_string()) return CellTime(f, cell, *cell.if_string());
      break;
    case ValueKind::JsonObject: {
      json::Value v;
      if (cell.is_string()) {
        // Empty text is not valid JSON, so it is taken as an empty column before the parser can
        // refuse it.
        if (cell.if_string()->empty()) return json::Value();
        auto p = json::Parse(*cell.if_string());
        if (!p) return errors::Err(errors::Plain(errors::Sprintf("column %s: %s", f.col.name, p.error().Error())));
        v = std::move(*p);
      } else if (cell.is_map_kind()) {
        auto p = Reparse(cell);
        NB_TRY(p);
        v = std::move(*p);
      } else {
        break;
      }
      // Parsed text can hold any JSON value, so its shape is tested here: "null" and "{}" pass,
      // while "[1]" is refused as an array.
      if (v.is_null() || v.is_map_kind()) return v;
      return errors::Err(
          errors::Plain(errors::Sprintf("column %s: json: cannot unmarshal %s into a %s", f.col.name,
                                        std::string(JsonTypeName(v)), std::string(KindTypeName(f.kind)))));
    }
    case ValueKind::JsonValue: {
      // A string cell is read as JSON text, not as a string value: the cell "hi" with its quotes
      // gives the string hi, and a bare hi fails to parse.
      if (!cell.is_string()) return Reparse(cell);
      if (cell.if_string()->empty()) return json::Value();
      auto p = json::Parse(*cell.if_string());
      if (!p) return errors::Err(errors::Plain(errors::Sprintf("column %s: %s", f.col.name, p.error().Error())));
      return p;
    }
  }
  return errors::Err(BadCell(f, cell));
}

// Shows one role, the strongest: a primary column that also has indexes is reported as primary.
const char* KeyName(const entitys::Column& c) {
  if (c.primary) return "primary";
  if (c.unique) return "unique";
  if (!c.indexes.empty()) return "index";
  return "none";
}

// The shared type without fields that a DynRow falls back to when built with a null type, so its
// methods can use type_ without a test. Initialising a static local is thread-safe.
RowTypePtr EmptyType() {
  static const RowTypePtr t = std::make_shared<const RowType>();
  return t;
}

// ---- the JSON form of a run-time row ----

// A time that is not optional always shows, as the zero time when empty;
// other empty columns only when `always`.
bool Shown(const DynField& f, const json::Value& v) {
  // Zero, false and empty text are held as null, so they are left out too: an integer column set
  // to 0 does not appear unless `always` is set.
  return !v.is_null() || f.col.always || f.kind == ValueKind::Time;
}

// A null that Shown lets through comes out as "", 0, false or the zero time, and as null for
// OptTime and the JSON kinds. The writer records a failure instead of returning it, so ToMap and
// EachMember test w.failed() afterwards.
void WriteField(json::Writer& w, const DynField& f, const json::Value& v) {
  switch (f.kind) {
    // Members hold their kind or null (Normalize); anything else writes the zero.
    case ValueKind::Text: w.String(v.if_string() ? std::string_view(*v.if_string()) : std::string_view()); break;
    case ValueKind::Int: w.Int(v.if_int() ? *v.if_int() : 0); break;
    case ValueKind::Float: w.Float(v.if_double() ? *v.if_double() : 0.0); break;
    case ValueKind::Bool: w.Bool(v.if_bool() && *v.if_bool()); break;
    case ValueKind::Time:
      if (const json::Time* t = v.if_time()) w.String(t->RFC3339Nano());
      else w.String("0001-01-01T00:00:00Z");
      break;
    case ValueKind::OptTime:
      if (const json::Time* t = v.if_time()) w.String(t->RFC3339Nano());
      else w.Null();
      break;
    case ValueKind::JsonObject:
    case ValueKind::JsonValue: w.Value(v); break;
  }
}

// The value WriteField builds for the scalar kinds, made directly: a list
// page makes one per cell. False for what only the writer settles (other
// kinds, text that is not UTF-8, numbers JSON cannot hold).
bool PlainCell(const DynField& f, const json::Value& v, json::Value& out) {
  // `out` is written only when the result is true, so after false the caller can still build the
  // same cell with a writer. Integers beyond 2^53 are rounded as doubles: 9007199254740993 comes
  // out as 9007199254740992.
  switch (f.kind) {
    case ValueKind::Text: {
      std::string_view s = v.if_string() ? std::string_view(*v.if_string()) : std::string_view();
      if (!json::ValidUTF8(s)) return false;
      out = json::Value(std::string(s));
      return true;
    }
    // the writer builds integers as the doubles their text reads back as
    case ValueKind::Int: out = json::Value(static_cast<double>(v.if_int() ? *v.if_int() : 0)); return true;
    case ValueKind::Float: {
      const double d = v.if_double() ? *v.if_double() : 0.0;
      if (std::isnan(d) || std::isinf(d)) return false;
      out = json::Value(d);
      return true;
    }
    case ValueKind::Bool: out = json::Value(v.if_bool() && *v.if_bool()); return true;
    default: return false;
  }
}

// True when objects and lists nest at least `levels` deep in v (a value
// holding a reference counts as deep: only the writer follows those).
bool NestsAtLeast(const json::Value& v, std::size_t levels) {
  // Uses its own stack instead of recursion, so a deeply nested value cannot exhaust the call
  // stack. The number beside each value counts the containers around it. With levels = 2, [1]
  // gives false; in [[1]] the inner list has depth 1, and 1 + 1 >= 2 gives true. A plain scalar
  // gives false for any limit.
  std::vector<std::pair<const json::Value*, std::size_t>> work{{&v, 0}};
  while (!work.empty()) {
    // The pair is copied out, since pop_back destroys the element and a reference to it would
    // dangle.
    auto [p, depth] = work.back();
    work.pop_back();
    if (p->kind() == json::Kind::Ref) return true;
    if (const json::Map* m = p->if_map()) {
      if (depth + 1 >= levels) return true;
      for (const auto& [k, c] : *m)
        if (c.if_map() || c.if_list() || c.kind() == json::Kind::Ref) work.emplace_back(&c, depth + 1);
    } else if (const json::Array* a = p->if_list()) {
      if (depth + 1 >= levels) return true;
      for (const auto& c : *a)
        if (c.if_map() || c.if_list() || c.kind() == json::Kind::Ref) work.emplace_back(&c, depth + 1);
    }
  }
  return false;
}

}  // namespace

// These words go into BadCell's errors and into Describe.
const char* ValueKindName(ValueKind k) {
  switch (k) {
    case ValueKind::Text: return "text";
    case ValueKind::Int: return "integer";
    case ValueKind::Float: return "float";
    case ValueKind::Time: return "time";
    case ValueKind::OptTime: return "optional time";
    case ValueKind::Bool: return "boolean";
    case ValueKind::JsonObject: return "json object";
    case ValueKind::JsonValue: return "json value";
  }
  return "text";
}

// Drops hyphens and raises ASCII letters, whatever the locale; other bytes, underscores included,
// pass unchanged. "user-id" gives "USERID" and "user_id" gives "USER_ID". "user-id" and "userid"
// give the same name, and RowType::Add refuses an internal name that is already taken.
std::string InternalName(std::string_view column) {
  std::string out;
  out.reserve(column.size());
  for (char c : column) {
    if (c == '-') continue;
    out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

// ---- RowType -------------------------------------------------------------------

errors::Result<void> RowType::Add(std::string internal, ValueKind kind, entitys::Column col) {
  // The checks all come before the first change, so a refused field leaves the type as it was.
  // Internal and column names must be unique, but a JSON key may be shared, and the code that
  // walks the keys has to cope with that.
  if (internal.empty()) return errors::Err(errors::Plain("row type: a field needs an internal name"));
  if (col.name.empty())
    return errors::Err(errors::Plain(errors::Sprintf("row type: field %s needs a column name", internal)));
  for (const auto& f : fields_)
    if (f.internal == internal)
      return errors::Err(errors::Plain(errors::Sprintf(
          "row type: internal name %s of column %s is already taken by column %s", internal, col.name, f.col.name)));
  if (by_column_.count(col.name))
    return errors::Err(errors::Plain(errors::Sprintf("row type: column %s is already taken", col.name)));
  if (col.json_key.empty()) col.json_key = col.name;
  // The size before the push is the index the new field will have, here and in by_key_ below.
  by_column_.emplace(col.name, static_cast<int>(fields_.size()));
  // by_key_ lists field indexes in order of JSON key. Adding keys b, a, c gives 1, 0, 2.
  // upper_bound places a shared key after the earlier ones, so such fields stay in field order.
  auto at = std::upper_bound(by_key_.begin(), by_key_.end(), col.json_key, [&](const std::string& k, int i) {
    return k < fields_[static_cast<std::size_t>(i)].col.json_key;
  });
  by_key_.insert(at, static_cast<int>(fields_.size()));
  // The copy has to be made before col is moved into the field, and after the JSON key has got its
  // default.
  layout_.push_back(col);
  fields_.push_back(DynField{std::move(internal), kind, std::move(col)});
  return {};
}

// Gives -1 for an unknown column; callers must test for it before they use the index.
int RowType::IndexOf(std::string_view column) const {
  auto it = by_column_.find(column);
  return it == by_column_.end() ? -1 : it->second;
}

// Gives nullptr for an unknown column. Otherwise the pointer refers into the type's own fields, so
// it must not outlive the type.
const DynField* RowType::Find(std::string_view column) const {
  int i = IndexOf(column);
  return i < 0 ? nullptr : &fields_[static_cast<std::size_t>(i)];
}

void RowType::LogDescription(std::string_view heading) const {
  // The level is tested first so that the description is not built when nobody will see it.
  if (logger::IsLevelEnabled(logger::Level::Debug)) logger::Debugf("%s:\n%s", heading, Describe());
}

// Gives one line per field in field order, without a final line break. Size, time role and comment
// appear only when set, and "omitempty" marks columns without `always`.
std::string RowType::Describe() const {
  std::string out;
  for (const auto& f : fields_) {
    if (!out.empty()) out += '\n';
    out += f.internal + " column=" + f.col.name + " kind=" + ValueKindName(f.kind) +
           " storage=" + entitys::SqlTypeName(f.col.type);
    if (f.col.size > 0) out += "(" + std::to_string(f.col.size) + ")";
    out += std::string(" key=") + KeyName(f.col);
    if (f.col.auto_time == entitys::AutoTime::OnCreate) out += " insert-time";
    if (f.col.auto_time == entitys::AutoTime::OnSave) out += " save-time";
    if (!f.col.always) out += " omitempty";
    if (!f.col.comment.empty()) out += " comment=" + f.col.comment;
  }
  return out;
}

// ---- DynRow --------------------------------------------------------------------

DynRow::DynRow(RowTypePtr type) : type_(type ? std::move(type) : EmptyType()), values_(type_->Fields().size()) {}

// An unknown column and an empty one both give null; use the type's IndexOf to tell them apart.
// The reference is into the row, so loading or setting values can change what it refers to.
const json::Value& DynRow::Get(std::string_view column) const {
  int i = type_->IndexOf(column);
  return i < 0 ? kNull : values_[static_cast<std::size_t>(i)];
}

bool DynRow::IsEmpty(std::string_view column) const {
  int i = type_->IndexOf(column);
  return i < 0 || values_[static_cast<std::size_t>(i)].is_null();
}

// An unknown column or a value that does not fit gives an error and leaves the row unchanged.
// Setting 0, false, "" or null all leave the column null.
errors::Result<void> DynRow::Set(std::string_view column, const json::Value& v) {
  int i = type_->IndexOf(column);
  if (i < 0)
    return errors::Err(errors::Plain(errors::Sprintf("row type has no column %s", std::string(column))));
  const DynField& f = type_->Fields()[static_cast<std::size_t>(i)];
  auto d = Decode(f, v);
  NB_TRY(d);
  values_[static_cast<std::size_t>(i)] = EmptyValue(f.kind, *d) ? json::Value() : std::move(*d);
  return {};
}

namespace {
// The store cell of a value of the kind: empty scalars as their zero value,
// JSON kinds as their text; a lent text refers to the value itself.
json::Value StoreCell(ValueKind kind, const json::Value& v, bool lend) {
  switch (kind) {
    case ValueKind::Text:
      if (v.is_null()) return json::Value(std::string());
      // The shared_ptr is built over an empty owner, so it owns nothing and frees nothing: the
      // text is neither copied nor kept alive. The const_cast only satisfies the pointer type; the
      // text must not be changed through the reference.
      if (lend && v.kind() == json::Kind::String)
        return json::Value::Ref(std::shared_ptr<json::Value>(std::shared_ptr<json::Value>(), const_cast<json::Value*>(&v)));
      return v;
    // Undoes what EmptyValue did on the way in, so the store gets a real 0 and not NULL; Float,
    // Bool and Text work the same way.
    case ValueKind::Int: return v.is_null() ? json::Value(std::int64_t{0}) : v;
    case ValueKind::Float: return v.is_null() ? json::Value(0.0) : v;
    case ValueKind::Bool: return v.is_null() ? json::Value(false) : v;
    case ValueKind::Time:
    case ValueKind::OptTime: return v;  // NULL lets the store fill insert times
    case ValueKind::JsonObject:
    case ValueKind::JsonValue: {
      // An empty JSON column is stored as the text "null", which FromCell reads back as null.
      auto text = json::Marshal(v);  // values were decoded from JSON, so they encode
      return json::Value(text ? std::move(*text) : std::string("null"));
    }
  }
  return {};
}
}  // namespace

// With omit_empty an integer column holding null is left out of the result; without it the column
// is there with 0. The texts are copied, so the result does not depend on the row.
Row DynRow::ToStoreRow(bool omit_empty) const {
  Row out;
  const auto& fields = type_->Fields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (values_[i].is_null() && omit_empty) continue;
    out.insert_or_assign(fields[i].col.name, StoreCell(fields[i].kind, values_[i], false));
  }
  return out;
}

// `out` must have room for one cell per field, in field order. Text cells point into this row, so
// they are good only while the row lives and its values do not change.
void DynRow::LentCells(json::Value* out) const {
  const auto& fields = type_->Fields();
  for (std::size_t i = 0; i < fields.size(); ++i) out[i] = StoreCell(fields[i].kind, values_[i], true);
}

errors::Result<void> DynRow::FromStoreRow(const Row& row) {
  const auto& fields = type_->Fields();
  // Values are gathered apart and swapped in at the end, so a cell that cannot be read leaves the
  // row as it was.
  std::vector<json::Value> values(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto it = row.find(fields[i].col.name);
    // A column the store row lacks becomes empty and does not keep its earlier value. Cells for
    // unknown columns are ignored.
    if (it == row.end()) continue;
    auto v = FromCell(fields[i], it->second);
    NB_TRY(v);
    if (!EmptyValue(fields[i].kind, *v)) values[i] = std::move(*v);
  }
  values_ = std::move(values);
  return {};
}

// Members are written in field order. Two columns that share a JSON key write it twice, and what
// that means is left to whoever parses the text.
void DynRow::MarshalJSON(json::Writer& w) const {
  w.BeginObject();
  const auto& fields = type_->Fields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!Shown(fields[i], values_[i])) continue;
    w.Key(fields[i].col.json_key);
    WriteField(w, fields[i], values_[i]);
  }
  w.EndObject();
}

errors::Result<json::Map> DynRow::ToMap() const {
  // The map is built member by member as decoding the JSON form would give
  // it, without the text. The text stays for the two cases only it settles:
  // a value that would nest too deep for the decoder inside the row, and a
  // key two columns share.
  auto throughText = [&]() -> errors::Result<json::Map> {
    auto text = json::Marshal(*this);
    NB_TRY(text);
    // Parsing the row's full text lets the decoder itself judge excess depth and repeated keys.
    auto v = json::Parse(*text);
    NB_TRY(v);
    if (!v->is_map_kind()) return json::Map{};
    return std::move(*v->if_map());
  };
  const auto& fields = type_->Fields();
  auto inFieldOrder = [&]() -> errors::Result<json::Map> {
    json::Map out;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const DynField& f = fields[i];
      const json::Value& v = values_[i];
      if (!Shown(f, v)) continue;
      // The row's own object adds one level, so a value already kMaxDepth deep would pass the
      // decoder's limit.
      if ((f.kind == ValueKind::JsonObject || f.kind == ValueKind::JsonValue) && NestsAtLeast(v, json::kMaxDepth))
        return throughText();
      json::Value cell;
      json::Writer w(cell);
      WriteField(w, f, v);
      if (w.failed()) return errors::Err(errors::Plain(w.error()));
      // emplace refuses a key that is already there, which shows that two visible columns share
      // it; the map built so far is then dropped.
      if (!out.emplace(f.col.json_key, std::move(cell)).second) return throughText();
    }
    return out;
  };
  // Walked in key order each member goes at the end of the map, without a
  // search. A failure, a deep value or a shared key is settled by the walk
  // in field order, which decides which of them counts first.
  json::Map out;
  // EachMember may have delivered some members before it returns false, so this partly filled map
  // is abandoned and inFieldOrder starts with one of its own.
  if (!EachMember([&](const std::string& key, json::Value cell) { out.emplace_hint(out.end(), key, std::move(cell)); }))
    return inFieldOrder();
  return out;
}

// Hands over the visible members in key order. After false, `take` may already have received some
// of them, so the caller must discard what it collected.
bool DynRow::EachMember(const std::function<void(const std::string& key, json::Value cell)>& take) const {
  const auto& fields = type_->Fields();
  const std::string* last = nullptr;
  for (int at : type_->ByKey()) {
    const DynField& f = fields[static_cast<std::size_t>(at)];
    const json::Value& v = values_[static_cast<std::size_t>(at)];
    if (!Shown(f, v)) continue;
    // Equal keys are neighbours in key order, so comparing with the last visible one finds any
    // repeat. Hidden columns are skipped before this and cause no clash.
    if (last && *last == f.col.json_key) return false;
    if ((f.kind == ValueKind::JsonObject || f.kind == ValueKind::JsonValue) && NestsAtLeast(v, json::kMaxDepth))
      return false;
    json::Value cell;
    // The writer is the slower way and is used only for what PlainCell declines, such as times and
    // JSON values.
    if (!PlainCell(f, v, cell)) {
      json::Writer w(cell);
      WriteField(w, f, v);
      if (w.failed()) return false;
    }
    last = &f.col.json_key;
    take(*last, std::move(cell));
  }
  return true;
}

errors::Result<void> DynRow::FillFromDocument(const json::Value& in) {
  const json::Value& doc = Deref(in);
  // A null document changes nothing and is not an error.
  if (doc.is_null()) return {};
  // the document is taken as its JSON encoding, which fails only on values
  // JSON cannot express: that failure is found without writing the text
  NB_TRY(json::CheckEncodes(doc));
  if (!doc.is_map_kind())
    return errors::Err(
        errors::Plain(errors::Sprintf("json: cannot unmarshal %s into a row", std::string(JsonTypeName(doc)))));
  const auto& fields = type_->Fields();
  const json::Map& members = *doc.if_map();
  // Each field's member by its exact key, found in one walk of the members
  // beside the fields in key order; a field without one takes the first
  // member equal to its key without regard to case.
  // a row of a few dozen columns needs no allocation for it
  constexpr std::size_t kOnStack = 32;
  // Up to 32 fields use this array and 33 or more use the vector. Both are declared outside the
  // choice so that `found` stays valid to the end of the function.
  const json::Value* onStack[kOnStack] = {};
  std::vector<const json::Value*> onHeap(fields.size() > kOnStack ? fields.size() : 0, nullptr);
  const json::Value** found = fields.size() > kOnStack ? onHeap.data() : onStack;
  std::size_t missing = 0;
  // A merge of two sorted sequences: it relies on the map's keys and ByKey() being in the same
  // order. The iterator does not advance on a match, so a second field with the same key finds the
  // same member.
  auto it = members.begin();
  for (int i : type_->ByKey()) {
    const std::string& key = fields[static_cast<std::size_t>(i)].col.json_key;
    while (it != members.end() && it->first < key) ++it;
    if (it != members.end() && it->first == key) found[static_cast<std::size_t>(i)] = &it->second;
    else ++missing;
  }
  // The search that ignores case compares against the members one by one, so it runs only when
  // some field had no exact match.
  if (missing)
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (found[i]) continue;
      // The first match in map order wins: for key "name", a member "NAME" is taken before "Name"
      // because capitals sort first. One member can serve several fields.
      for (const auto& [k, v] : members)
        if (text::EqualFold(k, fields[i].col.json_key)) {
          found[i] = &v;
          break;
        }
    }
  // Fields change one at a time, so when Decode fails, the fields before that one already hold
  // their new values.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const json::Value* m = found[i];
    if (!m) continue;
    auto d = Decode(fields[i], *m);
    NB_TRY(d);
    // null leaves the column as it was, as the decoder does
    if (d->is_null()) continue;
    // An explicit zero does count: {"qty": 0} empties the column, while {"qty": null} was skipped
    // above.
    if (EmptyValue(fields[i].kind, *d)) values_[i] = json::Value();
    else values_[i] = std::move(*d);
  }
  return {};
}

// `index` needs one entry per field, giving its column in the result set or -1 for none. Text is
// moved out of the result set, so a result row can be loaded only once.
errors::Result<void> DynRow::FromResultRow(ResultSet& rs, std::size_t r, const std::vector<int>& index) {
  const auto& fields = type_->Fields();
  std::vector<json::Value> values(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (index[i] < 0) continue;
    json::Value& cell = rs.at(r, static_cast<std::size_t>(index[i]));
    if (fields[i].kind == ValueKind::Text && cell.is_string()) {
      // the common case: the text is taken as it is
      if (!cell.if_string()->empty()) values[i] = std::move(cell);
      // Empty text leaves the slot null, the same outcome EmptyValue gives below.
      continue;
    }
    auto v = FromCell(fields[i], cell);
    NB_TRY(v);
    if (!EmptyValue(fields[i].kind, *v)) values[i] = std::move(*v);
  }
  values_ = std::move(values);
  return {};
}

// ---- DynRows -------------------------------------------------------------------

errors::Result<void> DynRows::FromResultSet(ResultSet& rs) {
  const auto& fields = type_->Fields();
  std::vector<int> index(fields.size());
  // Column names are looked up once for the whole result set, not again for each row.
  for (std::size_t i = 0; i < fields.size(); ++i) index[i] = rs.ColumnIndex(fields[i].col.name);
  std::vector<DynRow> out;
  std::size_t n = rs.size();
  out.reserve(n);
  for (std::size_t r = 0; r < n; ++r) {
    DynRow row(type_);
    if (auto f = row.FromResultRow(rs, r, index); !f) return f;
    out.push_back(std::move(row));
  }
  // The old rows are replaced only after every row has loaded; an error before this keeps them.
  rows_ = std::move(out);
  return {};
}

// Does the work of FromResultSet for rows keyed by column name. Here the source is const, so it
// stays intact.
errors::Result<void> DynRows::FromStoreRows(const Rows& rows) {
  std::vector<DynRow> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    DynRow row(type_);
    if (auto f = row.FromStoreRow(r); !f) return f;
    out.push_back(std::move(row));
  }
  rows_ = std::move(out);
  return {};
}

// The first row that cannot be converted ends the call with its error, and no partial list is
// returned.
errors::Result<std::vector<json::Map>> DynRows::ToMaps() const {
  std::vector<json::Map> out;
  out.reserve(rows_.size());
  for (const auto& r : rows_) {
    auto m = r.ToMap();
    NB_TRY(m);
    out.push_back(std::move(*m));
  }
  return out;
}

// ---- through the store -----------------------------------------------------------

errors::Result<void> FindByIDDyn(Access& s, const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                 const json::Value& id, DynRow& row) {
  Row got;
  if (auto r = s.FindByID(ctx, projectId, tableId, id, got, row.Columns()); !r) return r;
  // When the store leaves the result empty, the call still succeeds and the row keeps the values
  // it had.
  if (got.empty()) return {};
  return row.FromStoreRow(got);
}

errors::Result<std::int64_t> FindManyDyn(Access& s, const Ctx& ctx, std::string_view projectId,
                                         std::string_view tableId, QueryOption query, DynRows& rows) {
  ResultSet got;
  // Has to be read before the query is moved into FindMany below.
  bool without_body = query.WithoutBody.value_or(false);
  auto n = s.FindMany(ctx, projectId, tableId, std::move(query), got, rows.Columns());
  if (!n) return n;
  // Without a body only the count is returned, and `rows` keeps its earlier content.
  if (!without_body)
    NB_TRY(rows.FromResultSet(got));
  return n;
}

errors::Result<void> UpdateTableDyn(Access& s, const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                    const DynRow& row) {
  // Only the row's columns are used here; its values play no part.
  return s.UpdateTable(ctx, projectId, tableId, row.Columns());
}

errors::Result<std::int64_t> InsertDyn(Access& s, const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                       DynRow& row) {
  // Empty columns are sent as their kind's zero, apart from times, which go as null. The store
  // gets this list to change, and the row is then reloaded from it.
  Rows rows{row.ToStoreRow(false)};
  auto n = s.Insert(ctx, projectId, tableId, rows, row.Columns());
  if (!n) return n;
  // the store filled the insert times (and any numbered key)
  NB_TRY(row.FromStoreRow(rows[0]));
  return n;
}

errors::Result<std::int64_t> UpdateDyn(Access& s, const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                       const json::Value& id, const DynRow& row, const Columns& write) {
  // Empty columns are left out, so by default an update cannot reset a column to zero.
  Row item = row.ToStoreRow(true);
  if (!write.named().empty()) {
    // a named column is written with its kind's empty value, not left out
    Row full = row.ToStoreRow(false);
    // With qty empty and named in `write`, item lacks it and `full` holds 0, so the 0 is added.
    // Columns already in item stay as they are, and names the type does not know are passed over
    // here.
    for (const auto& n : write.named())
      if (auto it = full.find(n); it != full.end() && !item.count(n)) item.insert_or_assign(n, it->second);
  }
  return s.UpdateByID(ctx, projectId, tableId, id, item, row.Columns(), write);
}

errors::Result<std::int64_t> ReplaceDyn(Access& s, const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                        const json::Value& id, DynRow& row) {
  // Unlike UpdateDyn, this sends empty columns too, so old values do not survive by omission. The
  // row is then loaded from the item as the store left it.
  Row item = row.ToStoreRow(false);
  auto n = s.ReplaceByID(ctx, projectId, tableId, id, item, row.Columns());
  if (!n) return n;
  NB_TRY(row.FromStoreRow(item));
  return n;
}

}  // namespace nb::service::reldb
