// Backup records: reads and renames by root and administrators, and the
// deletion that takes an export's folder with it.
#include "internal/app/bll/backup/b_backup.h"

#include <filesystem>
#include <system_error>

#include "internal/app/bll/logs/b_log_writer.h"
#include "internal/app/module/require.h"
#include "logger/logger.h"
#include "pkg/filex/filex.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;
namespace fs = std::filesystem;

// Shared gate of the backup operations: a caller without a user id is refused, the configured root
// passes, and anyone else must be an administrator of the project.
errors::Result<void> CheckBackupRights(model::Role& roles, const std::string& rootUserName, const Caller& c) {
  if (c.UserID.empty()) return errors::Err(errors::ErrNoPerm);
  // Root is matched by user id alone, before the role lookup, so it also gets in where that lookup
  // finds no administrator.
  if (!rootUserName.empty() && c.UserID == rootUserName) return {};
  // A failed lookup refuses just like a negative one, so a database error grants nothing.
  auto admin = roles.AdminRoleCheck(c.Ctx, c.ProjectID, c.UserID);
  // a project without users has no administrator
  if (!admin || !*admin) return errors::Err(errors::ErrNoPerm);
  return {};
}

// Keeps backups out of the folder whose files are served.
errors::Result<void> CheckBackupFolder(const std::string& backupDir, const std::string& servedRoot) {
  // without a folder of backups the backup operations refuse to run
  if (backupDir.empty() || servedRoot.empty()) return {};
  auto absolute = [](const std::string& p) {
    std::error_code ec;
    // Resolves links and dots as far as the path exists, so a folder not yet created can be
    // compared too. If that fails, the text is used as given.
    auto a = fs::weakly_canonical(fs::absolute(p, ec), ec);
    return nb::pkg::filex::Join({ec ? p : a.string()});
  };
  const std::string b = absolute(backupDir), root = absolute(servedRoot);
  // The added slash limits the match to whole segments: under "/srv/files", "/srv/files/bak" is
  // refused and "/srv/files-bak" passes. A root of "/" needs its own test, because "//" would
  // match no path.
  if (b == root || b.rfind(root + "/", 0) == 0 || root == "/")
    return errors::Err(errors::Errorf("备份目录[%s]不能位于文件服务目录[%s]之内", backupDir, servedRoot));
  return {};
}

// BackupDir and RootUserName aren't checked here and may be empty.
errors::Result<std::shared_ptr<Backup>> Backup::New(Deps d) {
  NB_TRY(module::Check("bll::Backup", {module::Required("BackupModel", d.BackupModel),
                                       module::Required("RoleModel", d.RoleModel), module::Required("Logs", d.Logs)}));
  return std::shared_ptr<Backup>(new Backup(std::move(d)));
}

std::string Backup::ProjectFolder(const std::string& project) const { return nb::pkg::filex::Join({d_.BackupDir, project}); }

errors::Result<json::Map> Backup::Get(const Caller& c, const std::string& id) {
  NB_TRY(CheckBackupRights(*d_.RoleModel, d_.RootUserName, c));
  return d_.BackupModel->GetRow(c.Ctx, c.ProjectID, id);
}

errors::Result<std::pair<std::int64_t, std::vector<entitys::BackupSchema>>> Backup::Query(
    const Caller& c, service::reldb::QueryOption query) {
  NB_TRY(CheckBackupRights(*d_.RoleModel, d_.RootUserName, c));
  NB_ASSIGN_OR_RETURN(auto found, d_.BackupModel->Query(c.Ctx, c.ProjectID, std::move(query)));
  std::vector<entitys::BackupSchema> out(found.second.size());
  // One row that can't be converted fails the whole query; no partial list is returned.
  for (std::size_t i = 0; i < out.size(); ++i) NB_TRY(out[i].FromEntity(&found.second[i]));
  return std::make_pair(found.first, std::move(out));
}

