/*
 * Serves a project's table definitions: reads narrowed to what the caller may see, the tags,
 * commands and device statistics derived from them, and the writes. A write decodes the request
 * document into typed views for checks and migrations, while the stored row is built from the
 * document, so a change made to one often has to be made to the other. Title and id checks run
 * under a hold on the project's names that lasts until the definition is stored. Writes then drop
 * the cached copy and log the change, and the log entry feeds flows that run in the background.
 */
#include "internal/app/bll/definitions/b_table_schema.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

#include "apiclient/client/client.h"
#include "apiclient/metadata/metadata.h"
#include "internal/app/bll/b_role.h"
#include "internal/app/bll/rows/b_row_context.h"
#include "internal/app/executor/executor.h"
#include "internal/app/bll/logs/b_log_writer.h"
#include "internal/app/model/model/m_keys.h"
#include "internal/app/model/model/m_role.h"
#include "internal/app/model/model/definitions/m_table_layout.h"
#include "internal/app/model/model/definitions/m_table_schema.h"
#include "internal/app/module/require.h"
#include "internal/pkg/ctag/ctag.h"
#include "json/json.h"
#include "logger/logger.h"
#include "pkg/utils/check.h"
#include "service/entitys/log.h"
#include "service/entitys/user.h"
#include "service/mq/mq.h"
#include "service/util/formatx/formatx.h"
#include "service/util/timex/timex.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;
using service::reldb::QueryOption;

namespace {

template <class T>
errors::Result<json::Value> ToObject(const T& v) {
  return json::ToValue(v);
}

// Null, {} and [] count as empty; an empty string, 0 and false do not.
bool Empty(const json::Value& v) { return v.is_null() || ((v.is_map_kind() || v.is_list_kind()) && v.empty()); }

// A definition without a feature list has no feature.
bool HasFeature(const entitys::TableSchema& def, std::string_view name) {
  return def.Function && std::find(def.Function->begin(), def.Function->end(), name) != def.Function->end();
}

void SetField(std::string* field, const char* name) {
  if (field) *field = name;
}

// A whole definition (create, replace) without a feature list has the empty
// one: the stored list reads back the same whichever write made it.
void DefaultFeatureList(json::Map& doc) {
  // An explicit null is treated like a missing list. This runs before the document is decoded, so
  // the typed view sees the list as well.
  if (auto f = doc.find("function"); f == doc.end() || f->second.is_null()) doc["function"] = json::Value::List();
}

}  // namespace

// Brings "creator" and "catalog" of the document into their id form, in place.
errors::Result<void> TableSchema::addFormatedList(json::Map& doc) {
  json::Value v(std::move(doc));
  // The document was moved into v for the formatting call. It has to be moved back on success and
  // on failure alike, or the caller would go on with a moved-from map.
  auto restore = [&] { doc = std::move(*v.if_map()); };
  for (const char* key : {"creator", "catalog"}) {
    if (auto r = service::util::formatx::FormatObjectToIDListMap(v, key, "id"); !r) {
      restore();
      return r;
    }
  }
  restore();
  return {};
}

errors::Result<void> TableSchema::ChangeTableStructStruct(const Caller& c, const entitys::TableSchema& def) {
  const std::string_view project = c.ProjectID;
  return d_.TableModel->ChangeDefinitionStruct(project, def);
}

errors::Result<service::reldb::DynRow> TableSchema::GetTableStruct(json::Map& doc, const entitys::TableSchema& def) {
  return model::FillDefinitionRow(doc, def);
}

errors::Result<std::map<std::string, std::vector<entitys::TableDeviceComputedStruct>>>
TableSchema::GetTableRelationsTag(const Caller& c, const std::string& id) {
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  return d_.TableModel->GetTableRelationsByDBTag(ctx, project, id);
}

void TableSchema::invalidate(const Caller& c, const std::string& id) {
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  // A failure to clear the cache goes to the logger and not to the caller: the write around it
  // must not fail for the sake of a cached copy.
  if (d_.Keys) logger::Dropped(ctx, d_.Keys->DropTable(ctx, project, id), "表定义缓存的清除");
}

void TableSchema::publish(const Ctx& ctx, const std::vector<std::string>& topic, const std::string& payload) {
  if (!d_.MQ) return;
  // The message is sent on a best effort basis. Callers publish after the definition is stored, so
  // an error is logged and the write still succeeds.
  if (auto r = d_.MQ->Publish(ctx, topic, payload); !r)
    logger::WithContext(ctx).Errorf("发布消息错误, %s", r.error().Error());
}

// Decides whether the caller may write the table. The tests run from cheap to costly: root user,
// creator, administrator, then the ids granted to the user; the first that holds ends the check,
// and ErrNoPerm is the answer when none does.
errors::Result<void> TableSchema::checkVisible(const Caller& c,
                                               const std::string& id, const std::string& creatorId) {
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  const std::string& userId = c.UserID;
  // An unset root name is tested first, since it would otherwise equal the empty user id of a
  // caller without one.
  if (!d_.RootUserName.empty() && userId == d_.RootUserName) return {};
  if (!creatorId.empty() && creatorId == userId) return {};
  // A project without user records has no such user: nothing is granted.
  auto absent = [](const errors::ResponseError& e) { return e.Code == errors::kCodeNotFound; };
  auto admin = d_.RoleModel->AdminRoleCheck(ctx, project, userId);
  // Not found means there is no such user, which leaves the check going on without administrator
  // rights. Other errors end it, so that a store that cannot be read is not taken for a refusal.
  if (!admin && !absent(admin.error())) return errors::Err(admin.error());
  if (admin && *admin) return {};
  // The info stays an empty map when the user is unknown, and the granted ids are then worked out
  // without any user details.
  json::Map info;
  if (d_.Context) {
    auto got = d_.Context->GetCurrentUserInfo(c);
    if (!got && !absent(got.error())) return errors::Err(got.error());
    if (got) info = std::move(*got);
  }
  auto ids = d_.TableModel->GetFilterIDs(ctx, project, userId, info);
  NB_TRY(ids);
  if (std::find(ids->begin(), ids->end(), id) != ids->end()) return {};
  return errors::Err(errors::ErrNoPerm);
}

// Tells whether the caller is exempt from visibility filtering. With rootCounts the root user is
// exempt by name; without it he must pass the administrator check like others. CanSee passes true
// and filterPermission false.
errors::Result<bool> TableSchema::seesAll(const Caller& c,
                                          bool rootCounts) {
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  const std::string& userId = c.UserID;
  if (rootCounts && !d_.RootUserName.empty() && userId == d_.RootUserName) return true;
  auto admin = d_.RoleModel->AdminRoleCheck(ctx, project, userId);
  if (!admin) {
    // An unknown user is simply no administrator; other errors are passed on.
    if (admin.error().Code == errors::kCodeNotFound) return false;
    return errors::Err(admin.error());
  }
  return *admin;
}

errors::Result<json::Map> TableSchema::permissionContext(const Caller& c) {
  auto got = d_.Context->GetCurrentUserInfo(c);
  if (!got) {
    // No user record means no grants, which the callers read from an empty map.
    if (got.error().Code == errors::kCodeNotFound) return json::Map{};
    return errors::Err(got.error());
  }
  return std::move(*got);
}

// Narrows the query to the tables the caller may see. The result true means that nothing can be
// visible, so the caller answers with an empty list without asking the store; false means the
// query is ready to run, narrowed or, for an administrator, as it was.
errors::Result<bool> TableSchema::filterPermission(const Caller& c, QueryOption& query) {
  const std::string& userId = c.UserID;
  // The listings narrow the root user like anyone the administrator check
  // does not name.
  auto all = seesAll(c, false);
  NB_TRY(all);
  if (*all) return false;
  auto info = permissionContext(c);
  if (!info) return errors::Err(errors::Wrap400Err(info.error(), kCodePermissionContext));
  // The caller's own tables and the granted ones, as conditions the
  // indexes serve rather than a list of every visible id.
  json::Array granted;
  if (auto it = info->find("tableFilterPermission"); it != info->end() && it->second.is_list_kind())
    for (const auto& id : service::util::formatx::InterfaceListToStringList(*it->second.if_list()))
      granted.emplace_back(id);
  // (an empty user id owns nothing)
  if (userId.empty() && granted.empty()) return true;
  json::Value own(json::Map{{"creator", json::Value(userId)}});
  json::Value grants(json::Map{{"id", json::Value::List(std::move(granted))}});
  // With user u1 and the grants t1 and t2 this is {"$or": [{"creator": "u1"}, {"id": ["t1",
  // "t2"]}]}; without grants it is the creator condition alone, and without a user id the grants
  // alone. The list of ids has been moved into grants by now, so its emptiness must be asked there
  // and not of granted.
  json::Value visible = userId.empty()                    ? grants
                        : grants.find("id")->if_list()->empty() ? own
                                                              : json::Value(json::Map{{"$or", json::Value::List({own, grants})}});
  if (query.Filter.empty()) {
    query.Filter = std::move(*visible.if_map());
  } else {
    // Both filters are kept whole under "$and". Merging their keys into one map would let a
    // caller's own "id", "creator" or "$or" collide with the visibility condition.
    json::Value given(std::move(query.Filter));
    query.Filter = json::Map{{"$and", json::Value::List({std::move(given), std::move(visible)})}};
  }
  return false;
}

