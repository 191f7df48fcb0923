#pragma once
// Reference values shared by many records, the row-id renderer and the small
// helpers every converter uses (JSON columns, time columns, nested rows).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "json/json.h"
#include "service/entitys/record.h"
#include "service/entitys/record_time.h"

namespace nb::service::entitys {

// Member types of the records.
using OptStr = std::optional<std::string>;
using OptBool = std::optional<bool>;
using OptInt = std::optional<std::int64_t>;
using OptNum = std::optional<double>;
using OptTime = std::optional<json::Time>;
using Strings = std::vector<std::string>;
using OptStrings = std::optional<std::vector<std::string>>;

// A reference to a work table: its definition id and title (both always written).
struct GeneralTable : JsonBase<GeneralTable> {
  std::string ID;
  std::string Title;
  static const RecordDef<GeneralTable>& Def();
};

// A reference to one row of a work table.
struct GeneralIDNameInterface : JsonBase<GeneralIDNameInterface> {
  json::Value ID;  // text or number
  std::string Name;
  static const RecordDef<GeneralIDNameInterface>& Def();
};

// Any value to text, by its exact kind: integers in decimal, floats in plain
// notation with the fewest digits that read back the same (a 32-bit value
// widened first), booleans as true/false, texts as they are; everything else
// (null, objects, lists, other kinds) gives the empty text.
std::string toString(const json::Value& v);

// The default number text of a float: shortest round-trip digits, plain when
// the decimal exponent is within -4..5, else mantissa, "e", sign and at least
// two exponent digits (1.5e+06).
std::string FormatFloatG(double f, int bits = 64);

// ---- converter helpers ------------------------------------------------------

// An error with text fmt whose single %s is the cause's text.
inline errors::ResponseError FieldErr(std::string_view fmt, const errors::ResponseError& cause) {
  return errors::Errorf(fmt, cause.Error());
}

// The compact JSON of v.
template <class T>
errors::Result<std::string> Encode(const T& v) {
  std::string out;
  json::Writer w(out);
  Codec<T>::write(w, v);
  if (w.failed()) return errors::Err(errors::Plain(w.error()));
  return out;
}

// Decodes text into out, which must take the JSON's kind.
template <class T>
errors::Result<void> Decode(std::string_view text, T& out, Shape shape = Shape::Any) {
  auto v = json::Parse(text);
  NB_TRY(v);
  if (auto ok = detail::CheckShape(*v, shape); !ok) return ok;
  // a value is read as it is: the decoded one is taken, not copied
  if constexpr (std::is_same_v<T, json::Value>) return out = std::move(*v), errors::Result<void>{};
  else return Codec<T>::read(*v, out);
}

// Stores the JSON of v in col; a failure gives fmt with the cause.
template <class T>
errors::Result<void> Put(std::optional<std::string>& col, const T& v, std::string_view fmt) {
  auto s = Encode(v);
  if (!s) return errors::Err(FieldErr(fmt, s.error()));
  col = std::move(*s);
  return {};
}
// Stores a JSON object or list member when it is present (not null).
inline errors::Result<void> PutPresent(std::optional<std::string>& col, const json::Value& v, std::string_view fmt) {
  if (v.is_null()) return {};
  return Put(col, v, fmt);
}
// Stores a JSON object only when it holds at least one member.
inline errors::Result<void> PutNonEmpty(std::optional<std::string>& col, const json::Value& v, std::string_view fmt) {
  if (v.is_null() || v.empty()) return {};
  return Put(col, v, fmt);
}
template <class T>
errors::Result<void> PutPresent(std::optional<std::string>& col, const std::optional<T>& v, std::string_view fmt) {
  if (!v) return {};
  return Put(col, *v, fmt);
}
template <class T>
errors::Result<void> PutPresent(std::optional<std::string>& col, const std::shared_ptr<T>& v, std::string_view fmt) {
  if (!v) return {};
  return Put(col, *v, fmt);
}

// Decodes a JSON column into out when the column is not NULL.
template <class T>
errors::Result<void> Get(const std::optional<std::string>& col, T& out, std::string_view fmt,
                         Shape shape = Shape::Any) {
  if (!col) return {};
  if (auto ok = Decode(*col, out, shape); !ok) return errors::Err(FieldErr(fmt, ok.error()));
  return {};
}
inline errors::Result<void> GetObject(const std::optional<std::string>& col, json::Value& out, std::string_view fmt) {
  return Get(col, out, fmt, Shape::Object);
}
inline errors::Result<void> GetList(const std::optional<std::string>& col, json::Value& out, std::string_view fmt) {
  return Get(col, out, fmt, Shape::List);
}
template <class T>
errors::Result<void> GetPtr(const std::optional<std::string>& col, std::shared_ptr<T>& out, std::string_view fmt) {
  if (!col) return {};
  auto t = std::make_shared<T>();
  if (auto ok = Get(col, *t, fmt); !ok) return ok;
  out = std::move(t);
  return {};
}

// Reads a non-empty time text into col; an empty fmt returns the reader's
// error itself.
errors::Result<void> PutTime(std::optional<json::Time>& col, const std::string& text, std::string_view fmt,
                             bool utc = false);

// A non-empty text as an optional column value.
inline std::optional<std::string> OptText(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}
inline std::string TextOf(const std::optional<std::string>& s) { return s.value_or(std::string()); }

// The id of a present related twin, for its relation column.
template <class S>
std::string IDOf(const std::shared_ptr<S>& s) {
  return s ? s->ID : std::string();
}
// The row-id column from a row object's "id" member.
std::string RowIDOf(const json::Value& row);

// Converts a loaded related row into its twin; a failure gives fmt with the cause.
template <class S, class R>
errors::Result<void> FromRel(std::shared_ptr<S>& out, const std::shared_ptr<R>& row, std::string_view fmt) {
  if (!row) return {};
  auto s = std::make_shared<S>();
  if (auto r = s->FromEntity(row.get()); !r) return errors::Err(FieldErr(fmt, r.error()));
  out = std::move(s);
  return {};
}
// Converts a list of loaded rows element by element; fmt holds %d and %s.
template <class S, class R>
errors::Result<void> FromRows(std::vector<S>& out, const std::vector<R>& rows, std::string_view fmt) {
  out.clear();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    S s;
    if (auto r = s.FromEntity(&rows[i]); !r)
      return errors::Err(errors::Errorf(fmt, static_cast<int>(i), r.error().Error()));
    out.push_back(std::move(s));
  }
  return {};
}

}  // namespace nb::service::entitys
