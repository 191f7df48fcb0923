#pragma once
// Data access of work-table rows: the row read layouts and the
// transactional row writes (row, parent links, focus flag) with one repair
// and one retry.

#include <memory>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "internal/app/model/entity/input_param.h"
#include "internal/app/model/model/m_table_layout.h"
#include "logger/context.h"
#include "service/entitys/table.h"
#include "service/reldb/client.h"

namespace nb::service::redisdb {
class Client;
}
namespace nb::apiclient {
class Client;
}

namespace nb::internal::app::model {

class TableData {
 public:
  std::shared_ptr<service::reldb::Client> DB;
  std::shared_ptr<service::redisdb::Client> RedisDB;
  std::shared_ptr<apiclient::Client> APIClient;

  static DynRow GetTableEmptyStruct(const service::entitys::TableSchema& def);
  static DynRows GetTableEmptyStructList(const service::entitys::TableSchema& def);

  // row: the work table's typed row; null fails with 120050015.
  errors::Result<void> CreateWrap(const nb::logger::Context& ctx, const json::Value& rowId, DynRow* row,
                                  const entity::InputParam& in,
                                  const std::vector<service::entitys::TableDataParent>& parents, bool deviceTable);
  errors::Result<void> UpdateWrap(const nb::logger::Context& ctx, const DynRow* row, const entity::InputParam& in,
                                  const std::vector<service::entitys::TableDataParent>& parents,
                                  const service::entitys::TableSchema& def, const json::Map& setColumns,
                                  bool deviceTable, bool parentsChanged);
  errors::Result<void> ReplaceWrap(const nb::logger::Context& ctx, DynRow* row, const entity::InputParam& in,
                                   const std::vector<service::entitys::TableDataParent>& parents,
                                   const service::entitys::TableSchema& def, const json::Map& setColumns,
                                   bool deviceTable, bool parentsChanged);
  errors::Result<void> CreateWrapTx(const nb::logger::Context& ctx, const json::Value& rowId, DynRow& row,
                                    const entity::InputParam& in,
                                    const std::vector<service::entitys::TableDataParent>& parents, bool deviceTable);
  errors::Result<void> UpdateWrapTx(const nb::logger::Context& ctx, const DynRow& row, const entity::InputParam& in,
                                    const std::vector<service::entitys::TableDataParent>& parents,
                                    const service::entitys::TableSchema& def, const json::Map& setColumns,
                                    bool deviceTable, bool parentsChanged);
  errors::Result<void> ReplaceWrapTx(const nb::logger::Context& ctx, DynRow& row, const entity::InputParam& in,
                                     const std::vector<service::entitys::TableDataParent>& parents,
                                     const service::entitys::TableSchema& def, const json::Map& setColumns,
                                     bool deviceTable, bool parentsChanged);
};

}  // namespace nb::internal::app::model
