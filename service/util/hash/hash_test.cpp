/*
 * Checks SHA1 against fixed digests of empty, short, multi-block and binary input.
 */
#include "service/util/hash/hash.h"

#include <gtest/gtest.h>

namespace nb::service::util::hash {
namespace {

TEST(HashSHA1, KnownDigests) {
  struct Case {
    // Held as std::string, not a char pointer, so that "a\0b" keeps its three bytes past the zero
    // byte.
    std::string in;
    const char* want;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1'000'000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {std::string("a\0b", 3), "4a3dec2d1f8245280855c42db0ee4239f917fdb8"},
  };
  for (const auto& c : cases) EXPECT_EQ(SHA1(c.in), c.want) << c.in.size();
}

}  // namespace
}  // namespace nb::service::util::hash
