#include "internal/app/bll/b_sms.h"

#include "internal/app/module/require.h"
#include "pkg/utils/sms_api.h"

namespace nb::internal::app::bll {

errors::Result<std::shared_ptr<Sms>> Sms::New(Deps d) {
  NB_TRY(module::Check("bll::Sms",
                       {module::Required("SettingModel", d.SettingModel), module::Required("Channels", d.Channels)}));
  return std::shared_ptr<Sms>(new Sms(std::move(d)));
}

errors::Result<json::Value> Sms::GetTemplate(const Caller& caller) {
  auto r = getTemplateList(caller);
  if (!r) return errors::Err(errors::Wrap400Err(r.error(), kCodeSmsTemplate));
  return r;
}

errors::Result<json::Value> Sms::getTemplateList(const Caller& caller) {
  if (!d_.Channels->Https) return errors::Err(errors::New(kMsgNoOutside));
  auto set = TypedSetting(*d_.SettingModel, caller);
  NB_TRY(set);
  std::string key, secret;
  if (set->Sms) key = set->Sms->AppKey, secret = set->Sms->AppSecret;
  ::nb::pkg::utils::SmsClient client(*d_.Channels->Https, d_.Channels->SmsBase, kSmsRegion, key, secret);
  return client.Call("QuerySmsTemplateList", {{"PageIndex", "1"}, {"PageSize", "50"}});
}

}  // namespace nb::internal::app::bll
