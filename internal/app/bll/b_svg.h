#pragma once
// The SVG symbol library: built-in categories (folders of the library's
// root, their texts held in memory once listed) and each project's own
// categories below "projects/<project>", filled by uploads of single
// files or of ".tar.gz" and ".zip" archives of them. Symbols travel as
// their texts; a delete names the symbol by its text.
//
// Project ids and categories are single folder names; archive entries stay
// inside their category, only regular entries are written, each under a
// temporary name and linked to its own name only when that is free.

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "pkg/ziparc/ziparc.h"

namespace nb::internal::app::bll {

inline constexpr std::int64_t kCodeSVGNotCached = 120130001;
inline constexpr std::int64_t kCodeSVGNoCategory = 120100004;  // "要创建的目录名为空"
inline constexpr std::int64_t kCodeSVGArchive = 120100005;
inline constexpr std::int64_t kCodeSVGKind = 120100006;  // "文件格式错误,非svg、.tar.gz、.zi格式"
inline constexpr std::int64_t kCodeSVGExists = 120090003;  // "文件创建失败,文件存在"

class SVG {
 public:
  // Bounds of one archive upload, counted as inflated (the bounds of every unpack).
  using Limits = ::nb::pkg::ziparc::Limits;
  SVG(std::string root, Limits limits) : root_(std::move(root)), limits_(limits) {}

  // The built-in categories that hold readable files, in name order; their
  // texts replace the cached ones.
  errors::Result<std::vector<std::string>> Category();
  // The cached texts of a built-in category; uncached: 120130001 {"dir"}.
  errors::Result<std::vector<std::string>> CategoryFiles(const std::string& category);
  errors::Result<std::vector<std::string>> CategoryProject(const std::string& project);
  errors::Result<std::vector<std::string>> CategoryProjectFiles(const std::string& project,
                                                                const std::string& category);
  // One ".svg" file or an archive of them, by the name's ending.
  errors::Result<void> Upload(const std::string& project, const std::string& category, const std::string& fileName,
                              const std::string& content);
  // Removes the first file (by name) whose content is text; none is no error.
  errors::Result<void> DeleteProjectFile(const std::string& project, const std::string& category,
                                         const std::string& text);

 private:
  errors::Result<std::string> projectFolder(const std::string& project, const std::string& category) const;
  errors::Result<void> untar(const std::string& folder, const std::string& content);
  errors::Result<void> unzip(const std::string& folder, const std::string& content);

  std::string root_;
  Limits limits_;
  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const std::vector<std::string>>> cache_;
};

// Writes bytes as the new file path: refused with 120090003 when anything
// is there already (or the test fails), also when another writer made it
// meanwhile; the file appears whole or not at all. Its errors name the
// file alone, never the folders of the server.
errors::Result<void> WriteNewFile(const std::string& path, const std::string& bytes);

// The path of an archive entry inside folder: "\" reads as "/"; absolute
// names, "..", and names whose existing folders lead outside are refused
// ("路径超出目录范围").
errors::Result<std::string> EntryPath(const std::string& folder, const std::string& entry);

}  // namespace nb::internal::app::bll
