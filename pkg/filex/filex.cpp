/*
 * Cleans and checks disk paths and holds small helpers for folders and writing. A client's path
 * enters through Inside, which joins it to the root and passes it to Contained; that compares the
 * cleaned texts first and then the places they lead to once links are resolved. Escapes must
 * already be decoded with PercentDecode, since the check takes "%" as an ordinary character.
 */
#include "pkg/filex/filex.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

namespace nb::pkg::filex {

namespace {

// Named by its last element only: the error may reach a client, the
// server's folders may not.
errors::ResponseError path_error(std::string_view op, const std::string& path, int err) {
  // err is passed in, not read from errno here, since calls in between may change it.
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const auto slash = p.rfind('/');
  return errors::New(errors::Sprintf("%s %s: %s", op, std::string(slash == std::string_view::npos ? p : p.substr(slash + 1)),
                                     std::strerror(err)));
}

// mkdir -p: the parents first, then the path itself; a path that already
// exists as a directory is success.
errors::Result<void> mkdir_all(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return errors::Err(path_error("mkdir", path, ENOTDIR));
  }
  // Finds the parent by scanning back: "/a/b//" ends at "/a/b", and its parent is "/a". For "/a"
  // or "a" slash reaches 0 and the recursion stops.
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;  // trailing separators
  std::size_t slash = end;
  while (slash > 0 && path[slash - 1] != '/') --slash;  // start of the last element
  while (slash > 0 && path[slash - 1] == '/') --slash;  // separators before it
  if (slash > 0) {
    if (auto r = mkdir_all(path.substr(0, slash)); !r) return r;
  }
  if (::mkdir(path.c_str(), 0777) != 0) {
    // Saved first, because the lstat below may overwrite errno.
    const int err = errno;
    // Made by someone else meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return errors::Err(path_error("mkdir", path, err));
  }
  return {};
}

}  // namespace

// Follows links; a failed stat also gives false, so false does not prove that the path is absent.
bool IsDir(const std::string& name) {
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode);
}

// Only ENOENT counts as absent; a path that cannot be examined, for example for lack of
// permission, counts as existing.
bool FileIsExisted(const std::string& filename) {
  struct stat st {};
  if (::stat(filename.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

errors::Result<void> MakeDir(const std::string& dir) {
  if (FileIsExisted(dir)) return {};
  return mkdir_all(dir);
}

// write may take only part of the bytes, so the loop goes on with the rest and retries after a
// signal. After an error the earlier bytes remain written; fd stays open for the caller.
errors::Result<void> WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t w = ::write(fd, bytes.data(), bytes.size());
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errors::Err(errors::New(std::strerror(errno)));
    bytes.remove_prefix(static_cast<std::size_t>(w));
  }
  return {};
}

}  // namespace nb::pkg::filex

namespace nb::pkg::filex {

// Works on text alone. Only the first non-empty part decides whether the result is absolute, so
// {"/data", "/etc"} gives "/data/etc". A relative path keeps leading "..": "a/../../b" becomes
// "../b".
std::string Join(std::initializer_list<std::string_view> parts) {
  bool absolute = false;
  bool first = true;
  std::vector<std::string_view> out;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (first) absolute = part.front() == '/';
    first = false;
    std::size_t at = 0;
    while (at <= part.size()) {
      std::size_t end = part.find('/', at);
      if (end == std::string_view::npos) end = part.size();
      std::string_view seg = part.substr(at, end - at);
      at = end + 1;
      if (seg.empty() || seg == ".") continue;
      if (seg == "..") {
        if (!out.empty() && out.back() != "..") {
          out.pop_back();
        } else if (!absolute) {
          out.push_back(seg);
        }
        continue;
      }
      out.push_back(seg);
    }
  }
  std::string joined = absolute ? "/" : "";
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) joined += '/';
    joined += out[i];
  }
  // Parts that cancel out, as in "a/..", give "."; only parts that are all empty give "".
  if (joined.empty() && !first) joined = absolute ? "/" : ".";
  return joined;
}

namespace {

bool at_or_below(std::string_view path, std::string_view root) {
  if (root == "/") return !path.empty() && path.front() == '/';
  if (root == ".") return path.empty() || (path != ".." && !path.starts_with("../"));
  // The separator check keeps "/data/library" from passing as below "/data/lib".
  return path == root || (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

// The path with links resolved as far as it exists: the deepest existing
// ancestor made canonical, the rest appended as it stands.
std::string resolved(const std::string& path) {
  // If only /data exists, "/data/new/x" moves "x" and then "new" into tail and appends "new/x" to
  // the resolved /data.
  std::string head = path;
  std::string tail;
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(head.c_str(), buf)) return tail.empty() ? std::string(buf) : Join({buf, tail});
    auto slash = head.rfind('/');
    if (slash == std::string::npos) {
      char cwd[PATH_MAX];
      if (!::getcwd(cwd, sizeof cwd)) return path;
      return Join({cwd, head, tail});
    }
    std::string last = head.substr(slash + 1);
    tail = tail.empty() ? last : last + "/" + tail;
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

}  // namespace

errors::Result<std::string> Contained(const std::string& root, const std::string& path, std::string_view rel,
                                      Leaf leaf) {
  const auto outside = [] { return errors::Err(errors::New(kErrOutside)); };
  // Looks at rel as given, because cleaning could drop a segment that holds such a byte.
  if (rel.find('\0') != std::string_view::npos || rel.find('\\') != std::string_view::npos) return outside();
  if (root.empty()) return outside();
  const std::string r = Join({root});
  const std::string p = Join({path});
  if (!at_or_below(p, r)) return outside();
  // links: what exists of the path must not lead out of the root
  std::string probe = p;
  // The root itself is exempt, since its parent would always lie outside.
  if (leaf == Leaf::Own && p != r) {
    auto slash = p.rfind('/');
    probe = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
  }
  // Both sides are resolved, so a root that is itself a link still matches. The result keeps its
  // links, so a caller can act on the link itself.
  if (!at_or_below(resolved(probe), resolved(r))) return outside();
  return p;
}

errors::Result<std::string> Inside(const std::string& root, std::string_view rel, Leaf leaf) {
  return Contained(root, Join({root, rel}), rel, leaf);
}

errors::Result<std::string> PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    int a = i + 1 < text.size() ? hex(text[i + 1]) : -1;
    int b = i + 2 < text.size() ? hex(text[i + 2]) : -1;
    if (a < 0 || b < 0) return errors::Err(errors::New("invalid URL escape"));
    // One pass only: "%252F" becomes "%2F", not "/".
    out += static_cast<char>(a * 16 + b);
    i += 2;
  }
  return out;
}

}  // namespace nb::pkg::filex
