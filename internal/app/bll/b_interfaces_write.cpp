// The gateway's writes by table name: a work-table definition created or
// deleted locally, flows changed and the peers' records created through the
// peer client; and the run-time layouts the definition create migrates.

#include "internal/app/bll/b_interfaces.h"
#include "internal/app/bll/rows/b_row_context.h"
#include "internal/app/bll/definitions/b_table_schema_rules.h"
#include "internal/app/model/model/definitions/m_table_layout.h"
#include "json/json.h"
#include "logger/logger.h"
#include "service/util/formatx/formatx.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;
namespace reldb = service::reldb;

namespace {

// One road from a table name to a create call of the peer client. Holding the call as a member
// pointer lets Post treat all of them alike, so a call can only be listed if it takes the context,
// the project and the JSON text in this form.
struct PeerCreate {
  std::string_view table;
  apiclient::Client::R (apiclient::Client::*call)(const apiclient::Client::Ctx&, std::string_view,
                                                  const std::string&);
  const char* text;  // null: 400 / 120180001
};

// Post searches these rows by exact name. Each text needs exactly one %s, which is filled with the
// text of the peer's error. A name that isn't listed makes Post succeed without doing anything, so
// a misspelt row would not show up as an error.
const PeerCreate kPeerCreates[] = {
    {"flowTriggerRecord", &apiclient::Client::CreateFlowTriggerRecord, nullptr},
    {"report", &apiclient::Client::CreateReport, "调用报表存储grpc错误,%s"},
    {"warning", &apiclient::Client::CreateWarn, "调用报警存储grpc错误,%s"},
    {"flowTask", &apiclient::Client::CreateFlowTask, "调用流程任务存储grpc错误,%s"},
    {"flowBatch", &apiclient::Client::BatchCreateFlow, "调用流程批量存储grpc错误,%s"},
    {"ruleBatch", &apiclient::Client::BatchCreateRule, "调用报警规则批量grpc错误,%s"},
    {"reportBatch", &apiclient::Client::BatchCreateReport, "调用报表批量存储grpc错误,%s"},
    {"reportCopyBatch", &apiclient::Client::BatchCreateReportCopy, "调用报表副本存储grpc错误,%s"},
    {"warningBatch", &apiclient::Client::BatchCreateWarn, "调用报警批量grpc错误,%s"},
    {"flowTaskBatch", &apiclient::Client::BatchCreateFlowTask, "调用流程任务批量grpc错误,%s"},
};

}  // namespace

// A table definition is created locally and the listed names go to a peer. The target is filled
// only from a peer's reply; creating a definition leaves it untouched.
errors::Result<void> DataLocalAcquire::Post(const Ctx& ctx, std::string_view tableName, std::string_view project,
                                            const json::Value& data, Target result) {
  if (tableName == "table") return postTable(ctx, project, data);
  for (const auto& route : kPeerCreates) {
    if (tableName != route.table) continue;
    auto text = json::MarshalValue(data);
    NB_TRY(text);
    // Shared by a failed call and an unreadable reply, so both look the same to the caller. With
    // no client built, a report create gives 调用报表存储grpc错误, followed by the client's own text,
    // while flowTriggerRecord keeps the wrapped error and the gateway code.
    auto fail = [&](const errors::ResponseError& e) {
      return route.text ? errors::Errorf(route.text, e.Error()) : errors::Wrap400Err(e, kCodeGateway);
    };
    // The inner parentheses are needed because a function call binds tighter than the member
    // pointer operator.
    auto reply = ((*d_.APIClient).*route.call)(ctx, project, *text);
    if (!reply) return errors::Err(fail(reply.error()));
    if (auto r = decodeReply(*reply, result); !r) return errors::Err(fail(r.error()));
    return {};
  }
  // Reached for a name with no road, such as "rule" or "Table". It counts as success and nothing
  // is written.
  return {};
}

errors::Result<void> DataLocalAcquire::Update(const Ctx& ctx, std::string_view tableName, std::string_view project,
                                              std::string_view id, const json::Value& data, Target result) {
  if (tableName != "flow") return {};
  auto text = json::MarshalValue(data);
  NB_TRY(text);
  auto reply = d_.APIClient->UpdateFlow(ctx, project, id, *text);
  if (!reply) return errors::Err(errors::Wrap400Err(reply.error(), kCodeGateway));
  // The peer has already answered at this point, so an error here doesn't mean that the flow is
  // unchanged.
  if (auto r = decodeReply(*reply, result); !r) return errors::Err(errors::Wrap400Err(r.error(), kCodeGateway));
  return {};
}

