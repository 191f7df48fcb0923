/*
 * Carries out file operations on the local disk and unpacks gzipped tar and zip archives held in
 * memory. The server's methods look at a path with stat or lstat, act through system calls and
 * hand failures back as error values. An uploaded archive goes through Unpack, which picks the tar
 * or zip reader by the ending of its name. Both readers resolve an entry with target_of, write
 * files with write_entry and count against one Budget per archive. Trouble with a single entry
 * becomes a text in lines, while a crossed bound ends the whole run.
 */
#include "pkg/fileserver/fileserver.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "logger/logger.h"
#include "pkg/filex/filex.h"

namespace nb::pkg::fileserver {

namespace fs = std::filesystem;

namespace {

// Also the most an archive entry can deliver before the budget is asked again.
constexpr std::size_t kBuf = 64 * 1024;

// Declared ahead of its definition because sys_error needs it.
std::string base_name(const std::string& path);

// A failure of the file system reaches clients: it names the file, never
// the folders of the server it lies in.
errors::ResponseError sys_error(std::string_view op, const std::string& path, int err) {
  return errors::New(errors::Sprintf("%s %s: %s", op, base_name(path), std::strerror(err)));
}

// A File over bytes it owns. at_ never passes the size, so the subtraction in Read cannot wrap
// around.
class BytesFile final : public File {
 public:
  explicit BytesFile(std::string b) : b_(std::move(b)) {}
  errors::Result<std::size_t> Read(char* buf, std::size_t n) override {
    // With 10 bytes held, at_ = 8 and n = 4, k is 2; the next call gets 0, which readers take as
    // the end.
    std::size_t k = std::min(n, b_.size() - at_);
    std::memcpy(buf, b_.data() + at_, k);
    at_ += k;
    return k;
  }
  errors::Result<void> Close() override { return {}; }

 private:
  std::string b_;
  std::size_t at_ = 0;
};

// Owns the descriptor it is given: the destructor closes it unless Close has already done so.
class DiskFile final : public File {
 public:
  explicit DiskFile(int fd) : fd_(fd) {}
  ~DiskFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  errors::Result<std::size_t> Read(char* buf, std::size_t n) override {
    for (;;) {
      ssize_t k = ::read(fd_, buf, n);
      if (k >= 0) return static_cast<std::size_t>(k);
      // A read interrupted by a signal is tried again; other errors go to the caller.
      if (errno != EINTR) return errors::Err(errors::New(std::strerror(errno)));
    }
  }
  errors::Result<void> Close() override {
    int fd = fd_;
    // Cleared before the close, so the destructor cannot close the same number again, which might
    // by then belong to another open file.
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) return errors::Err(errors::New(std::strerror(errno)));
    return {};
  }

