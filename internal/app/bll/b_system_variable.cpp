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
  if (!row) return errors::Err(row.error());
  entitys::SystemVariableSchema out;
  if (auto r = out.FromEntity(&*row); !r) return errors::Err(r.error());
  return out;
}

errors::Result<std::pair<std::int64_t, std::vector<entitys::SystemVariableSchema>>> SystemVariable::Query(
    const nb::logger::Context& ctx, std::string_view project, service::reldb::QueryOption query) {
  auto rows = SystemVariableModel->Query(ctx, project, std::move(query));
  if (!rows) return errors::Err(rows.error());
  std::vector<entitys::SystemVariableSchema> out(rows->second.size());
  for (std::size_t i = 0; i < out.size(); ++i)
    if (auto r = out[i].FromEntity(&rows->second[i]); !r) return errors::Err(r.error());
  return std::pair{rows->first, std::move(out)};
}

errors::Result<void> SystemVariable::ForgetCached(const nb::logger::Context& ctx, std::string_view project,
                                                  const std::string& id) {
  return Keys->DropSystemVariable(ctx, project, id);
}

}  // namespace nb::internal::app::bll
