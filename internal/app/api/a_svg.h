#pragma once
// HTTP handlers of the SVG symbol library under "/core/svg". Listings
// answer without a token; uploads and deletes verify it first.

#include <chrono>
#include <memory>
#include <utility>

#include "errors/errors.h"
#include "internal/app/bll/b_svg.h"
#include "service/pkg/auth/auth.h"
#include "service/web/context.h"

namespace nb::internal::app::api {

class SVG {
 public:
  struct Deps {
    std::shared_ptr<service::pkg::auth::Auther> Auth;
    std::shared_ptr<bll::SVG> SVGBll;
    std::chrono::seconds Timeout{};
  };
  // Refuses without Auth, SVGBll.
  static errors::Result<std::shared_ptr<SVG>> New(Deps d);

  void Category(service::web::Context& c);              // GET category
  void CategoryFiles(service::web::Context& c);         // GET :category/category/files
  void CategoryProject(service::web::Context& c);       // GET categoryProject
  void CategoryProjectFiles(service::web::Context& c);  // GET :category/categoryProject/files
  void Upload(service::web::Context& c);                // POST :category, form file "file"
  void Delete(service::web::Context& c);                // DELETE :category?file=<text>

 private:
  explicit SVG(Deps d) : d_(std::move(d)) {}
  Deps d_;
};

}  // namespace nb::internal::app::api
