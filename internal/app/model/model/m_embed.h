#pragma once
// The embedding of related objects into listed rows, written once for every
// listing (asset records, logs, users, sites): a projection is split into the
// rows' own columns and one sub-projection per related kind, the ids the page
// names are gathered once each, every kind is read once with "id IN" (an
// empty id set reads nothing), and the objects replace the ids they stand for.

#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "json/json.h"
#include "service/reldb/query_option.h"

namespace nb::internal::app::model {

// Whether a projection or filter key names the relation `name`: the name
// itself or a path under it ("creator", "creator.name"; never "creators" nor
// "x.creator"). The one prefix test of the listings and their filters.
bool UnderKey(std::string_view key, std::string_view name);

// One related kind a listing may embed, as data.
struct Relation {
  std::string key;                    // its projection name
  std::string column;                 // the rows' column holding its id, selected when asked ("" none)
  std::vector<std::string> defaults;  // fields read of it whenever it is asked
};

// A projection split by a listing's relations.
struct SplitProjection {
  json::Map own;                                          // every key no relation took
  std::map<std::string, json::Map, std::less<>> asked;   // relation key -> the fields read of it

  bool Asked(std::string_view key) const { return asked.find(key) != asked.end(); }
  // The fields of an asked relation (empty when it was not asked).
  const json::Map& Fields(std::string_view key) const;
};

// Each key of project goes to the first relation it is UnderKey of (the
// relation's defaults plus the field below the name with the caller's value;
// its column selected in own), or else to own as it is.
SplitProjection Split(const json::Map& project, std::span<const Relation> relations);

// Ids in order of first appearance, each once; empty ones are left out.
class IDSet {
 public:
  void Add(std::string_view id);
  // A text value adds itself; anything else adds nothing.
  void Add(const json::Value* v);
  bool empty() const { return ids_.empty(); }
  const std::vector<std::string>& ids() const { return ids_; }
  // The option reading the rows of these ids with the projection.
  service::reldb::QueryOption Option(const json::Map& project) const;

 private:
  std::vector<std::string> ids_;
  std::set<std::string, std::less<>> seen_;
};

// One kind read once for the page: read(option) runs once with the ids'
// option and builds the caller's index; an empty id set reads nothing and
// answers an empty index.
template <class Index>
errors::Result<Index> ReadOnce(const IDSet& ids, const json::Map& project,
                               const std::function<errors::Result<Index>(service::reldb::QueryOption)>& read) {
  if (ids.empty()) return Index{};
  return read(ids.Option(project));
}

// The objects of one kind by id.
using ObjectsByID = std::map<std::string, json::Value, std::less<>>;

// The members of the object that fields name ("id" always), null and empty
// texts left out.
json::Value Projected(json::Map whole, const json::Map& fields);

// Replaces the id text at row[column] by its object; an id whose object was
// not read stays as it is.
void EmbedByID(json::Map& row, std::string_view column, const ObjectsByID& objects);

}  // namespace nb::internal::app::model
