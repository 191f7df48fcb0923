#pragma once
// The data points of rows as the realtime pushes round and store their
// values: the row's settings laid over its table's, served from the
// process cache.

#include <memory>
#include <string>

#include "errors/errors.h"
#include "json/value.h"
#include "logger/context.h"
#include "service/entitys/table.h"

namespace nb::service::redisdb {
class Client;
}
namespace nb::service::cache {
class DataAquisitionClient;
}
namespace nb::service::reldb {
class Store;
}

namespace nb::internal::app::model {

class DataPoints {
 public:
  static errors::Result<std::shared_ptr<DataPoints>> New(std::shared_ptr<service::redisdb::Client> redis,
                                                         std::shared_ptr<service::cache::DataAquisitionClient> gateway,
                                                         std::shared_ptr<service::reldb::Store> store);
  errors::Result<std::shared_ptr<const service::entitys::Tag>> Find(const logger::Context& ctx,
                                                                    const std::string& project,
                                                                    const std::string& table,
                                                                    const json::Value& rowId,
                                                                    const std::string& tagId);

  // Writes columns into the row: only those its table has (the others are
  // left out with a warning; no column is added), then drops the row's
  // cached copies. Nothing to write is no error.
  errors::Result<void> WriteColumns(const logger::Context& ctx, const std::string& project, const std::string& table,
                                    const std::string& row, const json::Map& columns);

 private:
  std::shared_ptr<service::reldb::Store> store_;
  std::shared_ptr<service::redisdb::Client> redis_;
  std::shared_ptr<service::cache::DataAquisitionClient> gateway_;
};

}  // namespace nb::internal::app::model