// Only "name" and "log" can be changed: other keys are ignored, absent ones are not passed on, and
// a value that isn't text stops the update before anything is written.
errors::Result<void> Backup::Update(const Caller& c, const std::string& id, const json::Map& doc) {
  NB_TRY(CheckBackupRights(*d_.RoleModel, d_.RootUserName, c));
  std::vector<std::pair<std::string, std::string>> texts;
  for (const char* key : {"name", "log"}) {
    auto it = doc.find(key);
    if (it == doc.end()) continue;
    auto s = it->second.get_string();
    if (!s) return errors::Err(errors::New(std::string(key) + " must be text"));
    texts.emplace_back(key, std::string(*s));
  }
  return d_.BackupModel->UpdateTexts(c.Ctx, c.ProjectID, id, texts);
}

// For an export the folder goes first and the record last. If removing the folder fails, the
// record remains and still names the path, so the deletion can be tried again.
errors::Result<void> Backup::Delete(const Caller& c, const std::string& id) {
  NB_TRY(CheckBackupRights(*d_.RoleModel, d_.RootUserName, c));
  auto found = d_.BackupModel->Find(c.Ctx, c.ProjectID, id);
  // A failed query and a missing record are told apart: the outer result holds the error, the
  // inner one is empty when nothing was found.
  if (!found) return errors::Err(errors::Errorf("根据[%s]查询备份日志数据失败:%s", id, found.error().Error()));
  if (!*found) return errors::Err(errors::New(kBackupNotFound));
  const entitys::Backup& row = **found;
  // Other types lose only their record, with no file touched and no log entry written.
  if (row.Type != "export") return d_.BackupModel->Delete(c.Ctx, c.ProjectID, id);

  const std::string fail = "删除备份文件[%s]失败，%s";
  // Only a folder below the project's folder of backups is ever removed,
  // whatever the record's path says.
  const std::string root = ProjectFolder(c.ProjectID);
  auto inside = nb::pkg::filex::Contained(root, nb::pkg::filex::Join({row.Path}), row.Path, nb::pkg::filex::Leaf::Own);
  // The project's root itself is refused, since removing it would take every backup of the
  // project. Empty and relative paths are refused as well.
  if (!inside || *inside == root || row.Path.empty() || row.Path[0] != '/') {
    auto err = errors::Errorf("备份文件路径[%s]不在项目的备份目录内", row.Path);
    writeLog(c, "删除备份", errors::Sprintf(fail, row.Name, err.Error()));
    return errors::Err(err);
  }
  std::error_code ec;
  // A folder that is already gone is no error for remove_all, so a retry after a failed record
  // deletion gets through.
  fs::remove_all(*inside, ec);
  if (ec) {
    writeLog(c, "删除备份", errors::Sprintf(fail, row.Name, ec.message()));
    return errors::Err(errors::New(ec.message()));
  }
  if (auto r = d_.BackupModel->Delete(c.Ctx, c.ProjectID, id); !r) {
    writeLog(c, "删除备份", errors::Sprintf(fail, row.Name, r.error().Error()));
    return r;
  }
  writeLog(c, "删除备份", errors::Sprintf("删除备份文件[%s]成功！", row.Name));
  return {};
}

// Stores the outcome under the acting user. A failure to store goes to the service log only,
// because the result of the deletion is already settled.
void Backup::writeLog(const Caller& c, const std::string& type, const std::string& diff) {
  entitys::LogSchema log;
  log.RemoteAddr = c.RemoteAddr;
  log.Type = log.Message = type;
  log.User = std::make_shared<entitys::UserSchema>();
  log.User->ID = c.UserID;
  log.Diff = diff;
  if (auto r = d_.Logs->Store(c.Ctx, c.ProjectID, log); !r)
    logger::WithContext(c.Ctx).Errorf("项目[%s]存储删除备份文件日志失败:%s", c.ProjectID, r.error().Error());
}

errors::Result<std::vector<std::string>> ConfigDb::CollectionNames(const Caller& c) {
  // Rights come first, so a refused caller learns no names.
  NB_TRY(Allowed(c));
  return store_.CollectionNames(c.Ctx, c.ProjectID);
}

// Turns the list into an object with the value 1 for each name; duplicates collapse, so "a", "b",
// "a" gives two keys.
json::Map ConfigDb::ArrToMap(const std::vector<std::string>& names) {
  json::Map out;
  for (const auto& n : names) out[n] = json::Value(std::int64_t{1});
  return out;
}

}  // namespace nb::internal::app::bll
