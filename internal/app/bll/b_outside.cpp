/*
 * Reads two inputs of the outside channels: the project's first setting row, and a reply body that
 * has to be a JSON object.
 */
#include "internal/app/bll/b_outside.h"

#include "json/json.h"

namespace nb::internal::app::bll {

errors::Result<service::entitys::SettingSchema> TypedSetting(model::Setting& settings, const Caller& caller) {
  auto rows = settings.Query(caller.Ctx, caller.ProjectID, {});
  NB_TRY(rows);
  service::entitys::SettingSchema s;
  if (!rows->second.empty())
    NB_TRY(s.FromEntity(&rows->second.front()));
  return s;
}

errors::Result<json::Map> OutsideObject(std::string_view body) {
  // Blank text is not valid JSON, so it is answered here before Parse could refuse it.
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return json::Map{};
  auto v = json::Parse(body);
  if (!v) return errors::Err(errors::Errorf(kMsgOutsideDecode, v.error().Error()));
  if (!v->if_map()) return errors::Err(errors::Errorf(kMsgOutsideDecode, "not an object"));
  return *v->if_map();
}

}  // namespace nb::internal::app::bll
