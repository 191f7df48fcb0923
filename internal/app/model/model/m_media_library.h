#pragma once
// Data access of the chunks of chunked uploads ("media_library_file_chunk"):
// one row per (catalog, content hash, index). A project whose table does not
// exist yet has no chunks; the first insert makes the table. Also the name
// checks of the recycle bin ("mediaLibraryRecycled"), whose store keeps no
// items yet.
//
// Built by MediaLibraryRecycled::New(store); the store is required.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "logger/context.h"
#include "service/entitys/media_library.h"
#include "internal/app/model/model/m_store.h"

namespace nb::internal::app::model {

class MediaLibraryRecycled {
 public:
  static errors::Result<std::shared_ptr<MediaLibraryRecycled>> New(std::shared_ptr<service::reldb::Store> store);

  errors::Result<std::optional<service::entitys::MediaLibraryFileChunk>> GetFileChunk(
      const nb::logger::Context& ctx, std::string_view project, const std::string& catalog, const std::string& hash,
      std::int64_t index);
  // The rows of the file, ascending by index, with their count.
  errors::Result<std::pair<std::int64_t, std::vector<service::entitys::MediaLibraryFileChunk>>> QueryFileChunk(
      const nb::logger::Context& ctx, std::string_view project, const std::string& catalog, const std::string& hash);
  // Every column of the rows of the row's (catalog, hash, index).
  errors::Result<void> UpdateFileChunk(const nb::logger::Context& ctx, std::string_view project,
                                       const service::entitys::MediaLibraryFileChunk& row);
  errors::Result<void> CreateFileChunk(const nb::logger::Context& ctx, std::string_view project,
                                       service::entitys::MediaLibraryFileChunk row);
  // The recycle bin's names: blank after trimming is 120010002; a name
  // another item (id excluded) of the user holds, in the catalog for the
  // second form, is 120010003 "名称[%s]已被占用".
  errors::Result<void> CheckName(const nb::logger::Context& ctx, std::string_view project, const std::string& userId,
                                 const std::string& id, const std::string& name);
  errors::Result<void> CheckNameInCatalog(const nb::logger::Context& ctx, std::string_view project,
                                          const std::string& userId, const std::string& catalog,
                                          const std::string& id, const std::string& name);
  // Update when the row exists, else create.
  errors::Result<void> ReplaceFileChunk(const nb::logger::Context& ctx, std::string_view project,
                                        const service::entitys::MediaLibraryFileChunk& row, bool exists);

 private:
  explicit MediaLibraryRecycled(std::shared_ptr<service::reldb::Store> s) : store_(std::move(s)) {}
  std::shared_ptr<service::reldb::Store> store_;
};

}  // namespace nb::internal::app::model
