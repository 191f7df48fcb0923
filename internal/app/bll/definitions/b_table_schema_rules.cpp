/*
 * Builds, checks and rewrites the JSON documents and decoded structs of work-table definitions;
 * the caller passes everything in and does any storing. One group merges built-in fields and shown
 * data points into form layouts and takes them out again, keeping the property map and its key
 * lists in step. Another lays warning rules over device data points with an "isGlobal" mark, which
 * the clearing step later uses to blank them. The rest checks keys, ids and names for clashes,
 * edits role permissions when a table goes or is renamed, and adapts list filters and log records.
 * Functions that take a mutable reference work in place, while the others return new values.
 */
#include "internal/app/bll/definitions/b_table_schema_rules.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>

#include "internal/app/model/model/definitions/m_table_schema.h"
#include "json/text.h"
#include "logger/logger.h"
#include "pkg/utils/analyze.h"
#include "pkg/utils/check.h"
#include "service/entitys/api_permission.h"
#include "service/entitys/backup.h"
#include "service/entitys/catalog.h"
#include "service/entitys/catalogue.h"
#include "service/entitys/component.h"
#include "service/entitys/dashboard.h"
#include "service/entitys/flow.h"
#include "service/entitys/i18n.h"
#include "service/entitys/log.h"
#include "service/entitys/media_library.h"
#include "service/entitys/oauth_app.h"
#include "service/entitys/project.h"
#include "service/entitys/report.h"
#include "service/entitys/script_setting.h"
#include "service/entitys/setting.h"
#include "service/entitys/site.h"
#include "service/entitys/system_variable.h"
#include "service/entitys/theme.h"
#include "service/entitys/user.h"
#include "service/util/timex/timex.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;

