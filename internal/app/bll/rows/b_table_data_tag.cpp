// Data points and commands of device rows (bll::RowPoints), the data-point
// counts of a project and the view check of a row's sub-resources.
#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "internal/app/bll/rows/b_row_points.h"
#include "internal/app/bll/rows/b_row_reads.h"
#include "internal/app/bll/rows/b_table_data_read.h"
#include "internal/app/model/model/m_keys.h"
#include "internal/app/module/require.h"
#include "json/json.h"
#include "service/util/formatx/formatx.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;
using service::reldb::QueryOption;

namespace {


// Null stands for both a missing key and a value that is not an object, so callers test once. The
// pointer refers into m and lives no longer than it.
const json::Map* MapAt(const json::Map& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : it->second.if_map();
}
const json::Array* ListAt(const json::Map& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : it->second.if_list();
}
// Gives no value when the key is missing, which lets DeviceTimeout move on to its next source.
std::optional<double> NumberAt(const json::Map& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  return it->second.get_number();
}

// A number cut toward zero to a whole number (out-of-range values saturate).
std::int64_t Whole(double d) {
  // Converting a NaN or an out-of-range double to an integer is undefined in C++, so both are
  // dealt with before the cast. The bound 9.2e18 lies a little below 2^63 (about 9.223e18), so
  // values between the two already give the maximum.
  if (std::isnan(d)) return 0;
  d = std::trunc(d);
  if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

// The timeout a device configuration sets: "settings"."network"."timeout",
// else 3 x "settings"."interval" (only with a "network" object); none when
// "settings" or "network" is missing or not an object.
std::optional<std::int64_t> DeviceTimeout(const json::Value* device) {
  // Each step down can end with no value, which tells FindTagByID to ask the next source and
  // handleChildTagMerge to keep the timeout it holds. A device that sets only an interval and has
  // no "network" object therefore counts as setting nothing.
  const json::Map* dev = device ? device->if_map() : nullptr;
  if (!dev) return std::nullopt;
  const json::Map* settings = MapAt(*dev, "settings");
  if (!settings) return std::nullopt;
  const json::Map* network = MapAt(*settings, "network");
  if (!network) return std::nullopt;
  if (auto t = NumberAt(*network, "timeout")) return Whole(*t);
  // The interval sits beside "network", not inside it. It is multiplied before the cut: 2.5 gives
  // 7.5 and then 7, where cutting first would give 6.
  if (auto i = NumberAt(*settings, "interval")) return Whole(3 * *i);
  return std::nullopt;
}

// The "tags" list of a feature part ("device" or "computed"), copied.
json::Array TagsOf(const json::Value* part) {
  // A missing part, a part that is no object and a part without a list all give an empty list, so
  // callers pass the result on untested.
  const json::Map* m = part ? part->if_map() : nullptr;
  if (!m) return {};
  const json::Array* tags = ListAt(*m, "tags");
  return tags ? *tags : json::Array{};
}

// One {"id": key, "name": title} per property marked "metricStore": true.
json::Array MetricStorePoints(const json::Value& schema) {
  // The property key becomes the point id. These points go through MergePoints, so a property
  // whose key is already listed updates that point instead of adding a second one.
  json::Array out;
  const json::Map* s = schema.if_map();
  const json::Map* props = s ? MapAt(*s, "properties") : nullptr;
  if (!props) return out;
  for (const auto& [key, prop] : *props) {
    const json::Map* p = prop.if_map();
    if (!p) continue;
    auto ms = p->find("metricStore");
    // Only a boolean true counts; a text or number under "metricStore" leaves the property out.
    if (ms == p->end() || !ms->second.is_bool() || !*ms->second.if_bool()) continue;
    // A property without a title gets a null name. MergePoints passes over nulls, so such a
    // property leaves the name of a listed point as it was, while a newly appended point carries
    // the null.
    auto title = p->find("title");
    out.push_back(json::Value(json::Map{{"id", json::Value(key)},
                                        {"name", title == p->end() ? json::Value(nullptr) : title->second}}));
  }
  return out;
}

// The list rules of point lists. Add: each object with a text "id" not yet
// listed (nor in skip) is appended, with "timeout" set when one is given.
// Merge: an object whose id is listed copies its non-null, non-empty
// members into the listed point; any other is appended as by Add.
const std::string* PointID(const json::Value& p) {
  // Null means no usable id: not an object, no "id", or an "id" that is not text. Both list rules
  // drop such entries. The returned pointer refers into p.
  const json::Map* m = p.if_map();
  const json::Value* id = m ? (m->count("id") ? &m->at("id") : nullptr) : nullptr;
  return id ? id->if_string() : nullptr;
}
// The search is linear, and the pointer it returns refers into the array, so it must not be used
// after an append, which may move the elements.
json::Value* Listed(json::Array& points, const std::string& id) {
  for (auto& p : points)
    if (const std::string* pid = PointID(p); pid && *pid == id) return &p;
  return nullptr;
}
// The tag has to be an object, as it is dereferenced untested; both callers make sure of that
// through PointID. A given timeout overwrites one the tag carries, while without one the tag's own
// stays.
void Append(json::Array& points, const json::Value& tag, const std::optional<std::int64_t>& timeout) {
  json::Map m = *tag.if_map();
  if (timeout) m["timeout"] = json::Value(*timeout);
  points.push_back(json::Value(std::move(m)));
}
void AddPoints(json::Array& points, const json::Array& tags, std::optional<std::int64_t> timeout,
               const std::vector<std::string>& skip = {}) {
  for (const auto& t : tags) {
    const std::string* id = PointID(t);
    // The search covers points appended earlier in this same loop, so for an id repeated within
    // tags the first entry wins and later ones are dropped whole.
    if (!id || Listed(points, *id) || std::find(skip.begin(), skip.end(), *id) != skip.end()) continue;
    Append(points, t, timeout);
  }
}
void MergePoints(json::Array& points, const json::Array& tags, std::optional<std::int64_t> timeout = std::nullopt) {
  for (const auto& t : tags) {
    const std::string* id = PointID(t);
    if (!id) continue;
    // The pointer is used before anything else is appended, so it still refers to a live element.
    json::Value* listed = Listed(points, *id);
    if (!listed) {
      Append(points, t, timeout);
      continue;
    }
    // The listed point keeps its place in the list, and the timeout argument is not applied to it:
    // its timeout changes only if the tag has a "timeout" member of its own. Merging
    // {"id":"a","name":"","unit":"cm"} into {"id":"a","name":"A","unit":"m"} gives name "A" and
    // unit "cm".
    json::Map merged = *listed->if_map();
    for (const auto& [k, v] : *t.if_map()) {
      // Null and the empty text mean "not set" here. Zero, false and empty lists are values and do
      // replace what is listed.
      if (v.is_null() || (v.is_string() && v.if_string()->empty())) continue;
      merged[k] = v;
    }
    *listed = json::Value(std::move(merged));
  }
}

// The distinct ids of a tag list, first occurrence kept.
std::vector<std::string> DistinctIDs(const std::vector<entitys::Tag>& tags) {
  // The set only answers whether an id was seen; the vector keeps the order of the input.
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& t : tags)
    if (seen.insert(t.ID).second) out.push_back(t.ID);
  return out;
}
// a followed by the members of b it lacks.
std::vector<std::string> Joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  // a is expected to be free of repeats already, as DistinctIDs leaves it; repeats inside b are
  // dropped here. [flow, extra] joined with [flow, temp] gives [flow, extra, temp].
  std::set<std::string> seen(a.begin(), a.end());
  for (const auto& id : b)
    if (seen.insert(id).second) a.push_back(id);
  return a;
}

}  // namespace

