/*
 * Keeps component records within a project and turns components into zip packages or media library
 * folders and back. Changes to a stored record pass through writable first, and reads filter on
 * the caller's user ID. Export and SaveData share rewrite, which swaps media references in the
 * component JSON for $prefix/ names and lists the files to carry along. The two imports share
 * install, which unpacks a package into the user's own folder and parses its component.json.
 * SaveData and the imports store no record; they hand the parsed schema back to the caller.
 */
#include "internal/app/bll/dashboards/b_component.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "internal/app/bll/media/b_media_library.h"
#include "internal/app/model/model/dashboards/m_component.h"
#include "json/json.h"
#include "logger/logger.h"
#include "service/app/registrar.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;

// Shared so that the media library's own refusal of a built-in folder reaches the client as a
// component error; see folder_refusal.
errors::ResponseError ComponentBuiltinReadOnly() {
  return errors::New400Response(kCodeComponentBuiltin, "不支持修改内置资源");
}

errors::Result<std::shared_ptr<Component>> Component::New(Deps d) {
  // ComponentModel is the one collaborator demanded here. Media may be null: the record methods
  // work without it, and rewrite and SaveData refuse at call time.
  if (!d.ComponentModel) return errors::Err(errors::New("组件[bll::Component]缺少必需的协作者[ComponentModel]"));
  return std::shared_ptr<Component>(new Component(std::move(d)));
}

// Has three outcomes: an error when the lookup failed, an entity with an empty ID when the
// component is missing or belongs to somebody else, and otherwise the stored row. Callers must
// test the ID after the error. Missing and foreign look the same on purpose of the reply, so it
// does not reveal which ids exist.
errors::Result<entitys::Component> Component::writable(const Caller& c, const std::string& id) {
  auto stored = d_.ComponentModel->Get(c.Ctx, c.ProjectID, id);
  NB_TRY(stored);
  if (stored->ID.empty()) return entitys::Component{};
  // The empty user ID is refused on its own, since it would otherwise equal the owner of a row
  // stored without one. A service call skips the ownership test.
  if (c.RequestType != "service" && (c.UserID.empty() || stored->UserID != c.UserID)) return entitys::Component{};
  return stored;
}

errors::Result<void> Component::Create(const Caller& c, entitys::ComponentSchema& rec) {
  // The ID has to exist before CheckName, which takes it along with the name. rec is the caller's
  // object, so the new ID and the owner set below are visible there after the call.
  if (rec.ID.empty()) rec.ID = json::ObjectID::New().Hex();
  if (auto r = d_.ComponentModel->CheckName(c.Ctx, c.ProjectID, rec.ID, rec.Name); !r)
    return errors::Err(errors::WrapField(r.error(), "name"));
  // Overwrites any owner that came with the request; the component belongs to the one who asks.
  // This must precede ToEntity, or the row would carry the old owner.
  rec.User = std::make_shared<entitys::UserSchema>();
  rec.User->ID = c.UserID;
  auto row = rec.ToEntity();
  if (!row) return errors::Err(row.error());
  return d_.ComponentModel->Save(c.Ctx, c.ProjectID, std::move(*row));
}

errors::Result<void> Component::Update(const Caller& c, const std::string& id, entitys::ComponentSchema rec) {
  auto stored = writable(c, id);
  if (!stored) return errors::Err(stored.error());
  if (stored->ID.empty()) return errors::Err(errors::ErrNotFound);
  // The id that writable has checked wins over one in the body, so the row changed is the row
  // whose owner was tested.
  rec.ID = id;
  if (!rec.Name.empty())
    if (auto r = d_.ComponentModel->CheckName(c.Ctx, c.ProjectID, id, rec.Name); !r)
      return errors::Err(errors::WrapField(r.error(), "name"));
  // an empty owner column is not written, so a user's component stays his
  if (c.RequestType != "service") rec.User.reset();
  auto row = rec.ToEntity();
  if (!row) return errors::Err(row.error());
  return d_.ComponentModel->Update(c.Ctx, c.ProjectID, *row);
}

