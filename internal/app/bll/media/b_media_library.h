#pragma once
// The media library of a project: three areas of one file-server root (the
// built-in area shared by all, each user's own files, the project's
// library), their listings and file operations, archives, and the
// operation logs they leave. Every client path is mapped by one function
// that keeps it inside the area it names.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "internal/app/bll/media/b_media_files.h"
#include "internal/app/bll/rows/b_row_writes.h"
#include "internal/app/bll/caller.h"
#include "json/value.h"
#include "pkg/fileserver/fileserver.h"
#include "pkg/filex/filex.h"
#include "pkg/ziparc/ziparc.h"

namespace nb::internal::app::bll {

class LogWriter;

inline constexpr std::string_view kBuiltinName = "内置资源";
inline constexpr std::string_view kMyFilesName = "我的文件";
inline constexpr std::string_view kFileServerPrefix = "/core/fileServer";

inline constexpr std::int64_t kCodeMediaUpload = 120100001;
inline constexpr std::int64_t kCodeMediaDirName = 120100004;
inline constexpr std::int64_t kCodeMediaArchiveMissing = 120100007;
inline constexpr std::int64_t kCodeMediaUnpackExists = 120100008;
inline constexpr std::int64_t kCodeMediaBuiltin = 120100009;
inline constexpr std::int64_t kCodeMediaRootBuiltin = 120100010;
inline constexpr std::int64_t kCodeMediaLookup = 120100011;
inline constexpr std::int64_t kCodeMediaExists = 120100012;
inline constexpr std::int64_t kCodeMediaWholeBuiltin = 120100015;
inline constexpr std::int64_t kCodeMediaProject = 120100017;
inline constexpr std::int64_t kCodeMediaStorage = 120100018;
inline constexpr std::int64_t kCodeMediaWalk = 120100019;
inline constexpr std::int64_t kCodeMediaNoDir = 120100021;
inline constexpr std::int64_t kCodeMediaNotDir = 120100022;
inline constexpr std::int64_t kCodeMediaUserFolder = 120100023;
inline constexpr std::int64_t kCodeMediaWholeProject = 120100024;

// "未找到此目录": a path outside its area.
errors::ResponseError MediaNoDir();

// The core settings the library reads.
struct MediaSettings {
  std::string FileServer;                 // root of everything under "/core/fileServer"
  std::string MediaLibraryPath;           // folder of the project libraries
  std::string SystemDefaultMediaLibrary;  // folder of the built-in area
  bool SystemDefaultMediaLibraryMod = false;
  std::string UserFilesPath;              // folder of the users' areas in a project library
};

// How a route reads the first element of a library path: as the area it
// names (listings, uploads, folder and file operations), or literally, as a
// folder of that name in the project library (archives, chunked uploads).
enum class MediaAreas { Mapped, Literal };

// The one mapping of a client's library path to its disk path, for every
// media route. The path's prefix ("内置资源", "我的文件", or none) selects a
// root: with Mapped the built-in area, the caller's own folder or the
// project library; with Literal the project library's folder of that name,
// or the library itself. The joined, cleaned path must stay at or below
// that root (links resolved as filex::Contained does), the project and user
// must be single folder names, and the users' folders are reached only as
// one's own "我的文件". Anything else is MediaNoDir, before the disk is touched.
errors::Result<std::string> MediaPath(const MediaSettings& conf, const std::string& project, const std::string& user,
                                      const std::string& path, MediaAreas areas, ::nb::pkg::filex::Leaf leaf);

// MediaPath of a literal path of the project library.
errors::Result<std::string> MediaProjectPath(const MediaSettings& conf, const std::string& project,
                                             const std::string& rel, ::nb::pkg::filex::Leaf leaf);

// True when rel, a cleaned path inside a project library, lies in the
// users' areas (its first element is UserFilesPath).
bool MediaInUserAreas(const MediaSettings& conf, const std::string& rel);

class MediaLibraryRecycled;

// The category of a name by its extension: "compressed", "audio", "video",
// "document", "img", "font", "3d" or "undefined".
std::string fileCategory(std::string_view name);

class MediaLibrary final : public RowFiles, public MediaFiles {
 public:
  struct Deps {
    std::shared_ptr<::nb::pkg::fileserver::FileServer> FileServer;
    std::shared_ptr<LogWriter> Logs;
    MediaSettings Conf;
    ::nb::pkg::ziparc::Limits Limits;  // the bounds of every unpack
    std::shared_ptr<MediaLibraryRecycled> Recycled;  // optional: without it chunked uploads are refused
  };
  // Refuses without the file server or the log writer.
  static errors::Result<std::shared_ptr<MediaLibrary>> New(Deps d);

