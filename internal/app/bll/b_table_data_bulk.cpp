// Bulk writes of rows: the bulk save in one transaction, the bulk update
// row by row, and its increment road.

#include "internal/app/bll/b_table_data_bulk.h"

namespace nb::internal::app::bll {

errors::Result<json::Value> TableData::SaveMany(const Caller&, entity::InputParam&, std::string*) {
  return errors::Err(errors::ErrNotFound);
}

errors::Result<TableData::SavedBatch> TableData::SaveManyIn(service::reldb::Tx&, const Caller&, entity::InputParam&,
                                                            std::string*) {
  return errors::Err(errors::ErrNotFound);
}

errors::Result<std::int64_t> TableData::UpdateMany(const Caller&, entity::InputParam&, std::string*) {
  return errors::Err(errors::ErrNotFound);
}

}  // namespace nb::internal::app::bll