namespace {

// A missing member or a value that is not a bool counts as false, so "need": 1 does not make a
// field required.
bool IsTrue(const json::Value* v) { return v && v->is_bool() && *v->if_bool(); }

bool ContainsValue(const json::Array& list, const json::Value& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// head followed by the entries of old (when a list) that are not there yet.
json::Value MergedList(json::Array head, const json::Value* old) {
  // Built-in keys keep the front and the stored order follows: head ["name","id"] with old
  // ["id","speed"] gives ["name","id","speed"]. Entries are compared as whole values, so repeats
  // within old are dropped too.
  if (old && old->is_list_kind())
    for (const auto& e : *old->if_list())
      if (!ContainsValue(head, e)) head.push_back(e);
  return json::Value::List(std::move(head));
}

// The three arrays hold property keys in display order; properties holds the field definitions
// under the same keys.
struct BuiltInLists {
  json::Array form, listFields, required;
  json::Map properties;
};

BuiltInLists BuildLists(const json::Map& b) {
  BuiltInLists l;
  // "name" and "id" go first, in this order, and are listed and required whatever their own flags
  // say.
  for (const char* first : {"name", "id"}) {
    auto it = b.find(first);
    if (it == b.end()) continue;
    l.form.emplace_back(first);
    l.listFields.emplace_back(first);
    l.required.emplace_back(first);
    l.properties[first] = it->second;
  }
  for (const auto& [k, v] : b) {
    // The two leading keys are already placed, and a null built-in gets no entry at all. A value
    // that is not a map still joins the form and the properties, but it cannot be required or
    // listed.
    if (k == "name" || k == "id" || v.is_null()) continue;
    if (v.is_map_kind()) {
      if (IsTrue(v.find("need"))) l.required.emplace_back(k);
      if (IsTrue(v.find("listFields"))) l.listFields.emplace_back(k);
    }
    l.form.emplace_back(k);
    l.properties[k] = v;
  }
  return l;
}

// Drops spaces and '#' anywhere in the key, not just at the ends: " speed #1" becomes "speed1".
std::string CleanKey(const std::string& key) {
  std::string out;
  for (char ch : key)
    if (ch != ' ' && ch != '#') out += ch;
  return out;
}

// Key is what gets tested and reported is what the error data names. They differ when a cleaned
// key is tested, so the user sees the key as it was typed.
errors::Result<void> CheckKey(const std::string& key, const std::string& reported) {
  json::Value data = json::Value::Object({{"id", json::Value(reported)}});
  if (::nb::pkg::utils::HasOnlyNumTagID(key))
    return errors::Err(errors::NewResponseWithField(400, "", kCodePropertyNumeric, data, ""));
  if (::nb::pkg::utils::HasIllegealSchema(key))
    return errors::Err(errors::NewResponseWithField(400, "", kCodePropertyReserved, data, ""));
  return {};
}

// Stores the field under "tags_" plus the data point id, replacing one already there. Defaults
// that are not a map, null included, are first replaced by an empty object.
void PutField(json::Value& defaults, const std::string& id, const std::string& name) {
  if (!defaults.is_map_kind()) defaults = json::Value::Object();
  (*defaults.if_map())["tags_" + id] = DataPointField(id, name);
}

// Must build the same "tags_" key as PutField, or hidden data points would leave their fields
// behind.
void EraseField(json::Value& defaults, const std::string& id) {
  if (defaults.is_map_kind()) defaults.if_map()->erase("tags_" + id);
}

// A later tag replaces an earlier one with the same id, so the order of calls decides which one
// wins.
void AddTags(std::map<std::string, entitys::Tag>& out, const std::vector<entitys::Tag>& tags) {
  for (const auto& t : tags) out[t.ID] = t;
}

}  // namespace

// The "key" member repeats the key under which PutField stores the field; change the prefix in
// both places and in EraseField together.
json::Value DataPointField(const std::string& id, const std::string& name) {
  return json::Value::Object({
      {"canOrder", false},
      {"config", "文本"},
      {"createShow", false},
      {"descriptionType", "tooltip"},
      {"editShow", false},
      {"field", json::Value::Object()},
      {"fieldType", "input"},
      {"fixedField", false},
      {"invalid", false},
      {"isShowField", true},
      {"key", "tags_" + id},
      {"listFields", true},
      {"need", false},
      {"textContent", "text"},
      {"textType", "input"},
      {"title", name},
      {"type", "string"},
      {"schemaHide", true},
  });
}

// Used when a layout has no content yet. The arguments are taken by value and moved in, so callers
// hand over lists they no longer need.
json::Value LayoutTemplate(json::Array form, json::Array listFields, json::Map properties, json::Array required) {
  return json::Value::Object({
      {"form", json::Value::List(std::move(form))},
      {"listFields", json::Value::List(std::move(listFields))},
      {"properties", json::Value::Object(std::move(properties))},
      {"required", json::Value::List(std::move(required))},
      {"type", "object"},
      {"name", "modelProperties"},
      {"title", "模型属性"},
      {"key", "modelProperties"},
  });
}

// Three cases: a map with content is merged, a null or empty layout is replaced by the template,
// and any other value is left as it is.
void MergeBuiltInFields(json::Value& layout, const json::Map& builtIns) {
  BuiltInLists l = BuildLists(builtIns);
  if (layout.is_map_kind() && !layout.empty()) {
    auto& m = *layout.if_map();
    // Built-in definitions overwrite stored properties of the same key, while the stored fields
    // under other keys stay.
    if (auto* props = layout.find("properties"); props && props->is_map_kind())
      for (const auto& [k, v] : builtIns) (*props->if_map())[k] = v;
    json::Value form = MergedList(std::move(l.form), layout.find("form"));
    json::Value listFields = MergedList(std::move(l.listFields), layout.find("listFields"));
    json::Value required = MergedList(std::move(l.required), layout.find("required"));
    m["form"] = std::move(form);
    m["listFields"] = std::move(listFields);
    m["required"] = std::move(required);
    return;
  }
  if (layout.is_null() || layout.empty())
    layout = LayoutTemplate(std::move(l.form), std::move(l.listFields), std::move(l.properties),
                            std::move(l.required));
}

// Undoes the merge for the given keys: the property definitions go, and so do their entries in the
// three key lists.
void RemoveBuiltInFields(json::Value& layout, const std::vector<std::string>& keys) {
  if (!layout.is_map_kind() || layout.empty()) return;
  auto removed = [&](const json::Value& e) {
    return e.is_string() && std::find(keys.begin(), keys.end(), *e.if_string()) != keys.end();
  };
  if (auto* props = layout.find("properties"); props && props->is_map_kind())
    for (const auto& k : keys) props->if_map()->erase(k);
  // Each list is rebuilt, so one that was missing or not a list ends up as an empty list. Entries
  // that are not text are kept, and repeats are dropped.
  for (const char* member : {"form", "listFields", "required"}) {
    json::Array kept;
    if (const auto* old = layout.find(member); old && old->is_list_kind())
      for (const auto& e : *old->if_list())
        if (!removed(e) && !ContainsValue(kept, e)) kept.push_back(e);
    (*layout.if_map())[member] = json::Value::List(std::move(kept));
  }
}

// Compares keys only: a field whose definition changed under the same key is neither removed nor
// added.
BuiltInChanges DiffBuiltIns(const json::Value& oldDefaults, const json::Value& newDefaults) {
  BuiltInChanges c;
  // A named empty map lets both branches below yield references, so the defaults are not copied;
  // being static, it outlives them.
  static const json::Map kEmpty;
  const json::Map& o = oldDefaults.is_map_kind() ? *oldDefaults.if_map() : kEmpty;
  const json::Map& n = newDefaults.is_map_kind() ? *newDefaults.if_map() : kEmpty;
  for (const auto& [k, v] : o)
    if (!n.contains(k)) c.removed.push_back(k);
  for (const auto& [k, v] : n)
    if (!o.contains(k)) c.added.emplace(k, v);
  return c;
}

// With clean set, keys are also rewritten without spaces and '#'. A layout without a property map
// passes unchecked. Since a refusal returns before the first rename, the layout is then unchanged.
errors::Result<void> CheckPropertyKeys(json::Value& layout, bool clean) {
  auto* props = layout.find("properties");
  if (!props || !props->is_map_kind()) return {};
  std::vector<std::pair<std::string, std::string>> renames;
  for (const auto& [k, v] : *props->if_map()) {
    if (auto r = CheckKey(k, k); !r) return r;
    if (!clean) continue;
    std::string cleaned = CleanKey(k);
    if (cleaned == k) continue;
    // Cleaning can turn an acceptable key into a refused one: "1 2" may pass as typed, but its
    // cleaned form "12" consists of digits only. The result is therefore checked again.
    if (auto r = CheckKey(cleaned, k); !r) return r;
    renames.emplace_back(k, std::move(cleaned));
  }
  auto& m = *props->if_map();
  // Renames wait until the loop above has ended, because erasing and inserting during it would
  // disturb the map being walked.
  for (auto& [from, to] : renames) {
    json::Value v = std::move(m[from]);
    m.erase(from);
    m[to] = std::move(v);
  }
  return {};
}

// Computed points are added last, so a computed point wins over a device point with the same id.
// Either part may be absent.
std::map<std::string, entitys::Tag> DataPointsByID(const std::optional<entitys::Device>& device,
                                                   const std::optional<entitys::Computed>& computed) {
  std::map<std::string, entitys::Tag> out;
  if (device) AddTags(out, device->Tags);
  if (computed) AddTags(out, computed->Tags);
  return out;
}

// Only adds fields; there is no earlier state to compare with, so nothing is erased.
// MaintainDataPointFields handles the case with an old definition.
void AddShownDataPointFields(json::Value& defaultProperties, const entitys::TableFunctionSchemaStruct& view) {
  for (const auto& [id, tag] : DataPointsByID(view.Device, view.Computed))
    if (tag.ShowInTableSetting.ShowInTable) PutField(defaultProperties, id, tag.Name);
}

// Acts only where visibility changed between the old and the new definition. A point shown before
// and after keeps its stored field, including the title, even when the point's name has changed.
void MaintainDataPointFields(json::Value& defaultProperties, const entitys::TableFunctionSchemaStruct& now,
                             const entitys::TableFunctionSchemaStruct& old) {
  auto points = DataPointsByID(now.Device, now.Computed);
  std::map<std::string, bool> oldShown;
  for (const auto& [id, tag] : DataPointsByID(old.Device, old.Computed))
    oldShown[id] = tag.ShowInTableSetting.ShowInTable;
  for (const auto& [id, tag] : points) {
    bool shown = tag.ShowInTableSetting.ShowInTable;
    // A point the old definition did not have counts as hidden before, so a new shown point gets
    // its field.
    auto it = oldShown.find(id);
    bool was = it != oldShown.end() && it->second;
    if (shown && !was) PutField(defaultProperties, id, tag.Name);
    if (!shown && was) EraseField(defaultProperties, id);
  }
  // The loop above visits present points only; points dropped from the definition are found here,
  // and their fields go if they were shown.
  for (const auto& [id, was] : oldShown)
    if (was && !points.contains(id)) EraseField(defaultProperties, id);
}

// Decoding changes the map in place, so it runs on a copy and the caller's row stays as read. A
// decoding failure is passed on.
errors::Result<json::Map> OldFeatureMap(const json::Map& oldRow) {
  json::Map out = oldRow;
  NB_TRY(model::DecodeDefinitionRow(out, nullptr, true));
  return out;
}

// Blanks the settings that ApplyGlobalRules marked, leaving an empty object under the key.
// Settings without the mark belong to the data point itself and are kept.
void ClearGlobalWarnSettings(json::Map& doc) {
  auto dev = doc.find("device");
  if (dev == doc.end() || !dev->second.is_map_kind()) return;
  auto* tags = dev->second.find("tags");
  if (!tags || !tags->is_list_kind()) return;
  for (auto& tag : *tags->if_list()) {
    if (!tag.is_map_kind()) continue;
    for (const char* key : {"timeoutWarn", "sameValueWarn"}) {
      auto* w = tag.find(key);
      if (!w || !w->is_map_kind()) continue;
      // The presence of the mark decides, not its value: "isGlobal": false also clears the
      // setting, while null does not.
      const auto* g = w->find("isGlobal");
      if (g && !g->is_null()) *w = json::Value::Object();
    }
  }
}

// Picks the computed points whose "startTime" is an object; a text or null start time does not
// count. The result holds copies, so changing them leaves the definition alone.
json::Array ScheduledComputedTags(const json::Value& computed) {
  json::Array out;
  const auto* tags = computed.find("tags");
  if (!tags || !tags->is_list_kind()) return out;
  for (const auto& t : *tags->if_list()) {
    if (!t.is_map_kind()) continue;
    const auto* st = t.find("startTime");
    if (st && st->is_map_kind()) out.push_back(t);
  }
  return out;
}

// Returns a completed copy. A value that is not a map becomes an object with an empty "tags" list,
// and missing or null settings get an empty "network"; settings already present are not touched,
// even without "network".
json::Value CompletedDevice(const json::Value& device) {
  json::Value d = device.is_map_kind() ? device : json::Value::Object({{"tags", json::Value::List()}});
  const auto* s = d.find("settings");
  if (!s || s->is_null())
    (*d.if_map())["settings"] = json::Value::Object({{"network", json::Value::Object()}});
  return d;
}

// Gives later readers an object with a "tags" member in place of a missing or null one; other
// members are copied as they are.
json::Value CompletedComputed(const json::Value& computed) {
  json::Value c = computed.is_map_kind() ? computed : json::Value::Object();
  const auto* t = c.find("tags");
  if (!t || t->is_null()) (*c.if_map())["tags"] = json::Value::List();
  return c;
}

// The four sets are both input and output: points already in them count as taken, and each related
// point that passes is added. A later table is thus checked against the earlier ones too. After an
// error the sets keep what was added up to then.
errors::Result<void> CheckRelatedDataPoints(
    const std::map<std::string, std::vector<entitys::TableDeviceComputedStruct>>& related,
    pkg::ctag::StringSet& deviceIDs, pkg::ctag::StringSet& deviceNames, pkg::ctag::StringSet& computedIDs,
    pkg::ctag::StringSet& computedNames) {
  // Ids are tested before names, and computed points before device points, which fixes the message
  // when several clash. If a parent adds device point "t1" and a child has a computed "t1", the
  // child's is refused through deviceIDs.
  auto check = [&](const entitys::Tag& t) -> errors::Result<void> {
    if (computedIDs.contains(t.ID)) return errors::Err(errors::Errorf("计算数据点之间标识[%s]重复", t.ID));
    if (deviceIDs.contains(t.ID)) return errors::Err(errors::Errorf("计算数据点与设备数据点标识[%s]重复", t.ID));
    if (computedNames.contains(t.Name)) return errors::Err(errors::Errorf("数据点之间名称[%s]重复", t.Name));
    if (deviceNames.contains(t.Name)) return errors::Err(errors::Errorf("计算数据点与设备数据点名称[%s]重复", t.Name));
    return {};
  };
  for (const char* side : {"parent", "child"}) {
    auto it = related.find(side);
    if (it == related.end()) continue;
    for (const auto& table : it->second) {
      // Only tables with automatic computing take part; for the others neither device nor computed
      // points are compared.
      if (!table.Computed || !table.Computed->Auto) continue;
      if (table.Device)
        for (const auto& t : table.Device->Tags) {
          // The check comes before the insert, otherwise each point would clash with itself.
          // Repeats within one table are caught as well.
          if (auto r = check(t); !r) return r;
          deviceIDs.insert(t.ID);
          deviceNames.insert(t.Name);
        }
      for (const auto& t : table.Computed->Tags) {
        if (auto r = check(t); !r) return r;
        computedIDs.insert(t.ID);
        computedNames.insert(t.Name);
      }
    }
  }
  return {};
}

// Looks for the bare table id as an entry of its own; "pump.edit" alone does not match "pump".
bool PermissionsNameTable(const std::vector<std::string>& permissions, const std::string& oldId) {
  return std::find(permissions.begin(), permissions.end(), oldId) != permissions.end();
}

// Compares the part before the first dot as a whole. For id "pump" the entries "pump", "pump.edit"
// and "ext_pump.view" go, while "pump2.edit" stays.
std::vector<std::string> PermissionsWithout(const std::vector<std::string>& permissions, const std::string& id) {
  const std::string visibility = "ext_" + id;
  std::vector<std::string> out;
  for (const auto& p : permissions) {
    std::string_view head = std::string_view(p).substr(0, p.find('.'));
    if (head != id && head != visibility) out.push_back(p);
  }
  return out;
}

// Entries are only ever removed, so equal sizes mean nothing changed. The empty optional tells
// that apart from a role left with an empty permission list.
std::optional<std::vector<std::string>> GrantsWithoutTable(const std::vector<std::string>& permissions,
                                                           const std::string& id) {
  auto kept = PermissionsWithout(permissions, id);
  if (kept.size() == permissions.size()) return std::nullopt;
  return kept;
}

// Swaps the part before the first dot and keeps the rest, so renaming "pump" to "motor" turns
// "pump.edit" into "motor.edit". An entry without a dot is compared as a whole; order and count
// stay the same.
std::vector<std::string> RenamePermissions(const std::vector<std::string>& permissions, const std::string& oldId,
                                           const std::string& newId) {
  std::vector<std::string> out;
  out.reserve(permissions.size());
  for (const auto& p : permissions) {
    auto dot = p.find('.');
    std::string head = p.substr(0, dot);
    if (head == oldId) out.push_back(newId + (dot == std::string::npos ? std::string() : p.substr(dot)));
    else out.push_back(p);
  }
  return out;
}

// Built and sorted on the first call, then shared as one static list, so the returned reference
// stays valid.
const std::vector<std::string>& PlatformTableNames() {
  // Read from the record catalogue: a record listed there is reserved here.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (const auto& t : entitys::Catalogue()) n.push_back(t.Name);
    std::sort(n.begin(), n.end());
    return n;
  }();
  return names;
}

