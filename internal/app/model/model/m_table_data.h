/*
 * Declares the class through which work-table rows are created, updated and replaced along with
 * their parent links and focus flag. Callers use a Wrap method, which rejects a null row and then
 * leaves the writing to the Tx method of the same name. The static methods derive empty typed rows
 * from a table definition and need no instance.
 */
#pragma once
// Data access of work-table rows: the row read layouts and the
// transactional row writes (row, parent links, focus flag) with one repair
// and one retry.
//
// Built by TableData::New(store); the store is required.

#include <memory>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "internal/app/model/entity/input_param.h"
#include "internal/app/model/model/m_table_layout.h"
#include "logger/context.h"
#include "service/entitys/table.h"
#include "service/reldb/client.h"

namespace nb::internal::app::model {

class TableData {
 public:
  // The constructor is private, so this is the way to get an instance; the result is shared, and a
  // failure comes back as an error rather than a null pointer.
  static errors::Result<std::shared_ptr<TableData>> New(std::shared_ptr<service::reldb::Store> store);

  // The returned row and list follow the given definition, so they fit the rows of that one table.
  static DynRow GetTableEmptyStruct(const service::entitys::TableSchema& def);
  static DynRows GetTableEmptyStructList(const service::entitys::TableSchema& def);

  // row: the work table's typed row; null fails with 120050015.
  errors::Result<void> CreateWrap(const nb::logger::Context& ctx, const json::Value& rowId, DynRow* row,
                                  const entity::InputParam& in,
                                  const std::vector<service::entitys::TableDataParent>& parents, bool deviceTable);
  // setColumns holds columns to write after the row itself, and may be empty. The parents count
  // only when parentsChanged is true: they then replace the stored links, and an empty list
  // removes them.
  errors::Result<void> UpdateWrap(const nb::logger::Context& ctx, const DynRow* row, const entity::InputParam& in,
                                  const std::vector<service::entitys::TableDataParent>& parents,
                                  const service::entitys::TableSchema& def, const json::Map& setColumns,
                                  bool deviceTable, bool parentsChanged);
  // Takes the same arguments as UpdateWrap, with the row mutable.
  errors::Result<void> ReplaceWrap(const nb::logger::Context& ctx, DynRow* row, const entity::InputParam& in,
                                   const std::vector<service::entitys::TableDataParent>& parents,
                                   const service::entitys::TableSchema& def, const json::Map& setColumns,
                                   bool deviceTable, bool parentsChanged);
  // The steps of each wrap inside the transaction tx.
  errors::Result<void> CreateWrapTx(service::reldb::Tx& tx, const nb::logger::Context& ctx, const json::Value& rowId,
                                    DynRow& row, const entity::InputParam& in,
                                    const std::vector<service::entitys::TableDataParent>& parents, bool deviceTable);
  // Takes the row by reference, so a caller that comes here directly must have dealt with a null
  // row already.
  errors::Result<void> UpdateWrapTx(service::reldb::Tx& tx, const nb::logger::Context& ctx, const DynRow& row,
                                    const entity::InputParam& in,
                                    const std::vector<service::entitys::TableDataParent>& parents,
                                    const service::entitys::TableSchema& def, const json::Map& setColumns,
                                    bool deviceTable, bool parentsChanged);
  // The same rule holds here: the null check is in ReplaceWrap, not in this method.
  errors::Result<void> ReplaceWrapTx(service::reldb::Tx& tx, const nb::logger::Context& ctx, DynRow& row,
                                     const entity::InputParam& in,
                                     const std::vector<service::entitys::TableDataParent>& parents,
                                     const service::entitys::TableSchema& def, const json::Map& setColumns,
                                     bool deviceTable, bool parentsChanged);

 private:
  // Takes the pointer as it is and checks nothing, which leaves the check for a missing store to
  // New.
  explicit TableData(std::shared_ptr<service::reldb::Store> store) : store_(std::move(store)) {}
  // Shared ownership keeps the store alive for as long as this object exists.
  std::shared_ptr<service::reldb::Store> store_;
};

}  // namespace nb::internal::app::model
