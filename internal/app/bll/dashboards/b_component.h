#pragma once
// Users' saved display components. Names are unique across the project,
// whoever owns them. A user reads, lists and writes only the components he
// owns: a change of someone else's (or an unknown) component is
// ErrNotFound and a delete of one succeeds with nothing deleted, so no
// reply tells another user's components apart from missing ones. Requests
// of another platform service (the project backup) act on any component.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "internal/app/bll/media/b_media_files.h"
#include "internal/app/bll/dashboards/detail/b_package.h"
#include "internal/app/bll/caller.h"
#include "pkg/ziparc/ziparc.h"
#include "service/config/config.h"
#include "service/entitys/component.h"
#include "service/reldb/query_option.h"

namespace nb::internal::app::model {
class Component;
}  // namespace nb::internal::app::model

namespace nb::internal::app::bll {

inline constexpr std::int64_t kCodeComponentBuiltin = 120100009;   // "不支持修改内置资源"

// The body of an export and a save: the component's JSON text, its name
// (its folder's and its archive's), the entries' password, the file-server
// URL of its cut image, and the library folder a save makes it in.
struct ComponentInstall {
  std::string Data;
  std::string Name;
  std::string Password;
  std::string CutUrl;
  std::string ComponentDir;
};

// A save into the built-in area while its modification is off.
errors::ResponseError ComponentBuiltinReadOnly();

class Component {
 public:
  struct Deps {
    std::shared_ptr<model::Component> ComponentModel;
    // The file-server section naming where users' component folders lie:
    // <FileServer>/<MediaLibraryPath>/<project>/<UserFilesPath>/<user>/自定义组件.
    service::config::FileServerConf Files;
    nb::pkg::ziparc::Limits Limits;  // the bounds of every unpack
    // The media library's files: the caller's listing, files by their URL and
    // the writes of a save. Optional: without it exports and saves are refused.
    std::shared_ptr<MediaFiles> Media;
    service::util::curlx::FetchRules Fetch;  // online imports
  };
  // Refuses without the store.
  static errors::Result<std::shared_ptr<Component>> New(Deps d);

  // Create and Update: a refusal of the name rule carries the field "name" in its error.
  // A missing id is filled in; the owner is the caller.
  errors::Result<void> Create(const Caller& c, service::entitys::ComponentSchema& rec);
  // The document's non-empty members; a user's component keeps its owner.
  errors::Result<void> Update(const Caller& c, const std::string& id, service::entitys::ComponentSchema rec);
  // Every member of the document; a user's component keeps its owner, a
  // service's document without owner keeps the stored one.
  errors::Result<void> Replace(const Caller& c, const std::string& id, service::entitys::ComponentSchema rec);
  // The caller's component (id and name), or an empty one.
  errors::Result<service::entitys::ComponentSchema> Get(const Caller& c, const std::string& id);
  // The caller's components of the option, whatever owner its filter names.
  errors::Result<std::pair<std::int64_t, std::vector<service::entitys::ComponentSchema>>> Query(
      const Caller& c, service::reldb::QueryOption query);
  errors::Result<void> Delete(const Caller& c, const std::string& id);

  // Installs an uploaded package into the caller's component folder of that
  // name and answers its "component.json"; no record is written. A name
  // leaving that folder, and any failure to unpack, is 120050008.
  // Streams the component's package into out: every file of the caller's
  // media listing that the JSON text references (the references rewritten
  // to "$prefix/<new name>"), then "component.json", then "cut.jpg". A
  // failure leaves the archive unfinished, so a reply already under way
  // breaks off instead of ending as a whole archive.
  errors::Result<void> Export(const Caller& c, const ComponentInstall& in, const nb::pkg::ziparc::Sink& out);
  // Makes the component's folder in the media library from the JSON text,
  // the referenced files and the cut image, and answers the rewritten
  // document; no record is written.
  errors::Result<service::entitys::ComponentSchema> SaveData(const Caller& c, const ComponentInstall& in);
  // Downloads a package (within the download rules) and installs it as
  // OfflineImport does.
  errors::Result<service::entitys::ComponentSchema> OnlineImport(const Caller& c, const std::string& name,
                                                                 const std::string& password, const std::string& url);

  errors::Result<service::entitys::ComponentSchema> OfflineImport(const Caller& c, const std::string& name,
                                                                  const std::string& password,
                                                                  std::string_view archive);

 private:
  explicit Component(Deps d) : d_(std::move(d)) {}
  Deps d_;
  // The one ownership rule of every write: the stored component when the
  // caller may write it, an empty one when it is missing or someone else's.
  errors::Result<service::entitys::Component> writable(const Caller& c, const std::string& id);
  struct Taken {
    std::string url, name;  // the listed file, and its name beside "component.json"
  };
  // The JSON text with its references to listed files rewritten, and the files taken.
  errors::Result<std::pair<std::string, std::vector<Taken>>> rewrite(const Caller& c, std::string text);
  errors::Result<service::entitys::ComponentSchema> install(const Caller& c, const std::string& name,
                                                            const std::string& password, std::string_view archive);
};

}  // namespace nb::internal::app::bll
