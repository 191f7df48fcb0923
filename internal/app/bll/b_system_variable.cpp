#include "internal/app/bll/b_system_variable.h"

#include "internal/app/model/model/m_wrap.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;

errors::Result<std::shared_ptr<SystemVariable>> SystemVariable::New(SystemVariable parts) {
  if (!parts.SystemVariableModel)
    return errors::Err(model::MissingCollaborator("bll::SystemVariable", "SystemVariableModel"));
  return std::make_shared<SystemVariable>(std::move(parts));
}

errors::Result<entitys::SystemVariableSchema> SystemVariable::Get(const nb::logger::Context& ctx,
                                                                  std::string_view project, const std::string& id) {
  auto row = SystemVariableModel->Get(ctx, project, id);
  NB_TRY(row);
  entitys::SystemVariableSchema out;
  NB_TRY(out.FromEntity(&*row));
  return out;
}

errors::Result<std::pair<std::int64_t, std::vector<entitys::SystemVariableSchema>>> SystemVariable::Query(
    const nb::logger::Context& ctx, std::string_view project, service::reldb::QueryOption query) {
  auto rows = SystemVariableModel->Query(ctx, project, std::move(query));
  NB_TRY(rows);
  std::vector<entitys::SystemVariableSchema> out(rows->second.size());
  for (std::size_t i = 0; i < out.size(); ++i)
    NB_TRY(out[i].FromEntity(&rows->second[i]));
  return std::pair{rows->first, std::move(out)};
}

errors::Result<void> SystemVariable::ForgetCached(const nb::logger::Context& ctx, std::string_view project,
                                                  const std::string& id) {
  return Keys->DropSystemVariable(ctx, project, id);
}

}  // namespace nb::internal::app::bll
