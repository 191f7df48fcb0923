/*
 * Splits a projection that names related records, and puts the records read for it back into the
 * rows. Split separates the row's own columns from the fields asked of each relation, IDSet
 * gathers distinct ids and builds the option that reads them together, Projected trims a record to
 * the asked fields, and EmbedByID replaces an id in a row with its object.
 */
#include "internal/app/model/model/m_embed.h"

namespace nb::internal::app::model {

bool UnderKey(std::string_view key, std::string_view name) {
  if (!key.starts_with(name)) return false;
  // For "theme", the keys "theme" and "theme.name" match but "themes" does not; the size test
  // comes first and keeps the index in range.
  return key.size() == name.size() || key[name.size()] == '.';
}

const json::Map& SplitProjection::Fields(std::string_view key) const {
  static const json::Map kNone;
  auto it = asked.find(key);
  return it == asked.end() ? kNone : it->second;
}

SplitProjection Split(const json::Map& project, std::span<const Relation> relations) {
  SplitProjection out;
  for (const auto& [k, v] : project) {
    const Relation* rel = nullptr;
    for (const auto& r : relations)
      if (UnderKey(k, r.key)) {
        rel = &r;
        break;
      }
    if (!rel) {
      out.own[k] = v;
      continue;
    }
    if (!rel->column.empty()) out.own[rel->column] = json::kOne;
    json::Map& fields = out.asked[rel->key];
    for (const auto& d : rel->defaults) fields[d] = json::kOne;
    // With the relation "theme", "theme.name" asks for "name" with the caller's value, overriding
    // a default; a bare "theme" adds only the defaults.
    if (k.size() > rel->key.size() + 1) fields[k.substr(rel->key.size() + 1)] = v;
  }
  return out;
}

void IDSet::Add(std::string_view id) {
  if (id.empty() || seen_.find(id) != seen_.end()) return;
  seen_.emplace(id);
  ids_.emplace_back(id);
}

void IDSet::Add(const json::Value* v) {
  if (!v) return;
  if (const std::string* s = v->if_string()) Add(std::string_view(*s));
}

service::reldb::QueryOption IDSet::Option(const json::Map& project) const {
  json::Array a;
  a.reserve(ids_.size());
  for (const auto& id : ids_) a.push_back(json::Value(id));
  service::reldb::QueryOption q;
  q.Filter["id"] = json::Value::Object({{"$in", json::Value::List(std::move(a))}});
  q.Project = project;
  return q;
}

json::Value Projected(json::Map whole, const json::Map& fields) {
  json::Map out;
  for (auto& [k, v] : whole) {
    // Only the presence of a key in fields counts, not its value; "id" needs no key, but is still
    // dropped when null or empty.
    if (k != "id" && !fields.count(k)) continue;
    if (v.is_null()) continue;
    if (const std::string* s = v.if_string(); s && s->empty()) continue;
    out[k] = std::move(v);
  }
  return json::Value::Object(std::move(out));
}

void EmbedByID(json::Map& row, std::string_view column, const ObjectsByID& objects) {
  auto it = row.find(std::string(column));
  if (it == row.end() || !it->second.if_string()) return;
  // An id without an object stays in the column as text.
  if (auto f = objects.find(*it->second.if_string()); f != objects.end()) it->second = f->second;
}

}  // namespace nb::internal::app::model
