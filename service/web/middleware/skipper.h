#pragma once
// Predicates that let a middleware pass a request through untouched.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "service/web/context.h"

namespace nb::service::web::middleware {

using SkipperFunc = std::function<bool(const Context&)>;

// The method in upper case directly followed by the path ("/" put in front of
// a non-empty path without it).
std::string JoinRouter(std::string_view method, std::string_view path);

// True when path lies at or below prefix, comparing whole segments:
// "/core/site" covers "/core/site" and "/core/site/x", not "/core/sitemap".
bool HasPathPrefix(std::string_view path, std::string_view prefix);

// Skips a request whose path lies under one of the prefixes.
SkipperFunc AllowPathPrefixSkipper(std::vector<std::string> prefixes);
// Skips a request whose path lies under none of the prefixes.
SkipperFunc AllowPathPrefixNoSkipper(std::vector<std::string> prefixes);
// Skips a request whose JoinRouter(method, path) lies under one of the
// prefixes (each a method directly followed by a path).
SkipperFunc AllowMethodAndPathPrefixSkipper(std::vector<std::string> prefixes);
// Skips a request when one of the regular expressions (RE2 syntax) finds a
// match anywhere in the path. An invalid pattern is a programming error and
// stops the process.
SkipperFunc AllowMatchRegexpSkipper(std::vector<std::string> patterns);
// Skips a request whose last path segment has a real extension (text after
// a ".") equal, ignoring letter case, to one of exts (given without the dot).
SkipperFunc AllowFileExtensionSkipper(std::vector<std::string> exts);

// True as soon as one skipper, tried in order, says skip.
bool SkipHandler(const Context& c, const std::vector<SkipperFunc>& skippers);

}  // namespace nb::service::web::middleware
