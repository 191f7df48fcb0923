#pragma once
// Media library: chunks of chunked uploads and the recycle bin entries.

#include "service/entitys/user.h"

namespace nb::service::entitys {

struct MediaLibraryFileChunk : RowBase<MediaLibraryFileChunk> {
  std::string ID;
  std::string FileHash;  // MD5 of the whole file
  OptStr ChunkName;
  OptStr FileName;
  OptStr Status;
  OptStr Catalog;
  std::int64_t ChunkNum = 0;
  std::int64_t Start = 0;
  std::int64_t End = 0;
  std::int64_t Total = 0;
  std::int64_t Index = 0;
  static std::string TableName() { return "media_library_file_chunk"; }
  static const RecordDef<MediaLibraryFileChunk>& Def();
};

// The media library names this table itself ("mediaLibraryRecycled").
struct MediaLibraryRecycled : RowBase<MediaLibraryRecycled> {
  std::string ID;
  std::string UserID;
  std::shared_ptr<entitys::User> User;
  static const RecordDef<MediaLibraryRecycled>& Def();
};

}  // namespace nb::service::entitys
