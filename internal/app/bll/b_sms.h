#pragma once
// The SMS templates of the project's account at the SMS service.

#include <memory>
#include <utility>

#include "errors/errors.h"
#include "internal/app/bll/b_outside.h"
#include "internal/app/bll/caller.h"
#include "internal/app/model/model/m_setting.h"
#include "json/value.h"

namespace nb::internal::app::bll {

inline constexpr std::int64_t kCodeSmsTemplate = 120120001;
inline constexpr const char* kSmsRegion = "cn-hangzhou";

class Sms {
 public:
  struct Deps {
    std::shared_ptr<model::Setting> SettingModel;
    std::shared_ptr<const Outside> Channels;
  };
  static errors::Result<std::shared_ptr<Sms>> New(Deps d);

  // The first page (50) of the account's templates, the service's answer
  // unchanged; every failure is 120120001 with its cause.
  errors::Result<json::Value> GetTemplate(const Caller& caller);

 private:
  explicit Sms(Deps d) : d_(std::move(d)) {}
  errors::Result<json::Value> getTemplateList(const Caller& caller);
  Deps d_;
};

}  // namespace nb::internal::app::bll
