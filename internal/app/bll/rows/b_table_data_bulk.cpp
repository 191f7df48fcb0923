// Bulk writes of rows: the bulk save in one transaction, the bulk update
// row by row, and its increment road.

#include <cmath>
#include <set>

#include "internal/app/bll/rows/b_row_bulk.h"
#include "internal/app/bll/rows/b_row_context.h"
#include "internal/app/bll/rows/b_row_reads.h"
#include "internal/app/bll/rows/b_row_writes.h"
#include "internal/app/bll/rows/detail/b_table_data_bulk.h"
#include "internal/app/bll/rows/b_table_data_read.h"
#include "internal/app/bll/rows/detail/b_table_data_write.h"
#include "internal/app/bll/json_form.h"
#include "internal/app/executor/executor.h"
#include "internal/app/bll/logs/b_log_writer.h"
#include "internal/app/model/model/definitions/m_table_layout.h"
#include "json/json.h"
#include "logger/logger.h"
#include "pkg/utils/analyze.h"
#include "service/entitys/log.h"
#include "service/util/formatx/formatx.h"
#include "service/util/numberx/numberx.h"
#include "service/util/timex/timex.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;
namespace formatx = service::util::formatx;
namespace timex = service::util::timex;
namespace numberx = service::util::numberx;
using Ctx = nb::logger::Context;
using service::reldb::QueryOption;

