#pragma once
// What other domains use of the media library: the component logic opens,
// copies and stores media files and lists a caller's files through this
// interface; the media module shares its object under it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "json/value.h"
#include "logger/context.h"
#include "pkg/fileserver/fileserver.h"

namespace nb::internal::app::bll {

// One entry of a media-library listing.
struct MediaLibraryFileInfo {
  std::string Name;
  bool IsDir = false;
  std::string Path;      // library path, as requests send it back
  std::string FilePath;  // the URL it is served under, "/core/fileServer/..."
  std::int64_t Size = 0;
  std::string ModTime;   // RFC 3339 with the server's offset
  std::string Category;
  std::string FileSource;  // "systemDefault", "userFile" or ""
};
json::Value ToValue(const MediaLibraryFileInfo& e);
json::Value ToValue(const std::vector<MediaLibraryFileInfo>& list);

class MediaFiles {
 public:
  virtual ~MediaFiles() = default;
  // Every file (no folders) of the built-in area, the user's own area and
  // the project area; category "" for all.
  virtual errors::Result<std::vector<MediaLibraryFileInfo>> QueryAllFile(const logger::Context& ctx,
                                                                         const std::string& project,
                                                                         const std::string& user,
                                                                         const std::string& category) = 0;
  // Opens a served file by its URL ("/core/fileServer/...") for reading.
  virtual errors::Result<std::unique_ptr<::nb::pkg::fileserver::File>> GetFile(const std::string& url) = 0;
  // Copies the served file at url into the library folder; the copy's name.
  virtual errors::Result<std::string> copyFile(const std::string& project, const std::string& user,
                                               const std::string& url, const std::string& folder) = 0;
  // Stores content as name in the library folder, replacing a file (never a
  // folder) of that name; the stored name.
  virtual errors::Result<std::string> saveFile(const std::string& project, const std::string& user,
                                               const std::string& folder, const std::string& name,
                                               ::nb::pkg::fileserver::File& content) = 0;
};

}  // namespace nb::internal::app::bll