 private:
  int fd_;
};

// write may take fewer bytes than asked, so the loop moves p on by what was taken until nothing is
// left. On failure the bytes already taken stay in the file.
errors::Result<void> write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errors::Err(errors::New(std::strerror(errno)));
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

// stat of path: 0, or the errno.
int stat_of(const std::string& path, struct stat& st, bool follow = true) {
  // Without follow a link is looked at itself, so a link to a missing file still counts as
  // existing.
  int r = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  return r == 0 ? 0 : errno;
}

FileInfo info_of(const std::string& name, const struct stat& st) {
  FileInfo i;
  i.name = name;
  i.size = st.st_size;
  // When st comes from lstat, as in ReadDir, a link to a folder gives false here.
  i.isDir = S_ISDIR(st.st_mode);
  i.modTime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return i;
}

std::string base_name(const std::string& path) {
  // Trailing slashes are passed over: for "/a/b/" slash is 3, start is 2 and the result is "b". An
  // empty path, or one of slashes only, gives "/".
  auto slash = path.find_last_not_of('/');
  if (slash == std::string::npos) return "/";
  auto start = path.rfind('/', slash);
  return path.substr(start == std::string::npos ? 0 : start + 1, slash - (start == std::string::npos ? 0 : start + 1) + 1);
}

std::string lower(std::string s) {
  // The cast is needed because tolower accepts only unsigned char values and EOF, while bytes of
  // non-ASCII names are negative where char is signed.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Makes the folders of path from the top down. "/a//b" leads to mkdir of "/a" and "/a/b", and the
// relative "a/b" to "./a" and "./a/b". EEXIST is no error, since parents often exist and another
// process may make the same folder meanwhile.
errors::Result<void> mkdir_all(const std::string& path, mode_t mode) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return {};
  std::string acc;
  const bool abs = !path.empty() && path[0] == '/';
  std::size_t at = 0;
  acc = abs ? "" : ".";
  // After the last segment end equals the size, so at becomes size + 1 and the loop stops.
  while (at <= path.size()) {
    auto end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    std::string seg = path.substr(at, end - at);
    at = end + 1;
    if (seg.empty()) continue;
    acc += "/" + seg;
    if (::mkdir(acc.c_str(), mode) != 0 && errno != EEXIST) return errors::Err(sys_error("mkdir", acc, errno));
  }
  return {};
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // n is the number of continuation bytes the lead byte calls for, and 9 marks a byte that
    // cannot lead. For 0xE4, c >> 4 is 14, so n is 2 and two bytes of the form 10xxxxxx must
    // follow.
    std::size_t n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 9;
    // i + n is the index of the sequence's last byte, so reaching the size means the sequence is
    // cut short.
    if (n == 9 || i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += n + 1;
  }
  return true;
}

// Where one archive entry goes; empty with a line added when it may not.
struct EntryTarget {
  std::string display;  // the stored name, for messages
  std::string path;     // the disk path; empty when refused
};

EntryTarget target_of(const std::string& folder, const std::string& raw, std::vector<std::string>& lines,
                      std::string_view failFormat) {
  // An empty path in the result tells both readers to skip the entry; the text in lines is already
  // added by then. failFormat needs two places, for the raw name and the reason.
  std::string name = raw;
  // Names that are not UTF-8 are taken as GB18030. If that fails as well, the raw bytes go on as
  // the name.
  if (!valid_utf8(name)) {
    if (auto u = ConvertGB18030toUTF8(name)) {
      name = *u;
    } else {
      logger::Errorf("文件名 %s 转utf8错误, %s", raw, u.error().Error());
    }
  }
  // This has to follow the conversion, because 0x5C can be the second byte of a GB18030 character.
  // It has to precede the containment check, so that "..\" is judged as the parent step "../".
  for (auto& c : name)
    if (c == '\\') c = '/';
  EntryTarget t{raw, ""};
  auto in = filex::Contained(folder, filex::Join({folder, name}), name, filex::Leaf::Own);
  // A name that comes out as the folder itself is refused too, since an entry must lie below it.
  if (!in || *in == filex::Join({folder})) {
    lines.push_back(errors::Sprintf(failFormat, raw, std::string(kMsgOutsideEntry)));
    return t;
  }
  t.path = *in;
  return t;
}

// Writes one entry's stream under a temporary name beside its target and
// renames it there once complete. read gives the next bytes (0 at the end).
using Budget = ziparc::Budget;

// Says how far a failure reaches: the readers turn Create and Write into a text for that one entry
// and go on, while Bound stops the unpacking.
enum class WriteFail { None, Create, Write, Bound };

WriteFail write_entry(const std::string& target, bool makeParents, Budget& budget,
                      const std::function<errors::Result<std::size_t>(char*, std::size_t)>& read, std::string& why) {
  // The temporary file lies in the target's own folder because rename cannot cross file systems.
  // With makeParents off, a missing folder makes the open below fail, which is reported as Create.
  const std::string parent = target.substr(0, target.rfind('/'));
  if (makeParents) {
    if (auto r = mkdir_all(parent, 0755); !r) {
      why = r.error().Error();
      return WriteFail::Create;
    }
  }
  static std::atomic<std::uint64_t> seq{0};
  // The process id and the shared counter keep names apart between processes and threads. Should
  // the name exist all the same, O_EXCL makes the open fail instead of reusing the file.
  const std::string temp = parent + "/.nb-part-" + std::to_string(::getpid()) + "-" + std::to_string(++seq);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    why = std::strerror(errno);
    return WriteFail::Create;
  }
  std::string buf(kBuf, '\0');
  WriteFail fail = WriteFail::None;
  for (;;) {
    auto n = read(buf.data(), buf.size());
    if (!n) {
      why = n.error().Error();
      fail = WriteFail::Write;
      break;
    }
    if (*n == 0) break;
    // Counts the bytes really delivered, whatever the entry declared, and does so before writing,
    // so the chunk that crosses the bound never reaches the disk.
    if (auto b = budget.Add(*n); !b) {
      why = b.error().Error();
      fail = WriteFail::Bound;
      break;
    }
    if (auto w = write_all(fd, buf.data(), *n); !w) {
      why = w.error().Error();
      fail = WriteFail::Write;
      break;
    }
  }
  ::fchmod(fd, 0644);
  // close can report a write error that was held back. It counts only when nothing failed earlier,
  // so why keeps the first reason.
  if (::close(fd) != 0 && fail == WriteFail::None) {
    why = std::strerror(errno);
    fail = WriteFail::Write;
  }
  // rename replaces an existing file in one step, so a reader sees the old content or the complete
  // new one. A link at target is itself replaced, not the file it points to.
  if (fail == WriteFail::None && ::rename(temp.c_str(), target.c_str()) != 0) {
    why = std::strerror(errno);
    fail = WriteFail::Write;
  }
  // Covers a failed rename too, where the temporary file is complete but still under its own name.
  if (fail != WriteFail::None) ::unlink(temp.c_str());
  return fail;
}

