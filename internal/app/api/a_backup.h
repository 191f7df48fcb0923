#pragma once
// HTTP handlers of the backup records ("/core/backup") and of the inert
// database-configuration routes ("/core/configDb"). Every route checks the
// caller (root or an administrator) before it reads anything else.

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "errors/errors.h"
#include "internal/app/bll/backup/b_backup.h"
#include "internal/app/bll/backup/b_backup_cycle.h"
#include "service/pkg/auth/auth.h"
#include "service/web/context.h"

namespace nb::internal::app::api {

class Backup {
 public:
  struct Deps {
    std::shared_ptr<service::pkg::auth::Auther> Auth;
    std::shared_ptr<bll::Backup> BackupBll;
    std::shared_ptr<bll::ConfigDb> ConfigDbBll;
    std::chrono::seconds Timeout{};
    std::uint64_t UploadLimit = std::uint64_t{16384} << 20;  // bytes of an upload's body
  };
  // Refuses without Auth, BackupBll, ConfigDbBll.
  static errors::Result<std::shared_ptr<Backup>> New(Deps d);

  void Query(service::web::Context& c);
  void Export(service::web::Context& c);
  void Download(service::web::Context& c);
  void Import(service::web::Context& c);
  // The check of the upload route, before its body is read: the caller
  // admitted, the body spooled into the project's folder of backups.
  void UploadSpool(service::web::Context& c);
  void Upload(service::web::Context& c);
  void Get(service::web::Context& c);
  void Update(service::web::Context& c);
  void Delete(service::web::Context& c);

  void ConfigDbDownload(service::web::Context& c);
  void ConfigDbCollectionNames(service::web::Context& c);
  void ConfigDbUpload(service::web::Context& c);

 private:
  // The verified caller who passed the backup gate; the refusal answered.
  std::optional<bll::Caller> admitted(service::web::Context& c);
  explicit Backup(Deps d) : d_(std::move(d)) {}
  Deps d_;
};

// The backup plans ("/core/backupCycle"), behind the same gate.
class BackupCycle {
 public:
  struct Deps {
    std::shared_ptr<service::pkg::auth::Auther> Auth;
    std::shared_ptr<bll::BackupCycle> BackupCycleBll;
    std::shared_ptr<bll::ConfigDb> Gate;
    std::chrono::seconds Timeout{};
  };
  // Refuses without Auth, BackupCycleBll, Gate.
  static errors::Result<std::shared_ptr<BackupCycle>> New(Deps d);

  void Create(service::web::Context& c);
  void Update(service::web::Context& c);
  void Delete(service::web::Context& c);
  void Get(service::web::Context& c);
  void Query(service::web::Context& c);

 private:
  std::optional<bll::Caller> admitted(service::web::Context& c);
  explicit BackupCycle(Deps d) : d_(std::move(d)) {}
  Deps d_;
};

}  // namespace nb::internal::app::api
