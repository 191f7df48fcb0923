/*
 * Manages a media library made of a built-in area, a project area and one folder per user inside
 * the project. Requests name files by library paths, which MediaPath turns into disk paths,
 * checking that they stay inside their area; other domains pass served URLs, which urlToDisk
 * resolves against the file-server root. The operations run the guards for protected folders
 * first, then resolve the paths, and only then call the file server. Listings go the other way and
 * build library paths and URLs from disk entries. The settings and collaborators in d_ are shared
 * by the methods, and several changing operations record an entry through writeLog.
 */
#include "internal/app/bll/media/b_media_library.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>

#include "internal/app/bll/logs/b_log_writer.h"
#include "logger/logger.h"
#include "json/text.h"

namespace nb::internal::app::bll {

namespace fsv = nb::pkg::fileserver;
namespace filex = nb::pkg::filex;
using filex::Leaf;

namespace {

// The two shared folders are created in a new project's root, the other two in each new user
// folder. The user ones are also compared by name in the guards against renaming, moving, copying
// and deleting, so a changed text would leave folders already on disk unprotected.
constexpr std::string_view kSharedComponents = "共享自定义组件";
constexpr std::string_view kSharedDrivers = "共享驱动模板";
constexpr std::string_view kUserComponents = "自定义组件";
constexpr std::string_view kUserDrivers = "驱动模板";

// A library path as the guards compare it: cleaned, without leading "/".
std::string cleaned(const std::string& p) {
  std::string c = filex::Join({p});
  while (!c.empty() && c.front() == '/') c.erase(0, 1);
  // A path that cleans to "." means the area root, and the guards see it as an empty string.
  return c == "." ? "" : c;
}

// Tells whether s is one path element that can be joined below a folder without leaving it. NUL is
// refused because C calls would cut the path there.
bool plainElement(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\\') == std::string_view::npos && s.find('\0') == std::string_view::npos;
}

// Formats in the server's local zone with whole seconds.
std::string rfc3339(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char zone[24];
  // The sign is printed apart from the digits, hence labs: an offset of 28800 gives "+08:00", and
  // -12600 gives "-03:30".
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600, (std::labs(off) % 3600) / 60);
  return std::string(buf) + zone;
}

// Without a slash, find returns npos and the whole string is the first element.
std::string firstElement(const std::string& rel) { return rel.substr(0, rel.find('/')); }

// The reason goes to the debug log only; the client gets the same answer for each refused path.
errors::ResponseError outside(std::string_view why) {
  logger::Debugf("媒体库路径被拒绝: %s", why);
  return MediaNoDir();
}

}  // namespace

errors::ResponseError MediaNoDir() { return errors::New400Response(kCodeMediaNoDir, "未找到此目录"); }

// These keys are the JSON shape of a listing entry, so renaming one changes what clients receive.
json::Value ToValue(const MediaLibraryFileInfo& e) {
  return json::Value::Object({{"name", json::Value(e.Name)},
                              {"isDir", json::Value(e.IsDir)},
                              {"path", json::Value(e.Path)},
                              {"filePath", json::Value(e.FilePath)},
                              {"size", json::Value(e.Size)},
                              {"modTime", json::Value(e.ModTime)},
                              {"category", json::Value(e.Category)},
                              {"fileSource", json::Value(e.FileSource)}});
}

json::Value ToValue(const std::vector<MediaLibraryFileInfo>& list) {
  json::Array a;
  for (const auto& e : list) a.push_back(ToValue(e));
  return json::Value::List(std::move(a));
}

// Chooses the category by the text from the last dot on, in lower case: "A.TAR.GZ" is looked up as
// ".gz" and gives "compressed". A name without a dot or with an unlisted ending gives "undefined".
// The listings pass folder names through here too.
std::string fileCategory(std::string_view name) {
  // Built once on the first call; initialisation of a local static is thread-safe, and the table
  // is only read afterwards.
  static const std::map<std::string, std::string, std::less<>> table = [] {
    std::map<std::string, std::string, std::less<>> t;
    const std::vector<std::pair<std::string, std::vector<std::string>>> groups = {
        {"compressed", {".7z", ".bz", ".bz2", ".gz", ".rar", ".tar", ".tgz", ".zip"}},
        {"audio", {".aac", ".ape", ".flac", ".mp3", ".opus", ".wav"}},
        {"video", {".3gp", ".avl", ".flv", ".m4v", ".mov", ".mp4", ".rmvb", ".vob", ".wmv"}},
        {"document", {".csv", ".doc", ".docx", ".pdf", ".ppt", ".pptx", ".txt", ".xls", ".xlsx", ".xlx"}},
        {"img", {".bpm", ".exif", ".gif", ".jpeg", ".jpg", ".pcd", ".png", ".svg", ".webp"}},
        {"font", {".eot", ".fon", ".font", ".otf", ".ttc", ".ttf", ".woff"}},
        {"3d", {".fbx", ".glb", ".gltf", ".mtl", ".obj", ".ply"}},
    };
    for (const auto& [cat, exts] : groups)
      for (const auto& e : exts) t[e] = cat;
    return t;
  }();
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "undefined";
  std::string ext(name.substr(dot));
  // The cast to unsigned char is required because tolower is undefined for negative values, which
  // bytes of UTF-8 names can be.
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = table.find(ext);
  return it == table.end() ? "undefined" : it->second;
}

