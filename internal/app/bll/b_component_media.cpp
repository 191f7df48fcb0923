/*
 * Lists, reads and writes media files in folders below one file-server root. Clients name files by
 * URL or by library path; url_path and FolderOf turn these into disk paths and refuse what leaves
 * its area. SaveFile and CopyFile take their folder as given, without a containment check of their
 * own, so it must come from FolderOf. CopyFile reads through GetFile and writes through SaveFile,
 * and so keeps the rules of both.
 */
#include "internal/app/bll/b_component_media.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "internal/app/bll/b_component.h"
#include "pkg/filex/filex.h"
#include "service/app/registrar.h"

namespace nb::internal::app::bll {

namespace filex = ::nb::pkg::filex;

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUserArea = "我的文件";
constexpr std::string_view kBuiltinArea = "内置资源";

int hexv(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decoded once; nothing after the check decodes again.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must be hex, or the percent sign stays as it is: "%41" becomes 4 * 16 + 1 = 65,
    // the letter A, while "100%" and "%zz" pass unchanged.
    if (s[i] == '%' && i + 2 < s.size() && hexv(s[i + 1]) >= 0 && hexv(s[i + 2]) >= 0) {
      out += static_cast<char>(hexv(s[i + 1]) << 4 | hexv(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

errors::Result<std::string> read_regular(const fs::path& p) {
  // O_NOFOLLOW makes the open fail on a link in the last place of the path. Type and size are then
  // taken from the open descriptor, so they belong to the very file that is read, even if the path
  // is replaced meanwhile.
  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errors::Err(errors::New("文件不存在"));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return errors::Err(errors::New("不是文件"));
  }
  std::string out;
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = ::read(fd, out.data() + got, out.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // A file that shrank after fstat ends the loop early; the string is cut to what arrived instead
  // of ending in zero bytes.
  out.resize(got);
  return out;
}

class LocalMedia : public ComponentMedia {
 public:
  explicit LocalMedia(MediaFolders f) : f_(std::move(f)), root_(fs::path(f_.FileServer).lexically_normal()) {}

  errors::Result<std::vector<std::string>> QueryAllFile(const Caller& c) override {
    std::vector<std::string> out;
    // With an empty setting the path would be the root itself, and the listing would take in
    // everything below it.
    if (!f_.SystemDefaultMediaLibrary.empty()) walk(root_ / f_.SystemDefaultMediaLibrary, "", out);
    // An unusable project id ends the listing with the built-in files; an unusable user id leaves
    // out just the user's own area.
    if (!single(c.ProjectID)) return out;
    const fs::path project = root_ / f_.MediaLibraryPath / c.ProjectID;
    if (single(c.UserID)) walk(project / f_.UserFilesPath / c.UserID, "", out);
    walk(project, f_.UserFilesPath, out);  // others' areas are theirs
    return out;
  }

  errors::Result<std::string> GetFile(const std::string& url) override {
    auto p = url_path(url);
    if (!p) return errors::Err(errors::Errorf("文件地址[%s]不在文件服务目录内", url));
    return read_regular(*p);
  }

  errors::Result<std::string> FolderOf(const Caller& c, const std::string& libraryPath) override {
    fs::path area;
    std::string_view rest(libraryPath);
    // Taken before the prefix is cut from rest, because the check after the branches needs to know
    // whether there was one. With "内置资源/图标" the area is the built-in folder and rest becomes
    // "/图标"; a path without either prefix is looked up whole in the project library.
    const bool named = rest.starts_with(kUserArea) || rest.starts_with(kBuiltinArea);
    if (rest.starts_with(kUserArea)) {
      if (!single(c.ProjectID) || !single(c.UserID)) return errors::Err(outside(libraryPath));
      area = root_ / f_.MediaLibraryPath / c.ProjectID / f_.UserFilesPath / c.UserID;
      rest.remove_prefix(kUserArea.size());
    } else if (rest.starts_with(kBuiltinArea)) {
      if (!f_.SystemDefaultMediaLibraryMod) return errors::Err(ComponentBuiltinReadOnly());
      area = root_ / f_.SystemDefaultMediaLibrary;
      rest.remove_prefix(kBuiltinArea.size());
    } else {
      if (!single(c.ProjectID)) return errors::Err(outside(libraryPath));
      area = root_ / f_.MediaLibraryPath / c.ProjectID;
    }
    // "内置资源x" names another folder than the area's
    if (named && !rest.empty() && rest.front() != '/') return errors::Err(outside(libraryPath));
    auto p = filex::Inside(area.string(), rest, filex::Leaf::Follow);
    if (!p) return errors::Err(outside(libraryPath));
    return *p;
  }

  errors::Result<void> SaveFile(const std::string& folder, const std::string& name, std::string_view bytes) override {
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
      return errors::Err(errors::Errorf("文件名[%s]不合法", name));
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return errors::Err(errors::Errorf("创建目录失败:%s", ec.message()));
    const fs::path dest = fs::path(folder) / name;
    // The bytes go to a temporary file in the same folder, which is then renamed over the target,
    // so a reader finds the old content or the new, not a half. The random part and O_EXCL keep
    // two saves of one name apart.
    const fs::path temp = fs::path(folder) / ("." + name + "." + service::app::NewRandomUUID() + ".part");
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return errors::Err(errors::Errorf("覆盖文件时,创建新文件失败:%s", std::strerror(errno)));
    std::size_t put = 0;
    while (put < bytes.size()) {
      auto n = ::write(fd, bytes.data() + put, bytes.size() - put);
      if (n <= 0) break;
      put += static_cast<std::size_t>(n);
    }
    bool ok = put == bytes.size();
    // close can report a write error that write did not, so its result counts too; it is called
    // first so that the descriptor is released in either case.
    ok = ::close(fd) == 0 && ok;
    if (ok) fs::rename(temp, dest, ec);
    if (!ok || ec) {
      fs::remove(temp, ec);
      return errors::Err(errors::New("覆盖文件时,保存文件失败"));
    }
    return {};
  }

  errors::Result<std::string> CopyFile(const std::string& url, const std::string& folder) override {
    auto bytes = GetFile(url);
    NB_TRY(bytes);
    // The name comes from the decoded URL, so "logo%20a.png" is saved as "logo a.png". When that
    // is taken, the number goes before the last extension: "logo a(1).png", then "logo a(2).png".
    const fs::path base = fs::path(percent_decode(url)).filename();
    std::string name = base.string();
    std::error_code ec;
    for (int i = 1; fs::exists(fs::path(folder) / name, ec); ++i)
      name = base.stem().string() + "(" + std::to_string(i) + ")" + base.extension().string();
    if (auto r = SaveFile(folder, name, *bytes); !r) return errors::Err(r.error());
    return name;
  }

 private:
  // An id becomes one part of a path, so a separator or a dot name in it would lead to another
  // folder.
  static bool single(const std::string& s) {
    return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos && s.find('\\') == std::string::npos;
  }
  static errors::ResponseError outside(const std::string& p) { return errors::Errorf("目录[%s]超出媒体库区域", p); }

  // The prefix is compared as sent; the rest is decoded before the containment check, so "%2e%2e"
  // is judged as "..".
  std::optional<fs::path> url_path(const std::string& url) const {
    if (!std::string_view(url).starts_with(kFileServerURL)) return std::nullopt;
    // the same containment rule as every media road
    auto p = filex::Inside(root_.string(), percent_decode(std::string_view(url).substr(kFileServerURL.size())),
                           filex::Leaf::Follow);
    if (!p || fs::path(*p) == root_) return std::nullopt;
    return fs::path(*p);
  }

  // Files below dir (links not followed), sorted, as URLs; skip names a top-level folder left out.
  void walk(const fs::path& dir, const std::string& skip, std::vector<std::string>& out) const {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(dir, ec))) return;
    std::vector<std::string> found;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      if (!skip.empty() && it.depth() == 0 && it->path().filename() == skip) {
        it.disable_recursion_pending();
        continue;
      }
      // is_regular_file follows links, so a link to a file passes the first test and needs the
      // second.
      if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      found.push_back(std::string(kFileServerURL) + it->path().lexically_relative(root_).generic_string());
    }
    // Each walk sorts its own files, so the groups in out keep the order of the walks.
    std::sort(found.begin(), found.end());
    out.insert(out.end(), found.begin(), found.end());
  }

  MediaFolders f_;
  fs::path root_;
};

}  // namespace

std::shared_ptr<ComponentMedia> NewLocalComponentMedia(MediaFolders folders) {
  return std::make_shared<LocalMedia>(std::move(folders));
}

}  // namespace nb::internal::app::bll
