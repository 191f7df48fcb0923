#pragma once
// The built core and the message catalogues, found from the running test
// program: the paths from the program's folder to them are compiled in
// (NB_CORE_BIN_REL, NB_LOCALE_DIR_REL), so a test's compile line, and its
// compiler-cache entry, are the same in every checkout.

#include <filesystem>
#include <string>

namespace nb::tests {

// rel taken from the running program's folder.
inline std::string BesideProgram(const char* rel) {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path() / rel).lexically_normal().string();
}

inline const std::string& CoreBin() {
  static const std::string path = BesideProgram(NB_CORE_BIN_REL);
  return path;
}

#ifdef NB_LOCALE_DIR_REL
inline const std::string& LocaleDir() {
  static const std::string path = BesideProgram(NB_LOCALE_DIR_REL);
  return path;
}
#endif

}  // namespace nb::tests
