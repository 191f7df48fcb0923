/*
 * Turns the outcome of a package download or unpacking into the errors the client sees, and
 * gathers an export's small writes into larger pieces. FetchPackage runs the download and picks
 * one of the refusals by the kind of failure, then by the HTTP status. PackageSink stands between
 * the zip writer and the reply: Buffered collects, and Flush must be called at the end for the
 * remainder.
 */
#include "internal/app/bll/dashboards/detail/b_package.h"

#include "json/json.h"
#include "logger/logger.h"

namespace nb::internal::app::bll {

errors::ResponseError PackageDownloadAddressRefused() {
  return errors::New400Response(kCodePackageDownload, "不允许的下载地址");
}

errors::ResponseError PackageDownloadRefused(const std::string& status) {
  return errors::New400ErrResponse(kCodePackageDownload, json::Value(json::Map{{"status", json::Value(status)}}), "");
}

errors::ResponseError PackageDownloadsBusy(std::size_t limit) {
  return errors::NewResponse(429, errors::kCodeTooManyRequests, std::nullopt, "同时进行的包下载已达上限%d,请稍后再试",
                             limit);
}

errors::ResponseError PackageUnpackFailed(const errors::ResponseError& cause) {
  return errors::Wrap400Err(cause, kCodePackageUnpack);
}

errors::Result<std::string> FetchPackage(const Caller& c, const std::string& url,
                                         const service::util::curlx::FetchRules& rules) {
  namespace curlx = service::util::curlx;
  // a download ends with the request it serves, whatever the rules allow
  auto got = curlx::Fetch(url, rules, c.Deadline);
  switch (got.Failed) {
    case curlx::FetchFault::None: break;
    case curlx::FetchFault::Refused:
      logger::WithContext(c.Ctx).Warnf("包下载地址[%s]被拒绝: %s", url, got.Why);
      return errors::Err(PackageDownloadAddressRefused());
    case curlx::FetchFault::TooLarge: return errors::Err(errors::Errorf("下载内容超过%d字节", rules.MaxBytes));
    case curlx::FetchFault::Transfer: return errors::Err(errors::New(got.Why));
    case curlx::FetchFault::Busy:
      // Rules without a slot counter report a limit of 0.
      return errors::Err(PackageDownloadsBusy(rules.Slots ? rules.Slots->Limit() : 0));
  }
  if (got.Status != 200) return errors::Err(PackageDownloadRefused(got.StatusText));
  return std::move(got.Body);
}

nb::pkg::ziparc::Sink PackageSink::Buffered() {
  // The sink captures this, so the PackageSink must outlive it.
  return [this](std::string_view b) -> errors::Result<void> {
    // Bytes are appended before the size is tested, so a piece may be larger than 4096: 4000 held
    // and 500 written go out as one piece of 4500.
    buffer_.append(b);
    if (buffer_.size() < kPackagePiece) return {};
    auto r = out_(buffer_);
    // Cleared even when out_ failed, so Flush does not send the same bytes again.
    buffer_.clear();
    return r;
  };
}

errors::Result<void> PackageSink::Flush() {
  if (buffer_.empty()) return {};
  auto r = out_(buffer_);
  buffer_.clear();
  return r;
}

}  // namespace nb::internal::app::bll
