#pragma once
// What a test's HTTP client reads back: status, headers (names in lower
// case) and body, and the libcurl callbacks that collect them.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "json/json.h"

namespace nb::tests::support {

struct Reply {
  long status = 0;
  std::string failure;  // the client's own error, when no whole reply came
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  json::Value json() const {
    auto v = json::Parse(body);
    return v ? *v : json::Value();
  }
  std::int64_t code() const { return json()["code"].get_int().value_or(0); }
  std::string message() const { return json()["message"].get_string().value_or(""); }
  std::string header(const std::string& lower) const {
    auto it = headers.find(lower);
    return it == headers.end() ? "" : it->second;
  }
};

namespace detail {
inline size_t OnBody(char* p, size_t n, size_t m, void* out) {
  static_cast<std::string*>(out)->append(p, n * m);
  return n * m;
}
inline size_t OnHeader(char* p, size_t n, size_t m, void* out) {
  std::string line(p, n * m);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string k = line.substr(0, colon);
    for (auto& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
    (*static_cast<std::map<std::string, std::string>*>(out))[k] = v;
  }
  return n * m;
}
}  // namespace detail


}  // namespace nb::tests::support
