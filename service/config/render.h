#pragma once
// Writing a settings record out with its secrets masked: the one-line
// rendering of the start-up records (field names and values, nested records
// in braces) and the JSON form of the configuration print. A secret member
// shows the fixed mask when it is set and stays empty when it is not.

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "json/json.h"
#include "service/config/decode.h"

namespace nb::service::config {

inline constexpr std::string_view kMask = "******";

// `Fields` only hands out references to the members; the renderers read them.
template <Record T, class F>
void VisitFields(const T& t, F& f) {
  const_cast<T&>(t).Fields(f);
}

// ---- one-line rendering -------------------------------------------------------

void RenderValue(std::string& out, const std::string& s, bool secret);
void RenderValue(std::string& out, bool b, bool secret);
template <std::integral I>
  requires(!std::same_as<I, bool>)
void RenderValue(std::string& out, I i, bool secret);
template <class T>
void RenderValue(std::string& out, const std::optional<T>& o, bool secret);
template <class T>
void RenderValue(std::string& out, const std::vector<T>& v, bool secret);
template <class T>
void RenderValue(std::string& out, const std::map<std::string, T>& m, bool secret);
template <Record T>
void RenderValue(std::string& out, const T& t, bool secret);

template <std::integral I>
  requires(!std::same_as<I, bool>)
void RenderValue(std::string& out, I i, bool) {
  out += std::to_string(i);
}

template <class T>
void RenderValue(std::string& out, const std::optional<T>& o, bool secret) {
  if (!o) out += "<nil>";
  else RenderValue(out, *o, secret);
}

template <class T>
void RenderValue(std::string& out, const std::vector<T>& v, bool secret) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    RenderValue(out, v[i], secret);
  }
  out += ']';
}

template <class T>
void RenderValue(std::string& out, const std::map<std::string, T>& m, bool secret) {
  out += "map[";
  bool first = true;
  for (const auto& [k, e] : m) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ':';
    RenderValue(out, e, secret);
  }
  out += ']';
}

namespace detail {
struct FieldRenderer {
  std::string& out;
  bool first = true;
  template <class M>
  void operator()(std::string_view name, M& member, bool secret = false) {
    if (!first) out += ' ';
    first = false;
    out += name;
    out += ':';
    RenderValue(out, std::as_const(member), secret);
  }
};
}  // namespace detail

template <Record T>
void RenderValue(std::string& out, const T& t, bool) {
  out += '{';
  detail::FieldRenderer r{out};
  VisitFields(t, r);
  out += '}';
}

// The record on one line, e.g. {App:{Version: ServerName:core ...} Backup:...}.
template <Record T>
std::string RenderMasked(const T& t) {
  std::string out;
  RenderValue(out, t, false);
  return out;
}

// ---- JSON ---------------------------------------------------------------------

void WriteMasked(json::Writer& w, const std::string& s, bool secret);
template <class T>
  requires(!Record<T>)
void WriteMasked(json::Writer& w, const T& t, bool) {
  json::Write(w, t);
}
template <class T>
void WriteMasked(json::Writer& w, const std::optional<T>& o, bool secret);
template <class T>
void WriteMasked(json::Writer& w, const std::vector<T>& v, bool secret);
template <class T>
void WriteMasked(json::Writer& w, const std::map<std::string, T>& m, bool secret);
template <Record T>
void WriteMasked(json::Writer& w, const T& t, bool secret);

template <class T>
void WriteMasked(json::Writer& w, const std::optional<T>& o, bool secret) {
  if (!o) w.Null();
  else WriteMasked(w, *o, secret);
}

template <class T>
void WriteMasked(json::Writer& w, const std::vector<T>& v, bool secret) {
  w.BeginArray();
  for (const auto& e : v) WriteMasked(w, e, secret);
  w.EndArray();
}

template <class T>
void WriteMasked(json::Writer& w, const std::map<std::string, T>& m, bool secret) {
  w.BeginObject();
  for (const auto& [k, e] : m) {
    w.Key(k);
    WriteMasked(w, e, secret);
  }
  w.EndObject();
}

namespace detail {
struct FieldWriter {
  json::Writer& w;
  template <class M>
  void operator()(std::string_view name, M& member, bool secret = false) {
    w.Key(name);
    WriteMasked(w, std::as_const(member), secret);
  }
};
}  // namespace detail

template <Record T>
void WriteMasked(json::Writer& w, const T& t, bool) {
  w.BeginObject();
  detail::FieldWriter fw{w};
  VisitFields(t, fw);
  w.EndObject();
}

// The record as compact JSON, members in declaration order, secrets masked.
template <Record T>
errors::Result<std::string> MarshalMasked(const T& t) {
  std::string out;
  json::Writer w(out);
  WriteMasked(w, t, false);
  if (w.failed()) return errors::Err(errors::Plain(w.error()));
  return out;
}

}  // namespace nb::service::config
