#pragma once
// The storage layer of the media library: reads, writes, copies, moves,
// lists and deletes files and folders by disk paths the caller has already
// mapped and checked, and unpacks uploaded archives. It knows nothing of
// projects, users or URLs and keeps no state.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "pkg/ziparc/ziparc.h"
#include "service/config/config.h"

namespace nb::pkg::fileserver {

inline constexpr std::int64_t kCodeArchiveKind = 120100006;  // "文件格式错误,非svg、.tar.gz、.zi格式"
inline constexpr std::int64_t kCodeArchiveRead = 120100005;  // the reader's error, or a bound passed

inline constexpr std::string_view kMsgNotExist = "文件不存在";
inline constexpr std::string_view kMsgIsDir = "不支持获取文件夹";
inline constexpr std::string_view kMsgSameName = "同名称的文件已存在";
inline constexpr std::string_view kMsgCopyMissing = "要复制的文件不存在";
inline constexpr std::string_view kMsgSuffixTooLarge = "后缀过大";
inline constexpr std::string_view kMsgFileExists = "文件创建失败,文件存在";
inline constexpr std::string_view kMsgArchiveKind = "文件格式错误,非svg、.tar.gz、.zi格式";
inline constexpr std::string_view kMsgOutsideEntry = "条目路径超出目标目录";

// A readable stream that its receiver closes.
class File {
 public:
  virtual ~File() = default;
  // Up to n bytes into buf; 0 at the end.
  virtual errors::Result<std::size_t> Read(char* buf, std::size_t n) = 0;
  virtual errors::Result<void> Close() = 0;
};

// A File over bytes held in memory (an uploaded part).
std::unique_ptr<File> FromBytes(std::string bytes);
// The whole rest of a File.
errors::Result<std::string> ReadAll(File& f);

// One listing entry (a link is reported as itself).
struct FileInfo {
  std::string name;
  std::int64_t size = 0;
  std::chrono::system_clock::time_point modTime;
  bool isDir = false;
  const std::string& Name() const { return name; }
  std::int64_t Size() const { return size; }
  std::chrono::system_clock::time_point ModTime() const { return modTime; }
  bool IsDir() const { return isDir; }
};
using LocalHostFileInfo = FileInfo;

// What an unpack does with an entry whose target exists, and whether a zip
// file entry makes its missing folders.
struct UnpackRules {
  bool keepExisting = false;      // true: "文件已存在,跳过"; false: overwritten
  bool zipMakesParents = false;
  std::string_view zipCreateFailed = "读 %s 文件错误, %s";
};

class FileServer {
 public:
  virtual ~FileServer() = default;
  virtual errors::Result<void> CompressFile(const std::string& name, const std::string& folder) = 0;
  // The name given to the copy in the destination folder.
  virtual errors::Result<std::string> CopyFile(const std::string& src, const std::string& destFolder) = 0;
  virtual errors::Result<void> DeleteFile(const std::string& path) = 0;
  virtual bool FileExist(const std::string& path) = 0;
  virtual errors::Result<FileInfo> Info(const std::string& path) = 0;
  virtual errors::Result<std::unique_ptr<File>> GetFile(const std::string& path) = 0;
  virtual bool IsDir(const std::string& path) = 0;
  virtual errors::Result<void> MkDir(const std::string& folder) = 0;
  virtual errors::Result<void> MoveFile(const std::string& oldPath, const std::string& newPath) = 0;
  virtual errors::Result<std::vector<FileInfo>> ReadDir(const std::string& folder) = 0;
  virtual errors::Result<void> RenameFile(const std::string& oldPath, const std::string& newPath) = 0;
  virtual errors::Result<void> UploadCompressFile(const std::string& folder, const std::string& archiveName,
                                                  std::string_view archive, std::int64_t size) = 0;
  // The name under which the content was stored.
  virtual errors::Result<std::string> UploadFixed(const std::string& folder, const std::string& name,
                                                  const std::string& action, File& content) = 0;
};

// The disk implementation; its only setting is the bounds of every unpack.
class LocalHostFileServer final : public FileServer {
 public:
  explicit LocalHostFileServer(ziparc::Limits limits = {}) : limits_(limits) {}
  errors::Result<void> CompressFile(const std::string& name, const std::string& folder) override;
  errors::Result<std::string> CopyFile(const std::string& src, const std::string& destFolder) override;
  errors::Result<void> DeleteFile(const std::string& path) override;
  bool FileExist(const std::string& path) override;
  errors::Result<FileInfo> Info(const std::string& path) override;
  errors::Result<std::unique_ptr<File>> GetFile(const std::string& path) override;
  bool IsDir(const std::string& path) override;
  errors::Result<void> MkDir(const std::string& folder) override;
  errors::Result<void> MoveFile(const std::string& oldPath, const std::string& newPath) override;
  errors::Result<std::vector<FileInfo>> ReadDir(const std::string& folder) override;
  errors::Result<void> RenameFile(const std::string& oldPath, const std::string& newPath) override;
  errors::Result<void> UploadCompressFile(const std::string& folder, const std::string& archiveName,
                                          std::string_view archive, std::int64_t size) override;
  errors::Result<std::string> UploadFixed(const std::string& folder, const std::string& name,
                                          const std::string& action, File& content) override;

 private:
  ziparc::Limits limits_;
};

// The file server of the settings; the cleanup does nothing.
std::pair<std::shared_ptr<FileServer>, std::function<void()>> NewFileServer(const service::config::FileServerConf& c,
                                                                            ziparc::Limits limits = {});

// Writes the content to dest (made, or emptied; a link there is not followed).
errors::Result<std::string> SaveFileFromFile(File& content, const std::string& dest);
errors::Result<std::string> ConvertGB18030toUTF8(std::string_view bytes);
// Makes the missing parents of path (0755) and opens it emptied for writing;
// answers the descriptor.
errors::Result<int> createFile(const std::string& path);
errors::Result<void> CopyDir(const std::string& src, const std::string& dest);
// The folder-level copy of one file onto dest.
errors::Result<void> CopyOneFile(const std::string& src, const std::string& dest);

// The first free numbered name for name in folder: stem_N + lower-cased
// suffix, N from 1 to max; an error after that. Folders (whole) get name_N.
errors::Result<std::string> NumberedName(const std::string& folder, const std::string& name, int max,
                                         bool whole, std::string_view exhausted);

// Unpacks an archive of the kind its lower-cased name tells (".tar.gz",
// ".tgz", ".gz": tar in gzip; ".zip") into folder. Entry names: stored bytes,
// GB18030 decoded when not UTF-8, "\" read as "/"; one leaving the folder is
// not written. Entries are counted as inflated against limits, written under
// a temporary name and renamed once complete; no links are made. Failed
// entries add lines; a tar read error or a passed bound ends the walk with
// kCodeArchiveRead.
errors::Result<void> Unpack(std::string_view archive, std::string_view kindName, const std::string& folder,
                            const UnpackRules& rules, const ziparc::Limits& limits, std::vector<std::string>& lines);

// The kind of an archive name: "tar", "zip", or "" for none; the matched ending in ending.
std::string ArchiveKind(std::string_view name, std::string* ending = nullptr);

}  // namespace nb::pkg::fileserver
