#pragma once
// Data access of the OAuth application registrations (SQL table
// "oauth_app"): the uniqueness of their names and the reads.
//
// Built by OauthApp::New(store); the store is required.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "logger/context.h"
#include "service/entitys/oauth_app.h"
#include "internal/app/model/model/m_store.h"

namespace nb::internal::app::model {

class OauthApp {
 public:
  using Ctx = nb::logger::Context;
  using Record = service::entitys::OauthApp;

  static errors::Result<std::shared_ptr<OauthApp>> New(std::shared_ptr<service::reldb::Store> store);

  // Holds the OAuth application names of project: checking that one is free and the
  // write that takes it run under one hold, so concurrent writes never both
  // take it.
  service::threads::KeyedMutex::Hold HoldNames(std::string_view project) {
    return store_->HoldNames(project, "oauth_app");
  }
  // The name is not blank and no registration but id's has it.
  errors::Result<void> CheckName(const Ctx& ctx, std::string_view project, const std::string& id,
                                 const std::string& name);
  // The records of the option, always with "id" and "name".
  errors::Result<std::pair<std::int64_t, std::vector<Record>>> Query(const Ctx& ctx, std::string_view project,
                                                                     service::reldb::QueryOption query);
  // An id without a row gives an empty record.
  errors::Result<Record> Get(const Ctx& ctx, std::string_view project, const std::string& id);
  errors::Result<void> Save(const Ctx& ctx, std::string_view project, Record& row);
  // Writes the members the record sets.
  errors::Result<void> Update(const Ctx& ctx, std::string_view project, const Record& row);
  // Writes the whole record (what it leaves out becomes null).
  errors::Result<void> Replace(const Ctx& ctx, std::string_view project, Record row);
  errors::Result<void> Delete(const Ctx& ctx, std::string_view project, const std::string& id);

 private:
  explicit OauthApp(std::shared_ptr<service::reldb::Store> store) : store_(std::move(store)) {}
  std::shared_ptr<service::reldb::Store> store_;
};

}  // namespace nb::internal::app::model
