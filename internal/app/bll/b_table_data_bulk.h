#pragma once
// What the row delete and the bulk writes share inside the row logic: the
// filter rewriting of bulk filters, the narrowing of a caller's bulk
// filter, the department upkeep after a delete, the attachment paths of a
// deleted row and the increment road of a bulk update. Not an interface of
// the logic; only its own files, the asset record logic (its writes admit
// rows through the same edit narrowing) and tests include it.

#include <optional>
#include <string>
#include <vector>

#include "internal/app/bll/b_table_data.h"
#include "internal/app/bll/b_table_data_write.h"

namespace nb::internal::app::bll {

inline constexpr const char* kFlowRowDelete = "工作表记录删除";

namespace bulk {

// The library path of a stored file address: the text after the first
// "/__project_id__/" (up to a second one), its leading "/" removed, after
// %-escapes were decoded and "\" became "/". nullopt: no such marker, or
// the path would leave the project's media folder ("..", an absolute
// path) or reach the built-in resources.
std::optional<std::string> LibraryPath(const std::string& url);
// The file addresses of a row's attachment columns ("attachment": one
// object, "attachments": a list of them): "url" when text, else the "url"
// of "response".
std::vector<std::string> AttachmentURLs(const json::Map& cols, const json::Map& row);

// The bulk filter rewriting: id aliases, relation id keys with their
// projections, time texts (a bad one in "createTime", "modifyTime" or
// "createTime_default" objects at the top is 120050006). An empty filter
// stays empty: every row.
errors::Result<void> RewriteFilter(service::reldb::QueryOption& q, const json::Map& cols);

// The work-table id of a row table name: "<id>_@archive" names <id>.
std::string WorkTableOf(const std::string& table);

}  // namespace bulk

struct TableData::Bulk {
  // The one narrowing of every row write (single and bulk deletes, bulk
  // updates, increments, PATCH/PUT, id changes, imports): the filter of a
  // caller who is neither root nor an administrator (and not a service
  // call) is narrowed by his "edit" rules and visible rows and put in the
  // row store's words. False: he may edit none of the rows.
  static errors::Result<bool> Narrow(TableData& t, const Caller& c, const service::entitys::TableSchema& def,
                                     service::reldb::QueryOption& q);
  // Whether that narrowing admits the stored row id of table (a row table
  // of def); ErrNoPerm when not.
  static errors::Result<void> EditAdmits(TableData& t, const Caller& c, const service::entitys::TableSchema& def,
                                         const std::string& table, const json::Value& id);
  // The department upkeep of the delete of row id, worked out before the
  // row goes (written in the delete's transaction).
  static errors::Result<write::DepartmentWrites> Departments(TableData& t, const nb::logger::Context& ctx, std::string_view project,
                                          const json::Value& id, const service::entitys::TableSchema& def,
                                          bool deptTable, const json::Map& stored);
  static errors::Result<DeleteStep> PrepareDeleteMany(TableData& t, const Caller& c,
                                                      const std::string& table, service::reldb::QueryOption& query);
  static errors::Result<SaveStep> PrepareSaveMany(TableData& t, const Caller& c, entity::InputParam& in,
                                                  std::string* field);
  // A flow start on the background executor with its own copies.
  static void StartFlow(TableData& t, const Caller& c, const std::string& tableId, json::Map row, json::Map oldRow,
                        const std::string& op, const std::string& userId);
  // The "表记录增加" logs of a batch, written in one transaction, then
  // published one by one.
  static void WriteAddLogs(TableData& t, const nb::logger::Context& ctx, std::string_view project,
                           const std::string& remoteAddr, const std::string& userId,
                           const std::vector<json::Map>& docs, const std::vector<std::string>& ids,
                           const std::string& tableName);
  // The increment road of a bulk update ("$inc").
  static errors::Result<std::int64_t> Increments(TableData& t, const Caller& c, entity::InputParam& in,
                                                 const json::Map& cols, const service::entitys::TableSchema& def,
                                                 const std::vector<json::Map>& rows, const json::Array& ids);
};

}  // namespace nb::internal::app::bll
