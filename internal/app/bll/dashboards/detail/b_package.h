#pragma once
// What the two kinds of package (users' components, dashboards) share:
// their refusal codes, the download of an online import within the
// download rules, and the buffered sink an export writes its archive into.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "internal/app/bll/caller.h"
#include "pkg/ziparc/ziparc.h"
#include "service/util/curlx/fetch.h"

namespace nb::internal::app::bll {

inline constexpr std::int64_t kCodePackageDownload = 120050005;  // data {"status": the peer's status text}
inline constexpr std::int64_t kCodePackageUnpack = 120050008;    // the cause's text is the detail

// A download whose address the rules do not allow: nothing was fetched.
errors::ResponseError PackageDownloadAddressRefused();
// A package download that answered another status than 200.
errors::ResponseError PackageDownloadRefused(const std::string& status);
// A download refused because the bound on downloads at once is reached:
// 429, the too-many-requests code; the client may try again later.
errors::ResponseError PackageDownloadsBusy(std::size_t limit);
// Any failure while unpacking a package, wrapping its cause.
errors::ResponseError PackageUnpackFailed(const errors::ResponseError& cause);

// The body of a package at url, fetched within the rules and by the
// caller's deadline; an answer other than 200 is PackageDownloadRefused,
// all slots taken PackageDownloadsBusy.
errors::Result<std::string> FetchPackage(const Caller& c, const std::string& url,
                                         const service::util::curlx::FetchRules& rules);

// The archive's bytes go to the reply in pieces of kPackagePiece bytes, so
// the reply starts once the first piece fills; Flush sends the rest.
class PackageSink {
 public:
  static constexpr std::size_t kPackagePiece = 4096;
  explicit PackageSink(::nb::pkg::ziparc::Sink out) : out_(std::move(out)) {}
  // The sink the zip writer writes into.
  ::nb::pkg::ziparc::Sink Buffered();
  errors::Result<void> Flush();

 private:
  ::nb::pkg::ziparc::Sink out_;
  std::string buffer_;
};

}  // namespace nb::internal::app::bll