// Besides the catalogue's tables, the backup module file names are reserved too, compared without
// regard to case.
bool IsPlatformTableName(std::string_view id) {
  if (entitys::IsPlatformTable(id)) return true;
  for (const auto& n : entitys::BackupModuleFiles())
    if (text::EqualFold(n, id)) return true;
  return false;
}

errors::ResponseError PlatformTableNameTaken(const std::string& id) {
  return errors::New400Response(kCodeTableIDTakenByPlatform, kMsgTableIDTaken, id);
}

namespace {

// Moves a filter member to its stored name when it is text or a map with an operator key:
// "creatorId": {"$in": [...]} moves to "creator", but a map without '$' in its keys stays. A value
// already under the target name is replaced.
void MoveIDMember(json::Map& m, const char* from, const char* to) {
  auto it = m.find(from);
  if (it == m.end()) return;
  bool move = it->second.is_string();
  if (!move && it->second.is_map_kind())
    for (const auto& [k, _] : *it->second.if_map())
      if (k.find('$') != std::string::npos) move = true;
  if (!move) return;
  // The value is taken out before the erase, which ends the iterator's validity.
  json::Value v = std::move(it->second);
  m.erase(it);
  m[to] = std::move(v);
}

void MoveIDs(json::Map& m) {
  MoveIDMember(m, "catalogId", "catalog");
  MoveIDMember(m, "creatorId", "creator");
}

}  // namespace