  // Path mapping: the disk path of a library path, refused (MediaNoDir)
  // when it leaves the area its first element names.
  errors::Result<std::string> convFilePath(const std::string& project, const std::string& user,
                                           const std::string& path, ::nb::pkg::filex::Leaf leaf) const;
  errors::Result<void> cannotModDefaultFiles(const std::vector<std::string>& paths) const;
  errors::Result<void> cannotModUserFiles(const std::string& path) const;
  // The disk path of a served URL, inside the file-server root.
  errors::Result<std::string> urlToDisk(const std::string& url, ::nb::pkg::filex::Leaf leaf) const;

  // Listings.
  errors::Result<std::vector<MediaLibraryFileInfo>> Query(const logger::Context& ctx, const std::string& project,
                                                          const std::string& user, const std::string& catalog);
  errors::Result<std::vector<MediaLibraryFileInfo>> FindByName(const logger::Context& ctx, const std::string& project,
                                                               const std::string& user, const std::string& name);
  errors::Result<std::vector<MediaLibraryFileInfo>> QueryAllFile(const logger::Context& ctx, const std::string& project,
                                                                 const std::string& user,
                                                                 const std::string& category) override;
  // The "我的文件" tree and the project's folders.
  errors::Result<json::Value> QueryAllDir(const logger::Context& ctx, const std::string& project,
                                          const std::string& user);

  // File operations; each leaves its operation log.
  errors::Result<std::string> Upload(const Caller& c, const std::string& catalog, const std::string& action,
                                     const std::string& fileName, std::string content);
  errors::Result<void> MkDir(const Caller& c, const std::string& catalog, const std::string& dirName);
  errors::Result<void> RenameFile(const Caller& c, const std::string& oldPath, const std::string& newPath);
  errors::Result<void> MoveFile(const Caller& c, const std::string& oldPath, const std::string& newPath);
  errors::Result<void> CopyFile(const Caller& c, const std::string& oldPath, const std::string& newPath);
  errors::Result<void> Delete(const Caller& c, const std::string& path, bool completeDelete);
  // Archives: an uploaded one unpacked into the catalog; one in the library
  // unpacked into a folder beside it.
  errors::Result<void> UploadCompressFile(const Caller& c, const std::string& catalog, const std::string& fileName,
                                          std::string_view content);
  errors::Result<void> CompressFile(const Caller& c, const std::string& path);

  // For other domains.
  errors::Result<std::unique_ptr<::nb::pkg::fileserver::File>> GetFile(const std::string& url) override;
  errors::Result<std::string> copyFile(const std::string& project, const std::string& user, const std::string& url,
                                       const std::string& folder) override;
  errors::Result<std::string> saveFile(const std::string& project, const std::string& user, const std::string& folder,
                                       const std::string& name, ::nb::pkg::fileserver::File& content) override;
  // A deleted row's attachment: one regular file of the project area,
  // never a folder, a user's area or the built-in area.
  errors::Result<void> Delete(const logger::Context& ctx, std::string_view project, const std::string& userId,
                              const std::string& remoteAddr, const std::string& path) override;

  const MediaSettings& Settings() const { return d_.Conf; }
  const std::shared_ptr<MediaLibraryRecycled>& Recycled() const { return d_.Recycled; }

 private:
  explicit MediaLibrary(Deps d) : d_(std::move(d)) {}
  std::string projectRoot(const std::string& project) const;
  std::string userRoot(const std::string& project, const std::string& user) const;
  std::string builtinRoot() const;
  // Makes the user's folder with its two fixed folders when missing.
  errors::Result<void> ensureUserFolder(const std::string& project, const std::string& user);
  struct Walk;
  errors::Result<void> walk(const Walk& w, const std::string& q, std::vector<MediaLibraryFileInfo>& out);
  errors::Result<std::vector<MediaLibraryFileInfo>> walkAll(const std::string& project, const std::string& user);
  void writeLog(const Caller& c, std::string_view type, const std::string& diff);

  Deps d_;
};

}  // namespace nb::internal::app::bll
