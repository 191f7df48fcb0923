#pragma once
// The core's configuration root: the kit settings under `App` and the core
// keys beside it.

#include <string>

#include "service/config/config.h"

namespace nb::internal::app::config {

struct Root {
  service::config::Config App;
  std::string FileServerType;
  std::string FileServer;
  std::string MediaLibraryPath;
  std::string SystemDefaultMediaLibrary;
  bool SystemDefaultMediaLibraryMod = false;
  std::string UserFilesPath;
  std::string Backup;
  std::string Html;
  std::string SVG;
  std::string Warningkind;

  bool IsDebugMode() const { return App.RunMode == "debug"; }

  template <class F>
  void Fields(F&& f) {
    f("App", App);
    f("FileServerType", FileServerType);
    f("FileServer", FileServer);
    f("MediaLibraryPath", MediaLibraryPath);
    f("SystemDefaultMediaLibrary", SystemDefaultMediaLibrary);
    f("SystemDefaultMediaLibraryMod", SystemDefaultMediaLibraryMod);
    f("UserFilesPath", UserFilesPath);
    f("Backup", Backup);
    f("Html", Html);
    f("SVG", SVG);
    f("Warningkind", Warningkind);
  }
};

}  // namespace nb::internal::app::config
