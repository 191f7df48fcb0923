/*
 * Lists the registered projects out of the store of one registry project, whose id is fixed at
 * construction and doubles as the fallback answer. A List that succeeds therefore has at least one
 * entry.
 */
#include "internal/app/model/model/m_project.h"

#include "internal/app/module/require.h"
#include "service/reldb/typed.h"

namespace nb::internal::app::model {

namespace entitys = service::entitys;

errors::Result<std::shared_ptr<Project>> Project::New(std::shared_ptr<service::reldb::Store> store,
                                                      std::string registry) {
  NB_TRY(module::Check("model::Project", {module::Required("DB", store)}));
  return std::shared_ptr<Project>(new Project(std::move(store), std::move(registry)));
}

errors::Result<std::vector<entitys::ProjectSchema>> Project::List(const nb::logger::Context& ctx) {
  std::vector<entitys::Project> rows;
  service::reldb::QueryOption q;
  q.Project = json::Map{{"id", json::Value(std::int64_t{1})}, {"name", json::Value(std::int64_t{1})}};
  NB_TRY(service::reldb::FindManyAs(*store_, ctx, registry_, std::move(q), rows));
  std::vector<entitys::ProjectSchema> out;
  for (const auto& p : rows) {
    entitys::ProjectSchema s;
    s.ID = p.ID;
    s.Name = p.Name;
    out.push_back(std::move(s));
  }
  // With no rows and registry_ "default", the answer is one entry whose ID is "default" and whose
  // Name is not set. A failed read has returned before this point and is not turned into the
  // fallback.
  if (out.empty()) {
    entitys::ProjectSchema s;
    s.ID = registry_;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace nb::internal::app::model
