/*
 * Keeps user components in ComponentModel and unpacks component packages into the media library.
 * Reads put the caller's id into the query filter. Changes to a stored component first pass
 * through writable, which answers a missing and a foreign component alike with a blank record, so
 * an empty ID is the sign to stop. Create, Update and Replace return a field name beside the
 * result, filled in when the name check refuses. OfflineImport unpacks an archive and returns what
 * its component.json says, without storing it.
 */
#include "internal/app/bll/b_component.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/app/model/model/m_component.h"
#include "json/json.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;

// The message stays empty and the status travels in the data, so the reply can still tell what the
// download answered.
errors::ResponseError ComponentDownloadRefused(const std::string& status) {
  return errors::New400ErrResponse(kCodeComponentDownload, json::Value(json::Map{{"status", json::Value(status)}}),
                                   "");
}

errors::ResponseError ComponentUnpackFailed(const errors::ResponseError& cause) {
  return errors::Wrap400Err(cause, kCodeComponentUnpack);
}

errors::ResponseError ComponentBuiltinReadOnly() {
  return errors::New400Response(kCodeComponentBuiltin, "不支持修改内置资源");
}

errors::Result<std::shared_ptr<Component>> Component::New(Component p) {
  if (!p.ComponentModel) return errors::Err(errors::New("组件[bll::Component]缺少必需的协作者[ComponentModel]"));
  return std::make_shared<Component>(std::move(p));
}

// Loads the component and decides whether the caller may change it: a service request may change
// any, a user just his own. The empty UserID is tested separately, because a component stored
// without an owner would otherwise match a caller without an id. An error is left for a failure of
// the lookup itself.
errors::Result<entitys::Component> Component::writable(const Caller& c, const std::string& id) {
  auto stored = ComponentModel->Get(c.Ctx, c.ProjectID, id);
  NB_TRY(stored);
  if (stored->ID.empty()) return entitys::Component{};
  if (c.RequestType != "service" && (c.UserID.empty() || stored->UserID != c.UserID)) return entitys::Component{};
  return stored;
}

// Changes rec in place, so the caller sees the new id and owner afterwards. The owner is the
// caller, whatever rec carried before.
std::pair<std::string, errors::Result<void>> Component::Create(const Caller& c, entitys::ComponentSchema& rec) {
  if (rec.ID.empty()) rec.ID = json::ObjectID::New().Hex();
  if (auto r = ComponentModel->CheckName(c.Ctx, c.ProjectID, rec.ID, rec.Name); !r)
    return {"name", errors::Err(errors::WrapField(r.error(), "name"))};
  rec.User = std::make_shared<entitys::UserSchema>();
  rec.User->ID = c.UserID;
  auto row = rec.ToEntity();
  if (!row) return {"", errors::Err(row.error())};
  return {"", ComponentModel->Save(c.Ctx, c.ProjectID, std::move(*row))};
}

std::pair<std::string, errors::Result<void>> Component::Update(const Caller& c, const std::string& id,
                                                               entitys::ComponentSchema rec) {
  auto stored = writable(c, id);
  if (!stored) return {"", errors::Err(stored.error())};
  if (stored->ID.empty()) return {"", errors::Err(errors::ErrNotFound)};
  rec.ID = id;
  // An empty name means the change does not touch the name, so there is nothing to check.
  if (!rec.Name.empty())
    if (auto r = ComponentModel->CheckName(c.Ctx, c.ProjectID, id, rec.Name); !r)
      return {"name", errors::Err(errors::WrapField(r.error(), "name"))};
  // an empty owner column is not written, so a user's component stays his
  if (c.RequestType != "service") rec.User.reset();
  auto row = rec.ToEntity();
  if (!row) return {"", errors::Err(row.error())};
  return {"", ComponentModel->Update(c.Ctx, c.ProjectID, *row)};
}

