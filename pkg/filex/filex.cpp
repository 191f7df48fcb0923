#include "pkg/filex/filex.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace nb::pkg::filex {

namespace {

errors::ResponseError path_error(std::string_view op, const std::string& path, int err) {
  return errors::New(errors::Sprintf("%s %s: %s", op, path, std::strerror(err)));
}

// mkdir -p: the parents first, then the path itself; a path that already
// exists as a directory is success.
errors::Result<void> mkdir_all(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return errors::Err(path_error("mkdir", path, ENOTDIR));
  }
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;  // trailing separators
  std::size_t slash = end;
  while (slash > 0 && path[slash - 1] != '/') --slash;  // start of the last element
  while (slash > 0 && path[slash - 1] == '/') --slash;  // separators before it
  if (slash > 0) {
    if (auto r = mkdir_all(path.substr(0, slash)); !r) return r;
  }
  if (::mkdir(path.c_str(), 0777) != 0) {
    const int err = errno;
    // Made by someone else meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return errors::Err(path_error("mkdir", path, err));
  }
  return {};
}

}  // namespace

bool IsDir(const std::string& name) {
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode);
}

bool FileIsExisted(const std::string& filename) {
  struct stat st {};
  if (::stat(filename.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

errors::Result<void> MakeDir(const std::string& dir) {
  if (FileIsExisted(dir)) return {};
  return mkdir_all(dir);
}

}  // namespace nb::pkg::filex
