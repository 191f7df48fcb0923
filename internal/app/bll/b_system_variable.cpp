/*
 * Reads and changes the system variables of a project. A write has the model check the names and
 * ids it uses, turns the schema into a row with VariableRow, stores it and then calls Announce,
 * which logs the operation and publishes it. Changes to an existing variable also drop its cached
 * copy after the write. Logging, publishing and dropping the cache come after the point of
 * success, so their failures do not fail the request.
 */
#include "internal/app/bll/b_system_variable.h"

#include "internal/app/bll/logs/b_log_writer.h"
#include "internal/app/model/model/m_wrap.h"
#include "logger/logger.h"
#include "service/flow/flow.h"
#include "service/mq/mq.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;

namespace {

const LogKind& VariableLogs() {
  static constexpr std::pair<std::string_view, std::string_view> actions[] = {
      {kLogVariableAdd, "add"}, {kLogVariableEdit, "edit"}, {kLogVariableDelete, "delete"}};
  // Static because log entries carry a pointer to it.
  static const LogKind kind{"systemVariable", actions};
  return kind;
}

// The error with the field it is about.
errors::ResponseError OnField(std::string field, errors::ResponseError e) {
  e.Field = std::move(field);
  return e;
}

// A value that cannot be converted, or is no object, becomes an empty object, so announcing needs
// no error path for it.
json::Value AsObject(const entitys::SystemVariableSchema& rec) {
  auto v = json::ToValue(rec);
  return v && v->is_map_kind() ? std::move(*v) : json::Value::Object();
}

}  // namespace

// Reports a failed conversion as a client error, with the cause both in the answer's data and as
// its detail.
errors::Result<entitys::SystemVariable> VariableRow(entitys::SystemVariableSchema& rec) {
  auto row = rec.ToEntity();
  if (!row)
    return errors::Err(errors::Wrap400ErrResponse(row.error(), kCodeVariableValueType,
                                                  json::Value::Object({{"error", json::Value(row.error().Error())}}),
                                                  kMsgVariableValueType, row.error().Error()));
  return row;
}

errors::Result<std::shared_ptr<SystemVariable>> SystemVariable::New(Deps d) {
  // Only the model is demanded here; Logs and MQ may be left out, and Announce tests for each.
  if (!d.SystemVariableModel)
    return errors::Err(model::MissingCollaborator("bll::SystemVariable", "SystemVariableModel"));
  return std::shared_ptr<SystemVariable>(new SystemVariable(std::move(d)));
}

errors::Result<entitys::SystemVariableSchema> SystemVariable::Get(const nb::logger::Context& ctx,
                                                                  std::string_view project, const std::string& id) {
  auto row = d_.SystemVariableModel->Get(ctx, project, id);
  NB_TRY(row);
  entitys::SystemVariableSchema out;
  // The model reports a missing row by an empty ID. Get passes that on as an empty schema without
  // error, while Update, Replace and Delete answer ErrNotFound.
  if (row->ID.empty()) return out;
  NB_TRY(out.FromEntity(&*row));
  return out;
}

errors::Result<std::pair<std::int64_t, std::vector<entitys::SystemVariableSchema>>> SystemVariable::Query(
    const nb::logger::Context& ctx, std::string_view project, service::reldb::QueryOption query) {
  auto rows = d_.SystemVariableModel->Query(ctx, project, std::move(query));
  NB_TRY(rows);
  // Sized up front and filled by index; one row that cannot be converted fails the whole query.
  std::vector<entitys::SystemVariableSchema> out(rows->second.size());
  for (std::size_t i = 0; i < out.size(); ++i)
    NB_TRY(out[i].FromEntity(&rows->second[i]));
  return std::pair{rows->first, std::move(out)};
}

errors::Result<void> SystemVariable::ForgetCached(const nb::logger::Context& ctx, std::string_view project,
                                                  const std::string& id) {
  return d_.Keys->DropSystemVariable(ctx, project, id);
}

// For use inside writes: the error is handed to the logger instead of the caller. ForgetCached is
// the form that returns it.
void SystemVariable::forget(const Caller& c, const std::string& id) {
  logger::Dropped(c.Ctx, ForgetCached(c.Ctx, c.ProjectID, id), "系统变量缓存的清除");
}

