#pragma once
// Data access of operation logs (SQL table "log") and the related objects
// their reads attach.
//
// Built by Log::New(store); the store is required, the user store (users
// of list reads) and the peer services (warnings, flows) are optional:
// without the peers, a read that needs a warning or a flow fails as the
// facade of missing services fails it.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "logger/context.h"
#include "service/entitys/log.h"
#include "internal/app/model/model/m_store.h"

namespace nb::apiclient {
class Client;
}
namespace nb::service::entitys {
struct TableSchema;
}

namespace nb::internal::app::model {

class User;
class TableSchema;
class TableData;

// Codes of the list read when a kind of related object cannot be read.
inline constexpr std::int64_t kCodeLogUsers = 120050011;
inline constexpr std::int64_t kCodeLogTables = 120050012;
inline constexpr std::int64_t kCodeLogDashboards = 120050016;
inline constexpr std::int64_t kCodeLogConfirmUsers = 120050017;
inline constexpr std::int64_t kCodeLogWarnings = 120050018;
inline constexpr std::int64_t kCodeLogFlows = 120050019;
// The single read when the departments of the log's row cannot be read.
inline constexpr std::int64_t kCodeLogRowDepartments = 120060005;

class Log {
 public:
  static errors::Result<std::shared_ptr<Log>> New(std::shared_ptr<service::reldb::Store> store,
                                                  std::shared_ptr<User> users = nullptr,
                                                  std::shared_ptr<apiclient::Client> peers = nullptr);

  // Saves the row (a row without id gets a new object id, written back);
  // a missing database, table or columns are created first. Concurrent
  // calls of one project share one insert and commit: the call returns
  // once the transaction that holds its row has committed, with that
  // transaction's answer (a failed shared insert stores each row alone).
  // A document larger than one value of the store may hold is stored
  // reduced (FitLogDocument), so that a change never loses its log for size.
  errors::Result<void> Create(const nb::logger::Context& ctx, std::string_view project, service::entitys::Log* row);
  // Create inside the caller's transaction tx, so that a change and its log
  // commit together: the row alone, its documents fitted as Create fits them.
  // A missing table fails the transaction, whose repairs name Table().
  errors::Result<void> CreateTx(service::reldb::Tx& tx, const nb::logger::Context& ctx, std::string_view project,
                                service::entitys::Log* row) const;
  // The table of logs as a transaction's repairs migrate it.
  static service::reldb::TableLayout Table();
  // How many Create calls of the project wait for the insert that follows
  // the one under way.
  std::size_t Queued(std::string_view project) const;
  // Saves the rows in one transaction (rows without id get new object ids,
  // written back); documents as Create stores them.
  errors::Result<void> CreateMany(const nb::logger::Context& ctx, std::string_view project,
                                  std::vector<service::entitys::Log>& rows);
  // The stored row with every object it refers to, each read in turn: its
  // work table, the row it names with that row's departments, the
  // confirming user, warning, flow, dashboard, report and acting user.
  // Records gone are tolerated (left empty; a report unread keeps its id),
  // also a row whose table went with its definition. An unknown id gives
  // an empty row.
  errors::Result<service::entitys::Log> Get(const nb::logger::Context& ctx, std::string_view project,
                                            const std::string& id);
  // Get without the documents a caller holds already (data, oldData: left
  // unset), so that a large change is not read back.
  struct Without {
    bool Data = false;
    bool OldData = false;
  };
  errors::Result<service::entitys::Log> Get(const nb::logger::Context& ctx, std::string_view project,
                                            const std::string& id, Without without);
  // Attaches to a row in hand what Get attaches: its work table and its
  // acting user (without the password hash).
  errors::Result<void> Attach(const nb::logger::Context& ctx, std::string_view project, service::entitys::Log& log);
  // The logs of the option with the related objects its projection names
  // (a relation key, or the key, "." and a field of it): each kind read
  // once for all logs of the page. The projection sent for "log" keeps the
  // relations' id columns and "id" (without grouping).
  errors::Result<std::pair<std::int64_t, std::vector<service::entitys::Log>>> Query(
      const nb::logger::Context& ctx, std::string_view project, service::reldb::QueryOption query);
  // Query on the archive ("log_archive"): the same reads, the archive's
  // codes, and a failed report read fails the list.
  errors::Result<std::pair<std::int64_t, std::vector<service::entitys::Log>>> QueryArchived(
      const nb::logger::Context& ctx, std::string_view project, service::reldb::QueryOption query);
  // Get as a plain map: the work-table row attached, "user" the acting
  // user's map (null when he is gone), no password member.
  errors::Result<json::Map> GetV2(const nb::logger::Context& ctx, std::string_view project, const std::string& id);
  // Query as plain maps; events, event handlers and departments are not
  // attached (their projection keys go to the store as given), and "user"
  // is the acting user's map with his department-type rows.
  errors::Result<std::pair<std::int64_t, std::vector<json::Map>>> QueryV2(const nb::logger::Context& ctx,
                                                                         std::string_view project,
                                                                         service::reldb::QueryOption query);
  // The links of asset rows to logs, by row ids or by log ids.
  errors::Result<std::vector<service::entitys::NodeLog>> QueryNodeLog(const nb::logger::Context& ctx,
                                                                      std::string_view project,
                                                                      const std::vector<std::string>& nodeIds);
  errors::Result<std::vector<service::entitys::NodeLog>> QueryNodeLogByLog(const nb::logger::Context& ctx,
                                                                           std::string_view project,
                                                                           const std::vector<std::string>& logIds);
  // Grouped rows of the option as given, nothing attached.
  errors::Result<std::pair<std::int64_t, std::vector<json::Map>>> QueryGroup(const nb::logger::Context& ctx,
                                                                             std::string_view project,
                                                                             service::reldb::QueryOption query);
  errors::Result<std::int64_t> Count(const nb::logger::Context& ctx, std::string_view project, json::Map filter);
  // The same count on another table of log rows ("log_archive").
  errors::Result<std::int64_t> CountIn(const nb::logger::Context& ctx, std::string_view project,
                                       std::string_view table, json::Map filter);

