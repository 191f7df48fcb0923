#pragma once
// What the store itself bounds in one statement, for the request limits that
// must stay inside it.

#include <cstdint>

#include "errors/errors.h"

namespace nb::service::reldb {

class DBClient;

// The most bytes one bound text may hold so that a row write carrying it still
// fits one statement, or 0 when the store sets no such bound. MySQL and
// MariaDB refuse a statement larger than the server's max_allowed_packet and
// drop its connection; a megabyte is left for the statement and the row's
// other values.
errors::Result<std::uint64_t> LargestValue(DBClient& db);

}  // namespace nb::service::reldb