// Adapts a list filter to the stored definition columns, in place. A time that cannot be read ends
// it with a 400 error, and the id members have been moved by then.
errors::Result<void> RewriteDefinitionFilter(json::Map& filter) {
  MoveIDs(filter);
  for (const char* key : {"createTime", "modifyTime"}) {
    auto it = filter.find(key);
    if (it == filter.end() || !it->second.is_map_kind()) continue;
    // Text operands such as the one of "$gte" become time values, read in the local zone; operands
    // that are not text pass unchanged.
    for (auto& [op, v] : *it->second.if_map()) {
      const std::string* text = v.if_string();
      if (!text) continue;
      auto t = service::util::timex::ReadTimeText(*text, service::util::timex::Zone::Local());
      if (!t) return errors::Err(errors::Wrap400Err(t.error(), kCodeFilterTime));
      v = json::Value(*t);
    }
  }
  if (auto it = filter.find("$and"); it != filter.end() && it->second.is_list_kind())
    for (auto& el : *it->second.if_list()) {
      auto* m = el.if_map();
      if (!m) continue;
      // Runs before the loop over the same map, because it erases and inserts members.
      MoveIDs(*m);
      for (auto& [k, v] : *m)
        if (k.find("$or") != std::string::npos && v.is_list_kind())
          for (auto& inner : *v.if_list())
            if (auto* im = inner.if_map()) MoveIDs(*im);
    }
  if (auto it = filter.find("$or"); it != filter.end() && it->second.is_list_kind())
    for (auto& el : *it->second.if_list())
      if (auto* m = el.if_map()) MoveIDs(*m);
  return {};
}

