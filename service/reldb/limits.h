#pragma once
// What the store itself bounds in one statement, for the request limits that
// must stay inside it.

#include <cstdint>

#include "errors/errors.h"

namespace nb::service::reldb {

class DBClient;

// The most bytes one text of a body may hold, or 0 when the store sets no
// such bound. MySQL and MariaDB bound each value of a statement by the
// server's max_allowed_packet (large values travel in pieces, so their sum is
// not bound); a megabyte is left for the other members of a document that
// holds the text (a row's log stores the row as one value).
errors::Result<std::uint64_t> LargestValue(DBClient& db);

}  // namespace nb::service::reldb
