#include "internal/app/bll/b_setting.h"

#include <cctype>

#include "internal/app/bll/b_secret_keys.h"
#include "internal/app/model/model/definitions/m_table_schema.h"
#include "internal/app/module/require.h"
#include "json/json.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;
namespace reldb = service::reldb;

namespace {

json::Value& Part(entitys::SettingSchemaNoStruct& s, const std::string& name) {
  if (name == "email") return s.Email;
  if (name == "wechat") return s.Wechat;
  if (name == "dingtalk") return s.Dingtalk;
  if (name == "sms") return s.Sms;
  return s.WechatEE;
}

const std::string* StoredText(const json::Value& part, const std::string& member) {
  const auto* v = part.is_map_kind() ? part.find(member) : nullptr;
  return v ? v->if_string() : nullptr;
}

// Each member as the readers decode the stored record: the typed record of
// the login and the outside channels, and the warning settings of the
// permission context. A member that does not fit would fail every later
// read (logins included), so it is refused naming it.
errors::Result<void> Fits(const json::Map& members) {
  for (const auto& [key, value] : members) {
    if (value.is_null()) continue;
    auto decoded = [&]() -> errors::Result<void> {
      auto text = json::MarshalValue(json::Value(json::Map{{key, value}}));
      NB_TRY(text);
      entitys::SettingSchemaNoStruct one;
      NB_TRY(json::Unmarshal(*text, one));
      auto row = one.ToEntity();
      NB_TRY(row);
      entitys::SettingSchema typed;
      NB_TRY(typed.FromEntity(&*row));
      entitys::SettingSchemaStruct view;
      NB_TRY(view.ToStruct(&typed));
      return {};
    }();
    if (!decoded)
      return errors::Err(errors::Wrap400ResponseWithField(decoded.error(), key, errors::kCodeBodyParse, std::nullopt,
                                                          "设置项[%s]的值不合法: %s", key, decoded.error().Error()));
  }
  return {};
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

bool Setting::SecretKey(std::string_view key) {
  // A part holding a secret is one JSON text: the whole column gives the
  // secret away as surely as its own path does.
  for (const auto& [part, member] : Secrets()) {
    const std::string p = Lower(part), path = p + "." + Lower(member);
    if (key == p || key == path || key.starts_with(path + ".")) return true;
  }
  return false;
}

const std::vector<std::pair<std::string, std::string>>& Setting::Secrets() {
  static const std::vector<std::pair<std::string, std::string>> s{{"email", "password"},
                                                                  {"wechat", "secret"},
                                                                  {"dingtalk", "appSecret"},
                                                                  {"sms", "appSecret"},
                                                                  {"wechatEE", "secret"}};
  return s;
}

errors::Result<std::shared_ptr<Setting>> Setting::New(Deps d) {
  NB_TRY(module::Check("bll::Setting", {module::Required("SettingModel", d.SettingModel)}));
  return std::shared_ptr<Setting>(new Setting(std::move(d)));
}

void Setting::dropCache(const Caller& caller) const {
  if (d_.DropCache) d_.DropCache(caller.Ctx, caller.ProjectID);
}

errors::Result<void> Setting::keepMaskedSecrets(const Caller& caller, entitys::SettingSchemaNoStruct& doc) {
  bool masked = false;
  for (const auto& [part, member] : Secrets()) {
    const auto* t = StoredText(Part(doc, part), member);
    masked = masked || (t && *t == kSecretMask);
  }
  if (!masked) return {};
  auto rows = d_.SettingModel->Query(caller.Ctx, caller.ProjectID, {});
  NB_TRY(rows);
  entitys::SettingSchemaNoStruct stored;
  if (!rows->second.empty())
    NB_TRY(stored.FromEntity(&rows->second.front()));
  for (const auto& [part, member] : Secrets()) {
    json::Value& p = Part(doc, part);
    const auto* t = StoredText(p, member);
    if (!t || *t != kSecretMask) continue;
    if (const auto* old = StoredText(Part(stored, part), member))
      p[member] = json::Value(*old);
    else
      p.erase(member);
  }
  return {};
}

errors::Result<entitys::SettingSchemaNoStruct> Setting::Create(const Caller& caller,
                                                               entitys::SettingSchemaNoStruct doc) {
  auto members = json::ToValue(doc);
  NB_TRY(members);
  if (const auto* m = members->if_map())
    NB_TRY(Fits(*m));
  if (doc.ID.empty()) doc.ID = json::ObjectID::New().Hex();
  NB_TRY(keepMaskedSecrets(caller, doc));
  auto rows = d_.SettingModel->Query(caller.Ctx, caller.ProjectID, {});
  NB_TRY(rows);
  if (rows->second.empty()) {
    auto row = doc.ToEntity();
    NB_TRY(row);
    NB_TRY(d_.SettingModel->Save(caller.Ctx, caller.ProjectID, &*row));
  } else {
    doc.ID = rows->second.front().ID;
    auto row = doc.ToEntity();
    NB_TRY(row);
    NB_TRY(d_.SettingModel->Create(caller.Ctx, caller.ProjectID, &*row));
  }
  dropCache(caller);
  return doc;
}

errors::Result<void> Setting::Update(const Caller& caller, const json::Map& members) {
  auto text = json::MarshalValue(json::Value(members));
  NB_TRY(text);
  entitys::SettingSchemaNoStruct doc;
  if (auto r = Fits(members); !r) return r;
  NB_TRY(json::Unmarshal(*text, doc));
  std::vector<std::string> nulls;
  for (const auto& [k, v] : members)
    if (v.is_null()) nulls.push_back(k);
  if (auto r = keepMaskedSecrets(caller, doc); !r) return r;
  dropCache(caller);
  auto rows = d_.SettingModel->Query(caller.Ctx, caller.ProjectID, {});
  NB_TRY(rows);
  if (rows->second.empty()) {
    if (doc.ID.empty()) doc.ID = json::ObjectID::New().Hex();
    auto row = doc.ToEntity();
    NB_TRY(row);
    return d_.SettingModel->Save(caller.Ctx, caller.ProjectID, &*row);
  }
  doc.ID = rows->second.front().ID;
  auto row = doc.ToEntity();
  NB_TRY(row);
  if (auto r = d_.SettingModel->Update(caller.Ctx, caller.ProjectID, doc.ID, std::move(*row)); !r) return r;
  if (!nulls.empty())
    if (auto r = d_.SettingModel->Clear(caller.Ctx, caller.ProjectID, doc.ID, nulls); !r)
      return errors::Err(errors::Wrap400Err(r.error(), model::kCodeSetColumns));
  dropCache(caller);
  return {};
}

errors::Result<std::pair<std::int64_t, entitys::SettingSchemaNoStruct>> Setting::Query(const Caller& caller,
                                                                                       reldb::QueryOption query) {
  NB_TRY(RefuseSecretKeys(query, SecretKey));
  if (query.Project.empty())
    for (const auto& c : entitys::Setting::GetColumns())
      if (c.stored()) query.Project[c.name] = json::Value(std::int64_t{1});
  auto rows = d_.SettingModel->Query(caller.Ctx, caller.ProjectID, std::move(query));
  NB_TRY(rows);
  entitys::SettingSchemaNoStruct doc;
  if (rows->second.empty()) return std::pair{std::int64_t{0}, doc};
  NB_TRY(doc.FromEntity(&rows->second.front()));
  if (caller.UserID.empty()) {
    for (auto* p : {&doc.Email, &doc.Dingtalk, &doc.BrayeDb, &doc.Sms, &doc.YsySettings, &doc.HikSettings,
                    &doc.Wechat})
      *p = json::Value(json::Map{});
    if (doc.WechatEE.is_map_kind()) doc.WechatEE.erase("secret");
  } else {
    for (const auto& [part, member] : Secrets()) {
      json::Value& p = Part(doc, part);
      if (const auto* t = StoredText(p, member); t && !t->empty()) p[member] = json::Value(std::string(kSecretMask));
    }
  }
  return std::pair{rows->first, std::move(doc)};
}

}  // namespace nb::internal::app::bll
