// The read of one row by id: the definition, the data-interface road, what
// the caller may see, the row with its relations, and its decorations.

#include "internal/app/bll/rows/b_table_data_read.h"
#include "json/json.h"
#include "logger/logger.h"
#include "service/util/formatx/formatx.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;
using namespace read;
using service::reldb::QueryOption;

errors::Result<bool> RowReads::ScopeHolds(const Caller& c,
                                           const std::string& tableId, const json::Value& id) {
  auto scope = d_.Context->GetFilterIDs(c);
  NB_TRY(scope);
  for (const auto& entry : *scope) {
    if (entry.TableId != tableId) continue;
    if (entry.All) return true;
    const std::string* text = id.if_string();
    if (!text) return false;
    if (const json::Array* data = entry.Data.if_list())
      for (const auto& x : service::util::formatx::InterfaceListToStringList(*data))
        if (x == *text) return true;
    return false;
  }
  return false;
}

errors::Result<json::Map> RowReads::Get(const Caller& c, std::string_view archive, const json::Value& id,
                                         const std::string& tableId) {
  const Ctx& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  const std::string& userId = c.UserID;
  std::string rowTable = archive == "true" ? tableId + "_@archive" : tableId;
  // One read of the definition serves the existence check, the column map
  // and the definition itself.
  auto found = CheckedDefinition(*d_.TableSchemaModel, ctx, project, tableId);
  NB_TRY(found);
  entitys::TableSchema def = std::move(*found);
  Relations rel = RelationsOf(def);
  std::string idText = service::util::formatx::InterfaceTypeToString(id);

  auto narrowed = d_.Context->Narrowed(c);
  NB_TRY(narrowed);
  // A narrowed caller's row filter: the row, his view conditions and his
  // visible-row scope; false when he may see nothing of the table.
  QueryOption q;
  q.Filter["id"] = id;
  if (*narrowed) {
    json::Value text = json::Value::Object({{"filter", json::Value::Object({{"id", json::Value(idText)}})}});
    auto seen = d_.Context->NarrowRowFilter(c, json::MarshalValue(text).value_or(""), def, q.Filter);
    NB_TRY(seen);
    if (!*seen) return json::Map{};
  }

  model::RelateMapping relate(rel.targets.begin(), rel.targets.end());
  auto cols = ColumnMapOf(def);
  NB_TRY(cols);
  json::Map ignored;
  NB_TRY(RewritePass(q.Filter, rel, *cols, ignored));

  if (def.DataSource && !def.DataSource->Get.empty()) {
    // the scope must hold the row before the data service is asked (its
    // rows are not in the row table, so the scope is read, not the store)
    if (*narrowed) {
      auto ok = ScopeHolds(c, def.ID, id);
      NB_TRY(ok);
      if (!*ok) return json::Map{};
    }
    if (!d_.Peer) {
      logger::WithContext(ctx).Errorf("DataInterfaceProxy api调用返回结果失败 %s", "no data service");
      return json::Map{};
    }
    auto reply = d_.Peer->DataInterfaceProxy(ctx, project, def.DataSource->Get, json::Value::Object({{"id", id}}));
    if (!reply) {
      logger::WithContext(ctx).Errorf("DataInterfaceProxy api调用返回结果失败 %s", reply.error().Error());
      return json::Map{};
    }
    auto v = json::Parse(*reply);
    if (!v || !v->if_map()) {
      logger::WithContext(ctx).Errorf("DataInterfaceProxy api调用返回结果解序列化失败 %s",
                                      v ? std::string("not an object") : v.error().Error());
      return json::Map{};
    }
    return std::move(*v->if_map());
  }

  auto visible = d_.TableDataModel->Query(ctx, project, rowTable, q, relate, def);
  NB_TRY(visible);
  if (visible->second.empty()) return json::Map{};
  // ids are exact: a dialect that matches them regardless of case finds
  // another row's id
  if (const json::Value* found = read::Find(visible->second.front(), "id");
      !found || service::util::formatx::InterfaceTypeToString(*found) != idText)
    return json::Map{};

  auto row = d_.TableDataModel->Get(ctx, project, rowTable, id, def, relate);
  NB_TRY(row);
  auto inputs = DecorationInputs::Of(*d_.TableSchemaModel, ctx, project, def, *cols);
  NB_TRY(inputs);
  inputs->rel = rel;

  if (HasFunction(def, "device")) {
    QueryOption fq;
    fq.Filter["userId"] = json::Value(userId);
    fq.Filter["tableId"] = json::Value(def.ID);
    fq.Filter["tableDataId"] = json::Value(idText);
    auto focus = d_.TableDataModel->QueryFocus(ctx, project, std::move(fq));
    if (!focus) return errors::Err(errors::Wrap400Err(focus.error(), kCodeFocusRows));
    (*row)["focus"] = json::Value(!focus->empty() && focus->front().Focus);
  }
  Decorate(*d_.TableDataModel, ctx, project, *inputs, def.ID, {}, /*single=*/true, *row);
  Rows one{std::move(*row)};
  NB_TRY(AttachSettings(d_.TableRecordModel.get(), ctx, project, archive, def, {}, true, id, one));
  auto text = json::MarshalValue(json::Value::Object(std::move(one.front())));
  NB_TRY(text);
  auto out = json::Parse(*text);
  NB_TRY(out);
  return out->if_map() ? std::move(*out->if_map()) : json::Map{};
}

}  // namespace nb::internal::app::bll