std::vector<entitys::RuleDetailOutput> TableSchema::globalRules(const Caller& c) {
  return GlobalRules(d_.QueryRule, c);
}

// Lists the definitions visible to the caller, with the warning service's global rules merged in.
// The filter is rewritten, then narrowed, and only then is the page read, because the features of
// the tables on the page determine which columns the dynamic read has to know.
errors::Result<std::pair<std::int64_t, std::vector<json::Map>>> TableSchema::Query(const Caller& c,
                                                                                   QueryOption query) {
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  using Out = std::pair<std::int64_t, std::vector<json::Map>>;
  // The caller's own filter is put in the store's words before his
  // visibility joins it: every caller gets the answer root gets on the
  // same tables, refusals included.
  NB_TRY(RewriteDefinitionFilter(query.Filter));
  auto none = filterPermission(c, query);
  NB_TRY(none);
  if (*none) return Out{0, {}};

  // The output projection holds the columns asked for plus id and title. The read below also
  // fetches "function", while the row decoder gets the projection without it.
  json::Map output = query.Project;
  output["id"] = json::Value(1);
  output["title"] = json::Value(1);
  // the page's features decide the answer's layout
  auto features = d_.TableModel->PageFeatures(ctx, project, query);
  NB_TRY(features);
  entitys::TableSchema layout;
  layout.Function = std::move(*features);
  QueryOption dyn = query;
  dyn.Project = output;
  dyn.Project["function"] = json::Value(1);
  auto rows = d_.TableModel->QueryDynamic(ctx, project, std::move(dyn), layout);
  NB_TRY(rows);
  // The ids on this page, against which the range tags of the rules are matched below.
  std::set<std::string> listed;
  for (auto& row : rows->second) {
    NB_TRY(model::DecodeDefinitionRow(row, &output, true));
    row.erase("statusList");
    if (auto it = row.find("id"); it != row.end() && it->second.is_string()) listed.insert(*it->second.if_string());
  }
  // One rule fetch per listing; a rule is kept once per range tag naming a
  // listed table.
  std::vector<entitys::RuleDetailOutput> kept;
  // An empty page skips the call to the warning service.
  if (!rows->second.empty())
    for (const auto& rule : globalRules(c)) {
      if (rule.Range.Type != "table") continue;
      // There is no break after a match: a rule whose tags name the listed tables t1 and t2 is
      // kept twice.
      for (const auto& tag : rule.Range.Tags)
        if (listed.contains(tag.Table.ID)) kept.push_back(rule);
    }
  for (auto& row : rows->second) MergeGlobalRules(row, kept, nullptr);
  return Out{rows->first, std::move(rows->second)};
}

// Answers for one table what filterPermission does for a listing, but counts the root user as
// seeing all. For root and administrators the answer is true without looking whether the table
// exists, so Get has to test that itself.
errors::Result<bool> TableSchema::CanSee(const Caller& c, const std::string& id) {
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  const std::string& userId = c.UserID;
  auto all = seesAll(c, true);
  NB_TRY(all);
  if (*all) return true;
  auto info = permissionContext(c);
  NB_TRY(info);
  QueryOption own;
  // Id and creator in one count tell existence and ownership together.
  own.Filter = json::Map{{"id", json::Value(id)}, {"creator", json::Value(userId)}};
  auto n = d_.TableModel->Count(ctx, project, own);
  NB_TRY(n);
  if (*n == 0) {
    std::vector<std::string> granted;
    if (auto it = info->find("tableFilterPermission"); it != info->end() && it->second.is_list_kind())
      granted = service::util::formatx::InterfaceListToStringList(*it->second.if_list());
    // A grant may name a table that is no longer there, so a granted id counts as visible only
    // after a second count finds the row.
    if (std::find(granted.begin(), granted.end(), id) != granted.end()) {
      QueryOption any;
      any.Filter = json::Map{{"id", json::Value(id)}};
      n = d_.TableModel->Count(ctx, project, any);
      NB_TRY(n);
    }
  }
  return *n > 0;
}

// Reads one definition with its dynamic members and global rules. A table the caller may not see
// and one that does not exist both give an empty map without an error, so the answer does not tell
// the two apart.
errors::Result<json::Map> TableSchema::Get(const Caller& c, const std::string& id) {
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  auto visible = CanSee(c, id);
  NB_TRY(visible);
  if (!*visible) return json::Map{};
  // The fixed row comes first because its feature list is needed to lay out the dynamic read that
  // follows.
  auto row = d_.TableModel->Get(ctx, project, id);
  NB_TRY(row);
  entitys::TableSchema def;
  NB_TRY(def.FromEntity(&*row));
  // Reached with an unknown id by callers CanSee lets through without a lookup.
  if (row->ID.empty()) return json::Map{};
  auto m = d_.TableModel->GetDynamic(ctx, project, id, def);
  NB_TRY(m);
  NB_TRY(model::DecodeDefinitionRow(*m, nullptr, true));
  MergeGlobalRules(*m, globalRules(c), &id);
  return std::move(*m);
}

// Loads the definitions for a list of ids in one query. The result comes in the store's order and
// not in that of ids, and an id without a row has no entry, so the two lists must not be matched
// by position.
errors::Result<std::vector<entitys::TableSchema>> TableSchema::definitionsOf(const Caller& c,
                                                                           const std::vector<std::string>& ids) {
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  std::vector<entitys::TableSchema> out;
  // Without ids there is nothing to load and the store is not asked.
  if (ids.empty()) return out;
  json::Array list;
  for (const auto& id : ids) list.emplace_back(id);
  QueryOption q;
  q.Filter["id"] = json::Value::List(std::move(list));
  auto defs = d_.TableModel->Query(ctx, project, q);
  NB_TRY(defs);
  for (const auto& t : defs->second) {
    entitys::TableSchema s;
    NB_TRY(s.FromEntity(&t));
    out.push_back(std::move(s));
  }
  return out;
}

errors::Result<std::vector<entitys::TableSchema>> TableSchema::GetChildTable(const Caller& c,
                                                                             const std::string& id) {
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  auto ids = d_.TableModel->GetChildTable(ctx, project, id);
  NB_TRY(ids);
  return definitionsOf(c, *ids);
}

errors::Result<std::vector<entitys::TableSchema>> TableSchema::GetParentTable(const Caller& c,
                                                                              const std::string& id) {
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  auto ids = d_.TableModel->GetParentTable(ctx, project, id);
  NB_TRY(ids);
  return definitionsOf(c, *ids);
}

errors::Result<json::Map> TableSchema::GetTableRelations(const Caller& c,
                                                         const std::string& id, const std::string& mode) {
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  return d_.TableModel->GetTableRelationsByDB(ctx, project, id, mode);
}

namespace {

// Follows the keys down nested maps and gives null as soon as a step is missing or is not a map.
// The pointer leads into v, so v must outlive it and must not be changed while it is used.
const json::Value* Member(const json::Value& v, std::initializer_list<const char*> path) {
  const json::Value* cur = &v;
  for (const char* k : path) {
    if (!cur->is_map_kind()) return nullptr;
    cur = cur->find(k);
    if (!cur) return nullptr;
  }
  return cur;
}

// Whole seconds of a number, truncated towards zero.
std::optional<std::int64_t> Seconds(const json::Value* v, double factor = 1) {
  if (!v || !v->is_number()) return std::nullopt;
  auto d = v->get_number();
  if (!d) return std::nullopt;
  // The factor is applied before the fraction is cut off: an interval of 2.5 with factor 3 gives
  // 7.5 and so 7, not 6.
  return static_cast<std::int64_t>(*d * factor);
}

// 600, or network.timeout, or three intervals, as the device settings say.
std::int64_t EffectiveTimeout(const json::Value& device) {
  const json::Value* settings = Member(device, {"settings"});
  if (!settings || !settings->is_map_kind()) return 600;
  const json::Value* network = settings->find("network");
  // The interval is looked at only when there is a network map. {"network": {}, "interval": 20}
  // gives 60, {"network": {"timeout": 5}, "interval": 20} gives 5, and {"interval": 20} alone
  // gives 600.
  if (!network || !network->is_map_kind()) return 600;
  if (auto t = Seconds(network->find("timeout"))) return *t;
  if (auto t = Seconds(settings->find("interval"), 3)) return *t;
  return 600;
}

// Missing values and values of another type read as "", so a caller that must tell them from an
// empty text has to test the value itself.
std::string TextOf(const json::Value* v) { return v && v->is_string() ? *v->if_string() : std::string(); }

}  // namespace

