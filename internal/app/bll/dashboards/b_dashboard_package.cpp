// Dashboard packages: the export walk of the project library and the
// imports into it.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "internal/app/bll/dashboards/b_dashboard.h"
#include "internal/app/bll/media/b_media_library.h"
#include "internal/app/bll/dashboards/detail/b_package.h"
#include "json/json.h"
#include "logger/logger.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;
namespace fs = std::filesystem;

namespace {

// The entry that carries the record, at the package's top.
constexpr std::string_view kRecordEntry = "dashboard.json";
constexpr std::string_view kProjectPlaceholder = "__project_id__";

// Visits every regular file below dir, depth-first: the items of a folder
// in byte order of their names, a folder's contents right after it. Links
// are never followed nor visited, and the users' areas are left out.
using Visit = std::function<errors::Result<void>(const fs::path& file, const std::string& rel)>;
errors::Result<void> WalkLibrary(const MediaSettings& conf, const fs::path& dir, const std::string& rel,
                                 const Visit& visit) {
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) return errors::Err(errors::Errorf("open %s: %s", dir.string(), ec.message()));
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const fs::path path = dir / name;
    const std::string inner = rel.empty() ? name : rel + "/" + name;
    const auto st = fs::symlink_status(path, ec);
    if (ec) return errors::Err(errors::Errorf("lstat %s: %s", path.string(), ec.message()));
    if (fs::is_symlink(st)) continue;
    if (fs::is_directory(st)) {
      if (rel.empty() && MediaInUserAreas(conf, inner)) continue;
      NB_TRY(WalkLibrary(conf, path, inner, visit));
    } else if (fs::is_regular_file(st)) {
      NB_TRY(visit(path, inner));
    }
  }
  return {};
}

// Copies the file's bytes into the open entry; the file is opened without
// following a link put in its place since the walk saw it.
errors::Result<void> CopyInto(::nb::pkg::ziparc::Writer& zip, const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errors::Err(errors::Errorf("open %s: %s", file.string(), std::strerror(errno)));
  std::string buf(64 * 1024, '\0');
  errors::Result<void> r;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r = errors::Err(errors::Errorf("read %s: %s", file.string(), std::strerror(errno)));
      break;
    }
    if (n == 0) break;
    r = zip.Write(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    if (!r) break;
  }
  if (::close(fd) != 0) logger::Errorf("f.Close()错误:%s", std::strerror(errno));
  return r;
}

// The project library folder of the project, absolute; the project must be
// one plain folder name.
errors::Result<fs::path> LibraryFolder(const MediaSettings& conf, const std::string& project) {
  NB_ASSIGN_OR_RETURN(auto folder, MediaProjectPath(conf, project, "", ::nb::pkg::filex::Leaf::Follow));
  fs::path p(folder);
  if (p.is_absolute()) return p;
  std::error_code ec;
  auto abs = fs::absolute(p, ec);
  if (ec) return errors::Err(errors::Errorf("图片路径[%s]转化成绝对路径失败: %s", folder, ec.message()));
  return abs.lexically_normal();
}

}  // namespace

errors::Result<void> Dashboard::Export(const Caller& c, const std::string& id, const std::string& password,
                                       const std::string& requestToken, const ::nb::pkg::ziparc::Sink& out) {
  const MediaSettings conf = d_.Files;
  // everything that can be refused is refused before the first byte
  NB_ASSIGN_OR_RETURN(auto folder, LibraryFolder(conf, c.ProjectID));
  NB_ASSIGN_OR_RETURN(auto record, Get(c, id, requestToken));
  NB_ASSIGN_OR_RETURN(auto text, json::Marshal(record));

  PackageSink sink(out);
  ::nb::pkg::ziparc::Writer zip(sink.Buffered(), password);
  if (auto r = zip.Begin(kRecordEntry); !r) return errors::Err(errors::Errorf("加密导出画面错误: %s", r.error().Error()));
  if (auto r = zip.Write(text); !r) return errors::Err(errors::Errorf("写入导出画面错误: %s", r.error().Error()));
  if (auto r = zip.End(); !r) return errors::Err(errors::Errorf("写入导出画面错误: %s", r.error().Error()));

  std::error_code ec;
  if (fs::is_directory(folder, ec)) {
    NB_TRY(WalkLibrary(conf, folder, "", [&](const fs::path& file, const std::string& rel) -> errors::Result<void> {
      // a library file of the record's name would be read back as the record
      if (rel == kRecordEntry) return {};
      if (text.find(file.filename().string()) == std::string::npos) return {};
      NB_TRY(zip.Begin(rel));
      NB_TRY(CopyInto(zip, file));
      return zip.End();
    }));
  }
  if (auto r = zip.Close(); !r) {
    logger::WithContext(c.Ctx).Errorf("gzip.NewWriter.Close()错误:%s", r.error().Error());
    return errors::Err(r.error());
  }
  return sink.Flush();
}

errors::Result<std::optional<std::string>> Dashboard::unZipThenSave(std::string_view archive,
                                                                    const std::string& password,
                                                                    const std::string& folder) {
  const MediaSettings conf = d_.Files;
  ::nb::pkg::ziparc::UnpackRules rules{
      .limits = d_.Limits,
      // the users' areas are theirs: a package never writes into them
      .admit = [conf](const std::string& name) -> errors::Result<void> {
        if (MediaInUserAreas(conf, name)) return errors::Err(errors::Errorf("压缩包条目[%s]位于用户文件目录", name));
        return {};
      },
      .hold = std::string(kRecordEntry)};
  auto r = ::nb::pkg::ziparc::UnpackBufferWith(archive, folder, password, rules);
  NB_TRY(r);
  return std::move(r->held);
}

errors::Result<entitys::DashboardSchema> Dashboard::install(const Caller& c, const std::string& password,
                                                            std::string_view archive) {
  NB_TRY(MayCreate(c));
  NB_ASSIGN_OR_RETURN(auto folder, LibraryFolder(d_.Files, c.ProjectID));
  auto held = unZipThenSave(archive, password, folder.string());
  if (!held) return errors::Err(PackageUnpackFailed(held.error()));
  if (!*held)
    return errors::Err(errors::Errorf("open %s: no such file or directory", (folder / kRecordEntry).string()));
  std::string text = std::move(**held);
  const std::string placeholder(kProjectPlaceholder);
  for (std::size_t at = 0; (at = text.find(placeholder, at)) != std::string::npos; at += c.ProjectID.size())
    text.replace(at, placeholder.size(), c.ProjectID);
  auto parsed = json::Parse(text);
  NB_TRY(parsed);
  entitys::DashboardSchema doc;
  NB_TRY(doc.UnmarshalJSON(*parsed));
  return doc;
}

errors::Result<entitys::DashboardSchema> Dashboard::OfflineImport(const Caller& c, const std::string& password,
                                                                  std::string_view archive) {
  return install(c, password, archive);
}

errors::Result<entitys::DashboardSchema> Dashboard::OnlineImport(const Caller& c, const std::string& password,
                                                                 const std::string& url) {
  // the check comes before the download: a refused caller fetches nothing
  NB_TRY(MayCreate(c));
  NB_ASSIGN_OR_RETURN(auto body, FetchPackage(c, url, d_.Fetch));
  return install(c, password, body);
}

}  // namespace nb::internal::app::bll