errors::Result<void> Component::Replace(const Caller& c, const std::string& id, entitys::ComponentSchema rec) {
  auto stored = writable(c, id);
  if (!stored) return errors::Err(stored.error());
  if (stored->ID.empty()) return errors::Err(errors::ErrNotFound);
  rec.ID = id;
  if (!rec.Name.empty())
    if (auto r = d_.ComponentModel->CheckName(c.Ctx, c.ProjectID, id, rec.Name); !r) return r;
  auto row = rec.ToEntity();
  if (!row) return errors::Err(row.error());
  // The owner is settled on the row here, where Update leaves the column out. A user's request
  // keeps the stored owner whatever the body says; a service may name a new one, and keeps the
  // stored one when it names none.
  if (c.RequestType != "service" || row->UserID.empty()) row->UserID = stored->UserID;
  return d_.ComponentModel->Replace(c.Ctx, c.ProjectID, *row);
}

// Reads through Query rather than the model's Get so that the owner is part of the condition. No
// match gives a schema with an empty ID and no error, for service calls as well.
errors::Result<entitys::ComponentSchema> Component::Get(const Caller& c, const std::string& id) {
  service::reldb::QueryOption q;
  q.Filter["id"] = json::Value(id);
  q.Filter["user"] = json::Value(c.UserID);
  auto found = d_.ComponentModel->Query(c.Ctx, c.ProjectID, std::move(q));
  NB_TRY(found);
  entitys::ComponentSchema out;
  if (found->second.empty()) return out;
  NB_TRY(out.FromEntity(&found->second.front()));
  return out;
}

errors::Result<std::pair<std::int64_t, std::vector<entitys::ComponentSchema>>> Component::Query(
    const Caller& c, service::reldb::QueryOption query) {
  // Replaces a user filter the query may already carry, so a caller cannot list another user's
  // components by asking for them.
  query.Filter["user"] = json::Value(c.UserID);
  auto found = d_.ComponentModel->Query(c.Ctx, c.ProjectID, std::move(query));
  NB_TRY(found);
  std::vector<entitys::ComponentSchema> out;
  out.reserve(found->second.size());
  for (const auto& row : found->second) {
    entitys::ComponentSchema s;
    // One row that cannot be converted fails the whole query instead of being dropped, which would
    // leave the list out of step with the count.
    NB_TRY(s.FromEntity(&row));
    out.push_back(std::move(s));
  }
  // The count is the model's own, passed on as it came and not taken from the rows returned.
  return std::pair{found->first, std::move(out)};
}

errors::Result<void> Component::Delete(const Caller& c, const std::string& id) {
  auto stored = writable(c, id);
  NB_TRY(stored);
  // a missing or foreign component: nothing to delete, and the reply the same
  if (stored->ID.empty()) return {};
  return d_.ComponentModel->Delete(c.Ctx, c.ProjectID, id);
}

namespace {

// The cleaned slash-separated form of a path ("/a//b/./c" → "/a/b/c").
std::string clean_path(const std::string& p) {
  // Works on the text alone: the disk is not consulted and links are not resolved.
  return std::filesystem::path(p).lexically_normal().generic_string();
}

// "a/b/c.png" gives "c.png"; a URL without a slash comes back whole, and one ending in a slash
// gives "".
std::string base_name(const std::string& url) {
  auto slash = url.rfind('/');
  return slash == std::string::npos ? url : url.substr(slash + 1);
}

// The bytes of the media file a URL names.
errors::Result<std::string> read_media(MediaFiles& media, const std::string& url) {
  // Reads the whole file into memory, so a caller holds one complete file per call.
  auto f = media.GetFile(url);
  NB_TRY(f);
  return nb::pkg::fileserver::ReadAll(**f);
}

// A write the media library refused for its folder answers as the folder's
// refusal: the built-in area's, or the path leaving its area.
std::optional<errors::ResponseError> folder_refusal(const errors::ResponseError& e, const std::string& folder) {
  // An empty result means the error has nothing to do with the folder, and the caller words it for
  // the step that failed.
  if (e.Code == kCodeMediaBuiltin) return ComponentBuiltinReadOnly();
  if (e.Code == kCodeMediaNoDir) return errors::Errorf("目录[%s]超出媒体库区域", folder);
  return std::nullopt;
}

errors::ResponseError media_off() { return errors::New("媒体库未开启"); }

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains the searched text
  // is not replaced again. from must not be empty: it would match at every position and the loop
  // would not end.
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
}

}  // namespace