// Appends the data points of one definition to order and returns whether its computed settings ask
// for the child tables too. The first holder of an id wins: device tags come before computed tags,
// and those before schema properties. FindTagByID shares seen across calls, so a table's own tags
// also win over those of its children.
bool TableSchema::collectTags(const json::Map& defMap, std::vector<json::Value>& order, std::set<std::string>& seen) {
  json::Value def(defMap);
  const json::Value* device = def.find("device");
  if (device) {
    // The timeout belongs to the device as a whole and is stamped on a copy of each of its tags,
    // overwriting one the tag already had. Computed tags get none.
    const std::int64_t timeout = EffectiveTimeout(*device);
    if (const json::Value* tags = Member(*device, {"tags"}); tags && tags->is_list_kind())
      for (json::Value t : *tags->if_list()) {
        if (!t.is_map_kind()) continue;
        (*t.if_map())["timeout"] = json::Value(timeout);
        const json::Value* id = t.find("id");
        // The id is tested and recorded before the tag is moved away; tags without a text id are
        // left out.
        if (id && id->is_string() && seen.insert(*id->if_string()).second) order.push_back(std::move(t));
      }
  }
  bool automatic = false;
  if (const json::Value* computed = def.find("computed")) {
    const json::Value* tags = Member(*computed, {"tags"});
    if (tags && tags->is_list_kind()) {
      for (const auto& t : *tags->if_list()) {
        if (!t.is_map_kind()) continue;
        const json::Value* id = t.find("id");
        if (id && id->is_string() && seen.insert(*id->if_string()).second) order.push_back(t);
      }
      // "auto" is read only where the computed settings hold a list of tags, even an empty one.
      if (const json::Value* a = computed->find("auto"); a && a->is_bool()) automatic = *a->if_bool();
    }
  }
  if (const json::Value* props = Member(def, {"schema", "properties"}); props && props->is_map_kind())
    for (const auto& [key, p] : *props->if_map()) {
      const json::Value* metric = p.find("metricStore");
      // The key is recorded as the last test, so a property that is not stored as a metric does
      // not block a later tag of the same id. A property "temp" titled "T" with metricStore true
      // becomes {"id": "temp", "name": "T"}.
      if (!metric || !metric->is_bool() || !*metric->if_bool() || !seen.insert(key).second) continue;
      order.push_back(json::Value(json::Map{{"id", json::Value(key)}, {"name", p.is_map_kind() && p.find("title") ? *p.find("title") : json::Value()}}));
    }
  return automatic;
}

// Lists the device tables the caller may see. On success each one has a non-empty text id and a
// "device" map, which the callers rely on when they dereference both without a test; one
// definition that breaks this fails the whole call.
errors::Result<std::vector<json::Map>> TableSchema::deviceTables(const Caller& c) {
  QueryOption q;
  // the quoted entry: a feature named "devices" is no device table
  q.Filter["function"] = json::Value(json::Map{{"$regex", json::Value("\"device\"")}});
  // The schema is fetched for the callers that look up declared columns; they take it out again
  // before answering.
  q.Project = json::Map{{"id", json::Value(1)}, {"device", json::Value(1)}, {"schema", json::Value(1)}};
  auto defs = Query(c, q);
  NB_TRY(defs);
  for (const auto& d : defs->second) {
    auto id = d.find("id");
    if (id == d.end() || !id->second.is_string() || id->second.if_string()->empty())
      return errors::Err(errors::New400Response(kCodeChangeID, kMsgChangeID));
    auto dev = d.find("device");
    if (dev == d.end() || !dev->second.is_map_kind())
      return errors::Err(
          errors::New400Response(kCodeListedDeviceTable, "工作表表[%s]设备配置不存在或非对象", *id->second.if_string()));
  }
  return std::move(defs->second);
}

namespace {
// The boolean columns of the schema among the names.
std::vector<std::string> DeclaredColumns(const json::Map& def, std::initializer_list<const char*> names) {
  // Names the schema does not declare are dropped, so that the device read is not asked for
  // columns the table lacks. A definition without properties gives an empty list.
  std::vector<std::string> out;
  auto schema = def.find("schema");
  if (schema == def.end()) return out;
  const json::Value* props = schema->second.find("properties");
  if (!props || !props->is_map_kind()) return out;
  for (const char* n : names)
    if (props->find(n)) out.emplace_back(n);
  return out;
}

// The built-in fields of a written definition in its schema and draft. A
// replace merges them all: the merged schema serves the migration, the
// relations and the log, the stored schema stays the one the request
// carries. An update adds the built-ins that are new since the stored
// definition and takes out those it no longer has.
void MergeWrittenBuiltIns(bool replace, const entitys::TableSchema& old, entitys::TableSchema& def, json::Map& doc) {
  if (replace) {
    if (def.DefaultProperties.is_map_kind() && !def.DefaultProperties.empty()) {
      MergeBuiltInFields(def.Schema, *def.DefaultProperties.if_map());
      MergeBuiltInFields(def.Draft, *def.DefaultProperties.if_map());
      doc["defaultProperties"] = def.DefaultProperties;
    }
    return;
  }
  // On an update the stored built-ins were already filled in when the request had none, so null
  // here means that neither side has any.
  if (def.DefaultProperties.is_null()) return;
  // The comparison needs the stored built-ins unchanged, which is why write works on a deep copy
  // of them when it fills them in.
  auto changes = DiffBuiltIns(old.DefaultProperties, def.DefaultProperties);
  if (!changes.added.empty()) {
    MergeBuiltInFields(def.Schema, changes.added);
    MergeBuiltInFields(def.Draft, changes.added);
    // The changed schema and draft are put into the document as well, since the row is built from
    // there and not from def.
    doc["schema"] = def.Schema;
    doc["draft"] = def.Draft;
  }
  if (!changes.removed.empty()) {
    // An empty schema or draft has nothing to remove, and skipping it keeps an empty value from
    // being written into the document.
    if (!Empty(def.Schema)) {
      RemoveBuiltInFields(def.Schema, changes.removed);
      doc["schema"] = def.Schema;
    }
    if (!Empty(def.Draft)) {
      RemoveBuiltInFields(def.Draft, changes.removed);
      doc["draft"] = def.Draft;
    }
  }
  doc["defaultProperties"] = def.DefaultProperties;
}
}  // namespace

// Gives the device tables of one driver and group, each with its devices. Tables of another driver
// are skipped with a debug line. The tables come through deviceTables and are therefore narrowed
// to what the caller may see.
errors::Result<json::Array> TableSchema::QueryDeviceByDriverAndGroupId(const Caller& c,
                                                                      const std::string& driverId,
                                                                      const std::string& groupId) {
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  if (driverId.empty()) return errors::Err(errors::New400Response(kCodeDriverIDEmpty, "驱动id为空"));
  auto defs = deviceTables(c);
  NB_TRY(defs);
  json::Array out;
  for (auto& d : *defs) {
    const std::string id = *d["id"].if_string();
    const json::Value& device = d["device"];
    const json::Value* driver = device.find("driver");
    if (!driver || !driver->is_string()) {
      logger::WithContext(ctx).Debugf("查询项目[%s]驱动[%s]组[%s]表[%s]配置数据driver为空", std::string(project), driverId,
                                      groupId, id);
      continue;
    }
    if (*driver->if_string() != driverId) {
      logger::WithContext(ctx).Debugf("查询项目[%s]驱动[%s]组[%s]表[%s]配置数据driver为[%s]", std::string(project), driverId,
                                      groupId, id, *driver->if_string());
      continue;
    }
    auto rows = d_.TableModel->DeviceAssets(ctx, project, id, DeclaredColumns(d, {"disable", "off"}));
    NB_TRY(rows);
    json::Array devices;
    for (auto& row : *rows) {
      auto rid = row.find("id");
      // A device without a usable id fails the whole call, not just its table.
      if (rid == row.end() || !rid->second.is_string() || rid->second.if_string()->empty())
        return errors::Err(errors::New400Response(kCodeAssetID, "工作表数据字段id不存在或非字符串"));
      // The device settings are lifted out of the row's "_settings" to a "device" member beside
      // the id.
      if (const json::Value* dev = row["_settings"].find("device"); dev && dev->is_map_kind()) row["device"] = *dev;
      devices.emplace_back(std::move(row));
    }
    const json::Value* group = device.find("groupId");
    // The group is compared after the devices were read and checked, so a bad row in a table of
    // another group still fails the call. A table without a text groupId is left out even when the
    // group asked for is "".
    if (!group || !group->is_string() || *group->if_string() != groupId) continue;
    d.erase("schema");
    d["devices"] = json::Value::List(std::move(devices));
    out.emplace_back(std::move(d));
  }
  return out;
}

// Lists the device tables with their emulated devices. When the table's device settings have
// emulator true, its rows are all taken; otherwise a row needs emulator true in its own device
// settings. A table without a matching row still appears, with an empty device list.
errors::Result<json::Array> TableSchema::QueryEmulator(const Caller& c) {
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  auto defs = deviceTables(c);
  NB_TRY(defs);
  json::Array out;
  for (auto& d : *defs) {
    const std::string id = *d["id"].if_string();
    auto rows = d_.TableModel->DeviceAssets(ctx, project, id, {});
    NB_TRY(rows);
    const json::Value* emulator = d["device"].find("emulator");
    const bool all = emulator && emulator->is_bool() && *emulator->if_bool();
    json::Array devices;
    for (auto& row : *rows) {
      const json::Value* dev = row["_settings"].find("device");
      const bool object = dev && dev->is_map_kind();
      if (!all) {
        const json::Value* e = object ? dev->find("emulator") : nullptr;
        if (!e || !e->is_bool() || !*e->if_bool()) continue;
      }
      if (object) row["device"] = *dev;
      devices.emplace_back(std::move(row));
    }
    d.erase("schema");
    d["devices"] = json::Value::List(std::move(devices));
    out.emplace_back(std::move(d));
  }
  return out;
}

