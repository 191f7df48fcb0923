#pragma once
// Dashboards: the display pages of a project, their rights and their logs.
//
// One rule decides who may view, edit or delete a dashboard (May): the root
// user, administrators and, for writes, other platform services always;
// everybody else by the per-dashboard lists of his permission context when
// per-dashboard checking applies to him (an empty list does not restrict).
// Every road that reads or writes one dashboard (single reads and writes,
// copies, lists, site deletes, package exports and imports) asks it; every
// road that makes one (creates, copies, package imports) asks MayCreate.
//
// A package carries one dashboard's record with the project library's
// files it names: exported as a zip streamed to the caller, imported into
// the project library from an upload or a URL, answering the record.

#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "internal/app/bll/media/b_media_library.h"
#include "internal/app/bll/caller.h"
#include "json/value.h"
#include "service/entitys/dashboard.h"
#include "service/clock/clock.h"
#include "service/reldb/query_option.h"
#include "pkg/ziparc/ziparc.h"
#include "service/util/curlx/fetch.h"

namespace nb::service::reldb {
class Tx;
}  // namespace nb::service::reldb

namespace nb::internal::app::model {
class Dashboard;
class Role;
class User;
}  // namespace nb::internal::app::model

namespace nb::internal::app::bll {

class LogWriter;
class RowContext;
struct LogKind;

inline constexpr std::int64_t kCodeDashboardNoEdit = 120050026;  // "当前用户没有该画面的修改权限"
inline constexpr std::int64_t kCodeDashboardCopyName = 120050007;
inline constexpr const char* kMsgDashboardNoEdit = "当前用户没有该画面的修改权限";
inline constexpr const char* kMsgDashboardNoDelete = "用户没有删除该画面的权限";
inline constexpr const char* kMsgDashboardNoView = "用户没有查看该画面的权限";
inline constexpr const char* kMsgDashboardCopyName = "因未对拷贝的流程图进行名称修改，导致流程图重名";

// The log kind of dashboards ("新增画面", "编辑画面", "删除画面").
const LogKind& DashboardLogs();

class Dashboard {
 public:
  struct Deps {
    std::shared_ptr<model::Dashboard> DashboardModel;
    std::shared_ptr<model::Role> RoleModel;  // the administrator check
    std::shared_ptr<model::User> UserModel;
    std::shared_ptr<RowContext> Rows;  // the permission contexts
    std::shared_ptr<LogWriter> Logs;
    std::shared_ptr<service::clock::Clock> Clock;  // the time of a list's online condition
    std::string RootUserName;
    // Packages: the project libraries (FileServer/MediaLibraryPath/<project>,
    // users' areas under UserFilesPath), the bounds of an unpack and the
    // rules of an online import's download.
    MediaSettings Files;
    ::nb::pkg::ziparc::Limits Limits;
    service::util::curlx::FetchRules Fetch;
  };
  // Refuses without a collaborator (the root user's name may be empty).
  static errors::Result<std::shared_ptr<Dashboard>> New(Deps d);

  enum class Right { View, Edit, Delete };

  // The one permission rule of a dashboard: true when the caller may act
  // on it with the right. The root user passes; a service call passes for
  // Edit and Delete; an administrator passes; else the context's list of
  // the right restricts when per-dashboard checking applies and the list
  // is not empty.
  errors::Result<bool> May(const Caller& c, const std::string& id, Right right);
  // The refusal of each right: edit 120050026, delete and view a plain 400.
  static errors::ResponseError Refusal(Right right);
  // The lists of the caller's context that restrict the right (nullopt:
  // the caller is not restricted at all), for lists narrowed by them.
  errors::Result<std::optional<std::vector<std::string>>> Restriction(const Caller& c, Right right);

  // Who may make a dashboard: a caller acting as a user, or another
  // platform service; ErrNoPerm otherwise. Asked before anything is read
  // or written by every road that makes one.
  static errors::Result<void> MayCreate(const Caller& c);

