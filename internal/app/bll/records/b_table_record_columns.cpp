// The data-point columns of a device work table: a data point shown in the
// row list ("showInTableSetting"."showInTable") has the built-in column
// "tags_<id>" in the definition's "defaultProperties", "schema" and "draft".

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "internal/app/bll/records/b_table_record.h"
#include "service/util/formatx/formatx.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;
namespace formatx = service::util::formatx;

namespace {

// Works out which members of a device table's definition change when a record's data points are
// created or merged. DataPointColumns reads the points by id, compares them with the record before
// the merge and edits a copy of the default properties. It then carries the difference into both
// the schema and the draft through Merged and Removed. It works on its arguments alone and stores
// nothing, so the caller has to write the members it returns.
std::string ColumnKey(const std::string& id) { return "tags_" + id; }

// The "key" member must equal the map key the entry is stored under, so both come from ColumnKey:
// point "t1" gives "tags_t1". ListsOf reads two of the flags: "listFields" true puts the column
// into the list fields, and "need" false keeps it out of the required ones.
json::Value ColumnEntry(const std::string& id, const std::string& name) {
  return json::Value::Object({{"canOrder", json::Value(false)},
                              {"config", json::Value("文本")},
                              {"createShow", json::Value(false)},
                              {"descriptionType", json::Value("tooltip")},
                              {"editShow", json::Value(false)},
                              {"field", json::Value::Object()},
                              {"fieldType", json::Value("input")},
                              {"fixedField", json::Value(false)},
                              {"invalid", json::Value(false)},
                              {"isShowField", json::Value(true)},
                              {"key", json::Value(ColumnKey(id))},
                              {"listFields", json::Value(true)},
                              {"need", json::Value(false)},
                              {"textContent", json::Value("text")},
                              {"textType", json::Value("input")},
                              {"title", json::Value(name)},
                              {"type", json::Value("string")},
                              {"schemaHide", json::Value(true)}});
}

// shown turns true only on a real boolean true in the setting; a missing setting or a text "true"
// leaves the point hidden.
struct Point {
  std::string name;
  bool shown = false;
};

// The data points of "device" then "computed" by id (a computed point
// replaces a device point of the same id); a feature the document leaves
// out is taken from fallback.
std::map<std::string, Point> PointsOf(const json::Map& doc, const json::Map* fallback) {
  std::map<std::string, Point> out;
  for (const char* feature : {"device", "computed"}) {
    const json::Value* f = nullptr;
    // The fallback applies per feature and only when the key is absent. A feature present as null
    // or of another kind counts as given and yields no points.
    if (auto it = doc.find(feature); it != doc.end())
      f = &it->second;
    else if (fallback)
      if (auto it2 = fallback->find(feature); it2 != fallback->end()) f = &it2->second;
    if (!f || !f->if_map()) continue;
    const json::Value* tags = f->find("tags");
    if (!tags || !tags->if_list()) continue;
    for (const auto& p : *tags->if_list()) {
      const json::Value* id = p.find("id");
      // A point without a text id is passed over, because no column key can be built from it.
      if (!p.if_map() || !id || !id->if_string()) continue;
      Point pt;
      if (const json::Value* n = p.find("name"); n && n->if_string()) pt.name = *n->if_string();
      if (const json::Value* s = p.find("showInTableSetting"); s && s->if_map())
        if (const json::Value* b = s->find("showInTable"); b && b->if_bool()) pt.shown = *b->if_bool();
      // Assigning rather than inserting lets the later point win with its shown flag too: device
      // "t1" shown and computed "t1" hidden makes "t1" hidden.
      out[*id->if_string()] = pt;
    }
  }
  return out;
}

struct Lists {
  json::Array form, listFields, required;
  json::Map properties;
};

// Sorts new entries into the parts of a layout. "name" and "id" come first and are listed and
// required whatever their entries say; other entries follow their own flags. A lone new "tags_t1"
// gives form and listFields ["tags_t1"] and an empty required list.
Lists ListsOf(const json::Map& added) {
  Lists l;
  auto all = [&](const char* k) {
    l.form.push_back(json::Value(k));
    l.listFields.push_back(json::Value(k));
    l.required.push_back(json::Value(k));
    l.properties[k] = added.at(k);
  };
  if (added.count("name")) all("name");
  if (added.count("id")) all("id");
  for (const auto& [k, v] : added) {
    // "name" and "id" are already placed above and would otherwise appear twice; a null entry has
    // no flags to read and gets no place.
    if (k == "name" || k == "id" || v.is_null()) continue;
    if (const json::Value* need = v.find("need"); v.if_map() && need && need->if_bool() && *need->if_bool())
      l.required.push_back(json::Value(k));
    if (const json::Value* lf = v.find("listFields"); v.if_map() && lf && lf->if_bool() && *lf->if_bool())
      l.listFields.push_back(json::Value(k));
    l.form.push_back(json::Value(k));
    l.properties[k] = v;
  }
  return l;
}

// The kinds are compared as well as the values, so entries of different kinds are never taken for
// duplicates.
bool Contains(const json::Array& list, const json::Value& v) {
  for (const auto& e : list)
    if (e.kind() == v.kind() && e == v) return true;
  return false;
}

// An absent or empty layout is built whole from the added entries; an existing one keeps its other
// members and has only its properties and three lists extended.
json::Value Merged(const json::Value& layout, const json::Map& added) {
  Lists l = ListsOf(added);
  if (!layout.if_map() || layout.if_map()->empty())
    return json::Value::Object({{"form", json::Value::List(l.form)},
                                {"listFields", json::Value::List(l.listFields)},
                                {"properties", json::Value::Object(l.properties)},
                                {"required", json::Value::List(l.required)},
                                {"type", json::Value("object")},
                                {"name", json::Value("modelProperties")},
                                {"title", json::Value("模型属性")},
                                {"key", json::Value("modelProperties")}});
  json::Value out = formatx::DeepCopy(layout);
  if (json::Value* props = out.find("properties"); props && props->if_map())
    for (const auto& [k, v] : l.properties) (*props->if_map())[k] = v;
  for (auto [name, fresh] : {std::pair{"form", &l.form}, std::pair{"listFields", &l.listFields},
                             std::pair{"required", &l.required}}) {
    // New keys go in front and the previous ones follow without repeats: fresh ["tags_b"] and
    // stored ["id", "tags_a"] become ["tags_b", "id", "tags_a"].
    json::Array list = *fresh;
    if (const json::Value* prev = out.find(name); prev && prev->if_list())
      for (const auto& e : *prev->if_list())
        if (!Contains(list, e)) list.push_back(e);
    out[name] = json::Value::List(std::move(list));
  }
  return out;
}

// Takes the keys out of the properties and all three lists. Entries that are not text stay,
// repeats collapse to one, and a list the layout lacked comes out empty.
json::Value Removed(const json::Value& layout, const std::set<std::string>& keys) {
  json::Value out = formatx::DeepCopy(layout);
  if (json::Value* props = out.find("properties"); props && props->if_map())
    for (const auto& k : keys) props->if_map()->erase(k);
  for (const char* name : {"form", "listFields", "required"}) {
    json::Array list;
    if (const json::Value* prev = out.find(name); prev && prev->if_list())
      for (const auto& e : *prev->if_list()) {
        const std::string* s = e.if_string();
        if (s && keys.count(*s)) continue;
        if (!Contains(list, e)) list.push_back(e);
      }
    out[name] = json::Value::List(std::move(list));
  }
  return out;
}

bool Empty(const json::Value& v) { return !v.if_map() || v.if_map()->empty(); }

}  // namespace

