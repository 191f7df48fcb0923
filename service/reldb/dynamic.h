#pragma once
// Row types made at run time from a field list: the rows of work tables, of
// their asset records and of the definitions themselves have columns that
// follow a definition. Fields are added in order as (internal name, value
// kind, column); the finished type makes empty rows and lists of rows that
// the store client reads into, writes from and migrates with.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "json/json.h"
#include "service/reldb/client.h"

namespace nb::service::reldb {

// What a row holds in a column.
enum class ValueKind {
  Text,        // a JSON string
  Int,         // 64-bit signed
  Float,       // 64-bit floating point
  Time,        // date-time; empty reads as the zero time
  OptTime,     // date-time that may be null
  Bool,
  JsonObject,  // a JSON object (or null), stored as its JSON text
  JsonValue,   // any JSON value, stored as its JSON text
};

const char* ValueKindName(ValueKind k);

struct DynField {
  std::string internal;  // unique within one type
  ValueKind kind = ValueKind::Text;
  // Column name (also the JSON key), storage type and size, key (primary or
  // plain index), insert time (auto_time OnCreate) and comment. `always`
  // false means the JSON form leaves the column out when its value is empty.
  entitys::Column col;
};

// The upper-cased column name without "-", as the builders name fields.
std::string InternalName(std::string_view column);

class RowType {
 public:
  // Adds a field at the end. Fails when its internal name or its column
  // name is already taken in this type (nothing is added then).
  errors::Result<void> Add(std::string internal, ValueKind kind, entitys::Column col);
  const std::vector<DynField>& Fields() const { return fields_; }
  // The column layout the store client reads, writes and migrates with.
  const Layout& Columns() const { return layout_; }
  const DynField* Find(std::string_view column) const;
  // One line per field (internal name, column, kind, storage, key), for the
  // debug log; never values.
  std::string Describe() const;
  // Describe() in the debug log under a heading; built only when that log
  // shows it.
  void LogDescription(std::string_view heading) const;
  // The position of a column in Fields(); -1 when there is none.
  int IndexOf(std::string_view column) const;
  // The positions of Fields() in the order of their JSON keys (equal keys in
  // field order), so that a document's members and the fields meet in one walk.
  const std::vector<int>& ByKey() const { return by_key_; }

 private:
  std::vector<DynField> fields_;
  std::vector<int> by_key_;
  Layout layout_;
  std::map<std::string, int, std::less<>> by_column_;
};
using RowTypePtr = std::shared_ptr<const RowType>;

// The type's columns, kept alive by the type (for a TableLayout).
inline std::shared_ptr<const Layout> SharedColumns(const RowTypePtr& type) {
  return std::shared_ptr<const Layout>(type, &type->Columns());
}

// One row of a run-time type: one value per field, null when empty.
class DynRow {
 public:
  explicit DynRow(RowTypePtr type);

  const RowType& Type() const { return *type_; }
  const RowTypePtr& TypePtr() const { return type_; }
  const Layout& Columns() const { return type_->Columns(); }

  // The value of a column in its kind's form (text, int64, double, Time,
  // bool, map or any value); null when empty or when there is no such column.
  const json::Value& Get(std::string_view column) const;
  // Sets a column from a value of a fitting JSON type; fails as the decoder
  // does when the value does not fit the kind (a number for a text column,
  // text for a JSON object column, a time text that is not RFC 3339). Null
  // or the kind's zero value empties the column; an unknown column fails.
  errors::Result<void> Set(std::string_view column, const json::Value& v);
  // Whether a column holds its kind's empty value (empty text, 0, false,
  // null); true for an unknown column.
  bool IsEmpty(std::string_view column) const;

