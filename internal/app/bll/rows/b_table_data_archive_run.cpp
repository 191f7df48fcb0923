// The archive and clean runs (background tasks with a limit of their own)
// and the restore of an archived row. Run failures are only logged.
#include <functional>
#include <iostream>
#include <set>

#include "internal/app/bll/rows/b_row_bulk.h"
#include "internal/app/bll/rows/b_table_data_archive.h"
#include "internal/app/executor/executor.h"
#include "json/json.h"
#include "logger/logger.h"
#include "service/util/formatx/formatx.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;
namespace formatx = service::util::formatx;
using service::reldb::QueryOption;

namespace {


// The caller of a run: the starter's project, user and log context, the
// run's own limit.
Caller RunCaller(const Caller& c, const std::string& userId) {
  // The members are copied one by one, so whatever else Caller holds starts at its default.
  // RequestType goes along because EditAdmitted lets "service" callers pass unnarrowed.
  Caller run;
  run.Ctx = c.Ctx;
  run.ProjectID = c.ProjectID;
  run.UserID = userId;
  run.RequestType = c.RequestType;
  run.RemoteAddr = c.RemoteAddr;
  // The limit counts from the submission, not from the start of the task: a run that waits 10
  // minutes in the pool has 50 of its 60 left.
  run.Deadline = Caller::Clock::now() + kRetentionRunLimit;
  return run;
}

// The text of filter[key] when it is one, the entry removed either way.
std::string TakeText(json::Map& filter, std::string_view key) {
  auto it = filter.find(key);
  if (it == filter.end()) return "";
  // The text is copied before the erase invalidates the iterator. A missing key and a value of
  // another type both give "", which the runs treat as no table.
  std::string out = it->second.if_string() ? *it->second.if_string() : "";
  filter.erase(it);
  return out;
}

json::Array IDsOf(const Rows& rows) {
  json::Array ids;
  for (const auto& r : rows)
    if (auto it = r.find("id"); it != r.end() && !it->second.is_null()) ids.push_back(it->second);
  return ids;
}

// The feature members of a stored table record hold their JSON text; the
// record's write layout takes the values themselves.
void DecodeFeatures(json::Map& rec, const entitys::TableSchema& def) {
  if (!def.Function) return;
  for (const auto& f : *def.Function) {
    auto it = rec.find(f);
    if (it == rec.end() || !it->second.is_string()) continue;
    // Text that does not parse is kept as it is: "[1,2]" becomes a list, "abc" stays text.
    if (auto v = json::Parse(*it->second.if_string())) it->second = std::move(*v);
  }
}

// The ids among ids (rows of table, a row table of def) that the caller's
// edit narrowing admits: a run or restore started by a caller who is
// neither root nor an administrator touches only those.
errors::Result<json::Array> EditAdmitted(RowWrites& rows, RowContext& context, model::TableData& stored,
                                         const Caller& c, const entitys::TableSchema& def,
                                         const std::string& table, json::Array ids) {
  if (ids.empty() || c.RequestType == "service") return ids;
  auto narrowed = context.Narrowed(c);
  NB_TRY(narrowed);
  if (!*narrowed) return ids;
  QueryOption mine;
  mine.Filter["id"] = json::Value::List(ids);
  // mine already holds the ids when it is handed to Narrow, and the same option is read below. A
  // false answer means that no row is open to the caller, which gives an empty list and not an
  // error.
  auto seen = rows.Narrow(c, def, mine);
  NB_TRY(seen);
  if (!*seen) return json::Array{};
  mine.Project = json::Map{{"id", json::kOne}};
  auto inside = stored.ReadRows(nullptr, c.Ctx, c.ProjectID, table, std::move(mine), def);
  NB_TRY(inside);
  std::set<std::string> admitted;
  for (const auto& r : *inside)
    if (auto it = r.find("id"); it != r.end()) admitted.insert(formatx::InterfaceTypeToString(it->second));
  json::Array out;
  // Walking ids rather than the rows found keeps their order: for a, b, c with c and a found, the
  // answer is a, c. Ids are matched by their text form.
  for (auto& id : ids)
    if (admitted.count(formatx::InterfaceTypeToString(id))) out.push_back(std::move(id));
  return out;
}

// The asset records of the rows ids (one id or a list) of the live
// ("") or archived ("true") records, with their ids.
errors::Result<std::vector<json::Map>> ReadRecordsOf(model::TableRecord& records, const Caller& c,
                                                     const entitys::TableSchema& def, const std::string& archive,
                                                     const json::Value& ids) {
  QueryOption rq;
  // tableInfo is the id of the live table for archived records too, since the copies are written
  // with that id; the archive argument alone chooses which records are read.
  rq.Filter = json::Map{{"tableInfo", json::Value(def.ID)}, {"tableData", ids}};
  if (def.Function)
    for (const auto& f : *def.Function) rq.Project[f] = json::kOne;
  // These three are asked for on top of the features because later steps depend on them: id to
  // delete the originals, tableInfo and tableData for addFormatedList.
  rq.Project["id"] = json::kOne;
  rq.Project["tableInfo"] = json::kOne;
  rq.Project["tableData"] = json::kOne;
  auto found = records.Records(c.Ctx, c.ProjectID, archive, def, std::move(rq));
  NB_TRY(found);
  return std::move(found->second);
}

// The write rows of the records, built before any write.
errors::Result<std::vector<model::DynRow>> RecordRowsOf(model::TableRecord& records, const Caller& c,
                                                        const entitys::TableSchema& def,
                                                        const std::vector<json::Map>& read) {
  std::vector<model::DynRow> out;
  // rec is a copy, so read stays as the store gave it and its ids still serve the later deletions.
  for (auto rec : read) {
    if (auto r = TableDataArchive::addFormatedList(rec); !r)
      return errors::Err(errors::Errorf("格式化关联字段失败: %s", r.error().Error()));
    DecodeFeatures(rec, def);
    auto row = records.GetExtStruct(c.Ctx, c.ProjectID, def.ID, rec);
    if (!row) return errors::Err(errors::Errorf("转换为结构体实体失败: %s", row.error().Error()));
    out.push_back(std::move(*row));
  }
  return out;
}

// Every failure of a run past its limit reads as the limit.
bool Expired(const Caller& c, const logger::Entry& log) {
  // A true answer obliges the run to return. The limit is looked at between steps only; a call
  // already under way is not stopped here.
  if (!c.Expired()) return false;
  log.Errorf("归档任务超时:%ds", static_cast<int>(kRetentionRunLimit.count()));
  return true;
}

}  // namespace

