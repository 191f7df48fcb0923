#include "service/web/middleware/skipper.h"

#include <re2/re2.h>

#include <memory>

#include "json/text.h"
#include "logger/logger.h"

namespace nb::service::web::middleware {

std::string JoinRouter(std::string_view method, std::string_view path) {
  std::string out;
  out.reserve(method.size() + path.size() + 1);
  for (char ch : method) out += static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
  if (!path.empty() && path.front() != '/') out += '/';
  out += path;
  return out;
}

bool HasPathPrefix(std::string_view path, std::string_view prefix) {
  if (prefix.empty()) return true;
  if (path.substr(0, prefix.size()) != prefix) return false;
  if (path.size() == prefix.size() || prefix.back() == '/') return true;
  return path[prefix.size()] == '/';
}

SkipperFunc AllowPathPrefixSkipper(std::vector<std::string> prefixes) {
  return [prefixes = std::move(prefixes)](const Context& c) {
    for (const auto& p : prefixes)
      if (HasPathPrefix(c.req.path, p)) return true;
    return false;
  };
}

SkipperFunc AllowPathPrefixNoSkipper(std::vector<std::string> prefixes) {
  return [prefixes = std::move(prefixes)](const Context& c) {
    for (const auto& p : prefixes)
      if (HasPathPrefix(c.req.path, p)) return false;
    return true;
  };
}

SkipperFunc AllowMethodAndPathPrefixSkipper(std::vector<std::string> prefixes) {
  return [prefixes = std::move(prefixes)](const Context& c) {
    std::string joined = JoinRouter(c.req.method, c.req.path);
    for (const auto& p : prefixes)
      if (HasPathPrefix(joined, p)) return true;
    return false;
  };
}

SkipperFunc AllowMatchRegexpSkipper(std::vector<std::string> patterns) {
  std::vector<std::shared_ptr<const re2::RE2>> res;
  for (const auto& p : patterns) {
    auto re = std::make_shared<re2::RE2>(p, re2::RE2::Quiet);
    if (!re->ok()) logger::Fatalf("无效的正则表达式[%s]: %s", p, re->error());
    res.push_back(std::move(re));
  }
  return [res = std::move(res)](const Context& c) {
    for (const auto& re : res)
      if (re2::RE2::PartialMatch(c.req.path, *re)) return true;
    return false;
  };
}

SkipperFunc AllowFileExtensionSkipper(std::vector<std::string> exts) {
  return [exts = std::move(exts)](const Context& c) {
    std::string_view path = c.req.path;
    auto slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = last.rfind('.');
    if (dot == std::string_view::npos) return false;
    std::string_view ext = last.substr(dot + 1);
    for (const auto& e : exts)
      if (text::EqualFold(e, ext)) return true;
    return false;
  };
}

bool SkipHandler(const Context& c, const std::vector<SkipperFunc>& skippers) {
  for (const auto& s : skippers)
    if (s && s(c)) return true;
  return false;
}

}  // namespace nb::service::web::middleware