// Returns the rewritten text with the files it refers to. For a library file "a/b.png", the text
// "/rest/a/b.png" becomes "$prefix/<uuid>b.png", and the list gets the pair of old path and new
// name. The text is taken by value, so the caller's JSON stays as it was.
errors::Result<std::pair<std::string, std::vector<Component::Taken>>> Component::rewrite(const Caller& c,
                                                                                       std::string text) {
  if (!d_.Media) return errors::Err(media_off());
  auto files = d_.Media->QueryAllFile(c.Ctx, c.ProjectID, c.UserID, "");
  if (!files) return errors::Err(errors::Errorf("查询所有文件错误: %s", files.error().Error()));
  std::vector<Taken> taken;
  for (const auto& file : *files) {
    const std::string& url = file.FilePath;
    // Cleaning folds the double slash of a path that starts with one: "/rest/" and "/a/b.png" give
    // "/rest/a/b.png".
    const std::string ref = clean_path("/rest/" + url);
    if (text.find(ref) == std::string::npos) continue;
    // The package is flat, so two pictures named alike in different folders would collide; the
    // random prefix keeps them apart, and the old name at the end keeps the extension.
    Taken t{url, service::app::NewRandomUUID() + base_name(url)};
    replace_all(text, ref, "$prefix/" + t.name);
    taken.push_back(std::move(t));
  }
  return std::pair{std::move(text), std::move(taken)};
}

// Writes the pictures first, then component.json, then the optional cover as cut.jpg. The names
// inside the JSON and those of the entries come from the same rewrite result, which is what lets
// them match after unpacking.
errors::Result<void> Component::Export(const Caller& c, const ComponentInstall& in, const nb::pkg::ziparc::Sink& out) {
  auto rw = rewrite(c, in.Data);
  NB_TRY(rw);
  PackageSink sink(out);
  // Chooses the wording of errors and nothing else; the writer is given the password itself.
  const bool locked = !in.Password.empty();
  nb::pkg::ziparc::Writer zip(sink.Buffered(), in.Password);
  // An entry: its name, bytes, and the words of a failed start and a failed write.
  auto entry = [&](const std::string& name, std::string_view bytes, const std::string& shown,
                   std::string_view beginLocked, std::string_view beginPlain,
                   std::string_view writeFail) -> errors::Result<void> {
    if (auto r = zip.Begin(name); !r)
      return errors::Err(errors::Errorf(locked ? beginLocked : beginPlain, shown, r.error().Error()));
    if (auto r = zip.Write(bytes); !r) return errors::Err(errors::Errorf(writeFail, shown, r.error().Error()));
    if (auto r = zip.End(); !r) return errors::Err(errors::Errorf(writeFail, shown, r.error().Error()));
    return {};
  };
  for (const auto& t : rw->second) {
    const std::string base = base_name(t.url);
    // Media needs no null test here, because rewrite has already failed without it.
    auto bytes = read_media(*d_.Media, t.url);
    if (!bytes) return errors::Err(errors::Errorf("获取图片[%s]错误: %s", base, bytes.error().Error()));
    NB_TRY(entry(t.name, *bytes, base, "加密图片[%s]错误: %s", "写入图片[%s]错误: %s", "写入图片[%s]错误: %s"));
  }
  // Written without the entry helper because these messages take the cause alone, and their write
  // failures also differ between locked and plain packages.
  if (auto r = zip.Begin("component.json"); !r)
    return errors::Err(errors::Errorf(locked ? "加密组件数据错误: %s" : "写入组件数据错误: %s", r.error().Error()));
  if (auto r = zip.Write(rw->first); !r)
    return errors::Err(errors::Errorf(locked ? "写入组件错误: %s" : "写入组件数据错误: %s", r.error().Error()));
  if (auto r = zip.End(); !r)
    return errors::Err(errors::Errorf(locked ? "写入组件错误: %s" : "写入组件数据错误: %s", r.error().Error()));
  if (!in.CutUrl.empty()) {
    auto bytes = read_media(*d_.Media, in.CutUrl);
    if (!bytes) return errors::Err(errors::Errorf("获取图片[%s]错误: %s", in.CutUrl, bytes.error().Error()));
    logger::WithContext(c.Ctx).Debugf("cutImageFile: %d", bytes->size());
    NB_TRY(entry("cut.jpg", *bytes, "cut.jpg", "加密图片[%s]错误: %s", "写入图片[%s]错误: %s", "写入图片[%s]错误: %s"));
  }
  // Close must come before Flush: it writes the zip's closing directory, which would otherwise be
  // missing from what the sink passes on.
  if (auto r = zip.Close(); !r) {
    logger::WithContext(c.Ctx).Errorf("gzip.NewWriter.Close()错误:%s", r.error().Error());
    return errors::Err(r.error());
  }
  return sink.Flush();
}

