#pragma once
// Data access of the login: the few user columns a login writes (freeze
// times, no-operation deadlines, a rehashed password).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "logger/context.h"
#include "service/entitys/user.h"
#include "internal/app/model/model/m_store.h"

namespace nb::internal::app::model {

class Auth {
 public:
  static errors::Result<std::shared_ptr<Auth>> New(std::shared_ptr<service::reldb::Store> store);

  // Writes the named columns of row into user id (other columns stay).
  errors::Result<void> SetUserColumns(const nb::logger::Context& ctx, std::string_view project, const std::string& id,
                                      const service::entitys::User& row, std::vector<std::string> columns);

 private:
  explicit Auth(std::shared_ptr<service::reldb::Store> store) : store_(std::move(store)) {}
  std::shared_ptr<service::reldb::Store> store_;
};

}  // namespace nb::internal::app::model
