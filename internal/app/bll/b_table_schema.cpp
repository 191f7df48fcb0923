/*
 * Creates, replaces, updates and renames the table definitions of a project. A write carries the
 * request in two forms: doc, the raw map from which the stored row is built, and def, the typed
 * form that drives the checks, the migrations, the relations and the log. A change made to one has
 * to be copied to the other where both need it. Create has its own path, while Replace and Update
 * share write. These paths end in writeTableLog, which stores a log row, publishes it and queues
 * the start of the flows, unless the request came from a service.
 */
#include "internal/app/bll/b_table_schema.h"

#include <algorithm>

#include "internal/app/bll/b_role.h"
#include "internal/app/bll/b_table_data.h"
#include "internal/app/executor/executor.h"
#include "internal/app/model/model/m_log.h"
#include "internal/app/model/model/m_role.h"
#include "internal/app/model/model/m_table_layout.h"
#include "internal/app/model/model/m_table_schema.h"
#include "internal/app/module/require.h"
#include "internal/pkg/ctag/ctag.h"
#include "json/json.h"
#include "logger/logger.h"
#include "pkg/utils/check.h"
#include "service/cache/table/table.h"
#include "service/entitys/log.h"
#include "service/entitys/user.h"
#include "service/mq/mq.h"
#include "service/reldb/client.h"
#include "service/util/formatx/formatx.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;
using service::reldb::QueryOption;

namespace {

template <class T>
errors::Result<json::Value> ToObject(const T& v) {
  return json::ToValue(v);
}

// Null, {} and [] count as empty. An empty string, 0 or false does not, since only map and list
// kinds are asked for their size.
bool Empty(const json::Value& v) { return v.is_null() || ((v.is_map_kind() || v.is_list_kind()) && v.empty()); }

// A definition whose Function is null has no features, so the null test must come before the
// search.
bool HasFeature(const entitys::TableSchema& def, std::string_view name) {
  return def.Function && std::find(def.Function->begin(), def.Function->end(), name) != def.Function->end();
}

// A null field means that the caller does not want the name of the member at fault.
void SetField(std::string* field, const char* name) {
  if (field) *field = name;
}

}  // namespace