// The two "Point" totals count a row's own points joined with those of its definition, the "model"
// totals count definitions alone and the "node" totals count what rows set themselves. The first
// two are therefore not the sum of the others.
json::Map TagPointCount::ToJSON() const {
  return json::Map{{"devPointCounts", json::Value(DevPointCount)},   {"comPointCounts", json::Value(ComPointCount)},
                   {"modelDevCounts", json::Value(ModelDevCounts)}, {"modelComCounts", json::Value(ModelComCounts)},
                   {"nodeDevCounts", json::Value(NodeDevCounts)},   {"nodeComCounts", json::Value(NodeComCounts)}};
}

// Works on the given lists alone, without a store. It first reduces definitions and rows to
// distinct ids, keyed so that a repeated definition or row counts once, and sums up only
// afterwards. Device and computed ids are kept apart throughout, so an id found in both counts in
// both.
errors::Result<TagPointCount> GenerateTagCount(const std::vector<entitys::TableFunctionSchemaStruct>& defs,
                                               const std::vector<entitys::TableFunctionDataSchemaStruct>& rows) {
  struct Lists {
    std::vector<std::string> dev, com;
  };
  std::map<std::string, Lists> model;
  for (const auto& d : defs) {
    Lists l;
    if (d.Device) l.dev = DistinctIDs(d.Device->Tags);
    if (d.Computed) l.com = DistinctIDs(d.Computed->Tags);
    // A later definition with the same id replaces the earlier one entirely; their points are not
    // united.
    model[d.ID] = std::move(l);
  }
  struct RowLists {
    Lists own, joined;
  };
  std::map<std::string, RowLists> nodes;
  for (const auto& r : rows) {
    // Without a table the row can neither be keyed nor matched to a definition.
    if (r.Table.empty()) continue;
    RowLists l;
    if (r.Settings) {
      if (r.Settings->Device) l.own.dev = DistinctIDs(r.Settings->Device->Tags);
      if (r.Settings->Computed) l.own.com = DistinctIDs(r.Settings->Computed->Tags);
    }
    // Starts as a copy of the row's own points, so a row whose table is not among the definitions
    // still counts those in the joined totals.
    l.joined = l.own;
    if (auto m = model.find(r.Table); m != model.end()) {
      l.joined.dev = Joined(l.own.dev, m->second.dev);
      l.joined.com = Joined(l.own.com, m->second.com);
    }
    // Row ids are unique only within a table, hence the table in the key. If a table and id come
    // twice, the later row replaces the earlier.
    nodes[r.Table + "|" + service::util::formatx::InterfaceTypeToString(r.ID)] = std::move(l);
  }
  TagPointCount c;
  // Definitions count once each, however many rows they have and even with none.
  for (const auto& [_, l] : model) {
    c.ModelDevCounts += static_cast<std::int64_t>(l.dev.size());
    c.ModelComCounts += static_cast<std::int64_t>(l.com.size());
  }
  for (const auto& [_, l] : nodes) {
    c.NodeDevCounts += static_cast<std::int64_t>(l.own.dev.size());
    c.NodeComCounts += static_cast<std::int64_t>(l.own.com.size());
    // A point of a definition counts again for each of its rows: a definition with two points and
    // two rows without points of their own adds 4 here, but 2 to ModelDevCounts.
    c.DevPointCount += static_cast<std::int64_t>(l.joined.dev.size());
    c.ComPointCount += static_cast<std::int64_t>(l.joined.com.size());
  }
  return c;
}

