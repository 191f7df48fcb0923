/*
 * Stores and reads a project's language packs through the I18N model, converting between the API
 * document and the stored row. The writes share one order: clear the caller's field, settle the
 * id, take the model's hold on names, check code and name, convert, then write. Update also reads
 * the stored pack before taking the hold, and stops if it is not there. Reads convert rows back
 * into documents, and any failed step returns its error at once.
 */
#include "internal/app/bll/b_i18n.h"

#include "internal/app/module/require.h"
#include "json/value.h"

namespace nb::internal::app::bll {

errors::Result<std::shared_ptr<I18N>> I18N::New(Deps d) {
  // Runs before d is moved from, and spares the methods a null test of the model.
  NB_TRY(module::Check("bll::I18N", {module::Required("I18NModel", d.I18NModel)}));
  return std::shared_ptr<I18N>(new I18N(std::move(d)));
}

namespace {
void SetField(std::string* field, const char* name) {
  // Callers may pass no field, as nullptr is the default in the header.
  if (field) *field = name;
}
}  // namespace

// Only text members of "basic" are checked; an absent or other "code" or
// "name" is stored as it is.
errors::Result<void> I18N::check(const Caller& caller, const std::string& id, const Schema& doc, std::string* field) {
  if (!doc.Basic.is_map_kind()) return {};
  // The code is checked before the name, and the first refusal returns. When both are taken, field
  // receives "code" and the name is not looked at.
  if (const auto* code = doc.Basic.find("code"); code && code->if_string()) {
    if (auto r = d_.I18NModel->CheckID(caller.Ctx, caller.ProjectID, id, *code->if_string()); !r) {
      SetField(field, "code");
      return errors::Err(errors::WrapField(r.error(), "code"));
    }
  }
  if (const auto* name = doc.Basic.find("name"); name && name->if_string()) {
    if (auto r = d_.I18NModel->CheckName(caller.Ctx, caller.ProjectID, id, *name->if_string()); !r) {
      SetField(field, "name");
      return errors::Err(errors::WrapField(r.error(), "name"));
    }
  }
  return {};
}

errors::Result<void> I18N::Create(const Caller& caller, Schema& doc, std::string* field) {
  // Cleared first, so a name left by an earlier call is not mistaken for the cause of a failure
  // that has nothing to do with code or name.
  if (field) field->clear();
  if (doc.ID.empty()) doc.ID = json::ObjectID::New().Hex();
  // Not read again, but kept as a local so that what HoldNames returns lives until the function
  // returns, across both the check and the save. Taking it after the check would leave a gap
  // between the two.
  auto names = d_.I18NModel->HoldNames(caller.ProjectID);
  if (auto r = check(caller, doc.ID, doc, field); !r) return r;
  auto row = doc.ToEntity();
  NB_TRY(row);
  return d_.I18NModel->Save(caller.Ctx, caller.ProjectID, *row);
}

errors::Result<void> I18N::Update(const Caller& caller, const std::string& id, Schema doc, std::string* field) {
  if (field) field->clear();
  doc.ID = id;
  // A change of a pack that is not there writes nothing and says so.
  auto stored = d_.I18NModel->Get(caller.Ctx, caller.ProjectID, id);
  NB_TRY(stored);
  // An empty ID in the row is how the model's Get reports an unknown pack.
  if (stored->ID.empty()) return errors::Err(errors::ErrNotFound);
  auto names = d_.I18NModel->HoldNames(caller.ProjectID);
  if (auto r = check(caller, id, doc, field); !r) return r;
  auto row = doc.ToEntity();
  NB_TRY(row);
  return d_.I18NModel->Update(caller.Ctx, caller.ProjectID, *row);
}

errors::Result<void> I18N::Replace(const Caller& caller, const std::string& id, Schema doc, std::string* field) {
  if (field) field->clear();
  doc.ID = id;
  // No read comes first, unlike in Update, so a missing pack does not end in ErrNotFound here.
  auto names = d_.I18NModel->HoldNames(caller.ProjectID);
  if (auto r = check(caller, id, doc, field); !r) return r;
  auto row = doc.ToEntity();
  NB_TRY(row);
  return d_.I18NModel->Replace(caller.Ctx, caller.ProjectID, std::move(*row));
}

errors::Result<I18N::Schema> I18N::Get(const Caller& caller, const std::string& id) {
  auto row = d_.I18NModel->Get(caller.Ctx, caller.ProjectID, id);
  NB_TRY(row);
  Schema out;
  // An empty row is converted like any other; there is no separate path for an unknown id.
  NB_TRY(out.FromEntity(&*row));
  return out;
}

errors::Result<std::pair<std::int64_t, std::vector<I18N::Schema>>> I18N::Query(const Caller& caller,
                                                                               service::reldb::QueryOption query) {
  auto found = d_.I18NModel->Query(caller.Ctx, caller.ProjectID, std::move(query));
  NB_TRY(found);
  // Sized up front so that out[i] is filled from row i; one failed conversion drops the whole
  // result.
  std::vector<Schema> out(found->second.size());
  for (std::size_t i = 0; i < out.size(); ++i)
    NB_TRY(out[i].FromEntity(&found->second[i]));
  return std::pair{found->first, std::move(out)};
}

errors::Result<void> I18N::Delete(const Caller& caller, const std::string& id) {
  // Only a failure of this read matters: it stops the delete. The row itself is not examined, so
  // an unknown id goes on to the model's Delete.
  NB_TRY(d_.I18NModel->Get(caller.Ctx, caller.ProjectID, id));
  return d_.I18NModel->Delete(caller.Ctx, caller.ProjectID, id);
}

}  // namespace nb::internal::app::bll
