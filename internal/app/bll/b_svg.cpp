/*
 * Keeps SVG texts as files below root_ and serves them by category. Category reads the shared
 * folders from disk and fills cache_, the only source CategoryFiles answers from, so a category
 * must have been listed before its texts can be had; project folders are read from disk on each
 * call. Upload chooses by the file name between one plain write, untar and unzip, and all three
 * end in WriteNewFile. The archive paths charge a budget as they inflate and pass each name
 * through EntryPath. A bad entry becomes a line of the final error while the others are still
 * written, whereas a broken bound ends the upload.
 */
#include "internal/app/bll/b_svg.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <cstring>

#include "logger/logger.h"
#include "pkg/filex/filex.h"
#include "json/text.h"

namespace nb::internal::app::bll {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMsgNoCategory = "要创建的目录名为空";
constexpr const char* kMsgKind = "文件格式错误,非svg、.tar.gz、.zi格式";
constexpr const char* kMsgExists = "文件创建失败,文件存在";
// Takes category, file name and cause in this order; project reads log with it too.
constexpr const char* kMsgRead = "缓存svg数据,读取分类目录%s文件%s数据错误:%s";
constexpr const char* kMsgOutside = "路径超出目录范围";

// The cast to unsigned char matters for names with non-ASCII bytes: std::tolower is undefined for
// negative values other than EOF.
std::string Lower(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// A name used as one folder of the library: no separator, no NUL, not
// the current or the parent folder.
bool PlainName(const std::string& s) {
  // The length 3 is given so that the NUL belongs to the set; without it the string would end
  // after the backslash.
  return !s.empty() && s != "." && s != ".." && s.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

struct Entry {
  std::string name;
  bool folder = false;
};

// The entries of a folder in byte order of their names; links are not
// followed to tell folders from files. Errors name the folder as the
// client knows it (shown), never its place on the server's disk.
errors::Result<std::vector<Entry>> ReadDir(const std::string& dir, const std::string& shown) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return errors::Err(errors::Errorf("open %s: %s", shown, ec.message()));
  std::vector<Entry> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return errors::Err(errors::Errorf("readdir %s: %s", shown, ec.message()));
    std::error_code sec;
    // Asks about the link itself, so a link to a folder is not marked as a folder and does not
    // appear among the categories.
    auto st = it->symlink_status(sec);
    out.push_back({it->path().filename().string(), !sec && fs::is_directory(st)});
  }
  // The fixed order decides more than looks: DeleteProjectFile removes the first match in it.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

errors::Result<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errors::Err(errors::Errorf("open %s: no such file or not readable", path));
  std::ostringstream ss;
  // An empty file sets only the fail bit of ss, not the bad bit of in, so it is returned as an
  // empty text rather than an error.
  ss << in.rdbuf();
  if (in.bad()) return errors::Err(errors::Errorf("read %s failed", path));
  return ss.str();
}

// The texts of the files directly in dir (unreadable ones logged, left out).
std::vector<std::string> TextsIn(const std::string& category, const std::string& dir,
                                 const std::vector<Entry>& entries) {
  std::vector<std::string> texts;
  for (const auto& e : entries) {
    if (e.folder) continue;
    auto text = ReadWhole(dir + "/" + e.name);
    if (!text) {
      logger::WithContext({}).Errorf(kMsgRead, category, e.name, text.error().Error());
      continue;
    }
    texts.push_back(std::move(*text));
  }
  return texts;
}

// A break goes between lines and none at the ends: "a" and "b" become "a", a line feed, "b".
std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
  return out;
}

}  // namespace

// ---- writing ----

