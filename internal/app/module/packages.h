#pragma once
// The settings every road that unpacks archives or downloads packages
// reads, turned into the bounds and rules of the layers below, once.

#include <algorithm>
#include <cstdint>
#include <memory>

#include "internal/app/bll/media/b_media_library.h"
#include "internal/app/config/config.h"
#include "internal/app/module/module.h"
#include "pkg/ziparc/ziparc.h"
#include "service/util/curlx/fetch.h"

namespace nb::internal::app::module {

// Archive.*: the bounds of every unpack.
inline nb::pkg::ziparc::Limits ArchiveLimitsOf(const config::Root& c) {
  auto mb = [](std::int64_t n) { return std::max<std::int64_t>(n, 0) << 20; };
  return {.maxEntries = std::max<std::int64_t>(c.Archive.MaxEntries, 0),
          .maxEntryBytes = mb(c.Archive.MaxEntryMB),
          .maxTotalBytes = mb(c.Archive.MaxTotalMB)};
}

// Fetch.*: the rules of an online import's download. Every package kind
// draws on one set of download slots: the first module to ask makes it.
inline service::util::curlx::FetchRules FetchRulesOf(Deps& d) {
  namespace curlx = service::util::curlx;
  const config::Root& c = *d.Conf;
  curlx::FetchRules fetch;
  fetch.MaxBytes = static_cast<std::size_t>(std::max<std::int64_t>(c.Fetch.MaxMB, 0)) << 20;
  fetch.AllowHosts = c.Fetch.AllowHosts;
  if (auto slots = d.Need<curlx::FetchSlots>("packages", "curlx::FetchSlots")) {
    fetch.Slots = *slots;
  } else {
    fetch.Slots = std::make_shared<curlx::FetchSlots>(
        static_cast<std::size_t>(std::max<std::int64_t>(c.Fetch.MaxConcurrent, 1)));
    d.Share<curlx::FetchSlots>(fetch.Slots);
  }
  return fetch;
}

// The media library's folders, as the core's keys name them.
inline bll::MediaSettings MediaSettingsOf(const config::Root& c) {
  return {.FileServer = c.FileServer,
          .MediaLibraryPath = c.MediaLibraryPath,
          .SystemDefaultMediaLibrary = c.SystemDefaultMediaLibrary,
          .SystemDefaultMediaLibraryMod = c.SystemDefaultMediaLibraryMod,
          .UserFilesPath = c.UserFilesPath};
}

}  // namespace nb::internal::app::module
