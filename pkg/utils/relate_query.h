#pragma once
// Rewriting of relation-field conditions: the query logic resolves a
// condition on a related table into ids (or alternative conditions) and
// merges them back into the filter document of the query option here, since
// the store cannot join across tables.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "json/json.h"

namespace nb::pkg::utils {

// The option's filter document (a map; null stands for an absent filter and
// becomes an empty plain map). mergeType "and" requires the id condition
// {"id": {dollarKey: filterIDList}}; "or" and "orInAnd" add it as one more
// alternative of "$or"; any other merge type changes nothing.
void RelateFieldQueryToIDQuery(json::Value& filter, const std::string& mergeType, const std::string& dollarKey,
                               const std::vector<std::string>& filterIDList);
// Adds the id condition to the "$or" of one element map of a "$and"/"$or" list.
void RelateFieldQueryToIDQueryOrInAnd(json::Value& andMap, const std::string& dollarKey,
                                      const std::vector<std::string>& filterIDList);

// Requires the filter and one of the alternatives of orList.
void RelateFieldQueryToTableDataQueryOr(json::Value& filter, const json::Array& orList);
// Appends orList to the "$or" of one element map (or makes it its "$or").
void RelateFieldQueryToTableDataQueryDeptOrInAnd(json::Value& andMap, const json::Array& orList);
// Widens the filter's "$or" by orList; an empty filter stays empty.
void RelateFieldQueryToTableDataQueryDeptOr(json::Value& filter, const json::Array& orList);
// Requires one of the alternatives of orList beside the filter.
void RelateFieldQueryToTableDataQueryDeptAnd(json::Value& filter, const json::Array& orList);

// The realtime subscription of one row: the data-point ids subscribed (each
// mapped to true) and whether the whole row is.
struct DataQueryMapWebsocketMap {
  std::optional<json::Map> Tags;  // JSON "tags"; absent for a whole-row entry
  bool AllTag = false;            // JSON "allTag"
  void MarshalJSON(json::Writer& w) const;
};

// Adds tag value to the entry "<tableID>|<dataID>" of dataMap.
void MergeDataQueryTagMap(const std::string& tableID, const json::Value& dataID, const std::string& value,
                          std::map<std::string, DataQueryMapWebsocketMap>& dataMap);

}  // namespace nb::pkg::utils
