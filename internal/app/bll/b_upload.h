#pragma once
// The stored copy of an uploaded workbook while an import reads it: under
// "fileServer/excel" (made 0755 when missing), named by a new UUID and the
// last segment of the sent name, readable by the service alone (0600), and
// removed when the copy goes, on every way out.

#include <memory>
#include <string>

#include "errors/errors.h"

namespace nb::internal::app::bll {

class Upload {
 public:
  explicit Upload(std::string path) : path_(std::move(path)) {}
  ~Upload();
  Upload(const Upload&) = delete;
  Upload& operator=(const Upload&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

errors::Result<std::unique_ptr<Upload>> StoreUpload(const std::string& content, const std::string& fileName);

}  // namespace nb::internal::app::bll
