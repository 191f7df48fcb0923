/*
 * Stores single uploaded files on disk below one root folder, returns the URL each is served
 * under, and lists the files of a category folder as JSON. The upload methods first let folder()
 * check and resolve the project and category, then create the folder and write the content through
 * WriteWhole. They differ in the file name: either a random one with the upload's ending, or the
 * caller's own, which is refused or replaced when taken. The root and the reserved names are set
 * by the constructor and only read here.
 */
#include "internal/app/bll/media/b_media.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "internal/app/bll/media/b_media_library.h"
#include "logger/logger.h"
#include "pkg/fileserver/fileserver.h"
#include "pkg/filex/filex.h"

namespace nb::internal::app::bll {

namespace filex = nb::pkg::filex;

namespace {

// Accepts a single path element: "a.png" passes, "a/b" and ".." do not. The length 3 is needed
// because the set includes a NUL, where the constructor would otherwise stop.
bool Plain(const std::string& s) {
  return !s.empty() && s != "." && s != ".." && s.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

errors::Result<void> WriteWhole(const std::string& path, const std::string& content) {
  // O_TRUNC empties a file that is already there, while O_NOFOLLOW makes the open fail when the
  // last element is a symbolic link.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return errors::Err(errors::New(std::strerror(errno)));
  if (auto w = nb::pkg::filex::WriteAll(fd, content); !w) {
    ::close(fd);
    return w;
  }
  // close can still report a delayed write error, so its result decides success too.
  if (::close(fd) != 0) return errors::Err(errors::New(std::strerror(errno)));
  return {};
}

std::string Url(const std::string& project, const std::string& category, const std::string& name) {
  return errors::Sprintf("/core/fileServer/%s/%s/%s", project, category, name);
}

}  // namespace

std::string NewUUIDv4() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // the OS source as a fallback: never a fixed name
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      if (::read(fd, b.data(), b.size()) != static_cast<ssize_t>(b.size())) logger::Errorf("读取随机数失败");
      ::close(fd);
    }
  }
  // Sets the version nibble to 4 and the top two bits of byte 8 to binary 10: 0xAB becomes 0x4B,
  // and 0xFF becomes 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0x0f];
  }
  return out;
}

// Only the project is compared with the reserved names, since it is the element that sits beside
// them in the root. Each refusal gives the same error.
errors::Result<std::string> Media::folder(const std::string& project, const std::string& category) const {
  if (!Plain(project) || !Plain(category)) return errors::Err(MediaNoDir());
  for (const auto& r : reserved_)
    if (!r.empty() && r == project) return errors::Err(MediaNoDir());
  auto in = filex::Inside(root_, project + "/" + category, filex::Leaf::Follow);
  if (!in) return errors::Err(MediaNoDir());
  return *in;
}

errors::Result<std::string> Media::Upload(const std::string& project, const std::string& category,
                                          const std::string& fileName, const std::string& content) {
  NB_ASSIGN_OR_RETURN(auto dir, folder(project, category));
  auto dot = fileName.rfind('.');
  if (dot == std::string::npos) return errors::Err(errors::New400Response(kCodeMediaNoSuffix, "文件名后缀未找到"));
  // The ending keeps its dot and starts at the last one, so "a.tar.gz" gives ".gz".
  std::string ending = fileName.substr(dot);
  std::string upper = ending;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The limit is 5242880 bytes, and a file of exactly that size passes. Other endings have no size
  // check here.
  if ((upper == ".MP3" || upper == ".WAV") && static_cast<std::int64_t>(content.size()) > kMediaAudioMaxBytes)
    return errors::Err(errors::New400Response(kCodeMediaTooLarge, "文件大于5M"));
  // The stem is dropped, so only the ending can bring a separator into the stored name, as "a.b/c"
  // would with ".b/c".
  if (ending.find_first_of(std::string("/\\\0", 3)) != std::string::npos) return errors::Err(MediaNoDir());
  NB_TRY(filex::MakeDir(dir));
  const std::string name = NewUUIDv4() + ending;
  NB_TRY(WriteWhole(filex::Join({dir, name}), content));
  return Url(project, category, name);
}

errors::Result<std::string> Media::UploadFixed(const std::string& project, const std::string& category,
                                               const std::string& fileName, const std::string& content) {
  NB_ASSIGN_OR_RETURN(auto dir, folder(project, category));
  if (!Plain(fileName)) return errors::Err(MediaNoDir());
  if (auto r = filex::MakeDir(dir); !r) return errors::Err(errors::Errorf("创建目录失败,%s", r.error().Error()));
  const std::string target = filex::Join({dir, fileName});
  struct stat st {};
  // Only ENOENT proves that the name is free; any other lstat failure counts as taken. A dangling
  // link counts as existing because lstat does not follow it.
  if (::lstat(target.c_str(), &st) == 0 || errno != ENOENT)
    return errors::Err(errors::New400Response(kCodeMediaFixedExists, "文件创建失败,文件存在"));
  NB_TRY(WriteWhole(target, content));
  return Url(project, category, fileName);
}

errors::Result<std::string> Media::ReplaceUploadFixed(const std::string& project, const std::string& category,
                                                      const std::string& fileName, const std::string& content) {
  NB_ASSIGN_OR_RETURN(auto dir, folder(project, category));
  if (!Plain(fileName)) return errors::Err(MediaNoDir());
  NB_TRY(filex::MakeDir(dir));
  const std::string target = filex::Join({dir, fileName});
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) {
    // replaces a file: a folder of that name stays
    if (S_ISDIR(st.st_mode)) return errors::Err(errors::New400Response(kCodeMediaFixedExists, "文件创建失败,文件存在"));
    // unlink removes a link itself and not its target, so WriteWhole then creates a new file.
    if (::unlink(target.c_str()) != 0) return errors::Err(errors::New(std::strerror(errno)));
  }
  NB_TRY(WriteWhole(target, content));
  return Url(project, category, fileName);
}

// Reads one level below the root, without a project. Each failure yields an empty list, so callers
// cannot tell it from an empty folder.
json::Value Media::GetIcon(const std::string& category) {
  json::Array out;
  if (!Plain(category)) return json::Value::List();
  auto dir = filex::Inside(root_, category, filex::Leaf::Follow);
  if (!dir) return json::Value::List();
  nb::pkg::fileserver::LocalHostFileServer disk;
  auto items = disk.ReadDir(*dir);
  if (!items) {
    logger::Errorf("读取icon错误, %s", items.error().Error());
    return json::Value::List();
  }
  for (const auto& i : *items) {
    if (i.IsDir()) continue;
    out.push_back(json::Value::Object({{"url", json::Value(errors::Sprintf("/core/fileServer/%s/%s", category, i.Name()))},
                                       {"fileName", json::Value(i.Name())},
                                       {"size", json::Value(i.Size())}}));
  }
  return json::Value::List(std::move(out));
}

}  // namespace nb::internal::app::bll
