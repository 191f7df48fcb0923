#pragma once
// For tests of lease keepers: the server's remaining seconds of a lease fall
// between keep-alives and rise at each one it accepts, so a rise is a renewal
// seen from outside, without waiting out a lease's life.

#include <chrono>
#include <cstdint>

#include "service/etcd/etcd.h"
#include "tests/support/eventually.h"

namespace nb::service::etcd::testing {

// True once the remaining seconds of lease have risen `times` times. With a
// lease of 5 s the keeper renews every 1.7 s, while the whole seconds the
// server reports fall from 4 to 3 after one.
inline bool Renewed(Client& c, std::int64_t lease, int times) {
  std::int64_t last = -1;
  int rises = 0;
  return nb::tests::Eventually(
      [&] {
        auto ttl = c.TimeToLive(lease);
        if (!ttl) return false;
        if (last >= 0 && *ttl > last) ++rises;
        last = *ttl;
        return rises >= times;
      },
      std::chrono::seconds(30));
}

}  // namespace nb::service::etcd::testing