// Turns a library path into a disk path in two steps: choose the area root and the joined path,
// then let Contained check one against the other. Mapped translates the two area prefixes to their
// real folders, while Literal keeps them as ordinary folder names inside the project. The path
// returned is the one Contained gives back, and callers should use that and not join their own.
errors::Result<std::string> MediaPath(const MediaSettings& conf, const std::string& project, const std::string& user,
                                      const std::string& path, MediaAreas areas, Leaf leaf) {
  const std::string_view prefix = path.starts_with(kMyFilesName)   ? kMyFilesName
                                  : path.starts_with(kBuiltinName) ? kBuiltinName
                                                                   : std::string_view();
  // Only the built-in area lies outside a project, so it is the one case in which the project name
  // is not checked.
  const bool builtin = areas == MediaAreas::Mapped && prefix == kBuiltinName;
  if (!builtin && !plainElement(project)) return errors::Err(outside("项目不是单一目录名"));
  const std::string proot = filex::Join({conf.FileServer, conf.MediaLibraryPath, project});
  // The rest keeps its leading slash, which is why it is appended directly to the mapped folder
  // further down.
  const std::string rest = path.substr(prefix.size());
  std::string root, joined;
  if (prefix.empty()) {
    root = proot;
    joined = filex::Join({proot, path});
  } else if (areas == MediaAreas::Literal) {
    // The root is narrowed to the folder named by the prefix, so a path that starts there may not
    // climb back into the rest of the project.
    root = filex::Join({proot, prefix});
    joined = filex::Join({proot, path});
  } else if (builtin) {
    root = filex::Join({conf.FileServer, conf.SystemDefaultMediaLibrary});
    joined = filex::Join({conf.FileServer, conf.SystemDefaultMediaLibrary + rest});
  } else {
    // The user name becomes a path element below, so it must be checked before the join. With user
    // "u1", a path of kMyFilesName plus "/a.png" becomes <project root>/<UserFilesPath>/u1/a.png.
    if (!plainElement(user)) return errors::Err(outside("用户不是单一目录名"));
    root = filex::Join({proot, conf.UserFilesPath, user});
    joined = filex::Join({proot, conf.UserFilesPath + "/" + user + rest});
  }
  // Containment is tested after joining, because ".." elements in the path only take effect then.
  auto in = filex::Contained(root, joined, path, leaf);
  if (!in) return errors::Err(outside(path));
  // one's own folder is reached only as "我的文件"
  if (root == proot) {
    // The extra 1 skips the slash: with root "/d/lib/p" and result "/d/lib/p/a/b", inner is "a/b".
    // The root itself gives an empty string.
    const std::string inner = in->size() > root.size() ? in->substr(root.size() + 1) : "";
    if (MediaInUserAreas(conf, inner)) return errors::Err(outside(path));
  }
  return *in;
}

// The empty user is harmless, because the user name is read only for Mapped paths.
errors::Result<std::string> MediaProjectPath(const MediaSettings& conf, const std::string& project,
                                             const std::string& rel, Leaf leaf) {
  return MediaPath(conf, project, "", rel, MediaAreas::Literal, leaf);
}

// Compares whole first elements: with UserFilesPath "users", "users/u1/a" is inside and "users2/a"
// is not. An empty setting switches the test off. rel must be relative to the project root.
bool MediaInUserAreas(const MediaSettings& conf, const std::string& rel) {
  return !conf.UserFilesPath.empty() && firstElement(rel) == cleaned(conf.UserFilesPath);
}

// The methods dereference FileServer and Logs without testing them, so a library must not come
// into being without both.
errors::Result<std::shared_ptr<MediaLibrary>> MediaLibrary::New(Deps d) {
  if (!d.FileServer) return errors::Err(errors::Errorf("组件[%s]缺少必需的协作者[%s]", "bll::MediaLibrary", "FileServer"));
  if (!d.Logs) return errors::Err(errors::Errorf("组件[%s]缺少必需的协作者[%s]", "bll::MediaLibrary", "LogWriter"));
  return std::shared_ptr<MediaLibrary>(new MediaLibrary(std::move(d)));
}

// Must join the same parts as proot in MediaPath, because Query and both Delete methods compare
// the two results as strings. The project name is not checked here.
std::string MediaLibrary::projectRoot(const std::string& project) const {
  return filex::Join({d_.Conf.FileServer, d_.Conf.MediaLibraryPath, project});
}
std::string MediaLibrary::userRoot(const std::string& project, const std::string& user) const {
  return filex::Join({projectRoot(project), d_.Conf.UserFilesPath, user});
}
std::string MediaLibrary::builtinRoot() const { return filex::Join({d_.Conf.FileServer, d_.Conf.SystemDefaultMediaLibrary}); }

// Resolves with the area prefixes translated. Callers pass Leaf::Own for an entry they create,
// rename, move or delete, and Leaf::Follow for a folder they list or store into and for a copy's
// source.
errors::Result<std::string> MediaLibrary::convFilePath(const std::string& project, const std::string& user,
                                                       const std::string& path, Leaf leaf) const {
  logger::Debugf("[%s][%s]转换文件路径:%s", project, user, path);
  NB_ASSIGN_OR_RETURN(auto in, MediaPath(d_.Conf, project, user, path, MediaAreas::Mapped, leaf));
  logger::Debugf("[%s][%s]转换文件路径结果:%s", project, user, in);
  return in;
}