// Collects the data points and types of a table. The definition is read as the root user, so the
// caller's own visibility plays no part in the result.
errors::Result<json::Map> TableSchema::FindTagByID(const Caller& c, const std::string& id) {
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  auto def = Get(ForUser(c, d_.RootUserName), id);
  NB_TRY(def);
  std::vector<json::Value> tags;
  std::set<std::string> seen;
  // Child tables are loaded only when the computed settings are automatic. The flag the children
  // return is ignored, so the search goes one level deep.
  if (collectTags(*def, tags, seen)) {
    auto children = d_.TableModel->GetChildDataTable(ctx, project, id);
    if (!children) return errors::Err(errors::Wrap400Err(children.error(), kCodeReadChildTables));
    for (const auto& child : *children) collectTags(child, tags, seen);
  }
  json::Map out;
  // Tags and types are left out when empty, so the answer has no such key rather than an empty
  // list.
  if (!tags.empty()) out["tags"] = json::Value::List(std::move(tags));
  if (auto t = def->find("type"); t != def->end() && t->second.is_list_kind() && !t->second.if_list()->empty())
    out["types"] = t->second;
  return out;
}

// An empty title stands for one that is not known, and the command titles then go without that
// part.
std::string TableSchema::cachedTitle(const Ctx& ctx, const std::string& id) {
  return d_.Keys ? d_.Keys->CachedName(ctx, id) : std::string();
}

// Gathers the commands that can be sent for a table, from its own device settings, from the tables
// and assets its mapping tags point to and, with automatic computing, from its child tables. A
// second pass gives each an id and a title. The definition is moved out of defMap, so the caller
// cannot use it afterwards.
errors::Result<json::Array> TableSchema::commands(const Caller& c, json::Map& defMap) {
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  json::Value def(std::move(defMap));
  json::Array list;
  // Copies a command list to the result. For mapped commands the asset id is stamped on each copy,
  // which later tells the same command of two assets apart. Entries that are not maps pass through
  // here and are dropped in the second pass.
  auto append = [&](const json::Value* cmds, const std::string* tableDataId) {
    if (!cmds || !cmds->is_list_kind()) return;
    for (json::Value c : *cmds->if_list()) {
      if (tableDataId && c.is_map_kind()) (*c.if_map())["tableDataId"] = json::Value(*tableDataId);
      list.push_back(std::move(c));
    }
  };
  const std::string ownId = TextOf(def.find("id"));
  append(Member(def, {"device", "commands"}), nullptr);
  if (const json::Value* tags = Member(def, {"computed", "tags"}); tags && tags->is_list_kind())
    for (const auto& t : *tags->if_list()) {
      if (TextOf(Member(t, {"type"})) != "mapping") continue;
      const json::Value* table = Member(t, {"mapping", "tableData", "table"});
      if (!table || !table->is_map_kind()) continue;
      const json::Value* tableId = table->find("id");
      if (!tableId || !tableId->is_string())
        return errors::Err(errors::New400Response(kCodeMappedTableID, "映射节点的工作表对象中不存在工作表id字段或类型错误"));
      const json::Value* assetId = Member(t, {"mapping", "tableData", "id"});
      if (!assetId || !assetId->is_string())
        return errors::Err(errors::New400Response(kCodeMappedAssetID, "映射节点的资产对象中不存在资产ID字段或类型错误"));
      const std::string asset = *assetId->if_string();
      // Carries the asset id on the errors below, so the client can tell which mapping failed.
      json::Value data(json::Map{{"id", json::Value(asset)}});
      // Read as the root user, because a mapping may lead to a table the caller cannot see. A
      // mapped table that is gone comes back as an empty map and adds no commands of its own.
      auto mapped = Get(ForUser(c, d_.RootUserName), *tableId->if_string());
      if (!mapped) {
        auto e = errors::Wrap400Err(mapped.error(), kCodeMappedTable);
        e.Data = data;
        return errors::Err(e);
      }
      json::Map assetRow;
      if (auto rows = d_.TableModel->AssetSettings(ctx, project, *tableId->if_string(), asset); rows) {
        assetRow = std::move(*rows);
      } else {
        auto e = errors::Wrap400Err(rows.error(), kCodeMappedAsset);
        e.Data = data;
        return errors::Err(e);
      }
      json::Value assetValue(std::move(assetRow));
      append(Member(assetValue, {"_settings", "device", "commands"}), &asset);
      // The table's own commands were appended at the start, so a mapping onto the table itself
      // adds just those of the asset.
      if (*tableId->if_string() != ownId) {
        json::Value mappedValue(std::move(*mapped));
        append(Member(mappedValue, {"device", "commands"}), &asset);
      }
    }
  if (const json::Value* a = Member(def, {"computed", "auto"}); a && a->is_bool() && *a->if_bool()) {
    auto children = d_.TableModel->GetChildDataTable(ctx, project, ownId);
    if (!children) return errors::Err(errors::Wrap400Err(children.error(), kCodeReadChildTables));
    for (const auto& childMap : *children) {
      json::Value child(childMap);
      const std::string childId = TextOf(child.find("id"));
      const json::Value* types = child.find("type");
      const json::Value* cmds = Member(child, {"device", "commands"});
      if (!cmds || !cmds->is_list_kind()) continue;
      for (const auto& c : *cmds->if_list()) {
        // A child without a list of types gives one copy per command, marked with the child's id
        // alone. With types there is one copy per command and type: two commands and the types a
        // and b make four entries.
        if (!types || !types->is_list_kind() || types->if_list()->empty()) {
          json::Value copy = c;
          if (copy.is_map_kind()) (*copy.if_map())["modelId"] = json::Value(childId);
          list.push_back(std::move(copy));
          continue;
        }
        for (const auto& type : *types->if_list()) {
          json::Value copy = c;
          if (copy.is_map_kind()) {
            (*copy.if_map())["type"] = type;
            (*copy.if_map())["modelId"] = json::Value(childId);
          }
          list.push_back(std::move(copy));
        }
      }
    }
  }
  json::Array out;
  for (auto& c : list) {
    if (!c.is_map_kind()) continue;
    json::Map& m = *c.if_map();
    const std::string name = TextOf(c.find("name"));
    // The id joins name, tableId, tableDataId and type, leaving out members that are not text:
    // name "start", table t1, asset a1 and type x give "start-t1-a1-x". The title runs table,
    // asset, type, name, so the cached titles "Pumps" and "P1" give "Pumps-P1-x-start".
    std::string id = name, tableTitle, assetTitle;
    if (const json::Value* t = c.find("tableId"); t && t->is_string()) {
      id += "-" + *t->if_string();
      tableTitle = cachedTitle(ctx, *t->if_string());
    }
    if (const json::Value* t = c.find("tableDataId"); t && t->is_string()) {
      id += "-" + *t->if_string();
      assetTitle = cachedTitle(ctx, *t->if_string());
    }
    const std::string type = TextOf(c.find("type"));
    if (const json::Value* t = c.find("type"); t && t->is_string()) id += "-" + type;
    std::string title;
    for (const std::string* part : std::initializer_list<const std::string*>{&tableTitle, &assetTitle, &type, &name})
      if (!part->empty()) title += (title.empty() ? "" : "-") + *part;
    // An id or title the command already carried is overwritten.
    m["id"] = json::Value(id);
    m["title"] = json::Value(title);
    out.push_back(std::move(c));
  }
  return out;
}

// An unknown table is read as an empty definition and so gives an empty list, not an error.
errors::Result<json::Array> TableSchema::FindCommandsByID(const Caller& c,
                                                          const std::string& id) {
  auto def = Get(ForUser(c, d_.RootUserName), id);
  NB_TRY(def);
  return commands(c, *def);
}

// Builds the commands of several tables, keyed by table id. Ids without a definition have no key
// in the answer, and one table whose commands cannot be built fails the whole call.
errors::Result<json::Map> TableSchema::FindCommandsByIDs(const Caller& c,
                                                         const std::vector<std::string>& ids) {
  json::Array list;
  for (const auto& id : ids) list.emplace_back(id);
  QueryOption q;
  q.Filter["id"] = json::Value::List(std::move(list));
  // commands reads the id, the device and the computed settings, so these must stay in the
  // projection.
  q.Project = json::Map{{"id", json::Value(1)}, {"title", json::Value(1)}, {"computed", json::Value(1)},
                        {"device", json::Value(1)}};
  auto defs = Query(ForUser(c, d_.RootUserName), q);
  NB_TRY(defs);
  json::Map out;
  for (auto& def : defs->second) {
    auto id = def.find("id");
    if (id == def.end() || !id->second.is_string()) continue;
    // The id is copied before commands moves the definition away, which would leave the iterator
    // pointing at nothing usable.
    std::string key = *id->second.if_string();
    auto cmds = commands(c, def);
    NB_TRY(cmds);
    out[key] = json::Value::List(std::move(*cmds));
  }
  return out;
}

