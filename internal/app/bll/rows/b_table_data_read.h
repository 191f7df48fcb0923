#pragma once
// What the row reads of the row logic share inside the logic: the relation
// view of a definition, the filter rewrites, the per-request inputs of the
// row decorations and the decorations themselves. Not an interface of the
// logic; only its own files include it.

#include <map>
#include <optional>
#include <set>
#include <string>

#include "internal/app/bll/rows/b_row_context.h"
#include "internal/app/bll/rows/b_row_reads.h"
#include "internal/app/model/model/m_role.h"
#include "internal/app/model/model/rows/m_table_data.h"
#include "internal/app/model/model/records/m_table_record.h"
#include "internal/app/model/model/definitions/m_table_schema.h"

namespace nb::internal::app::bll::read {

using Ctx = nb::logger::Context;

inline const json::Value* Find(const json::Map& m, std::string_view key) { return json::Member(m, key); }
const std::string* TextAt(const json::Value& v, std::string_view key);
bool HasFunction(const service::entitys::TableSchema& def, std::string_view f);

// The work-table definition with the members the reads use; none stored:
// nullopt.
errors::Result<std::optional<service::entitys::TableSchema>> Definition(model::TableSchema& defs, const Ctx& ctx,
                                                                        std::string_view project,
                                                                        const std::string& id);

// The definition of an existing work table: a blank id is 120010006, no
// such work table 120010007 (as the existence check answers).
errors::Result<service::entitys::TableSchema> CheckedDefinition(model::TableSchema& defs, const Ctx& ctx,
                                                                std::string_view project, const std::string& id);

// The relation view of a definition's properties.
struct Relations {
  std::map<std::string, std::string> targets;  // relation field -> related table
  std::map<std::string, std::string> show;     // relation field -> shown key of the related record
  std::set<std::string> warnings;              // fields relating to warnings
  std::string label;                           // the label field ("" none)
};
Relations RelationsOf(const service::entitys::TableSchema& def);

// A local time read from text with the pattern (empty: the one the text's
// form suggests).
std::optional<json::Time> ParseTime(const std::string& text, std::string_view pattern = {});

// Filter rewrites: projections for relation conditions, relation id keys
// and user ids moved to their fields, time texts as times.
void ProjectPass(const json::Map& filter, const Relations& rel, json::Map& proj);
errors::Result<void> RewritePass(json::Map& filter, const Relations& rel, const json::Map& cols, json::Map& proj);
void PropertyFormats(json::Map& filter, const service::entitys::TableSchema& def);

json::Array IdsOfRows(const Rows& rows);
// A row id that is an object: its "YYYY-MM-DD" members become the next day.
errors::Result<void> ShiftDateId(json::Map& row);

// The per-request inputs of the decorations.
struct DecorationInputs {
  std::map<std::string, std::string> parents;     // parent-link field -> parent table
  json::Map deptTables;                            // department-type table ids
  bool departmentTable = false;                    // one of them has the id "department"
  std::map<std::string, std::string> deptFields;  // department field -> its table
  json::Map deptTableAndField;                     // department table -> a field relating to it
  // columns of type "array" (true) or "object" (false), whose texts are read as JSON
  std::map<std::string, bool, std::less<>> jsonColumns;
  Relations rel;
  static errors::Result<DecorationInputs> Of(model::TableSchema& defs, const Ctx& ctx, std::string_view project,
                                             const service::entitys::TableSchema& def, const json::Map& cols);
  // The inputs that need no read of the store; whole: they are all there is
  // (the definition has no department fields or warning fields).
  static DecorationInputs Local(const service::entitys::TableSchema& def, const json::Map& cols, bool& whole);
};

// The decorations of one row but focus, permissions and `_settings`.
// single: the single-row form (label kept in the row, `_parent` only when
// non-empty).
void Decorate(model::TableData& rows, const Ctx& ctx, std::string_view project, const DecorationInputs& in,
              const std::string& tableId, const json::Map& callerProj, bool single, json::Map& row);

// A JSON column's text (array or object) as its value, as the decorations read it.
void DecodeJsonColumn(const DecorationInputs& in, const std::string& key, json::Value& v);

// The decorations of the list rows of a page as the members and the member
// rule of a text written from the store's rows, where they depend on nothing
// but the row's own members (no parents, departments, label or warnings),
// with the edit and delete marks of a caller who is not narrowed.
std::optional<model::ListText> PlainDecorations(model::TableData& rows, const Ctx& ctx, std::string_view project,
                                                const DecorationInputs& in, const std::string& tableId,
                                                const json::Map& callerProj);

// The features of the table records that `_settings` answers with for the
// list (single: the single-row form); only "tableData" when none.
service::reldb::QueryOption SettingsQuery(const service::entitys::TableSchema& def, const json::Map& callerProj,
                                          bool single);

// `_settings` of the rows from their table records (list form: only the
// projected features; single: every feature, {} without a record).
errors::Result<void> AttachSettings(model::TableRecord* records, const Ctx& ctx, std::string_view project,
                                    std::string_view archive, const service::entitys::TableSchema& def,
                                    const json::Map& callerProj, bool single, const json::Value& singleId,
                                    Rows& rows);

// Realtime aggregates of a grouped query ("$param-" operands).
bool HasRealtimeAggregate(const json::Map& groupFields);

}  // namespace nb::internal::app::bll::read

namespace nb::internal::app::bll {

// One list query on its way: the definition, the caller's class and
// projection, the column map and relation view, and the option to read.
struct RowReads::ReadPlan {
  service::entitys::TableSchema def;
  bool hasDef = false;
  bool narrowed = false;
  bool focus = false;
  bool datePattern = false;
  json::Map callerProj;
  json::Map cols;
  std::set<std::string> relationAliases;
  read::Relations rel;
  service::reldb::QueryOption query;
  std::string rowTable;
  // the permission context a narrowed read was narrowed with (held by Query)
  const json::Map* context = nullptr;
  // where a plain page may go as its text (null: rows only)
  std::optional<std::string>* text = nullptr;
};

}  // namespace nb::internal::app::bll