errors::Result<void> WriteNewFile(const std::string& path, const std::string& bytes) {
  std::error_code ec;
  // Does not follow links, so a link whose target is missing still counts as something in the way.
  auto st = fs::symlink_status(path, ec);
  // Only a clear "no such file" lets the write go on; when the test itself fails the name is
  // treated as taken.
  if (fs::exists(st) || (ec && ec != std::errc::no_such_file_or_directory))
    return errors::Err(errors::New400Response(kCodeSVGExists, kMsgExists));
  const fs::path target(path);
  // Just the last part of the path goes into errors, which reach the client.
  const std::string shown = target.filename().string();
  std::random_device rd;
  // Placed in the target's own folder because a hard link cannot cross file systems. The random
  // number keeps parallel writers of one name apart: "a.svg" is built up as ".a.svg.part-" and a
  // number.
  const std::string tmp =
      (target.parent_path() / ("." + target.filename().string() + ".part-" + std::to_string(rd()))).string();
  // O_EXCL and O_NOFOLLOW make the open fail if the temporary name is already there, even as a
  // link; O_CLOEXEC keeps the descriptor from programs started meanwhile.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return errors::Err(errors::Errorf("open %s: %s", shown, std::strerror(errno)));
  if (auto w = nb::pkg::filex::WriteAll(fd, bytes); !w) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return errors::Err(errors::Errorf("write %s: %s", shown, w.error().Error()));
  }
  // Close can be the first call to report a failed write, so its result decides whether the file
  // may get its name.
  if (::close(fd) != 0) {
    // Kept at once, since unlink may overwrite errno.
    const int err = errno;
    ::unlink(tmp.c_str());
    return errors::Err(errors::Errorf("close %s: %s", shown, std::strerror(err)));
  }
  // the complete file takes its name only when the name is still free
  const int linked = ::link(tmp.c_str(), path.c_str());
  // The errno of link, saved before unlink. The temporary name goes in either case; after a
  // successful link the data lives on under the final name.
  const int err = errno;
  ::unlink(tmp.c_str());
  if (linked != 0) {
    // Another writer took the name after the test at the top. link refuses then, where a rename
    // would have replaced that file.
    if (err == EEXIST) return errors::Err(errors::New400Response(kCodeSVGExists, kMsgExists));
    return errors::Err(errors::Errorf("link %s: %s", shown, std::strerror(err)));
  }
  return {};
}

// Checks the text of the name first and the folders on disk second. "sub\a.svg" becomes
// "sub/a.svg" and passes, while "..\a.svg" becomes "../a.svg" and is refused.
errors::Result<std::string> EntryPath(const std::string& folder, const std::string& entry) {
  std::string name = entry;
  std::replace(name.begin(), name.end(), '\\', '/');
  // an absolute name or one climbing up is refused outright, not clamped
  bool named = false;
  std::stringstream parts(name);
  for (std::string part; std::getline(parts, part, '/');) {
    // Any ".." part is enough, even in "sub/../a.svg", which would have stayed inside.
    if (part == "..") return errors::Err(errors::New(kMsgOutside));
    // At least one part must be a real name, so "", "." and "./" do not resolve to the folder
    // itself.
    named = named || (!part.empty() && part != ".");
  }
  // named is tested first: an empty name has no front to look at.
  if (!named || name.front() == '/') return errors::Err(errors::New(kMsgOutside));
  // the path helper of every client path: the existing folders on the way,
  // links resolved, stay inside; the entry itself is never followed
  auto inside = nb::pkg::filex::Inside(folder, name, nb::pkg::filex::Leaf::Own);
  if (!inside) return errors::Err(errors::New(kMsgOutside));
  return *inside;
}

// ---- reads ----

errors::Result<std::vector<std::string>> SVG::Category() {
  auto entries = ReadDir(root_, "category");
  NB_TRY(entries);
  std::vector<std::string> names;
  for (const auto& e : *entries) {
    // "projects" shares the root with the built-in categories but holds the projects' own folders.
    if (!e.folder || e.name == "projects") continue;
    const std::string dir = root_ + "/" + e.name;
    auto files = ReadDir(dir, e.name);
    // One unreadable category is logged and passed over, and the others are still listed.
    if (!files) {
      logger::WithContext({}).Errorf("读取分类目录 %s 错误: %s", e.name, files.error().Error());
      continue;
    }
    auto texts = TextsIn(e.name, dir, *files);
    if (texts.empty()) continue;
    {
      // The files were read before the lock is taken, so readers of the cache wait only for the
      // swap of one entry.
      std::unique_lock hold(mu_);
      cache_[e.name] = std::make_shared<const std::vector<std::string>>(std::move(texts));
    }
    names.push_back(e.name);
  }
  return names;
}

