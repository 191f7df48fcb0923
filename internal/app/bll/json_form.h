#pragma once
// A value in the form JSON gives it back: what encoding it and reading the
// text again yields (times as text, object ids as hex, numbers as the
// reader takes them), so that a stored row and a document compare alike.
// Texts are never encoded for it: a valid UTF-8 text reads back as itself,
// so a row's large texts cost one scan instead of an encoding and a read.

#include <optional>

#include "json/json.h"

namespace nb::internal::app::bll {

// nullopt when the value has no text form (a NaN, an infinity) or the text
// does not read back.
std::optional<json::Value> TryJSONForm(const json::Value& v);
// The same for an object given as its members, without copying them into a
// value first.
std::optional<json::Value> TryJSONForm(const json::Map& m);

// The text of TryJSONForm(m), written from the members without building the
// form; nullopt when only the form can tell (members that are not plain
// objects, lists or single values, names that are not UTF-8, negative
// zeros, number texts, values without a text form, depth past the walk).
std::optional<std::string> FormedText(const json::Map& m);

// The value itself when it has no JSON form.
inline json::Value JSONForm(const json::Value& v) {
  auto f = TryJSONForm(v);
  return f ? std::move(*f) : v;
}

}  // namespace nb::internal::app::bll
