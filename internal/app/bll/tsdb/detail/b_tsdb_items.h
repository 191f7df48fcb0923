#pragma once
// Reading the members of a history-query item, shared by the builders.

#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace nb::internal::app::bll::tsdbitem {

using json::Member;

// The text elements of a list member (other elements skipped).
inline std::vector<std::string> Texts(const json::Value* v) {
  std::vector<std::string> out;
  if (!v || !v->if_list()) return out;
  for (const auto& e : *v->if_list())
    if (const auto* s = e.if_string()) out.push_back(*s);
  return out;
}

}  // namespace nb::internal::app::bll::tsdbitem