errors::ResponseError bound_error(std::string text) {
  // The text is an argument to "%s" and not the format, so a percent sign in it stays plain.
  return errors::Wrap400Response(errors::New(text), kCodeArchiveRead, "%s", text);
}

// Whether an entry's target may be written: false (with a warning or an
// error logged) when rules keep what exists.
bool may_write(const EntryTarget& t, const UnpackRules& rules) {
  if (!rules.keepExisting) return true;
  struct stat st {};
  int err = stat_of(t.path, st, false);
  if (err == 0) {
    // Goes to the log and not to lines, so keeping an existing file does not turn the upload into
    // an error.
    logger::Warnf("释放文件 %s 警告, %s", t.display, "文件已存在,跳过");
    return false;
  }
  // Only ENOENT shows that the name is free. After another error the state of the target is
  // unknown, so the entry is skipped.
  if (err != ENOENT) {
    logger::Errorf("释放文件 %s 错误, %s", t.display, std::strerror(err));
    return false;
  }
  return true;
}

errors::Result<void> unpack_tar(std::string_view archive, const std::string& folder, const UnpackRules& rules,
                                const ziparc::Limits& limits, std::vector<std::string>& lines) {
  // Reads the archive in a single pass, since a tar has no list of its entries up front. Bounds
  // are checked entry by entry, so when one is crossed the earlier entries are already on disk.
  // The smart pointer frees the reader on each return path.
  std::unique_ptr<struct archive, int (*)(struct archive*)> a(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  archive_read_support_format_gnutar(a.get());
  if (archive_read_open_memory(a.get(), archive.data(), archive.size()) != ARCHIVE_OK)
    return errors::Err(errors::Wrap400Response(errors::New(archive_error_string(a.get())), kCodeArchiveRead, "%s",
                                               std::string(archive_error_string(a.get()) ? archive_error_string(a.get()) : "")));
  Budget budget{limits};
  for (;;) {
    struct archive_entry* e = nullptr;
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    // ARCHIVE_WARN still delivers a usable entry; other codes end the run, because the position of
    // the next header is no longer reliable.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      const char* why = archive_error_string(a.get());
      std::string text = why ? why : "tar read error";
      return errors::Err(errors::Wrap400Response(errors::New(text), kCodeArchiveRead, "%s", text));
    }
    // A header may come without a size. Such an entry passes nullopt to the budget, and its bytes
    // are counted as they are read.
    const auto declared = archive_entry_size_is_set(e) ? std::optional<std::int64_t>(archive_entry_size(e)) : std::nullopt;
    if (declared) {
      if (auto b = budget.Declare(*declared); !b) return errors::Err(bound_error(b.error().Error()));
    }
    if (auto b = budget.Entry(declared); !b) return errors::Err(bound_error(b.error().Error()));
    const char* rawp = archive_entry_pathname(e);
    std::string raw = rawp ? rawp : "";
    auto t = target_of(folder, raw, lines, archive_entry_filetype(e) == AE_IFDIR ? "压缩包中的 %s 创建文件夹错误, %s" : "读 %s 文件错误, %s");
    if (t.path.empty()) continue;
    // Folders are handled before may_write, so one that exists is neither skipped with a warning
    // nor an error.
    if (archive_entry_filetype(e) == AE_IFDIR) {
      if (auto r = mkdir_all(t.path, 0755); !r) lines.push_back(errors::Sprintf("压缩包中的 %s 创建文件夹错误, %s", raw, r.error().Error()));
      continue;
    }
    if (!may_write(t, rules)) continue;
    // links and special entries become regular files holding their data
    const bool regular = archive_entry_filetype(e) == AE_IFREG;
    std::string why;
    auto fail = write_entry(t.path, true, budget, [&](char* buf, std::size_t n) -> errors::Result<std::size_t> {
      // Entries of other types end at once, which leaves an empty regular file. A link stored in a
      // tar is therefore never made on disk.
      if (!regular) return std::size_t{0};
      la_ssize_t k = archive_read_data(a.get(), buf, n);
      if (k < 0) return errors::Err(errors::New(archive_error_string(a.get()) ? archive_error_string(a.get()) : "read"));
      return static_cast<std::size_t>(k);
    }, why);
    if (fail == WriteFail::Bound) return errors::Err(bound_error(why));
    if (fail == WriteFail::Create) lines.push_back(errors::Sprintf("读 %s 文件错误, %s", raw, why));
    if (fail == WriteFail::Write) lines.push_back(errors::Sprintf("写 %s 文件错误, %s", raw, why));
  }
  return {};
}

