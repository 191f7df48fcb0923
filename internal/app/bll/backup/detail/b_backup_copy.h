#pragma once
// Copies of file trees on the local disk, for the backup folders. Links are
// never followed: a link inside the tree is logged and skipped.

#include <string>

#include "errors/errors.h"

namespace nb::internal::app::bll {

// How a copy sets permissions: the source's bits, or owner-only (folders
// 0700, files 0600) for what goes into a backup folder.
enum class CopyMode { Source, Private };

// Copies the folder tree src into dst (made when missing, merged when it
// exists). Refuses dst equal to src ("目标文件夹不能是源文件夹") or inside it
// ("目标文件夹不能是源文件夹的子文件夹"); fails when src cannot be read. A child
// that cannot be copied is logged and skipped.
errors::Result<void> Dir(const std::string& src, const std::string& dst, CopyMode mode = CopyMode::Source);
// Copies one regular file (created or truncated).
errors::Result<void> File(const std::string& src, const std::string& dst, CopyMode mode = CopyMode::Source);

}  // namespace nb::internal::app::bll
