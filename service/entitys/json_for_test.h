#pragma once
// The JSON round trips the record tests compare: a record's text (or the
// failure in angle brackets), and a record read from a text.

#include <gtest/gtest.h>

#include <string>

#include "json/json.h"

namespace nb::service::entitys::testing {

template <class T>
std::string J(const T& t) {
  auto s = json::Marshal(t);
  return s ? *s : "<" + s.error().Error() + ">";
}

template <class T>
T FromJ(const std::string& text) {
  T t;
  auto r = json::Unmarshal(text, t);
  EXPECT_TRUE(r) << (r ? "" : r.error().Error());
  return t;
}

inline bool StartsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

}  // namespace nb::service::entitys::testing