errors::Result<void> MediaLibrary::cannotModDefaultFiles(const std::vector<std::string>& paths) const {
  for (const auto& p : paths) {
    logger::Debugf("检查内置资源路径:%s", p);
    // The path is cleaned before the prefix test, so a leading slash does not hide the built-in
    // name. With SystemDefaultMediaLibraryMod set, the guard lets everything pass.
    if (!d_.Conf.SystemDefaultMediaLibraryMod && cleaned(p).starts_with(kBuiltinName))
      return errors::Err(errors::New400Response(kCodeMediaBuiltin, "不支持修改内置资源"));
  }
  return {};
}

// Protects exactly three folders: the user's own root and the two default folders in it. Files and
// folders further down do not match and stay changeable.
errors::Result<void> MediaLibrary::cannotModUserFiles(const std::string& path) const {
  logger::Debugf("检查用户默认文件夹路径:%s", path);
  const std::string c = cleaned(path);
  const std::string my(kMyFilesName);
  if (c == my || c == my + "/" + std::string(kUserComponents) || c == my + "/" + std::string(kUserDrivers))
    return errors::Err(errors::New400Response(kCodeMediaUserFolder, "不支持修改用户默认文件夹"));
  return {};
}

// Decoding comes before the containment check, so ".." written in percent form is judged as the
// ".." it stands for.
errors::Result<std::string> MediaLibrary::urlToDisk(const std::string& urlIn, Leaf leaf) const {
  auto url = filex::PercentDecode(urlIn);
  if (!url) return errors::Err(outside(urlIn));
  std::string disk = *url;
  // Swaps the URL prefix for the file-server root: with root "/data", "/core/fileServer/p/a.png"
  // becomes "/data/p/a.png". Text without the prefix is taken as a disk path and must pass the
  // same containment check.
  if (auto at = disk.find(kFileServerPrefix); at != std::string::npos)
    disk = disk.substr(0, at) + d_.Conf.FileServer + disk.substr(at + kFileServerPrefix.size());
  auto in = filex::Contained(d_.Conf.FileServer, disk, *url, leaf);
  if (!in) return errors::Err(outside(urlIn));
  return *in;
}

// Creates the user's folder with its two default folders on first use. Once the root exists it
// returns at once, so a default folder that is missing later is not made again. The project name
// must have been checked by the caller.
errors::Result<void> MediaLibrary::ensureUserFolder(const std::string& project, const std::string& user) {
  if (!plainElement(user)) return errors::Err(MediaNoDir());
  const std::string root = userRoot(project, user);
  if (d_.FileServer->FileExist(root)) return {};
  if (!d_.FileServer->MkDir(root)) return errors::Err(errors::New("创建用户文件夹错误"));
  if (!d_.FileServer->MkDir(filex::Join({root, kUserComponents}))) return errors::Err(errors::New("创建用户文件夹自定义组件错误"));
  if (!d_.FileServer->MkDir(filex::Join({root, kUserDrivers}))) return errors::Err(errors::New("创建用户文件夹驱动模板错误"));
  return {};
}

// URLs are built from cleaned disk paths below the file-server root.
static std::string UrlOf(const std::string& fileServer, const std::string& disk) {
  // Both sides need the same cleaned spelling, because the root is cut off by length alone: root
  // "/data" and disk "/data/p/a.png" leave "/p/a.png". The root itself gives the bare prefix.
  const std::string root = filex::Join({fileServer});
  std::string rel = disk.size() > root.size() ? disk.substr(root.size()) : "";
  return filex::Join({kFileServerPrefix, rel});
}

