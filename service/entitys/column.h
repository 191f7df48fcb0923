#pragma once
// The description of one stored column: its SQL declaration (type word, size,
// null rule, keys and indexes, comment) and how the value appears in the
// row's JSON. Platform records and the run-time row layouts of work tables
// both describe their columns with it; the store's migration reads it.

#include <string>
#include <string_view>
#include <vector>

namespace nb::service::entitys {

// Columns that hold a work-table id take the longest id a work table may
// have (its archive table "<id>_@archive" must fit every dialect's limit).
inline constexpr int kWorkTableIDSize = 54;

// The declared SQL type word; the store maps it onto each dialect.
enum class SqlType {
  Text,     // text (with Column::size: at most size characters)
  Varchar,  // text declared without length
  Integer,  // 64-bit signed unless size says otherwise (8, 32)
  Number,   // 64-bit floating point
  Boolean,
  Time,     // timestamp
  Jsonb,    // JSON column (PostgreSQL jsonb)
  AutoID,   // unsigned 64-bit integer primary key numbered by the store
};

const char* SqlTypeName(SqlType t);

// Membership of a column in an index. An empty name is a single-column index
// named by the store; columns sharing a name form one composite index,
// ordered by priority.
struct IndexPart {
  std::string name;
  bool unique = false;
  bool desc = false;
  int priority = 0;
  // An index for equality lookups that leaves the column's type as declared:
  // on MariaDB a long text keeps its type and the index takes its first
  // characters.
  bool lookup = false;
  // Only rows whose column holds a value are indexed (WHERE col <> ''), on
  // the dialects with partial indexes: a column that most rows leave empty
  // costs their writes nothing. Equality reads of such a column state that
  // their value is not empty (the statement builder adds it), or SQLite's
  // planner could not use the index.
  bool filled = false;
};

// Automatic times written by the store.
enum class AutoTime { None, OnCreate, OnSave };

struct Column {
  std::string name;      // column name; empty for a field that is not stored
  std::string json_key;  // key in the row's JSON
  SqlType type = SqlType::Text;
  int size = 0;
  bool nullable = true;
  bool primary = false;
  bool unique = false;  // single-column unique index
  std::vector<IndexPart> indexes;
  std::string comment;
  bool always = false;  // written to JSON even when empty
  AutoTime auto_time = AutoTime::None;
  bool read_only = false;  // read from JSON, never written (passwords)
  bool folded = false;     // also indexed lower-cased, for lookups that ignore letter case

  bool stored() const { return !name.empty(); }

  // Fluent builders for declaration tables.
  Column& Key(std::string k) { json_key = std::move(k); return *this; }
  Column& Type(SqlType t) { type = t; return *this; }
  Column& Size(int n) { size = n; return *this; }
  Column& NotNull() { nullable = false; return *this; }
  Column& Primary() { primary = true; unique = true; nullable = false; return *this; }
  Column& Unique() { unique = true; return *this; }
  Column& Index(std::string idx = {}, bool desc = false, int priority = 0) {
    indexes.push_back(IndexPart{std::move(idx), false, desc, priority});
    return *this;
  }
  Column& LookupIndex() {
    indexes.push_back(IndexPart{{}, false, false, 0, true});
    return *this;
  }
  Column& FilledIndex() {
    IndexPart ix;
    ix.filled = true;
    indexes.push_back(std::move(ix));
    return *this;
  }
  // Whether an index of the column leaves empty values out.
  bool filled_index() const {
    for (const auto& ix : indexes)
      if (ix.filled) return true;
    return false;
  }
  Column& UniqueIndex(std::string idx, int priority = 0) {
    indexes.push_back(IndexPart{std::move(idx), true, false, priority});
    return *this;
  }
  Column& Comment(std::string c) { comment = std::move(c); return *this; }
  Column& Always() { always = true; return *this; }
  Column& OnCreate() { auto_time = AutoTime::OnCreate; return *this; }
  Column& OnSave() { auto_time = AutoTime::OnSave; return *this; }
  Column& ReadOnly() { read_only = true; return *this; }
  Column& Folded() { folded = true; return *this; }
};

// A stored column named name, with the same JSON key.
inline Column Col(std::string name, SqlType t = SqlType::Text) {
  Column c;
  c.json_key = name;
  c.name = std::move(name);
  c.type = t;
  return c;
}
// The description of a field kept in memory and JSON only: a key and its
// rules, no column. Its own type lets record tables tell it from a column.
struct MemberKey : Column {
  MemberKey& Always() { Column::Always(); return *this; }
  MemberKey& ReadOnly() { Column::ReadOnly(); return *this; }
};
inline MemberKey Mem(std::string json_key) {
  MemberKey c;
  c.json_key = std::move(json_key);
  return c;
}

}  // namespace nb::service::entitys