// The map is moved into a Value for the formatter, so doc is hollow until restore moves it back.
// Every way out has to call restore first, the failing one too, or the caller is left with a
// moved-from map.
errors::Result<void> TableSchema::addFormatedList(json::Map& doc) {
  json::Value v(std::move(doc));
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

errors::Result<void> TableSchema::ChangeTableStructStruct(std::string_view project,
                                                          const entitys::TableSchema& def) {
  return TableModel->ChangeDefinitionStruct(project, def);
}

errors::Result<service::reldb::DynRow> TableSchema::GetTableStruct(json::Map& doc, const entitys::TableSchema& def) {
  return model::FillDefinitionRow(doc, def);
}

errors::Result<std::map<std::string, std::vector<entitys::TableDeviceComputedStruct>>>
TableSchema::GetTableRelationsTag(const Ctx& ctx, std::string_view project, const std::string& id) {
  return TableModel->GetTableRelationsByDBTag(ctx, project, id);
}

// Without RedisDB this does nothing, and the result of the trigger is dropped, so the cache cannot
// make a definition write fail.
void TableSchema::invalidate(const Ctx& ctx, std::string_view project, const std::string& id) {
  if (RedisDB) (void)service::cache::table::TriggerDelete(ctx, *RedisDB, project, id);
}

// A failed publish is only logged: the definition or log row it reports is already stored, and the
// caller goes on as if it had been sent.
void TableSchema::publish(const Ctx& ctx, const std::vector<std::string>& topic, const std::string& payload) {
  if (!MQ) return;
  if (auto r = MQ->Publish(ctx, topic, payload); !r)
    logger::WithContext(ctx).Errorf("发布消息错误, %s", r.error().Error());
}

// Passes at the first grant: root user, creator, admin role, then the definition ids that
// GetFilterIDs gives for the user. The cheap comparisons come first, so root and the creator need
// no query. For example, bob writing a definition made by alice fails all four and gets ErrNoPerm.
errors::Result<void> TableSchema::checkVisible(const Ctx& ctx, std::string_view project, const std::string& userId,
                                               const std::string& id, const std::string& creatorId) {
  if (!RootUserName.empty() && userId == RootUserName) return {};
  if (!creatorId.empty() && creatorId == userId) return {};
  // A project without user records has no such user: nothing is granted.
  auto absent = [](const errors::ResponseError& e) { return e.Code == errors::kCodeNotFound; };
  // Not found means "not an admin" and the search for a grant goes on. Other errors stop here, so
  // a broken lookup is not mistaken for a refusal.
  auto admin = RoleModel->AdminRoleCheck(ctx, project, userId);
  if (!admin && !absent(admin.error())) return errors::Err(admin.error());
  if (admin && *admin) return {};
  json::Map info;
  if (TableDataBll) {
    auto got = TableDataBll->GetCurrentUserInfo(ctx, project, userId);
    if (!got && !absent(got.error())) return errors::Err(got.error());
    if (got) info = std::move(*got);
  }
  // For a user without a record info is still the empty map here, and the filter is evaluated with
  // that.
  auto ids = TableModel->GetFilterIDs(ctx, project, userId, info);
  if (!ids) return errors::Err(ids.error());
  if (std::find(ids->begin(), ids->end(), id) != ids->end()) return {};
  return errors::Err(errors::ErrNoPerm);
}

// Counts the rows behind each table name the layout relates to and fails at the first name with
// none. The definition's own id is skipped because Create calls this before its row exists, so a
// table that relates to itself would otherwise be refused.
errors::Result<void> TableSchema::checkRelateTo(const Ctx& ctx, std::string_view project, const std::string& ownId,
                                                const json::Value& layout) {
  for (const auto& name : RelateToWorkTables(layout)) {
    if (name == ownId) continue;
    QueryOption q;
    q.Filter["id"] = name;
    auto n = TableModel->Count(ctx, project, q);
    if (!n) return errors::Err(n.error());
    if (*n == 0) return errors::Err(errors::Errorf(kMsgRelateTableMissing, name));
  }
  return {};
}

// Reports missing parts by name before the object is shared. An object filled in by hand skips
// this check, which is why the methods still test RedisDB, MQ, LogModel, RoleBll, TableDataBll and
// Background for null.
errors::Result<std::shared_ptr<TableSchema>> TableSchema::New(TableSchema parts) {
  namespace m = module;
  if (auto r = m::Check("bll::TableSchema",
                        {m::Required("TableModel", parts.TableModel), m::Required("RoleModel", parts.RoleModel),
                         m::Required("RedisDB", parts.RedisDB), m::Required("MQ", parts.MQ),
                         m::Required("LogModel", parts.LogModel), m::Required("RoleBll", parts.RoleBll),
                         m::Required("TableDataBll", parts.TableDataBll), m::Required("Background", parts.Background)});
      !r)
    return errors::Err(r.error());
  return std::make_shared<TableSchema>(std::move(parts));
}

// Runs in three stages: the checks, which change nothing in the store, then the struct changes,
// then the row with its relations. Both doc and field are in-out: doc gains the id, creator, order
// and merged layouts, and field is cleared first, so a name left from an earlier call cannot
// survive a success.
errors::Result<service::web::schema::InsertedIDResult> TableSchema::Create(const Caller& in, json::Map& doc,
                                                                          std::string* field) {
  const Ctx& ctx = in.Ctx;
  std::string_view project = in.ProjectID;
  const std::string& userId = in.UserID;
  if (field) field->clear();
  // Erased before the decoding, so neither def nor the row sees a dashboard sent by the client.
  doc.erase("dashboard");
  if (auto f = doc.find("function"); f == doc.end() || f->second.is_null()) doc["function"] = json::Value::List();

  entitys::TableSchema def;
  if (auto r = DecodeView(doc, def); !r) return errors::Err(r.error());
  entitys::TableFunctionSchemaStruct view;
  if (auto r = DecodeView(doc, view); !r) return errors::Err(r.error());
  // The generated id goes into def and doc alike, because the checks read the first and the row is
  // built from the second.
  if (def.ID.empty()) {
    def.ID = json::ObjectID::New().Hex();
    doc["id"] = def.ID;
  }
  // Overwrites any creator the body names. def was decoded earlier and gets the same user further
  // down, before it is used for the migrations.
  doc["creator"] = userId;
  if (auto r = addFormatedList(doc); !r) return errors::Err(r.error());

  if (IsPlatformTableName(def.ID)) {
    SetField(field, "id");
    return errors::Err(PlatformTableNameTaken(def.ID));
  }
  // The empty string stands where write and Change pass the id the definition has now; a new one
  // has none.
  if (auto r = TableModel->CheckID(ctx, project, def.ID, "", def.Catalog.get(), nullptr); !r) {
    SetField(field, "id");
    return errors::Err(r.error());
  }
  if (auto r = TableModel->CheckTitle(ctx, project, def.ID, def.Title, def.Catalog.get()); !r) {
    SetField(field, "title");
    return errors::Err(r.error());
  }

  // A definition sent without an order goes to the end: the row with the highest order is read and
  // 1 is added. With a highest order of 4 the new one gets 5; in a project without definitions, or
  // when that row has no order, it gets 0.
  if (auto o = doc.find("order"); o == doc.end() || o->second.is_null()) {
    QueryOption q;
    q.Limit = 1;
    q.Sort["order"] = -1;
    q.Project["order"] = 1;
    auto found = TableModel->Query(ctx, project, q);
    if (!found) return errors::Err(found.error());
    double order = 0;
    if (!found->second.empty() && found->second.front().Order) order = *found->second.front().Order + 1;
    doc["order"] = order;
    def.Order = order;
  }

  // Anything but a map is treated as no built-in fields. Data point fields are added only if the
  // request brings at least one built-in field, so a device tag shown in the table adds nothing to
  // a definition without them.
  if (!def.DefaultProperties.is_map_kind()) def.DefaultProperties = json::Value::Object();
  if (!def.DefaultProperties.empty()) {
    AddShownDataPointFields(def.DefaultProperties, view);
    MergeBuiltInFields(def.Schema, *def.DefaultProperties.if_map());
    MergeBuiltInFields(def.Draft, *def.DefaultProperties.if_map());
    doc["defaultProperties"] = def.DefaultProperties;
  }
  // Passing true lets CheckPropertyKeys rewrite the keys, so the layout has to be copied back into
  // doc afterwards. Empty layouts are left out and doc keeps what the request sent.
  if (!Empty(def.Schema)) {
    if (auto r = CheckPropertyKeys(def.Schema, true); !r) return errors::Err(r.error());
    doc["schema"] = def.Schema;
  }
  if (!Empty(def.Draft)) {
    if (auto r = CheckPropertyKeys(def.Draft, true); !r) return errors::Err(r.error());
    doc["draft"] = def.Draft;
  }
  // Runs after the merge, so relations that come in with built-in fields are checked too. The
  // draft is not checked.
  if (auto r = checkRelateTo(ctx, project, def.ID, def.Schema); !r) return errors::Err(r.error());
  def.Creator = std::make_shared<entitys::UserSchema>();
  def.Creator->ID = userId;

  // Schema changes come before the transaction and stay when it fails.
  if (auto r = TableModel->ChangeTableStruct(project, def.ID, def); !r)
    return errors::Err(errors::Wrap400Err(r.error(), kCodeMigrateRows));
  // The record table is touched only if the definition has a function list.
  if (def.Function)
    if (auto r = TableModel->ChangeTableRecordStruct(project, entitys::TableRecord::TableName(), def); !r)
      return errors::Err(errors::Wrap400Err(r.error(), kCodeMigrateRecord));
  if (auto r = ChangeTableStructStruct(project, def); !r)
    return errors::Err(errors::Wrap400Err(r.error(), kCodeMigrateTable));
  // The row is built last, when doc holds every change made above; later edits of doc would not be
  // stored.
  auto row = GetTableStruct(doc, def);
  if (!row) return errors::Err(errors::Wrap400Err(row.error(), kCodeBuildRow));
  auto relations = model::TableSchema::GetTableRelations(def);
  if (auto r = TableModel->CreateWrap(ctx, project, &*row, def, relations); !r) return errors::Err(r.error());

  // writeTableLog makes the same test; making it here saves turning def into JSON for a log nobody
  // writes. A new definition has no earlier state, so the old data is an empty object.
  if (in.RequestType != service::flow::kTriggerService) {
    auto now = ToObject(def);
    writeTableLog(in, std::string(kLogTableAdd), std::string(kLogTableAdd),
                  TableLogRecord{def.ID, now ? *now : json::Value::Object(), json::Value::Object(), def.Title});
  }
  return service::web::schema::InsertedIDResult{def.ID};
}

// Members the request leaves out are not taken from the stored definition, apart from the creation
// time.
errors::Result<void> TableSchema::Replace(const Caller& in, const std::string& id, json::Map& doc,
                                          std::string* field) {
  return write(true, in, id, doc, field);
}

// Members the request leaves out keep their stored value, and members sent as null are cleared.
errors::Result<void> TableSchema::Update(const Caller& in, const std::string& id, json::Map& doc,
                                         std::string* field) {
  return write(false, in, id, doc, field);
}

// Holds both kinds of write, since they share their order of steps: decode, load the stored row,
// check the user, check title and id, complete def, migrate the definition table, store the row,
// then migrate the data tables and log. The two differ in where missing members come from: an
// update fills them from the stored definition, a replace does not.
errors::Result<void> TableSchema::write(bool replace, const Caller& in, const std::string& id, json::Map& doc,
                                        std::string* field) {
  const Ctx& ctx = in.Ctx;
  std::string_view project = in.ProjectID;
  const std::string& userId = in.UserID;
  const std::string& requestType = in.RequestType;
  if (field) field->clear();
  entitys::TableSchema def;
  // The same body is read three times: def for the definition, untyped for the device and computed
  // parts as plain JSON, typed for the built-in fields of data points. All are read before
  // addFormatedList and the later steps change doc.
  if (auto r = DecodeView(doc, def); !r) return errors::Err(r.error());
  entitys::TableFunctionSchema untyped;
  if (auto r = DecodeView(doc, untyped); !r) return errors::Err(r.error());
  entitys::TableFunctionSchemaStruct typed;
  if (auto r = DecodeView(doc, typed); !r) return errors::Err(r.error());
  // The row written is the one the route names, whatever id the body holds.
  def.ID = id;
  doc["id"] = id;

  // Members sent as null are cleared after the write (a record update
  // skips empty members).
  json::Map nulls;
  if (!replace)
    for (const auto& [k, v] : doc)
      if (v.is_null()) nulls.emplace(k, json::Value());
  if (auto r = addFormatedList(doc); !r) return errors::Err(r.error());

  auto oldRow = TableModel->Get(ctx, project, id);
  if (!oldRow) return errors::Err(oldRow.error());
  entitys::TableSchema old;
  if (auto r = old.FromEntity(&*oldRow); !r) return errors::Err(r.error());
  // Requests from a service skip the visibility check; everyone else must be able to see the
  // stored definition before more is told about it.
  if (requestType != service::flow::kTriggerService)
    if (auto r = checkVisible(ctx, project, userId, id, oldRow->CreatorID); !r) return r;
  if (IsPlatformTableName(id)) {
    SetField(field, "id");
    return errors::Err(PlatformTableNameTaken(id));
  }

  entitys::TableFunctionSchema oldUntyped;
  entitys::TableFunctionSchemaStruct oldTyped;
  // Reads the feature parts of the stored definition in the same two views as the request. An
  // update calls it before the title and id checks, a replace only once they have passed. Both
  // calls come before the row is written, or the old state would be lost.
  auto readOldViews = [&]() -> errors::Result<void> {
    auto m = TableModel->GetDynamic(ctx, project, id, old);
    if (!m) return errors::Err(m.error());
    auto features = OldFeatureMap(*m);
    if (!features) return errors::Err(features.error());
    if (auto r = DecodeView(*features, oldUntyped); !r) return r;
    return DecodeView(*features, oldTyped);
  };
  if (!replace)
    if (auto r = readOldViews(); !r) return r;

  // An empty title means "not changed" and is not checked. An update that names no catalog is
  // checked against the stored one: a definition in catalog c1 that only gets a new title is still
  // compared within c1.
  if (!def.Title.empty()) {
    const entitys::CatalogSchema* catalog = def.Catalog && !def.Catalog->ID.empty() ? def.Catalog.get() : nullptr;
    entitys::CatalogSchema oldCatalog;
    if (!replace && !catalog && !oldRow->CatalogID.empty()) {
      oldCatalog.ID = oldRow->CatalogID;
      catalog = &oldCatalog;
    }
    // A replace uses the catalog exactly as sent, even one with an empty id, and does not fall
    // back on the stored catalog.
    if (replace) catalog = def.Catalog.get();
    if (auto r = TableModel->CheckTitle(ctx, project, id, def.Title, catalog); !r) {
      SetField(field, "title");
      return r;
    }
  }
  // The id is passed as both the wanted and the current one, because this path does not rename.
  if (auto r = TableModel->CheckID(ctx, project, id, id, def.Catalog.get(), old.Catalog.get()); !r) {
    SetField(field, "id");
    return r;
  }
  // The cache is invalidated here and again at the end. The second call is needed because a reader
  // may fill the cache with the old row while the write is still running.
  invalidate(ctx, project, id);
  if (replace)
    if (auto r = readOldViews(); !r) return r;

  // Completes def with the stored parts, so the migrations, the relations and the log see the
  // whole definition and not only the members sent. The built-in fields are deep-copied because
  // def's value is worked on below, while DiffBuiltIns still needs the stored one unchanged.
  if (!replace) {
    if (def.Schema.is_null()) def.Schema = old.Schema;
    if (def.Draft.is_null()) def.Draft = old.Draft;
    if (!def.Function) def.Function = old.Function;
    if (def.DefaultProperties.is_null()) def.DefaultProperties = service::util::formatx::DeepCopy(old.DefaultProperties);
  }

  bool scheduled = false;
  json::Value checkedComputed;
  bool computedFromOld = false;
  // Asked after def is completed, so an update that sends no function list is judged by the stored
  // one.
  if (HasFeature(def, "device")) {
    json::Value device = untyped.Device;
    json::Value computed = untyped.Computed;
    if (replace) {
      device = CompletedDevice(device);
      computed = CompletedComputed(computed);
    } else {
      // An update that sends only one of the two parts is checked together with the stored other
      // one, since computed points can refer to device points.
      if (Empty(device)) device = oldUntyped.Device;
      if (Empty(computed)) {
        computed = oldUntyped.Computed;
        computedFromOld = true;
      }
    }
    // CheckTags fills the four sets that CheckRelatedDataPoints then holds against the relations
    // found for this table, so the order of the two is fixed. Its flag decides whether the
    // scheduled points are compared after the write.
    pkg::ctag::StringSet deviceIDs, deviceNames, computedIDs, computedNames;
    auto flag = pkg::ctag::CheckTags(device, computed, deviceIDs, deviceNames, computedIDs, computedNames);
    if (!flag) return errors::Err(flag.error());
    scheduled = *flag;
    checkedComputed = computed;
    auto related = GetTableRelationsTag(ctx, project, id);
    if (!related) return errors::Err(related.error());
    if (auto r = CheckRelatedDataPoints(*related, deviceIDs, deviceNames, computedIDs, computedNames); !r) return r;
    MaintainDataPointFields(def.DefaultProperties, typed, oldTyped);
  }

  if (auto r = ChangeTableStructStruct(project, def); !r)
    return errors::Err(errors::Wrap400Err(r.error(), kCodeMigrateTable));
  ClearGlobalWarnSettings(doc);

  if (replace) {
    // The merged schema serves the migration, the relations and the log;
    // the stored schema stays the one the request carries.
    if (def.DefaultProperties.is_map_kind() && !def.DefaultProperties.empty()) {
      MergeBuiltInFields(def.Schema, *def.DefaultProperties.if_map());
      MergeBuiltInFields(def.Draft, *def.DefaultProperties.if_map());
      doc["defaultProperties"] = def.DefaultProperties;
    }
  } else if (!def.DefaultProperties.is_null()) {
    // Only the difference touches the layouts. If the stored fields are name and code and the
    // request sends name alone, code is removed from schema and draft while name stays as the
    // layouts have it.
    auto changes = DiffBuiltIns(old.DefaultProperties, def.DefaultProperties);
    if (!changes.added.empty()) {
      MergeBuiltInFields(def.Schema, changes.added);
      MergeBuiltInFields(def.Draft, changes.added);
      // Both layouts go into doc even if the request sent neither; otherwise the new fields would
      // reach the migration but not the stored row.
      doc["schema"] = def.Schema;
      doc["draft"] = def.Draft;
    }
    if (!changes.removed.empty()) {
      // An empty layout has nothing to remove, and skipping it keeps an empty value from being
      // written to doc.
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
  // With false the keys of the schema are not cleaned, with true those of the draft are: a
  // property "a b" stays in the schema and becomes "ab" in the draft. That is why the draft goes
  // back into doc just below.
  if (auto r = CheckPropertyKeys(def.Schema, false); !r) return r;
  if (auto r = CheckPropertyKeys(def.Draft, true); !r) return r;
  if (!Empty(def.Draft)) doc["draft"] = def.Draft;
  if (auto r = checkRelateTo(ctx, project, id, def.Schema); !r) return r;

  // A replace writes every column; the creation time (never null) is the
  // stored one unless the request names it.
  if (auto t = doc.find("createTime"); replace && (t == doc.end() || t->second.is_null()) && !old.CreateTime.empty())
    doc["createTime"] = old.CreateTime;
  auto row = GetTableStruct(doc, def);
  if (!row) return errors::Err(errors::Wrap400Err(row.error(), kCodeBuildRow));
  auto relations = model::TableSchema::GetTableRelations(def);
  // Only members that are columns of the definition row can be cleared; a
  // null "dashboard" or a null member of no feature names no column.
  if (!nulls.empty()) {
    auto columns = model::DefinitionMigrationType(def);
    if (!columns) return errors::Err(errors::Wrap400Err(columns.error(), kCodeMigrateTable));
    // erase returns the iterator after the removed entry, so the loop must not advance by itself.
    // From {"icon":null,"nosuch":null} only icon is left, as it names a column.
    for (auto it = nulls.begin(); it != nulls.end();)
      it = (*columns)->Find(it->first) ? std::next(it) : nulls.erase(it);
  }
  auto written = replace ? TableModel->ReplaceWrap(ctx, project, id, &*row, def, relations)
                         : TableModel->UpdateWrap(ctx, project, id, &*row, def, nulls, relations);
  if (!written) return written;

  // A failed write has returned by now, so no message goes out for a definition that was not
  // stored.
  if (scheduled) {
    json::Array oldList = computedFromOld ? ScheduledComputedTags(checkedComputed)
                                          : ScheduledComputedTags(oldUntyped.Computed);
    json::Array newList;
    if (replace ? !untyped.Computed.is_null() : !Empty(untyped.Computed))
      newList = ScheduledComputedTags(checkedComputed);
    // The lists are moved into the comparison and must not be used after it.
    auto same = ::nb::pkg::utils::IsEqualObject(json::Value::List(std::move(oldList)), json::Value::List(std::move(newList)));
    if (!same) return errors::Err(same.error());
    if (!*same) publish(ctx, {"cronTask", std::string(project), "all"}, "");
  }

  // Unlike in Create, this migration follows the row write: an error from here on is returned with
  // the new definition already stored.
  if (auto r = TableModel->ChangeTableStruct(project, id, def); !r)
    return errors::Err(errors::Wrap400Err(r.error(), kCodeMigrateRows));
  // An update always migrates the record table, a replace only when it carries a function list.
  if (!replace || def.Function)
    if (auto r = TableModel->ChangeTableRecordStruct(project, entitys::TableRecord::TableName(), def); !r)
      return errors::Err(errors::Wrap400Err(r.error(), kCodeMigrateRecord));
  if (oldRow->ID != def.ID)
    if (auto r = renameRolePermissions(ctx, project, oldRow->ID, def.ID); !r) return r;

  // The log compares the completed def with the stored definition. An update that sends no title
  // is logged under the stored one.
  if (requestType != service::flow::kTriggerService) {
    auto now = ToObject(def);
    auto before = ToObject(old);
    writeTableLog(in, std::string(kLogTableEdit), std::string(kLogTableEdit),
                  TableLogRecord{id, now ? *now : json::Value::Object(), before ? *before : json::Value::Object(),
                                 def.Title.empty() ? old.Title : def.Title});
  }
  invalidate(ctx, project, id);
  return {};
}

// Renames a definition and reads nothing but "id" from doc. A missing, non-string or empty id is
// refused before any query. Unlike write, it checks visibility for service requests too.
errors::Result<void> TableSchema::Change(const Caller& in, const std::string& id, const json::Map& doc,
                                         std::string* field) {
  const Ctx& ctx = in.Ctx;
  std::string_view project = in.ProjectID;
  const std::string& userId = in.UserID;
  if (field) field->clear();
  auto nid = doc.find("id");
  if (nid == doc.end() || !nid->second.is_string() || nid->second.if_string()->empty()) {
    SetField(field, "id");
    return errors::Err(errors::New400Response(kCodeChangeID, kMsgChangeID));
  }
  const std::string newId = *nid->second.if_string();
  auto oldRow = TableModel->Get(ctx, project, id);
  if (!oldRow) return errors::Err(oldRow.error());
  entitys::TableSchema old;
  if (auto r = old.FromEntity(&*oldRow); !r) return errors::Err(r.error());
  if (auto r = checkVisible(ctx, project, userId, id, oldRow->CreatorID); !r) return r;
  if (IsPlatformTableName(newId)) {
    SetField(field, "id");
    return errors::Err(PlatformTableNameTaken(newId));
  }
  // The stored catalog is passed as both the new and the old one, since a rename leaves the
  // definition where it is.
  if (auto r = TableModel->CheckID(ctx, project, newId, id, old.Catalog.get(), old.Catalog.get()); !r) {
    SetField(field, "id");
    return r;
  }
  return TableModel->ChangeID(ctx, project, id, newId);
}

// Reads the roles with all columns and updates those whose permissions name oldId. The first
// failing update ends the loop, and the roles changed before it stay changed. Without RoleBll
// there is nothing to do.
errors::Result<void> TableSchema::renameRolePermissions(const Ctx& ctx, std::string_view project,
                                                        const std::string& oldId, const std::string& newId) {
  if (!RoleBll) return {};
  QueryOption q;
  for (const auto& col : entitys::Role::GetColumns()) q.Project[col.name] = 1;
  // the rename acts as the root user in a service call: every role, no log
  Caller asRoot;
  asRoot.Ctx = ctx;
  asRoot.ProjectID = std::string(project);
  asRoot.UserID = RootUserName;
  asRoot.RequestType = std::string(service::flow::kTriggerService);
  auto roles = RoleBll->Query(asRoot, q);
  if (!roles) return errors::Err(roles.error());
  for (const auto& role : roles->second) {
    if (!role.Permission || !PermissionsNameTable(*role.Permission, oldId) || role.ID.empty()) continue;
    // Only Permission is set in the change, so the body carries no other member of the role.
    RoleChange update{role.ID, {}};
    update.Body.Permission = RenamePermissions(*role.Permission, oldId, newId);
    if (auto r = RoleBll->Update(asRoot, update); !r) return r;
  }
  return {};
}

// Stores the log row, reads it back, publishes it and queues the flow start, in this order. It
// returns nothing: a failure ends the chain or is logged, but the definition write it reports
// still succeeds.
void TableSchema::writeTableLog(const Caller& in, const std::string& message, const std::string& logType,
                                const TableLogRecord& record) {
  const Ctx& ctx = in.Ctx;
  std::string_view project = in.ProjectID;
  const std::string& requestType = in.RequestType;
  const std::string& userId = in.UserID;
  if (requestType == service::flow::kTriggerService || !LogModel) return;
  auto newData = ToObject(record.NewData);
  auto oldData = ToObject(record.OldData);
  if (!newData || !oldData) return;
  std::string title = LogTitle(*oldData, *newData);

  entitys::LogSchema log;
  log.ID = json::ObjectID::New().Hex();
  log.RemoteAddr = in.RemoteAddr;
  log.Type = logType;
  log.Message = message;
  log.Data = *newData;
  log.OldData = *oldData;
  // The log refers to the table and the user by id alone; the full states are in Data and OldData.
  log.Table = std::make_shared<entitys::TableSchema>();
  log.Table->ID = record.ID;
  log.User = std::make_shared<entitys::UserSchema>();
  log.User->ID = userId;
  log.DataTmpName = title;
  log.ObjTmpName = title;

  auto row = log.ToEntity();
  if (!row) return;
  if (auto r = LogModel->Create(ctx, project, &*row); !r) {
    logger::WithContext(ctx).Errorf("写入工作表日志错误, %s", r.error().Error());
    return;
  }
  // The event is built from the stored row rather than from log, so receivers get the log as the
  // store gives it back.
  auto stored = LogModel->Get(ctx, project, log.ID);
  if (!stored) return;
  entitys::LogSchema back;
  if (auto r = back.FromEntity(&*stored); !r) return;
  auto event = ToObject(back);
  if (!event || !event->is_map_kind()) return;
  json::Map ev = std::move(*event->if_map());
  PrepareLogEvent(ev, *oldData, *newData, logType);
  if (auto text = json::Marshal(ev); text) publish(ctx, {"logHandle", std::string(project), log.ID}, *text);

  auto flowLog = ToObject(log);
  if (!flowLog || !flowLog->is_map_kind()) return;
  json::Map data = FlowDataOfLog(std::move(*flowLog->if_map()), record.ID, record.Title, json::Time::Now());
  // The flows outlive the request: own copies, a fresh context, nobody waits.
  auto task = [hooks = FlowHooks, project = std::string(project), requestType, userId, data = std::move(data)] {
    // requestType and userId are references in the method, but capturing them by copy copies the
    // strings, so the task does not point into the caller's request.
    nb::logger::Context bg;
    if (auto r = service::flow::TriggerTableModifyFlow(bg, hooks, project, requestType, userId, data); !r)
      logger::WithContext(bg).Debugf("工作表事件流程触发失败, %s", r.error().Error());
  };
  // Without an executor only the flow start is dropped; the log row and the event are already out.
  if (!Background) return;
  if (auto r = Background->Submit(std::move(task)); !r)
    logger::WithContext(ctx).Errorf("工作表事件流程未能启动, %s", r.error().Error());
}

}  // namespace nb::internal::app::bll