// Lists one folder, without descending. The root listing is put together from entries for the
// built-in area and the user's own folder, followed by the project's real content; it also creates
// missing project and user folders. Any other catalog is sent to one of three areas by its prefix.
errors::Result<std::vector<MediaLibraryFileInfo>> MediaLibrary::Query(const logger::Context& ctx,
                                                                      const std::string& project,
                                                                      const std::string& user,
                                                                      const std::string& catalog) {
  logger::WithContext(ctx).Debugf("未配置储存类型, 默认使用本地文件储存");
  if (project.empty()) return errors::Err(errors::New400Response(kCodeMediaProject, "项目ID为空"));
  if (!plainElement(project)) return errors::Err(MediaNoDir());
  const std::string proot = projectRoot(project);
  if (proot.empty() || proot == ".") return errors::Err(errors::New400Response(kCodeMediaStorage, "未配置本地储存路径"));
  std::vector<MediaLibraryFileInfo> out;
  const bool atRoot = catalog.empty() || catalog == "/";
  auto entry = [&](const fsv::FileInfo& i, const std::string& disk, std::string source, std::string category) {
    MediaLibraryFileInfo e;
    e.Name = i.Name();
    e.IsDir = i.IsDir();
    // Built on the catalog as requested, so a client can send Path back as the next catalog or as
    // the path of an operation.
    e.Path = filex::Join({catalog, i.Name()});
    e.FilePath = UrlOf(d_.Conf.FileServer, filex::Join({disk, i.Name()}));
    e.Size = i.Size();
    e.ModTime = rfc3339(i.ModTime());
    e.Category = std::move(category);
    e.FileSource = std::move(source);
    return e;
  };
  if (atRoot) {
    const std::string builtin = builtinRoot();
    // A missing built-in folder is no error at the root; its entry is just left out.
    if (d_.FileServer->FileExist(builtin) && d_.FileServer->IsDir(builtin)) {
      auto info = d_.FileServer->Info(builtin);
      if (!info) return errors::Err(errors::New400Response(kCodeMediaStorage, "未配置本地储存路径"));
      // Name and Path are the fixed area name, not the folder's name on disk, because MediaPath
      // recognises the area by that name. Only the URL shows the real location.
      out.push_back({std::string(kBuiltinName), true, std::string(kBuiltinName), UrlOf(d_.Conf.FileServer, builtin),
                     info->Size(), rfc3339(info->ModTime()), "undefined", "systemDefault"});
    }
    // This test has to run before ensureUserFolder, which creates a folder below proot; afterwards
    // proot would exist and the shared folders would not be made. For the same reason, they are
    // not made again in an existing project.
    if (!d_.FileServer->FileExist(proot)) {
      const std::string shared = filex::Join({proot, kSharedComponents});
      logger::WithContext(ctx).Warnf("创建项目(%s)共享自定义组件目录(%s)", project, shared);
      NB_TRY(d_.FileServer->MkDir(shared));
      const std::string drivers = filex::Join({proot, kSharedDrivers});
      logger::WithContext(ctx).Warnf("创建项目(%s)共享驱动模板(%s)", project, drivers);
      NB_TRY(d_.FileServer->MkDir(drivers));
    }
    NB_TRY(ensureUserFolder(project, user));
    const std::string mine = userRoot(project, user);
    if (d_.FileServer->IsDir(mine)) {
      auto info = d_.FileServer->Info(mine);
      if (!info) return errors::Err(errors::New400Response(kCodeMediaStorage, "未配置本地储存路径"));
      out.push_back({std::string(kMyFilesName), true, std::string(kMyFilesName), UrlOf(d_.Conf.FileServer, mine),
                     info->Size(), rfc3339(info->ModTime()), "undefined", "systemDefault"});
    }
  }
  if (!atRoot && catalog.starts_with(kBuiltinName)) {
    // Checked before resolving, so that a server without a built-in area answers with the usual
    // missing-folder error.
    if (!d_.FileServer->FileExist(builtinRoot())) return errors::Err(MediaNoDir());
    NB_ASSIGN_OR_RETURN(auto folder, convFilePath(project, user, catalog, Leaf::Follow));
    NB_ASSIGN_OR_RETURN(auto items, d_.FileServer->ReadDir(folder));
    for (const auto& i : items) {
      if (i.Name() == d_.Conf.UserFilesPath) continue;
      out.push_back(entry(i, folder, "systemDefault", fileCategory(i.Name())));
    }
    return out;
  }
  if (!atRoot && catalog.starts_with(kMyFilesName)) {
    NB_ASSIGN_OR_RETURN(auto folder, convFilePath(project, user, catalog, Leaf::Follow));
    if (!d_.FileServer->FileExist(folder)) return errors::Err(MediaNoDir());
    NB_ASSIGN_OR_RETURN(auto items, d_.FileServer->ReadDir(folder));
    // Entries inside the user's folder carry "userFile", whereas the folder's own entry at the
    // root carries "systemDefault".
    for (const auto& i : items) out.push_back(entry(i, folder, "userFile", fileCategory(i.Name())));
    return out;
  }
  // Both spellings of the root, "" and "/", are resolved as the empty path, which gives the
  // project root.
  NB_ASSIGN_OR_RETURN(auto folder, convFilePath(project, user, atRoot ? "" : catalog, Leaf::Follow));
  if (!d_.FileServer->FileExist(folder)) return errors::Err(MediaNoDir());
  if (!d_.FileServer->IsDir(folder)) return errors::Err(errors::New400Response(kCodeMediaNotDir, "路径非文件夹"));
  NB_ASSIGN_OR_RETURN(auto items, d_.FileServer->ReadDir(folder));
  for (const auto& i : items) {
    // The folder that holds all users' areas is hidden, but only directly in the project root; a
    // deeper folder of the same name is shown.
    if (folder == proot && i.Name() == d_.Conf.UserFilesPath) continue;
    out.push_back(entry(i, folder, "", fileCategory(i.Name())));
  }
  return out;
}

// The fixed part of one recursive walk: it is passed down unchanged, while the relative path q
// grows.
struct MediaLibrary::Walk {
  std::string root;        // the disk folder walked
  std::string pathPrefix;  // the library path of root
  std::string source;
  bool byName = true;      // category by the name, else "undefined"
  std::string hidden;      // a top folder whose contents are not listed
};

errors::Result<void> MediaLibrary::walk(const Walk& w, const std::string& q, std::vector<MediaLibraryFileInfo>& out) {
  const std::string folder = filex::Join({w.root, q});
  NB_ASSIGN_OR_RETURN(auto items, d_.FileServer->ReadDir(folder));
  for (const auto& i : items) {
    MediaLibraryFileInfo e;
    e.Name = i.Name();
    e.IsDir = i.IsDir();
    e.Path = filex::Join({w.pathPrefix, q, i.Name()});
    e.FilePath = UrlOf(d_.Conf.FileServer, filex::Join({folder, i.Name()}));
    e.Size = i.Size();
    e.ModTime = rfc3339(i.ModTime());
    e.Category = w.byName ? fileCategory(i.Name()) : "undefined";
    e.FileSource = w.source;
    out.push_back(std::move(e));
    // Examples: q "a" and name "b" give "a/b". The hidden name is tested only while q is empty, so
    // it affects the top level alone, and the hidden folder itself has already been listed above.
    const std::string sub = filex::Join({q, i.Name()});
    // links are reported, never walked into (ReadDir does not follow them)
    if (i.IsDir() && !(q.empty() && !w.hidden.empty() && i.Name() == w.hidden)) NB_TRY(walk(w, sub == "." ? "" : sub, out));
  }
  return {};
}

