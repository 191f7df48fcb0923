#pragma once
// What the permission context, the scopes and the row permission filters
// share inside bll::RowContext. Not an interface of the logic; only its own
// files (and tests, and the login's administrator test) include it.

#include <map>
#include <string>
#include <vector>

#include "internal/app/bll/rows/b_row_context.h"
#include "json/json.h"

namespace nb::internal::app::bll::context {

// The root user (a non-empty configured name) or a holder of the
// administrator role by name; the user's own flag is not consulted.
bool IsAdministrator(const service::entitys::User& user, const std::string& rootUserName);

// Texts as a JSON list.
json::Value Texts(const std::vector<std::string>& items);

// A list member that may be stored as JSON text ("" and null: empty).
errors::Result<json::Array> ListOf(const json::Value* v);
template <class T>
errors::Result<std::vector<T>> RecordsOf(const json::Value* v) {
  auto list = ListOf(v);
  NB_TRY(list);
  std::vector<T> out;
  NB_TRY(json::Read(json::Value::List(std::move(*list)), out));
  return out;
}
template <class T>
errors::Result<std::vector<T>> RecordsOfText(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::vector<T>{};
  json::Value v(*text);
  return RecordsOf<T>(&v);
}

// The scope as JSON and back.
errors::Result<json::Value> ScopeValue(const RowScope& scope);
errors::Result<RowScope> ScopeOf(const json::Value& v);

// Each department entry in order joins the first own entry of its table
// (whole table wins; else its ids not held yet are appended). A department
// entry of a table without own entry is appended (keepUnmatched) or dropped.
void MergeInto(RowScope& own, const RowScope& depts, bool keepUnmatched);

// The department fields of a definition at login: properties of type
// "object"/"array" whose "relateTo" text (else "relate.id") names a
// department-type table.
std::vector<std::string> DeptFields(const json::Value& schema, const std::map<std::string, bool>& deptTables);
// The fallback form: the first property relating to "Department" ("" none).
std::string DeptFieldOld(const json::Value& schema);

// A row whose department fields are all missing, null or "".
bool Unassigned(const json::Map& row, const std::vector<std::string>& fields);

// The permission keys classified (step 6 of the context).
struct Classified {
  std::vector<std::string> data, tables, dashView, dashEdit, dashDelete;
  bool detail = false;
};
Classified Classify(const std::vector<std::string>& permissions);

// Adds s to list unless it holds it.
void AddOnce(std::vector<std::string>& list, const std::string& s);

}  // namespace nb::internal::app::bll::context