// Adds the points of child definitions in the order given. points is taken by value and returned,
// so the caller moves its list in. Points already listed keep their place; skip holds back tags
// only, not points that come from a child's schema.
json::Array RowPoints::handleChildTagMerge(const std::vector<json::Map>& children, json::Array points,
                                           const std::vector<std::string>& skip) {
  // Declared outside the loop on purpose: a child that sets no timeout takes over the one of the
  // child before it. With children setting 30, nothing and an interval of 2.5, the timeouts are
  // 30, 30 and 7, so the order of children matters.
  std::int64_t timeout = kDefaultTagTimeout;
  for (const auto& child : children) {
    auto dev = child.find("device");
    const json::Value* device = dev == child.end() ? nullptr : &dev->second;
    if (auto t = DeviceTimeout(device)) timeout = *t;
    json::Array devTags = TagsOf(device);
    AddPoints(points, devTags, timeout, skip);
    auto com = child.find("computed");
    json::Array comTags = TagsOf(com == child.end() ? nullptr : &com->second);
    // Computed points of children do get the timeout, unlike the computed points of the table
    // itself in FindTagByID.
    AddPoints(points, comTags, timeout, skip);
    auto schema = child.find("schema");
    if (schema == child.end()) continue;
    json::Array stored = MetricStorePoints(schema->second);
    // Merging comes after both tag lists, so a stored property can give its title to a point this
    // child has just added. No timeout is passed, so properties appended here carry none.
    MergePoints(points, stored);
  }
  return points;
}

