#include "internal/app/bll/json_form.h"

#include <cmath>

namespace nb::internal::app::bll {

namespace {

std::optional<json::Value> ThroughText(const json::Value& v) {
  auto text = json::MarshalValue(v);
  if (!text) return std::nullopt;
  auto back = json::Parse(*text);
  if (!back) return std::nullopt;
  return std::move(*back);
}

// A value that holds no other value.
bool Scalar(json::Kind k) {
  switch (k) {
    case json::Kind::Map:
    case json::Kind::Document:
    case json::Kind::List:
    case json::Kind::DocList:
    case json::Kind::TypedList:
    case json::Kind::Ref: return false;
    default: return true;
  }
}

std::optional<json::Value> Built(const json::Value& v) {
  // "-0" reads back as 0, which the built value does not know
  if (const double* f = v.if_double(); f && *f == 0 && std::signbit(*f)) return ThroughText(v);
  auto back = json::ToValue(v);
  if (!back) return std::nullopt;
  return std::move(*back);
}

// Far below the reader's depth bound: a value this deep goes through the
// text whole, so that the bound answers as it would for the whole text.
constexpr std::size_t kWalkDepth = 64;

// Plain maps and lists are formed member by member, texts are kept; every
// other value goes through the text. false when a part has no form.
bool Form(const json::Value& v, std::size_t depth, json::Value& out);

bool FormMap(const json::Map& from, std::size_t depth, json::Value& out) {
  json::Map m;
  for (const auto& [k, el] : from) {
    // a member name with bytes the text replaces could meet another name
    if (!json::ValidUTF8(k)) return false;
    json::Value f;
    if (!Form(el, depth + 1, f)) return false;
    m.emplace_hint(m.end(), k, std::move(f));
  }
  out = json::Value::Object(std::move(m));
  return true;
}

bool Form(const json::Value& v, std::size_t depth, json::Value& out) {
  if (depth > kWalkDepth) return false;
  if (v.kind() == json::Kind::String) {
    if (!json::ValidUTF8(*v.if_string())) {
      auto f = ThroughText(v);
      if (!f) return false;
      out = std::move(*f);
      return true;
    }
    out = v;
    return true;
  }
  if (v.kind() == json::Kind::Map) return FormMap(*v.if_map(), depth, out);
  if (v.kind() == json::Kind::List) {
    json::Array a;
    a.reserve(v.if_list()->size());
    for (const auto& el : *v.if_list()) {
      json::Value f;
      if (!Form(el, depth + 1, f)) return false;
      a.push_back(std::move(f));
    }
    out = json::Value::List(std::move(a));
    return true;
  }
  // a single value (a number, a time, an id) is built as its text reads
  // back, without the text; what holds other values goes through the text
  auto f = Scalar(v.kind()) ? Built(v) : ThroughText(v);
  if (!f) return false;
  out = std::move(*f);
  return true;
}

// Whether the read-back writer writes v as the text of v's form: the form
// of everything else goes through its own text, which only it can tell.
bool WrittenAsFormed(const json::Value& v, std::size_t depth) {
  if (depth > kWalkDepth) return false;
  if (v.kind() == json::Kind::Map) {
    for (const auto& [k, el] : *v.if_map())
      if (!json::ValidUTF8(k) || !WrittenAsFormed(el, depth + 1)) return false;
    return true;
  }
  if (v.kind() == json::Kind::List) {
    for (const auto& el : *v.if_list())
      if (!WrittenAsFormed(el, depth + 1)) return false;
    return true;
  }
  if (!Scalar(v.kind()) || v.kind() == json::Kind::NumberText) return false;
  if (const double* f = v.if_double()) return std::isfinite(*f) && !(*f == 0 && std::signbit(*f));
  return true;
}

}  // namespace

std::optional<std::string> FormedText(const json::Map& m) {
  for (const auto& [k, el] : m)
    if (!json::ValidUTF8(k) || !WrittenAsFormed(el, 1)) return std::nullopt;
  std::string text;
  json::Writer w(text, json::Writer::AsReadBack{});
  w.Object(m);
  if (w.failed()) return std::nullopt;
  return text;
}

std::optional<json::Value> TryJSONForm(const json::Value& v) {
  json::Value out;
  if (Form(v, 0, out)) return out;
  // a part without a form, or a deep value: the whole value's text decides
  return ThroughText(v);
}

std::optional<json::Value> TryJSONForm(const json::Map& m) {
  json::Value out;
  if (FormMap(m, 0, out)) return out;
  return ThroughText(json::Value::Object(m));
}

}  // namespace nb::internal::app::bll