// Collects the three areas in the order built-in, own, project. Any failing walk drops the whole
// result.
errors::Result<std::vector<MediaLibraryFileInfo>> MediaLibrary::walkAll(const std::string& project,
                                                                        const std::string& user) {
  if (project.empty()) return errors::Err(errors::New400Response(kCodeMediaProject, "项目ID为空"));
  if (!plainElement(project)) return errors::Err(MediaNoDir());
  std::vector<MediaLibraryFileInfo> out;
  if (d_.FileServer->IsDir(builtinRoot()))
    NB_TRY(walk({builtinRoot(), std::string(kBuiltinName), "systemDefault", true, ""}, "", out));
  // Comes before the next two walks because both read folders that this call makes exist: the
  // user's own, and the project root above it.
  NB_TRY(ensureUserFolder(project, user));
  NB_TRY(walk({userRoot(project, user), std::string(kMyFilesName), "systemDefault", false, ""}, "", out));
  // The user areas' content is kept out here; otherwise other users' files would be listed and the
  // caller's own would appear twice.
  NB_TRY(walk({projectRoot(project), "", "", true, d_.Conf.UserFilesPath}, "", out));
  return out;
}

errors::Result<std::vector<MediaLibraryFileInfo>> MediaLibrary::FindByName(const logger::Context& ctx,
                                                                           const std::string& project,
                                                                           const std::string& user,
                                                                           const std::string& name) {
  logger::WithContext(ctx).Debugf("未配置储存类型, 默认使用本地文件储存");
  NB_ASSIGN_OR_RETURN(auto all, walkAll(project, user));
  // A case-sensitive substring match that keeps folders as well as files. An empty name matches
  // everything.
  std::erase_if(all, [&](const MediaLibraryFileInfo& e) { return e.Name.find(name) == std::string::npos; });
  return all;
}

errors::Result<std::vector<MediaLibraryFileInfo>> MediaLibrary::QueryAllFile(const logger::Context&,
                                                                             const std::string& project,
                                                                             const std::string& user,
                                                                             const std::string& category) {
  NB_ASSIGN_OR_RETURN(auto all, walkAll(project, user));
  // An empty category means no filter; otherwise the text must match one of fileCategory's results
  // exactly.
  std::erase_if(all, [&](const MediaLibraryFileInfo& e) { return e.IsDir || (!category.empty() && e.Category != category); });
  return all;
}

namespace {

// Builds the folder tree below disk, with path as the library path of that folder. Files are
// skipped.
errors::Result<json::Array> DirTree(fsv::FileServer& files, const std::string& disk, const std::string& path,
                                    const std::string& hidden) {
  NB_ASSIGN_OR_RETURN(auto items, files.ReadDir(disk));
  json::Array out;
  for (const auto& i : items) {
    if (!i.IsDir() || (!hidden.empty() && i.Name() == hidden)) continue;
    const std::string p = filex::Join({path, i.Name()});
    // The recursion passes an empty hidden name, so the exclusion applies to the first level only.
    NB_ASSIGN_OR_RETURN(auto child, DirTree(files, filex::Join({disk, i.Name()}), p, ""));
    json::Map node{{"name", json::Value(i.Name())}, {"path", json::Value(p)}};
    // A folder without subfolders gets no "child" key at all.
    if (!child.empty()) node["child"] = json::Value::List(std::move(child));
    out.push_back(json::Value::Object(std::move(node)));
  }
  return out;
}

}  // namespace

errors::Result<json::Value> MediaLibrary::QueryAllDir(const logger::Context&, const std::string& project,
                                                      const std::string& user) {
  if (project.empty()) return errors::Err(errors::New400Response(kCodeMediaProject, "项目ID为空"));
  if (!plainElement(project) || !plainElement(user)) return errors::Err(MediaNoDir());
  // Reads the user's folder without creating it first, unlike Query and walkAll. An error from the
  // read ends the call.
  NB_ASSIGN_OR_RETURN(auto mine, DirTree(*d_.FileServer, userRoot(project, user), std::string(kMyFilesName), ""));
  json::Map top{{"name", json::Value(std::string(kMyFilesName))}, {"path", json::Value(std::string(kMyFilesName))}};
  if (!mine.empty()) top["child"] = json::Value::List(std::move(mine));
  json::Array out{json::Value::Object(std::move(top))};
  // The project's top folders are placed beside the user's node, not below it, so their paths
  // carry no prefix.
  NB_ASSIGN_OR_RETURN(auto rest, DirTree(*d_.FileServer, projectRoot(project), "", cleaned(d_.Conf.UserFilesPath)));
  for (auto& n : rest) out.push_back(std::move(n));
  return json::Value::List(std::move(out));
}

// A failure to store the entry is only reported in the program log; the method returns nothing, so
// the outcome of the logged operation does not change.
void MediaLibrary::writeLog(const Caller& c, std::string_view type, const std::string& diff) {
  service::entitys::LogSchema log;
  log.RemoteAddr = c.RemoteAddr;
  log.Type = log.Message = std::string(type);
  log.User = std::make_shared<service::entitys::UserSchema>();
  log.User->ID = c.UserID;
  log.Diff = diff;
  if (auto r = d_.Logs->Store(c.Ctx, c.ProjectID, log); !r)
    logger::WithContext(c.Ctx).Errorf("项目[%s]保存操作日志失败:%s", c.ProjectID, r.error().Error());
}

