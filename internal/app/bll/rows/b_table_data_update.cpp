// Row writes of existing rows: the partial update and the whole-row
// replace, with the permission and existence checks before any write, the
// cache drops, the log, the flows and the change notice.

#include <set>

#include "internal/app/bll/rows/b_row_writes.h"
#include "internal/app/bll/json_form.h"
#include "internal/app/bll/rows/b_table_data_read.h"
#include "internal/app/bll/rows/detail/b_table_data_write.h"
#include "internal/app/model/model/definitions/m_table_layout.h"
#include "internal/app/model/model/records/m_table_record.h"
#include "json/json.h"
#include "logger/logger.h"
#include "pkg/utils/analyze.h"
#include "service/util/formatx/formatx.h"
#include "service/util/timex/timex.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;
namespace formatx = service::util::formatx;
namespace timex = service::util::timex;
using Ctx = nb::logger::Context;
using service::reldb::QueryOption;

namespace {

bool Same(const json::Value& a, const json::Value& b) {
  json::Value x = JSONForm(a), y = JSONForm(b);
  auto nx = x.get_number(), ny = y.get_number();
  if (nx && ny) return *nx == *ny;
  return x == y;
}

const json::Value* IDMember(const json::Value& v) { return v.find("id"); }

// A stored value as the change comparison holds it: read back through JSON,
// every number a floating-point number. A written integer or time therefore
// never equals it (the notice goes out), a text or a boolean does.
json::Value ReadBack(const json::Value& v) {
  json::Value out = JSONForm(v);
  std::vector<json::Value*> work{&out};
  while (!work.empty()) {
    json::Value* x = work.back();
    work.pop_back();
    if (x->is_integer()) {
      *x = json::Value(*x->get_number());
    } else if (json::Map* m = x->if_map()) {
      for (auto& [_, e] : *m) work.push_back(&e);
    } else if (json::Array* a = x->if_list()) {
      for (auto& e : *a) work.push_back(&e);
    }
  }
  return out;
}

// Whether the rows read by id hold that very id (some dialects match ids
// regardless of letter case).
bool HoldsExactly(const std::vector<json::Map>& rows, const std::string& id) {
  for (const auto& r : rows)
    if (const json::Value* v = read::Find(r, "id"); v && formatx::InterfaceTypeToString(*v) == id) return true;
  return false;
}

json::Array IDObjects(const json::Value& list) {
  json::Array out;
  if (const json::Array* a = list.if_list())
    for (const auto& e : *a)
      if (e.is_map_kind()) out.push_back(json::Value::Object({{"id", IDMember(e) ? *IDMember(e) : json::Value()}}));
  return out;
}

// Whether a relation member changed, compared by the ids of the related
// records.
bool RelationChanged(const json::Value& oldV, const json::Value& newV) {
  if (const std::string* o = oldV.if_string()) {
    if (const std::string* n = newV.if_string()) return *o != *n;
    if (newV.is_map_kind()) return !(IDMember(newV) && *IDMember(newV) == json::Value(*o));
    return false;
  }
  if (oldV.is_map_kind()) {
    const json::Value* oid = IDMember(oldV);
    if (const std::string* n = newV.if_string()) return !(oid && *oid == json::Value(*n));
    if (newV.is_map_kind()) {
      const json::Value* nid = IDMember(newV);
      return !((oid && nid && Same(*oid, *nid)) || (!oid && !nid));
    }
    return false;
  }
  if (oldV.is_list_kind() && newV.is_list_kind())
    return !(JSONForm(json::Value::List(IDObjects(newV))) == JSONForm(json::Value::List(IDObjects(oldV))));
  return false;
}

// Text members: a text that reads with the layout its form suggests
// becomes the time; with strict, one that does not fails.
errors::Result<void> TimeMember(json::Map& doc, const char* key, bool strict) {
  auto it = doc.find(key);
  if (it == doc.end()) return {};
  const std::string* s = it->second.if_string();
  if (!s) return {};
  auto t = timex::ConvertStringToTime(timex::FormatTimeFormat(*s), *s, timex::Zone::Local());
  if (t) {
    it->second = json::Value(*t);
  } else if (strict) {
    return errors::Err(t.error());
  }
  return {};
}

// A field holding the row's own creation or change time: the writes set
// it, a replace that leaves it out does not clear it.
bool RowTimeField(const json::Value& p) {
  const json::Value* dt = p.find("dateType");
  const std::string* d = dt ? dt->if_string() : nullptr;
  return d && (*d == "createTime" || *d == "modifyTime");
}

void IDOfObject(json::Map& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end()) return;
  if (const json::Value* id = it->second.find("id"); id && it->second.is_map_kind()) it->second = json::Value(*id);
}

}  // namespace

