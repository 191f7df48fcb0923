/*
 * Builds the member tables of two media library rows, which drive both their JSON and their store
 * cells. Each table is a function-local static, built once on the first call and shared by
 * reference afterwards.
 */
#include "service/entitys/media_library.h"

namespace nb::service::entitys {

using T = SqlType;

// Key gives the JSON name where it differs from the column name: FileHash is stored as file_hash
// but written as fileHash.
const RecordDef<MediaLibraryFileChunk>& MediaLibraryFileChunk::Def() {
  using M = MediaLibraryFileChunk;
  static const auto d = [] {
    RecordDef<M> d;
    d.F(&M::ID, Col("id").Size(24).Primary().Comment("分片ID"))
        .F(&M::FileHash, Col("file_hash").Key("fileHash").Size(64).NotNull().Comment("文件MD5"))
        .F(&M::ChunkName, Col("chunk_name").Key("chunkName").Size(256).Comment("分片名称"))
        .F(&M::FileName, Col("file_name").Key("fileName").Size(256).Comment("文件名称"))
        .F(&M::Status, Col("status").Size(16).Comment("上传状态"))
        .F(&M::Catalog, Col("catalog").Size(128).Comment("目标目录"))
        .F(&M::ChunkNum, Col("chunk_num", T::Integer).Key("chunkNum").Size(32).NotNull().Comment("分片数量"))
        .F(&M::Start, Col("start", T::Integer).NotNull().Comment("分片起始位置"))
        .F(&M::End, Col("end", T::Integer).NotNull().Comment("分片结束位置"))
        .F(&M::Total, Col("total", T::Integer).NotNull().Comment("文件大小"))
        .F(&M::Index, Col("index", T::Integer).Size(32).NotNull().Comment("分片序号"));
    return d;
  }();
  return d;
}

const RecordDef<MediaLibraryRecycled>& MediaLibraryRecycled::Def() {
  using M = MediaLibraryRecycled;
  static const auto d = [] {
    RecordDef<M> d;
    // UserID fills the column user but goes to JSON as userID, while User takes the JSON key user
    // and has no column, so a store row holds just the id.
    d.F(&M::ID, Col("id").Primary().Comment("回收站ID"))
        .F(&M::UserID, Col("user").Key("userID").Size(24).Index().Comment("删除文件的用户"))
        .F(&M::User, Mem("user"));
    return d;
  }();
  return d;
}

}  // namespace nb::service::entitys