errors::Result<std::string> MediaLibrary::Upload(const Caller& c, const std::string& catalog, const std::string& action,
                                                 const std::string& fileName, std::string content) {
  NB_TRY(cannotModDefaultFiles({catalog}));
  NB_ASSIGN_OR_RETURN(auto folder, convFilePath(c.ProjectID, c.UserID, catalog, Leaf::Follow));
  // Checked before the name is appended to the catalog, so the upload lands directly in the
  // resolved folder.
  if (!plainElement(fileName)) return errors::Err(MediaNoDir());
  // Only the check matters here and the resolved path is dropped. It catches names that the folder
  // check cannot see, such as a file called like UserFilesPath uploaded to the project root.
  NB_TRY(convFilePath(c.ProjectID, c.UserID, catalog + "/" + fileName, Leaf::Own));
  auto file = fsv::FromBytes(std::move(content));
  auto stored = d_.FileServer->UploadFixed(folder, fileName, action, *file);
  if (!stored) {
    writeLog(c, "媒体库上传文件", errors::Sprintf("文件上传到媒体库失败:%s", stored.error().Error()));
    return errors::Err(errors::Wrap400Response(stored.error(), kCodeMediaUpload, "%s", stored.error().Error()));
  }
  writeLog(c, "媒体库上传文件", errors::Sprintf("上传(%s)到媒体库(%s)", fileName, catalog.empty() ? "所有文件" : catalog));
  // Uses the name returned by the file server and not the requested one, so the URL matches what
  // was stored.
  return UrlOf(d_.Conf.FileServer, filex::Join({folder, *stored}));
}

errors::Result<void> MediaLibrary::MkDir(const Caller& c, const std::string& catalogIn, const std::string& dirNameIn) {
  // The destructor writes the log entry on each way out of the method, refusals included. It holds
  // a reference to the caller and so must not outlive this call.
  struct Logged {
    MediaLibrary* self;
    const Caller& c;
    std::string diff;
    ~Logged() { self->writeLog(c, "媒体库新建目录", diff); }
  } logged{this, c, errors::Sprintf("创建文件夹%s", dirNameIn)};
  if (dirNameIn.empty()) return errors::Err(errors::New400Response(kCodeMediaDirName, "要创建的目录名为空"));
  if (catalogIn.empty() && dirNameIn == kBuiltinName)
    return errors::Err(errors::New400Response(kCodeMediaRootBuiltin, "根目录中不能新建名为内置资源的文件夹"));
  const std::string catalog = nb::text::Trim(catalogIn), dirName = nb::text::Trim(dirNameIn);
  NB_TRY(cannotModDefaultFiles({catalog}));
  // Only the backslash is refused; a slash is allowed, so "a/b" names a nested folder.
  if (dirName.find('\\') != std::string::npos) return errors::Err(MediaNoDir());
  NB_ASSIGN_OR_RETURN(auto path, convFilePath(c.ProjectID, c.UserID, catalog + "/" + dirName, Leaf::Own));
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    // Compares the last element with the name as given. An existing folder "b" asked for as "b" is
    // an error, but asked for as "a/b" it differs, and the call succeeds without creating
    // anything.
    if (path.substr(path.rfind('/') + 1) == dirName)
      return errors::Err(errors::New400Response(kCodeMediaExists, "已存在相同名称的文件或目录"));
    return {};
  } else if (errno != ENOENT) {
    // errno still comes from the lstat above. Only ENOENT goes on to create the folder, so an
    // unreadable parent is reported and not taken as free.
    auto e = errors::New(std::strerror(errno));
    return errors::Err(errors::Wrap400Response(e, kCodeMediaLookup, "%s", e.Error()));
  }
  NB_TRY(d_.FileServer->MkDir(path));
  return {};
}

errors::Result<void> MediaLibrary::RenameFile(const Caller& c, const std::string& oldPath, const std::string& newPath) {
  // Both paths are guarded, because a rename could take a file out of the built-in area or put one
  // into it. Only the old path is tested against the user's default folders.
  NB_TRY(cannotModDefaultFiles({oldPath, newPath}));
  NB_TRY(cannotModUserFiles(oldPath));
  NB_ASSIGN_OR_RETURN(auto from, convFilePath(c.ProjectID, c.UserID, oldPath, Leaf::Own));
  NB_ASSIGN_OR_RETURN(auto to, convFilePath(c.ProjectID, c.UserID, newPath, Leaf::Own));
  return d_.FileServer->RenameFile(from, to);
}

errors::Result<void> MediaLibrary::MoveFile(const Caller& c, const std::string& oldPath, const std::string& newPath) {
  const std::string diff = errors::Sprintf("移动文件(%s)到(%s)", oldPath, newPath.empty() ? std::string(kMyFilesName) : newPath);
  // The steps run in a lambda so that their early returns end up in r, and the log entry below is
  // written for failures as well as successes.
  auto r = [&]() -> errors::Result<void> {
    NB_TRY(cannotModDefaultFiles({oldPath, newPath}));
    // Takes effect when the settings allow changes to built-in files; otherwise the guard before
    // it has already refused this path.
    if (oldPath == kBuiltinName) return errors::Err(errors::New400Response(kCodeMediaWholeBuiltin, "不支持整体复制内置资源"));
    NB_TRY(cannotModUserFiles(oldPath));
    NB_ASSIGN_OR_RETURN(auto from, convFilePath(c.ProjectID, c.UserID, oldPath, Leaf::Own));
    NB_ASSIGN_OR_RETURN(auto to, convFilePath(c.ProjectID, c.UserID, newPath, Leaf::Own));
    return d_.FileServer->MoveFile(from, to);
  }();
  writeLog(c, "媒体库移动文件", diff);
  return r;
}

