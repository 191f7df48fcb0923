#include "internal/app/module/project_list.h"

#include "internal/app/model/model/m_project.h"

namespace nb::internal::app::module {

errors::Result<std::shared_ptr<bll::ProjectList>> ProjectListOf(Deps& d, std::string_view module) {
  if (auto shared = d.Optional<bll::ProjectList>(module, "bll::ProjectList")) return shared;
  auto registry = model::Project::New(d.DB);
  NB_TRY(registry);
  struct Stored final : bll::ProjectList {
    std::shared_ptr<model::Project> m;
    errors::Result<std::vector<service::entitys::ProjectSchema>> Projects(const nb::logger::Context& ctx) override {
      return m->List(ctx);
    }
  };
  auto s = std::make_shared<Stored>();
  s->m = *registry;
  return std::shared_ptr<bll::ProjectList>(std::move(s));
}

}  // namespace nb::internal::app::module