namespace {

// The device definitions of the project in feature form ("device",
// "computed" decoded).
errors::Result<std::vector<json::Map>> DeviceDefinitions(model::TableSchema& defs, const nb::logger::Context& ctx,
                                                         std::string_view project) {
  // The same projection goes to both reads and to the decoding of the rows.
  const json::Map proj{{"id", json::kOne}, {"device", json::kOne}, {"computed", json::kOne}, {"function", json::kOne}};
  QueryOption q;
  // A definition has several features in one "function" column, so the filter looks for the word
  // inside it instead of comparing the whole value.
  q.Filter["function"] = json::Value(json::Map{{"$regex", json::Value("device")}});
  q.Project = proj;
  // Two reads with the same query: the first finds out which features the matching definitions
  // have, the second reads their columns with a layout built from that.
  auto found = defs.Query(ctx, project, q);
  NB_TRY(found);
  if (found->second.empty()) return std::vector<json::Map>{};
  auto features = model::TableSchema::FeatureUnion(found->second);
  NB_TRY(features);
  entitys::TableSchema layout;
  // Set to an empty list first, because the loop below writes through the optional. Features other
  // than these two stay out of the layout.
  layout.Function = std::vector<std::string>{};
  for (const auto& f : *features)
    if (f == "device" || f == "computed") layout.Function->push_back(f);
  auto rows = defs.QueryDynamic(ctx, project, q, layout);
  NB_TRY(rows);
  for (auto& row : rows->second)
    NB_TRY(model::DecodeDefinitionRow(row, &proj, true));
  return std::move(rows->second);
}

}  // namespace

namespace {

// Definitions matching the filter, each with the named features decoded
// (features no definition has are left out of the read).
errors::Result<std::vector<json::Map>> DefinitionsWith(model::TableSchema& defs, const nb::logger::Context& ctx,
                                                       std::string_view project, const json::Map& filter,
                                                       const std::vector<std::string>& features, json::Map proj) {
  // Added whatever the caller projects, since FeatureUnion works on the definitions that this
  // projection reads.
  proj["id"] = json::kOne;
  proj["function"] = json::kOne;
  QueryOption q;
  q.Filter = filter;
  q.Project = proj;
  auto found = defs.Query(ctx, project, q);
  NB_TRY(found);
  // Nothing matched, so there is no feature layout to build and the second read is spared.
  if (found->second.empty()) return std::vector<json::Map>{};
  auto have = model::TableSchema::FeatureUnion(found->second);
  NB_TRY(have);
  entitys::TableSchema layout;
  // The layout holds the overlap of the features asked for and those found. Asking for "device"
  // and "computed" when the definitions have only "device" leaves "computed" out of the second
  // read.
  layout.Function = std::vector<std::string>{};
  for (const auto& f : *have)
    if (std::find(features.begin(), features.end(), f) != features.end()) layout.Function->push_back(f);
  auto rows = defs.QueryDynamic(ctx, project, q, layout);
  NB_TRY(rows);
  for (auto& row : rows->second)
    NB_TRY(model::DecodeDefinitionRow(row, &proj, true));
  return std::move(rows->second);
}

// The one definition of id with the features; none stored: nullopt.
errors::Result<std::optional<json::Map>> DefinitionWith(model::TableSchema& defs, const nb::logger::Context& ctx,
                                                        std::string_view project, const std::string& id,
                                                        const std::vector<std::string>& features, json::Map proj) {
  // An id that is not stored is a normal outcome, kept apart from a failed read: the result is
  // then a success holding nullopt.
  auto list = DefinitionsWith(defs, ctx, project, json::Map{{"id", json::Value(id)}}, features, std::move(proj));
  NB_TRY(list);
  if (list->empty()) return std::optional<json::Map>{};
  return std::optional<json::Map>(std::move(list->front()));
}

using json::Member;
// Accepts a null map and answers null, so lookups can be chained through parts that a row or
// definition may lack without a test at each step.
const json::Value* Member(const json::Map* m, std::string_view key) { return m ? Member(*m, key) : nullptr; }

// The object lists of part[key] (deep copies of the objects only).
json::Array ObjectsAt(const json::Value* part, std::string_view key) {
  // Entries that are not objects are dropped, so callers may dereference if_map() on each element.
  // As the result is a copy, they can also add members without touching the row or definition
  // read.
  json::Array out;
  const json::Map* m = part ? part->if_map() : nullptr;
  const json::Array* list = m ? ListAt(*m, key) : nullptr;
  if (!list) return out;
  for (const auto& v : *list)
    if (v.is_map_kind()) out.push_back(v);
  return out;
}

}  // namespace

