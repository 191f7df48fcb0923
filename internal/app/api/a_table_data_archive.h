#pragma once
// HTTP handlers of the retention settings ("/core/tabledataarchive",
// "/core/tabledataclean"), their instant runs and the restore of an
// archived row.

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "errors/errors.h"
#include "internal/app/bll/rows/b_table_data_archive.h"
#include "service/pkg/auth/auth.h"
#include "service/web/context.h"

namespace nb::internal::app::api {

// How long an instant route waits before it answers (the run goes on).
inline constexpr std::chrono::seconds kInstantReplyWait{3};

class TableDataArchive {
 public:
  struct Deps {
    std::shared_ptr<service::pkg::auth::Auther> Auth;
    std::shared_ptr<bll::TableDataArchive> TableDataArchiveBll;
    std::chrono::seconds Timeout{};
    std::chrono::milliseconds ReplyAfter =
        kInstantReplyWait;  // how long after the run started an instant route answers
  };
  // Refuses without Auth, TableDataArchiveBll.
  static errors::Result<std::shared_ptr<TableDataArchive>> New(Deps d);

  void QueryArchiveTableDataSetting(service::web::Context& c);
  void GetArchiveTableDataSetting(service::web::Context& c);
  void InstantTableDataArchive(service::web::Context& c);
  void CreateArchiveTableDataSetting(service::web::Context& c);
  void UpdateArchiveTableDataSetting(service::web::Context& c);
  void ReplaceArchiveTableDataSetting(service::web::Context& c);
  void DeleteArchiveTableDataSetting(service::web::Context& c);
  void ArchiveWarningRestore(service::web::Context& c);

 private:
  explicit TableDataArchive(Deps d) : d_(std::move(d)) {}
  Deps d_;
};

class TableDataClean {
 public:
  struct Deps {
    std::shared_ptr<service::pkg::auth::Auther> Auth;
    std::shared_ptr<bll::TableDataClean> TableDataCleanBll;
    std::chrono::seconds Timeout{};
    std::chrono::milliseconds ReplyAfter =
        kInstantReplyWait;  // how long after the run started an instant route answers
  };
  // Refuses without Auth, TableDataCleanBll.
  static errors::Result<std::shared_ptr<TableDataClean>> New(Deps d);

  void QueryDeleteTableDataSetting(service::web::Context& c);
  void GetDeleteTableDataSetting(service::web::Context& c);
  void InstantTableDataClean(service::web::Context& c);
  void CreateDeleteTableDataSetting(service::web::Context& c);
  void UpdateDeleteTableDataSetting(service::web::Context& c);
  void ReplaceDeleteTableDataSetting(service::web::Context& c);
  void DeleteDeleteTableDataSetting(service::web::Context& c);

 private:
  explicit TableDataClean(Deps d) : d_(std::move(d)) {}
  Deps d_;
};

}  // namespace nb::internal::app::api
