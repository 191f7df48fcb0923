#include "internal/app/bll/b_setting.h"

#include "internal/app/model/model/m_table_schema.h"
#include "internal/app/module/require.h"
#include "json/json.h"
#include "service/reldb/typed.h"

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

}  // namespace

const std::vector<std::pair<std::string, std::string>>& Setting::Secrets() {
  static const std::vector<std::pair<std::string, std::string>> s{{"email", "password"},
                                                                  {"wechat", "secret"},
                                                                  {"dingtalk", "appSecret"},
                                                                  {"sms", "appSecret"},
                                                                  {"wechatEE", "secret"}};
  return s;
}

errors::Result<std::shared_ptr<Setting>> Setting::New(Setting parts) {
  if (auto r = module::Check("bll::Setting", {module::Required("SettingModel", parts.SettingModel)}); !r)
    return errors::Err(r.error());
  return std::make_shared<Setting>(std::move(parts));
}

void Setting::dropCache(const Caller& caller) const {
  if (DropCache) DropCache(caller.Ctx, caller.ProjectID);
}

errors::Result<void> Setting::keepMaskedSecrets(const Caller& caller, entitys::SettingSchemaNoStruct& doc) {
  bool masked = false;
  for (const auto& [part, member] : Secrets()) {
    const auto* t = StoredText(Part(doc, part), member);
    masked = masked || (t && *t == kSecretMask);
  }
  if (!masked) return {};
  auto rows = SettingModel->Query(caller.Ctx, caller.ProjectID, {});
  if (!rows) return errors::Err(rows.error());
  entitys::SettingSchemaNoStruct stored;
  if (!rows->second.empty())
    if (auto r = stored.FromEntity(&rows->second.front()); !r) return errors::Err(r.error());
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
  if (doc.ID.empty()) doc.ID = json::ObjectID::New().Hex();
  if (auto r = keepMaskedSecrets(caller, doc); !r) return errors::Err(r.error());
  auto rows = SettingModel->Query(caller.Ctx, caller.ProjectID, {});
  if (!rows) return errors::Err(rows.error());
  if (rows->second.empty()) {
    auto row = doc.ToEntity();
    if (!row) return errors::Err(row.error());
    if (auto r = SettingModel->Save(caller.Ctx, caller.ProjectID, &*row); !r) return errors::Err(r.error());
  } else {
    doc.ID = rows->second.front().ID;
    auto row = doc.ToEntity();
    if (!row) return errors::Err(row.error());
    if (auto r = SettingModel->Create(caller.Ctx, caller.ProjectID, &*row); !r) return errors::Err(r.error());
  }
  dropCache(caller);
  return doc;
}

errors::Result<void> Setting::Update(const Caller& caller, const json::Map& members) {
  auto text = json::MarshalValue(json::Value(members));
  if (!text) return errors::Err(text.error());
  entitys::SettingSchemaNoStruct doc;
  if (auto r = json::Unmarshal(*text, doc); !r) return errors::Err(r.error());
  std::vector<std::string> nulls;
  for (const auto& [k, v] : members)
    if (v.is_null()) nulls.push_back(k);
  if (auto r = keepMaskedSecrets(caller, doc); !r) return r;
  dropCache(caller);
  auto rows = SettingModel->Query(caller.Ctx, caller.ProjectID, {});
  if (!rows) return errors::Err(rows.error());
  if (rows->second.empty()) {
    if (doc.ID.empty()) doc.ID = json::ObjectID::New().Hex();
    auto row = doc.ToEntity();
    if (!row) return errors::Err(row.error());
    return SettingModel->Save(caller.Ctx, caller.ProjectID, &*row);
  }
  doc.ID = rows->second.front().ID;
  auto row = doc.ToEntity();
  if (!row) return errors::Err(row.error());
  if (auto r = SettingModel->Update(caller.Ctx, caller.ProjectID, doc.ID, std::move(*row)); !r) return r;
  if (!nulls.empty())
    if (auto r = SettingModel->Clear(caller.Ctx, caller.ProjectID, doc.ID, nulls); !r)
      return errors::Err(errors::Wrap400Err(r.error(), model::kCodeSetColumns));
  dropCache(caller);
  return {};
}

errors::Result<std::pair<std::int64_t, entitys::SettingSchemaNoStruct>> Setting::Query(const Caller& caller,
                                                                                       reldb::QueryOption query) {
  if (query.Project.empty())
    for (const auto& c : reldb::LayoutOf<entitys::Setting>())
      if (c.stored()) query.Project[c.name] = json::Value(std::int64_t{1});
  auto rows = SettingModel->Query(caller.Ctx, caller.ProjectID, std::move(query));
  if (!rows) return errors::Err(rows.error());
  entitys::SettingSchemaNoStruct doc;
  if (rows->second.empty()) return std::pair{std::int64_t{0}, doc};
  if (auto r = doc.FromEntity(&rows->second.front()); !r) return errors::Err(r.error());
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