// The target has no name because a delete returns no content, and it stays untouched even on
// success.
errors::Result<void> DataLocalAcquire::Delete(const Ctx& ctx, std::string_view tableName, std::string_view project,
                                              std::string_view id, Target) {
  if (tableName != "table") return {};
  return deleteTable(ctx, project, std::string(id));
}

// The map is moved into a value for the formatter and moved back before returning, also on
// failure, so the caller never loses its document. The catalog is handled only if the creator went
// through.
errors::Result<void> DataLocalAcquire::addFormatedList(json::Map& doc) {
  json::Value v = json::Value::Object(std::move(doc));
  auto r = service::util::formatx::FormatObjectToIDListMap(v, "creator", "id");
  if (r) r = service::util::formatx::FormatObjectToIDListMap(v, "catalog", "id");
  doc = std::move(*v.if_map());
  return r;
}

// Works on two forms of the same input: doc, the raw members, and def, the typed definition. The
// row is built from both, so a change to the id or the creator has to be made in each.
errors::Result<void> DataLocalAcquire::postTable(const Ctx& ctx, std::string_view project, const json::Value& data) {
  json::Map doc;
  entitys::TableSchema def;
  if (!data.if_map()) return errors::Err(errors::Plain("json: cannot unmarshal into object"));
  doc = *data.if_map();
  NB_TRY(json::Read(data, def));
  // A definition without an id gets a new one of 24 hex characters, set in both forms before
  // anything uses it as a table name.
  if (def.ID.empty()) {
    def.ID = json::ObjectID::New().Hex();
    doc["id"] = json::Value(def.ID);
  }
  // The id checks of a definition write: the id becomes a table name and a
  // part of Redis keys, and must differ from every stored id in more than
  // letter case. The id stays held until the definition is stored.
  auto names = d_.TableModel->HoldNames(project);
  // The id is checked before any layout is changed, because tables made further down are not
  // removed when a later step fails.
  if (auto r = d_.TableModel->CheckID(ctx, project, def.ID, "", nullptr, nullptr); !r) return r;
  // Replaces whatever creator was sent, so {"id":"someone"} is stored as the root user. It has to
  // come before the formatting, which reads this member.
  doc["creator"] = json::Value(d_.RootUserName);
  NB_TRY(addFormatedList(doc));
  def.Creator = std::make_shared<entitys::UserSchema>();
  def.Creator->ID = d_.RootUserName;

  // The layouts are migrated first, outside the transaction, because the rows stored later need
  // their tables and columns. If the create then fails, the definition is missing but its row
  // table remains, empty.
  if (auto r = ChangeTableStruct(project, def.ID, def); !r)
    return errors::Err(errors::Wrap400Err(r.error(), kCodeRowLayout));
  // The record table is touched only when the definition carries a function list.
  if (def.Function)
    if (auto r = ChangeTableRecordStruct(project, entitys::TableRecord::TableName(), def); !r)
      return errors::Err(errors::Wrap400Err(r.error(), kCodeRecordLayout));
  if (auto r = ChangeTableStructStruct(project, def); !r)
    return errors::Err(errors::Wrap400Err(r.error(), kCodeDefinitionLayout));
  auto row = GetTableStruct(doc, def);
  if (!row) return errors::Err(errors::Wrap400Err(row.error(), kCodeDefinitionRow));
  auto relations = model::TableSchema::GetTableRelations(def);
  // Returned without a further wrap, so the caller sees the model's own code, such as the one for
  // a failed transaction.
  if (auto r = d_.TableModel->CreateWrap(ctx, project, &*row, def, relations); !r) return r;
  // Cleared only after the definition is stored. A failure to clear doesn't fail the create, which
  // can no longer be taken back here.
  logger::Dropped(ctx, d_.Keys->DropTable(ctx, project, def.ID), "表定义缓存的清除");
  return {};
}