  // Writes the row's non-empty columns into the log of its id; the number of
  // logs matched (0: no log has the id).
  errors::Result<std::int64_t> Update(const nb::logger::Context& ctx, std::string_view project,
                                      const service::entitys::Log& row);
  // Writes every column of the row into the log of its id.
  errors::Result<void> Replace(const nb::logger::Context& ctx, std::string_view project,
                               const service::entitys::Log& row);
  errors::Result<void> Delete(const nb::logger::Context& ctx, std::string_view project, const std::string& id);

  // Attaches the acting users (without their password hashes) to rows that
  // have none, each user read once.
  errors::Result<void> AttachUsers(const nb::logger::Context& ctx, std::string_view project,
                                   std::vector<service::entitys::Log>& rows);

  // Inside a user's deletion: his logs forget the work-table row they named.
  static errors::Result<void> ForgetRowsOfUserTx(service::reldb::Tx& tx, const nb::logger::Context& ctx,
                                                 std::string_view project, const std::string& userId);

  // Where a list read reads and the codes of its failed related reads.
  struct Source {
    std::string_view Table;
    std::int64_t Users, Tables, Dashboards, ConfirmUsers, Warnings, Flows, Departments;
    std::int64_t Reports;  // 0: a failed report read leaves the reports out
  };
  // The users of the plain-map read, by id, with what their query projects.
  struct PlainUsers {
    std::vector<std::string> DeptTables;  // projected with each user
    std::map<std::string, json::Map> ByID;
  };

 private:
  // Get, with or without the row's departments (the plain-map read has none).
  errors::Result<service::entitys::Log> read(const nb::logger::Context& ctx, std::string_view project,
                                             const std::string& id, Without without, bool departments);
  // The work table (and, when def is given, its definition), the row.
  errors::Result<void> attachTable(const nb::logger::Context& ctx, std::string_view project,
                                   service::entitys::Log& log, service::entitys::TableSchema* def);
  errors::Result<void> attachRow(const nb::logger::Context& ctx, std::string_view project, service::entitys::Log& log,
                                 const service::entitys::TableSchema& def, bool departments);
  // A user by id without the password hash; empty when he is gone.
  errors::Result<std::shared_ptr<service::entitys::User>> userOf(const nb::logger::Context& ctx,
                                                                std::string_view project, const std::string& id);
  errors::Result<std::pair<std::int64_t, std::vector<service::entitys::Log>>> queryIn(
      const nb::logger::Context& ctx, std::string_view project, service::reldb::QueryOption query, const Source& src,
      PlainUsers* plain = nullptr);

  // The logs waiting for the insert that stores them together.
  struct Batches;
  // Reduces the row's documents that exceed the store's value bound.
  void fit(const nb::logger::Context& ctx, service::entitys::Log& row) const;
  // Stores rows alone, each on its own insert.
  errors::Result<void> createOne(const nb::logger::Context& ctx, std::string_view project,
                                 service::entitys::Log* row);

  Log(std::shared_ptr<service::reldb::Store> store, std::shared_ptr<User> users,
      std::shared_ptr<apiclient::Client> peers, std::shared_ptr<TableSchema> tables, std::shared_ptr<TableData> rows);
  std::shared_ptr<Batches> batches_;
  std::shared_ptr<service::reldb::Store> store_;
  std::shared_ptr<TableSchema> tables_;  // the department-type tables
  std::shared_ptr<TableData> rows_;      // the departments of a row
  std::shared_ptr<User> users_;
  std::shared_ptr<apiclient::Client> peers_;
};

// What a member of a stored log document says when its value was too large
// for the store (FitLogDocument), with the bytes of its JSON text.
inline constexpr std::string_view kLogValueOmitted = "[值过大, 未记入日志: %d字节]";
// Fits the JSON text of a log document ("data", "oldData") into bound bytes
// (0: no bound). A larger object keeps its members, but its largest, in
// turn, give way to kLogValueOmitted until it fits; what still does not fit
// is stored as an empty object. True when the text was reduced.
bool FitLogDocument(std::string& text, std::uint64_t bound);

// The first property of a definition that relates to departments ("" for none).
std::string LogDeptFieldOf(const service::entitys::TableSchema& def);
// The department ids a row's department field holds: its texts, else the
// "id" texts of its objects (a JSON text is read first).
std::vector<std::string> LogDeptIDsOf(const json::Value& field);

}  // namespace nb::internal::app::model
