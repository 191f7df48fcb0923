#pragma once
// Secret members kept out of the conditions of a list: a filter, sort or
// grouping that names one would let a caller probe the stored value (a
// password hash, a channel secret) by the rows it selects or their order.

#include <functional>
#include <string_view>

#include "errors/errors.h"
#include "service/reldb/query_option.h"

namespace nb::internal::app::bll {

// Whether a key of a query names a secret; the key is given lower-cased,
// without quotes and without a leading "$" ("password", "email.password").
using SecretKey = std::function<bool(std::string_view key)>;

// Refuses (400, 100020001, naming the key) a query whose filter keys (at any
// depth, inside "$and", "$or" and "$not" too), sort keys, grouping keys or
// the columns that grouping and aggregate expressions read name a secret.
// The projection is not looked at: replies drop or mask secrets themselves.
errors::Result<void> RefuseSecretKeys(const service::reldb::QueryOption& query, const SecretKey& secret);

// The user rows' secret: "password" (and the paths below it).
bool UserSecretKey(std::string_view key);

}  // namespace nb::internal::app::bll
