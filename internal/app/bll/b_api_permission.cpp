/*
 * Turns the HTTP form of a record into its stored row and back, around a data access that is
 * scoped by the caller's project. Writes convert first and touch the store only when the
 * conversion succeeds, so a bad time text is reported even for an id that does not exist. Update
 * and Delete then look the id up, while Replace goes straight to the store.
 */
#include "internal/app/bll/b_api_permission.h"

#include "internal/app/module/require.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;

namespace {

// The stored form; a time text that does not parse is the client's fault.
errors::Result<entitys::APIPermission> Stored(const APIPermission::Schema& s) {
  // The row's own error text becomes the message of the 400, passed as an argument to "%s" so that
  // a percent sign in it is not read as a format.
  auto row = s.ToEntity();
  if (!row) return errors::Err(errors::Wrap400Response(row.error(), 400, "%s", row.error().Error()));
  return row;
}

}  // namespace

errors::Result<std::shared_ptr<APIPermission>> APIPermission::New(Deps d) {
  NB_TRY(module::Check("bll::APIPermission", {module::Required("APIPermissionModel", d.APIPermissionModel)}));
  return std::shared_ptr<APIPermission>(new APIPermission(std::move(d)));
}

// The data access answers an unknown id with a row whose ID is empty, not with an error, hence the
// test on ID. The lookup and the write that follows are two separate calls.
errors::Result<void> APIPermission::requireStored(const Caller& in, const std::string& id) {
  auto stored = d_.APIPermissionModel->Get(in.Ctx, in.ProjectID, id);
  NB_TRY(stored);
  if (stored->ID.empty()) return errors::Err(errors::ErrNotFound);
  return {};
}

errors::Result<void> APIPermission::Create(const Caller& in, Schema& record) {
  if (record.ID.empty()) record.ID = json::ObjectID::New().Hex();
  auto row = Stored(record);
  NB_TRY(row);
  return d_.APIPermissionModel->Save(in.Ctx, in.ProjectID, *row);
}

errors::Result<void> APIPermission::Update(const Caller& in, const std::string& id, Schema record) {
  record.ID = id;
  auto row = Stored(record);
  NB_TRY(row);
  if (auto r = requireStored(in, id); !r) return r;
  return d_.APIPermissionModel->Update(in.Ctx, in.ProjectID, id, *row);
}

errors::Result<void> APIPermission::Replace(const Caller& in, const std::string& id, Schema record) {
  record.ID = id;
  auto row = Stored(record);
  NB_TRY(row);
  return d_.APIPermissionModel->Replace(in.Ctx, in.ProjectID, id, std::move(*row));
}

// Does not go through requireStored: a row with an empty ID is converted and returned like any
// other.
errors::Result<APIPermission::Schema> APIPermission::Get(const Caller& in, const std::string& id) {
  auto row = d_.APIPermissionModel->Get(in.Ctx, in.ProjectID, id);
  NB_TRY(row);
  Schema out;
  NB_TRY(out.FromEntity(&*row));
  return out;
}

errors::Result<std::pair<std::int64_t, std::vector<APIPermission::Schema>>> APIPermission::Query(
    const Caller& in, service::reldb::QueryOption query) {
  auto found = d_.APIPermissionModel->Query(in.Ctx, in.ProjectID, std::move(query));
  NB_TRY(found);
  // Sized up front, one entry per row; the first row that does not convert fails the whole list.
  std::vector<Schema> out(found->second.size());
  for (std::size_t i = 0; i < out.size(); ++i)
    NB_TRY(out[i].FromEntity(&found->second[i]));
  return std::pair{found->first, std::move(out)};
}

errors::Result<void> APIPermission::Delete(const Caller& in, const std::string& id) {
  if (auto r = requireStored(in, id); !r) return r;
  return d_.APIPermissionModel->Delete(in.Ctx, in.ProjectID, id);
}

}  // namespace nb::internal::app::bll