errors::Result<void> unpack_zip(std::string_view archive, const std::string& folder, const UnpackRules& rules,
                                const ziparc::Limits& limits, std::vector<std::string>& lines) {
  // A zip lists its entries up front, so there are two passes: the first holds the count and
  // declared sizes against the limits, the second writes. Declared sizes can be absent or untrue,
  // so write_entry still counts real bytes.
  zip_error_t error;
  zip_error_init(&error);
  // The 0 for the third argument leaves the buffer with the caller, so archive must stay valid
  // until za is discarded.
  zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  if (!src) {
    zip_error_fini(&error);
    return errors::Err(errors::New(ziparc::kErrNotZip));
  }
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (!za) {
    // When opening fails the source still belongs to the caller. On success za owns it, and
    // freeing it here would free it twice.
    zip_source_free(src);
    return errors::Err(errors::New(ziparc::kErrNotZip));
  }
  // zip_discard closes the archive without trying to write anything back.
  std::unique_ptr<zip_t, void (*)(zip_t*)> hold(za, [](zip_t* z) { zip_discard(z); });
  const zip_int64_t count = zip_get_num_entries(za, 0);
  if (count > limits.maxEntries) return errors::Err(bound_error(errors::Sprintf(ziparc::kMsgTooMany, limits.maxEntries)));
  Budget budget{limits};
  // the sizes the archive declares are held against the bounds before anything is written
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE))
      if (auto b = budget.Declare(static_cast<std::int64_t>(st.size)); !b) return errors::Err(bound_error(b.error().Error()));
  }
  for (zip_int64_t i = 0; i < count; ++i) {
    // The raw flag returns the stored bytes unchanged. Otherwise libzip would convert names by its
    // own guess, and target_of could no longer recognise GB18030.
    const char* rawp = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    std::string raw = rawp ? rawp : "";
    // macOS puts its own metadata under this prefix. Such entries are not written, though they
    // have already counted in the first pass.
    if (raw.rfind("__MACOSX", 0) == 0) continue;
    // A folder is known only by the last character of its name; the backslash covers archives that
    // use it as separator.
    const bool dir = !raw.empty() && (raw.back() == '/' || raw.back() == '\\');
    // Opened before the target is worked out, so an entry that cannot be opened costs one text in
    // lines and touches nothing on disk.
    zip_file_t* zf = dir ? nullptr : zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    if (!dir && !zf) {
      lines.push_back(errors::Sprintf("打开压缩包中的 %s 文件错误, %s", raw, zip_error_strerror(zip_get_error(za))));
      continue;
    }
    // Declared inside the loop, so each entry is closed before the next is opened and before hold
    // discards the archive.
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> f(zf, [](zip_file_t* p) { return p ? zip_fclose(p) : 0; });
    auto t = target_of(folder, raw, lines, dir ? "压缩包中的 %s 创建文件夹错误, %s" : std::string_view(rules.zipCreateFailed));
    if (t.path.empty()) continue;
    if (dir) {
      if (auto r = mkdir_all(t.path, 0755); !r) lines.push_back(errors::Sprintf("压缩包中的 %s 创建文件夹错误, %s", raw, r.error().Error()));
      continue;
    }
    if (!may_write(t, rules)) continue;
    zip_stat_t st;
    zip_stat_init(&st);
    const bool sized = zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE);
    if (auto b = budget.Entry(sized ? std::optional<std::int64_t>(static_cast<std::int64_t>(st.size)) : std::nullopt); !b)
      return errors::Err(bound_error(b.error().Error()));
    std::string why;
    auto fail = write_entry(t.path, rules.zipMakesParents, budget, [&](char* buf, std::size_t n) -> errors::Result<std::size_t> {
      zip_int64_t k = zip_fread(f.get(), buf, n);
      if (k < 0) return errors::Err(errors::New(zip_error_strerror(zip_file_get_error(f.get()))));
      return static_cast<std::size_t>(k);
    }, why);
    if (fail == WriteFail::Bound) return errors::Err(bound_error(why));
    if (fail == WriteFail::Create) lines.push_back(errors::Sprintf(rules.zipCreateFailed, raw, why));
    if (fail == WriteFail::Write) lines.push_back(errors::Sprintf("写 %s 文件错误, %s", raw, why));
  }
  return {};
}

}  // namespace