errors::Result<std::vector<std::string>> SVG::CategoryFiles(const std::string& category) {
  std::shared_lock hold(mu_);
  auto it = cache_.find(category);
  if (it == cache_.end())
    return errors::Err(
        errors::New400ErrResponse(kCodeSVGNotCached, json::Value::Object({{"dir", json::Value(category)}}), ""));
  // The texts are copied out while the shared lock is still held.
  return *it->second;
}

// Both names are checked before they are joined, as everything below relies on the path staying
// under "projects". "p1" and "arrows" give root_/projects/p1/arrows; an empty category means the
// project's folder itself.
errors::Result<std::string> SVG::projectFolder(const std::string& project, const std::string& category) const {
  if (!PlainName(project) || (!category.empty() && !PlainName(category)))
    return errors::Err(errors::ErrBadRequest);
  std::string dir = root_ + "/projects/" + project;
  if (!category.empty()) dir += "/" + category;
  return dir;
}

errors::Result<std::vector<std::string>> SVG::CategoryProject(const std::string& project) {
  auto dir = projectFolder(project, "");
  NB_TRY(dir);
  // A project without uploads may have no folder yet, and that is answered as an open error, not
  // as an empty list.
  auto entries = ReadDir(*dir, project);
  NB_TRY(entries);
  std::vector<std::string> names;
  for (const auto& e : *entries)
    if (e.folder) names.push_back(e.name);
  return names;
}

errors::Result<std::vector<std::string>> SVG::CategoryProjectFiles(const std::string& project,
                                                                   const std::string& category) {
  auto dir = projectFolder(project, category);
  NB_TRY(dir);
  auto entries = ReadDir(*dir, category);
  NB_TRY(entries);
  return TextsIn(category, *dir, *entries);
}

errors::Result<void> SVG::DeleteProjectFile(const std::string& project, const std::string& category,
                                            const std::string& text) {
  auto dir = projectFolder(project, category);
  NB_TRY(dir);
  auto entries = ReadDir(*dir, category);
  NB_TRY(entries);
  for (const auto& e : *entries) {
    if (e.folder) continue;
    const std::string path = *dir + "/" + e.name;
    auto content = ReadWhole(path);
    if (!content) {
      logger::WithContext({}).Errorf(kMsgRead, category, e.name, content.error().Error());
      continue;
    }
    // Compared byte for byte with the whole file, so a text that differs in a trailing line feed
    // is another symbol.
    if (*content != text) continue;
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) return errors::Err(errors::Errorf("remove %s: %s", e.name, ec.message()));
    // Stops at the first match: further files with the same text stay and take a call each.
    return {};
  }
  return {};
}

// ---- uploads ----

errors::Result<void> SVG::Upload(const std::string& project, const std::string& rawCategory,
                                 const std::string& fileName, const std::string& content) {
  // Trimmed before use, so " arrows " and "arrows" are one folder.
  const std::string category = nb::text::Trim(rawCategory);
  // Must come before projectFolder, which accepts an empty category and would place the files
  // directly in the project's folder.
  if (category.empty()) return errors::Err(errors::New400Response(kCodeSVGNoCategory, kMsgNoCategory));
  auto dir = projectFolder(project, category);
  NB_TRY(dir);
  // Lowered for the test of the ending only; the file keeps the case of its name on disk.
  const std::string lower = Lower(fileName);
  const bool svg = lower.ends_with(".svg"), tar = lower.ends_with(".tar.gz"),
             zip = lower.size() >= 4 && lower.ends_with(".zip");
  // Refused before create_directories, so an upload of the wrong kind leaves no empty category
  // behind.
  if (!svg && !tar && !zip) return errors::Err(errors::New400Response(kCodeSVGKind, kMsgKind));
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return errors::Err(errors::Errorf("mkdir %s: %s", category, ec.message()));
  // Set explicitly because the mode given at creation is cut down by the process's umask.
  fs::permissions(*dir, fs::perms(0755), ec);
  if (svg) {
    // Folders in the client's name are dropped: "x/y/a.svg" is stored as "a.svg".
    const std::string base = fs::path(fileName).filename().string();
    if (!PlainName(base)) return errors::Err(errors::ErrBadRequest);
    return WriteNewFile(*dir + "/" + base, content);
  }
  return tar ? untar(*dir, content) : unzip(*dir, content);
}

