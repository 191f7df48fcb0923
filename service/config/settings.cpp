#include "service/config/settings.h"

#include <cctype>

#include "json/text.h"
#include "service/config/decode.h"

namespace nb::service::config {

const json::Value* FindKey(const json::Value& map, std::string_view name) {
  const json::Map* members = map.if_map();
  if (!members) return nullptr;
  const auto& m = *members;
  if (auto it = m.find(name); it != m.end()) return &it->second;
  for (const auto& [k, v] : m) {
    if (text::EqualFold(k, name)) return &v;
  }
  return nullptr;
}

void MergeTree(json::Value& dst, const json::Value& src) {
  const json::Map* from = src.if_map();
  json::Map* into = dst.if_map();
  if (!from || !into) {
    dst = src;
    return;
  }
  auto& d = *into;
  for (const auto& [k, v] : *from) {
    auto it = d.find(k);
    if (it == d.end()) {
      for (auto j = d.begin(); j != d.end(); ++j) {
        if (text::EqualFold(j->first, k)) {
          it = j;
          break;
        }
      }
    }
    if (it == d.end()) {
      d.emplace(k, v);
      continue;
    }
    if (it->first == k) {
      MergeTree(it->second, v);
      continue;
    }
    // Same key in another spelling: merge, then keep the later spelling.
    json::Value merged = std::move(it->second);
    d.erase(it);
    MergeTree(merged, v);
    d.emplace(k, std::move(merged));
  }
}

Settings& Settings::Global() {
  static Settings s;
  return s;
}

const json::Value* Settings::Find(std::string_view dotted) const {
  const json::Value* cur = &tree_;
  while (true) {
    auto dot = dotted.find('.');
    cur = FindKey(*cur, dotted.substr(0, dot));
    if (!cur || dot == std::string_view::npos) return cur;
    dotted.remove_prefix(dot + 1);
  }
}

const json::Value* Lookup(std::string_view name) { return Settings::Global().Find(name); }

bool IsSet(std::string_view name) { return Lookup(name) != nullptr; }

std::string GetString(std::string_view name) {
  const auto* v = Lookup(name);
  if (!v) return {};
  auto r = ToText(*v, name);
  return r ? *r : std::string();
}

std::int64_t GetInt(std::string_view name) {
  const auto* v = Lookup(name);
  if (!v) return 0;
  auto r = ToInt(*v, name);
  return r ? *r : 0;
}

bool GetBool(std::string_view name) {
  const auto* v = Lookup(name);
  if (!v) return false;
  auto r = ToBool(*v, name);
  return r ? *r : false;
}

}  // namespace nb::service::config