  // A refusal of the name rule carries the field "name" in its error.
  errors::Result<void> Create(const Caller& c, service::entitys::DashboardSchema& doc);
  // Only the members sent; null members clear their columns. An unknown id
  // is ErrNotFound.
  errors::Result<void> Update(const Caller& c, const std::string& id, json::Map doc);
  // The whole record; the creation time stays. An unknown id is inserted.
  errors::Result<void> Replace(const Caller& c, const std::string& id, json::Map doc);
  // requestToken "none" (a verified service call's) skips the check; a
  // refused caller gets an empty record.
  errors::Result<service::entitys::DashboardSchema> Get(const Caller& c, const std::string& id,
                                                        const std::string& requestToken);
  // An unknown id clears what names it and logs nothing.
  errors::Result<void> Delete(const Caller& c, const std::string& id);
  // The delete on a transaction the caller owns (a definition delete),
  // checked as Delete; it logs nothing.
  errors::Result<void> DeleteTx(service::reldb::Tx& tx, const Caller& c, const std::string& id);
  // A copy of the source under the document's name, the document's members
  // written onto it; its cells re-keyed. The caller needs the view right on
  // the source; an unknown source is ErrNotFound.
  errors::Result<service::entitys::DashboardSchema> Copy(const Caller& c, const std::string& id,
                                                         service::entitys::DashboardSchema doc);

  // The dashboards of the option the caller may view (requestToken "none":
  // no narrowing, no focus marks), the option rewritten in place: the view
  // list narrows "id", a top-level key naming "focus" becomes the ids of
  // the caller's marks with that value (none: an empty page without a
  // read), relation keys move to their columns. Each row carries the
  // caller's mark when the projection or the filter names "focus". A
  // narrowed "id" beside a "$and" that is no list is 400, 100020001.
  errors::Result<std::pair<std::int64_t, std::vector<service::entitys::DashboardSchema>>> Query(
      const Caller& c, const std::string& requestToken, service::reldb::QueryOption& query);

  // Streams the package of a dashboard into out: "dashboard.json" (the
  // record as Get answers it to the caller, {} when he may not view it),
  // then each file of the project library whose base name the record's
  // text holds, in walk order, under its path inside the library; the
  // users' areas and links are never packed. With a password every entry
  // is encrypted. A failure before the first byte is answered as usual;
  // after it the archive is left unfinished.
  errors::Result<void> Export(const Caller& c, const std::string& id, const std::string& password,
                              const std::string& requestToken, const ::nb::pkg::ziparc::Sink& out);
  // Unpacks a package into the project library and answers its record,
  // "__project_id__" replaced by the project; no record is stored. The
  // record entry is read in memory, never written; entries under the
  // users' areas are refused. An unpack failure is 120050008.
  errors::Result<service::entitys::DashboardSchema> OfflineImport(const Caller& c, const std::string& password,
                                                                  std::string_view archive);
  // Downloads a package within the download rules and imports it.
  errors::Result<service::entitys::DashboardSchema> OnlineImport(const Caller& c, const std::string& password,
                                                                 const std::string& url);

  // The logs after a committed write (none for service calls). stored is
  // the dashboard the log describes; old, for edits, the state before.
  void WriteLog(const Caller& c, const std::string& type, const service::entitys::Dashboard& stored,
                const json::Value& content, const json::Value* old = nullptr);

  const Deps& Parts() const { return d_; }

 private:
  explicit Dashboard(Deps d) : d_(std::move(d)) {}
  // The creator's grants of a new dashboard: false when the caller's
  // context asks for none. A cache read failure is 120210028.
  errors::Result<bool> wantsGrants(const Caller& c);
  // After the grants committed: the changed roles' members and the caller
  // get their contexts recomputed (failures logged).
  void refreshGrants(const Caller& c, const std::vector<std::string>& roles);
  errors::Result<service::entitys::DashboardSchema> install(const Caller& c, const std::string& password,
                                                           std::string_view archive);
  // Unpacks every entry into folder but the record entry, whose bytes it
  // answers (nullopt: the package has none).
  errors::Result<std::optional<std::string>> unZipThenSave(std::string_view archive, const std::string& password,
                                                           const std::string& folder);
  errors::Result<void> moveBin(const Caller& c, service::entitys::DashboardSchema& doc, bool storedInBin);
  Deps d_;
};

// The page content of a copy: every cell key of "cells" of two parts or
// more joined by "_" (other than "root") becomes its first part, "_" and
// four new hexadecimal digits, distinct from every other key; each old key
// is replaced throughout the text where it stands whole (no letter, digit
// or "_" beside it), longer keys first. draw gives the four digits.
errors::Result<std::string> RekeyCells(const std::string& data, const std::function<std::string()>& draw);

}  // namespace nb::internal::app::bll
