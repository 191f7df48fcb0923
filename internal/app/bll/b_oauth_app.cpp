/*
 * Keeps a project's OAuth client registrations, turning documents into entity rows for the model
 * and rows back into documents. Create and Replace draw a fresh client id and secret into the
 * caller's document before converting it, so the caller reads the issued pair from there; Update
 * issues nothing. The three writes share one order: hold the project's names, check the name, then
 * store. The hold is a local that lives until return, so it must be taken before the check.
 */
#include "internal/app/bll/b_oauth_app.h"

#include <openssl/rand.h>

#include <array>

#include "internal/app/bll/b_setting.h"  // kSecretMask
#include "internal/app/module/require.h"
#include "json/value.h"

namespace nb::internal::app::bll {

// Each byte gives two digits, so 16 bytes make 32 digits and the four dashes bring the text to the
// reserved 36 characters.
errors::Result<std::string> NewClientCredential() {
  std::array<unsigned char, 16> b{};
  // RAND_bytes answers 1 on success; anything else ends here, so no credential is built from bytes
  // that were not drawn.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) return errors::Err(errors::New("随机数生成失败"));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // i counts bytes, not digits: the dash before byte 4 follows 8 digits, those before bytes 6, 8
    // and 10 follow 4 more each.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    // The high half goes first: 0xa7 gives "a", then "7".
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0xf]);
  }
  return out;
}

errors::Result<std::shared_ptr<OauthApp>> OauthApp::New(Deps d) {
  NB_TRY(module::Check("bll::OauthApp", {module::Required("OauthAppModel", d.OauthAppModel)}));
  return std::shared_ptr<OauthApp>(new OauthApp(std::move(d)));
}

// Both values are drawn before doc is touched, so a failed draw leaves its credentials as they
// were.
errors::Result<void> OauthApp::issue(Schema& doc) {
  auto id = NewClientCredential();
  NB_TRY(id);
  auto secret = NewClientCredential();
  NB_TRY(secret);
  doc.Clientid = std::move(*id);
  doc.Clientsecret = std::move(*secret);
  return {};
}

errors::Result<void> OauthApp::Create(const Caller& caller, Schema& doc, std::string* field) {
  if (field) field->clear();
  if (doc.ID.empty()) doc.ID = json::ObjectID::New().Hex();
  auto names = d_.OauthAppModel->HoldNames(caller.ProjectID);
  if (auto r = d_.OauthAppModel->CheckName(caller.Ctx, caller.ProjectID, doc.ID, doc.Name); !r) {
    if (field) *field = "name";
    return r;
  }
  if (auto r = issue(doc); !r) return r;
  auto row = doc.ToEntity();
  NB_TRY(row);
  return d_.OauthAppModel->Save(caller.Ctx, caller.ProjectID, *row);
}

errors::Result<void> OauthApp::Update(const Caller& caller, const std::string& id, Schema doc, std::string* field) {
  if (field) field->clear();
  // The id argument wins over an id carried in the document.
  doc.ID = id;
  // The masked secret a read answered, sent back, keeps the stored one.
  if (doc.Clientsecret == kSecretMask) doc.Clientsecret.clear();
  // A change of a registration that is not there writes nothing and says so.
  auto stored = d_.OauthAppModel->Get(caller.Ctx, caller.ProjectID, id);
  NB_TRY(stored);
  if (stored->ID.empty()) return errors::Err(errors::ErrNotFound);
  auto names = d_.OauthAppModel->HoldNames(caller.ProjectID);
  if (!doc.Name.empty()) {
    if (auto r = d_.OauthAppModel->CheckName(caller.Ctx, caller.ProjectID, id, doc.Name); !r) {
      if (field) *field = "name";
      return errors::Err(errors::WrapField(r.error(), "name"));
    }
  }
  auto row = doc.ToEntity();
  NB_TRY(row);
  return d_.OauthAppModel->Update(caller.Ctx, caller.ProjectID, *row);
}

errors::Result<void> OauthApp::Replace(const Caller& caller, const std::string& id, Schema& doc, std::string* field) {
  if (field) field->clear();
  doc.ID = id;
  auto names = d_.OauthAppModel->HoldNames(caller.ProjectID);
  if (!doc.Name.empty()) {
    if (auto r = d_.OauthAppModel->CheckName(caller.Ctx, caller.ProjectID, id, doc.Name); !r) {
      if (field) *field = "name";
      return errors::Err(errors::WrapField(r.error(), "name"));
    }
  }
  // Issued after the name check, so a refused name leaves the credentials in doc unchanged.
  if (auto r = issue(doc); !r) return r;
  auto row = doc.ToEntity();
  NB_TRY(row);
  return d_.OauthAppModel->Replace(caller.Ctx, caller.ProjectID, std::move(*row));
}

errors::Result<OauthApp::Schema> OauthApp::Get(const Caller& caller, const std::string& id) {
  auto row = d_.OauthAppModel->Get(caller.Ctx, caller.ProjectID, id);
  NB_TRY(row);
  Schema out;
  NB_TRY(out.FromEntity(&*row));
  return out;
}

errors::Result<std::pair<std::int64_t, std::vector<OauthApp::Schema>>> OauthApp::Query(
    const Caller& caller, service::reldb::QueryOption query) {
  auto found = d_.OauthAppModel->Query(caller.Ctx, caller.ProjectID, std::move(query));
  NB_TRY(found);
  // One row that fails to convert fails the whole query; no partial list is returned.
  std::vector<Schema> out(found->second.size());
  for (std::size_t i = 0; i < out.size(); ++i)
    NB_TRY(out[i].FromEntity(&found->second[i]));
  return std::pair{found->first, std::move(out)};
}

errors::Result<void> OauthApp::Delete(const Caller& caller, const std::string& id) {
  NB_TRY(d_.OauthAppModel->Get(caller.Ctx, caller.ProjectID, id));
  return d_.OauthAppModel->Delete(caller.Ctx, caller.ProjectID, id);
}

}  // namespace nb::internal::app::bll