// Fails on a missing Reads, TableSchemaModel or TableDataModel, because the methods dereference
// these untested. Names is not checked: FindQueryCommandsByID works without it and then leaves
// table and row names out of the titles.
errors::Result<std::shared_ptr<RowPoints>> RowPoints::New(Deps deps) {
  NB_TRY(module::Check("bll::RowPoints", {module::Required("Reads", deps.Reads),
                                          module::Required("TableSchemaModel", deps.TableSchemaModel),
                                          module::Required("TableDataModel", deps.TableDataModel)}));
  return std::shared_ptr<RowPoints>(new RowPoints(std::move(deps)));
}

// Builds the list from the definition's points, then stored properties, then child tables, and
// last the row's own points, which override what is listed. The row is read as the root user, so
// c's view plays no part here; FindQueryTagByID and FindQueryTagByIDs ask ViewableRows first, and
// a new caller has to do the same.
errors::Result<json::Array> RowPoints::FindTagByID(const Caller& c, const std::string& tableId,
                                                   const json::Value& rowId, const QueryOption& query) {
  const nb::logger::Context& ctx = c.Ctx;
  std::string_view project = c.ProjectID;
  QueryOption q;
  // The query is taken over only when it has a filter; otherwise its other settings are dropped
  // too. In both cases "id" is set last, so a filter of {"name":"one","id":"p2"} asked for row p1
  // looks for name "one" and id p1.
  if (!query.Filter.empty()) {
    q = query;
    q.Filter["id"] = rowId;
  } else {
    q.Filter["id"] = rowId;
  }
  // Replaces any projection of the caller, as the code below needs exactly these parts; they are
  // then read from under "_settings".
  q.Project = json::Map{{"device", json::kOne}, {"computed", json::kOne}};
  entity::InputParam in;
  in.ProjectID = std::string(project);
  in.UserID = d_.RootUserName;
  in.TableId = tableId;
  in.SetQuery(std::move(q));
  Caller root{.Ctx = ctx, .ProjectID = std::string(project), .UserID = d_.RootUserName};
  auto rows = d_.Reads->Query(root, std::move(in));
  NB_TRY(rows);
  // No matching row means no points at all, even when the definition has some.
  if (rows->second.empty()) return json::Array{};
  const json::Map& row = rows->second.front();
  const json::Value* settingsV = Member(row, "_settings");
  const json::Map* settings = settingsV ? settingsV->if_map() : nullptr;

  auto def = DefinitionWith(*d_.TableSchemaModel, ctx, project, tableId, {"device", "computed"},
                            json::Map{{"device", json::kOne}, {"computed", json::kOne}, {"schema", json::kOne}});
  NB_TRY(def);
  // Stays null when no definition is stored. The Member overload for pointers lets the steps below
  // run through, and only the row's own points remain.
  const json::Map* d = *def ? &**def : nullptr;

  // The row's timeout wins over the definition's, and the default applies when neither sets one. A
  // row with {"interval":5} but no "network" sets none, so a definition timeout of 40 is used.
  std::int64_t timeout = kDefaultTagTimeout;
  if (auto t = DeviceTimeout(Member(settings, "device")))
    timeout = *t;
  else if (auto dt = DeviceTimeout(Member(d, "device")))
    timeout = *dt;

  json::Array points;
  const std::vector<std::string> none;
  json::Array defDevice = TagsOf(Member(d, "device"));
  // The definition's device points get the timeout chosen above, which may be the row's, not
  // necessarily the definition's own.
  AddPoints(points, defDevice, timeout);
  json::Array defComputed = TagsOf(Member(d, "computed"));
  // Computed points get no timeout. One whose id is already a device point is dropped, so the
  // device point stands.
  AddPoints(points, defComputed, std::nullopt);
  if (const json::Value* schema = Member(d, "schema")) {
    json::Array stored = MetricStorePoints(*schema);
    MergePoints(points, stored);
  }
  const json::Value* computed = Member(d, "computed");
  const json::Map* cm = computed ? computed->if_map() : nullptr;
  const json::Value* autoV = Member(cm, "auto");
  // Child tables are drawn in only when "auto" is a boolean true.
  if (autoV && autoV->if_bool() && *autoV->if_bool()) {
    auto children = d_.TableSchemaModel->GetChildDataTable(ctx, project, tableId);
    if (!children) return errors::Err(errors::Wrap400Err(children.error(), kCodeChildTables));
    // The merge starts from the default timeout and not from the one chosen above, so the row's
    // setting does not reach points of child tables.
    points = handleChildTagMerge(*children, std::move(points), none);
  }
  json::Array ownDevice = TagsOf(Member(settings, "device"));
  // Comes after the other sources so that the row's values win. An overridden point keeps its
  // place and the timeout it was listed with; points only the row has are appended with the
  // timeout.
  MergePoints(points, ownDevice, timeout);
  json::Array ownComputed = TagsOf(Member(settings, "computed"));
  MergePoints(points, ownComputed);
  return points;
}