namespace {

// Every device data point of doc named by an entry of one of the rules that
// `fits` takes gets the rule's setting for its kind ("sameValueWarn" for
// "同数据报警", "timeoutWarn" for "长时间不上数报警"; null when the rule has
// none), marked "isGlobal"; the last matching entry wins.
template <class Fits>
void ApplyGlobalRules(json::Map& doc, const std::vector<const entitys::RuleDetailOutput*>& rules, Fits fits) {
  // Returns without changes when the document has no device object or no list of tags; rules never
  // create data points.
  auto device = doc.find("device");
  if (device == doc.end() || !device->second.is_map_kind()) return;
  json::Value* tags = device->second.find("tags");
  if (!tags || !tags->is_list_kind()) return;
  for (auto& tag : *tags->if_list()) {
    if (!tag.is_map_kind()) continue;
    const json::Value* tid = tag.find("id");
    if (!tid || !tid->is_string()) continue;
    // a copy: the settings written to the tag below move its members
    const std::string tagId = *tid->if_string();
    for (const auto* rule : rules) {
      // Other rule types have no place on a data point and are skipped.
      const char* key = rule->Type == "同数据报警" ? "sameValueWarn" : rule->Type == "长时间不上数报警" ? "timeoutWarn" : nullptr;
      if (!key) continue;
      for (const auto& rt : rule->Range.Tags) {
        if (rt.ID != tagId || !fits(rt)) continue;
        json::Value setting;
        // A fresh copy for each match, so marking it does not alter the rule that other data
        // points or tables use.
        if (const json::Value* s = rule->Settings.find(key)) setting = *s;
        if (setting.is_map_kind()) (*setting.if_map())["isGlobal"] = true;
        (*tag.if_map())[key] = setting;
      }
    }
  }
}

// The pointers refer into the caller's vector and hold only while it lives unchanged.
std::vector<const entitys::RuleDetailOutput*> EveryRule(const std::vector<entitys::RuleDetailOutput>& rules) {
  std::vector<const entitys::RuleDetailOutput*> out;
  for (const auto& r : rules) out.push_back(&r);
  return out;
}

}  // namespace

