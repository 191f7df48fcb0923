#pragma once
// HTTP handlers of the media library under "/core/mediaLibrary". Every
// route verifies the token; the caller's user id and address go to the
// logic with the request's project.

#include <chrono>
#include <memory>
#include <utility>

#include "errors/errors.h"
#include "internal/app/bll/media/b_media_library.h"
#include "service/pkg/auth/auth.h"
#include "service/web/context.h"

namespace nb::internal::app::api {

class MediaLibrary {
 public:
  struct Deps {
    std::shared_ptr<service::pkg::auth::Auther> Auth;
    std::shared_ptr<bll::MediaLibrary> MediaLibraryBll;
    std::chrono::seconds Timeout{};
  };
  // Refuses without Auth, MediaLibraryBll.
  static errors::Result<std::shared_ptr<MediaLibrary>> New(Deps d);

  void Query(service::web::Context& c);        // GET ?catalog=
  void FindByName(service::web::Context& c);   // GET find?name=
  void QueryAllFile(service::web::Context& c); // GET all/file?category=
  void QueryAllDir(service::web::Context& c);  // GET all/dir
  void Upload(service::web::Context& c);       // POST upload?catalog=&action=, form file "file"
  void MkDir(service::web::Context& c);        // POST mkdir {"catalog", "dirName"}
  void Rename(service::web::Context& c);       // PATCH rename {"oldPath", "newPath"}
  void Move(service::web::Context& c);         // PATCH move
  void CopyFile(service::web::Context& c);     // PATCH copy
  void Delete(service::web::Context& c);       // DELETE ?path=&completeDelete=
  void UploadCompressFile(service::web::Context& c);  // POST uploadCompress?catalog=, form file "file"
  void DecompressFile(service::web::Context& c);      // PATCH decompress?path=
  void Prepare(service::web::Context& c);             // POST prepare: fileSize, contentHash, catalog
  void UploadChunk(service::web::Context& c);         // POST uploadChunk: the chunk's fields and file "chunk"

 private:
  explicit MediaLibrary(Deps d) : d_(std::move(d)) {}
  Deps d_;
};

}  // namespace nb::internal::app::api