// Counts the rows of each device table the caller may see. The first number returned is the number
// of tables, not the sum of their rows; the rows are counted with one query per table.
errors::Result<std::pair<std::int64_t, json::Array>> TableSchema::StatsNodeUnderModel(const Caller& c) {
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  QueryOption q;
  // The quotes inside the pattern match the whole list entry, as in deviceTables.
  q.Filter["function"] = json::Value(json::Map{{"$regex", json::Value("\"device\"")}});
  q.Project = json::Map{{"id", json::Value(1)}, {"title", json::Value(1)}, {"kind", json::Value(1)},
                        {"icon", json::Value(1)}};
  auto defs = Query(c, q);
  NB_TRY(defs);
  json::Array out;
  for (const auto& d : defs->second) {
    json::Value def(d);
    const std::string id = TextOf(def.find("id"));
    auto n = d_.TableModel->CountRows(ctx, project, id, {});
    NB_TRY(n);
    out.push_back(json::Value(json::Map{{"id", json::Value(id)},
                                        {"icon", json::Value(TextOf(def.find("icon")))},
                                        {"kind", json::Value(TextOf(def.find("kind")))},
                                        {"name", json::Value(TextOf(def.find("title")))},
                                        {"count", json::Value(*n)}}));
  }
  return std::pair{static_cast<std::int64_t>(defs->second.size()), std::move(out)};
}

// Gives online, offline and switched-off counts for the tables named in "tableIds" that the caller
// may see. A query without such a list gets an empty answer, and a table whose schema has no
// properties is left out.
errors::Result<json::Array> TableSchema::StatsQuery(const Caller& c, const json::Map& query) {
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  auto ids = query.find("tableIds");
  if (ids == query.end() || !ids->second.is_list_kind()) return json::Array{};
  json::Array list;
  for (const auto& id : service::util::formatx::InterfaceListToStringList(*ids->second.if_list())) list.emplace_back(id);
  QueryOption q;
  q.Filter["id"] = json::Value::List(std::move(list));
  q.Project = json::Map{{"id", json::Value(1)}, {"title", json::Value(1)}, {"schema", json::Value(1)}};
  auto defs = Query(c, q);
  NB_TRY(defs);
  json::Array out;
  for (const auto& d : defs->second) {
    json::Value def(d);
    const std::string id = TextOf(def.find("id"));
    auto count = d_.TableModel->CountRows(ctx, project, id, {});
    NB_TRY(count);
    const json::Value* props = Member(def, {"schema", "properties"});
    if (!props || !props->is_map_kind()) continue;
    std::int64_t online = 0, off = 0;
    if (props->find("online")) {
      // Devices that are switched off are excluded from the online count. One that is both online
      // and off would otherwise be subtracted twice when offline is worked out as count - online -
      // off.
      json::Array either{json::Value(json::Map{{"off", json::Value(false)}}), json::Value(json::Map{{"off", json::Value()}})};
      auto n = d_.TableModel->CountRows(ctx, project, id,
                                     json::Map{{"online", json::Value(true)}, {"$or", json::Value::List(std::move(either))}});
      NB_TRY(n);
      online = *n;
    }
    // The schema must declare the column before a filter may name it; without it no row counts as
    // off.
    if (props->find("off")) {
      auto n = d_.TableModel->CountRows(ctx, project, id, json::Map{{"off", json::Value(true)}});
      NB_TRY(n);
      off = *n;
    }
    double rate = 0;
    // The rate is taken over the devices that are not off, rounded to four places: 10 devices, 2
    // off and 6 online give 6 / 8 = 0.75 with 2 offline, and 1 online of 3 gives 0.3333. When all
    // are off the rate stays 0, which avoids a division by zero.
    if (*count != off) rate = std::round(static_cast<double>(online) / static_cast<double>(*count - off) * 10000) / 10000;
    out.push_back(json::Value(json::Map{{"id", json::Value(id)},
                                        {"name", json::Value(TextOf(def.find("title")))},
                                        {"off", json::Value(off)},
                                        {"offline", json::Value(*count - online - off)},
                                        {"online", json::Value(online)},
                                        {"count", json::Value(*count)},
                                        {"onlineRate", json::Value(rate)}}));
  }
  return out;
}

// Refuses a layout that relates to a table the project does not have, reporting the first one
// missing.
errors::Result<void> TableSchema::checkRelateTo(const Caller& c, const std::string& ownId,
                                                const json::Value& layout) {
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  for (const auto& name : RelateToWorkTables(layout)) {
    // A table may relate to itself. On a create it is not stored yet, so the lookup would not find
    // it.
    if (name == ownId) continue;
    QueryOption q;
    q.Filter["id"] = name;
    auto n = d_.TableModel->Count(ctx, project, q);
    NB_TRY(n);
    if (*n == 0) return errors::Err(errors::Errorf(kMsgRelateTableMissing, name));
  }
  return {};
}

// Tries out what the later steps of a write need and returns the row to store. The record flag
// must follow the same condition under which the caller later migrates the record table; otherwise
// a refusal would come after a part of the write is done.
errors::Result<service::reldb::DynRow> TableSchema::prepareWrite(json::Map& doc, const entitys::TableSchema& def,
                                                                  bool record) {
  // The layouts the migrations will build, built here first: a key they
  // refuse must refuse the write before anything is stored.
  NB_TRY(CheckFeatureEntries(def));
  // The built types are thrown away, since only a refusal matters here. Each refusal carries the
  // code of the migration it stands for, so the client gets the same code as if that step had
  // failed.
  if (auto t = model::RowTableMigrationType(def); !t) return errors::Err(errors::Wrap400Err(t.error(), kCodeMigrateRows));
  if (record)
    if (auto t = model::RecordMigrationType(def); !t)
      return errors::Err(errors::Wrap400Err(t.error(), kCodeMigrateRecord));
  if (auto t = model::DefinitionMigrationType(def); !t)
    return errors::Err(errors::Wrap400Err(t.error(), kCodeMigrateTable));
  auto row = GetTableStruct(doc, def);
  if (!row) return errors::Err(errors::Wrap400Err(row.error(), kCodeBuildRow));
  return row;
}

// ---- the warning service's global rules (definition and record reads) ----

RuleQuery RulesOver(std::shared_ptr<apiclient::Client> client) {
  // Without a client the result is an empty function, which GlobalRules tests for and answers with
  // no rules.
  if (!client) return {};
  // The function holds its own share of the client and so keeps it alive.
  return [client](const nb::logger::Context& ctx, std::string_view project,
                  const QueryOption& query) -> errors::Result<std::vector<service::entitys::RuleDetailOutput>> {
    auto text = json::Marshal(query);
    if (!text) return errors::Err(errors::Errorf("序列化查询参数为空, %s", text.error().Error()));
    auto reply = client->QueryRule(ctx, project, *text);
    NB_TRY(reply);
    std::vector<service::entitys::RuleDetailOutput> rules;
    if (auto r = json::Unmarshal(reply->result, rules); !r)
      return errors::Err(errors::Errorf("解析请求结果错误, %s", r.error().Error()));
    return rules;
  };
}

// Fetches the global rules for a read. A failure is logged and gives an empty list, so that
// definitions stay readable while the warning service is down; callers cannot tell this from there
// being no rules.
std::vector<service::entitys::RuleDetailOutput> GlobalRules(const RuleQuery& query, const Caller& c) {
  if (!query) return {};
  QueryOption q;
  q.Project = json::Map{{"id", json::Value(1)}, {"name", json::Value(1)}, {"settings", json::Value(1)},
                        {"type", json::Value(1)}, {"range", json::Value(1)}};
  // The peer call ends with the request: a warning service that does not
  // answer must not hold the read (and its worker) past the request's time.
  nb::logger::Context ctx = c.Ctx;
  if (c.Deadline) {
    // The deadline is on the caller's clock while the peer call wants system time, so the time
    // left is carried over and not the moment: with 3 seconds left the call gets now + 3 seconds.
    // A deadline already past gives a time in the past.
    auto left = std::chrono::duration_cast<std::chrono::system_clock::duration>(*c.Deadline - Caller::Clock::now());
    ctx = apiclient::metadata::WithDeadline(c.Ctx, std::chrono::system_clock::now() + left);
  }
  auto rules = query(ctx, c.ProjectID, q);
  if (!rules) {
    logger::WithContext(c.Ctx).Errorf("全局规则接口查询错误,%s", rules.error().Error());
    return {};
  }
  return std::move(*rules);
}

errors::Result<std::shared_ptr<TableSchema>> TableSchema::New(Deps d) { return build(std::move(d), true); }

// Checks the dependencies once, so that the methods can use the required ones without testing
// them. Keys is needed in either case; with redis true it must also have Redis behind it, which is
// what New asks for.
errors::Result<std::shared_ptr<TableSchema>> TableSchema::build(Deps d, bool redis) {
  namespace m = module;
  NB_TRY(m::Check("bll::TableSchema",
                  {m::Required("TableModel", d.TableModel), m::Required("RoleModel", d.RoleModel),
                   m::Need{"RedisDB", d.Keys && (d.Keys->HasRedis() || !redis)}, m::Required("MQ", d.MQ),
                   m::Required("Logs", d.Logs), m::Required("RoleBll", d.RoleBll), m::Required("Context", d.Context),
                   m::Required("Background", d.Background), m::Required("Clock", d.Clock)}));
  return std::shared_ptr<TableSchema>(new TableSchema(std::move(d)));
}

