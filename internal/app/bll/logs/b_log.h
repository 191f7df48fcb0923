#pragma once
// Operation logs as users read and write them: a log posted by another
// platform service, one log and the list of logs narrowed to what the
// caller may see, filters in the terms the log store knows.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "internal/app/bll/caller.h"
#include "json/value.h"
#include "service/entitys/log.h"
#include "service/reldb/query_option.h"

namespace nb::internal::app::model {
class Log;
class Role;
class User;
class TableSchema;
}  // namespace nb::internal::app::model

namespace nb::internal::app::bll {

class LogWriter;
class RowContext;

inline constexpr std::int64_t kCodeLogUserContext = 120080001;
inline constexpr std::int64_t kCodeLogTime = 120050006;
inline constexpr std::int64_t kCodeLogDepartments = 120060004;

class Log {
 public:
  struct Deps {
    std::shared_ptr<model::Log> LogModel;
    std::shared_ptr<LogWriter> Writer;
    std::shared_ptr<model::Role> RoleModel;          // the administrator check
    std::shared_ptr<model::User> UserModel;          // the reader's user record
    std::shared_ptr<model::TableSchema> TableModel;  // the department-type tables
    std::shared_ptr<RowContext> Context;       // scopes and permission contexts
    std::string RootUserName;
  };
  static errors::Result<std::shared_ptr<Log>> New(Deps d);

  // A log given whole (another service's, an archived one): stored as it is,
  // a missing id made and written into log; nothing announced.
  errors::Result<void> Create(const Caller& in, service::entitys::LogSchema& log);

  // The log with its related objects; the empty record when the caller may
  // not see it or no log has the id.
  errors::Result<service::entitys::LogSchema> Get(const Caller& in, const std::string& id);
  // Get as a plain map ({} when hidden or unknown), "user" the acting
  // user's map.
  errors::Result<json::Map> GetV2(const Caller& in, const std::string& id);

  // The total and the logs of the option that the caller may see (plain rows
  // when it groups). The option's filter and projection are rewritten in place.
  struct Page {
    std::int64_t Count = 0;
    std::vector<service::entitys::LogSchema> Logs;
    std::vector<json::Map> Groups;  // with a groupBy
    bool Grouped = false;
  };
  errors::Result<Page> Query(const Caller& in, service::reldb::QueryOption& query);

  // Whether the caller may see the log of the id in table (the live "log"
  // or the archive): root and administrators see all, others by their
  // visible-row scope or the permissions the log needs.
  errors::Result<bool> MaySee(const Caller& in, const std::string& id, std::string_view table);
  // The option narrowed to what the caller may see, its related keys
  // rewritten into columns; false when no log can match. keepLogObj: a
  // "logObj" condition stays (the archive's rows are searched by it).
  errors::Result<bool> Narrow(const Caller& in, service::reldb::QueryOption& query, bool keepLogObj = false);

  // Changes of a stored log, for root, administrators and other services
  // only (ErrNoPerm otherwise); an id no log has is ErrNotFound.
  // Update writes the members the log sets; Replace writes it whole, the
  // stored time kept.
  errors::Result<void> Update(const Caller& in, const std::string& id, service::entitys::LogSchema log);
  errors::Result<void> Replace(const Caller& in, const std::string& id, service::entitys::LogSchema log);
  errors::Result<void> Delete(const Caller& in, const std::string& id);

 private:
  explicit Log(Deps d) : d_(std::move(d)) {}
  // Whether the caller reads every log (the root user, administrators).
  errors::Result<bool> seesAll(const Caller& in);
  // The one rule of every change of a stored log.
  errors::Result<void> mayChange(const Caller& in);
  // The permission members of the caller's visibility.
  errors::Result<json::Array> permissionMembers(const Caller& in);
  // The filter keys that name related objects rewritten into columns and
  // projections; false when a department condition leaves no log.
  errors::Result<bool> rewrite(const Caller& in, service::reldb::QueryOption& query, bool keepLogObj);

  Deps d_;
};

// Scope members of a visible-row scope: {"table": t} for a whole table,
// {"table": t, "tableData": {"$in": rows}} otherwise.
json::Array ScopeMembers(const std::vector<service::entitys::FilterTableAndData>& scope);

}  // namespace nb::internal::app::bll
