#pragma once
// The project id rule. A project id becomes a database or schema name, a
// Redis key prefix and a folder name, so every road that takes one from a
// client (HTTP header or query, gRPC metadata, token claims) checks it here
// before using it.

#include <string_view>

namespace nb::service::util::projectx {

// The longest id: PostgreSQL cuts names after 63 bytes, so two longer ids
// could share one schema.
inline constexpr std::size_t kMaxProjectIDBytes = 63;

// True when id is 1 to 63 letters, digits, "_" or "-" and none of the
// stores' own names ("mysql", "sys", "information_schema",
// "performance_schema", "public", anything beginning "pg_"), compared
// without letter case.
bool ValidProjectID(std::string_view id);

}  // namespace nb::service::util::projectx