bool RowWrites::Changed(const json::Map& cols, const entitys::TableSchema& def, const json::Map& doc,
                        const json::Map& oldRow) {
  const json::Value* props = def.Schema.find("properties");
  if (!props || !props->if_map()) return false;
  json::Map customNew, customOld;
  for (const auto& [key, _] : *props->if_map()) {
    auto it = doc.find(key);
    if (it == doc.end()) continue;
    const json::Value* old = read::Find(oldRow, key);
    json::Value oldV = old ? *old : json::Value();
    const json::Value* col = read::Find(cols, key);
    if (!col) {
      customNew[key] = it->second;
      customOld[key] = oldV;
      continue;
    }
    const std::string* relateTo = read::TextAt(*col, "relateTo");
    const std::string* relateField = read::TextAt(*col, "relateField");
    if ((relateTo && !relateTo->empty()) || (relateField && !relateField->empty())) {
      if (RelationChanged(oldV, it->second)) return true;
      continue;
    }
    if (!(ReadBack(oldV) == it->second)) return true;
  }
  auto extra = nb::pkg::utils::GenerateTotalMatchOldDataMap(json::Value::Object(customOld),
                                                        json::Value::Object(customNew));
  return extra && !extra->empty();
}

errors::Result<void> RowWrites::write(bool replace, const Caller& c, entity::InputParam& in) {
  const Ctx& ctx = c.Ctx;
  const std::string& project = in.ProjectID;
  json::Map& doc = in.Doc;
  std::string idText = formatx::InterfaceTypeToString(in.ID);

  // nulls to clear, times, creator, the id from the path
  std::set<std::string> nulls;
  for (const auto& [k, v] : doc)
    if (v.is_null()) nulls.insert(k);
  if (auto r = TimeMember(doc, "createTime", true); !r) return r;
  if (replace) doc.erase("modifyTime");
  if (replace && !doc.count("creator")) doc["creator"] = json::Value(in.UserID);
  IDOfObject(doc, "creator");
  doc["id"] = in.ID;

  // the work table, its definition, a data interface instead
  auto found = WriteDefinition(c, in.TableId);
  NB_TRY(found);
  if (!*found)
    if (auto r = d_.TableDataModel->CheckCollection(ctx, project, in.TableId); !r) return r;
  entitys::TableSchema def = *found ? std::move(**found) : entitys::TableSchema{};
  if (!*found) def.ID = in.TableId;
  model::RelateMapping relate;
  for (const auto& [k, v] : read::RelationsOf(def).targets) relate.emplace(k, v);
  if (def.DataSource) {
    const std::string& key = replace ? def.DataSource->Replace : def.DataSource->Update;
    if (!key.empty()) {
      if (doc.empty()) return errors::Err(errors::New400Response(kCodeProxyEmpty, "通过代理存储的数据为空"));
      if (!d_.Peer) return errors::Err(errors::New400Response(kCodeSourceCount, "数据接口不可用"));
      auto reply = d_.Peer->DataInterfaceProxy(ctx, project, key, json::Value::Object(doc));
      if (!reply) return errors::Err(errors::Wrap400Err(reply.error(), kCodeSourceCount));
      return {};
    }
  }

  // The row must exist (a replace inserts an unknown one, as a create would)
  // and lie inside what a narrowed caller may edit; nothing is written else.
  QueryOption byID;
  byID.Filter["id"] = in.ID;
  byID.Limit = 1;
  byID.Project["id"] = json::Value(std::int64_t{1});  // the stored row is read once, below
  auto exists = d_.TableDataModel->Query(ctx, project, in.TableId, byID, {}, def);
  NB_TRY(exists);
  bool known = HoldsExactly(exists->second, idText);
  if (!known && !replace) return errors::Err(errors::ErrNotFound);
  if (known)
    if (auto r = CheckEditScope(ForUser(c, in.UserID), def, in.ID); !r) return r;
  if (!known) {
    // a new row: an id that fits the id column and clashes with no other
    if (auto r = CheckRowID(c, in.TableId, idText, ""); !r) return r;
    auto allowed = AddAllowed(ForUser(c, in.UserID), def);
    NB_TRY(allowed);
    if (*allowed) return errors::Err(errors::New400Response(kCodeAddRefused, "当前用户不能进行添加操作"));
  }

  // caches, the document as sent, value rules, the device name
  DropRowCache(c, in.TableId, idText);
  json::Value sent = json::Value::Object(doc);
  const std::vector<write::ValueRule> rules = write::ValueRules(def);
  if (auto r = ApplyValueRules(c, in.TableId, doc, &in.ID, rules); !r) return r;
  // checked again under the table's lock in the row's transaction
  std::vector<UniqueValue> uniques;
  UniqueValuesOf(rules, doc, in.ID, uniques);
  auto [isDevice, isDept] = GoverningFeature(def);
  if (isDept && !in.ArchiveRows())
    if (auto r = write::CheckDepartmentRow(*sent.if_map()); !r) return r;
  if (isDevice && !in.ArchiveRows()) {
    auto it = doc.find("name");
    const std::string* name = it == doc.end() ? nullptr : it->second.if_string();
    if (name) {
      if (auto r = d_.TableDataModel->CheckName(ctx, project, in.TableId, idText, *name); !r) return r;
    } else if (replace) {
      return errors::Err(errors::New400ResponseWithField("name", model::kCodeRowNameBlank, ""));
    }
  }

  // the stored row, the modifier and the time of the change
  // the department bookkeeping works from the ids as stored: the expanded
  // form leaves out members and departments that name no row, which must
  // still go
  auto stored = d_.TableDataModel->Get(ctx, project, in.TableId, in.ID, def, {});
  NB_TRY(stored);
  json::Map rawRow = *stored;
  if (auto r = d_.TableDataModel->ExpandRelations(ctx, project, *stored, relate); !r) return r;
  json::Value oldValue = JSONForm(json::Value::Object(std::move(*stored)));
  if (!oldValue.if_map()) oldValue = json::Value::Object();
  json::Map& oldRow = *oldValue.if_map();
  if (!doc.count("modifyUser")) doc["modifyUser"] = json::Value(in.UserID);
  IDOfObject(doc, "modifyUser");
  if (!doc.count("modifyTime")) doc["modifyTime"] = json::Value(Now());
  if (auto r = TimeMember(doc, "modifyTime", false); !r) return r;

  // The columns that become NULL: members sent as null and, for a replace,
  // declared columns the body leaves out; only real columns of the row.
  json::Map clear;
  std::set<std::string> columns;
  auto readType = model::RowReadType(def);
  for (const auto& col : readType->Columns()) columns.insert(col.name);
  for (const auto& k : nulls)
    if (columns.count(k) && k != "id") clear.emplace(k, json::Value());
  if (replace)
    if (const json::Value* props = def.Schema.find("properties"); props && props->if_map())
      for (const auto& [k, p] : *props->if_map())
        if (!p.is_null() && !doc.count(k) && columns.count(k) && k != "id" && !RowTimeField(p))
          clear.emplace(k, json::Value());

  // the department bookkeeping is worked out before anything is written
  write::DepartmentWrites depts;
  if (!in.ArchiveRows()) {
    auto planned = write::PlanDepartments({d_.TableSchemaModel.get(), d_.TableDataModel.get()}, ctx, project, def, isDept, idText, *sent.if_map(), &rawRow, !replace);
    NB_TRY(planned);
    depts = std::move(*planned);
  }

  // the row, its parent links and the department bookkeeping, one
  // transaction
  auto row = BuildWriteRow(doc, &def);
  if (!row) return errors::Err(errors::Wrap400Err(row.error(), kCodeRowRecord));
  auto [parents, parentsChanged] = model::TableData::GetParentRecord(in.ID, doc, def);
  // an update's "_settings" parts go into the row's asset record, as the
  // bulk update writes them
  model::TableData::RowChange settings;
  if (!replace && !in.ArchiveRows())
    if (const json::Value* s = read::Find(doc, "_settings"); s && s->if_map() && !s->if_map()->empty()) {
      json::Map entries = *s->if_map();
      entries.erase("id");
      auto rec = model::FillRecordRow(entries, def.Function ? *def.Function : std::vector<std::string>{});
      if (!rec) return errors::Err(errors::Wrap400Err(rec.error(), kCodeRowRecord));
      settings.record = std::move(*rec);
    }
  // the department bookkeeping and the record commit with the row or not at all
  auto bookkeeping = [&](service::reldb::Tx& tx) -> errors::Result<void> {
    NB_TRY(write::ApplyDepartmentsTx(tx, ctx, project, depts));
    if (!settings.record) return {};
    return d_.TableDataModel->UpdateRowTx(tx, ctx, project, in.TableId, def.ID, in.ID, settings);
  };
  std::optional<errors::ResponseError> taken;
  service::reldb::TxFunc unique = nullptr;
  if (!uniques.empty())
    unique = [&](service::reldb::Tx& tx) { return CheckUniqueValuesTx(tx, c, def.ID, in.TableId, uniques, &taken); };
  auto w = replace ? d_.TableDataModel->ReplaceWrap(ctx, &*row, in, parents, def, clear, isDevice, parentsChanged,
                                                    bookkeeping, unique)
                   : d_.TableDataModel->UpdateWrap(ctx, &*row, in, parents, def, clear, isDevice, parentsChanged,
                                                   bookkeeping, unique);
  if (!w && taken) return errors::Err(*taken);
  if (!w) return w;
  if (auto r = sendTableFieldData(c, in.ID, doc, def); !r)
    logger::WithContext(ctx).Errorf("工作表记录数据消息编码失败, %s", r.error().Error());
  DropRowCache(c, in.TableId, idText);
  // a department row's data settings and members reach its users' contexts
  if (isDept && !in.ArchiveRows()) d_.Context->RefreshDepartmentUsers(c, in.TableId, {idText});

  // the log and the flows: a replace starts flows for every caller
  if (c.RequestType != "service")
    writeLog(Author(c, in), kLogRowEdit, kLogRowEdit, in.ID, sent, &oldValue, in.TableId);
  // (without a flow service there is no flow row to form)
  if ((replace || c.RequestType != "service") && d_.Flows && d_.Background) {
    json::Value flowRow = JSONForm(sent);
    if (json::Map* m = flowRow.if_map()) {
      for (const auto& [k, v] : oldRow) m->emplace(k, v);
      (*m)["id"] = in.ID;
    }
    startRowFlows(c, in.TableId, def.Title, flowRow, oldRow, "");
  }

  // the change notice, only when a field really changed
  auto cols = RowReads::ColumnMapOf(def);
  NB_TRY(cols);
  if (!Changed(*cols, def, doc, oldRow)) return {};
  // the extended value message with only its custom mark, every key in its
  // place (mapping and fieldTypes null, as the realtime push reads them)
  publish(ctx, project + "/" + in.TableId + "/" + idText, {"data", project, in.TableId, idText},
          R"({"tableId":"","tableDataId":null,"fields":{},"time":0,"inputMap":null,"custom":{"isCustom":true},)"
          R"("mapping":null,"source":"","onlineType":"","fieldTypes":null})");
  return {};
}

