#pragma once
// File-system checks shared by the core's domains.

#include <string>

#include "errors/errors.h"

namespace nb::pkg::filex {

// True when the path exists (following symbolic links) and is a directory;
// false on any failure to read its status.
bool IsDir(const std::string& name);

// False only when the file system reports that the path does not exist; a
// failure of another kind (no permission, ...) counts as existing.
bool FileIsExisted(const std::string& filename);

// Creates dir and every missing parent (mode 0777 before the process's
// file-creation mask). Nothing is done when the path exists, even as a plain
// file.
errors::Result<void> MakeDir(const std::string& dir);

}  // namespace nb::pkg::filex