errors::Result<void> TableDataArchive::addFormatedList(json::Map& record) {
  // A joined tableInfo is cut down to its id: {"id": "t1", "name": "x"} becomes "t1". Plain text,
  // or an object without a text id, is left alone.
  if (auto it = record.find("tableInfo"); it != record.end())
    if (const json::Map* joined = it->second.if_map())
      if (auto id = joined->find("id"); id != joined->end() && id->second.is_string()) it->second = id->second;
  // The helper works on a Value, so the record goes through a copy that is written back only on
  // success. After a failure tableData is unchanged, while tableInfo may already be cut down.
  json::Value doc(record);
  if (auto r = service::util::formatx::FormatObjectToIDListMap(doc, "tableData", "id"); !r) return r;
  record = *doc.if_map();
  return {};
}

errors::Result<void> TableDataArchive::InstantTableDataArchive(const Caller& c, const std::string&,
                                                               const std::string& userId, QueryOption query,
                                                               std::shared_ptr<void> hold) {
  Caller run = RunCaller(c, userId);
  // The task holds its own copy of the component (collaborators shared).
  auto self = std::make_shared<std::remove_cvref_t<decltype(*this)>>(*this);
  // hold sits in the closure without being used, which ties its release to the end of the task.
  // The lambda is mutable so that query can be moved into the run.
  auto queued = d_.Background->Submit([self, run, query = std::move(query), hold = std::move(hold)]() mutable {
    self->RunArchive(run, std::move(query));
  });
  if (!queued) logger::WithContext(c.Ctx).Errorf("归档任务未能启动:%s", queued.error().Error());
  return {};
}

