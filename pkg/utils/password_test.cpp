#include "pkg/utils/password.h"

#include <gtest/gtest.h>

#include <sodium.h>

namespace nb::pkg::utils {
namespace {

TEST(Password, HashVerifiesOnlyItsOwnPassword) {
  auto h = HashPassword("abcd1234");
  ASSERT_TRUE(h) << h.error().Error();
  EXPECT_EQ(h->rfind("$argon2id$", 0), 0u) << *h;
  EXPECT_TRUE(IsPasswordHash(*h));
  EXPECT_TRUE(VerifyPassword(*h, "abcd1234"));
  EXPECT_FALSE(VerifyPassword(*h, "abcd12345"));
  EXPECT_FALSE(VerifyPassword(*h, ""));
  // The stored hash itself is no password.
  EXPECT_FALSE(VerifyPassword(*h, *h));
  EXPECT_FALSE(PasswordNeedsRehash(*h));
  // Two hashes of one password differ (own salt each).
  auto again = HashPassword("abcd1234");
  ASSERT_TRUE(again);
  EXPECT_NE(*h, *again);
}

TEST(Password, StoredValuesThatAreNoHash) {
  // Data from an older store: compared as it stands, then due for a rehash.
  EXPECT_TRUE(VerifyPassword("plain-old", "plain-old"));
  EXPECT_FALSE(VerifyPassword("plain-old", "plain-ol"));
  EXPECT_FALSE(VerifyPassword("plain-old", "plain-old "));
  EXPECT_FALSE(VerifyPassword("", ""));
  EXPECT_TRUE(PasswordNeedsRehash("plain-old"));
  EXPECT_FALSE(IsPasswordHash("plain-old"));
  // A mangled hash text matches nothing, not even itself.
  EXPECT_FALSE(VerifyPassword("$argon2id$v=19$broken", "$argon2id$v=19$broken"));
}

TEST(Password, HashOfOtherLimitsIsDueForRehash) {
  ASSERT_GE(sodium_init(), 0);
  char out[crypto_pwhash_STRBYTES];
  ASSERT_EQ(crypto_pwhash_str(out, "pw", 2, crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN), 0);
  EXPECT_TRUE(VerifyPassword(out, "pw"));
  EXPECT_TRUE(PasswordNeedsRehash(out));
}

}  // namespace
}  // namespace nb::pkg::utils