// Puts the content of a package into a library folder as loose files: the pictures under their new
// names, component.json, and a copy of the cover. The folder is ComponentDir joined with Name, so
// "/x/" and "Gauge" give "/x/Gauge".
errors::Result<entitys::ComponentSchema> Component::SaveData(const Caller& c, const ComponentInstall& in) {
  if (!d_.Media) return errors::Err(media_off());
  const std::string libraryFolder = clean_path(in.ComponentDir + "/" + in.Name);
  auto rw = rewrite(c, in.Data);
  NB_TRY(rw);
  // the media library checks the folder and its area before it writes
  auto save = [&](const std::string& name, std::string bytes) -> errors::Result<void> {
    auto content = nb::pkg::fileserver::FromBytes(std::move(bytes));
    auto r = d_.Media->saveFile(c.ProjectID, c.UserID, libraryFolder, name, *content);
    NB_TRY(r);
    return {};
  };
  for (const auto& t : rw->second) {
    auto bytes = read_media(*d_.Media, t.url);
    if (!bytes) return errors::Err(errors::Errorf("获取图片[%s]错误: %s", base_name(t.url), bytes.error().Error()));
    // The folder's refusal is tried first, since it concerns the whole save and would be
    // misleading if worded as a failure of one picture.
    if (auto r = save(t.name, std::move(*bytes)); !r) {
      if (auto refused = folder_refusal(r.error(), libraryFolder)) return errors::Err(*refused);
      return errors::Err(
          errors::Errorf("复制图片[%s]到[%s]错误: %s", t.url, libraryFolder + "/" + t.name, r.error().Error()));
    }
  }
  if (auto r = save("component.json", rw->first); !r) {
    if (auto refused = folder_refusal(r.error(), libraryFolder)) return errors::Err(*refused);
    return errors::Err(errors::Errorf("保存component.json错误: %s ", r.error().Error()));
  }
  if (!in.CutUrl.empty())
    if (auto r = d_.Media->copyFile(c.ProjectID, c.UserID, in.CutUrl, libraryFolder); !r)
      return errors::Err(errors::Errorf("复制图片[%s]到[%s]错误: %s", in.CutUrl, libraryFolder, r.error().Error()));
  entitys::ComponentSchema doc;
  // Parses the rewritten text, not in.Data, so the schema returned refers to the files just saved
  // through $prefix/.
  auto parsed = json::Parse(rw->first);
  if (!parsed) return errors::Err(errors::Errorf("反序列化组件[%s]数据错误: %s", in.Name, parsed.error().Error()));
  if (auto r = doc.UnmarshalJSON(*parsed); !r)
    return errors::Err(errors::Errorf("反序列化组件[%s]数据错误: %s", in.Name, r.error().Error()));
  return doc;
}