// Works in two ways. With readTableId, rules of range "table" that name this table are selected
// first; without it, every rule is tried and each entry must name the definition's own id.
void MergeGlobalRules(json::Map& def, const std::vector<entitys::RuleDetailOutput>& rules,
                      const std::string* readTableId) {
  if (rules.empty()) return;
  std::string defId;
  if (auto it = def.find("id"); it != def.end() && it->second.is_string()) defId = *it->second.if_string();
  std::vector<const entitys::RuleDetailOutput*> selected;
  if (readTableId) {
    for (const auto& r : rules) {
      // A rule naming the table in several entries is selected several times, which does no harm:
      // applying it again writes the same setting.
      if (r.Range.Type != "table") continue;
      for (const auto& t : r.Range.Tags)
        if (t.Table.ID == *readTableId) selected.push_back(&r);
    }
    if (selected.empty()) return;
  } else {
    if (defId.empty()) {
      logger::Errorf("模型ID字段不存在或类型错误");
      return;
    }
    selected = EveryRule(rules);
  }
  // With readTableId the table was already matched during selection, so only the data point id is
  // compared from here on.
  ApplyGlobalRules(def, selected, [&](const entitys::RuleTag& rt) { return readTableId || rt.Table.ID == defId; });
}

// Handles one record whose table and row ids the caller knows. Only rules of range "tableData"
// with an entry for exactly this pair are used, each once.
void MergeRecordGlobalRules(json::Map& record, const std::vector<entitys::RuleDetailOutput>& rules,
                            const std::string& tableId, const std::string& rowId) {
  std::vector<const entitys::RuleDetailOutput*> chosen;
  for (const auto& r : rules) {
    if (r.Range.Type != "tableData") continue;
    for (const auto& e : r.Range.Tags)
      if (e.Table.ID == tableId && e.TableData.ID == rowId) {
        chosen.push_back(&r);
        break;
      }
  }
  if (chosen.empty()) return;
  // The pair is tested again per entry, since a chosen rule may also hold entries for other
  // records.
  ApplyGlobalRules(record, chosen,
                   [&](const entitys::RuleTag& e) { return e.Table.ID == tableId && e.TableData.ID == rowId; });
}

