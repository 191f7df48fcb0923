#include "internal/app/bll/b_sms.h"

#include "internal/app/module/require.h"
#include "pkg/utils/sms_api.h"

namespace nb::internal::app::bll {

errors::Result<std::shared_ptr<Sms>> Sms::New(Sms parts) {
  if (auto r = module::Check("bll::Sms", {module::Required("SettingModel", parts.SettingModel),
                                          module::Required("Channels", parts.Channels)});
      !r)
    return errors::Err(r.error());
  return std::make_shared<Sms>(std::move(parts));
}

errors::Result<json::Value> Sms::GetTemplate(const Caller& caller) {
  auto r = getTemplateList(caller);
  if (!r) return errors::Err(errors::Wrap400Err(r.error(), kCodeSmsTemplate));
  return r;
}

errors::Result<json::Value> Sms::getTemplateList(const Caller& caller) {
  if (!Channels->Https) return errors::Err(errors::New(kMsgNoOutside));
  auto set = TypedSetting(*SettingModel, caller);
  NB_TRY(set);
  std::string key, secret;
  if (set->Sms) key = set->Sms->AppKey, secret = set->Sms->AppSecret;
  ::nb::pkg::utils::SmsClient client(*Channels->Https, Channels->SmsBase, kSmsRegion, key, secret);
  return client.Call("QuerySmsTemplateList", {{"PageIndex", "1"}, {"PageSize", "50"}});
}

}  // namespace nb::internal::app::bll