errors::Result<void> MediaLibrary::CopyFile(const Caller& c, const std::string& oldPath, const std::string& newPath) {
  NB_TRY(cannotModDefaultFiles({oldPath, newPath}));
  if (oldPath == kBuiltinName) return errors::Err(errors::New400Response(kCodeMediaWholeBuiltin, "不支持整体复制内置资源"));
  NB_TRY(cannotModUserFiles(oldPath));
  // Both ends use Leaf::Follow, unlike a move, which works on the entry itself.
  NB_ASSIGN_OR_RETURN(auto from, convFilePath(c.ProjectID, c.UserID, oldPath, Leaf::Follow));
  NB_ASSIGN_OR_RETURN(auto to, convFilePath(c.ProjectID, c.UserID, newPath, Leaf::Follow));
  // The file server returns the name of the copy, and the log entry below uses it. That entry is
  // written only after success.
  NB_ASSIGN_OR_RETURN(auto name, d_.FileServer->CopyFile(from, to));
  writeLog(c, "媒体库复制文件",
           errors::Sprintf("复制文件(%s)到(%s)", oldPath, newPath.empty() ? std::string(kMyFilesName) : filex::Join({newPath, name})));
  return {};
}

// Runs the guards on the cleaned path and then deletes for good, but only when completeDelete is
// set.
errors::Result<void> MediaLibrary::Delete(const Caller& c, const std::string& path, bool completeDelete) {
  const std::string p = cleaned(path);
  const std::string my(kMyFilesName);
  if (!d_.Conf.SystemDefaultMediaLibraryMod && p.starts_with(kBuiltinName))
    return errors::Err(errors::New400Response(kCodeMediaUserFolder, "不能删除内置资源文件"));
  if (p == my || p == my + "/" + std::string(kUserComponents) || p == my + "/" + std::string(kUserDrivers))
    return errors::Err(errors::New400Response(kCodeMediaUserFolder, "不能删除用户默认文件夹"));
  // Without completeDelete the call succeeds after the guards and leaves the disk untouched.
  if (!completeDelete) return {};
  auto whole = [&] {
    logger::WithContext(c.Ctx).Errorf("禁止彻底删除项目全部文件");
    return errors::Err(errors::New400Response(kCodeMediaWholeProject, "禁止彻底删除项目全部文件,请检查删除路径"));
  };
  if (path.empty()) return whole();
  logger::WithContext(c.Ctx).Warnf("彻底删除文件path:%s", path);
  NB_ASSIGN_OR_RETURN(auto disk, convFilePath(c.ProjectID, c.UserID, path, Leaf::Own));
  // Compares resolved paths, because the empty-path test does not see spellings such as "/" that
  // also lead to a root. Without this, one request could remove a whole area.
  if (disk == projectRoot(c.ProjectID) || disk == builtinRoot()) return whole();
  logger::WithContext(c.Ctx).Warnf("彻底删除文件:%s", disk);
  NB_TRY(d_.FileServer->DeleteFile(disk));
  writeLog(c, "媒体库删除文件", errors::Sprintf("彻底删除文件(%s)", path));
  return {};
}