  // The row as store values keyed by column name: JSON kinds as their JSON
  // text (an empty JSON object column as the text "null"), times as Time,
  // empty scalars as their zero value, empty times as NULL. With
  // omit_empty, empty columns are left out (a partial update writes only
  // what the row carries).
  Row ToStoreRow(bool omit_empty = false) const;
  // The same row as cells in field order (one per column of Columns()),
  // its texts as references to this row's own, for a statement run while
  // this row lives (a batch's texts are not copied, and no map is built).
  void LentCells(json::Value* out) const;
  // Takes the cells the store read, normalising each by its kind (0/1 to
  // booleans, texts to times, JSON texts to values; "null" text and NULL
  // to empty). Columns the row lacks stay empty; unknown cells are ignored.
  errors::Result<void> FromStoreRow(const Row& row);
  // The same for row i of a read, whose columns sit at index[field] (-1:
  // none); the cells are taken.
  errors::Result<void> FromResultRow(ResultSet& rs, std::size_t i, const std::vector<int>& index);

  // The JSON form: columns in field order; a column whose `always` is false
  // is left out when empty (empty text, 0, false, null); a non-optional
  // empty time is written as "0001-01-01T00:00:00Z"; times as RFC 3339 with
  // their offset; JSON object columns as objects (or null).
  void MarshalJSON(json::Writer& w) const;
  // The JSON form decoded again into a map (numbers as floating point,
  // times as text), which is how rows reach the row logic.
  errors::Result<json::Map> ToMap() const;
  // The members of ToMap in key order, each to `take` as ToMap builds it;
  // false, after the members before it, at what only ToMap's walk in field
  // order settles (a key two columns share, a value nesting too deep, a
  // value that does not encode).
  bool EachMember(const std::function<void(const std::string& key, json::Value cell)>& take) const;
  // Fills the row from a document as encoding it as JSON and decoding the
  // text into the row would: members matched by column name (the exact name
  // first, else without regard to case), unknown members ignored, null and
  // missing members leave the column as it is (empty in a new row), a
  // member of the wrong JSON type fails with the decoder's message (e.g.
  // "json: cannot unmarshal number into row column name of type text"), a
  // value JSON cannot express with the encoder's. Members before
  // the failing one may already be taken.
  errors::Result<void> FillFromDocument(const json::Value& doc);

 private:
  RowTypePtr type_;
  std::vector<json::Value> values_;
};

// A list of rows of one run-time type.
class DynRows {
 public:
  explicit DynRows(RowTypePtr type) : type_(std::move(type)) {}
  const RowType& Type() const { return *type_; }
  const RowTypePtr& TypePtr() const { return type_; }
  const Layout& Columns() const { return type_->Columns(); }
  std::vector<DynRow>& Items() { return rows_; }
  const std::vector<DynRow>& Items() const { return rows_; }
  // Replaces the list by the store's rows.
  errors::Result<void> FromStoreRows(const Rows& rows);
  // Replaces the list by the rows of a read, taking their cells.
  errors::Result<void> FromResultSet(ResultSet& rs);
  // Every row as ToMap gives it.
  errors::Result<std::vector<json::Map>> ToMaps() const;

 private:
  RowTypePtr type_;
  std::vector<DynRow> rows_;
};

// The run-time row through either store handle (the layout is the row's own).
errors::Result<void> FindByIDDyn(Access& s, const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                 const json::Value& id, DynRow& row);
errors::Result<std::int64_t> FindManyDyn(Access& s, const Ctx& ctx, std::string_view projectId,
                                         std::string_view tableId, QueryOption query, DynRows& rows);
// Creates the table or adds its missing columns and indexes; drops nothing.
errors::Result<void> UpdateTableDyn(Access& s, const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                    const DynRow& row);
// Inserts the row; the insert times (and a numbered key) come back into it.
errors::Result<std::int64_t> InsertDyn(Access& s, const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                       DynRow& row);
// Writes the columns `write` names (see Columns) to the row whose "id" is id.
errors::Result<std::int64_t> UpdateDyn(Access& s, const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                       const json::Value& id, const DynRow& row, const Columns& write);
// Writes every column of the row to the row whose "id" is id.
errors::Result<std::int64_t> ReplaceDyn(Access& s, const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                        const json::Value& id, DynRow& row);

}  // namespace nb::service::reldb
