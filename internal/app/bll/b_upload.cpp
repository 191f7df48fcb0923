/*
 * Writes an uploaded file's bytes to disk and hands back an Upload that owns the path, so how long
 * that pointer is held decides how long the file exists.
 */
#include "internal/app/bll/b_upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "service/app/registrar.h"

namespace nb::internal::app::bll {

namespace fs = std::filesystem;

Upload::~Upload() {
  // The error_code overload doesn't throw, as a destructor must not; a file already gone is no
  // error.
  std::error_code e;
  fs::remove(path_, e);
}

errors::Result<std::unique_ptr<Upload>> StoreUpload(const std::string& content, const std::string& fileName) {
  const fs::path dir = fs::path("fileServer") / "excel";
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return errors::Err(errors::Errorf("创建目录失败:%s", ec.message()));
    fs::permissions(dir, fs::perms(0755), ec);
  }
  // Only the last element of the sent name, so nothing lands outside.
  std::string name = fileName;
  if (auto at = name.find_last_of("/\\"); at != std::string::npos) name.erase(0, at + 1);
  if (name == "." || name == "..") name.clear();
  const fs::path path = dir / (service::app::NewRandomUUID() + "_" + name);
  // O_EXCL makes an existing path fail instead of being overwritten.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errors::Err(errors::Errorf("写入临时文件失败:%s", path.string()));
  // The owner exists before the first byte is written, so the short-write return below also
  // deletes the partial file.
  auto stored = std::make_unique<Upload>(path.string());
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (done < content.size()) return errors::Err(errors::Errorf("写入临时文件失败:%s", path.string()));
  return stored;
}

}  // namespace nb::internal::app::bll
