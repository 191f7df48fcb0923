#include "service/app/server.h"

#include <gtest/gtest.h>

namespace nb::service::app {
namespace {

constexpr std::uint64_t MiB = 1ull << 20;

TEST(ValueLimit, TheConfiguredLimitIsLoweredOnlyToWhatOneStatementOfTheStoreHolds) {
  struct Case {
    std::int64_t configured_mb;
    std::uint64_t store_bound;
    std::uint64_t want;
  } cases[] = {
      {0, 0, 16 * MiB},             // unset: 16 megabytes
      {-3, 0, 16 * MiB},            // nonsense: as unset
      {40, 0, 40 * MiB},            // no store bound: as configured
      {16, 63 * MiB, 16 * MiB},     // the bound is larger: as configured
      {16, 15 * MiB + 7, 15 * MiB}, // whole megabytes below the bound
      {0, 3 * MiB, 3 * MiB},
      {16, 300 * 1024, 1 * MiB},    // never below one megabyte
  };
  for (const auto& c : cases)
    EXPECT_EQ(ValueLimit(c.configured_mb, c.store_bound), c.want) << c.configured_mb << " MB, bound " << c.store_bound;
}

}  // namespace
}  // namespace nb::service::app
