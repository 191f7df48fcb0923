#pragma once
// Data access of the official-account binding: the two columns of a user
// row that name the WeChat user.
//
// Built by WeChat::New(store); the store is required.

#include <memory>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "logger/context.h"
#include "internal/app/model/model/m_store.h"

namespace nb::internal::app::model {

class WeChat {
 public:
  static errors::Result<std::shared_ptr<WeChat>> New(std::shared_ptr<service::reldb::Store> store);
  // Writes "openid" and "openName" of user id, no other column.
  errors::Result<void> Bind(const nb::logger::Context& ctx, std::string_view project, const std::string& id,
                            const std::string& openid, const std::string& openName);

 private:
  explicit WeChat(std::shared_ptr<service::reldb::Store> store) : store_(std::move(store)) {}
  std::shared_ptr<service::reldb::Store> store_;
};

}  // namespace nb::internal::app::model
