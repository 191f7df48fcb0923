/*
 * Decides whether a text may serve as a project id, by length, then by character, then by reserved
 * name.
 */
#include "service/util/projectx/projectx.h"

#include <cstddef>

namespace nb::service::util::projectx {

namespace {

// Handles ASCII only and ignores the locale, which is enough because other bytes are refused
// before names are compared.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

}  // namespace

bool ValidProjectID(std::string_view id) {
  if (id.empty() || id.size() > kMaxProjectIDBytes) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  for (std::string_view system : {"mysql", "sys", "information_schema", "performance_schema", "public"})
    if (EqualFold(id, system)) return false;
  // The underscore is part of the prefix, so "pgx" passes and "pg_" does not.
  return !(id.size() >= 3 && EqualFold(id.substr(0, 3), "pg_"));
}

}  // namespace nb::service::util::projectx
