#pragma once
// Project backups: the backup records (list, read, rename, delete with the
// folder of an export) and the inert database-configuration feature. Every
// operation is for the root user and administrators only.
//
// Built by Backup::New; the record store, the role store and the log
// writer are required.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "pkg/ziparc/ziparc.h"
#include "internal/app/bll/caller.h"
#include "internal/app/model/model/backup/m_backup.h"
#include "internal/app/model/model/backup/m_backup_source.h"
#include "internal/app/model/model/m_role.h"
#include "json/json.h"
#include "service/entitys/backup.h"
#include "service/reldb/query_option.h"

namespace nb::apiclient {
class Client;
}

namespace nb::internal::app::executor {
class Executor;
}

namespace nb::internal::app::bll {

class LogWriter;
class Setting;
class RestoreLogic;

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
inline constexpr const char* kBackupBusy = "一次仅能有一个备份任务，已有正在备份的任务，请稍等！";
inline constexpr const char* kBackupDone = "完成备份！";
inline constexpr const char* kBackupStopped = "服务停止，备份中断";
inline constexpr const char* kRestoreDone = "完成还原！";
inline constexpr const char* kRestoreStopped = "服务停止，还原中断";
// An export (and every call it makes) ends after this long.
inline constexpr std::chrono::seconds kBackupRunLimit{3600};

// The one-at-a-time gate of exports and restores of this process: taken
// without waiting by a run's id, released by that run when it ends. A run
// frees it before it stores its final state, so a client that sees the run
// done can start the next; a release by a run that no longer holds it
// frees nothing.
class BackupGate {
 public:
  bool TryTake(const std::string& run) {
    std::lock_guard l(mu_);
    if (!holder_.empty()) return false;
    holder_ = run;
    return true;
  }
  void Release(const std::string& run) {
    std::lock_guard l(mu_);
    if (holder_ == run) holder_.clear();
  }
  // Releases the run's hold when the run's scope ends, on every path.
  class Held {
   public:
    Held(BackupGate& g, std::string run) : g_(g), run_(std::move(run)) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { g_.Release(run_); }

   private:
    BackupGate& g_;
    std::string run_;
  };

 private:
  std::mutex mu_;
  std::string holder_;
};

// Root or an administrator of the caller's project, else ErrNoPerm: the one
// gate of every backup, plan and database-configuration operation.
errors::Result<void> CheckBackupRights(model::Role& roles, const std::string& rootUserName, const Caller& c);

// The folder of backups must lie outside the folder the file server serves
// (backups hold every project's records and password hashes); start-up
// stops otherwise.
errors::Result<void> CheckBackupFolder(const std::string& backupDir, const std::string& servedRoot);

class Backup : public std::enable_shared_from_this<Backup> {
 public:
  struct Deps {
    std::shared_ptr<model::Backup> BackupModel;
    std::shared_ptr<model::Role> RoleModel;
    std::shared_ptr<LogWriter> Logs;
    std::string BackupDir;  // the folder of all projects' backups
    std::string RootUserName;
    // The export's reads and its own one-thread executor (an hour's run
    // never holds a shared pool); both needed by Export only.
    std::shared_ptr<model::BackupSource> Source;
    std::shared_ptr<executor::Executor> Runner;
    std::shared_ptr<Setting> SettingBll;  // optional: without it "setting.json" is not written
    std::string FileServer, MediaLibraryPath, Html;
    // The restore writes through the modules' own logic; a module whose
    // logic is missing cannot be restored (optional).
    std::shared_ptr<const RestoreLogic> Restore;
    // The peer services of the data interfaces, alarm rules, reports and
    // flows (optional: without them those modules are not restored).
    std::shared_ptr<apiclient::Client> Peers;
    ::nb::pkg::ziparc::Limits Limits;  // the bounds of an upload's unpack, those of every unpack
  };
  static errors::Result<std::shared_ptr<Backup>> New(Deps d);

