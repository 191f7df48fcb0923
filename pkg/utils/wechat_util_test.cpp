#include "pkg/utils/wechat_util.h"

#include <gtest/gtest.h>

#include "service/util/hash/hash.h"

namespace nb::pkg::utils {
namespace {

TEST(UtilsSignature, SortedJoinDigest) {
  // "b", "a", "c" sort to "abc", whose SHA-1 is well known.
  EXPECT_EQ(MakeSignature("b", "a", "c").value(), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(MakeSignature("tk", "1", "2").value(), service::util::hash::SHA1("12tk"));
  // Byte order: upper case before lower case, a prefix before its extensions.
  EXPECT_EQ(MakeSignature("a", "B", "ab").value(), service::util::hash::SHA1("Baab"));
}

TEST(UtilsSignature, TimestampAndNonceSwapGiveTheSameSignature) {
  auto one = MakeSignature("token-x", "1700000000", "n0nce");
  auto two = MakeSignature("token-x", "n0nce", "1700000000");
  ASSERT_TRUE(one && two);
  EXPECT_EQ(*one, *two);
  EXPECT_EQ(one->size(), 40u);
  EXPECT_NE(*one, MakeSignature("token-y", "1700000000", "n0nce").value());
}

TEST(UtilsSignature, RefusedWithoutAToken) {
  auto r = MakeSignature("", "1700000000", "n0nce");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Error(), kErrNoCallbackToken);
}

}  // namespace
}  // namespace nb::pkg::utils
