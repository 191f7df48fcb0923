#pragma once
// Styles, themes, resource types and script settings: named display
// resources of a project, one record each. Names are unique per kind; an
// id a client does not give is made; a change of a record that is not
// there is ErrNotFound, a replacement of one inserts it.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "internal/app/bll/caller.h"
#include "service/entitys/script_setting.h"
#include "service/entitys/style.h"
#include "service/entitys/theme.h"
#include "service/reldb/query_option.h"

namespace nb::internal::app::model {
class Style;
class Theme;
class ResourceType;
class ScriptSetting;
}  // namespace nb::internal::app::model

namespace nb::internal::app::bll {

// The logic of one kind: Schema is its API form, Row its stored record,
// Model its data access.
template <class Schema, class Row, class Model>
class DisplayLogic {
 public:
  using Form = Schema;
  // nameOnReplace: a replacement without a name is refused (styles,
  // resource types) rather than stored with an empty one.
  static errors::Result<std::shared_ptr<DisplayLogic>> New(std::shared_ptr<Model> model, bool nameOnReplace);

  // A refusal of the name rule carries the field "name" in its error.
  errors::Result<void> Create(const Caller& c, Schema& rec);
  // The members sent (their names in sent, false, 0 and "" included) and
  // the record's other non-empty members; an empty name is no name given.
  errors::Result<void> Update(const Caller& c, const std::string& id, Schema rec, std::vector<std::string> sent = {});
  // Every member; what the record lacks is emptied.
  errors::Result<void> Replace(const Caller& c, const std::string& id, Schema rec);
  // An unknown id gives an empty record.
  errors::Result<Schema> Get(const Caller& c, const std::string& id);
  // Always with "id" and "name".
  errors::Result<std::pair<std::int64_t, std::vector<Schema>>> Query(const Caller& c,
                                                                    service::reldb::QueryOption query);
  // An unknown id is no error.
  errors::Result<void> Delete(const Caller& c, const std::string& id);

 private:
  DisplayLogic(std::shared_ptr<Model> m, bool nameOnReplace) : model_(std::move(m)), nameOnReplace_(nameOnReplace) {}
  errors::Result<void> checkName(const Caller& c, const std::string& id, const std::string& name);
  std::shared_ptr<Model> model_;
  bool nameOnReplace_;
};

using Style = DisplayLogic<service::entitys::StyleSchema, service::entitys::Style, model::Style>;
using Theme = DisplayLogic<service::entitys::ThemeSchema, service::entitys::Theme, model::Theme>;
using ResourceType = DisplayLogic<service::entitys::ResourceType, service::entitys::ResourceType, model::ResourceType>;
using ScriptSetting =
    DisplayLogic<service::entitys::ScriptSettingSchema, service::entitys::ScriptSetting, model::ScriptSetting>;

}  // namespace nb::internal::app::bll