void TableDataArchive::RunArchive(Caller c, QueryOption query) {
  auto log = logger::WithContext(c.Ctx);
  // The entry is taken out before the filter selects rows, where "table" would count as a
  // condition of its own.
  const std::string tableId = TakeText(query.Filter, "table");
  query.Project = json::Map{{"id", json::kOne}};
  if (auto text = json::Marshal(query); !text) return log.Errorf("序列化查询参数失败:%s", text.error().Error());

  std::vector<entitys::TableSchema> defs;
  if (!tableId.empty()) {
    QueryOption dq;
    dq.Filter["id"] = json::Value(tableId);
    dq.Project = json::Map{{"function", json::kOne}, {"schema", json::kOne}, {"permission", json::kOne}};
    auto found = d_.TableSchemaModel->Query(c.Ctx, c.ProjectID, std::move(dq));
    if (!found) return log.Errorf("查询工作表列表失败:%s", found.error().Error());
    // An unknown table leaves defs empty, as does an empty tableId; the loop below then has
    // nothing to do and the run ends without an error.
    for (const auto& t : found->second) {
      entitys::TableSchema d;
      if (auto r = d.FromEntity(&t); !r) return log.Errorf("工作表转实体失败:%s", r.error().Error());
      defs.push_back(std::move(d));
    }
  }
  std::cout << "tableIDList:" << (tableId.empty() ? 0 : 1) << "\n"
            << "tableSchemaList:" << defs.size() << std::endl;

  for (const auto& def : defs) {
    if (Expired(c, log)) return;
    const std::string archiveTable = def.ID + model::kArchiveSuffix;
    // Both archive tables are brought to the current definition before any row is read, so that
    // the copies written later find the members of def. This happens outside the transaction; a
    // failure ends the run with this table's rows unmoved.
    if (auto r = d_.TableSchemaModel->ChangeTableStruct(c.ProjectID, archiveTable, def); !r)
      return log.Errorf("修改归档表结构错误:%s", r.error().Error());
    if (auto r = d_.TableSchemaModel->ChangeTableRecordStruct(c.ProjectID, "table_record_archive", def); !r)
      return log.Errorf("修改资产配置表结构错误:%s", r.error().Error());
    // The id-only projection is replaced by every property of the schema, because the rows read
    // here are themselves what the archive stores. With properties a and b, Project asks for a and
    // b; a property left out would be missing from the archived row.
    query.Project.clear();
    if (const json::Map* s = def.Schema.if_map())
      if (auto p = s->find("properties"); p != s->end() && p->second.if_map())
        for (const auto& [k, _] : *p->second.if_map()) query.Project[k] = json::kOne;
    entity::InputParam in;
    in.ProjectID = c.ProjectID;
    in.UserID = c.UserID;
    in.TableId = def.ID;
    in.SetQuery(query);
    if (in.QueryString.empty()) return log.Errorf("序列化查询参数失败:%s", "json");
    std::cout << "inputParam:" << json::Marshal(in.Query).value_or("") << " table " << in.TableId << " user "
              << in.UserID << std::endl;
    // The read runs as the caller of the run, and EditAdmitted then cuts the result down to what
    // he may edit. Root takes over only once the set of rows is fixed.
    auto rows = d_.Reads->Query(c, in);
    if (!rows) return log.Errorf("查询工作表记录信息失败:%s", rows.error().Error());
    std::cout << "result:" << rows->second.size() << std::endl;
    auto admitted = EditAdmitted(*d_.Writes, *d_.Context, *d_.TableDataModel, c, def, def.ID, IDsOf(rows->second));
    if (!admitted) return log.Errorf("查询工作表记录信息失败:%s", admitted.error().Error());
    json::Array ids = std::move(*admitted);
    std::set<std::string> moving;
    for (const auto& id : ids) moving.insert(formatx::InterfaceTypeToString(id));
    // Rows and ids must name the same set, as rows are copied and ids are deleted: with r1, r2, r3
    // read and r1, r3 admitted, r2 leaves rows too. Kept there, it would end up both live and
    // archived.
    std::erase_if(rows->second, [&](const json::Map& r) {
      auto it = r.find("id");
      return it == r.end() || !moving.count(formatx::InterfaceTypeToString(it->second));
    });
    log.Debugf("需删除的工作表记录长度:%d", static_cast<int>(ids.size()));
    if (ids.empty()) continue;
    if (Expired(c, log)) return;

    // The rows keep their ids; as a service call of the root user no log
    // and no add check applies.
    Caller root = c;
    root.UserID = d_.RootUserName;
    root.RequestType = "service";
    auto records = ReadRecordsOf(*d_.TableRecordModel, c, def, "", json::Value::List(ids));
    if (!records) return log.Errorf("%s", records.error().Error());
    std::cout << "tableRecordInfoList:" << records->size() << std::endl;
    auto copies = RecordRowsOf(*d_.TableRecordModel, c, def, *records);
    if (!copies) return log.Errorf("%s", copies.error().Error());

    entity::InputParam save;
    save.ProjectID = c.ProjectID;
    save.RequestType = "service";
    save.UserID = d_.RootUserName;
    save.TableId = archiveTable;
    save.Docs = rows->second;
    save.Archive = "true";
    auto saveStep = d_.Bulk->PrepareSaveMany(root, save);
    if (!saveStep) return log.Errorf("存储归档工作表记录失败: %s", saveStep.error().Error());
    QueryOption del;
    // The removal goes by the ids collected above and not by the query again, so a row that starts
    // to match the filter in the meantime is not removed without a copy.
    del.Filter["id"] = json::Value::List(ids);
    auto deleteStep = d_.Bulk->PrepareDeleteMany(root, def.ID, del);
    if (!deleteStep) return log.Errorf("删除工作表记录失败: %s", deleteStep.error().Error());

    // The copy, the records and the removal from the live table commit
    // together: a failure leaves every row where it was.
    std::cout << "DeleteMany:" << std::endl;
    // (the store's own errors leave the transaction unchanged, so that it
    // can repair a missing side table; the step names the failure)
    std::function<errors::Result<void>()> afterCommit;
    // This holds the message of the step in progress and is set before each one, since the log
    // line is written after the transaction has ended. A commit that fails is logged under the
    // last step.
    const char* step = "";
    auto moved = d_.Bulk->InTransaction(c, [&](service::reldb::Tx& tx) -> errors::Result<void> {
      step = "存储归档工作表记录失败: %s";
      auto saved = (*saveStep)(tx);
      NB_TRY(saved);
      // saved ends with this lambda, so the follow-up work is moved out to be run after the
      // commit.
      afterCommit = std::move(saved->AfterCommit);
      step = "创建资产配置失败: %s";
      for (auto& row : *copies)
        if (auto r = d_.TableDataArchiveModel->CreateRecordTx(tx, c.Ctx, c.ProjectID, "table_record_archive", row); !r)
          return r;
      step = "删除工作表记录失败: %s";
      NB_TRY((*deleteStep)(tx));
      step = "删除工作表配置记录失败: %s";
      for (const auto& rec : *records)
        if (auto id = rec.find("id"); id != rec.end() && id->second.is_string())
          if (auto r = d_.TableDataArchiveModel->DeleteRecordByIDTx(tx, c.Ctx, c.ProjectID, "table_record", id->second);
              !r)
            return r;
      return {};
    });
    if (!moved) return log.Errorf(step, moved.error().Error());
    // The follow-up runs only once the move is committed. Its failure is logged and the move
    // stands.
    if (afterCommit)
      if (auto r = afterCommit(); !r) log.Errorf("存储归档工作表记录失败: %s", r.error().Error());
  }
}