// Takes the ids from the record itself: "tableInfo" and "tableData" may each be a plain id or an
// object with an "id". A record without "tableInfo" is left alone silently; one whose table id
// cannot be read is logged and left alone.
void MergeListedRecordGlobalRules(json::Map& record, const std::vector<entitys::RuleDetailOutput>& rules) {
  if (rules.empty()) return;
  auto info = record.find("tableInfo");
  if (info == record.end() || info->second.is_null()) return;
  std::optional<std::string> tableId;
  if (const std::string* s = info->second.if_string()) {
    tableId = *s;
  } else if (info->second.if_map()) {
    if (const json::Value* id = info->second.find("id"); id && id->if_string())
      tableId = *id->if_string();
    else
      logger::WithContext().Errorf("全局规则合并，返回结果中不存在工作表ID字段");
  }
  std::optional<std::string> rowId;
  if (auto data = record.find("tableData"); data != record.end() && !data->second.is_null()) {
    if (data->second.if_map()) {
      const json::Value* id = data->second.find("id");
      if (id && id->if_string()) {
        rowId = *id->if_string();
      } else {
        logger::WithContext().Errorf("全局规则合并，返回结果中不存在工作表记录ID字段");
        rowId = "";
      }
    } else if (const std::string* s = data->second.if_string()) {
      rowId = *s;
    }
  }
  if (!tableId) {
    logger::WithContext().Errorf("资产ID字段不存在或类型错误");
    return;
  }
  // only a text row id can match a rule's entry
  if (!rowId) return;
  // Unlike MergeRecordGlobalRules, rules are not narrowed by range type first; the table and row
  // of each entry decide alone.
  ApplyGlobalRules(record, EveryRule(rules),
                   [&](const entitys::RuleTag& e) { return e.Table.ID == *tableId && e.TableData.ID == *rowId; });
}

