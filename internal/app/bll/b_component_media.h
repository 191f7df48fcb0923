#pragma once
// What the component logic uses of the media library: the caller's files,
// a file read by its file-server URL, and the writes of a saved component.
// The local form works on the media library's folders on disk, every
// client path cleaned and kept inside its area; the media library's own
// logic can take its place behind the same interface.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "internal/app/bll/caller.h"

namespace nb::internal::app::bll {

// The URL prefix of files served from the file-server root.
inline constexpr std::string_view kFileServerURL = "/core/fileServer/";

class ComponentMedia {
 public:
  virtual ~ComponentMedia() = default;
  // The caller's listing: every file of the built-in area, then of his own
  // area, then of the project library, as file-server URLs.
  virtual errors::Result<std::vector<std::string>> QueryAllFile(const Caller& c) = 0;
  // The bytes of the file a file-server URL names. A URL that does not
  // begin with the prefix or leaves the file-server root is refused.
  virtual errors::Result<std::string> GetFile(const std::string& url) = 0;
  // The disk folder of a library path: "我的文件…" in the caller's own area,
  // "内置资源…" in the built-in area (only while it may be changed), any
  // other in the project library; it must stay inside that area.
  virtual errors::Result<std::string> FolderOf(const Caller& c, const std::string& libraryPath) = 0;
  // Writes folder/name (folder made when missing), replacing a file of that name.
  virtual errors::Result<void> SaveFile(const std::string& folder, const std::string& name, std::string_view bytes) = 0;
  // Copies the file of a file-server URL into folder under its own name,
  // numbered when the name is taken; the name it got.
  virtual errors::Result<std::string> CopyFile(const std::string& url, const std::string& folder) = 0;
};

// The media library's folders, as the core's settings name them.
struct MediaFolders {
  std::string FileServer;
  std::string MediaLibraryPath;
  std::string UserFilesPath;
  std::string SystemDefaultMediaLibrary;
  bool SystemDefaultMediaLibraryMod = false;
};

std::shared_ptr<ComponentMedia> NewLocalComponentMedia(MediaFolders folders);

}  // namespace nb::internal::app::bll