// Stores a new definition. The document is completed and checked first, the tables behind it are
// migrated next, and the definition with its relations is stored last. On a refused id or title,
// field names the member at fault.
errors::Result<service::web::schema::InsertedIDResult> TableSchema::Create(const Caller& in, json::Map& doc,
                                                                          std::string* field) {
  const Ctx& ctx = in.Ctx;
  std::string_view project = in.ProjectID;
  const std::string& userId = in.UserID;
  if (field) field->clear();
  // Dashboards in the request are not taken over into a new definition.
  doc.erase("dashboard");
  DefaultFeatureList(doc);

  entitys::TableSchema def;
  NB_TRY(DecodeView(doc, def));
  entitys::TableFunctionSchemaStruct view;
  NB_TRY(DecodeView(doc, view));
  if (def.ID.empty()) {
    // The new id goes into the view and the document: the checks and migrations read def, the row
    // is built from doc.
    def.ID = json::ObjectID::New().Hex();
    doc["id"] = def.ID;
  }
  // The creator is the caller, whatever the body says.
  doc["creator"] = userId;
  NB_TRY(addFormatedList(doc));

  // From the id and title checks until the definition is stored.
  auto names = d_.TableModel->HoldNames(project);
  // Names of the platform's own tables are refused before the store is asked.
  if (IsPlatformTableName(def.ID)) {
    SetField(field, "id");
    return errors::Err(PlatformTableNameTaken(def.ID));
  }
  if (auto r = d_.TableModel->CheckID(ctx, project, def.ID, "", def.Catalog.get(), nullptr); !r) {
    SetField(field, "id");
    return errors::Err(r.error());
  }
  if (auto r = d_.TableModel->CheckTitle(ctx, project, def.ID, def.Title, def.Catalog.get()); !r) {
    SetField(field, "title");
    return errors::Err(r.error());
  }

  // Without an order the table goes behind the others: a highest order of 7 gives 8, and the first
  // table of a project gets 0. An order sent in the request is kept as it is.
  if (auto o = doc.find("order"); o == doc.end() || o->second.is_null()) {
    QueryOption q;
    q.Limit = 1;
    q.Sort["order"] = -1;
    q.Project["order"] = 1;
    // PostgreSQL sorts NULL first when descending
    q.Filter["order"] = json::Value(json::Map{{"$exists", json::Value(true)}});
    auto found = d_.TableModel->Query(ctx, project, q);
    NB_TRY(found);
    double order = 0;
    if (!found->second.empty() && found->second.front().Order) order = *found->second.front().Order + 1;
    doc["order"] = order;
    def.Order = order;
  }

  if (!def.DefaultProperties.is_map_kind()) def.DefaultProperties = json::Value::Object();
  if (!def.DefaultProperties.empty()) {
    // The data point fields have to join the built-ins before these are merged, or the schema and
    // the draft would lack them.
    AddShownDataPointFields(def.DefaultProperties, view);
    MergeBuiltInFields(def.Schema, *def.DefaultProperties.if_map());
    MergeBuiltInFields(def.Draft, *def.DefaultProperties.if_map());
    doc["defaultProperties"] = def.DefaultProperties;
  }
  if (!Empty(def.Schema)) {
    // Checked after the merge, so that the keys of the built-in fields are covered too.
    NB_TRY(CheckPropertyKeys(def.Schema, true));
    doc["schema"] = def.Schema;
  }
  if (!Empty(def.Draft)) {
    NB_TRY(CheckPropertyKeys(def.Draft, true));
    doc["draft"] = def.Draft;
  }
  // The merged schema is used, so relations that come in with built-in fields are looked up as
  // well.
  NB_TRY(checkRelateTo(in, def.ID, def.Schema));
  // The view's creator is set to match the document, because the log entry is made from def.
  def.Creator = std::make_shared<entitys::UserSchema>();
  def.Creator->ID = userId;
  // The last step that can refuse the definition without leaving a trace in the database.
  auto row = prepareWrite(doc, def, def.Function.has_value());
  NB_TRY(row);

  // Schema changes come before the transaction and stay when it fails.
  if (auto r = d_.TableModel->ChangeTableStruct(project, def.ID, def); !r)
    return errors::Err(errors::Wrap400Err(r.error(), kCodeMigrateRows));
  // The record table is migrated under the same condition that was handed to prepareWrite above.
  if (def.Function)
    if (auto r = d_.TableModel->ChangeTableRecordStruct(project, entitys::TableRecord::TableName(), def); !r)
      return errors::Err(errors::Wrap400Err(r.error(), kCodeMigrateRecord));
  if (auto r = ChangeTableStructStruct(in, def); !r)
    return errors::Err(errors::Wrap400Err(r.error(), kCodeMigrateTable));
  // Taken from the completed definition and stored in the same call as the row.
  auto relations = model::TableSchema::GetTableRelations(def);
  NB_TRY(d_.TableModel->CreateWrap(ctx, project, &*row, def, relations));
  // a copy kept of an earlier definition of the id (gone with its store)
  // is old now
  invalidate(in, def.ID);

  // Service calls are not logged. writeTableLog would return by itself; the test here saves
  // building the record.
  if (in.RequestType != service::flow::kTriggerService) {
    auto now = ToObject(def);
    writeTableLog(in, std::string(kLogTableAdd), std::string(kLogTableAdd),
                  TableLogRecord{def.ID, now ? *now : json::Value::Object(), json::Value::Object(), def.Title});
  }
  return service::web::schema::InsertedIDResult{def.ID};
}

errors::Result<void> TableSchema::Replace(const Caller& in, const std::string& id, json::Map& doc,
                                          std::string* field) {
  return write(true, in, id, doc, field);
}

errors::Result<void> TableSchema::Update(const Caller& in, const std::string& id, json::Map& doc,
                                         std::string* field) {
  return write(false, in, id, doc, field);
}

