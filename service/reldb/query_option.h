#pragma once
// The one query shape of the service: condition document, projection, sort,
// paging, grouping with aggregates. Decoded from the JSON of the HTTP query
// parameter "query" and translated into SQL by the store client.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "json/json.h"
#include "json/value.h"

namespace nb::service::reldb {

struct QueryOption {
  std::optional<std::int64_t> Limit;
  std::optional<std::int64_t> Skip;
  std::map<std::string, std::int64_t> Sort;
  json::Map Filter;
  std::optional<bool> WithCount;
  json::Map Project;
  json::Map GroupBy;
  json::Map GroupFields;
  std::optional<bool> WithoutBody;
  std::optional<bool> WithTags;
  json::Map Distinct;

  // The store's working copy of the projection, never serialised; `built`
  // holds the select items the translation wrote itself (aggregates and
  // grouping items), which alone are written into SQL unquoted.
  json::Map project;
  std::set<std::string> built;
  // The clock reading the relative time phrases of this query resolve
  // against, taken by its first rewrite (or set by the caller from its own
  // clock), so that every pass shares one window; never serialised.
  std::optional<json::Time> RangeNow;

  void MarshalJSON(json::Writer& w) const;
  errors::Result<void> UnmarshalJSON(const json::Value& v);
};

// The option of the JSON text of query parameter "query" (empty text: none).
errors::Result<QueryOption> ParseQueryOption(std::string_view text);

// The query of the rows whose field equals v.
QueryOption ByField(std::string_view field, json::Value v);

}  // namespace nb::service::reldb