errors::Result<std::optional<json::Map>> TableRecord::DataPointColumns(const entitys::TableSchema& def,
                                                                       const json::Map& doc, const json::Map* old) {
  // before stays untouched as the baseline for the comparison while d takes the edits; default
  // properties that are not an object count as none.
  json::Map before = def.DefaultProperties.if_map() ? *def.DefaultProperties.if_map() : json::Map{};
  json::Map d = before;
  auto points = PointsOf(doc, old);
  json::Map added;
  std::set<std::string> removed;
  if (!old) {
    for (const auto& [id, p] : points)
      if (p.shown) d[ColumnKey(id)] = ColumnEntry(id, p.name);
    if (d.empty()) return std::optional<json::Map>{};
    // On a create every default property counts as added, not just the new columns, so the layouts
    // receive the complete set even when no point is shown.
    added = d;
  } else {
    // No fallback here: was has to hold exactly what the old record itself contained.
    auto was = PointsOf(*old, nullptr);
    for (const auto& [id, p] : points) {
      // Only a change of visibility touches d; a point shown before and after keeps its existing
      // entry.
      auto w = was.find(id);
      bool wasShown = w != was.end() && w->second.shown;
      if (p.shown && !wasShown) d[ColumnKey(id)] = ColumnEntry(id, p.name);
      if (!p.shown && wasShown) d.erase(ColumnKey(id));
    }
    // Points gone from the record lose their column as well. A feature the document leaves out was
    // filled from old above, so writing only "computed" does not drop the device columns.
    for (const auto& [id, p] : was)
      if (p.shown && !points.count(id)) d.erase(ColumnKey(id));
    // The key sets are compared instead of the points, so a column already in the definition is
    // not added again and hiding one it never had removes nothing.
    for (const auto& [k, v] : d)
      if (!before.count(k)) added[k] = v;
    for (const auto& [k, v] : before)
      if (!d.count(k)) removed.insert(k);
    // nothing shown or hidden: the definition stays as it is
    if (added.empty() && removed.empty()) return std::optional<json::Map>{};
  }
  json::Map out{{"defaultProperties", json::Value::Object(d)}};
  json::Value schema = def.Schema, draft = def.Draft;
  bool layouts = false;
  if (!added.empty()) {
    schema = Merged(schema, added);
    draft = Merged(draft, added);
    layouts = true;
  }
  if (!removed.empty()) {
    // A layout that is empty or no object is left as it is, since Removed would give it three
    // empty lists.
    if (!Empty(schema)) schema = Removed(schema, removed);
    if (!Empty(draft)) draft = Removed(draft, removed);
    layouts = true;
  }
  if (layouts) {
    out["schema"] = schema;
    out["draft"] = draft;
  }
  return std::optional<json::Map>(std::move(out));
}

}  // namespace nb::internal::app::bll