namespace {

// Marks broken streams and exceeded bounds with the archive code; the collected lines about single
// entries go out without it.
errors::ResponseError ArchiveFailure(std::string_view text) {
  return errors::Wrap400Err(errors::New(text), kCodeSVGArchive);
}

}  // namespace

// Reads the tar as a stream, one header at a time, so files of earlier entries are already written
// when a later entry breaks a bound or the stream. They stay in place.
errors::Result<void> SVG::untar(const std::string& folder, const std::string& content) {
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  // Frees the reader on each of the many returns below.
  struct Freed {
    struct archive* a;
    ~Freed() {
      if (archive_read_free(a) != ARCHIVE_OK) logger::WithContext({}).Errorf("%s", "关闭压缩流错误");
    }
  } freed{a};
  if (archive_read_open_memory(a, content.data(), content.size()) != ARCHIVE_OK)
    return errors::Err(errors::New(archive_error_string(a) ? archive_error_string(a) : "gzip: invalid header"));
  // Any line collected here turns the result into an error, even when the other entries were
  // written.
  std::vector<std::string> lines;
  // One budget for the whole archive: many small entries add up as one large entry would.
  nb::pkg::ziparc::Budget budget(limits_);
  for (;;) {
    struct archive_entry* e = nullptr;
    const int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) break;
    // A warning still delivers a usable header, so only real failures end the reading.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      return errors::Err(ArchiveFailure(archive_error_string(a) ? archive_error_string(a) : "tar: broken stream"));
    const auto declared = archive_entry_size_is_set(e) ? std::optional<std::int64_t>(archive_entry_size(e)) : std::nullopt;
    if (declared) {
      // Tested on the header's word alone, before any of the entry's data is inflated.
      if (auto b = budget.Declare(*declared); !b) return errors::Err(ArchiveFailure(b.error().Error()));
    }
    // Runs ahead of the type and name tests, so entries that are skipped below are charged too.
    if (auto b = budget.Entry(declared); !b) return errors::Err(ArchiveFailure(b.error().Error()));
    const char* raw = archive_entry_pathname(e);
    const std::string name = raw ? raw : "";
    // only plain files are written: folders, links and devices are not
    if (archive_entry_filetype(e) != AE_IFREG) {
      lines.push_back(errors::Sprintf("文件 %s 类型不正确", name));
      continue;
    }
    if (!Lower(name).ends_with(".svg")) {
      lines.push_back(errors::Sprintf("%s 非svg格式,", name));
      continue;
    }
    std::string data;
    char buf[64 * 1024];
    bool failed = false;
    for (;;) {
      la_ssize_t n = archive_read_data(a, buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) {
        lines.push_back(errors::Sprintf("读 %s 文件错误, %s", name, archive_error_string(a) ? archive_error_string(a) : ""));
        failed = true;
        break;
      }
      // Each block is charged before it is appended, so what an entry really inflates to is
      // bounded, whatever its header declared.
      if (auto b = budget.Add(static_cast<std::size_t>(n)); !b) return errors::Err(ArchiveFailure(b.error().Error()));
      data.append(buf, static_cast<std::size_t>(n));
    }
    // Data cut short by a read error is not written.
    if (failed) continue;
    auto path = EntryPath(folder, name);
    if (!path) {
      lines.push_back(errors::Sprintf("写 %s 文件错误, %s", name, path.error().Error()));
      continue;
    }
    // A name that is already taken costs only this entry; the loop goes on with the next.
    if (auto w = WriteNewFile(*path, data); !w) lines.push_back(errors::Sprintf("写 %s 文件错误, %s", name, w.error().Error()));
  }
  if (!lines.empty()) return errors::Err(errors::New(Joined(lines)));
  return {};
}

