// Row writes: the single-row create, the change log and publications every
// write leaves behind, and the flow starts of row events.

#include <algorithm>
#include <cmath>

#include "internal/app/bll/rows/b_row_writes.h"
#include "internal/app/bll/json_form.h"
#include "internal/app/bll/rows/b_table_data_read.h"
#include "internal/app/bll/rows/detail/b_table_data_write.h"
#include "internal/app/executor/executor.h"
#include "internal/app/executor/lanes.h"
#include "internal/app/bll/logs/b_log_writer.h"
#include "internal/app/model/model/logs/m_log.h"
#include "internal/pkg/ctag/ctag.h"
#include "json/json.h"
#include "logger/logger.h"
#include "pkg/utils/analyze.h"
#include "pkg/utils/check.h"
#include "service/entitys/log.h"
#include "service/mq/mq.h"
#include "service/util/formatx/formatx.h"
#include "service/util/numberx/numberx.h"
#include "json/text.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;
namespace formatx = service::util::formatx;
using Ctx = nb::logger::Context;
using service::reldb::QueryOption;

namespace {


std::string IDText(const json::Value& id) {
  if (const json::ObjectID* o = id.if_object_id()) return o->Hex();
  return formatx::InterfaceTypeToString(id);
}

std::size_t CodePoints(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

// ---- log and publications ----

Caller RowWrites::Author(const Caller& c, const entity::InputParam& in) {
  return Caller{.Ctx = c.Ctx, .ProjectID = in.ProjectID, .UserID = in.UserID, .RemoteAddr = in.RemoteAddr};
}

namespace {

void SendRowMessage(service::mq::MQ& mq, const Ctx& ctx, const std::vector<std::string>& topic,
                    const std::string& payload) {
  if (auto r = mq.Publish(ctx, topic, payload); !r)
    logger::WithContext(ctx).Errorf("工作表记录消息发布失败, %s", r.error().Error());
}

}  // namespace

void RowWrites::publish(const Ctx& ctx, const std::string& row, std::vector<std::string> topic, std::string payload) {
  if (!d_.MQ) return;
  const std::size_t bytes = payload.size();
  auto send = [mq = d_.MQ, ctx, topic = std::move(topic), payload = std::move(payload)] {
    SendRowMessage(*mq, ctx, topic, payload);
  };
  if (!d_.Publications) return send();
  // a large payload waits for room in the lanes' bytes
  if (auto r = d_.Publications->Submit(row, std::move(send), bytes); !r)
    logger::WithContext(ctx).Errorf("工作表记录消息发布失败, %s", r.error().Error());
}

namespace {

// The log of one row's change, as every single-row write leaves it.
LogEntry RowLogEntry(const std::string& type, const json::Value& rowId, const json::Value& data,
                     const json::Value* oldData, const std::string& tableName) {
  LogEntry entry{.Kind = &RowLogs(), .Type = type, .Data = data};
  if (oldData) entry.Old = *oldData;
  entry.Refs.TableData = json::Value::Object({{"id", rowId}});
  entry.Refs.Ext = json::Value::Object({{"id", rowId}});
  entry.Refs.NeedPermission = tableName + ".view";
  entry.Refs.ExtName = tableName;
  entry.ExtTableName = tableName;
  return entry;
}

// The log names who and from where; its road and deadline are not the log's.
Caller LogAuthor(const Caller& c) {
  return Caller{.Ctx = c.Ctx, .ProjectID = c.ProjectID, .UserID = c.UserID, .RemoteAddr = c.RemoteAddr};
}

// The row's messages leave in order on its lane.
std::string RowLane(std::string_view project, const std::string& tableName, const json::Value& rowId) {
  return std::string(project) + "/" + tableName + "/" + IDText(rowId);
}

// With publication lanes and a broker the log's related objects are read
// and its text made on the row's lane, ahead of the row's own message: the
// request waits for the insert only.
LogWriter::Later OnLane(const std::shared_ptr<executor::Lanes>& lanes, const Ctx& ctx, const std::string& lane) {
  return [lanes, ctx, lane](std::function<void()> task, std::size_t bytes) {
    if (auto r = lanes->Submit(lane, std::move(task), bytes); !r)
      logger::WithContext(ctx).Errorf("工作表记录消息发布失败, %s", r.error().Error());
  };
}

LogWriter::Publish ToBroker(const std::shared_ptr<service::mq::MQ>& mq, const Ctx& ctx) {
  return [mq, ctx](std::size_t, std::vector<std::string> topic, std::string payload) {
    SendRowMessage(*mq, ctx, topic, payload);
  };
}

}  // namespace

void RowWrites::writeLog(const Caller& c, const std::string& /*message*/, const std::string& type,
                         const json::Value& rowId, const json::Value& data, const json::Value* oldData,
                         const std::string& tableName) {
  if (!d_.Logs) return;
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  const Caller who = LogAuthor(c);
  LogEntry entry = RowLogEntry(type, rowId, data, oldData, tableName);
  std::string lane = RowLane(project, tableName, rowId);
  bool logged = false;
  if (d_.MQ && d_.Publications) {
    logged = d_.Logs->WriteThenAnnounce(who, std::move(entry), OnLane(d_.Publications, ctx, lane), ToBroker(d_.MQ, ctx));
  } else {
    logged = d_.Logs->Write(who, std::move(entry), [this, &ctx, &lane](std::size_t, std::vector<std::string> topic,
                                                                       std::string payload) {
                publish(ctx, lane, std::move(topic), std::move(payload));
              }).has_value();
  }
  // the row's own message follows its log, as the consumers expect
  if (!logged || (!oldData && type == kLogRowDelete)) return;
  publishRow(ctx, lane, project, tableName, rowId, data);
}

void RowWrites::publishRow(const Ctx& ctx, const std::string& lane, std::string_view project,
                           const std::string& tableName, const json::Value& rowId, const json::Value& data) {
  if (auto payload = json::MarshalValue(data))
    publish(ctx, lane, {"tabledata", std::string(project), tableName, IDText(rowId)}, std::move(*payload));
}

void RowWrites::writeExtLog(const Caller& c, const std::string& message, const std::string& type,
                            const json::Value& rowId, const ExtLogRecord& record) {
  writeLog(c, message, type, rowId, record.Data, &record.OldData, record.TableName);
}

void RowWrites::writeExtDeleteLog(const Caller& c, const std::string& message, const std::string& type,
                                  const json::Value& rowId, const json::Value& deleted, const std::string& tableName) {
  writeLog(c, message, type, rowId, deleted, nullptr, tableName);
}

namespace {
bool MetricField(const json::Value& p) {
  if (!p.is_map_kind()) return false;
  const json::Value* metric = p.find("metricStore");
  return metric && metric->if_bool() && *metric->if_bool();
}
}  // namespace

bool RowWrites::SendsFieldData(const entitys::TableSchema& def) {
  const json::Value* props = def.Schema.find("properties");
  if (!props || !props->if_map()) return false;
  for (const auto& [_, p] : *props->if_map())
    if (MetricField(p)) return true;
  return false;
}

errors::Result<void> RowWrites::sendTableFieldData(const Caller& c, const json::Value& rowId,
                                                   const json::Map& doc, const entitys::TableSchema& def) {
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  const json::Value* props = def.Schema.find("properties");
  if (!props || !props->if_map()) return {};
  json::Map fields;
  for (const auto& [key, p] : *props->if_map()) {
    auto it = doc.find(key);
    if (it == doc.end() || it->second.is_null()) continue;
    if (MetricField(p)) fields.emplace(key, it->second);
  }
  if (fields.empty()) return {};
  // the row-values message, every key in its place
  std::string rowText = IDText(rowId);
  auto tableText = json::MarshalValue(json::Value(def.ID));
  auto rowIdText = json::MarshalValue(rowId);
  auto fieldsText = json::MarshalValue(json::Value::Object(std::move(fields)));
  auto idText = json::MarshalValue(json::Value(rowText));
  if (!tableText || !rowIdText || !fieldsText || !idText)
    return errors::Err(errors::New400Response(kCodeValueMessage, "%s", "数据消息编码失败"));
  std::string text = "{\"tableId\":" + *tableText + ",\"tableDataId\":" + *rowIdText + ",\"fields\":" + *fieldsText +
                     ",\"id\":" + *idText + ",\"time\":0,\"inputMap\":null}";
  publish(ctx, std::string(project) + "/" + def.ID + "/" + rowText, {"data", std::string(project), def.ID, rowText},
          std::move(text));
  return {};
}

void RowWrites::startRowFlows(const Caller& c, const std::string& tableId, const std::string& title,
                              const json::Value& newRow, const json::Map& oldRow, const std::string& op) {
  if (!d_.Flows || !d_.Background || d_.Flows->Idle(c.ProjectID)) return;
  auto a = TryJSONForm(newRow);
  if (!a || !a->if_map()) return;
  json::Map second = *a->if_map();
  json::Map first = std::move(*a->if_map());
  first["extFlowType"] = json::Value(op == "add" ? kFlowRowAdd : kFlowRowEdit);
  first["_title"] = json::Value(title);
  second["extFlowType"] = json::Value(kFlowRowSaved);
  // The flows outlive the request: own copies, a fresh context, nobody waits.
  for (auto* row : {&first, &second}) {
    auto task = [flows = d_.Flows, project = c.ProjectID, tableId, requestType = c.RequestType, row = std::move(*row),
                 oldRow, op, userId = c.UserID] {
      nb::logger::Context bg;
      flows->TriggerWorkTableRecordFlow(bg, project, tableId, requestType, row, oldRow, op, userId);
    };
    if (auto r = d_.Background->Submit(std::move(task)); !r)
      logger::WithContext(c.Ctx).Errorf("工作表记录流程未能启动, %s", r.error().Error());
  }
}

// ---- create ----

std::pair<bool, bool> RowWrites::GoverningFeature(const entitys::TableSchema& def) {
  if (def.Function)
    for (const auto& f : *def.Function) {
      if (f == "device") return {true, false};
      if (f == "dataAuth") return {false, true};
    }
  return {false, false};
}

errors::Result<std::shared_ptr<const entitys::TableSchema>> RowWrites::WriteDefinition(const Caller& c,
                                                                                       const std::string& tableId) {
  // the view the row reads keep under the definition stamp: a change by any
  // process is seen by the next write
  return d_.TableSchemaModel->RowView(c.Ctx, c.ProjectID, tableId);
}

errors::Result<void> RowWrites::CheckRowID(const Caller& c, const std::string& tableId,
                                           const std::string& id, const std::string& oldId, bool byKey) {
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  // the id column holds 24 characters on every dialect
  if (CodePoints(id) > kRowIDMax)
    return errors::Err(errors::New400ResponseWithField("id", model::kCodeRowIDBlank, "编号[%s]过长", id));
  // the id names broker topics: no level separators, wildcards or controls
  for (unsigned char ch : id)
    if (ch == '/' || ch == '+' || ch == '#' || ch < 0x20 || ch == 0x7f)
      return errors::Err(errors::New400ResponseWithField("id", model::kCodeRowIDBlank, "编号[%s]含有不可用的字符", id));
  if (auto r = d_.TableDataModel->CheckID(ctx, project, tableId, id, oldId, nullptr, byKey); !r)
    return errors::Err(errors::WrapField(r.error(), "id"));
  return {};
}

errors::Result<void> RowWrites::DeviceChecks(const Caller& c, const entity::InputParam& in,
                                             const std::string& id, const entitys::TableSchema& def,
                                             std::string* field) {
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  if (!in.ArchiveRows()) {
    auto it = in.Doc.find("name");
    const std::string* name = it == in.Doc.end() ? nullptr : it->second.if_string();
    if (field) *field = "name";
    if (!name) return errors::Err(errors::New400ResponseWithField("name", model::kCodeRowNameBlank, ""));
    if (auto r = d_.TableDataModel->CheckName(ctx, project, in.TableId, id, *name); !r)
      return errors::Err(errors::WrapField(r.error(), "name"));
    if (field) field->clear();
  }
  if (::nb::pkg::utils::HasSpecialCharacterUid(id))
    return errors::Err(errors::New400Response(kCodeDeviceID, "设备编号必须为汉字、字母、数字、特殊字符!@$-_():"));
  auto dyn = d_.TableSchemaModel->GetDynamic(ctx, project, def.ID, def);
  NB_TRY(dyn);
  json::Value device = dyn->count("device") ? (*dyn)["device"] : json::Value();
  json::Value computed = dyn->count("computed") ? (*dyn)["computed"] : json::Value();
  for (json::Value* v : {&device, &computed})
    if (const std::string* s = v->if_string()) {
      auto parsed = json::Parse(*s);
      NB_TRY(parsed);
      *v = std::move(*parsed);
    }
  internal::pkg::ctag::StringSet a, b, cs, d;
  NB_TRY(internal::pkg::ctag::CheckTags(device, computed, a, b, cs, d));
  return {};
}

errors::Result<std::optional<json::Value>> RowWrites::AddAllowed(const Caller& c,
                                                                 const entitys::TableSchema& def) {
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  const std::string& userId = c.UserID;
  if (!userId.empty() && userId == d_.RootUserName) return std::optional<json::Value>();
  auto admin = d_.RoleModel->AdminRoleCheck(ctx, project, userId);
  NB_TRY(admin);
  if (*admin) return std::optional<json::Value>();
  if (!def.Permission.is_map_kind() || !def.Creator || def.Creator->ID.empty()) return std::optional<json::Value>();
  auto creator = d_.RoleModel->UserWithRoles(ctx, project, def.Creator->ID);
  NB_TRY(creator);
  if (creator->user.ID.empty())
    return std::optional<json::Value>(json::Value::Object({{"addPermission", json::Value(false)}}));
  auto admitted = d_.Context->AddRulesAdmit(c, def.Creator->ID, def.Permission);
  NB_TRY(admitted);
  if (*admitted) return std::optional<json::Value>();
  return errors::Err(errors::New400Response(kCodeAddRefused, "当前用户不能进行添加操作"));
}

errors::Result<std::pair<std::int64_t, json::Map>> RowWrites::CheckAdd(const Caller& c, const std::string& tableId) {
  const std::string_view project = c.ProjectID;
  const std::string& userId = c.UserID;
  auto yes = std::pair{std::int64_t{0}, json::Map{{"addPermission", json::Value(true)}}};
  if (!userId.empty() && userId == d_.RootUserName) return yes;
  auto admin = d_.RoleModel->AdminRoleCheck(c.Ctx, project, userId);
  NB_TRY(admin);
  if (*admin) return yes;
  auto found = WriteDefinition(c, tableId);
  NB_TRY(found);
  if (!*found) return errors::Err(errors::New400Response(kCodeNoDefinition, "未查询到对应的工作表定义"));
  auto allowed = AddAllowed(c, **found);
  NB_TRY(allowed);
  if (!*allowed) return yes;
  json::Map answer = (*allowed)->if_map() ? *(*allowed)->if_map() : json::Map{};
  return std::pair{std::int64_t{0}, std::move(answer)};
}

void RowWrites::CleanKeys(json::Map& doc) {
  std::vector<std::string> odd;
  for (const auto& [k, _] : doc)
    if (k.find_first_of(" #") != std::string::npos) odd.push_back(k);
  for (const auto& k : odd) {
    std::string clean;
    for (char ch : k)
      if (ch != ' ' && ch != '#') clean += ch;
    json::Value v = std::move(doc[k]);
    doc.erase(k);
    doc.insert_or_assign(std::move(clean), std::move(v));
  }
}

errors::Result<std::string> RowWrites::NewRowID(json::Map& doc) {
  std::string id;
  auto it = doc.find("id");
  if (it == doc.end()) return id;
  if (const std::string* s = it->second.if_string()) return *s;
  if (!it->second.is_number() && !it->second.if_number_text()) return id;
  auto f = service::util::numberx::GetFloatNumber(it->second);
  if (!f || !std::isfinite(*f) || std::fabs(*f) >= 9.2233720368547758e18)
    return errors::Err(f ? errors::New400ResponseWithField("id", model::kCodeRowIDBlank, "") : f.error());
  id = std::to_string(static_cast<std::int64_t>(std::trunc(*f)));
  it->second = json::Value(id);
  return id;
}

json::Map RowWrites::NewRowRecordFields(const json::Map& doc, json::Value creator, const std::string& tableId,
                                        const std::string& rowId) {
  // members made in place: a list of them would be copied in
  json::Map record;
  const json::Value* s = read::Find(doc, "_settings");
  record.reserve(4 + (s && s->if_map() ? s->if_map()->size() : 0));
  record.emplace("id", json::ObjectID::New().Hex());
  record.emplace("creator", std::move(creator));
  record.emplace("tableInfo", tableId);
  record.emplace("tableData", rowId);
  if (s && s->if_map())
    for (const auto& [k, v] : *s->if_map()) record.insert_or_assign(k, v);
  return record;
}

errors::Result<json::Value> RowWrites::createThroughSource(const Ctx& ctx, std::string_view project,
                                                           const entitys::TableSchema& def, const json::Map& doc) {
  if (doc.empty()) return errors::Err(errors::New400Response(kCodeProxyEmpty, "通过代理存储的数据为空"));
  if (!d_.Peer) return errors::Err(errors::New400Response(kCodeSourceCount, "数据接口不可用"));
  auto reply = d_.Peer->DataInterfaceProxy(ctx, project, def.DataSource->Create, json::Value::Object(doc));
  if (!reply) {
    logger::WithContext(ctx).Errorf("DataInterfaceProxy api调用返回结果失败 %s", reply.error().Error());
    return errors::Err(errors::Wrap400Err(reply.error(), kCodeSourceCount));
  }
  auto decoded = json::Parse(*reply);
  if (!decoded) {
    logger::WithContext(ctx).Errorf("DataInterfaceProxy api调用返回结果解序列化失败 %s", decoded.error().Error());
    return json::Value::List();
  }
  return std::move(*decoded);
}

errors::Result<json::Value> RowWrites::Create(const Caller& c, entity::InputParam& in, std::string* field) {
  const Ctx& ctx = c.Ctx;
  const std::string& project = in.ProjectID;
  json::Map& doc = in.Doc;
  if (field) field->clear();

  CleanKeys(doc);
  auto idOf = NewRowID(doc);
  if (!idOf) {
    if (field) *field = "id";
    return errors::Err(idOf.error());
  }
  const std::string id = std::move(*idOf);
  in.ID = json::Value(id);

  // the work table and its definition (the table check's answer
  // decides only when no definition is found: one read less per row)
  auto found = WriteDefinition(c, in.TableId);
  NB_TRY(found);
  if (!*found) {
    if (auto r = d_.TableDataModel->CheckCollection(ctx, project, in.TableId); !r) {
      if (field) *field = in.TableId;
      return errors::Err(r.error());
    }
    return errors::Err(errors::New400Response(kCodeNoDefinition, "未查询到对应的工作表定义"));
  }
  const entitys::TableSchema& def = **found;

  // a table served through a data interface takes the row there
  if (def.DataSource && !def.DataSource->Create.empty()) return createThroughSource(ctx, project, def, doc);

  // an id that fits; whether it is free the row's insert tells (its
  // primary key), and a create refused for another reason looks it up,
  // since a taken id is the first refusal
  if (auto r = CheckRowID(c, in.TableId, id, "", true); !r) {
    if (field) *field = "id";
    return errors::Err(r.error());
  }
  bool wrote = false;
  auto made = CreateChecked(c, in, def, id, field, wrote);
  if (made || wrote) return made;
  errors::ResponseError refused = made.error();
  if (refused.Code != model::kCodeRowIDTaken) {
    auto free = CheckRowID(c, in.TableId, id, "");
    if (free || free.error().Code != model::kCodeRowIDTaken) return made;
    refused = free.error();
  }
  if (field) *field = "id";
  return errors::Err(errors::WrapField(refused, "id"));
}

errors::Result<json::Value> RowWrites::CreateChecked(const Caller& c, entity::InputParam& in,
                                                     const entitys::TableSchema& def, const std::string& id,
                                                     std::string* field, bool& wrote) {
  const Ctx& ctx = c.Ctx;
  const std::string& project = in.ProjectID;
  json::Map& doc = in.Doc;
  // the governing feature
  auto [isDevice, isDept] = GoverningFeature(def);
  // a text creator becomes {"id": it} (and back to its id with the creation time)
  if (auto it = doc.find("creator"); it != doc.end() && it->second.is_string())
    it->second = json::Value::Object({{"id", it->second}});
  // device rows: a free name, the id alphabet, valid data points
  if (isDevice)
    NB_TRY(DeviceChecks(c, in, id, def, field));
  // creator and creation time
  if (auto it = doc.find("creator"); it == doc.end()) {
    doc["creator"] = json::Value(in.UserID);
  } else if (const json::Value* cid = it->second.find("id")) {
    it->second = json::Value(*cid);
  }
  if (auto it = doc.find("createTime"); it == doc.end()) {
    doc["createTime"] = json::Value(Now());
  } else if (const std::string* s = it->second.if_string()) {
    if (auto t = read::ParseTime(*s)) it->second = json::Value(*t);
  }

  // serial numbers (the count and newest row are read inside)
  NB_TRY(FillSerialNumbers(c, in.TableId, doc, def));
  // the document as the client sent it, for the log and the flows
  json::Value sent = json::Value::Object(doc);
  // value rules and unique values; a department row's settings read
  const std::vector<write::ValueRule> rules = write::ValueRules(def);
  NB_TRY(ApplyValueRules(c, in.TableId, doc, &in.ID, rules));
  // checked again under the table's lock in the row's transaction
  std::vector<UniqueValue> uniques;
  UniqueValuesOf(rules, doc, in.ID, uniques);
  if (isDept && !in.ArchiveRows())
    if (auto r = write::CheckDepartmentRow(*sent.if_map()); !r) {
      if (field) *field = r.error().Field;
      return errors::Err(r.error());
    }
  // the caller may add rows
  auto allowed = AddAllowed(ForUser(c, in.UserID), def);
  NB_TRY(allowed);
  if (*allowed) {
    // the refusal is an answer, and a taken id comes before it
    NB_TRY(CheckRowID(c, in.TableId, id, ""));
    return std::move(**allowed);
  }
  // the department bookkeeping, worked out before anything is
  // written: an ordinary row joins the departments its department fields
  // name; a department row gets its members and joins the rows it grants
  write::DepartmentWrites depts;
  if (!in.ArchiveRows()) {
    auto planned = write::PlanDepartments({d_.TableSchemaModel.get(), d_.TableDataModel.get()}, ctx, project, def, isDept, id, *sent.if_map(), nullptr, false);
    NB_TRY(planned);
    depts = std::move(*planned);
  }
  // the row and its parent links; the row's table record is laid
  // out before anything is written
  std::optional<model::DynRow> record;
  if (!in.ArchiveRows() && d_.TableRecordModel) {
    json::Map fields = NewRowRecordFields(doc, doc["creator"], in.TableId, id);
    // the definition in hand names the record's functions: no second read
    auto rec = model::FillRecordRow(fields, def.Function ? *def.Function : std::vector<std::string>{});
    if (!rec) return errors::Err(errors::Wrap400Err(rec.error(), kCodeRowRecord));
    record = std::move(*rec);
  }
  auto row = BuildWriteRow(doc, &def);
  if (!row) return errors::Err(errors::Wrap400Err(row.error(), kCodeRowRecord));
  auto [parents, _] = model::TableData::GetParentRecord(in.ID, doc, def);
  // one transaction: the row, its parent links, the caller's focus flag,
  // the department bookkeeping;
  // a table with serial numbers numbers the row again under its write lock,
  // so that concurrent creates never share a number
  std::vector<std::string> serials = write::SerialColumns(def);
  auto number = [&](std::int64_t count, const json::Map& newest, model::DynRow& r) -> errors::Result<void> {
    json::Map numbers;
    if (auto n = write::NumberDoc(def, numbers, count, newest, Now()); !n) return n;
    for (auto& [k, v] : numbers) {
      if (auto set = r.Set(k, v); !set) return set;
      doc.insert_or_assign(k, v);
      sent.if_map()->insert_or_assign(k, v);
      for (auto& u : uniques)
        if (u.key == k) u.value = v;
    }
    return {};
  };
  // the operation log commits with the row, in its transaction: one
  // write of the store per create. A numbered row's log is made after its
  // numbers, under the table's lock.
  const json::Value none = json::Value::Object();
  const bool logs = d_.Logs && c.RequestType != "service";
  auto holdLog = [&] {
    return d_.Logs->Hold(Author(c, in), RowLogEntry(kLogRowAdd, in.ID, sent, &none, in.TableId));
  };
  std::optional<LogWriter::Held> held;
  if (logs && serials.empty()) held = holdLog();
  bool logInTx = logs, logFailed = false;
  // the department bookkeeping, the row's table record and its log commit
  // with the row or not at all
  auto bookkeeping = [&](service::reldb::Tx& tx) -> errors::Result<void> {
    NB_TRY(write::ApplyDepartmentsTx(tx, ctx, project, depts));
    if (record) NB_TRY(d_.TableDataModel->CreateTableRecordTx(tx, ctx, project, *record));
    if (!logInTx) return {};
    if (!serials.empty()) held = holdLog();
    if (!held) return {};
    auto r = d_.Logs->StoreTx(tx, *held);
    logFailed = !r;
    return r;
  };
  std::vector<service::reldb::TableLayout> repaired;
  if (record) repaired.emplace_back("table_record", service::reldb::SharedColumns(record->TypePtr()));
  if (logs) repaired.push_back(model::Log::Table());
  std::optional<errors::ResponseError> taken;
  service::reldb::TxFunc unique = nullptr;
  if (!uniques.empty())
    unique = [&](service::reldb::Tx& tx) { return CheckUniqueValuesTx(tx, c, def.ID, in.TableId, uniques, &taken); };
  bool idTaken = false;
  auto create = [&] {
    return serials.empty() ? d_.TableDataModel->CreateWrap(ctx, in.ID, &*row, in, parents, isDevice, bookkeeping,
                                                          repaired, unique, &idTaken)
                           : d_.TableDataModel->CreateWrapNumbered(ctx, in.ID, &*row, in, parents, isDevice, serials,
                                                                  number, bookkeeping, repaired, unique, &idTaken);
  };
  auto stored = create();
  if (!stored && idTaken) return errors::Err(model::TableData::IDTaken(id));
  if (!stored && taken) {
    if (field) *field = taken->Field;
    return errors::Err(*taken);
  }
  // a log that cannot be stored never fails the row: the row goes alone,
  // and its log takes the road of the other writes (which logs the failure)
  if (!stored && logFailed) {
    logInTx = false;
    held.reset();
    stored = create();
  }
  NB_TRY(stored);
  wrote = true;
  // the metric values, once the row is stored
  if (auto r = sendTableFieldData(c, in.ID, doc, def); !r)
    logger::WithContext(ctx).Errorf("工作表记录数据消息编码失败, %s", r.error().Error());
  // the members a new department row links get its data settings
  if (isDept && !in.ArchiveRows()) d_.Context->RefreshDepartmentUsers(c, in.TableId, {id});
  // the log's announcement, then the row's own message
  if (held) {
    const std::string lane = RowLane(project, in.TableId, in.ID);
    if (d_.MQ && d_.Publications) {
      d_.Logs->Announce(std::move(*held), OnLane(d_.Publications, ctx, lane), ToBroker(d_.MQ, ctx));
    } else {
      d_.Logs->Announce(std::move(*held), {},
                        [this, &ctx, &lane](std::size_t, std::vector<std::string> topic, std::string payload) {
                          publish(ctx, lane, std::move(topic), std::move(payload));
                        });
    }
    publishRow(ctx, lane, project, in.TableId, in.ID, sent);
  } else if (logs && !logInTx) {
    writeLog(Author(c, in), kLogRowAdd, kLogRowAdd, in.ID, sent, &none, in.TableId);
  }
  // the flows of row events
  startRowFlows(c, in.TableId, def.Title, sent, json::Map{}, "add");
  return json::Value::Object({{"InsertedID", json::Value(id)}});
}

}  // namespace nb::internal::app::bll