errors::Result<entitys::ComponentSchema> Component::OnlineImport(const Caller& c, const std::string& name,
                                                                 const std::string& password, const std::string& url) {
  // The package is fetched completely before anything is unpacked, so a failed download leaves the
  // user's folder untouched.
  auto got = FetchPackage(c, url, d_.Fetch);
  NB_TRY(got);
  return install(c, name, password, *got);
}

errors::Result<entitys::ComponentSchema> Component::OfflineImport(const Caller& c, const std::string& name,
                                                                  const std::string& password,
                                                                  std::string_view archive) {
  return install(c, name, password, archive);
}

errors::Result<entitys::ComponentSchema> Component::install(const Caller& c, const std::string& name,
                                                            const std::string& password, std::string_view archive) {
  namespace fs = std::filesystem;
  const fs::path base = (fs::path(d_.Files.FileServer) / d_.Files.MediaLibraryPath / c.ProjectID /
                         d_.Files.UserFilesPath / c.UserID / "自定义组件")
                            .lexically_normal();
  // Normalised before the comparison so that ".." inside the name is already resolved: "a/../b"
  // becomes "b" and passes, while "a/../../x" lands beside the base, gives "../x" and is refused.
  const fs::path target = (base / name).lexically_normal();
  // the name picks a folder below the user's component folder, never beside it
  const auto rel = target.lexically_relative(base);
  // Without a user ID the base would shrink to a folder belonging to no user, and an absolute name
  // would replace the base altogether when joined.
  if (c.UserID.empty() || rel.empty() || *rel.begin() == ".." || fs::path(name).is_absolute())
    return errors::Err(PackageUnpackFailed(errors::Errorf("组件目录[%s]超出用户组件目录", name)));
  // Only the target folder is made: a package is flat, and an entry whose
  // folder is not there fails, leaving the entries before it written. The
  // failure names the entry by its library path, not by the server's disk.
  const fs::path shown = (fs::path("我的文件/自定义组件") / rel).lexically_normal();
  nb::pkg::ziparc::UnpackRules rules{
      .limits = d_.Limits,
      .makeFolders = false,
      .keepWritten = true,
      .saveFailed = [&](const std::string& entry, const std::string& cause) {
        // For the name "Gauge" and the entry "a.png" the message shows "我的文件/自定义组件/Gauge/a.png".
        return errors::Errorf("保存文件[%s]错误: %s ", (shown / entry).lexically_normal().generic_string(), cause);
      }};
  if (auto r = nb::pkg::ziparc::UnpackBufferWith(archive, target.string(), password, rules); !r)
    return errors::Err(PackageUnpackFailed(r.error()));
  // Serves the error messages below; the file itself is opened through target.
  const std::string doc = (shown / "component.json").lexically_normal().generic_string();
  std::ifstream in(target / "component.json", std::ios::binary);
  if (!in) return errors::Err(errors::Errorf("获取组件[%s]数据错误: %s", doc, "文件不存在"));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return errors::Err(errors::Errorf("读取组件[%s]数据错误: %s", doc, "读取失败"));
  entitys::ComponentSchema out;
  auto parsed = json::Parse(text.str());
  if (!parsed) return errors::Err(errors::Errorf("反序列化组件[%s]数据错误: %s", doc, parsed.error().Error()));
  if (auto r = out.UnmarshalJSON(*parsed); !r)
    return errors::Err(errors::Errorf("反序列化组件[%s]数据错误: %s", doc, r.error().Error()));
  return out;
}

}  // namespace nb::internal::app::bll