// The restore has three stages: checks that refuse with nothing changed (arguments, edit
// narrowing, row held, id free), then the prepared copies, then one transaction. Unlike a run, it
// returns those failures to the caller.
errors::Result<void> TableDataArchive::ArchiveTableDataRestore(const Caller& c, const json::Value& id,
                                                               const std::string& tableId) {
  if (tableId.empty()) return errors::Err(errors::New400Response(kCodeRestoreTableEmpty, "传入参数表ID为空"));
  if (id.is_null()) return errors::Err(errors::New400Response(kCodeRestoreIDEmpty, "传入参数记录ID为空"));
  auto stored = d_.TableSchemaModel->Get(c.Ctx, c.ProjectID, tableId);
  NB_TRY(stored);
  entitys::TableSchema def;
  NB_TRY(def.FromEntity(&*stored));

  // Others restore only archived rows their edit narrowing admits.
  auto admitted = EditAdmitted(*d_.Writes, *d_.Context, *d_.TableDataModel, c, def, tableId + model::kArchiveSuffix, json::Array{id});
  NB_TRY(admitted);
  // A run passes over rows that are not admitted; the restore refuses. For a narrowed caller an id
  // the archive lacks ends here too, as nothing is found to admit, while others get the not found
  // error below.
  if (admitted->empty()) return errors::Err(errors::ErrNoPerm);

  Caller root = c;
  root.UserID = d_.RootUserName;
  root.RequestType = "service";
  auto row = d_.Reads->Get(root, "true", id, tableId);
  NB_TRY(row);
  // Only a row the archive holds comes back, and only into a free id.
  const json::Value* held = row->count("id") ? &row->at("id") : nullptr;
  if (!held || held->is_null() || formatx::InterfaceTypeToString(*held) != formatx::InterfaceTypeToString(id))
    return errors::Err(errors::Errorf("存储工作表记录失败: %s", errors::ErrNotFound.Error()));
  {
    QueryOption live;
    live.Filter["id"] = id;
    live.Project = json::Map{{"id", json::kOne}};
    live.Limit = 1;
    auto taken = d_.TableDataModel->Query(c.Ctx, c.ProjectID, tableId, live, {}, def);
    NB_TRY(taken);
    // The id found is compared again in text form and only a match refuses; for r7 the message
    // reads 编号[r7]已被占用.
    for (const auto& r : taken->second)
      if (auto v = r.find("id"); v != r.end() && formatx::InterfaceTypeToString(v->second) == formatx::InterfaceTypeToString(id))
        return errors::Err(errors::Errorf("存储工作表记录失败: %s",
                                          errors::Sprintf("编号[%s]已被占用", formatx::InterfaceTypeToString(id))));
  }
  auto records = ReadRecordsOf(*d_.TableRecordModel, c, def, "true", id);
  NB_TRY(records);
  auto copies = RecordRowsOf(*d_.TableRecordModel, c, def, *records);
  NB_TRY(copies);

  entity::InputParam in;
  in.ProjectID = c.ProjectID;
  in.RequestType = "service";
  in.UserID = d_.RootUserName;
  in.TableId = tableId;
  in.Docs = {*row};
  in.Archive = "true";
  auto saveStep = d_.Bulk->PrepareSaveMany(root, in);
  if (!saveStep) return errors::Err(errors::Errorf("存储工作表记录失败: %s", saveStep.error().Error()));

  // The row, its records and their removal from the archive commit
  // together. The live copy keeps the archived records, not a fresh one.
  std::function<errors::Result<void>()> afterCommit;
  auto moved = d_.Bulk->InTransaction(c, [&](service::reldb::Tx& tx) -> errors::Result<void> {
    auto saved = (*saveStep)(tx);
    NB_TRY(saved);
    afterCommit = std::move(saved->AfterCommit);
    // The order matters: this clears the records the live table has for the row after the save,
    // and the archived ones are added next. Done after them, it would delete the restored records
    // as well.
    if (auto r = d_.TableDataArchiveModel->DeleteRecordsOfRowTx(tx, c.Ctx, c.ProjectID, "table_record", tableId, id); !r)
      return r;
    for (auto& rec : *copies)
      if (auto r = d_.TableDataArchiveModel->CreateRecordTx(tx, c.Ctx, c.ProjectID, "table_record", rec); !r) return r;
    if (auto r = d_.TableDataArchiveModel->DeleteRecordByIDTx(tx, c.Ctx, c.ProjectID, tableId + model::kArchiveSuffix, id);
        !r)
      return r;
    for (const auto& rec : *records)
      if (auto rid = rec.find("id"); rid != rec.end() && rid->second.is_string())
        if (auto r = d_.TableDataArchiveModel->DeleteRecordByIDTx(tx, c.Ctx, c.ProjectID, "table_record_archive",
                                                               rid->second);
            !r)
          return r;
    return {};
  });
  if (!moved) return moved;
  // The row is back at this point, so a failing follow-up is logged and the answer is still
  // success.
  if (afterCommit)
    if (auto r = afterCommit(); !r) logger::WithContext(c.Ctx).Errorf("恢复工作表记录消息失败: %s", r.error().Error());
  return {};
}