namespace {

constexpr std::string_view kArchiveSuffix = "_@archive";
constexpr std::int64_t kCodeSerialMany = 123456789;

const json::Map* PropertiesOf(const entitys::TableSchema& def) {
  const json::Value* p = def.Schema.find("properties");
  return p ? p->if_map() : nullptr;
}

bool SerialField(const json::Value& p) {
  const std::string* config = read::TextAt(p, "config");
  const json::Value* rules = p.find("serialRules");
  return config && *config == "编号" && rules && rules->if_list();
}

bool Unique(const json::Value& p) {
  const json::Value* u = p.find("unique");
  return u && u->if_bool() && *u->if_bool();
}

std::string IDText(const json::Value& id) {
  if (const json::ObjectID* o = id.if_object_id()) return o->Hex();
  return formatx::InterfaceTypeToString(id);
}

errors::Result<json::Map> FreshCopy(const json::Value& v) {
  // the JSON form is what the text would read back as, without the text
  if (auto form = TryJSONForm(v)) {
    if (json::Map* m = form->if_map()) return std::move(*m);
    return json::Map{};
  }
  // no form: the text's own failure is the answer
  auto text = json::MarshalValue(v);
  NB_TRY(text);
  auto back = json::Parse(*text);
  NB_TRY(back);
  if (json::Map* m = back->if_map()) return std::move(*m);
  return json::Map{};
}

// A new row id that the broker topics named by it can carry.
errors::Result<void> RowIDText(const std::string& id) {
  for (unsigned char ch : id)
    if (ch == '/' || ch == '+' || ch == '#' || ch < 0x20 || ch == 0x7f)
      return errors::Err(errors::New400ResponseWithField("id", model::kCodeRowIDBlank, "编号[%s]含有不允许的字符", id));
  std::size_t points = 0;
  for (unsigned char ch : id) points += (ch & 0xC0) != 0x80;
  if (points > kRowIDMax)
    return errors::Err(errors::New400ResponseWithField("id", model::kCodeRowIDBlank, "编号[%s]过长", id));
  return {};
}

// A user given as an object is its id.
void IDOfObject(json::Value& user) {
  if (!user.is_map_kind()) return;
  if (const json::Value* id = user.find("id")) user = json::Value(*id);
}

errors::Result<json::Time> TimeOf(const std::string& s) {
  return timex::ConvertStringToTime(timex::FormatTimeFormat(s), s, timex::Zone::Local());
}

// Who wrote a bulk document and when ("creator" and "createTime" of a save,
// "modifyUser" and "modifyTime" of an update): the caller and now unless the
// document names them; a user given as an object is its id, a time given as
// text is read.
void StampDefaults(json::Map& doc, const char* userKey, const char* timeKey, const std::string& userId,
                   const json::Time& now) {
  // room for both at once: each member added would move the others
  doc.reserve(doc.size() + 2);
  if (auto [user, added] = doc.try_emplace(userKey, userId); !added) IDOfObject(user->second);
  auto [t, added] = doc.try_emplace(timeKey, now);
  if (added) return;
  if (const std::string* s = t->second.if_string())
    if (auto v = TimeOf(*s)) t->second = json::Value(*v);
}

void ModifierDefaults(json::Map& doc, const std::string& userId, const json::Time& now) {
  StampDefaults(doc, "modifyUser", "modifyTime", userId, now);
}

// The id a saved document gives its row (RowWrites::NewRowID), one the
// broker topics named by it can carry.
errors::Result<std::string> SavedRowID(json::Map& doc) {
  auto rowId = RowWrites::NewRowID(doc);
  NB_TRY(rowId);
  if (!rowId->empty()) NB_TRY(RowIDText(*rowId));
  return rowId;
}

// The focus row a saved device row starts with.
entitys::TableDataStatusFocus SavedRowFocus(const json::Map& doc, const std::string& tableId, const std::string& rowId,
                                            const std::string& creator) {
  entitys::TableDataStatusFocus f;
  f.TableId = tableId;
  f.TableDataId = rowId;
  f.UserId = creator;
  const json::Value* focus = read::Find(doc, "focus");
  f.Focus = focus && focus->if_bool() && *focus->if_bool();
  return f;
}

// A special entry of an increment: seconds added to or taken from a time,
// ids put into or taken out of a list.
struct SpecialIncrement {
  std::string column;
  bool increase;
  json::Value amount;
};

bool IncrementsListColumn(const json::Value& col) {
  const std::string* type = read::TextAt(col, "type");
  const std::string* to = read::TextAt(col, "relateTo");
  const std::string* rf = read::TextAt(col, "relateField");
  const std::string* ft = read::TextAt(col, "fieldType");
  return type && *type == "array" && ((to && !to->empty()) || (rf && !rf->empty()) || (ft && *ft == "select"));
}

// The special change of one locked row; its failures are the request's own
// errors (a time amount that is no number, a stored time that does not read).
errors::Result<json::Map> SpecialIncrementChange(const std::vector<SpecialIncrement>& specials, const json::Map& cols,
                                                 const json::Map& row) {
  json::Map change;
  for (const auto& sp : specials) {
    const json::Value* col = sp.column.empty() ? nullptr : read::Find(cols, sp.column);
    if (!col) continue;
    const json::Value* stored = read::Find(row, sp.column);
    const std::string* fmt = read::TextAt(*col, "format");
    if (fmt && !fmt->empty()) {
      auto secs = numberx::GetFloatNumber(sp.amount);
      if (!secs)
        return errors::Err(errors::Plain(errors::Sprintf("字段 %s 特殊修改值 %+v 转数字失败:%s", sp.column,
                                                         sp.amount, secs.error().Error())));
      const std::string* s = stored ? stored->if_string() : nullptr;
      if (!s) continue;
      auto tm = TimeOf(*s);
      NB_TRY(tm);
      std::int64_t whole = tm->Unix();
      std::int64_t shift = static_cast<std::int64_t>(std::trunc(*secs));
      whole += sp.increase ? shift : -shift;
      change[sp.column] = json::Value(json::Time::FromUnixNano(whole * 1'000'000'000));
    } else if (IncrementsListColumn(*col)) {
      if (sp.amount.is_null()) continue;
      std::vector<std::string> given;
      if (const json::Array* a = sp.amount.if_list()) {
        for (const auto& e : *a) {
          if (const std::string* s = e.if_string()) given.push_back(*s);
          else if (const std::string* id = read::TextAt(e, "id")) given.push_back(*id);
        }
      } else if (sp.amount.is_map_kind()) {
        if (const std::string* id = read::TextAt(sp.amount, "id")) given.push_back(*id);
      } else {
        continue;
      }
      json::Value current = stored ? *stored : json::Value();
      if (const std::string* s = current.if_string(); s && !s->empty())
        if (auto p = json::Parse(*s)) current = std::move(*p);
      std::vector<std::string> list;
      if (const json::Array* a = current.if_list()) {
        list = formatx::InterfaceListToStringList(*a);
        if (sp.increase) {
          for (const auto& g : given)
            if (std::find(list.begin(), list.end(), g) == list.end()) list.push_back(g);
        } else {
          std::erase_if(list, [&](const std::string& e) {
            return std::find(given.begin(), given.end(), e) != given.end();
          });
        }
      } else if (sp.increase) {
        for (const auto& g : given)
          if (std::find(list.begin(), list.end(), g) == list.end()) list.push_back(g);
      }
      auto text = json::MarshalValue(json::Value::StringList(list));
      NB_TRY(text);
      change[sp.column] = json::Value(std::move(*text));
    }
  }
  return change;
}

// {"id": id}, its one member made in place.
json::Value IdObject(const std::string& id) {
  json::Map m;
  m.emplace("id", id);
  return json::Value::Object(std::move(m));
}

// The failure of a bulk update after n rows were written.
errors::ResponseError AfterRows(const Ctx& ctx, const errors::ResponseError& cause, std::int64_t code, std::int64_t n) {
  logger::WithContext(ctx).Errorf("批量修改在写入%d条记录后失败, %s", n, cause.Error());
  return errors::Wrap400ErrResponse(cause, code, json::Value::Object({{"written", json::Value(n)}}),
                                    "已修改%d条记录后失败: %s", n, cause.Error());
}

}  // namespace

// ---- serial numbers of bulk writes ----

errors::Result<void> RowBulk::checkTablePropertyManyDefaultSerialNumber(json::Map& doc, std::int64_t count,
                                                                       const entitys::TableSchema& def,
                                                                       const json::Time& now) {
  const json::Map* props = PropertiesOf(def);
  if (!props) return {};
  for (const auto& [key, p] : *props) {
    if (!SerialField(p)) continue;
    const json::Value& rules = *p.find("serialRules");
    if (rules.empty()) continue;
    RowWrites::SerialCounter counter{.count = count};
    auto v = RowWrites::SerialValue(rules, key, counter, now);
    if (!v) {
      const errors::ResponseError& e = v.error();
      const char* member = e.Code == kCodeSerialStart ? "startNum" : e.Code == kCodeSerialStep ? "stepNum" : "bitNum";
      std::string why = e.Error();
      return errors::Err(errors::New400Response(kCodeSerialMany, "编号字段的%s错误: %s", member, why));
    }
    doc.insert_or_assign(key, json::Value(std::move(*v)));
  }
  return {};
}

errors::Result<void> RowBulk::checkTablePropertyDefaultSerialNumberUnique(const Caller& c,
                                                                         const std::string& tableId, json::Map& doc,
                                                                         const std::string& rowId,
                                                                         std::int64_t count,
                                                                         const entitys::TableSchema& def) {
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  const json::Map* props = PropertiesOf(def);
  if (!props) return {};
  json::Time now = Now();
  for (const auto& [key, p] : *props) {
    if (SerialField(p) && !p.find("serialRules")->empty()) {
      RowWrites::SerialCounter counter{.count = count};
      auto v = RowWrites::SerialValue(*p.find("serialRules"), key, counter, now);
      NB_TRY(v);
      doc.insert_or_assign(key, json::Value(std::move(*v)));
    }
    auto it = doc.find(key);
    if (it == doc.end() || it->second.is_null() || !Unique(p)) continue;
    const json::Value* title = p.find("title");
    if (auto r = d_.TableDataModel->CheckUniqueField(ctx, project, tableId, json::Value(rowId), key, it->second,
                                                   title ? *title : json::Value());
        !r)
      return r;
  }
  return {};
}

// ---- bulk save ----

errors::Result<RowBulk::SaveStep> RowBulk::PrepareSaveMany(const Caller& c, entity::InputParam& in,
                                                           std::string* field) {
  const Ctx& ctx = c.Ctx;
  const std::string& project = in.ProjectID;
  if (field) field->clear();

  // ids and keys
  for (auto& doc : in.Docs) {
    if (!doc.count("id")) doc["id"] = json::Value(json::ObjectID::New().Hex());
    RowWrites::CleanKeys(doc);
  }
  // the definition (an archive copy reads the live table's)
  std::string defId = in.TableId;
  if (in.ArchiveRows() && defId.size() >= kArchiveSuffix.size() && defId.ends_with(kArchiveSuffix))
    defId.resize(defId.size() - kArchiveSuffix.size());
  if (auto r = d_.TableDataModel->CheckCollection(ctx, project, defId); !r) {
    if (field) *field = defId;
    return errors::Err(r.error());
  }
  auto found = d_.Writes->WriteDefinition(c, defId);
  NB_TRY(found);
  entitys::TableSchema def = *found ? std::move(**found) : entitys::TableSchema{};
  const bool device = read::HasFunction(def, "device");
  const bool archiveTable = in.TableId.ends_with(kArchiveSuffix);

  // the add gate, once per batch
  auto allowed = d_.Writes->AddAllowed(ForUser(c, in.UserID), def);
  std::optional<errors::ResponseError> refused;
  if (!allowed) {
    if (allowed.error().Code != kCodeAddRefused) return errors::Err(allowed.error());
    refused = allowed.error();
  } else if (*allowed) {
    json::Value answer = std::move(**allowed);
    return SaveStep([answer](service::reldb::Tx&) -> errors::Result<SavedBatch> {
      return SavedBatch{.Result = answer, .AfterCommit = [] { return errors::Result<void>{}; }};
    });
  }

  // the row count numbers the documents
  auto count = d_.TableDataModel->CountRows(nullptr, ctx, project, in.TableId);
  if (!count) {
    if (field) *field = in.TableId;
    return errors::Err(count.error());
  }

  // per document: id, serial numbers, flow copy, value rules
  const json::Map* props = PropertiesOf(def);
  // what each document is checked for, read from the definition once
  const std::vector<write::ValueRule> rules = write::ValueRules(def);
  bool numbersRows = false;
  if (props)
    for (const auto& [_, p] : *props)
      if (SerialField(p) && !p.find("serialRules")->empty()) numbersRows = true;
  std::map<std::string, std::set<std::string>> uniques;  // values the batch already holds
  // per document: its unique values, checked again in the transaction
  auto uniqueValues = std::make_shared<std::vector<std::vector<RowWrites::UniqueValue>>>(in.Docs.size());
  std::vector<std::string> ids;
  std::vector<json::Value> flowCopies;
  const bool startsFlows = d_.Flows && d_.Background;
  ids.reserve(in.Docs.size());
  if (startsFlows) flowCopies.reserve(in.Docs.size());
  for (std::size_t k = 0; k < in.Docs.size(); ++k) {
    json::Map& doc = in.Docs[k];
    auto rowIdOf = SavedRowID(doc);
    if (!rowIdOf) {
      if (field) *field = "id";
      return errors::Err(rowIdOf.error());
    }
    const std::string rowId = std::move(*rowIdOf);
    ids.push_back(rowId);
    if (numbersRows)
      NB_TRY(checkTablePropertyManyDefaultSerialNumber(doc, *count + static_cast<std::int64_t>(k), def, Now()));
    // values own their members: a copy is a deep one (none when no flow
    // would start)
    if (startsFlows) flowCopies.push_back(json::Value::Object(doc));
    NB_TRY(d_.Writes->checkTablePropertyManyDefault(c, in.TableId, doc, rowId, rules));
    // a unique value the batch repeats would pass the check against stored
    // rows twice
    std::vector<RowWrites::UniqueValue>& mine = (*uniqueValues)[k];
    RowWrites::UniqueValuesOf(rules, doc, json::Value(rowId), mine);
    for (const auto& u : mine) {
      std::string text = json::MarshalValue(u.value).value_or("");
      if (!uniques[u.key].insert(text).second)
        return errors::Err(model::TableData::ValueTaken(u.key, u.value, u.title));
    }
    if (refused) return errors::Err(*refused);
  }

  // the rows and their side rows, built before the transaction
  std::vector<std::string> functions = def.Function ? *def.Function : std::vector<std::string>{};
  auto batch = std::make_shared<std::vector<model::TableData::BatchRow>>();
  batch->reserve(in.Docs.size());
  write::WriteLayouts layouts(&def, *d_.Clock);
  model::RecordLayouts records(functions);
  const auto parentFields = model::TableData::GetParentRecordFieldMap(def);
  json::Time now = Now();
  for (std::size_t k = 0; k < in.Docs.size(); ++k) {
    json::Map& doc = in.Docs[k];
    StampDefaults(doc, "creator", "createTime", in.UserID, now);
    model::TableData::BatchRow b;
    auto row = layouts.Build(doc);
    if (!row) {
      if (field) *field = in.TableId;
      return errors::Err(
          errors::Wrap400Err(errors::Wrap400Err(row.error(), kCodeRowRecord), model::kCodeTransaction));
    }
    b.row = std::move(*row);
    const std::string* creatorText = doc["creator"].if_string();
    std::string creator = creatorText ? *creatorText : d_.RootUserName;
    if (device && !in.ArchiveRows()) b.focus = SavedRowFocus(doc, in.TableId, ids[k], creator);
    if (!archiveTable) {
      b.parents = model::TableData::GetParentRecord(json::Value(ids[k]), doc, def, parentFields).first;
      json::Map record = RowWrites::NewRowRecordFields(doc, json::Value(std::move(creator)), in.TableId, ids[k]);
      auto rec = records.Fill(record);
      if (!rec) {
        if (field) *field = in.TableId;
        return errors::Err(
            errors::Wrap400Err(errors::Wrap400Err(rec.error(), kCodeRowRecord), model::kCodeTransaction));
      }
      b.record = std::move(*rec);
    }
    batch->push_back(std::move(b));
  }

  // The writes on the transaction handle; what follows the commit owns its
  // copies, since the caller may commit after this request's objects went.
  auto docs = std::make_shared<std::vector<json::Map>>(std::move(in.Docs));
  auto flows = std::make_shared<std::vector<json::Value>>(std::move(flowCopies));
  auto idList = std::make_shared<std::vector<std::string>>(std::move(ids));
  auto defCopy = std::make_shared<entitys::TableSchema>(std::move(def));
  std::string table = in.TableId, remote = in.RemoteAddr, user = in.UserID, requestType = c.RequestType;
  std::string projectId = project;
  Caller caller = c;
  const bool numbered = !write::SerialColumns(*defCopy).empty();
  return SaveStep([this, batch, docs, flows, idList, defCopy, table, remote, user, requestType, projectId, defId,
                   caller, ctx, numbered, uniqueValues](service::reldb::Tx& tx) -> errors::Result<SavedBatch> {
    // serial numbers are counted again under the table's write lock, so
    // that concurrent saves (and single creates) never number rows alike
    if (numbered) {
      NB_TRY(model::TableData::LockTableTx(tx, ctx, projectId, defId));
      auto count = d_.TableDataModel->CountRows(&tx, ctx, projectId, table);
      NB_TRY(count);
      for (std::size_t k = 0; k < batch->size(); ++k) {
        json::Map numbers;
        NB_TRY(
            checkTablePropertyManyDefaultSerialNumber(numbers, *count + static_cast<std::int64_t>(k), *defCopy, Now()));
        for (const auto& [key, v] : numbers) {
          NB_TRY((*batch)[k].row->Set(key, v));
          (*docs)[k].insert_or_assign(key, v);
          if (k < flows->size())
            if (json::Map* m = (*flows)[k].if_map()) m->insert_or_assign(key, v);
          for (auto& u : (*uniqueValues)[k])
            if (u.key == key) u.value = v;
        }
      }
    }
    // the unique values against the rows stored, under the table's lock
    std::vector<RowWrites::UniqueValue> all;
    for (const auto& mine : *uniqueValues) all.insert(all.end(), mine.begin(), mine.end());
    NB_TRY(d_.Writes->CheckUniqueValuesTx(tx, caller, defId, table, all));
    NB_TRY(d_.TableDataModel->InsertBatchTx(tx, ctx, projectId, table, *batch));
    json::Array answered;
    for (const auto& id : *idList) answered.emplace_back(id);
    SavedBatch out;
    out.Result = json::Value::Object({{"InsertedIDs", json::Value::List(std::move(answered))}});
    out.AfterCommit = [this, docs, flows, idList, defCopy, table, remote, user, requestType, projectId, defId,
                       caller]() -> errors::Result<void> {
      // publications; a failure is answered once logs and flows ran
      errors::Result<void> answer;
      const bool sends = RowWrites::SendsFieldData(*defCopy);
      for (std::size_t k = 0; sends && k < docs->size(); ++k) {
        const json::Value* id = read::Find((*docs)[k], "id");
        json::Value rowId = id && id->is_string() ? *id : json::Value(std::string());
        if (auto r = d_.Writes->sendTableFieldData(Caller{.Ctx = caller.Ctx, .ProjectID = projectId}, rowId, (*docs)[k], *defCopy); !r) {
          answer = errors::Err(errors::Wrap400Err(r.error(), kCodeValueMessage));
          break;
        }
      }
      // one log per row, written together
      if (requestType != "service")
        WriteAddLogs(caller.Ctx, projectId, remote, user, *docs, *idList, defId);
      for (std::size_t k = 0; k < flows->size(); ++k) {
        auto first = FreshCopy((*flows)[k]);
        NB_TRY(first);
        // values own their members: a copy of the fresh form is a deep one
        std::optional<json::Map> second(*first);
        (*first)["extFlowType"] = json::Value(kFlowRowAdd);
        (*first)["_title"] = json::Value(defCopy->Title);
        (*second)["extFlowType"] = json::Value(kFlowRowSaved);
        (*second)["_title"] = json::Value(defCopy->Title);
        StartFlow(caller, table, std::move(*first), json::Map{}, "add", user);
        StartFlow(caller, table, std::move(*second), json::Map{}, "add", user);
      }
      return answer;
    };
    return out;
  });
}

void RowBulk::StartFlow(const Caller& c, const std::string& tableId, json::Map row, json::Map oldRow,
                        const std::string& op, const std::string& userId) {
  if (!d_.Flows || !d_.Background || d_.Flows->Idle(c.ProjectID)) return;
  auto task = [flows = d_.Flows, project = c.ProjectID, tableId, requestType = c.RequestType, row = std::move(row),
               oldRow = std::move(oldRow), op, userId] {
    nb::logger::Context bg;
    flows->TriggerWorkTableRecordFlow(bg, project, tableId, requestType, row, oldRow, op, userId);
  };
  if (auto r = d_.Background->Submit(std::move(task)); !r)
    logger::WithContext(c.Ctx).Errorf("工作表记录流程未能启动, %s", r.error().Error());
}

void RowBulk::WriteAddLogs(const Ctx& ctx, std::string_view project, const std::string& remoteAddr,
                           const std::string& userId, const std::vector<json::Map>& docs,
                           const std::vector<std::string>& ids, const std::string& tableName) {
  if (!d_.Logs) return;
  const Caller who{.Ctx = ctx, .ProjectID = std::string(project), .UserID = userId, .RemoteAddr = remoteAddr};
  std::vector<LogEntry> entries;
  // per row: its lane, and its own message (sent once its log is)
  std::vector<std::string> lanes;
  std::vector<std::pair<std::string, std::optional<std::string>>> messages;
  const std::size_t n = std::min(docs.size(), ids.size());
  entries.reserve(n);
  lanes.reserve(n);
  messages.reserve(n);
  const std::string_view nameKey = RowLogs().NameKey;
  for (std::size_t k = 0; k < n; ++k) {
    std::optional<std::string> payload;
    json::Value obj;
    bool formed = false;
    std::string idText;
    // a plain document's text is written from its members: the log needs
    // of its form only the id and the name, formed alone
    if (!HoldsPassword(docs[k])) payload = FormedText(docs[k]);
    if (payload) {
      formed = true;
      auto id = docs[k].find("id");
      std::optional<json::Value> idForm = id == docs[k].end() ? std::nullopt : TryJSONForm(id->second);
      idText = IDText(idForm ? *idForm : json::Value());
      json::Map named;
      if (auto name = docs[k].find(nameKey); name != docs[k].end())
        if (auto nameForm = TryJSONForm(name->second)) named.emplace(std::string(nameKey), std::move(*nameForm));
      obj = json::Value::Object(std::move(named));
    } else {
      // the document in its JSON form, made once: the log takes it as it is
      auto form = TryJSONForm(docs[k]);
      formed = form.has_value();
      obj = form ? std::move(*form) : json::Value::Object(docs[k]);
      const json::Value* idv = obj.find("id");
      idText = IDText(idv ? *idv : json::Value());
      if (auto text = json::MarshalValue(obj)) payload = std::move(*text);
    }
    std::string& lane = lanes.emplace_back();
    lane.reserve(project.size() + tableName.size() + idText.size() + 2);
    lane.append(project).append("/").append(tableName).append("/").append(idText);
    messages.emplace_back(std::move(idText), std::move(payload));
    // made where the batch holds it: an entry is a wide record
    LogEntry& e = entries.emplace_back();
    e.Kind = &RowLogs();
    e.Type = kLogRowAdd;
    e.Data = std::move(obj);
    e.Old = json::Value::Object();
    e.Refs.TableData = IdObject(ids[k]);
    e.Refs.Ext = IdObject(ids[k]);
    e.Refs.NeedPermission = tableName + ".view";
    e.Refs.ExtName = tableName;
    e.ExtTableName = tableName;
    e.Formed = formed;
  }
  // the logs store and announce the texts of the rows' own messages
  for (std::size_t k = 0; k < entries.size(); ++k)
    if (entries[k].Formed && messages[k].second) entries[k].DataText = &*messages[k].second;
  const bool logged =
      d_.Logs->WriteMany(who, std::move(entries), [&](std::size_t k, std::vector<std::string> topic, std::string payload) {
        d_.Writes->publish(ctx, lanes[k], std::move(topic), std::move(payload));
      });
  // the rows' own messages follow their logs, as the consumers expect
  if (!logged) return;
  for (std::size_t k = 0; k < messages.size(); ++k)
    if (messages[k].second)
      d_.Writes->publish(ctx, lanes[k], {"tabledata", std::string(project), tableName, messages[k].first},
                         std::move(*messages[k].second));
}

errors::Result<json::Value> RowBulk::SaveMany(const Caller& c, entity::InputParam& in, std::string* field) {
  auto step = PrepareSaveMany(c, in, field);
  NB_TRY(step);
  SavedBatch saved;
  // the row table is repaired with the others (an archive copy may be the
  // first write of its archive table)
  std::vector<service::reldb::TableLayout> repair;
  std::string defId = bulk::WorkTableOf(in.TableId);
  if (auto def = read::Definition(*d_.TableSchemaModel, c.Ctx, in.ProjectID, defId); def && *def)
  {
    if (auto type = model::RowTableMigrationType(**def))
      repair.emplace_back(in.TableId, service::reldb::SharedColumns(*type));
    if (auto type = model::RecordMigrationType(**def))
      repair.emplace_back("table_record", service::reldb::SharedColumns(*type));
  }
  std::optional<errors::ResponseError> taken;
  auto r = d_.TableDataModel->Transaction(
      in.ProjectID,
      [&](service::reldb::Tx& tx) -> errors::Result<void> {
        auto s = (*step)(tx);
        if (!s && s.error().Code == model::kCodeValueTaken) taken = s.error();
        NB_TRY(s);
        saved = std::move(*s);
        return {};
      },
      repair);
  // a value stored meanwhile is refused as the check before would have
  if (!r && taken) return errors::Err(*taken);
  if (!r) {
    if (field) *field = in.TableId;
    return errors::Err(r.error());
  }
  NB_TRY(saved.AfterCommit());
  return std::move(saved.Result);
}

// ---- bulk update ----

errors::Result<std::int64_t> RowBulk::UpdateMany(const Caller& c, entity::InputParam& in, std::string* field) {
  const Ctx& ctx = c.Ctx;
  const std::string& project = in.ProjectID;
  json::Map& doc = in.Doc;
  if (field) field->clear();
  // the work table and its columns
  if (auto r = d_.TableDataModel->CheckCollection(ctx, project, in.TableId); !r) {
    if (field) *field = in.TableId;
    return errors::Err(r.error());
  }
  auto cols = d_.Reads->getTableSchemaColsNameMap(c, in.TableId);
  if (!cols) {
    if (field) *field = in.TableId;
    return errors::Err(cols.error());
  }
  // the filter in the store's words, the definition, the narrowing
  QueryOption& q = in.Query;
  NB_TRY(bulk::RewriteFilter(q, *cols));
  auto found = d_.Writes->WriteDefinition(c, in.TableId);
  NB_TRY(found);
  entitys::TableSchema def = *found ? std::move(**found) : entitys::TableSchema{};
  if (def.ID.empty()) def.ID = in.TableId;
  auto seen = d_.Writes->Narrow(c, def, q);
  NB_TRY(seen);
  if (!*seen) return 0;
  // the matched rows
  for (const auto& [k, _] : *cols) q.Project[k] = json::kOne;
  auto matched = d_.TableDataModel->ReadRows(nullptr, ctx, project, in.TableId, q, def);
  NB_TRY(matched);
  // the row count numbers the rows
  auto count = d_.TableDataModel->CountRows(nullptr, ctx, project, in.TableId);
  if (!count) {
    if (field) *field = in.TableId;
    return errors::Err(count.error());
  }
  // normalisation, once
  NB_TRY(d_.Writes->ApplyValueRules(c, in.TableId, doc, nullptr, def));

  // per row: its own serial numbers, unique values against the others
  const json::Map* props = PropertiesOf(def);
  std::vector<std::string> serialKeys;
  if (props)
    for (const auto& [key, p] : *props)
      if (SerialField(p) && !p.find("serialRules")->empty()) serialKeys.push_back(key);
  json::Array ids;
  std::vector<json::Map> oldRows;
  std::vector<json::Map> serials;  // per row: its serial values
  for (auto& row : *matched) {
    const json::Value* idv = read::Find(row, "id");
    if (!idv || !idv->is_string()) continue;
    std::string id = *idv->if_string();
    NB_TRY(checkTablePropertyDefaultSerialNumberUnique(c, in.TableId, doc, id,
                                                       *count + static_cast<std::int64_t>(ids.size()), def));
    json::Map mine;
    for (const auto& k : serialKeys)
      if (auto it = doc.find(k); it != doc.end()) mine.emplace(k, it->second);
    serials.push_back(std::move(mine));
    ids.emplace_back(id);
    for (auto& [k, v] : row) {
      const std::string* s = v.if_string();
      const json::Value* col = read::Find(*cols, k);
      const std::string* type = col ? read::TextAt(*col, "type") : nullptr;
      if (k == "id" || !s || s->empty() || !type || (*type != "array" && *type != "object")) continue;
      auto parsed = json::Parse(*s);
      if (parsed && ((*type == "array" && parsed->is_list_kind()) || (*type == "object" && parsed->is_map_kind())))
        v = std::move(*parsed);
    }
    oldRows.push_back(row);
  }
  // one value of a unique member cannot be held by two rows
  if (ids.size() >= 2 && props)
    for (const auto& [key, p] : *props) {
      auto it = doc.find(key);
      if (it == doc.end() || it->second.is_null() || !Unique(p) || SerialField(p)) continue;
      if (model::TableData::NeverTaken(it->second)) continue;
      const json::Value* title = p.find("title");
      return errors::Err(model::TableData::ValueTaken(key, it->second, title ? *title : json::Value()));
    }

  // increments take their own road
  if (doc.count("$inc")) return Increments(c, in, *cols, def, oldRows, ids);

  // modifier, times, the row value of each row
  ModifierDefaults(doc, in.UserID, Now());
  if (auto it = doc.find("createTime"); it != doc.end())
    if (const std::string* s = it->second.if_string()) {
      auto tm = TimeOf(*s);
      if (!tm) {
        if (field) *field = in.TableId;
        return errors::Err(tm.error());
      }
      it->second = json::Value(*tm);
    }
  const json::Value* modifier = read::Find(doc, "modifyUser");
  std::string modifyUser = modifier && modifier->is_string() ? *modifier->if_string() : d_.RootUserName;
  const bool device = read::HasFunction(def, "device");
  std::vector<std::string> functions = def.Function ? *def.Function : std::vector<std::string>{};
  // the parent tables of the relation members the document names
  std::vector<std::string> linkTables;
  for (const auto& [key, parent] : model::TableData::GetParentRecordFieldMap(def))
    if (doc.count(key)) linkTables.push_back(parent);

  json::Value sentForm = JSONForm(json::Value::Object(doc));
  std::vector<json::Map> rowDocs;
  std::vector<model::DynRow> rowValues;
  // per row: its unique values, checked again in its transaction
  const std::vector<write::ValueRule> rules = write::ValueRules(def);
  std::vector<std::vector<RowWrites::UniqueValue>> rowUniques(ids.size());
  write::WriteLayouts layouts(&def, *d_.Clock);
  for (std::size_t k = 0; k < ids.size(); ++k) {
    json::Map d = doc;
    for (const auto& [sk, sv] : serials[k]) d.insert_or_assign(sk, sv);
    RowWrites::UniqueValuesOf(rules, d, ids[k], rowUniques[k]);
    auto row = layouts.Build(d);
    if (!row) return errors::Err(errors::Wrap400Err(row.error(), kCodeRowRecord));
    rowDocs.push_back(std::move(d));
    rowValues.push_back(std::move(*row));
  }

  // each row in its own transaction, then its publication
  for (std::size_t k = 0; k < ids.size(); ++k) {
    const json::Value& id = ids[k];
    model::TableData::RowChange change;
    change.row = &rowValues[k];
    auto [parents, touched] = model::TableData::GetParentRecord(id, rowDocs[k], def);
    if (touched) {
      change.linkTables = linkTables;
      change.parents = std::move(parents);
    }
    if (device)
      if (const json::Value* f = read::Find(doc, "focus"); f && f->if_bool()) {
        change.focus = *f->if_bool();
        change.focusUser = modifyUser;
      }
    if (const json::Value* s = read::Find(doc, "_settings"); s && s->if_map() && !s->if_map()->empty()) {
      json::Map entries = *s->if_map();
      entries.erase("id");
      auto rec = model::FillRecordRow(entries, functions);
      if (!rec) return errors::Err(AfterRows(ctx, rec.error(), kCodeRowRecord, static_cast<std::int64_t>(k)));
      change.record = std::move(*rec);
    }
    std::optional<errors::ResponseError> taken;
    auto w = d_.TableDataModel->Transaction(project, [&](service::reldb::Tx& tx) -> errors::Result<void> {
      NB_TRY(d_.Writes->CheckUniqueValuesTx(tx, c, def.ID, in.TableId, rowUniques[k], &taken));
      return d_.TableDataModel->UpdateRowTx(tx, ctx, project, in.TableId, def.ID, id, change);
    });
    if (!w && taken)
      return errors::Err(k == 0 ? *taken : AfterRows(ctx, *taken, taken->Code, static_cast<std::int64_t>(k)));
    if (!w) return errors::Err(AfterRows(ctx, w.error(), model::kCodeTransaction, static_cast<std::int64_t>(k)));
    d_.Writes->DropRowCache(c, in.TableId, IDText(id));
    if (auto r = d_.Writes->sendTableFieldData(c, id, rowDocs[k], def); !r)
      return errors::Err(AfterRows(ctx, r.error(), kCodeValueMessage, static_cast<std::int64_t>(k + 1)));
  }
  // changed department rows reach their members' contexts
  if (read::HasFunction(def, "dataAuth")) {
    std::vector<std::string> changed;
    for (const auto& id : ids) changed.push_back(IDText(id));
    d_.Context->RefreshDepartmentUsers(c, in.TableId, changed);
  }

  // the flows of each row: the document over the old row
  for (std::size_t k = 0; k < oldRows.size(); ++k) {
    const json::Map& old = oldRows[k];
    json::Value form = JSONForm(json::Value::Object(rowDocs[k]));
    auto first = FreshCopy(form);
    auto second = FreshCopy(form);
    NB_TRY(first);
    NB_TRY(second);
    json::Map oldForm;
    if (auto o = FreshCopy(json::Value::Object(old))) oldForm = std::move(*o);
    for (auto* m : {&*first, &*second}) {
      for (const auto& [ok, ov] : oldForm) m->emplace(ok, ov);
      (*m)["id"] = ids[k];
      (*m)["_title"] = json::Value(def.Title);
      (*m)["_table"] = json::Value(def.ID);
    }
    logger::WithContext(ctx).Debugf("触发数据表记录的批量修改流程节点 %s", IDText(ids[k]));
    (*first)["extFlowType"] = json::Value(kFlowRowEdit);
    (*second)["extFlowType"] = json::Value(kFlowRowSaved);
    StartFlow(c, in.TableId, std::move(*first), oldForm, "", modifyUser);
    StartFlow(c, in.TableId, std::move(*second), oldForm, "", modifyUser);
  }
  (void)sentForm;
  return static_cast<std::int64_t>(ids.size());
}

// ---- increments ----

errors::Result<std::int64_t> RowBulk::Increments(const Caller& c, entity::InputParam& in, const json::Map& cols,
                                                 const entitys::TableSchema& def, const std::vector<json::Map>& rows,
                                                 const json::Array& ids) {
  const Ctx& ctx = c.Ctx;
  const std::string& project = in.ProjectID;
  json::Map& doc = in.Doc;
  const auto n = static_cast<std::int64_t>(ids.size());
  json::Value incV = doc["$inc"];
  json::Map* inc = incV.if_map();
  // nothing to add
  if (!inc) return n;

  // special entries: seconds on times, ids into or out of lists
  std::vector<SpecialIncrement> specials;
  for (auto it = inc->begin(); it != inc->end();) {
    const std::string& k = it->first;
    bool up = k.size() >= 12 && k.starts_with("_specialinc_");
    bool down = k.size() >= 12 && k.starts_with("_specialdec_");
    if (!up && !down) {
      ++it;
      continue;
    }
    specials.push_back({k.substr(12), up, it->second});
    it = inc->erase(it);
  }

  // asset-record increments and row increments; every amount must be a
  // number before a row is touched
  std::map<std::string, json::Map> recordIncs;
  json::Map rowIncs;
  for (const auto& [k, v] : *inc) {
    if (k.size() >= 9 && k.compare(0, 9, "_settings") == 0) {
      std::string column = k;
      for (auto at = column.find("_settings,"); at != std::string::npos; at = column.find("_settings,"))
        column.erase(at, 10);
      if (const json::Map* m = v.if_map()) recordIncs[column] = *m;
      continue;
    }
    rowIncs.emplace(k, v);
  }
  for (const auto& [k, v] : rowIncs) NB_TRY(numberx::GetFloatNumber(v));
  for (const auto& [column, subs] : recordIncs)
    for (const auto& [sub, amount] : subs)
      if (!amount.is_number()) return errors::Err(errors::New("该字段不是数字"));
  // with only special entries the rest of the document is not written
  const bool rest = !inc->empty();
  std::optional<model::DynRow> restRow;
  if (rest) {
    doc.erase("$inc");
    ModifierDefaults(doc, in.UserID, Now());
    auto built = d_.Writes->BuildWriteRow(doc, &def);
    if (!built) return errors::Err(errors::Wrap400Err(built.error(), kCodeRowRecord));
    restRow = std::move(*built);
  }
  if (specials.empty() && !rest) return n;

  // one transaction: every row locked and checked (special changes
  // worked out, stored values of the increments read) before the first
  // write; then the special changes, the additions in the database, the
  // asset records and the rest of the document. A refusal writes nothing.
  struct Planned {
    json::Value id;
    json::Map special;
    json::Map amounts;
  };
  std::vector<std::pair<json::Value, json::Map>> sums;
  // a refusal of the checks is answered as it is, not as the transaction's
  std::optional<errors::ResponseError> refused;
  auto r = d_.TableDataModel->Transaction(project, [&](service::reldb::Tx& tx) -> errors::Result<void> {
    sums.clear();
    refused.reset();
    std::vector<Planned> plan;
    for (const auto& idv : ids) {
      auto row = d_.TableDataModel->LockRowTx(tx, ctx, project, in.TableId, idv, def);
      NB_TRY(row);
      if (row->empty()) continue;
      Planned p{idv, {}, {}};
      if (!specials.empty()) {
        auto change = SpecialIncrementChange(specials, cols, *row);
        if (!change) {
          refused = change.error();
          return errors::Err(change.error());
        }
        p.special = std::move(*change);
      }
      if (rest)
        for (const auto& [k, v] : rowIncs) {
          const json::Value* stored = read::Find(*row, k);
          if (!stored) continue;
          if (stored->is_null()) return errors::Err(errors::New("该字段值为空"));
          if (!stored->is_number()) return errors::Err(errors::New("该字段不是数字"));
          if (v.is_integer()) p.amounts.emplace(k, v);
          else p.amounts.emplace(k, json::Value(*numberx::GetFloatNumber(v)));
        }
      plan.push_back(std::move(p));
    }
    for (const auto& p : plan) {
      if (auto w = d_.TableDataModel->UpdateColumnsTx(tx, ctx, project, in.TableId, p.id, p.special); !w) return w;
      if (!p.amounts.empty()) {
        if (auto w = d_.TableDataModel->IncrementTx(tx, ctx, project, in.TableId, p.id, p.amounts); !w) return w;
        auto back = d_.TableDataModel->LockRowTx(tx, ctx, project, in.TableId, p.id, def);
        NB_TRY(back);
        json::Map s;
        for (const auto& [k, _] : p.amounts)
          if (const json::Value* v = read::Find(*back, k)) s.emplace(k, *v);
        sums.emplace_back(p.id, std::move(s));
      }
      if (rest)
        for (const auto& [column, subs] : recordIncs)
          if (auto w = d_.TableDataModel->IncrementRecordTx(tx, ctx, project, in.TableId, IDText(p.id), column, subs);
              !w)
            return w;
    }
    if (!rest) return {};
    QueryOption byIds;
    byIds.Filter["id"] = json::Value::List(ids);
    if (auto w = d_.TableDataModel->UpdateManyTx(tx, ctx, project, in.TableId, byIds, *restRow); !w) return w;
    return {};
  });
  if (!r && refused) return errors::Err(*refused);
  NB_TRY(r);
  // the rows the special changes reached leave the row cache
  for (const auto& idv : ids) d_.Writes->DropRowCache(c, in.TableId, IDText(idv));
  NB_TRY(r);
  // publications of the sums, after the commit
  for (const auto& [id, s] : sums) {
    if (auto p = d_.Writes->sendTableFieldData(c, id, s, def); !p)
      return errors::Err(errors::Wrap400Err(p.error(), kCodeValueMessage));
  }
  (void)rows;
  return n;
}

}  // namespace nb::internal::app::bll