// Stops at the first failure, in the order id, name, uid, type, value, and names that field in the
// error. The conversion comes last, once type and value are known to be there.
errors::Result<entitys::SystemVariable> SystemVariable::CheckNew(const Caller& c,
                                                                  entitys::SystemVariableSchema& rec) {
  // Written into the caller's record, which is how Create knows the id it announces.
  if (rec.ID.empty()) rec.ID = json::ObjectID::New().Hex();
  if (auto r = d_.SystemVariableModel->CheckID(c.Ctx, c.ProjectID, rec.ID); !r)
    return errors::Err(OnField("id", r.error()));
  if (auto r = d_.SystemVariableModel->CheckName(c.Ctx, c.ProjectID, rec.ID, rec.Name); !r)
    return errors::Err(OnField("name", r.error()));
  if (auto r = d_.SystemVariableModel->CheckUIDWithID(c.Ctx, c.ProjectID, rec.ID, rec.Uid).second; !r)
    return errors::Err(OnField("uid", r.error()));
  if (rec.Type.empty())
    return errors::Err(OnField("type", errors::New400Response(kCodeVariableTypeEmpty, kMsgVariableTypeEmpty)));
  if (rec.Value.is_null())
    return errors::Err(OnField("value", errors::New400Response(kCodeVariableValueEmpty, kMsgVariableValueEmpty)));
  auto row = VariableRow(rec);
  if (!row) return errors::Err(row.error());
  return std::move(*row);
}

errors::Result<void> SystemVariable::Create(const Caller& c, entitys::SystemVariableSchema& rec) {
  auto checked = CheckNew(c, rec);
  if (!checked) return errors::Err(checked.error());
  if (auto r = d_.SystemVariableModel->Save(c.Ctx, c.ProjectID, {std::move(*checked)}); !r) return r;
  // There is no earlier state, so the old value is an empty object; Delete passes none at all.
  Announce(c, kLogVariableAdd, rec.ID, AsObject(rec), json::Value::Object());
  return {};
}

// A partial change: an empty name or uid means "not given" and skips its check, and the id of the
// path wins over one in the body.
errors::Result<void> SystemVariable::Update(const Caller& c, const std::string& id, entitys::SystemVariableSchema rec) {
  rec.ID = id;
  auto stored = d_.SystemVariableModel->Get(c.Ctx, c.ProjectID, id);
  if (!stored) return errors::Err(stored.error());
  if (stored->ID.empty()) return errors::Err(errors::ErrNotFound);
  // Filled in before the conversion, so a body with only a value is converted under the type
  // already stored.
  if (rec.Type.empty()) rec.Type = stored->Type;
  // Dropped before the write and again after it: a reader in between could cache the old row once
  // more, and the second drop removes that.
  forget(c, id);
  if (!rec.Name.empty())
    if (auto r = d_.SystemVariableModel->CheckName(c.Ctx, c.ProjectID, id, rec.Name); !r)
      return errors::Err(OnField("name", r.error()));
  if (!rec.Uid.empty())
    if (auto r = d_.SystemVariableModel->CheckUIDWithID(c.Ctx, c.ProjectID, id, rec.Uid).second; !r)
      return errors::Err(OnField("uid", r.error()));
  // A creation time sent by the client is not passed on to the model.
  rec.CreateTime.clear();
  auto row = VariableRow(rec);
  if (!row) return errors::Err(row.error());
  // Taken from the row read at the top, and before the write, so a stored row that cannot be
  // converted ends the update with nothing changed.
  entitys::SystemVariableSchema before;
  if (auto r = before.FromEntity(&*stored); !r) return errors::Err(r.error());
  if (auto r = d_.SystemVariableModel->Update(c.Ctx, c.ProjectID, *row); !r) return r;
  // Carries what the request held plus the filled-in type, not the merged row.
  Announce(c, kLogVariableEdit, id, AsObject(rec), AsObject(before));
  forget(c, id);
  return {};
}