std::unique_ptr<File> FromBytes(std::string bytes) { return std::make_unique<BytesFile>(std::move(bytes)); }

// Gathers the whole content in memory. If a Read fails, the bytes collected so far are dropped and
// the error is returned.
errors::Result<std::string> ReadAll(File& f) {
  std::string out;
  std::string buf(kBuf, '\0');
  for (;;) {
    NB_ASSIGN_OR_RETURN(auto n, f.Read(buf.data(), buf.size()));
    if (n == 0) return out;
    out.append(buf.data(), n);
  }
}

std::string ArchiveKind(std::string_view name, std::string* ending) {
  const std::string l = lower(std::string(name));
  // The longest ending stands first because the first match is the one reported: with ".gz" ahead,
  // "a.tar.gz" would give ".gz". Case is ignored, so "Data.TGZ" gives "tar" with ".tgz". Without a
  // match ending stays untouched.
  for (std::string_view e : {".tar.gz", ".tgz", ".gz"}) {
    if (l.ends_with(e)) {
      if (ending) *ending = std::string(e);
      return "tar";
    }
  }
  if (l.size() >= 4 && l.ends_with(".zip")) {
    if (ending) *ending = ".zip";
    return "zip";
  }
  return "";
}

// Success does not mean that each entry was written: failures of single entries show only in
// lines, so a caller has to look at both.
errors::Result<void> Unpack(std::string_view archive, std::string_view kindName, const std::string& folder,
                            const UnpackRules& rules, const ziparc::Limits& limits, std::vector<std::string>& lines) {
  const std::string kind = ArchiveKind(kindName);
  if (kind == "tar") return unpack_tar(archive, folder, rules, limits, lines);
  if (kind == "zip") return unpack_zip(archive, folder, rules, limits, lines);
  return errors::Err(errors::New400Response(kCodeArchiveKind, "%s", std::string(kMsgArchiveKind)));
}

errors::Result<std::string> ConvertGB18030toUTF8(std::string_view bytes) {
  iconv_t cd = iconv_open("UTF-8", "GB18030");
  if (cd == reinterpret_cast<iconv_t>(-1)) return errors::Err(errors::New(std::strerror(errno)));
  std::string in(bytes);
  // A character takes at least one byte in GB18030 and at most four in UTF-8, so this room is
  // enough. The extra 4 keeps the buffer from being empty when the input is.
  std::string out(in.size() * 4 + 4, '\0');
  char* ip = in.data();
  std::size_t il = in.size();
  char* op = out.data();
  std::size_t ol = out.size();
  std::size_t r = iconv(cd, &ip, &il, &op, &ol);
  // Saved at once, because iconv_close may change errno.
  const int err = errno;
  iconv_close(cd);
  if (r == static_cast<std::size_t>(-1)) return errors::Err(errors::New(std::strerror(err)));
  // ol is the room left over: 2 bytes in give a buffer of 12, and if 3 are filled, ol is 9 and the
  // result has 3.
  out.resize(out.size() - ol);
  return out;
}

errors::Result<std::string> SaveFileFromFile(File& content, const std::string& dest) {
  // Empties an existing file, but fails if the last part of dest is a link, so content never lands
  // in the file a link points to.
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return errors::Err(errors::Errorf("覆盖文件时,创建新文件失败:%s", std::strerror(errno)));
  std::string buf(kBuf, '\0');
  for (;;) {
    auto n = content.Read(buf.data(), buf.size());
    if (!n) {
      ::close(fd);
      return errors::Err(errors::Errorf("覆盖文件时,保存文件失败:%s", n.error().Error()));
    }
    if (*n == 0) break;
    if (auto w = write_all(fd, buf.data(), *n); !w) {
      ::close(fd);
      return errors::Err(errors::Errorf("覆盖文件时,保存文件失败:%s", w.error().Error()));
    }
  }
  ::close(fd);
  // The string is empty on success; the result serves only to tell success from failure.
  return std::string();
}

