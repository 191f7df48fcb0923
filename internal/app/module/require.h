#pragma once
// Components refuse to be built without the collaborators they cannot work
// without; start-up then fails naming the component and the missing one.

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace nb::internal::app::module {

// Refusal of a component built without a collaborator it cannot work without.
inline constexpr const char* kMsgMissing = "组件[%s]缺少必需的协作者[%s]";

// One collaborator of a component: its name and whether it is there.
struct Need {
  std::string_view name;
  bool present;
};
template <class T>
Need Required(std::string_view name, const std::shared_ptr<T>& p) {
  return Need{name, static_cast<bool>(p)};
}
// Fails naming the component and its first missing collaborator.
inline errors::Result<void> Check(std::string_view component, std::initializer_list<Need> needs) {
  for (const auto& n : needs)
    if (!n.present) return errors::Err(errors::Errorf(kMsgMissing, std::string(component), std::string(n.name)));
  return {};
}

}  // namespace nb::internal::app::module
