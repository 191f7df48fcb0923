/*
 * Stores the clean settings through the operations of RetentionSettings, the same template that
 * serves the archive settings; the two methods added here pass straight on to Get and Query.
 */
#pragma once
// Data access of the clean settings of work tables
// ("delete_table_data_setting").
//
// Built by TableDataClean::New(store); the store is required.

#include "internal/app/model/model/rows/m_table_data_archive.h"

namespace nb::internal::app::model {

class TableDataClean : public RetentionSettings<service::entitys::DeleteTableDataSetting> {
 public:
  // The constructors are private, so outside code gets an instance from here and has to check the
  // result first.
  static errors::Result<std::shared_ptr<TableDataClean>> New(std::shared_ptr<service::reldb::Store> store);

  errors::Result<service::entitys::DeleteTableDataSetting> GetDeleteTableDataSetting(const Ctx& ctx,
                                                                                     std::string_view project,
                                                                                     const std::string& id) {
    return Get(ctx, project, id);
  }
  // The query comes by value, so changes to its projection never reach the caller's copy.
  errors::Result<std::pair<std::int64_t, std::vector<service::entitys::DeleteTableDataSetting>>>
  QueryDeleteTableDataSetting(const Ctx& ctx, std::string_view project, service::reldb::QueryOption query) {
    return Query(ctx, project, std::move(query));
  }

 private:
  using RetentionSettings::RetentionSettings;
};

}  // namespace nb::internal::app::model