// Returns the viewable ids as text, so callers must convert an id with InterfaceTypeToString
// before looking it up. An empty set is an answer, not an error.
errors::Result<std::set<std::string>> RowReads::ViewableRows(const Caller& c, const std::string& tableId,
                                                              const json::Array& rowIds) {
  std::set<std::string> out;
  // Gives back the ids as asked without looking them up, so an unknown id can be in the result.
  // The later row read then finds nothing for it.
  auto all = [&] {
    for (const auto& id : rowIds) out.insert(service::util::formatx::InterfaceTypeToString(id));
    return out;
  };
  if (rowIds.empty()) return out;
  if (c.RequestType == "service") return all();
  auto narrowed = d_.Context->Narrowed(c);
  NB_TRY(narrowed);
  // A caller whose view is not narrowed sees the rows asked for, which spares the definition and
  // row reads.
  if (!*narrowed) return all();
  auto def = read::CheckedDefinition(*d_.TableSchemaModel, c.Ctx, c.ProjectID, tableId);
  NB_TRY(def);
  if (def->DataSource && !def->DataSource->Get.empty()) {
    // rows of a data interface are not stored here: the scope decides
    for (const auto& id : rowIds) {
      auto held = ScopeHolds(c, def->ID, id);
      NB_TRY(held);
      if (*held) out.insert(service::util::formatx::InterfaceTypeToString(id));
    }
    return out;
  }
  // the rows the single-row read would answer: his view narrowing of them
  QueryOption q;
  // One read covers all ids, and the narrowing is added to this same filter; only the ids are
  // fetched.
  q.Filter["id"] = json::Value::Object({{"$in", json::Value::List(rowIds)}});
  q.Project["id"] = json::kOne;
  auto seen = d_.Context->NarrowRowFilter(c, *def, "view", q);
  NB_TRY(seen);
  // The narrowing may already settle that nothing is visible, and the row read is then skipped.
  if (!*seen) return out;
  auto rows = d_.TableDataModel->Query(c.Ctx, c.ProjectID, tableId, q, {}, *def);
  NB_TRY(rows);
  // Holds the ids in the text form of the result, so the rows found can be compared with them
  // exactly.
  std::set<std::string> asked;
  for (const auto& id : rowIds) asked.insert(service::util::formatx::InterfaceTypeToString(id));
  // ids are exact: a dialect that compares them without case finds others
  for (const auto& row : rows->second)
    if (const json::Value* id = Member(row, "id"))
      if (std::string text = service::util::formatx::InterfaceTypeToString(*id); asked.count(text)) out.insert(text);
  return out;
}

errors::Result<std::pair<std::int64_t, json::Array>> RowPoints::FindQueryTagByID(const Caller& c,
                                                                                 const std::string& tableId,
                                                                                 const json::Value& rowId,
                                                                                 const QueryOption& query) {
  // a row the caller may not see has no points, as an unknown one
  auto viewable = d_.Reads->ViewableRows(c, tableId, json::Array{rowId});
  NB_TRY(viewable);
  if (viewable->empty()) return std::make_pair(std::int64_t{0}, json::Array{});
  auto points = FindTagByID(c, tableId, rowId, query);
  NB_TRY(points);
  // Taken before the list is moved into the result; it is the length of that list.
  auto n = static_cast<std::int64_t>(points->size());
  return std::make_pair(n, std::move(*points));
}

