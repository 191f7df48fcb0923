/*
 * Merges conditions into a filter document in place, and keeps the tag sets of subscribed rows.
 * The merge functions first turn the filter into a map, giving up on a value of another kind, then
 * append to its "$and" or "$or" list. A map holds one value per key, so a condition whose key is
 * already taken is wrapped in a one-key map and put under "$and", where both stay required.
 */
#include "pkg/utils/relate_query.h"

#include "pkg/utils/convert.h"

namespace nb::pkg::utils {

namespace {

// The filter as a map, an absent one made empty. Null when the value is of
// another kind, which is left as it is.
json::Value* filter_map(json::Value& filter) {
  if (filter.is_null()) filter = json::Value(json::Map{});
  return filter.is_map_kind() ? &filter : nullptr;
}

// The list under key ("$and" / "$or"), created when absent; a value that is
// not a list becomes the only element of one, so no condition is lost.
json::Array& cond_list(json::Value& m, const std::string& key) {
  json::Value& e = m[key];
  // Retagged in place, so the elements already there stay and new ones are appended beside them.
  if (e.kind() == json::Kind::DocList) e.set_kind(json::Kind::List);
  if (!e.is_plain_list()) {
    json::Array one;
    // A key just created holds null and gives an empty list; another value is moved out before e
    // is overwritten.
    if (!e.is_null()) one.push_back(std::move(e));
    e = json::Value(std::move(one));
  }
  return *e.if_list();
}

// For "$in" and the ids a, b this gives {"id": {"$in": ["a", "b"]}}. An empty id list still yields
// a condition, with an empty list in it.
json::Value id_condition(const std::string& dollarKey, const std::vector<std::string>& ids) {
  json::Map op;
  op.emplace(dollarKey, json::Value::StringList(ids));
  json::Map c;
  c.emplace("id", json::Value(std::move(op)));
  return json::Value(std::move(c));
}

json::Value single(const std::string& key, json::Value v) {
  json::Map m;
  m.emplace(key, std::move(v));
  return json::Value(std::move(m));
}

}  // namespace

void RelateFieldQueryToIDQuery(json::Value& filter, const std::string& mergeType, const std::string& dollarKey,
                               const std::vector<std::string>& filterIDList) {
  json::Value* f = filter_map(filter);
  if (!f) return;
  bool is_and = mergeType == "and";
  if (!is_and && mergeType != "or" && mergeType != "orInAnd") return;
  json::Value cond = id_condition(dollarKey, filterIDList);
  // An "id" condition already present moves to "$and", whatever the merge type. With "or", {"id":
  // 5} and the id a under "$in" become {"$and": [{"id": 5}], "$or": [{"id": {"$in": ["a"]}}]}. The
  // old value is copied before the erase, since old points into the map.
  if (const json::Value* old = f->find("id")) {
    json::Value kept = single("id", *old);
    f->erase("id");
    cond_list(*f, "$and").push_back(std::move(kept));
  }
  cond_list(*f, is_and ? "$and" : "$or").push_back(std::move(cond));
}

void RelateFieldQueryToIDQueryOrInAnd(json::Value& andMap, const std::string& dollarKey,
                                      const std::vector<std::string>& filterIDList) {
  json::Value* m = filter_map(andMap);
  if (!m) return;
  cond_list(*m, "$or").push_back(id_condition(dollarKey, filterIDList));
}

void RelateFieldQueryToTableDataQueryOr(json::Value& filter, const json::Array& orList) {
  json::Value* f = filter_map(filter);
  if (!f) return;
  // Appending to the present "$or" would let a row pass on either list. So {"$or": [A]} with [B,
  // C] becomes {"$and": [{"$or": [A]}, {"$or": [B, C]}]}, and a row must match A and one of B, C.
  if (f->contains("$or")) {
    json::Value old(cond_list(*f, "$or"));
    f->erase("$or");
    auto& conj = cond_list(*f, "$and");
    conj.push_back(single("$or", std::move(old)));
    conj.push_back(single("$or", json::Value(orList)));
  } else if (!f->empty()) {
    cond_list(*f, "$and").push_back(single("$or", json::Value(orList)));
  } else {
    (*f)["$or"] = json::Value(orList);
  }
}

void RelateFieldQueryToTableDataQueryDeptOrInAnd(json::Value& andMap, const json::Array& orList) {
  json::Value* m = filter_map(andMap);
  if (!m) return;
  if (!m->contains("$or")) {
    (*m)["$or"] = json::Value(orList);
    return;
  }
  auto& alts = cond_list(*m, "$or");
  alts.insert(alts.end(), orList.begin(), orList.end());
}

void RelateFieldQueryToTableDataQueryDeptOr(json::Value& filter, const json::Array& orList) {
  json::Value* f = filter_map(filter);
  if (!f) return;
  if (f->contains("$or")) {
    // Here the lists are joined: {"$or": [A]} with [B] becomes {"$or": [A, B]}.
    auto& alts = cond_list(*f, "$or");
    alts.insert(alts.end(), orList.begin(), orList.end());
  } else if (!f->empty()) {
    cond_list(*f, "$and").push_back(single("$or", json::Value(orList)));
  }
}

void RelateFieldQueryToTableDataQueryDeptAnd(json::Value& filter, const json::Array& orList) {
  json::Value* f = filter_map(filter);
  if (!f) return;
  // A "$or" of the filter's own is left alone: {"$or": [A]} with [B] becomes {"$or": [A], "$and":
  // [{"$or": [B]}]}.
  cond_list(*f, "$and").push_back(single("$or", json::Value(orList)));
}

void DataQueryMapWebsocketMap::MarshalJSON(json::Writer& w) const {
  w.BeginObject();
  w.Key("tags");
  if (Tags) {
    w.BeginObject();
    for (const auto& [k, v] : *Tags) {
      w.Key(k);
      w.Value(v);
    }
    w.EndObject();
  } else {
    // Absent tags are written as null, which a reader can tell from the {} of an empty set.
    w.Null();
  }
  w.Key("allTag");
  w.Bool(AllTag);
  w.EndObject();
}

void MergeDataQueryTagMap(const std::string& tableID, const json::Value& dataID, const std::string& value,
                          std::map<std::string, DataQueryMapWebsocketMap>& dataMap) {
  if (tableID.empty() || dataID.is_null()) return;
  std::string key = tableID + "|" + InterfaceTypeToString(dataID);
  auto it = dataMap.find(key);
  if (it != dataMap.end()) {
    // An entry without tags gets a set here, and its AllTag stays as it was. Adding the same tag
    // twice leaves one key.
    if (!it->second.Tags) it->second.Tags.emplace();
    it->second.Tags->insert_or_assign(value, json::Value(true));
    return;
  }
  DataQueryMapWebsocketMap entry;
  entry.Tags.emplace();
  entry.Tags->emplace(value, json::Value(true));
  dataMap.emplace(std::move(key), std::move(entry));
}

}  // namespace nb::pkg::utils