// Returns an open descriptor that the caller has to close. Missing parent folders are made first,
// and an existing file is emptied.
errors::Result<int> createFile(const std::string& path) {
  auto slash = path.rfind('/');
  // A slash at index 0 means the parent is the root, which needs no test.
  if (slash != std::string::npos && slash > 0) {
    const std::string parent = path.substr(0, slash);
    struct stat st {};
    int err = stat_of(parent, st);
    if (err == ENOENT) {
      NB_TRY(mkdir_all(parent, 0755));
    } else if (err != 0) {
      return errors::Err(sys_error("stat", parent, err));
    }
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return errors::Err(sys_error("open", path, errno));
  return fd;
}

errors::Result<void> CopyOneFile(const std::string& src, const std::string& dest) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errors::Err(sys_error("open", src, errno));
  int out = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (out < 0) {
    // Saved before the close below, which may change errno.
    int err = errno;
    ::close(in);
    return errors::Err(sys_error("open", dest, err));
  }
  // reader now owns in, so only out is closed by hand. in is still used by fstat further down,
  // which is why reader is closed after that.
  DiskFile reader(in);
  errors::Result<void> r;
  std::string buf(kBuf, '\0');
  for (;;) {
    auto n = reader.Read(buf.data(), buf.size());
    if (!n) {
      r = errors::Err(n.error());
      break;
    }
    if (*n == 0) break;
    if (auto w = write_all(out, buf.data(), *n); !w) {
      r = w;
      break;
    }
  }
  struct stat st {};
  if (r && ::fstat(in, &st) != 0) r = errors::Err(sys_error("stat", src, errno));
  // The mask drops the file type: 0100755 becomes 0755. This is set separately because open
  // applies the umask to its mode and fchmod does not.
  if (r && ::fchmod(out, st.st_mode & 07777) != 0) r = errors::Err(sys_error("chmod", dest, errno));
  if (auto c = reader.Close(); !c) logger::Errorf("关闭文件流%s错误, %s", src, c.error().Error());
  if (::close(out) != 0) logger::Errorf("关闭文件流%s错误, %s", src, std::strerror(errno));
  return r;
}

// Copies a tree by calling itself for each subfolder. Trouble with a single entry is only logged,
// so the result is an error just when the folder itself is refused or cannot be examined, made or
// listed.
errors::Result<void> CopyDir(const std::string& srcIn, const std::string& destIn) {
  std::string src = srcIn, dest = destIn;
  if (!src.empty() && src.back() == '/') src.pop_back();
  if (!dest.empty() && dest.back() == '/') dest.pop_back();
  if (src == dest) return errors::Err(errors::New("目标文件夹不能是源文件夹"));
  // dest is made before src is listed, so a dest inside src would turn up in the listing and be
  // copied into itself over and over. The added slash keeps "/a/bc" from counting as a child of
  // "/a/b".
  if (dest.rfind(src + "/", 0) == 0) return errors::Err(errors::New("目标文件夹不能是源文件夹的子文件夹"));
  struct stat st {};
  if (int err = stat_of(src, st); err != 0) return errors::Err(sys_error("stat", src, err));
  NB_TRY(mkdir_all(dest, st.st_mode & 07777));
  LocalHostFileServer reader;
  NB_ASSIGN_OR_RETURN(auto entries, reader.ReadDir(src));
  for (const auto& e : entries) {
    const std::string from = src + "/" + e.name, to = dest + "/" + e.name;
    struct stat es {};
    if (stat_of(from, es, false) != 0) continue;
    // links are not followed: a link inside the tree is not copied
    if (S_ISLNK(es.st_mode)) continue;
    auto r = S_ISDIR(es.st_mode) ? CopyDir(from, to) : CopyOneFile(from, to);
    if (!r) logger::Warnf("复制 %s 失败: %s", from, r.error().Error());
  }
  return {};
}

errors::Result<std::string> NumberedName(const std::string& folder, const std::string& name, int max, bool whole,
                                         std::string_view exhausted) {
  std::string stem = name, suffix;
  // "Report.TXT" becomes "Report_1.txt", with its suffix in lower case. With whole set the name is
  // left as it is and becomes "Report.TXT_1".
  if (!whole) {
    if (auto dot = name.rfind('.'); dot != std::string::npos) {
      stem = name.substr(0, dot);
      suffix = lower(name.substr(dot));
    }
  }
  for (int n = 1; n <= max; ++n) {
    std::string candidate = stem + "_" + std::to_string(n) + suffix;
    if (!filex::FileIsExisted(filex::Join({folder, candidate}))) return candidate;
  }
  return errors::Err(errors::New(exhausted));
}

errors::Result<void> LocalHostFileServer::CompressFile(const std::string&, const std::string&) { return {}; }

bool LocalHostFileServer::FileExist(const std::string& path) { return filex::FileIsExisted(path); }
bool LocalHostFileServer::IsDir(const std::string& path) { return filex::IsDir(path); }
errors::Result<void> LocalHostFileServer::MkDir(const std::string& folder) { return filex::MakeDir(folder); }