errors::Result<void> RowWrites::CheckEditScope(const Caller& c, const entitys::TableSchema& def,
                                               const json::Value& id) {
  return EditAdmits(c, def, def.ID, id);
}

errors::Result<void> RowWrites::Change(const Caller& c, const std::string& tableId, const std::string& id,
                                       const json::Map& body, std::string* field) {
  const Ctx& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  const std::string& userId = c.UserID;
  if (field) *field = "id";
  const json::Value* newId = read::Find(body, "id");
  if (!newId || newId->is_null() || (newId->if_string() && newId->if_string()->empty()))
    return errors::Err(errors::New400ResponseWithField("id", kCodeNewIDMissing, "传入的新记录编号不存在或为空"));
  if (!newId->if_string())
    return errors::Err(errors::New400ResponseWithField("id", kCodeNewIDNotText, "传入的新设备编号不是字符串"));
  if (field) field->clear();
  if (auto r = d_.TableDataModel->CheckCollection(ctx, project, tableId); !r) return r;
  auto found = WriteDefinition(c, tableId);
  NB_TRY(found);
  entitys::TableSchema def = *found ? std::move(**found) : entitys::TableSchema{};
  def.ID = tableId;
  QueryOption byID;
  byID.Filter["id"] = json::Value(id);
  byID.Limit = 1;
  auto exists = d_.TableDataModel->Query(ctx, project, tableId, byID, {}, def);
  NB_TRY(exists);
  if (!HoldsExactly(exists->second, id)) return errors::Err(errors::ErrNotFound);
  if (auto r = CheckEditScope(c, def, json::Value(id)); !r) return r;
  if (auto r = CheckRowID(c, tableId, *newId->if_string(), id); !r) {
    if (field) *field = "id";
    return r;
  }
  if (auto r = d_.TableDataModel->ChangeID(ctx, project, tableId, id, *newId->if_string(), userId); !r) return r;
  // a renamed department row: the contexts naming its old id are recomputed
  d_.Context->RefreshDepartmentUsers(c, tableId, {id, *newId->if_string()});
  return {};
}

void RowWrites::DropRowCache(const Caller& c, const std::string& tableId,
                             const std::string& rowId) {
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  if (d_.TableRecordModel) d_.TableRecordModel->DropRowCache(ctx, project, tableId, rowId);
}

errors::Result<void> RowWrites::Update(const Caller& c, entity::InputParam& in) { return write(false, c, in); }

errors::Result<void> RowWrites::Replace(const Caller& c, entity::InputParam& in) { return write(true, c, in); }

}  // namespace nb::internal::app::bll
