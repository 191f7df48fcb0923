// The media library: the file server, the library logic (also the row
// delete's attachment removal and the component logic's media files) and
// the routes under "/mediaLibrary".

#include "internal/app/api/a_media.h"
#include "internal/app/api/a_media_library.h"
#include "internal/app/bll/logs/b_log_writer.h"
#include "internal/app/bll/media/b_media_library.h"
#include "internal/app/bll/media/b_media_library_recycled.h"
#include "internal/app/model/model/m_media_library.h"
#include "internal/app/module/module.h"
#include "internal/app/module/packages.h"
#include "internal/app/router/router.h"
#include "logger/logger.h"
#include "pkg/fileserver/fileserver.h"
#include "pkg/filex/filex.h"

namespace nb::internal::app::module {

namespace {

// One plain folder name: not empty, no separator, not "." or "..".
bool PlainElement(const std::string& s) {
  // Both slash kinds are refused whatever the platform. "users" passes, while "a/b", "a\b" and
  // ".." fail; "..a" passes, since the dot names are compared as whole strings.
  return !s.empty() && s != "." && s != ".." && s.find_first_of("/\\") == std::string::npos;
}

}  // namespace

// Builds the library and the category media behind two handlers. With an empty UserFilesPath it
// returns success early: neither route group is added and nothing is shared, so a later module has
// to treat the library as optional or its Need fails. A folder name that is not a plain element is
// an error and ends the build instead.
errors::Result<void> BuildMediaLibrary(Deps& d, Offer& o) {
  constexpr std::string_view kName = "mediaLibrary";
  const auto& c = *d.Conf;
  // Without a folder of the users' areas a user's files would be folders of
  // the project area, open to every user: the library stays off.
  if (c.UserFilesPath.empty()) {
    logger::Warnf("未配置UserFilesPath, 媒体库已关闭");
    return {};
  }
  // This must follow the empty check above. PlainElement also refuses an empty name, so in the
  // other order a library that is merely switched off would stop start-up with an error.
  if (!PlainElement(c.UserFilesPath))
    return errors::Err(errors::Errorf("配置UserFilesPath[%s]须为单一目录名", c.UserFilesPath));
  // Both paths go through Join first, so the joined forms are compared and not the raw settings. A
  // difference is only logged and the build goes on.
  if (nb::pkg::filex::Join({c.FileServer}) != nb::pkg::filex::Join({c.App.FileServer.FileServer}))
    logger::Warnf("配置FileServer[%s]与App.FileServer.FileServer[%s]不同, 媒体库的地址将无法访问", c.FileServer,
                  c.App.FileServer.FileServer);
  auto logs = d.Need<bll::LogWriter>(kName, "bll::LogWriter");
  NB_TRY(logs);
  // The same settings go to the chunk logic and to the library logic, so both work with the same
  // folders.
  const bll::MediaSettings conf{.FileServer = c.FileServer,
                                .MediaLibraryPath = c.MediaLibraryPath,
                                .SystemDefaultMediaLibrary = c.SystemDefaultMediaLibrary,
                                .SystemDefaultMediaLibraryMod = c.SystemDefaultMediaLibraryMod,
                                .UserFilesPath = c.UserFilesPath};
  auto chunks = model::MediaLibraryRecycled::New(d.DB);
  NB_TRY(chunks);
  auto recycled = bll::MediaLibraryRecycled::New({.Model = *chunks,
                                                  .Conf = conf,
                                                  .MaxMB = c.MediaChunkMaxMB,
                                                  .FileServerType = c.FileServerType,
                                                  .Items = {},
                                                  .Logs = *logs});
  NB_TRY(recycled);
  auto [files, cleanup] = nb::pkg::fileserver::NewFileServer(c.App.FileServer);
  // Pushed right after the file server is made, ahead of the steps that can still fail, so the
  // cleanup is already listed if one of them returns an error.
  if (o.Stops) o.Stops->push_back(cleanup);
  // The handler receives this logic and not the chunk logic, so the prepare and uploadChunk routes
  // can reach the chunk store only through the Recycled member passed here.
  auto logic = bll::MediaLibrary::New({.FileServer = files,
                                       .Logs = *logs,
                                       .Conf = conf,
                                       .Limits = ArchiveLimitsOf(c),
                                       .Recycled = *recycled});
  NB_TRY(logic);
  NB_ASSIGN_OR_RETURN(
      auto handler,
      api::MediaLibrary::New(
          {.Auth = d.Auth, .MediaLibraryBll = *logic, .Timeout = std::chrono::seconds(c.App.Server.HTTP.Timeout)}));
  // the category folders lie beside the library's and the built-in area's folders
  auto media = std::make_shared<bll::Media>(
      c.FileServer, std::vector<std::string>{nb::pkg::filex::Join({c.MediaLibraryPath}).substr(0, nb::pkg::filex::Join({c.MediaLibraryPath}).find('/')),
                                             nb::pkg::filex::Join({c.SystemDefaultMediaLibrary}).substr(0, nb::pkg::filex::Join({c.SystemDefaultMediaLibrary}).find('/'))});
  // The list given to media holds the first path segment of each of the two folders. For
  // "assets/media", find returns 6 and substr(0, 6) keeps "assets"; a name without a slash gives
  // npos, and substr then keeps it whole.
  NB_ASSIGN_OR_RETURN(
      auto mediaHandler,
      api::Media::New({.Auth = d.Auth, .MediaBll = media, .Timeout = std::chrono::seconds(c.App.Server.HTTP.Timeout)}));
  d.Share<bll::MediaLibrary>(*logic);
  // The same object is stored under three types because each lookup matches the exact type asked
  // for. The conversion to the interface happens at the call, before Deps erases the type, so the
  // pointer cast back on lookup is the right one.
  d.Share<bll::RowFiles>(*logic);
  d.Share<bll::MediaFiles>(*logic);
  o.Http.Add([handler](const service::web::RouterGroup& core) {
    auto g = core.Group("mediaLibrary");
    g.GET("", router::Bind(handler, &api::MediaLibrary::Query));
    g.GET("find", router::Bind(handler, &api::MediaLibrary::FindByName));
    g.GET("all/file", router::Bind(handler, &api::MediaLibrary::QueryAllFile));
    g.GET("all/dir", router::Bind(handler, &api::MediaLibrary::QueryAllDir));
    g.POST("upload", router::Bind(handler, &api::MediaLibrary::Upload));
    g.POST("mkdir", router::Bind(handler, &api::MediaLibrary::MkDir));
    g.PATCH("rename", router::Bind(handler, &api::MediaLibrary::Rename));
    g.PATCH("move", router::Bind(handler, &api::MediaLibrary::Move));
    g.PATCH("copy", router::Bind(handler, &api::MediaLibrary::CopyFile));
    g.DELETE("", router::Bind(handler, &api::MediaLibrary::Delete));
    g.POST("uploadCompress", router::Bind(handler, &api::MediaLibrary::UploadCompressFile));
    g.PATCH("decompress", router::Bind(handler, &api::MediaLibrary::DecompressFile));
    g.POST("prepare", router::Bind(handler, &api::MediaLibrary::Prepare));
    g.POST("uploadChunk", router::Bind(handler, &api::MediaLibrary::UploadChunk));
  });
  // The category comes from the path in all of these routes. The logic behind them is built from
  // folders alone, without the log writer, and is not shared, so later modules cannot ask for it.
  o.Http.Add([mediaHandler](const service::web::RouterGroup& core) {
    auto g = core.Group("media");
    g.POST(":category", router::Bind(mediaHandler, &api::Media::Upload));
    g.POST("fixed/:category", router::Bind(mediaHandler, &api::Media::UploadFixed));
    g.PUT("fixed/:category", router::Bind(mediaHandler, &api::Media::ReplaceUploadFixed));
    g.GET(":category", router::Bind(mediaHandler, &api::Media::GetIcon));
  });
  return {};
}

}  // namespace nb::internal::app::module
