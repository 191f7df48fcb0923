#pragma once
// The built core, found from the running test program: the path from the
// program's folder to it is compiled in (NB_CORE_BIN_REL), so a test's
// compile line, and its compiler-cache entry, are the same in every checkout.

#include <filesystem>
#include <string>

namespace nb::tests {

inline const std::string& CoreBin() {
  static const std::string path = [] {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (self.parent_path() / NB_CORE_BIN_REL).lexically_normal().string();
  }();
  return path;
}

}  // namespace nb::tests
