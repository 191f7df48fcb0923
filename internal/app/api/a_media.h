#pragma once
// HTTP handlers of the category folders under "/core/media": uploads need a
// verified token; the listing of a category is open like other reads.

#include <chrono>
#include <memory>
#include <utility>

#include "errors/errors.h"
#include "internal/app/bll/media/b_media.h"
#include "service/pkg/auth/auth.h"
#include "service/web/context.h"

namespace nb::internal::app::api {

class Media {
 public:
  struct Deps {
    std::shared_ptr<service::pkg::auth::Auther> Auth;
    std::shared_ptr<bll::Media> MediaBll;
    std::chrono::seconds Timeout{};
  };
  // Refuses without Auth, MediaBll.
  static errors::Result<std::shared_ptr<Media>> New(Deps d);

  void Upload(service::web::Context& c);              // POST :category
  void UploadFixed(service::web::Context& c);         // POST fixed/:category
  void ReplaceUploadFixed(service::web::Context& c);  // PUT fixed/:category
  void GetIcon(service::web::Context& c);             // GET :category

 private:
  explicit Media(Deps d) : d_(std::move(d)) {}
  Deps d_;
};

}  // namespace nb::internal::app::api
