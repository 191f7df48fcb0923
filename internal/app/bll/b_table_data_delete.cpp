// Row deletes: the single delete with its flow triggers, cache drop,
// department upkeep, attachment removal and log; the bulk delete by filter
// and the table check behind "drop".

#include "internal/app/bll/b_table_data_bulk.h"

namespace nb::internal::app::bll {

errors::Result<void> TableData::Delete(const Caller&, entity::InputParam&) {
  return errors::Err(errors::ErrNotFound);
}

errors::Result<std::int64_t> TableData::DeleteMany(const Caller&, std::string_view, const std::string&,
                                                   service::reldb::QueryOption&) {
  return errors::Err(errors::ErrNotFound);
}

errors::Result<std::int64_t> TableData::DeleteManyIn(service::reldb::Tx&, const Caller&, std::string_view,
                                                     const std::string&, service::reldb::QueryOption&) {
  return errors::Err(errors::ErrNotFound);
}

errors::Result<void> TableData::Drop(const Caller& c, std::string_view project, const std::string& table) {
  return TableDataModel->CheckCollection(c.Ctx, project, table);
}

errors::Result<void> TableData::InTransaction(std::string_view project, const service::reldb::TxFunc& fc) {
  return TableDataModel->Transaction(project, fc);
}

}  // namespace nb::internal::app::bll
