#pragma once
// Data access of the project registry: the "project" rows that the
// platform keeps in the store of the default project.
//
// Built by Project::New(store); the store is required.

#include <memory>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "logger/context.h"
#include "service/entitys/project.h"
#include "internal/app/model/model/m_store.h"

namespace nb::internal::app::model {

class Project {
 public:
  static errors::Result<std::shared_ptr<Project>> New(std::shared_ptr<service::reldb::Store> store,
                                                      std::string registry = "default");
  // The registered projects (id and name); none registered: the registry's
  // own project alone.
  errors::Result<std::vector<service::entitys::ProjectSchema>> List(const nb::logger::Context& ctx);

 private:
  Project(std::shared_ptr<service::reldb::Store> store, std::string registry)
      : store_(std::move(store)), registry_(std::move(registry)) {}
  std::shared_ptr<service::reldb::Store> store_;
  std::string registry_;
};

}  // namespace nb::internal::app::model
