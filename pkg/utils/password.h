#pragma once
// The one place passwords and generated secrets are hashed and checked:
// Argon2id hashes in libsodium's text form (interactive limits). A stored
// value that is no such hash (data from an older store) is compared in
// constant time, and the caller rehashes it after a successful check.

#include <string>
#include <string_view>

#include "errors/errors.h"

namespace nb::pkg::utils {

// The Argon2id hash text of password ("$argon2id$..."); fails only when the
// library cannot allocate its working memory.
errors::Result<std::string> HashPassword(std::string_view password);

// True when stored is a hash text of this module (any Argon2id limits).
bool IsPasswordHash(std::string_view stored);

// True when password is the one stored: verified against the hash, or, for a
// stored value that is no hash, equal to it (constant time). An empty
// password never matches, and a hash text given as the password matches
// only the password it was made from, never itself.
bool VerifyPassword(std::string_view stored, std::string_view password);

// True when stored should be replaced by a fresh hash after a successful
// check: it is no hash, or one made with other limits.
bool PasswordNeedsRehash(std::string_view stored);

}  // namespace nb::pkg::utils