// Every id asked for gets an entry, with an empty list when the row is hidden or unknown, so the
// result does not tell these two apart. The first failing row ends the whole call with its error.
errors::Result<std::map<std::string, json::Array>> RowPoints::FindQueryTagByIDs(const Caller& c,
                                                                                const std::string& tableId,
                                                                                const json::Array& rowIds) {
  auto viewable = d_.Reads->ViewableRows(c, tableId, rowIds);
  NB_TRY(viewable);
  std::map<std::string, json::Array> out;
  for (const auto& id : rowIds) {
    std::string text = service::util::formatx::InterfaceTypeToString(id);
    if (!viewable->count(text)) {
      out[text] = json::Array{};
      continue;
    }
    // Each viewable row is read on its own, together with its definition, so the cost grows with
    // the number of ids.
    auto points = FindTagByID(c, tableId, id, QueryOption{});
    NB_TRY(points);
    out[text] = std::move(*points);
  }
  return out;
}

// Collects commands in a fixed order: the row's own, its definition's, then for each child table
// those of the first row found and of that table's definition. A second pass gives each an id and
// a title, once the owner ids are in place.
errors::Result<json::Array> RowPoints::FindQueryCommandsByID(const Caller& c, const std::string& tableId,
                                                             const json::Value& rowId) {
  const nb::logger::Context& ctx = c.Ctx;
  std::string_view project = c.ProjectID;
  const std::string& userId = c.UserID;
  const Caller& caller = c;
  auto viewable = d_.Reads->ViewableRows(c, tableId, json::Array{rowId});
  NB_TRY(viewable);
  if (viewable->empty()) return json::Array{};
  // Reads with the caller's own identity, unlike FindTagByID, so child rows are subject to his
  // view as well. ids is a single id for the row and a list for child rows.
  auto rowsOf = [&](const std::string& table, json::Value ids, json::Map proj) -> errors::Result<CountRows> {
    entity::InputParam in;
    in.ProjectID = std::string(project);
    in.UserID = userId;
    in.TableId = table;
    QueryOption q;
    q.Filter["id"] = std::move(ids);
    q.Project = std::move(proj);
    in.SetQuery(std::move(q));
    return d_.Reads->Query(caller, std::move(in));
  };
  auto rows = rowsOf(tableId, rowId, json::Map{{"id", json::kOne}, {"device", json::kOne}, {"computed", json::kOne}});
  NB_TRY(rows);
  if (rows->second.empty()) return json::Array{};
  const json::Map& row = rows->second.front();

  json::Array commands;
  // With an owner, each copied command is stamped with that row's id, replacing a "tableDataId" it
  // may carry. A null owner leaves the command as configured.
  auto take = [&commands](const json::Value* device, const json::Value* owner) {
    for (auto& c : ObjectsAt(device, "commands")) {
      json::Map m = *c.if_map();
      if (owner) m["tableDataId"] = *owner;
      commands.push_back(json::Value(std::move(m)));
    }
  };
  auto deviceOf = [](const json::Map& r) { return Member(Member(r, "_settings") ? Member(r, "_settings")->if_map() : nullptr, "device"); };
  take(deviceOf(row), &rowId);

  auto def = DefinitionWith(*d_.TableSchemaModel, ctx, project, tableId, {"device"}, json::Map{{"device", json::kOne}});
  NB_TRY(def);
  // The definition's commands get no owner here, so their ids have no row part unless the command
  // itself names a row.
  if (*def) take(Member(**def, "device"), nullptr);

  auto links = d_.TableDataModel->QueryChildTableData(ctx, project, tableId, json::Array{rowId});
  NB_TRY(links);
  // Groups the links so that each child table is read once. The map is sorted, so child tables
  // follow one another in the order of their ids, while row ids keep the link order.
  std::map<std::string, json::Array> byTable;
  for (const auto& l : *links) byTable[l.TableId].push_back(json::Value(l.TableDataId));
  for (auto& [child, ids] : byTable) {
    auto found = rowsOf(child, json::Value(std::move(ids)), json::Map{{"id", json::kOne}, {"device", json::kOne}});
    NB_TRY(found);
    if (found->second.empty()) continue;
    // Only the first row returned speaks for its table; commands of the other linked rows are not
    // taken.
    const json::Map& first = found->second.front();
    const json::Value* id = Member(first, "id");
    const std::string* idText = id ? id->if_string() : nullptr;
    // An empty id would leave the commands without a usable owner, so the call fails. A missing id
    // does not fail: the owner is then null and adds nothing to the command ids.
    if (idText && idText->empty()) return errors::Err(errors::New400Response(kCodeChildDevice, kMsgChildDevice));
    json::Value owner = id ? *id : json::Value(nullptr);
    take(deviceOf(first), &owner);
    auto childDef = DefinitionWith(*d_.TableSchemaModel, ctx, project, child, {"device"}, json::Map{{"device", json::kOne}});
    NB_TRY(childDef);
    // The child definition's commands are stamped with that first row too, unlike those of the
    // parent's definition.
    if (*childDef) take(Member(**childDef, "device"), &owner);
  }

  // The id joins name, table, row and type, the title joins table name, row name, type and name.
  // Name "start" and type "write" in table P and row r give the id "start-P-r-write" and, with
  // cached names, the title "Pumps-Pump 1-write-start".
  for (auto& c : commands) {
    json::Map m = *c.if_map();
    const json::Value* nameV = Member(m, "name");
    std::string name = nameV && nameV->if_string() ? *nameV->if_string() : "";
    // The id starts with the name even when that is empty, so a nameless command in table P and
    // row r gets "-P-r". Members that are not text add nothing.
    std::string id = name, tableName, rowName, type;
    if (const json::Value* t = Member(m, "tableId"); t && t->if_string()) {
      id += "-" + *t->if_string();
      tableName = d_.Names ? d_.Names->CachedName(ctx, *t->if_string()) : "";
    }
    if (const json::Value* t = Member(m, "tableDataId"); t && t->if_string()) {
      id += "-" + *t->if_string();
      rowName = d_.Names ? d_.Names->CachedName(ctx, *t->if_string()) : "";
    }
    if (const json::Value* t = Member(m, "type"); t && t->if_string()) {
      type = *t->if_string();
      id += "-" + type;
    }
    std::string title;
    // Empty parts are left out together with their dash, so a name missing from the cache shortens
    // the title and leaves no gap.
    for (const std::string* part : {&tableName, &rowName, &type, &name})
      if (!part->empty()) title += (title.empty() ? "" : "-") + *part;
    m["id"] = json::Value(id);
    m["title"] = json::Value(title);
    c = json::Value(std::move(m));
  }
  return commands;
}

