#pragma once
// HTTP handlers of work-table rows: the reads (list, single row, archive
// redirect) and the single-row writes. Each builds the row request record, calls one row operation and
// answers through the common envelope.

#include <chrono>
#include <memory>
#include <map>
#include <string>
#include <vector>
#include <string_view>
#include <utility>

#include "errors/errors.h"
#include "internal/app/api/scope.h"
#include "internal/app/bll/rows/b_row_reads.h"
#include "internal/app/bll/rows/b_row_writes.h"
#include "service/pkg/auth/auth.h"
#include "service/web/context.h"

namespace nb::internal::app::bll {
class RowBulk;
class RowImport;
class RowPoints;
}

namespace nb::internal::app::api {

// The table path segment decoded once more as a query component ("+" is a
// blank, percent-escapes decoded); a malformed escape is refused with
// "url解码工作表表名失败:%s".
errors::Result<std::string> DecodeTableSegment(std::string_view segment);
// The location of the archive redirect: the table segment and the query
// text percent-encoded, so that no CR or LF (or other control text) can
// reach the header.
std::string ArchiveLocation(std::string_view table, std::string_view query);

// Where a PATCH of rows goes, by the path behind ".../d".
enum class PatchRoute { UpdateMany, Change, Update };
PatchRoute PatchRouteOf(std::string_view path);

// The part of a multipart/form-data body whose field name is field: its
// file name and content. No such part, or a body that is not a form, is
// "http: no such file".
struct FormFile {
  std::string FileName;
  std::string Content;
};
errors::Result<FormFile> FormFileOf(const service::web::Request& r, std::string_view field);
// Every value and file of a form body (multipart/form-data, or
// application/x-www-form-urlencoded without files) by field name, in the
// order sent. A body that is neither is an error.
struct FormParts {
  std::map<std::string, std::vector<std::string>> Values;
  std::map<std::string, std::vector<FormFile>> Files;
};
errors::Result<FormParts> FormValuesOf(const service::web::Request& r);

class TableData {
 public:
  struct Deps {
    std::shared_ptr<service::pkg::auth::Auther> Auth;
    std::shared_ptr<bll::RowReads> Reads;       // the list and single-row reads
    std::shared_ptr<bll::RowWrites> Writes;  // the single-row writes
    std::shared_ptr<bll::RowBulk> BulkBll;         // the bulk writes (many, drop)
    std::shared_ptr<bll::RowContext> Context;   // the visibility scopes
    std::shared_ptr<bll::RowImport> ImportBll;  // the workbook import
    std::shared_ptr<bll::RowPoints> PointsBll;  // data points and commands of device rows
    std::chrono::seconds Timeout{};
  };
  // Refuses without Auth, Reads, Writes, BulkBll, Context, ImportBll, PointsBll.
  static errors::Result<std::shared_ptr<TableData>> New(Deps d);

  // GET /core/t/:table/d: header "count", the rows.
  void Query(service::web::Context& c);
  // GET /core/t/:table/d/:id: the row ({} when there is nothing to see).
  void Get(service::web::Context& c);
  // POST /core/t/:table/d: the created row's id ({"InsertedID": id}); a
  // body without "id" gets a new object id.
  void Create(service::web::Context& c);
  // PUT /core/t/:table/d/:id: {"status": "OK"}.
  void Replace(service::web::Context& c);
  // PATCH /core/t/:table/d/*id: "many" anywhere in the path goes to the bulk
  // update, else "change/" to the id change, else the row update.
  void GetHandler(service::web::Context& c);
  void Update(service::web::Context& c);
  // PATCH /core/t/:table/d/change/:id: the row gets body["id"] as its id.
  void Change(service::web::Context& c);
  // GET /core/t/:table/d/checkAdd: header "count" 0, {"addPermission": B}.
  void CheckAdd(service::web::Context& c);
  // GET /core/t/:table/d/archive: 302 to the list of the archived rows.
  void FindArchiveTableData(service::web::Context& c);

  // ---- deletes and bulk writes (a_table_data_bulk.cpp) ----
  // DELETE /core/t/:table/d/:id ("archive", "attachment"): {"status": "OK"}.
  void Delete(service::web::Context& c);
  // DELETE /core/t/:table/d/many?query={filter}: header "count", {"count": n}.
  void DeleteMany(service::web::Context& c);
  // DELETE /core/t/:table/d/drop: {"status": "OK"}; removes nothing.
  void Drop(service::web::Context& c);
  // POST /core/t/:table/d/many: {"InsertedIDs": [...]}; rows without "id"
  // get new object ids.
  void SaveMany(service::web::Context& c);
  // PATCH /core/t/:table/d/many?query={filter}: header "count", {"count": n}.
  void UpdateMany(service::web::Context& c);

  // ---- visibility scopes ----
  // GET /core/t/warningfilter: the caller's warning scope.
  void GetWarningFilterIDs(service::web::Context& c);
  // POST /core/t/dept {"table", "data"}: the scope the data settings of the
  // listed department rows give.
  void FindTableDataDeptByDeptIDs(service::web::Context& c);

 private:
  // Body, token, table, then the write of the row id; {"status": "OK"}.
  void WriteRow(service::web::Context& c, const std::string& id,
                errors::Result<void> (bll::RowWrites::*write)(const bll::Caller&, entity::InputParam&));

 public:
  // ---- device rows and imports ----
  // GET /core/t/:table/d/tag/:id: header "count", the row's data points.
  void FindQueryTagByID(service::web::Context& c);
  // POST /core/t/:table/d/tags: {row id: its data points} of the listed ids.
  void FindQueryTagByIDs(service::web::Context& c);
  // GET /core/t/:table/d/command/:id: the commands of the row.
  void FindQueryCommandsByID(service::web::Context& c);
  // POST /core/t/:table/d/import/excel/:notSkip/:replaceAll: the import
  // summary of the workbook in form field "file" (replaceAll is read from
  // the query parameter of that name).
  void ImportExcel(service::web::Context& c);

 private:
  explicit TableData(Deps d) : d_(std::move(d)) {}
  Deps d_;
};

}  // namespace nb::internal::app::api
