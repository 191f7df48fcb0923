#include "service/reldb/limits.h"

#include "service/reldb/client.h"
#include "service/reldb/db_handle.h"
#include "service/reldb/driver.h"

namespace nb::service::reldb {

errors::Result<std::uint64_t> LargestValue(DBClient& db) {
  if (db.Dialect() != kMySQL) return std::uint64_t{0};
  auto conn = db.Handle()->pool->Get();
  NB_TRY(conn);
  auto rs = (**conn).Query(SQL{"SELECT @@max_allowed_packet", {}});
  NB_TRY(rs);
  const std::int64_t packet = CountOf(*rs);
  constexpr std::int64_t kRoom = 1 << 20;
  if (packet <= 2 * kRoom) return static_cast<std::uint64_t>(packet / 2);
  return static_cast<std::uint64_t>(packet - kRoom);
}

}  // namespace nb::service::reldb
