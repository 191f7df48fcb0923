#pragma once
// The members a partial write takes: those its body carried, false, 0 and ""
// included, so that a member can be set back to its empty value.

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace nb::internal::app::bll {

// The top-level members of body that carry a value. A null asks for a clear,
// which only the writers that allow one act on, each on its own.
inline std::vector<std::string> SentMembers(const json::Map& body) {
  std::vector<std::string> out;
  for (const auto& [k, v] : body)
    if (!v.is_null()) out.push_back(k);
  return out;
}

inline std::vector<std::string> SentMembers(const json::Value& body) {
  const json::Map* m = body.if_map();
  return m ? SentMembers(*m) : std::vector<std::string>{};
}

// Leaves member out of sent (a member the write fills in or keeps itself).
inline void Unsend(std::vector<std::string>& sent, std::string_view member) {
  std::erase_if(sent, [&](const std::string& m) {
    return m.size() == member.size() && std::equal(m.begin(), m.end(), member.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
  });
}

}  // namespace nb::internal::app::bll