  // Root or an administrator: the gate every operation passes first, for
  // roads that check before they take a body in.
  errors::Result<void> Allowed(const Caller& c) { return CheckBackupRights(*d_.RoleModel, d_.RootUserName, c); }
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

  // Starts the export of the caller's project in the background and
  // answers the new backup's id at once; a second start while one runs is
  // kBackupBusy. token is the caller's "Request-Token"; hold, when given,
  // is kept until the run has ended (a scheduled backup's hold of its plan).
  errors::Result<std::string> Export(const Caller& c, const std::string& token,
                                     const service::entitys::ExportPara& para, std::shared_ptr<void> hold = nullptr);
  // Starts the restore of backup para.ID into the caller's project under
  // the modules' rules and answers the run's id at once; the gate is the
  // export's. Every file the rules name is read and checked before the
  // first write; a missing or broken one ends the run "fail" with nothing
  // written. Records go back through the modules' own create, replace and
  // delete, with their checks, as the caller.
  errors::Result<std::string> Import(const Caller& c, const service::entitys::ImportPara& para);
  // The rule keys a restore can take, in the order it takes them.
  static const std::vector<std::string>& RestoreModules();

  // Ends running exports between their steps; the executor is stopped by
  // its owner.
  void Stop() { stopping_->store(true); }

  // A download checked before its first byte: the backup's record as
  // "log.json" and its folder.
  struct Download {
    std::string LogJSON;
    std::string Folder;
  };
  // Refuses an id that is no plain name and a backup without its folder.
  errors::Result<Download> PrepareDownload(const Caller& c, const std::string& id);
  // The archive: "log.json", then every file below the folder (depth
  // first, names in byte order, links never followed), each encrypted when
  // a password is given. Written into sink while it is built.
  static errors::Result<void> WriteDownload(const Download& d, const std::string& password,
                                            const std::function<errors::Result<void>(std::string_view)>& sink);

  // Takes an archive (the length bytes of the file at path from start) in
  // as a backup of the caller's project: unpacked into a fresh folder, its
  // "log.json" registered under the caller's project with its own id, the
  // folder renamed to that id's. An id in use, a folder already there, an
  // entry leaving the folder or past the bounds, or a wrong password fail;
  // nothing stays on disk then, and no row.
  errors::Result<void> Upload(const Caller& c, const std::string& path, std::uint64_t start, std::uint64_t length,
                              const std::string& password);
  // Makes the project's folder of backups (owner-only) and answers it.
  errors::Result<std::string> ProjectFolderMade(const std::string& project) const;

  // The project's folder of backups.
  std::string ProjectFolder(const std::string& project) const;

 private:
  explicit Backup(Deps d) : d_(std::move(d)) {}
  void writeLog(const Caller& c, const std::string& type, const std::string& diff);
  // The background work of one export; the failure text on failure.
  errors::Result<void> exportRun(const Caller& c, const std::string& id, const service::entitys::ExportPara& para);
  // Writes the module files into folder/mongo; the modules left out, with
  // why, are added to missing.
  void moduleFiles(const Caller& c, const std::string& folder, service::entitys::Backup& record,
                   std::vector<std::string>& missing);
  errors::Result<void> failRun(const Caller& c, service::entitys::Backup& record, const std::string& text,
                               const std::string& removeFolder);
  errors::Result<std::string> importRun(const Caller& c, const std::string& id,
                                        const service::entitys::ImportPara& para);
  // Refuses when no folder of backups is configured.
  errors::Result<void> configured() const {
    if (d_.BackupDir.empty()) return errors::Err(errors::New("备份目录[Backup]未配置"));
    return {};
  }
  bool stopped(const Caller& c) const { return stopping_->load() || c.Expired(); }
  Deps d_;
  std::shared_ptr<BackupGate> gate_ = std::make_shared<BackupGate>();
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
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
