/*
 * Splits the catch-all value of a PATCH on definitions into the kind of operation and the bare id,
 * by plain text search.
 */
#include "internal/app/api/a_table_schema.h"

namespace nb::internal::app::api {

SchemaPatch ParseSchemaPatch(std::string_view catchAll) {
  SchemaPatch p;
  std::string v(catchAll);
  if (v.find("change/") != std::string::npos) {
    p.change = true;
    // The 8 characters of "/change/" are cut, so "/change/T1" leaves "T1".
    if (auto at = v.find("/change/"); at != std::string::npos) v.erase(at, 8);
  } else if (auto at = v.find('/'); at != std::string::npos) {
    v.erase(at, 1);
  }
  p.id = std::move(v);
  return p;
}

}  // namespace nb::internal::app::api
