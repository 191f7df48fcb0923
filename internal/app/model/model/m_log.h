#pragma once
// Data access of operation logs (SQL table "log").
//
// Built by Log::New(store); the store is required.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "logger/context.h"
#include "service/entitys/log.h"
#include "internal/app/model/model/m_store.h"

namespace nb::internal::app::model {

class Log {
 public:
  static errors::Result<std::shared_ptr<Log>> New(std::shared_ptr<service::reldb::Store> store);

  // Saves the row (a row without id gets a new object id, written back);
  // a missing database, table or columns are created first.
  errors::Result<void> Create(const nb::logger::Context& ctx, std::string_view project, service::entitys::Log* row);
  // Saves the rows in one transaction (rows without id get new object ids,
  // written back).
  errors::Result<void> CreateMany(const nb::logger::Context& ctx, std::string_view project,
                                  std::vector<service::entitys::Log>& rows);
  // The stored row with its work table attached.
  errors::Result<service::entitys::Log> Get(const nb::logger::Context& ctx, std::string_view project,
                                            const std::string& id);
  // Get without the documents a caller holds already (data, oldData: left
  // unset), so that a large change is not read back.
  struct Without {
    bool Data = false;
    bool OldData = false;
  };
  errors::Result<service::entitys::Log> Get(const nb::logger::Context& ctx, std::string_view project,
                                            const std::string& id, Without without);

 private:
  explicit Log(std::shared_ptr<service::reldb::Store> store) : store_(std::move(store)) {}
  std::shared_ptr<service::reldb::Store> store_;
};

}  // namespace nb::internal::app::model
