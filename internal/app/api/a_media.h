#pragma once
// HTTP handlers of the category folders under "/core/media": uploads need a
// verified token; the listing of a category is open like other reads.

#include <chrono>
#include <memory>
#include <utility>

#include "internal/app/bll/b_media.h"
#include "service/pkg/auth/auth.h"
#include "service/web/context.h"

namespace nb::internal::app::api {

class Media {
 public:
  Media(std::shared_ptr<service::pkg::auth::Auther> auth, std::shared_ptr<bll::Media> bll,
        std::chrono::seconds timeout = {})
      : Auth(std::move(auth)), MediaBll(std::move(bll)), Timeout(timeout) {}

  void Upload(service::web::Context& c);              // POST :category
  void UploadFixed(service::web::Context& c);         // POST fixed/:category
  void ReplaceUploadFixed(service::web::Context& c);  // PUT fixed/:category
  void GetIcon(service::web::Context& c);             // GET :category

  std::shared_ptr<service::pkg::auth::Auther> Auth;
  std::shared_ptr<bll::Media> MediaBll;
  std::chrono::seconds Timeout;
};

}  // namespace nb::internal::app::api