// Sets the whole variable, so type, uid and value are required here; an empty name only skips the
// name check. The stored row is read after these tests, so a bad body is reported as such even for
// an unknown id.
errors::Result<void> SystemVariable::Replace(const Caller& c, const std::string& id,
                                             entitys::SystemVariableSchema rec) {
  rec.ID = id;
  forget(c, id);
  if (!rec.Name.empty())
    if (auto r = d_.SystemVariableModel->CheckName(c.Ctx, c.ProjectID, id, rec.Name); !r)
      return errors::Err(OnField("name", r.error()));
  if (!rec.Uid.empty())
    if (auto r = d_.SystemVariableModel->CheckUIDWithID(c.Ctx, c.ProjectID, id, rec.Uid).second; !r)
      return errors::Err(OnField("uid", r.error()));
  if (rec.Type.empty())
    return errors::Err(OnField("type", errors::New400Response(kCodeVariableTypeEmpty, kMsgVariableTypeEmpty)));
  if (rec.Uid.empty())
    return errors::Err(OnField("uid", errors::New400Response(kCodeVariableUidEmpty, kMsgVariableUidEmpty)));
  if (rec.Value.is_null())
    return errors::Err(OnField("value", errors::New400Response(kCodeVariableValueEmpty, kMsgVariableValueEmpty)));
  auto stored = d_.SystemVariableModel->Get(c.Ctx, c.ProjectID, id);
  if (!stored) return errors::Err(stored.error());
  if (stored->ID.empty()) return errors::Err(errors::ErrNotFound);
  auto row = VariableRow(rec);
  if (!row) return errors::Err(row.error());
  // Replacing writes the full row, so the original creation time has to be copied over from the
  // stored one.
  row->CreateTime = stored->CreateTime;
  entitys::SystemVariableSchema before;
  if (auto r = before.FromEntity(&*stored); !r) return errors::Err(r.error());
  if (auto r = d_.SystemVariableModel->Replace(c.Ctx, c.ProjectID, *row); !r) return r;
  Announce(c, kLogVariableEdit, id, AsObject(rec), AsObject(before));
  forget(c, id);
  return {};
}

errors::Result<void> SystemVariable::Delete(const Caller& c, const std::string& id) {
  auto stored = d_.SystemVariableModel->Get(c.Ctx, c.ProjectID, id);
  NB_TRY(stored);
  if (stored->ID.empty()) return errors::Err(errors::ErrNotFound);
  entitys::SystemVariableSchema gone;
  // Converted before the delete, as the announcement needs the content once the row is gone.
  NB_TRY(gone.FromEntity(&*stored));
  NB_TRY(d_.SystemVariableModel->Delete(c.Ctx, c.ProjectID, id));
  // The deleted content travels as the data, with no old value beside it.
  Announce(c, kLogVariableDelete, id, AsObject(gone), std::nullopt);
  forget(c, id);
  return {};
}

void SystemVariable::Announce(const Caller& c, const char* type, const std::string& id, const json::Value& data,
                              std::optional<json::Value> old) {
  // Changes made by a request of this type are neither logged nor published. The cache is still
  // dropped, since the callers do that themselves.
  if (c.RequestType == service::flow::kTriggerService) return;
  if (d_.Logs) {
    LogEntry e;
    e.Kind = &VariableLogs();
    e.Type = type;
    e.Data = data;
    e.Old = std::move(old);
    // The reference holds the id alone; the content is in Data and Old.
    e.Refs.SystemVariable = std::make_shared<entitys::SystemVariableSchema>();
    e.Refs.SystemVariable->ID = id;
    d_.Logs->Write(c, std::move(e));
  }
  if (!d_.MQ) return;
  auto text = json::MarshalValue(data);
  // Nothing can be returned from here, and the row is already stored, so both a failed encoding
  // and a failed publish end in the logger.
  if (!text) return logger::Dropped(c.Ctx, text, "系统变量的发布");
  // The topic's parts are the kind, the project and the variable: "systemvariable", "p1", "v1" for
  // variable v1 of project p1.
  logger::Dropped(c.Ctx, d_.MQ->Publish(c.Ctx, {"systemvariable", c.ProjectID, id}, *text), "系统变量的发布");
}

}  // namespace nb::internal::app::bll
