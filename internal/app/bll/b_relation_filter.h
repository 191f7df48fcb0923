#pragma once
// The rewriting of a list option's filter on related records, which the
// catalog, dashboard and version lists share: keys reaching into a
// relation ("user.name") are projected so that the store embeds the
// related record; relation id keys ("userId") move to their column
// ("user") and embed its id and name; time texts become times; an
// "online" condition inside an "$or" list becomes the time-out condition
// of devices.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "json/value.h"
#include "service/reldb/query_option.h"

namespace nb::internal::app::bll {

inline constexpr std::int64_t kCodeRelationTime = 120050006;

struct RelationKeys {
  // a key containing one of these is projected as it is
  std::vector<std::string> prefixes{"model.", "node.", "table.", "catalog.", "site.", "user."};
  // these move to their base (the key with its first "Id" removed)
  std::vector<std::string> keys{"nodeId", "siteId", "userId", "modelId", "tableId", "catalogId"};
  // their operator objects' texts are read as local times
  std::vector<std::string> timeKeys{"createTime", "modifyTime"};
  // relation keys whose base projects "<base>.id" only (none for catalogs)
  std::vector<std::string> idOnly;
  // when set, a relation key it answers true for is left to it
  std::function<bool(const std::string& key, json::Value& value, json::Map& filter)> onKey;
};

// Rewrites the option's filter and projection in place (both passes); now
// is the time of the online rule. A time text that does not parse is
// 120050006 wrapping the reader's error.
errors::Result<void> RewriteRelationKeys(service::reldb::QueryOption& query, const RelationKeys& keys,
                                         const json::Time& now);

}  // namespace nb::internal::app::bll
