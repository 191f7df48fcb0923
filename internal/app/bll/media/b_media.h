#pragma once
// Per-project category folders of icons, sounds and other media the front
// end uploads one by one: <FileServer>/<project>/<category>, served under
// "/core/fileServer". Written straight to the disk; no operation log.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "json/value.h"

namespace nb::internal::app::bll {

inline constexpr std::int64_t kCodeMediaNoSuffix = 120090001;  // "文件名后缀未找到"
inline constexpr std::int64_t kCodeMediaTooLarge = 120090002;  // "文件大于5M"
inline constexpr std::int64_t kCodeMediaFixedExists = 120090003;  // "文件创建失败,文件存在"
inline constexpr std::int64_t kMediaAudioMaxBytes = 5 * 1024 * 1024;

class Media {
 public:
  // root: the file-server root; reserved: the folder names beside the
  // project folders there (the library's and the built-in area's), which
  // no project id may take.
  Media(std::string root, std::vector<std::string> reserved) : root_(std::move(root)), reserved_(std::move(reserved)) {}

  // Under a new random name with the upload's ending; the URL.
  errors::Result<std::string> Upload(const std::string& project, const std::string& category,
                                     const std::string& fileName, const std::string& content);
  // Under its own name, refusing an existing one.
  errors::Result<std::string> UploadFixed(const std::string& project, const std::string& category,
                                          const std::string& fileName, const std::string& content);
  // Under its own name, replacing a file of that name.
  errors::Result<std::string> ReplaceUploadFixed(const std::string& project, const std::string& category,
                                                 const std::string& fileName, const std::string& content);
  // The files of <root>/<category>: {"url", "fileName", "size"} each.
  json::Value GetIcon(const std::string& category);

 private:
  errors::Result<std::string> folder(const std::string& project, const std::string& category) const;
  std::string root_;
  std::vector<std::string> reserved_;
};

// A new random version-4 UUID in its hyphenated form.
std::string NewUUIDv4();

}  // namespace nb::internal::app::bll