std::pair<std::string, errors::Result<void>> Component::Replace(const Caller& c, const std::string& id,
                                                                entitys::ComponentSchema rec) {
  auto stored = writable(c, id);
  if (!stored) return {"", errors::Err(stored.error())};
  if (stored->ID.empty()) return {"", errors::Err(errors::ErrNotFound)};
  rec.ID = id;
  if (!rec.Name.empty())
    if (auto r = ComponentModel->CheckName(c.Ctx, c.ProjectID, id, rec.Name); !r) return {"name", r};
  auto row = rec.ToEntity();
  if (!row) return {"", errors::Err(row.error())};
  // A user's request keeps the stored owner. A service request may name another, but falls back to
  // the stored one when it names none, so a replace does not leave the component without its
  // owner.
  if (c.RequestType != "service" || row->UserID.empty()) row->UserID = stored->UserID;
  return {"", ComponentModel->Replace(c.Ctx, c.ProjectID, *row)};
}

// Goes through Query with both id and user in the filter instead of a plain lookup by id. No match
// gives a blank schema and no error, so callers must test the ID.
errors::Result<entitys::ComponentSchema> Component::Get(const Caller& c, const std::string& id) {
  service::reldb::QueryOption q;
  q.Filter["id"] = json::Value(id);
  q.Filter["user"] = json::Value(c.UserID);
  auto found = ComponentModel->Query(c.Ctx, c.ProjectID, std::move(q));
  NB_TRY(found);
  entitys::ComponentSchema out;
  if (found->second.empty()) return out;
  NB_TRY(out.FromEntity(&found->second.front()));
  return out;
}

errors::Result<std::pair<std::int64_t, std::vector<entitys::ComponentSchema>>> Component::Query(
    const Caller& c, service::reldb::QueryOption query) {
  // Assigned after the caller built the query, so a user condition already in the filter is
  // overwritten.
  query.Filter["user"] = json::Value(c.UserID);
  auto found = ComponentModel->Query(c.Ctx, c.ProjectID, std::move(query));
  NB_TRY(found);
  std::vector<entitys::ComponentSchema> out;
  out.reserve(found->second.size());
  for (const auto& row : found->second) {
    entitys::ComponentSchema s;
    NB_TRY(s.FromEntity(&row));
    out.push_back(std::move(s));
  }
  return std::pair{found->first, std::move(out)};
}

errors::Result<void> Component::Delete(const Caller& c, const std::string& id) {
  auto stored = writable(c, id);
  NB_TRY(stored);
  // a missing or foreign component: nothing to delete, and the reply the same
  if (stored->ID.empty()) return {};
  return ComponentModel->Delete(c.Ctx, c.ProjectID, id);
}

errors::Result<entitys::ComponentSchema> Component::OfflineImport(const Caller& c, const std::string& name,
                                                                  const std::string& password,
                                                                  std::string_view archive) {
  return install(c, name, password, archive);
}

errors::Result<entitys::ComponentSchema> Component::install(const Caller& c, const std::string& name,
                                                            const std::string& password, std::string_view archive) {
  namespace fs = std::filesystem;
  const fs::path base = (fs::path(Files.FileServer) / Files.MediaLibraryPath / c.ProjectID / Files.UserFilesPath /
                         c.UserID / "自定义组件")
                            .lexically_normal();
  const fs::path target = (base / name).lexically_normal();
  // the name picks a folder below the user's component folder, never beside it
  const auto rel = target.lexically_relative(base);
  // target is normalised before the comparison, so dots cannot hide a way out: "../x" gives the
  // relative path "../x" and is refused, while "a/../b" becomes "b" and passes. An absolute name
  // would replace base when joined. Without a user id, base would lie directly in the folder that
  // holds the users' areas.
  if (c.UserID.empty() || rel.empty() || *rel.begin() == ".." || fs::path(name).is_absolute())
    return errors::Err(ComponentUnpackFailed(errors::Errorf("组件目录[%s]超出用户组件目录", name)));
  if (auto r = pkg::ziparc::UnpackBuffer(archive, target.string(), password, Limits); !r)
    return errors::Err(ComponentUnpackFailed(r.error()));
  // The package must hold component.json at its top level, since the path is built from the target
  // folder alone.
  const std::string doc = (target / "component.json").string();
  std::ifstream in(doc, std::ios::binary);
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