// Counts for the whole project: the rows are read as the root user, so the result does not depend
// on what c may see.
errors::Result<TagPointCount> RowReads::GetTagCountInfo(const Caller& c) {
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  auto maps = DeviceDefinitions(*d_.TableSchemaModel, ctx, project);
  NB_TRY(maps);
  std::vector<entitys::TableFunctionSchemaStruct> defs;
  for (const auto& m : *maps) {
    entitys::TableFunctionSchemaStruct d;
    NB_TRY(json::Read(json::Value(m), d));
    defs.push_back(std::move(d));
  }
  std::vector<entitys::TableFunctionDataSchemaStruct> all;
  Caller root{.Ctx = ctx, .ProjectID = std::string(project), .UserID = d_.RootUserName};
  // One read for each device table, all rows gathered into a single list. GenerateTagCount needs
  // them together with the definitions to join the two.
  for (const auto& d : defs) {
    entity::InputParam in;
    in.ProjectID = std::string(project);
    in.UserID = d_.RootUserName;
    in.TableId = d.ID;
    QueryOption q;
    // Only the two settings parts that carry points are asked for.
    q.Project = json::Map{{"_settings.device", json::kOne}, {"_settings.computed", json::kOne}};
    in.SetQuery(std::move(q));
    auto rows = Query(root, std::move(in));
    NB_TRY(rows);
    for (auto& row : rows->second) {
      entitys::TableFunctionDataSchemaStruct r;
      NB_TRY(json::Read(json::Value(std::move(row)), r));
      all.push_back(std::move(r));
    }
  }
  return GenerateTagCount(defs, all);
}

}  // namespace nb::internal::app::bll