// The common body of Replace and Update. A replace writes each column and completes what the
// request lacks with defaults. An update writes the members sent, while def is filled up from the
// stored definition so that checks, migrations and relations see the whole table. Service calls
// skip the visibility check and the log.
errors::Result<void> TableSchema::write(bool replace, const Caller& in, const std::string& id, json::Map& doc,
                                        std::string* field) {
  const Ctx& ctx = in.Ctx;
  std::string_view project = in.ProjectID;
  const std::string& requestType = in.RequestType;
  if (field) field->clear();
  if (replace) DefaultFeatureList(doc);
  entitys::TableSchema def;
  NB_TRY(DecodeView(doc, def));
  // Two more views of the same document: untyped keeps the device and computed settings as JSON
  // for the tag check, typed serves the upkeep of the data point fields.
  entitys::TableFunctionSchema untyped;
  NB_TRY(DecodeView(doc, untyped));
  entitys::TableFunctionSchemaStruct typed;
  NB_TRY(DecodeView(doc, typed));
  // The row written is the one the route names, whatever id the body holds.
  def.ID = id;
  doc["id"] = id;

  // Members sent as null are cleared after the write (a record update
  // skips empty members).
  json::Map nulls;
  // Gathered before later steps add members to the document, so that it holds what the client
  // itself sent as null.
  if (!replace)
    for (const auto& [k, v] : doc)
      if (v.is_null()) nulls.emplace(k, json::Value());
  NB_TRY(addFormatedList(doc));

  // The stored row is needed before the permission check, since its creator may write it.
  auto oldRow = d_.TableModel->Get(ctx, project, id);
  NB_TRY(oldRow);
  if (oldRow->ID.empty()) return errors::Err(errors::ErrNotFound);
  entitys::TableSchema old;
  NB_TRY(old.FromEntity(&*oldRow));
  if (requestType != service::flow::kTriggerService)
    if (auto r = checkVisible(in, id, oldRow->CreatorID); !r) return r;
  if (IsPlatformTableName(id)) {
    SetField(field, "id");
    return errors::Err(PlatformTableNameTaken(id));
  }

  entitys::TableFunctionSchema oldUntyped;
  entitys::TableFunctionSchemaStruct oldTyped;
  // Reads the stored device and computed settings through the old feature list. An update does
  // this before the names are held and checked, a replace after it; the order settles which error
  // is reported when both would fail.
  auto readOldViews = [&]() -> errors::Result<void> {
    auto m = d_.TableModel->GetDynamic(ctx, project, id, old);
    NB_TRY(m);
    auto features = OldFeatureMap(*m);
    NB_TRY(features);
    if (auto r = DecodeView(*features, oldUntyped); !r) return r;
    return DecodeView(*features, oldTyped);
  };
  if (!replace)
    if (auto r = readOldViews(); !r) return r;

  // From the title check until the definition is stored.
  auto names = d_.TableModel->HoldNames(project);
  // An update need not send a title, and an empty one is not checked.
  if (!def.Title.empty()) {
    const entitys::CatalogSchema* catalog = def.Catalog && !def.Catalog->ID.empty() ? def.Catalog.get() : nullptr;
    entitys::CatalogSchema oldCatalog;
    // An update that names no catalog is checked within the stored one, as the table stays there.
    // A replace below takes the request's catalog as given, even if it is missing.
    if (!replace && !catalog && !oldRow->CatalogID.empty()) {
      oldCatalog.ID = oldRow->CatalogID;
      catalog = &oldCatalog;
    }
    if (replace) catalog = def.Catalog.get();
    if (auto r = d_.TableModel->CheckTitle(ctx, project, id, def.Title, catalog); !r) {
      SetField(field, "title");
      return r;
    }
  }
  // The id is passed as both new and old one, because a write does not change it; only the catalog
  // may differ.
  if (auto r = d_.TableModel->CheckID(ctx, project, id, id, def.Catalog.get(), old.Catalog.get()); !r) {
    SetField(field, "id");
    return r;
  }
  if (replace)
    if (auto r = readOldViews(); !r) return r;

  // Only def is filled up here. The document is left alone, so members the request did not send
  // are not written.
  if (!replace) {
    if (def.Schema.is_null()) def.Schema = old.Schema;
    if (def.Draft.is_null()) def.Draft = old.Draft;
    if (!def.Function) def.Function = old.Function;
    // A deep copy, because the data point upkeep below changes def's built-ins in place, while the
    // stored ones are still needed for the comparison and the log.
    if (def.DefaultProperties.is_null()) def.DefaultProperties = service::util::formatx::DeepCopy(old.DefaultProperties);
  }

  bool scheduled = false;
  json::Value checkedComputed;
  bool computedFromOld = false;
  // The feature list may be the stored one by now, so an update that does not send it still has
  // its data points checked.
  if (HasFeature(def, "device")) {
    json::Value device = untyped.Device;
    json::Value computed = untyped.Computed;
    if (replace) {
      device = CompletedDevice(device);
      computed = CompletedComputed(computed);
    } else {
      // An update that leaves out the device or the computed settings is checked against the
      // stored ones: tag ids and names can clash between the two, even if only one of them was
      // sent.
      if (Empty(device)) device = oldUntyped.Device;
      if (Empty(computed)) {
        computed = oldUntyped.Computed;
        computedFromOld = true;
      }
    }
    pkg::ctag::StringSet deviceIDs, deviceNames, computedIDs, computedNames;
    // The call fills the four sets with the ids and names it meets, which the related data points
    // are checked against below. Its result tells whether scheduled tags need a look after the
    // write.
    auto flag = pkg::ctag::CheckTags(device, computed, deviceIDs, deviceNames, computedIDs, computedNames);
    NB_TRY(flag);
    scheduled = *flag;
    checkedComputed = computed;
    auto related = GetTableRelationsTag(in, id);
    NB_TRY(related);
    // A relation stored elsewhere may depend on a data point that this write drops or renames, so
    // this check comes before anything is stored.
    if (auto r = CheckRelatedDataPoints(*related, deviceIDs, deviceNames, computedIDs, computedNames); !r) return r;
    // Must run before the built-ins are merged: it adjusts the built-in list, and the merge
    // carries the difference into the schema and the draft.
    MaintainDataPointFields(def.DefaultProperties, typed, oldTyped);
  }
  ClearGlobalWarnSettings(doc);

  MergeWrittenBuiltIns(replace, old, def, doc);
  // Both are checked after the merge, so built-in fields are covered. The draft is then copied
  // into the document; the schema is not, since on a replace the stored one stays as it was sent.
  if (auto r = CheckPropertyKeys(def.Schema, false); !r) return r;
  if (auto r = CheckPropertyKeys(def.Draft, true); !r) return r;
  if (!Empty(def.Draft)) doc["draft"] = def.Draft;
  if (auto r = checkRelateTo(in, id, def.Schema); !r) return r;

  // A replace writes every column; the creation time is the stored one
  // (never null, to the millisecond: it is the store's, set when the row was
  // first written, whatever time the request names), the creator the stored
  // one unless the request names one, and a missing order is 0.
  if (replace) {
    // Missing, null and "" all count as no creator given.
    auto omitted = [&](const char* key) {
      auto it = doc.find(key);
      return it == doc.end() || it->second.is_null() || (it->second.is_string() && it->second.if_string()->empty());
    };
    if (oldRow->CreateTime) doc["createTime"] = json::Value(*oldRow->CreateTime);
    if (omitted("creator")) doc["creator"] = oldRow->CreatorID;
    if (auto o = doc.find("order"); o == doc.end() || o->second.is_null()) doc["order"] = 0.0;
  }
  // An update that clears the order stores 0 (never NULL: the next create
  // numbers after the highest order).
  if (auto o = nulls.find("order"); o != nulls.end()) o->second = json::Value(0.0);
  // Nothing has been changed up to here, and the last refusals come from this call. The document
  // must be complete by now, because the row is built from it.
  auto row = prepareWrite(doc, def, !replace || def.Function.has_value());
  NB_TRY(row);
  // Dropped before the migration and again at the end, so that a copy cached while the write was
  // running does not remain.
  invalidate(in, id);
  // The definition table gets its columns before the row is written, as a newly switched on
  // feature may bring members that had no column so far.
  if (auto r = ChangeTableStructStruct(in, def); !r)
    return errors::Err(errors::Wrap400Err(r.error(), kCodeMigrateTable));
  auto relations = model::TableSchema::GetTableRelations(def);
  // Only members that are columns of the definition row can be cleared; a
  // null "dashboard" or a null member of no feature names no column.
  if (!nulls.empty()) {
    auto columns = model::DefinitionMigrationType(def);
    if (!columns) return errors::Err(errors::Wrap400Err(columns.error(), kCodeMigrateTable));
    // The iterator moves on in both branches: erase returns the element after the one removed.
    for (auto it = nulls.begin(); it != nulls.end();)
      it = (*columns)->Find(it->first) ? std::next(it) : nulls.erase(it);
  }
  // A replace passes no nulls, since its row already covers each column and the list was never
  // filled.
  auto written = replace ? d_.TableModel->ReplaceWrap(ctx, project, id, &*row, def, relations)
                         : d_.TableModel->UpdateWrap(ctx, project, id, &*row, def, nulls, relations);
  if (!written) return written;

  if (scheduled) {
    json::Array oldList = computedFromOld ? ScheduledComputedTags(checkedComputed)
                                          : ScheduledComputedTags(oldUntyped.Computed);
    json::Array newList;
    if (replace ? !untyped.Computed.is_null() : !Empty(untyped.Computed))
      newList = ScheduledComputedTags(checkedComputed);
    auto same = ::nb::pkg::utils::IsEqualObject(json::Value::List(std::move(oldList)), json::Value::List(std::move(newList)));
    NB_TRY(same);
    // Announced after the definition is stored, so that a listener reading it back finds the new
    // tags. Equal lists send nothing.
    if (!*same) publish(ctx, {"cronTask", std::string(project), "all"}, "");
  }

  // The row table is migrated after the definition is stored, unlike in Create. An error here is
  // returned although the definition has already been written, and no log entry is made.
  if (auto r = d_.TableModel->ChangeTableStruct(project, id, def); !r)
    return errors::Err(errors::Wrap400Err(r.error(), kCodeMigrateRows));
  if (!replace || def.Function)
    if (auto r = d_.TableModel->ChangeTableRecordStruct(project, entitys::TableRecord::TableName(), def); !r)
      return errors::Err(errors::Wrap400Err(r.error(), kCodeMigrateRecord));
  if (oldRow->ID != def.ID)
    if (auto r = renameRolePermissions(in, oldRow->ID, def.ID); !r) return r;

  if (requestType != service::flow::kTriggerService) {
    // Both sides are logged as full definitions: def was filled up from the stored one on an
    // update, and old has not been touched since it was read. The title falls back to the stored
    // one when none was sent.
    auto now = ToObject(def);
    auto before = ToObject(old);
    writeTableLog(in, std::string(kLogTableEdit), std::string(kLogTableEdit),
                  TableLogRecord{id, now ? *now : json::Value::Object(), before ? *before : json::Value::Object(),
                                 def.Title.empty() ? old.Title : def.Title});
  }
  invalidate(in, id);
  return {};
}

// Gives a table a new id. The document serves only to name that id; its other members are ignored.
// Visibility is checked for service calls as well, unlike in write and Delete.
errors::Result<void> TableSchema::Change(const Caller& in, const std::string& id, const json::Map& doc,
                                         std::string* field) {
  const Ctx& ctx = in.Ctx;
  std::string_view project = in.ProjectID;
  if (field) field->clear();
  auto nid = doc.find("id");
  if (nid == doc.end() || !nid->second.is_string() || nid->second.if_string()->empty()) {
    SetField(field, "id");
    return errors::Err(errors::New400Response(kCodeChangeID, kMsgChangeID));
  }
  const std::string newId = *nid->second.if_string();
  auto oldRow = d_.TableModel->Get(ctx, project, id);
  NB_TRY(oldRow);
  if (oldRow->ID.empty()) return errors::Err(errors::ErrNotFound);
  entitys::TableSchema old;
  NB_TRY(old.FromEntity(&*oldRow));
  if (auto r = checkVisible(in, id, oldRow->CreatorID); !r) return r;
  if (IsPlatformTableName(newId)) {
    SetField(field, "id");
    return errors::Err(PlatformTableNameTaken(newId));
  }
  // Held from the check of the new id until the change is stored, so that no other write can take
  // the id in between.
  auto names = d_.TableModel->HoldNames(project);
  if (auto r = d_.TableModel->CheckID(ctx, project, newId, id, old.Catalog.get(), old.Catalog.get()); !r) {
    SetField(field, "id");
    return r;
  }
  if (auto r = d_.TableModel->ChangeID(ctx, project, id, newId); !r) return r;
  // Both ids are dropped: the old one no longer exists, and the new one may still have a copy of
  // an earlier table of that name.
  invalidate(in, id);
  invalidate(in, newId);
  return {};
}

