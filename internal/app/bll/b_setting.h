#pragma once
// Project setting logic: the whole-record write that keeps the stored id,
// the partial write (with members set to null cleared), and the read, which
// hides the outside channels' credentials from anonymous callers and masks
// their secrets for everyone else.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "errors/errors.h"
#include "internal/app/bll/caller.h"
#include "internal/app/model/model/m_setting.h"
#include "json/value.h"
#include "service/entitys/setting.h"
#include "service/reldb/query_option.h"

namespace nb::internal::app::bll {

// What replies show in place of a stored secret; a write sending it back
// keeps the stored value.
inline constexpr std::string_view kSecretMask = "******";

class Setting {
 public:
  struct Deps {
    std::shared_ptr<model::Setting> SettingModel;
    // Optional: drops the project's settings from the read caches.
    std::function<void(const nb::logger::Context&, const std::string& project)> DropCache;
  };
  static errors::Result<std::shared_ptr<Setting>> New(Deps d);

  // Stores doc as the project's only setting; an existing record keeps its
  // id. Returns the document as stored.
  errors::Result<service::entitys::SettingSchemaNoStruct> Create(const Caller& caller,
                                                                 service::entitys::SettingSchemaNoStruct doc);
  // Writes the given members over the stored record (creating it when the
  // project has none); members given as null are cleared.
  errors::Result<void> Update(const Caller& caller, const json::Map& members);
  // The record (empty with count 0 when there is none). An anonymous caller
  // (empty user id) gets the outside channels' parts as empty objects and
  // no WeChat Work secret; others get every secret masked.
  errors::Result<std::pair<std::int64_t, service::entitys::SettingSchemaNoStruct>> Query(
      const Caller& caller, service::reldb::QueryOption query);

  // The secret members, as (part, member).
  static const std::vector<std::pair<std::string, std::string>>& Secrets();
  // Whether a query key (lower-cased, unquoted) names a secret: a part
  // holding one, or the secret's path in it.
  static bool SecretKey(std::string_view key);

 private:
  explicit Setting(Deps d) : d_(std::move(d)) {}
  Deps d_;
  void dropCache(const Caller& caller) const;
  // Members of doc that send the mask back get the stored values.
  errors::Result<void> keepMaskedSecrets(const Caller& caller, service::entitys::SettingSchemaNoStruct& doc);
};

}  // namespace nb::internal::app::bll
