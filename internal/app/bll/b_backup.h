#pragma once
// Project backups: the backup records (list, read, rename, delete with the
// folder of an export) and the inert database-configuration feature. Every
// operation is for the root user and administrators only.
//
// Built by Backup::New; the record store, the role store and the log
// writer are required.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "internal/app/bll/caller.h"
#include "internal/app/model/model/m_backup.h"
#include "internal/app/model/model/m_role.h"
#include "json/json.h"
#include "service/entitys/backup.h"
#include "service/reldb/query_option.h"

namespace nb::internal::app::bll {

class LogWriter;

inline constexpr std::int64_t kCodeBackupExport = 120240001;
inline constexpr std::int64_t kCodeBackupImport = 120240002;
inline constexpr std::int64_t kCodeBackupUploadFile = 120240003;
inline constexpr std::int64_t kCodeBackupUpload = 120240004;
inline constexpr std::int64_t kCodeBackupDownload = 120240005;
inline constexpr std::int64_t kCodeBackupGet = 120240006;
inline constexpr std::int64_t kCodeBackupDelete = 120240007;
inline constexpr std::int64_t kCodeBackupQuery = 120240008;
inline constexpr std::int64_t kCodeBackupUpdate = 120240009;

inline constexpr const char* kBackupNotFound = "资源不存在！";

// Root or an administrator of the caller's project, else ErrNoPerm: the one
// gate of every backup, plan and database-configuration operation.
errors::Result<void> CheckBackupRights(model::Role& roles, const std::string& rootUserName, const Caller& c);

class Backup {
 public:
  struct Deps {
    std::shared_ptr<model::Backup> BackupModel;
    std::shared_ptr<model::Role> RoleModel;
    std::shared_ptr<LogWriter> Logs;
    std::string BackupDir;  // the folder of all projects' backups
    std::string RootUserName;
  };
  static errors::Result<std::shared_ptr<Backup>> New(Deps d);

  // The row as an object of its stored columns; {} when none has the id.
  errors::Result<json::Map> Get(const Caller& c, const std::string& id);
  errors::Result<std::pair<std::int64_t, std::vector<service::entitys::BackupSchema>>> Query(
      const Caller& c, service::reldb::QueryOption query);
  // Writes "name" and "log" of the document (texts); every other key is
  // dropped, so a record's folder never changes after its run.
  errors::Result<void> Update(const Caller& c, const std::string& id, const json::Map& doc);
  // Removes the row and, for an export, its folder (only below the
  // project's folder of backups); an unknown id is "资源不存在！".
  errors::Result<void> Delete(const Caller& c, const std::string& id);

  // The project's folder of backups.
  std::string ProjectFolder(const std::string& project) const;

 private:
  explicit Backup(Deps d) : d_(std::move(d)) {}
  void writeLog(const Caller& c, const std::string& type, const std::string& diff);
  Deps d_;
};

// The database-configuration routes keep no data and never fail; they are
// still behind the backup gate.
class ConfigDb {
 public:
  ConfigDb(std::shared_ptr<model::Role> roles, std::string rootUserName)
      : roles_(std::move(roles)), root_(std::move(rootUserName)) {}
  errors::Result<void> Allowed(const Caller& c) { return CheckBackupRights(*roles_, root_, c); }
  errors::Result<std::vector<std::string>> CollectionNames(const Caller& c);
  // Each name mapped to 1.
  static json::Map ArrToMap(const std::vector<std::string>& names);

 private:
  std::shared_ptr<model::Role> roles_;
  std::string root_;
  model::ConfigDb store_;
};

}  // namespace nb::internal::app::bll