namespace {

// The first of "device" and "dataAuth" in the feature list decides the kind.
enum class TableKind { Plain, Device, Dept };
// The order of the list matters: ["dataAuth", "device"] is a department table, ["device",
// "dataAuth"] a device table. Without either entry, or without a list, it is plain.
TableKind KindOf(const entitys::TableSchema& def) {
  if (def.Function)
    for (const auto& f : *def.Function) {
      if (f == "device") return TableKind::Device;
      if (f == "dataAuth") return TableKind::Dept;
    }
  return TableKind::Plain;
}

// The department tables the definition's "array" properties relate to.
std::set<std::string> DeptTablesNamed(const entitys::TableSchema& def, const std::set<std::string>& deptTables) {
  std::set<std::string> out;
  const json::Value* props = def.Schema.find("properties");
  if (!props || !props->is_map_kind()) return out;
  // A property counts if its type is "array" and its relation leads to one of the given tables.
  // The set keeps each table once, however many properties name it.
  for (const auto& [key, p] : *props->if_map()) {
    const json::Value* type = p.find("type");
    const json::Value* relate = p.find("relate");
    if (!type || !type->is_string() || *type->if_string() != "array" || !relate || !relate->is_map_kind()) continue;
    const json::Value* rid = relate->find("id");
    if (rid && rid->is_string() && deptTables.contains(*rid->if_string())) out.insert(*rid->if_string());
  }
  return out;
}

}  // namespace

// Deletes a table with its dashboards and the grants naming it, then mends the settings of related
// department tables and logs the deletion. The row read at the start supplies the creator for the
// permission check, the dashboards and the log content.
errors::Result<void> TableSchema::Delete(const Caller& in, const std::string& id) {
  const Ctx& ctx = in.Ctx;
  std::string_view project = in.ProjectID;
  auto row = d_.TableModel->Get(ctx, project, id);
  NB_TRY(row);
  if (row->ID.empty()) return errors::Err(errors::ErrNotFound);
  entitys::TableSchema def;
  NB_TRY(def.FromEntity(&*row));
  if (in.RequestType != service::flow::kTriggerService)
    if (auto r = checkVisible(in, id, row->CreatorID); !r) return r;
  const TableKind kind = KindOf(def);

  model::TableSchema::DeleteParts parts;
  parts.device = kind == TableKind::Device;
  for (const auto& d : row->Dashboard) parts.dashboards.push_back(d.ID);
  if (d_.DeleteDashboard) {
    // The dashboards are deleted as a service call without a remote address, on a copy of the
    // caller, so the request itself keeps its type for the log below.
    Caller asService = in;
    asService.RemoteAddr.clear();
    asService.RequestType = std::string(service::flow::kTriggerService);
    // The callback gets the transaction of the table's deletion, so the dashboards are deleted
    // within the same transaction.
    parts.deleteDashboard = [this, asService](service::reldb::Tx& tx, const std::string& dashboardId) {
      return d_.DeleteDashboard(tx, asService, dashboardId);
    };
  }
  // every grant naming the table goes with it, so that a later table of
  // the same id starts visible to nobody
  parts.withoutGrants = [id](const std::vector<std::string>& held) { return GrantsWithoutTable(held, id); };
  auto regranted = d_.TableModel->DeleteWrap(ctx, project, id, parts);
  NB_TRY(regranted);
  invalidate(in, id);
  // The deletion reports the roles and users whose grants it changed, and the permission context
  // is told about them after the deletion has succeeded.
  d_.Context->GrantsDropped(in, regranted->roles, regranted->users);

  // Department tables skip this step. For other kinds, the department tables their array
  // properties relate to may hold a setting for the deleted table, which is taken out here. This
  // happens after the deletion, so an error is returned with the table already gone.
  if (kind != TableKind::Dept) {
    auto deptTables = d_.TableModel->GetDeptTypeTable(ctx, project);
    NB_TRY(deptTables);
    // only department tables that keep whole-table settings have one to mend
    std::set<std::string> ids;
    for (const auto& t : *deptTables) {
      const json::Value* props = t.Schema.find("properties");
      // Asking for the "tableSetting" property first avoids writing to department tables that have
      // no such column.
      if (props && props->is_map_kind() && props->find("tableSetting")) ids.insert(t.ID);
    }
    for (const auto& dept : DeptTablesNamed(def, ids))
      if (auto r = d_.TableModel->RemoveDeptTableSetting(ctx, project, dept, id); !r) return r;
  }

  if (in.RequestType != service::flow::kTriggerService) {
    // Decoded again from the row read before the deletion, since the table can no longer be read.
    entitys::TableSchema logged;
    if (auto r = logged.FromEntity(&*row); !r) return errors::Err(errors::Wrap400Err(r.error(), kCodeDeleteLog));
    auto content = ToObject(logged);
    writeTableLog(in, std::string(kLogTableDelete), std::string(kLogTableDelete),
                  TableLogRecord{id, content ? *content : json::Value::Object(), json::Value::Object(), def.Title});
  }
  return {};
}

// Role reads and writes of definition upkeep act as the root user in a
// service call: every role, no log.
Caller TableSchema::asRoot(const Caller& c) const {
  // Context and project are carried over, and the user and request type are replaced. The other
  // members keep their defaults, so the caller's deadline and remote address do not reach these
  // calls.
  Caller root;
  root.Ctx = c.Ctx;
  root.ProjectID = c.ProjectID;
  root.UserID = d_.RootUserName;
  root.RequestType = std::string(service::flow::kTriggerService);
  return root;
}

QueryOption TableSchema::allRoleColumns() {
  QueryOption q;
  // Names each column in the projection, so the permissions are sure to be part of what is read.
  for (const auto& col : entitys::Role::GetColumns()) q.Project[col.name] = 1;
  return q;
}

// Puts the new table id into the permissions of the roles that name the old one. Roles are updated
// one by one and the first error ends the loop, which leaves the roles before it renamed.
errors::Result<void> TableSchema::renameRolePermissions(const Caller& c,
                                                        const std::string& oldId, const std::string& newId) {
  if (!d_.RoleBll) return {};
  const Caller root = asRoot(c);
  auto roles = d_.RoleBll->Query(root, allRoleColumns());
  NB_TRY(roles);
  for (const auto& role : roles->second) {
    // Roles that do not name the table are left alone, which spares needless updates.
    if (!role.Permission || !PermissionsNameTable(*role.Permission, oldId) || role.ID.empty()) continue;
    // The change carries just the id and the permissions.
    RoleChange update{role.ID, {}};
    update.Body.Permission = RenamePermissions(*role.Permission, oldId, newId);
    if (auto r = d_.RoleBll->Update(root, update); !r) return r;
  }
  return {};
}

// Writes the log entry of a change to a definition and starts the flows that react to it. It
// returns nothing: the change is already stored, so a failure here does not reach the caller. The
// message argument is unused.
void TableSchema::writeTableLog(const Caller& in, const std::string& /*message*/, const std::string& logType,
                                const TableLogRecord& record) {
  const Ctx& ctx = in.Ctx;
  std::string_view project = in.ProjectID;
  const std::string& requestType = in.RequestType;
  const std::string& userId = in.UserID;
  if (requestType == service::flow::kTriggerService) return;
  LogEntry entry{.Kind = &TableLogs(), .Type = logType, .Data = record.NewData};
  // a deletion logs the deleted definition alone
  if (logType != kLogTableDelete) entry.Old = record.OldData;
  entry.Refs.Table = std::make_shared<entitys::TableSchema>();
  // The entry refers to the table by id alone; its content is in the data of the entry.
  entry.Refs.Table->ID = record.ID;
  auto logged = d_.Logs->Write(in, std::move(entry));
  // The flow data is built from the stored log entry, so without an entry no flow starts.
  if (!logged) return;
  const entitys::LogSchema& log = *logged;

  auto flowLog = ToObject(log);
  if (!flowLog || !flowLog->is_map_kind()) return;
  json::Map data =
      FlowDataOfLog(std::move(*flowLog->if_map()), record.ID, record.Title, service::util::timex::Now(*d_.Clock));
  // The flows outlive the request: own copies, a fresh context, nobody waits.
  auto task = [hooks = d_.FlowHooks, project = std::string(project), requestType, userId, data = std::move(data)] {
    nb::logger::Context bg;
    if (auto r = service::flow::TriggerTableModifyFlow(bg, hooks, project, requestType, userId, data); !r)
      logger::WithContext(bg).Debugf("工作表事件流程触发失败, %s", r.error().Error());
  };
  if (!d_.Background) return;
  // A task that is not accepted is logged and dropped; the flow is not run here instead.
  if (auto r = d_.Background->Submit(std::move(task)); !r)
    logger::WithContext(ctx).Errorf("工作表事件流程未能启动, %s", r.error().Error());
}

}  // namespace nb::internal::app::bll