errors::Result<std::unique_ptr<File>> LocalHostFileServer::GetFile(const std::string& path) {
  struct stat st {};
  int err = stat_of(path, st);
  if (err == ENOENT) return errors::Err(errors::New(kMsgNotExist));
  // Tested here because opening a folder for reading succeeds and only the later read would fail.
  // Other stat errors are left to open, which reports them.
  if (err == 0 && S_ISDIR(st.st_mode)) return errors::Err(errors::New(kMsgIsDir));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::Err(sys_error("open", path, errno));
  return std::unique_ptr<File>(std::make_unique<DiskFile>(fd));
}

errors::Result<FileInfo> LocalHostFileServer::Info(const std::string& path) {
  struct stat st {};
  if (int err = stat_of(path, st); err != 0) return errors::Err(sys_error("stat", path, err));
  return info_of(base_name(path), st);
}

errors::Result<std::vector<FileInfo>> LocalHostFileServer::ReadDir(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return errors::Err(sys_error("open", folder, errno));
  std::vector<FileInfo> out;
  // Holds an error until the folder is closed; returning from inside the loop would leak d.
  errors::Result<void> r;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (int err = stat_of(folder + "/" + name, st, false); err != 0) {
      r = errors::Err(sys_error("lstat", folder + "/" + name, err));
      break;
    }
    out.push_back(info_of(name, st));
  }
  ::closedir(d);
  NB_TRY(r);
  // readdir promises no order, so sorting makes the listing repeatable.
  std::sort(out.begin(), out.end(), [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
  return out;
}

errors::Result<void> LocalHostFileServer::DeleteFile(const std::string& path) {
  struct stat st {};
  // remove_all treats a missing path as success, so it is reported as an error beforehand.
  if (int err = stat_of(path, st, false); err == ENOENT) return errors::Err(sys_error("lstat", path, err));
  std::error_code ec;
  fs::remove_all(path, ec);  // a link is removed itself, never followed
  if (ec) return errors::Err(errors::New(ec.message()));
  return {};
}

errors::Result<void> LocalHostFileServer::MoveFile(const std::string& oldPath, const std::string& newPath) {
  struct stat st {};
  int err = stat_of(newPath, st, false);
  // rename would replace an existing file without a word, so a taken name is refused first, even
  // if it is a link to nothing.
  if (err == 0) return errors::Err(errors::New(kMsgSameName));
  if (err != ENOENT) return errors::Err(sys_error("lstat", newPath, err));
  if (::rename(oldPath.c_str(), newPath.c_str()) != 0) return errors::Err(sys_error("rename", oldPath, errno));
  return {};
}

errors::Result<void> LocalHostFileServer::RenameFile(const std::string& oldPath, const std::string& newPath) {
  return MoveFile(oldPath, newPath);
}

// Returns the name the copy ended up with, which differs from the source's when that is taken in
// destFolder. src is followed if it is a link, so its target is what gets copied.
errors::Result<std::string> LocalHostFileServer::CopyFile(const std::string& src, const std::string& destFolder) {
  struct stat st {};
  int err = stat_of(src, st);
  if (err == ENOENT) return errors::Err(errors::New(kMsgCopyMissing));
  if (err != 0) return errors::Err(sys_error("stat", src, err));
  std::string name = base_name(src);
  const std::string target = filex::Join({destFolder, name});
  struct stat ts {};
  int terr = stat_of(target, ts, false);
  if (terr == 0) {
    const bool isDir = S_ISDIR(st.st_mode);
    // Decides where the number goes: a file "a.txt" becomes "a_1.txt" and a folder "v1.2" becomes
    // "v1.2_1", while a folder "p.nmbc" is treated like a file and becomes "p_1.nmbc".
    const bool numberedLikeFile = !isDir || (name.size() >= 5 && name.ends_with(".nmbc"));
    NB_ASSIGN_OR_RETURN(name, NumberedName(destFolder, name, 10000, !numberedLikeFile, kMsgSuffixTooLarge));
  } else if (terr != ENOENT) {
    return errors::Err(errors::New("读取已存在同名文件的属性失败"));
  }
  const std::string chosen = filex::Join({destFolder, name});
  if (S_ISDIR(st.st_mode)) {
    NB_TRY(CopyDir(src, chosen));
  } else {
    NB_TRY(CopyOneFile(src, chosen));
  }
  return name;
}

// action matters only when the name is already taken; a value other than the three below then
// refuses the upload. The result is the name under which the content was stored.
errors::Result<std::string> LocalHostFileServer::UploadFixed(const std::string& folder, const std::string& name,
                                                             const std::string& action, File& content) {
  struct stat st {};
  if (stat_of(folder, st) == ENOENT) {
    if (auto r = mkdir_all(folder, 0755); !r) return errors::Err(errors::Errorf("创建目录失败:%s", r.error().Error()));
  }
  const std::string dest = filex::Join({folder, name});
  struct stat ds {};
  const int derr = stat_of(dest, ds, false);
  if (derr == ENOENT) {
    auto r = SaveFileFromFile(content, dest);
    if (!r) return errors::Err(errors::Errorf("保存文件失败:%s", r.error().Error()));
    return name;
  }
  if (action == "cover") {
    // replaces a file only: a folder of that name stays
    if (S_ISDIR(ds.st_mode)) return errors::Err(errors::New(kMsgFileExists));
    // Removing first lets a link be covered: SaveFileFromFile would refuse to open it, and this
    // way the link goes while the file it points to stays.
    if (::unlink(dest.c_str()) != 0) return errors::Err(sys_error("remove", dest, errno));
    auto r = SaveFileFromFile(content, dest);
    if (!r) return errors::Err(errors::Errorf("覆盖文件时,保存文件失败:%s", r.error().Error()));
    return name;
  }
  if (action == "append") {
    if (!S_ISREG(ds.st_mode)) return errors::Err(errors::New(kMsgFileExists));
    // Read in full before dest is opened, so an upload that breaks off appends nothing.
    auto bytes = ReadAll(content);
    if (!bytes) return errors::Err(errors::Errorf("读取传入的文件失败:%s", bytes.error().Error()));
    int fd = ::open(dest.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errors::Err(errors::Errorf("追加文件时,打开文件失败:%s", std::strerror(errno)));
    auto w = write_all(fd, bytes->data(), bytes->size());
    if (::close(fd) != 0) logger::Infof("追加文件时,关闭文件失败: %s", std::strerror(errno));
    if (!w) return errors::Err(errors::Errorf("追加文件时,写入文件失败:%s", w.error().Error()));
    return name;
  }
  if (action == "rename") {
    auto numbered = NumberedName(folder, name, 10001, false, "覆盖文件时,重命名文件失败,同名文件过多");
    NB_TRY(numbered);
    auto r = SaveFileFromFile(content, filex::Join({folder, *numbered}));
    if (!r) return errors::Err(errors::Errorf("覆盖文件时,保存文件失败:%s", r.error().Error()));
    return *numbered;
  }
  return errors::Err(errors::New(kMsgFileExists));
}

errors::Result<void> LocalHostFileServer::UploadCompressFile(const std::string& folder, const std::string& archiveName,
                                                             std::string_view archive, std::int64_t size) {
  // Cuts the archive to the given size: 100 with 150 bytes keeps the first 100. A negative size,
  // or one beyond the data, changes nothing.
  if (size >= 0 && static_cast<std::size_t>(size) < archive.size()) archive = archive.substr(0, static_cast<std::size_t>(size));
  // Tested before the folder is made, so an unsupported name leaves no empty folder behind.
  if (ArchiveKind(archiveName).empty())
    return errors::Err(errors::New400Response(kCodeArchiveKind, "%s", std::string(kMsgArchiveKind)));
  struct stat st {};
  if (stat_of(folder, st) == ENOENT) {
    if (!mkdir_all(folder, 0755)) return errors::Err(errors::Errorf("压缩文件上传到媒体库失败:%s", "创建目录失败"));
  }
  std::vector<std::string> lines;
  NB_TRY(Unpack(archive, archiveName, folder, UnpackRules{}, limits_, lines));
  if (lines.empty()) return {};
  std::string text;
  // Failed entries are joined with line breaks into one error, although the entries that worked
  // stay unpacked.
  for (const auto& l : lines) text += (text.empty() ? "" : "\n") + l;
  return errors::Err(errors::New(text));
}

std::pair<std::shared_ptr<FileServer>, std::function<void()>> NewFileServer(const service::config::FileServerConf& c,
                                                                            ziparc::Limits limits) {
  std::string type = c.FileServerType;
  for (auto& ch : type) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The type affects only this warning, compared in upper case; a local server is returned for
  // other values too, with a cleanup function that does nothing.
  if (type != "LOCALHOST") logger::Warnf("未指定文件服务器类型,默认使用服务器本地文件");
  return {std::make_shared<LocalHostFileServer>(limits), [] {}};
}

}  // namespace nb::pkg::fileserver
