/*
 * Forwards both calls unchanged to the formatx helpers, so results and errors are exactly theirs
 * and a change there shows here too.
 */
#include "pkg/utils/convert.h"

#include "service/util/formatx/formatx.h"

namespace nb::pkg::utils {

std::string InterfaceTypeToString(const json::Value& v) { return service::util::formatx::InterfaceTypeToString(v); }

errors::Result<void> BaseSet(json::Value& m, const std::string& path, const std::string& separator,
                             const json::Value& value) {
  return service::util::formatx::BaseSet(m, path, separator, value);
}

}  // namespace nb::pkg::utils
