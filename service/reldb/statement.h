#pragma once
// A statement under construction and the translation of a QueryOption into
// it: WHERE conditions from the filter, select items, grouping, order and
// paging. Client text enters only as bound values or quoted identifiers.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "json/value.h"
#include "service/entitys/column.h"
#include "service/reldb/query_option.h"

namespace nb::service::reldb {

// One SQL fragment; each "?" outside quotes stands for one bound value, and a
// bound list becomes a parenthesised list of placeholders ("(NULL)" when empty).
struct Cond {
  std::string sql;
  std::vector<json::Value> args;
};

// SQL text with the dialect's placeholders and the flat list of bound values.
struct SQL {
  std::string text;
  std::vector<json::Value> args;
};

class Stmt {
 public:
  explicit Stmt(std::string dialect) : dialect_(std::move(dialect)) {}
  const std::string& dialect() const { return dialect_; }

  void Where(std::string sql, std::vector<json::Value> args = {}) { where.push_back({std::move(sql), std::move(args)}); }

  std::vector<Cond> where;
  std::vector<std::string> select;
  std::vector<std::string> group;
  std::vector<std::string> order;
  std::optional<std::int64_t> limit, offset;
  // Select items of the grouping, selected by the count of groups.
  std::vector<std::string> group_select;
  // Set by queryOptionPage: the select gives one row per matching row (no
  // grouping, no aggregate), so a page shorter than its limit tells the
  // count without a statement of its own.
  bool row_per_match = false;
  // Date-time columns of the table read: a text that names no time is
  // compared with their text form (the same on every dialect).
  std::set<std::string> time_columns;
  // Output names of select items that give one stored value of a date-time
  // column (its min, max, first or last): SQLite gives such a result no
  // type, so the reader turns its texts back into the instants they hold.
  std::set<std::string> time_outputs;
  // Text columns whose index holds only rows with a value (WHERE col <> ''):
  // an equality with texts that are not empty states so as well, the one
  // form from which SQLite's planner (and PostgreSQL's generic plans) know
  // that the index holds every row the condition can match.
  std::set<std::string> filled_columns;

  // SQLite: a long list of texts that a text column must be in, standing in
  // the conjunction of the whole filter, is joined to the table as the first
  // loop of the read instead of being tested through a temporary index built
  // per statement. Only reads that render through Select and Count opt in
  // (they set the slot); the conditions of AND groups share it.
  struct Driving {
    std::string column;  // quoted
    std::string list;    // JSON array of distinct texts in byte order
  };
  struct DriveSlot {
    std::set<std::string> text_columns;  // the columns that may drive
    std::optional<Driving> taken;
  };
  std::shared_ptr<DriveSlot> drive;

  // The conditions joined by AND, without "WHERE" (empty when none).
  Cond WhereClause() const;

  SQL Select(const std::string& table) const;
  // count(*) of the matching rows, or of the groups when the statement groups.
  SQL Count(const std::string& table) const;

 private:
  // The table, or the driving list joined to it under the table's name; its
  // bound value goes first into args.
  std::string From(const std::string& table, std::vector<json::Value>& args) const;

  std::string dialect_;
};

// Renders a fragment: "?" outside quoted text becomes the dialect's
// placeholder (numbered from *next on PostgreSQL), bound lists are expanded.
void Render(std::string_view dialect, const Cond& c, SQL& out, int* next);
SQL Finish(std::string_view dialect, const Cond& c);

// ---- filter translation ------------------------------------------------------

void queryFilter(Stmt& s, QueryOption& q);
void queryFilterTable(Stmt& s, QueryOption& q, const json::Map& columns);
void Operator(Stmt& s, const std::string& field, const std::string& key, const json::Value& val);
// A dotted name as an expression that reads the JSON path as text.
std::string JsonFilter(std::string_view dialect, std::string_view name);

// ---- projection, grouping, sorting, paging -------------------------------------

// Fits projection and sort keys to the result kind: with a row layout, keys
// that are no stored column are dropped; for map rows keys are quoted.
void filterProject(std::string_view dialect, const std::vector<entitys::Column>* layout, json::Map& project);
void filterSort(std::string_view dialect, const std::vector<entitys::Column>* layout,
                std::map<std::string, std::int64_t>& sort);

void queryOptionFilter(Stmt& s, QueryOption& q);
void queryOptionFilterTable(Stmt& s, QueryOption& q, const json::Map& columns);
void queryOptionPage(Stmt& s, QueryOption& q);

}  // namespace nb::service::reldb
