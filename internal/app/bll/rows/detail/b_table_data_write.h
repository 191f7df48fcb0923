#pragma once
// What the row writes of the row logic share inside the logic: reading time
// texts with the layouts that definitions store, and the per-property value
// rules. Not an interface of the logic; only its own files (and tests)
// include it.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "json/value.h"
#include "logger/context.h"
#include "service/entitys/table.h"
#include "internal/app/model/model/definitions/m_table_layout.h"
#include "service/util/timex/reference_layout.h"
#include "service/util/timex/timex.h"

namespace nb::internal::app::model {
class TableData;
class TableSchema;
}  // namespace nb::internal::app::model
namespace nb::service::reldb {
class Tx;
}
namespace nb::service::clock {
class Clock;
}

namespace nb::internal::app::bll::write {

// The reference-moment layouts of custom time columns.
using service::util::timex::FormatLayout;
using service::util::timex::ParseLayout;

// The time a time-format property ("date", "time", "datetime", "custom")
// reads from text, as the value rules and the write layout read it. A
// "custom" property without a text layout gives no time and no error
// (nullopt); a text that does not read fails with 120050006.
errors::Result<std::optional<json::Time>> PropertyTime(const json::Value& property, const std::string& text);

// The write layouts of documents of one definition (a batch): documents
// that give the same columns of the same kinds share one row type, built
// once. Build changes the document as the layout says (defaults for
// nulls, JSON text for lists and objects) and fills the row from it.
class WriteLayouts {
 public:
  // clock: the time of the defaults (createTime_default).
  WriteLayouts(const service::entitys::TableSchema* def, const service::clock::Clock& clock)
      : def_(def), clock_(&clock) {}
  errors::Result<model::DynRow> Build(json::Map& doc);

  // What the layout reads of one property, read once for all documents.
  struct Property {
    const json::Map::value_type* entry;
    enum class Type : char { None, Number, String, Boolean, Container } type = Type::None;
    bool isDouble = false;                  // a number with dbType "Double"
    const std::string* dateType = nullptr;  // "createTime" or "modifyTime"
    const std::string* format = nullptr;    // a time format ("date", "time", "datetime", "custom")
    bool hasFormat = false, hasLayout = false;
    bool hasCreateForm = false, autoCreate = false;
  };

 private:
  const std::vector<Property>& properties();

  const service::entitys::TableSchema* def_;
  const service::clock::Clock* clock_;
  std::map<std::string, model::RowTypePtr, std::less<>> types_;
  std::optional<std::vector<Property>> properties_;
  std::string shape_;  // the signature of the document at hand
};

// What the value rules read of one property of a definition.
struct ValueRule {
  const json::Map::value_type* entry;
  enum class Type : char { None, Container, Number, String } type = Type::None;
  const std::string* relateTo = nullptr;
  bool relation = false;    // a container with "relateTo" or "relate"
  bool floatField = false;  // a number without dbType, or with "Double"
  bool dbType = false;      // a number with a dbType text
  bool timeFormat = false;  // a string with a format text
  bool selector = false;    // a string of config "选择器"
  bool unique = false;
};
// The rules of every property of def, in key order (none without properties).
std::vector<ValueRule> ValueRules(const service::entitys::TableSchema& def);

// The keys of the serial-number fields of a definition.
std::vector<std::string> SerialColumns(const service::entitys::TableSchema& def);
// Writes the serial numbers of a single create into doc, counted on from
// count rows and kept ahead of the newest row's numbers.
errors::Result<void> NumberDoc(const service::entitys::TableSchema& def, json::Map& doc, std::int64_t count,
                               const json::Map& newest, const json::Time& now);

// The settings a department row's document sends ("users", "tableSetting",
// "tableDataSetting") as the bookkeeping below reads them, checked before
// the row is written: a text that is no JSON is refused naming the member.
errors::Result<void> CheckDepartmentRow(const json::Map& sent);

// The writes of the department bookkeeping of one row write, worked out
// (every read, decoding and check) before the row itself is written.
struct DepartmentWrites {
  struct Column {
    std::string table, column;
    std::vector<std::pair<std::string, json::Value>> rows;  // row id, new value
  };
  std::vector<Column> columns;
  // a department row whose members changed: its new members
  std::optional<std::vector<std::string>> members;
  std::string deptTable, deptId;
};
// Where planning reads: department rows on `rows` (null: the store), the
// department-type definitions from `depts` when given. Inside a transaction
// both come from the caller, since the store itself may not be used there.
struct PlanReads {
  service::reldb::Access* rows = nullptr;
  const std::vector<service::entitys::TableSchema>* depts = nullptr;
};
// The data accesses the department bookkeeping reads and writes through.
struct DepartmentStores {
  model::TableSchema* TableSchemaModel = nullptr;
  model::TableData* TableDataModel = nullptr;
};
// deptRow: the written row is a department (def is department-type), else
// an ordinary row whose department fields name departments. Settings a
// department table has no column for take no part.
errors::Result<DepartmentWrites> PlanDepartments(const DepartmentStores& td, const nb::logger::Context& ctx,
                                                 std::string_view project, const service::entitys::TableSchema& def,
                                                 bool deptRow, const std::string& rowId, const json::Map& sent,
                                                 const json::Map* stored, bool keepAbsent,
                                                 const PlanReads& reads = {});
// The planned writes in one transaction; a failure is 120020016.
errors::Result<void> ApplyDepartments(const DepartmentStores& td, const nb::logger::Context& ctx, std::string_view project,
                                      const DepartmentWrites& writes);
// The planned writes inside tx, the transaction of the row write they follow.
errors::Result<void> ApplyDepartmentsTx(service::reldb::Tx& tx, const nb::logger::Context& ctx,
                                        std::string_view project, const DepartmentWrites& writes);

}  // namespace nb::internal::app::bll::write
