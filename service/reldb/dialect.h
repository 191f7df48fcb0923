#pragma once
// Naming rules of the three SQL dialects: dialect names, the physical table
// of a (project, table) pair, identifier quoting and the time column form.

#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "service/entitys/column.h"

namespace nb::service::reldb {

inline constexpr std::string_view kMySQL = "mysql";
inline constexpr std::string_view kPostgres = "postgres";
inline constexpr std::string_view kSqlite = "sqlite";

// The quoted column name of field on dialect (quoting a quoted name again
// changes nothing).
std::string GetField(std::string_view dialect, std::string_view field);

// The physical table name: the bare table on SQLite, "project.table" elsewhere.
std::string GetTableName(std::string_view dialect, std::string_view projectID, std::string_view table);

// The physical table name as written into SQL: each part quoted, joined by ".".
std::string QuoteTable(std::string_view dialect, std::string_view projectID, std::string_view table);

// The column as compared with value: formatted as date-time text when the
// value is a time (or a reference to one), else the quoted name.
std::string GetFieldByValue(std::string_view dialect, std::string_view field, const json::Value& value);

// The stored column names of a row layout, in declaration order.
std::vector<std::string> GetColumns(const std::vector<entitys::Column>& cols);

// The text form of a value in formats: texts unchanged, integers in decimal,
// floats shortest (exponent form from 1e+06 and below 1e-04), booleans.
std::string ValueText(const json::Value& v);

}  // namespace nb::service::reldb
