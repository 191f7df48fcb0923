#pragma once
// The display names that the data services keep in Redis for tables and
// rows: "<id>_Cache" (no project prefix), a JSON object with a text "name".

#include <memory>
#include <string>

#include "errors/errors.h"
#include "logger/context.h"

namespace nb::service::redisdb {
class Client;
}

namespace nb::internal::app::model {

class NameCache {
 public:
  static errors::Result<std::shared_ptr<NameCache>> New(std::shared_ptr<service::redisdb::Client> redis);
  // The name of the table or row id; "" when it has none, when it is not a
  // text, and on any failure of the read.
  std::string Name(const logger::Context& ctx, const std::string& id) const;

 private:
  std::shared_ptr<service::redisdb::Client> redis_;
};

}  // namespace nb::internal::app::model
