/*
 * Derives the largest text size from the MySQL packet bound, and gives 0 for every other dialect.
 */
#include "service/reldb/limits.h"

#include "service/reldb/client.h"
#include "service/reldb/dialect.h"

namespace nb::service::reldb {

errors::Result<std::uint64_t> LargestValue(DBClient& db) {
  if (db.Dialect() != kMySQL) return std::uint64_t{0};
  const std::uint64_t packet = db.ValueBound();
  if (packet == 0) return errors::Err(errors::Plain("reldb: the server's max_allowed_packet is unknown"));
  constexpr std::uint64_t kRoom = 1 << 20;
  // Halving keeps the subtraction below from wrapping; at 2 MiB both formulas give 1 MiB.
  if (packet <= 2 * kRoom) return packet / 2;
  return packet - kRoom;
}

}  // namespace nb::service::reldb