// Deletes one regular file for callers that have no Caller object. The path is taken literally
// inside the project, so the built-in area cannot be reached, and MediaPath refuses the user
// areas.
errors::Result<void> MediaLibrary::Delete(const logger::Context& ctx, std::string_view project,
                                          const std::string& userId, const std::string& remoteAddr,
                                          const std::string& path) {
  const std::string proj(project);
  auto in = MediaPath(d_.Conf, proj, userId, path, MediaAreas::Literal, Leaf::Own);
  if (!in || *in == projectRoot(proj)) return errors::Err(MediaNoDir());
  struct stat st {};
  // lstat does not follow links, so a symbolic link fails the regular-file test just as a folder
  // does.
  if (::lstat(in->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return errors::Err(errors::Errorf("不是媒体库中的文件:%s", path));
  NB_TRY(d_.FileServer->DeleteFile(*in));
  // Assembled only for writeLog, which takes the user, project and address from a Caller.
  Caller c;
  c.Ctx = ctx;
  c.ProjectID = proj;
  c.UserID = userId;
  c.RemoteAddr = remoteAddr;
  writeLog(c, "媒体库删除文件", errors::Sprintf("彻底删除文件(%s)", path));
  return {};
}

errors::Result<void> MediaLibrary::UploadCompressFile(const Caller& c, const std::string& catalog,
                                                      const std::string& fileName, std::string_view content) {
  constexpr std::string_view kType = "媒体库上传压缩文件";
  if (catalog.empty()) {
    writeLog(c, kType, "压缩文件上传到媒体库失败:目录名为空");
    return errors::Err(errors::New400Response(kCodeMediaDirName, "目录名为空"));
  }
  // taken literally in the project area: no area prefix is translated
  NB_ASSIGN_OR_RETURN(auto dest, MediaPath(d_.Conf, c.ProjectID, c.UserID, catalog, MediaAreas::Literal, Leaf::Follow));
  auto r = d_.FileServer->UploadCompressFile(dest, fileName, content, static_cast<std::int64_t>(content.size()));
  // Only failures are logged here; a successful upload leaves no entry from this method.
  if (!r) writeLog(c, kType, r.error().Error());
  return r;
}

// Unpacks the archive at path into a new folder beside it, named after the archive without its
// ending. As in MkDir, the local object's destructor logs each outcome.
errors::Result<void> MediaLibrary::CompressFile(const Caller& c, const std::string& path) {
  struct Logged {
    MediaLibrary* self;
    const Caller& c;
    std::string diff;
    ~Logged() { self->writeLog(c, "媒体库解压文件", diff); }
  } logged{this, c, errors::Sprintf("解压(%s)", path)};
  const std::string& literal = path;
  NB_ASSIGN_OR_RETURN(auto archive, MediaPath(d_.Conf, c.ProjectID, c.UserID, literal, MediaAreas::Literal, Leaf::Follow));
  struct stat st {};
  if (::stat(archive.c_str(), &st) != 0) {
    if (errno == ENOENT) return errors::Err(errors::New400Response(kCodeMediaArchiveMissing, "文件不存在"));
    return errors::Err(errors::New(std::strerror(errno)));
  }
  std::string ending;
  const std::string kind = fsv::ArchiveKind(path, &ending);
  // A known archive loses its ending: "a/b.zip" with ending ".zip" gives "a/b". For an unknown
  // kind this is the parent folder, or "" when there is no slash.
  std::string folderRel = kind.empty() ? literal.substr(0, literal.find_last_of('/') == std::string::npos ? 0 : literal.find_last_of('/'))
                                       : literal.substr(0, literal.size() - ending.size());
  NB_ASSIGN_OR_RETURN(auto folder, MediaPath(d_.Conf, c.ProjectID, c.UserID, folderRel, MediaAreas::Literal, Leaf::Own));
  struct stat fs {};
  // An unknown kind gets the same error as an existing target. The order also matters for the next
  // line: passing this test means lstat ran and failed, so errno is its own.
  if (kind.empty() || ::lstat(folder.c_str(), &fs) == 0)
    return errors::Err(errors::New400Response(kCodeMediaUnpackExists, "解压到当前目录失败:已存在同名文件夹"));
  if (errno != ENOENT) return errors::Err(errors::New(std::strerror(errno)));
  // A folder can carry an archive's name too, and only a regular file may be mapped.
  if (!S_ISREG(st.st_mode)) return errors::Err(errors::New400Response(kCodeMediaArchiveMissing, "文件不存在"));
  int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::Err(errors::New(std::strerror(errno)));
  // mapped, not read: the archive is paged in as the walk reads it
  void* map = st.st_size > 0 ? ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
  // The mapping stays valid after the descriptor is closed, so a close error is only logged.
  if (::close(fd) != 0) logger::WithContext(c.Ctx).Errorf("关闭文件错误: %s", std::strerror(errno));
  // MAP_FAILED is not a null pointer. A null map means an empty file, for which mmap is skipped
  // because it rejects length 0; the view below is then empty.
  if (map == MAP_FAILED) return errors::Err(errors::New(std::strerror(errno)));
  std::string_view bytes(static_cast<const char*>(map), map ? static_cast<std::size_t>(st.st_size) : 0);
  std::vector<std::string> lines;
  auto r = fsv::Unpack(bytes, path, folder,
                       fsv::UnpackRules{.keepExisting = true, .zipMakesParents = true, .zipCreateFailed = "创建 %s 文件错误, %s"},
                       d_.Limits, lines);
  // Unmapped before r is examined, so a failed unpack releases the mapping too. bytes must not be
  // used from here on.
  if (map) ::munmap(map, static_cast<std::size_t>(st.st_size));
  NB_TRY(r);
  // Messages collected in lines make the call fail even when Unpack itself succeeded. They are
  // joined with newlines into one error text; no messages means success.
  if (lines.empty()) return {};
  std::string text;
  for (const auto& l : lines) text += (text.empty() ? "" : "\n") + l;
  return errors::Err(errors::New(text));
}

// A served URL already holds the full path below the file-server root, so no project or user is
// needed to resolve it.
errors::Result<std::unique_ptr<fsv::File>> MediaLibrary::GetFile(const std::string& url) {
  NB_ASSIGN_OR_RETURN(auto disk, urlToDisk(url, Leaf::Follow));
  return d_.FileServer->GetFile(disk);
}

errors::Result<std::string> MediaLibrary::copyFile(const std::string& project, const std::string& user,
                                                   const std::string& url, const std::string& folder) {
  // Only the destination is guarded, so a built-in file may be the source here, unlike in
  // CopyFile.
  NB_TRY(cannotModDefaultFiles({folder}));
  NB_ASSIGN_OR_RETURN(auto src, urlToDisk(url, Leaf::Follow));
  NB_ASSIGN_OR_RETURN(auto dest, convFilePath(project, user, folder, Leaf::Follow));
  // a component's folder is made by its first file
  NB_TRY(d_.FileServer->MkDir(dest));
  return d_.FileServer->CopyFile(src, dest);
}

errors::Result<std::string> MediaLibrary::saveFile(const std::string& project, const std::string& user,
                                                   const std::string& folder, const std::string& name,
                                                   fsv::File& content) {
  NB_TRY(cannotModDefaultFiles({folder}));
  NB_ASSIGN_OR_RETURN(auto dest, convFilePath(project, user, folder, Leaf::Follow));
  // The name is joined to dest by the file server without another path check here, so it has to be
  // a single element.
  if (!plainElement(name)) return errors::Err(MediaNoDir());
  // Passes the fixed action "cover", where Upload passes on the action chosen by its caller. The
  // destination folder is not created here, unlike in copyFile.
  return d_.FileServer->UploadFixed(dest, name, "cover", content);
}

}  // namespace nb::internal::app::bll
