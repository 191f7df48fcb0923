/*
 * Copies single files and folder trees, either keeping the source's permission bits or narrowing
 * them to the owner. Dir checks its two paths, makes the target, then calls itself for subfolders
 * and File for everything else. Failures on the top folder are returned; a failing child is logged
 * and passed over, so success from Dir does not prove that each entry arrived.
 */
#include "internal/app/bll/backup/detail/b_backup_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "logger/logger.h"
#include "pkg/filex/filex.h"

namespace nb::internal::app::bll {

namespace {

// "/a/" becomes "/a", "/" stays as it is, and "/a//" loses one slash only.
std::string TrimOneSlash(std::string p) {
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// Reads errno, so it has to run before another call, such as close, can overwrite the cause.
std::string Sys() { return std::strerror(errno); }

}  // namespace

errors::Result<void> File(const std::string& src, const std::string& dst, CopyMode mode) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
  int in = ::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return errors::Err(errors::Errorf("os.Open error:%s", Sys()));
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    std::string why = S_ISREG(st.st_mode) ? Sys() : "not a regular file";
    ::close(in);
    return errors::Err(errors::Errorf("os.Stat error:%s", why));
  }
  // A 0755 source gives 0600 in Private mode and 0755 otherwise.
  const mode_t bits = mode == CopyMode::Private ? 0600 : (st.st_mode & 07777);
  // A new file starts as 0600, so others cannot open it while it fills; the wanted bits come after
  // the last byte.
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    std::string why = Sys();
    ::close(in);
    return errors::Err(errors::Errorf("os.Create error:%s", why));
  }
  errors::Result<void> result;
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      result = errors::Err(errors::Errorf("io.Copy error:%s", Sys()));
      break;
    }
    if (auto w = nb::pkg::filex::WriteAll(out, std::string_view(buf.data(), static_cast<std::size_t>(n))); !w) {
      result = errors::Err(errors::Errorf("io.Copy error:%s", w.error().Error()));
      break;
    }
  }
  if (result && ::fchmod(out, bits) != 0) result = errors::Err(errors::Errorf("os.Chmod error:%s", Sys()));
  if (::close(out) != 0) logger::Errorf("关闭文件流%s错误, %s", dst, Sys());
  if (::close(in) != 0) logger::Errorf("关闭文件流%s错误, %s", src, Sys());
  return result;
}

errors::Result<void> Dir(const std::string& srcIn, const std::string& dstIn, CopyMode mode) {
  const std::string src = TrimOneSlash(srcIn), dst = TrimOneSlash(dstIn);
  if (src == dst) return errors::Err(errors::New("目标文件夹不能是源文件夹"));
  // The added slash makes this a test for a parent folder: from "/a", "/a/b" is refused but "/ab"
  // is allowed. Copying into a subfolder would make the recursion meet its own output.
  if (dst.rfind(src + "/", 0) == 0) return errors::Err(errors::New("目标文件夹不能是源文件夹的子文件夹"));
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0) return errors::Err(errors::Errorf("stat %s: %s", src, Sys()));
  if (!S_ISDIR(st.st_mode)) return errors::Err(errors::Errorf("stat %s: not a directory", src));
  const mode_t bits = mode == CopyMode::Private ? 0700 : (st.st_mode & 07777);
  if (auto r = nb::pkg::filex::MakeDir(dst); !r) return r;
  if (::chmod(dst.c_str(), bits) != 0) return errors::Err(errors::Errorf("chmod %s: %s", dst, Sys()));
  DIR* d = ::opendir(src.c_str());
  if (!d) return errors::Err(errors::Errorf("open %s: %s", src, Sys()));
  // The names are collected and the handle closed before descending, so deep trees do not keep one
  // open directory per level.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    const std::string from = src + "/" + n, to = dst + "/" + n;
    struct stat child {};
    // lstat reports a link itself, so a link to a folder goes to File, whose open refuses it.
    if (::lstat(from.c_str(), &child) != 0) {
      logger::Errorf("复制文件错误,%s,srcFilePath:%s,dstFilePath:%s", Sys(), from, to);
      continue;
    }
    if (S_ISDIR(child.st_mode)) {
      if (auto r = Dir(from, to, mode); !r)
        logger::Errorf("复制文件夹错误,%s,srcFilePath:%s,dstFilePath:%s", r.error().Error(), from, to);
    } else if (auto r = File(from, to, mode); !r) {
      logger::Errorf("复制文件错误,%s,srcFilePath:%s,dstFilePath:%s", r.error().Error(), from, to);
    }
  }
  return {};
}

}  // namespace nb::internal::app::bll
