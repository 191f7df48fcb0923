#pragma once
// HTTP handlers of the SVG symbol library under "/core/svg". Listings
// answer without a token; uploads and deletes verify it first.

#include <chrono>
#include <memory>
#include <utility>

#include "internal/app/bll/b_svg.h"
#include "service/pkg/auth/auth.h"
#include "service/web/context.h"

namespace nb::internal::app::api {

class SVG {
 public:
  SVG(std::shared_ptr<service::pkg::auth::Auther> auth, std::shared_ptr<bll::SVG> bll,
      std::chrono::seconds timeout = {})
      : Auth(std::move(auth)), SVGBll(std::move(bll)), Timeout(timeout) {}

  void Category(service::web::Context& c);              // GET category
  void CategoryFiles(service::web::Context& c);         // GET :category/category/files
  void CategoryProject(service::web::Context& c);       // GET categoryProject
  void CategoryProjectFiles(service::web::Context& c);  // GET :category/categoryProject/files
  void Upload(service::web::Context& c);                // POST :category, form file "file"
  void Delete(service::web::Context& c);                // DELETE :category?file=<text>

  std::shared_ptr<service::pkg::auth::Auther> Auth;
  std::shared_ptr<bll::SVG> SVGBll;
  std::chrono::seconds Timeout;
};

}  // namespace nb::internal::app::api
