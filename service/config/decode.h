#pragma once
// Decoding of a loaded settings tree into a settings record. A record is any
// type with a `Fields(f)` visitor. Keys match field names without letter
// case; texts convert to the member's type (numbers, flags; a comma-separated
// text fills a list of texts), so values from the environment and from
// untyped documents decode alike. A missing or null key leaves the member as
// it is.

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "json/value.h"
#include "service/config/settings.h"

namespace nb::service::config {

// Accepts every call a `Fields` visitor makes; used to recognise records.
struct FieldProbe {
  template <class M>
  void operator()(std::string_view, M&, bool = false) const {}
};
template <class T>
concept Record = requires(T& t, FieldProbe& p) { t.Fields(p); };

// Scalar conversions; path names the key in error texts.
errors::Result<std::string> ToText(const json::Value& v, std::string_view path);
errors::Result<std::int64_t> ToInt(const json::Value& v, std::string_view path);
errors::Result<std::uint64_t> ToUint(const json::Value& v, std::string_view path);
errors::Result<bool> ToBool(const json::Value& v, std::string_view path);
// "a,b" → {"a", "b"}; the empty text is the empty list.
std::vector<std::string> SplitComma(std::string_view s);

namespace detail {
std::string JoinPath(std::string_view path, std::string_view name);
errors::ResponseError Mismatch(std::string_view path, std::string_view want, const json::Value& v);
}  // namespace detail

// Declared together so that members of any type find each other.
errors::Result<void> DecodeValue(const json::Value& v, std::string& out, std::string_view path);
errors::Result<void> DecodeValue(const json::Value& v, bool& out, std::string_view path);
template <std::integral I>
  requires(!std::same_as<I, bool>)
errors::Result<void> DecodeValue(const json::Value& v, I& out, std::string_view path);
template <class T>
errors::Result<void> DecodeValue(const json::Value& v, std::optional<T>& out, std::string_view path);
template <class T>
errors::Result<void> DecodeValue(const json::Value& v, std::vector<T>& out, std::string_view path);
template <class T>
errors::Result<void> DecodeValue(const json::Value& v, std::map<std::string, T>& out, std::string_view path);
template <Record T>
errors::Result<void> DecodeValue(const json::Value& v, T& out, std::string_view path);

template <std::integral I>
  requires(!std::same_as<I, bool>)
errors::Result<void> DecodeValue(const json::Value& v, I& out, std::string_view path) {
  if (v.is_null()) return {};
  if constexpr (std::is_signed_v<I>) {
    auto r = ToInt(v, path);
    NB_TRY(r);
    if (*r < std::numeric_limits<I>::min() || *r > std::numeric_limits<I>::max()) {
      return errors::Err(errors::Plain(errors::Sprintf("'%s' value %d overflows", path, *r)));
    }
    out = static_cast<I>(*r);
  } else {
    auto r = ToUint(v, path);
    NB_TRY(r);
    if (*r > std::numeric_limits<I>::max()) {
      return errors::Err(errors::Plain(errors::Sprintf("'%s' value %d overflows", path, *r)));
    }
    out = static_cast<I>(*r);
  }
  return {};
}

template <class T>
errors::Result<void> DecodeValue(const json::Value& v, std::optional<T>& out, std::string_view path) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T t{};
  if (auto r = DecodeValue(v, t, path); !r) return r;
  out = std::move(t);
  return {};
}

template <class T>
errors::Result<void> DecodeValue(const json::Value& v, std::vector<T>& out, std::string_view path) {
  if (v.is_null()) return {};
  std::vector<T> items;
  if (const json::Array* items_in = v.if_list()) {
    const auto& list = *items_in;
    for (std::size_t i = 0; i < list.size(); ++i) {
      T t{};
      if (auto r = DecodeValue(list[i], t, errors::Sprintf("%s[%d]", path, i)); !r) return r;
      items.push_back(std::move(t));
    }
  } else if constexpr (std::same_as<T, std::string>) {
    // A text (for instance from the environment) lists its items separated by commas.
    auto text = ToText(v, path);
    NB_TRY(text);
    items = SplitComma(*text);
  } else if constexpr (Record<T>) {
    // A single record where a list is expected (an XML element that occurs once).
    if (!v.is_map_kind()) return errors::Err(detail::Mismatch(path, "list", v));
    T t{};
    if (auto r = DecodeValue(v, t, path); !r) return r;
    items.push_back(std::move(t));
  } else {
    return errors::Err(detail::Mismatch(path, "list", v));
  }
  out = std::move(items);
  return {};
}

template <class T>
errors::Result<void> DecodeValue(const json::Value& v, std::map<std::string, T>& out, std::string_view path) {
  if (v.is_null()) return {};
  const json::Map* members = v.if_map();
  if (!members) return errors::Err(detail::Mismatch(path, "map", v));
  std::map<std::string, T> items;
  for (const auto& [k, e] : *members) {
    T t{};
    if (auto r = DecodeValue(e, t, detail::JoinPath(path, k)); !r) return r;
    items[k] = std::move(t);
  }
  out = std::move(items);
  return {};
}

namespace detail {
struct FieldDecoder {
  const json::Value& map;
  std::string_view path;
  errors::OptErr err;
  template <class M>
  void operator()(std::string_view name, M& member, bool = false) {
    if (err) return;
    const json::Value* v = FindKey(map, name);
    if (!v) return;
    if (auto r = DecodeValue(*v, member, JoinPath(path, name)); !r) err = r.error();
  }
};
}  // namespace detail

template <Record T>
errors::Result<void> DecodeValue(const json::Value& v, T& out, std::string_view path) {
  if (v.is_null()) return {};
  if (!v.is_map_kind()) return errors::Err(detail::Mismatch(path, "map", v));
  detail::FieldDecoder d{v, path, std::nullopt};
  out.Fields(d);
  if (d.err) return errors::Err(*d.err);
  return {};
}

// Decodes a whole settings tree into target.
template <Record T>
errors::Result<void> Decode(const json::Value& tree, T& target) {
  return DecodeValue(tree, target, "");
}

}  // namespace nb::service::config
