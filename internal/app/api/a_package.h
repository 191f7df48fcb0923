#pragma once
// What the package routes of components and dashboards share: the body of
// an online import, read as sent, and the headers of a package download.

#include <string>

#include "errors/errors.h"
#include "service/web/context.h"

namespace nb::internal::app::api {

// The body of an online import. "url" and "password" are taken from the
// raw body, before any rewriting of the project placeholder or quotes, so
// that the URL fetched and the password used are the ones sent.
struct OnlineInstallURL {
  std::string Url;
  std::string Id;
  std::string Password;
};

// A body that is no JSON object, or has no "url", is 400, 100020001.
errors::Result<OnlineInstallURL> OnlineInstallOf(const service::web::Request& r);

// The headers of a package download named file.
void SetPackageHeaders(service::web::Context& c, const std::string& file);

}  // namespace nb::internal::app::api