// Unlike the tar stream, the zip directory can be read first, so the count and the declared sizes
// are all tested before the first file is written.
errors::Result<void> SVG::unzip(const std::string& folder, const std::string& content) {
  zip_error_t ze;
  zip_error_init(&ze);
  // The 0 leaves the buffer with the caller: libzip reads straight from content, which must
  // outlive za.
  zip_source_t* src = zip_source_buffer_create(content.data(), content.size(), 0, &ze);
  if (!src) {
    std::string text = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return errors::Err(errors::New(text));
  }
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &ze);
  if (!za) {
    std::string text = zip_error_strerror(&ze);
    // A failed open leaves the source with the caller; after a successful one it belongs to za and
    // must not be freed here.
    zip_source_free(src);
    zip_error_fini(&ze);
    return errors::Err(errors::New(text));
  }
  zip_error_fini(&ze);
  struct Discard {
    zip_t* za;
    // Closes the archive without writing anything back, and frees the source with it.
    ~Discard() { zip_discard(za); }
  } discard{za};
  const zip_int64_t count = zip_get_num_entries(za, 0);
  // Comes before the vector below, whose size is taken from the count.
  if (count > limits_.maxEntries)
    return errors::Err(ArchiveFailure(errors::Sprintf(nb::pkg::ziparc::kMsgTooMany, limits_.maxEntries)));
  nb::pkg::ziparc::Budget budget(limits_);
  // the sizes the archive declares, before anything is written
  std::vector<std::optional<std::int64_t>> declared(static_cast<std::size_t>(std::max<zip_int64_t>(count, 0)));
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    // An entry without a stated size keeps its empty optional and is held back only by the budget
    // charged while reading.
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) continue;
    declared[i] = static_cast<std::int64_t>(st.size);
    if (auto b = budget.Declare(*declared[i]); !b) return errors::Err(ArchiveFailure(b.error().Error()));
  }
  std::vector<std::string> lines;
  for (zip_int64_t i = 0; i < count; ++i) {
    // Takes the name's bytes as stored, without libzip converting their character set.
    const char* raw = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    const std::string name = raw ? raw : "";
    // Folder entries end in "/" and so fail this test as well; there is no separate test of the
    // type.
    if (!Lower(name).ends_with(".svg")) {
      lines.push_back(errors::Sprintf("%s 非svg格式,", name));
      continue;
    }
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    if (!f) {
      lines.push_back(errors::Sprintf("打开压缩包中的 %s 文件错误, %s", name, zip_strerror(za)));
      continue;
    }
    std::string data;
    char buf[64 * 1024];
    bool failed = false;
    // Held until the entry is closed instead of returning at once, since Discard frees only the
    // archive and f needs its own close.
    std::optional<errors::ResponseError> tooLarge;
    if (auto b = budget.Entry(declared[i]); !b) tooLarge = b.error();
    // Not entered at all when the budget already refuses the entry.
    while (!tooLarge) {
      zip_int64_t n = zip_fread(f, buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) {
        lines.push_back(errors::Sprintf("读 %s 文件错误, %s", name, zip_file_strerror(f)));
        failed = true;
        break;
      }
      if (auto b = budget.Add(static_cast<std::size_t>(n)); !b) {
        tooLarge = b.error();
        break;
      }
      data.append(buf, static_cast<std::size_t>(n));
    }
    if (zip_fclose(f) != 0) logger::WithContext({}).Errorf("释放文件 %s 错误, %s", name, zip_strerror(za));
    // A bound ends the whole upload, while a read error gives up this entry alone.
    if (tooLarge) return errors::Err(ArchiveFailure(tooLarge->Error()));
    if (failed) continue;
    auto path = EntryPath(folder, name);
    if (!path) {
      lines.push_back(errors::Sprintf("写 %s 文件错误, %s", name, path.error().Error()));
      continue;
    }
    if (auto w = WriteNewFile(*path, data); !w) lines.push_back(errors::Sprintf("写 %s 文件错误, %s", name, w.error().Error()));
  }
  if (!lines.empty()) return errors::Err(errors::New(Joined(lines)));
  return {};
}

}  // namespace nb::internal::app::bll
