#pragma once
// Chunked uploads into a project's library, and the recycle bin of the
// library, of which only the outline exists: no route reaches it and its
// store keeps nothing.

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "internal/app/bll/media/b_media_library.h"
#include "json/value.h"
#include "logger/context.h"
#include "service/entitys/media_library.h"

namespace nb::internal::app::model {
class MediaLibraryRecycled;
}

namespace nb::internal::app::bll {

inline constexpr std::int64_t kCodeChunkParse = 120100028;  // "解析切片错误"
inline constexpr std::int64_t kCodeChunkEmpty = 120100029;  // "切片数据为空"
inline constexpr std::int64_t kCodeChunkWrite = 120100030;  // "写入切片数据错误"
inline constexpr std::int64_t kMaxChunkNum = 100000;
inline constexpr std::size_t kMaxCatalogs = 10000;

// A signed 64-bit number with the base its text names (0x, 0o, 0b, a
// leading 0; "_" between digits); 0 when it does not read.
std::int64_t ParseIntBase(std::string_view text);

// One chunk as a request sends it.
struct MediaLibraryFileChunk {
  std::string ID, FileHash, ChunkName;
  std::int64_t ChunkNum = 0;
  std::int64_t Start = 0, End = 0, Total = 0;
  std::int64_t Index = 0;
  std::string FileName, Status, Catalog;

  bool Validate() const;
  std::optional<service::entitys::MediaLibraryFileChunk> ToEntity(std::string id, const std::string& catalog,
                                                                  const std::string& status) const;
  static MediaLibraryFileChunk FromEntity(const service::entitys::MediaLibraryFileChunk& row);
  json::Value ToValue() const;
};

using FormValues = std::map<std::string, std::vector<std::string>>;
std::optional<MediaLibraryFileChunk> GetChunkFromValue(const FormValues& values);

inline constexpr std::int64_t kCodeRecycled = 123456789;

// A recycled item by id: "name", "beforePath", "recycledPath" (both below
// the file-server root) and "newRealPath" (a disk path). The store keeps
// none yet, so every item reads empty.
using RecycledItems = std::function<errors::Result<json::Map>(const logger::Context& ctx, const std::string& project,
                                                              const std::string& id)>;

class LogWriter;

class MediaLibraryRecycled {
 public:
  struct Deps {
    std::shared_ptr<model::MediaLibraryRecycled> Model;
    MediaSettings Conf;
    std::int64_t MaxMB = 16384;  // the largest file a chunked upload may make
    std::string FileServerType;  // "minio": the recycle bin leaves the disk alone
    RecycledItems Items;         // optional: without it every item reads empty
    std::shared_ptr<LogWriter> Logs;  // optional: without it a restore leaves no log
  };
  static errors::Result<std::shared_ptr<MediaLibraryRecycled>> New(Deps d);

  // The stored good chunks of the file and whether it is complete; the
  // catalog is remembered for the chunks of this hash. A catalog that
  // leaves the project's library is MediaNoDir.
  errors::Result<std::pair<std::vector<MediaLibraryFileChunk>, bool>> VerifyContentHash(
      const logger::Context& ctx, const std::string& project, const std::string& user, const std::string& catalog,
      const std::string& hash, std::int64_t fileSize);
  // Writes the chunk's bytes at its offset into the target file and records it.
  errors::Result<void> WriteChunk(const logger::Context& ctx, const std::string& project, const std::string& user,
                                  const MediaLibraryFileChunk& chunk,
                                  const std::map<std::string, std::vector<std::string>>& files);
  // The recycle bin: an item removed for good, or put back where it was
  // (under a free numbered name when that is taken). Nothing reaches them yet.
  errors::Result<void> Delete(const logger::Context& ctx, const std::string& project, const std::string& id);
  errors::Result<void> Recovery(const logger::Context& ctx, const std::string& project, const std::string& user,
                                const std::string& remoteAddr, const std::string& id);

  // (exists, is a folder) of a path.
  errors::Result<std::pair<bool, bool>> FileExist(const std::string& path) const;

 private:
  explicit MediaLibraryRecycled(Deps d) : d_(std::move(d)) {}
  using Key = std::tuple<std::string, std::string, std::string>;  // project, user, hash
  std::optional<std::string> catalogOf(const Key& k) const;
  void remember(const Key& k, const std::string& catalog);

  Deps d_;
  mutable std::shared_mutex mu_;
  std::map<Key, std::string> catalogs_;
  std::list<Key> order_;  // oldest first
};

}  // namespace nb::internal::app::bll