// Feature entries share the asset record with these four fields, so an entry of the same name
// would clash with the record's own. A definition without features passes.
errors::Result<void> CheckFeatureEntries(const entitys::TableSchema& def) {
  if (!def.Function) return {};
  for (const auto& e : *def.Function)
    for (std::string_view own : {"id", "creator", "tableInfo", "tableData"})
      if (e == own) return errors::Err(errors::Errorf("功能项[%s]与资产记录的字段[%s]冲突", e, e));
  return {};
}

// Collects the work tables a layout refers to, each once and in the order found. The fixed kinds
// are left out, so {"relateTo": "User"} adds nothing while {"relateTo": "pump"} adds "pump".
std::vector<std::string> RelateToWorkTables(const json::Value& layout) {
  static const std::set<std::string, std::less<>> kKinds = {"Node", "Model", "User", "Department", "Role", "Warning"};
  std::vector<std::string> out;
  const auto* props = layout.find("properties");
  if (!props || !props->is_map_kind()) return out;
  for (const auto& [k, p] : *props->if_map()) {
    const auto* r = p.find("relateTo");
    // The kinds are compared with exact case, so "user" counts as a work table id.
    if (!r || !r->is_string() || r->if_string()->empty() || kKinds.contains(*r->if_string())) continue;
    if (std::find(out.begin(), out.end(), *r->if_string()) == out.end()) out.push_back(*r->if_string());
  }
  return out;
}

// Takes the log record by value, so the caller's copy stays free of the added members; existing
// "time", "table" and "tableTitle" values are overwritten.
json::Map FlowDataOfLog(json::Map logRecord, const std::string& tableId, const std::string& title,
                        const json::Time& now) {
  auto c = service::util::timex::CivilOf(now);
  char buf[64];
  // Fields are padded with zeros, so month 3 prints as "03". The year is cast because the format
  // expects a long long, and the size limit keeps the text within the buffer.
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d", static_cast<long long>(c.year), c.month, c.day,
                c.hour, c.minute, c.second);
  logRecord["time"] = std::string(buf);
  logRecord["table"] = tableId;
  logRecord["tableTitle"] = title;
  return logRecord;
}

}  // namespace nb::internal::app::bll