// First collects everything the delete needs, then hands it to the model in one call, then
// refreshes the caches. An error while collecting returns before anything has been changed.
errors::Result<void> DataLocalAcquire::deleteTable(const Ctx& ctx, std::string_view project, const std::string& id) {
  auto stored = d_.TableModel->Get(ctx, project, id);
  NB_TRY(stored);
  // A read can succeed and still yield a record with no id, which counts as not found as well.
  if (stored->ID.empty()) return errors::Err(errors::ErrNotFound);

  // Role and user permissions naming the table lose it and its operations.
  model::TableSchema::DeleteParts parts;
  // The id is captured by copy. For the table "T" the held grants T, T.view, Tx and U.view shrink
  // to Tx and U.view.
  parts.withoutGrants = [id](const std::vector<std::string>& held) { return GrantsWithoutTable(held, id); };

  // Each dashboard goes with the rows that show it: its record, its links,
  // and the "dashboard" members of roles, users and its table's rows that
  // name it (matched as literal text).
  std::map<std::string, std::string> rowTables;  // dashboard -> its work table ("" none)
  for (const auto& d : stored->Dashboard) {
    parts.dashboards.push_back(d.ID);
    // A dashboard that can't be read stops the whole delete, whereas a failed look-up of its work
    // table further down is only logged and leaves that table's rows alone.
    auto dash = d_.DashboardModel->Get(ctx, project, d.ID);
    NB_TRY(dash);
    std::string table;
    if (!dash->TableID.empty()) {
      // The dashboard may belong to a different table from the one being deleted, so its own
      // definition is read here.
      auto t = d_.TableModel->Get(ctx, project, dash->TableID);
      entitys::TableSchema shown;
      if (!t || t->ID.empty()) {
        logger::WithContext(ctx).Errorf("获取工作表(%s)详情失败:%s", dash->TableID,
                                        t ? std::string("record not found") : t.error().Error());
      } else if (shown.FromEntity(&*t)) {
        // only a row table with a "dashboard" field has the column to blank
        const json::Map* schema = shown.Schema.if_map();
        // Ends as null when the schema is no object or has no properties, and the table name then
        // stays empty.
        const json::Value* props = schema ? schema->contains("properties") ? &schema->at("properties") : nullptr : nullptr;
        if (props && props->if_map() && props->if_map()->contains("dashboard")) table = t->ID;
      }
    }
    // Each dashboard gets an entry, with an empty name when there are no rows to blank.
    rowTables[d.ID] = table;
  }
  parts.blankMembers = true;
  parts.rowTables = std::move(rowTables);
  // The result names the roles and users whose grants changed, which the refresh below needs.
  auto regranted = d_.TableModel->DeleteWrap(ctx, project, id, parts);
  NB_TRY(regranted);
  logger::Dropped(ctx, d_.Keys->DropTable(ctx, project, id), "表定义缓存的清除");
  // Runs after the delete has gone through, so contexts are refreshed from the reduced grants. The
  // caller carries no user, as the refresh concerns the holders and not whoever asked for the
  // delete.
  d_.Context->GrantsDropped(Caller{.Ctx = ctx, .ProjectID = std::string(project)}, regranted->roles, regranted->users);
  return {};
}

// ---- run-time layouts ----

errors::Result<void> DataLocalAcquire::ChangeTableStruct(std::string_view project, std::string_view tableName,
                                                         const entitys::TableSchema& def) {
  // This and the next two pass the model's error on as it is; postTable adds the code that tells
  // which of the three layouts failed.
  return d_.TableModel->ChangeTableStruct(project, tableName, def);
}

errors::Result<void> DataLocalAcquire::ChangeTableRecordStruct(std::string_view project, std::string_view tableName,
                                                               const entitys::TableSchema& def) {
  return d_.TableModel->ChangeWrittenRecordStruct(project, tableName, def);
}

errors::Result<void> DataLocalAcquire::ChangeTableStructStruct(std::string_view project,
                                                               const entitys::TableSchema& def) {
  return d_.TableModel->ChangeDefinitionStruct(project, def);
}

errors::Result<reldb::DynRow> DataLocalAcquire::GetTableStruct(json::Map& doc, const entitys::TableSchema& def) {
  // The document is passed as a changeable reference, so a caller shouldn't count on it being the
  // same afterwards.
  return model::FillDefinitionRow(doc, def);
}

}  // namespace nb::internal::app::bll