// ---- clean ----

errors::Result<void> TableDataClean::InstantTableDataClean(const Caller& c, const std::string&,
                                                           const std::string& userId, QueryOption query,
                                                               std::shared_ptr<void> hold) {
  Caller run = RunCaller(c, userId);
  // The task holds its own copy of the component (collaborators shared).
  auto self = std::make_shared<std::remove_cvref_t<decltype(*this)>>(*this);
  auto queued = d_.Background->Submit([self, run, query = std::move(query), hold = std::move(hold)]() mutable {
    self->RunClean(run, std::move(query));
  });
  if (!queued) logger::WithContext(c.Ctx).Errorf("清除任务未能启动:%s", queued.error().Error());
  return {};
}

// The ids of both tables are collected and narrowed before the first removal, so a failing read
// leaves every row in place.
void TableDataClean::RunClean(Caller c, QueryOption query) {
  auto log = logger::WithContext(c.Ctx);
  const std::string tableId = TakeText(query.Filter, "table");
  bool withArchive = false;
  if (auto it = query.Filter.find("hasArchive"); it != query.Filter.end()) {
    // Only a boolean true counts; the text "true" or a number leaves the archive alone. The entry
    // is erased either way, so that it does not act as a row condition.
    withArchive = it->second.if_bool() && *it->second.if_bool();
    query.Filter.erase(it);
  }
  query.Project = json::Map{{"id", json::kOne}};
  if (auto text = json::Marshal(query); !text) return log.Errorf("序列化查询参数失败:%s", text.error().Error());
  if (tableId.empty()) return;
  auto stored = d_.TableSchemaModel->Get(c.Ctx, c.ProjectID, tableId);
  if (!stored) return log.Errorf("查询工作表记录信息失败:%s", stored.error().Error());
  entitys::TableSchema def;
  if (auto r = def.FromEntity(&*stored); !r) return log.Errorf("查询工作表记录信息失败:%s", r.error().Error());

  // Both reads use the same filter and the live table's id; only Archive tells them apart. The
  // narrowing and the removal further down name the archive table itself, by its suffix.
  auto read = [&](const std::string& archive) {
    entity::InputParam in;
    in.ProjectID = c.ProjectID;
    in.UserID = c.UserID;
    in.TableId = tableId;
    in.Archive = archive;
    in.SetQuery(query);
    return d_.Reads->Query(c, in);
  };
  auto live = read("");
  if (!live) return log.Errorf("查询工作表记录信息失败:%s", live.error().Error());
  auto liveAdmitted = EditAdmitted(*d_.Writes, *d_.Context, *d_.TableDataModel, c, def, tableId, IDsOf(live->second));
  if (!liveAdmitted) return log.Errorf("查询工作表记录信息失败:%s", liveAdmitted.error().Error());
  json::Array liveIds = std::move(*liveAdmitted);
  log.Debugf("需删除的工作表记录长度:%d", static_cast<int>(liveIds.size()));
  json::Array archivedIds;
  if (withArchive) {
    auto archived = read("true");
    if (!archived) return log.Errorf("查询归档工作表记录信息失败:%s", archived.error().Error());
    auto admitted = EditAdmitted(*d_.Writes, *d_.Context, *d_.TableDataModel, c, def, tableId + model::kArchiveSuffix, IDsOf(archived->second));
    if (!admitted) return log.Errorf("查询归档工作表记录信息失败:%s", admitted.error().Error());
    archivedIds = std::move(*admitted);
  }
  log.Debugf("需删除的归档工作表记录长度:%d", static_cast<int>(archivedIds.size()));
  if (liveIds.empty() && archivedIds.empty()) return;
  // The reads may have used up the hour, so the limit is tested here, before anything is removed;
  // the removals below run without another test in this method.
  if (c.Expired()) return log.Errorf("清除任务超时:%ds", static_cast<int>(kRetentionRunLimit.count()));

  Caller root = c;
  root.UserID = d_.RootUserName;
  root.RequestType = "service";
  // With no live ids the step is left out rather than sent with an empty list as its filter; the
  // archive step below follows the same rule.
  if (!liveIds.empty()) {
    QueryOption del;
    del.Filter["id"] = json::Value::List(liveIds);
    // The removals are two separate calls. If the live one fails, the run ends before the archive
    // is touched; if the second fails, the first is not undone here.
    if (auto r = d_.Bulk->DeleteMany(root, tableId, del); !r)
      return log.Errorf("删除工作表记录失败: %s", r.error().Error());
  }
  if (withArchive && !archivedIds.empty()) {
    QueryOption del;
    del.Filter["id"] = json::Value::List(archivedIds);
    if (auto r = d_.Bulk->DeleteMany(root, tableId + model::kArchiveSuffix, del); !r)
      return log.Errorf("删除归档工作表记录失败: %s", r.error().Error());
  }
  log.Debugf("删除归档工作表记录完成");
}

}  // namespace nb::internal::app::bll
