#include "internal/app/module/project_list.h"

#include "internal/app/model/model/m_project.h"

namespace nb::internal::app::module {

errors::Result<std::shared_ptr<bll::ProjectList>> ProjectListOf(Deps& d, std::string_view module) {
  // The first module that needs the list builds it over the project
  // registry and shares it; the later ones take that one.
  if (auto shared = d.Need<bll::ProjectList>(module, "bll::ProjectList")) return *shared;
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
  std::shared_ptr<bll::ProjectList> list(std::move(s));
  d.Share<bll::ProjectList>(list);
  return list;
}

}  // namespace nb::internal::app::module
