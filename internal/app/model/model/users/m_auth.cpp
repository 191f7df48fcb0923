/*
 * Writes chosen columns of one user row through the store it was built with.
 */
#include "internal/app/model/model/users/m_auth.h"

#include "internal/app/model/model/m_wrap.h"
#include "service/reldb/typed.h"

namespace nb::internal::app::model {

namespace reldb = service::reldb;

errors::Result<std::shared_ptr<Auth>> Auth::New(std::shared_ptr<reldb::Store> store) {
  if (!store) return errors::Err(MissingCollaborator("model::Auth", "DB"));
  return std::shared_ptr<Auth>(new Auth(std::move(store)));
}

errors::Result<void> Auth::SetUserColumns(const nb::logger::Context& ctx, std::string_view project,
                                          const std::string& id, const service::entitys::User& row,
                                          std::vector<std::string> columns) {
  // The listed columns alone are written. The value n carries is dropped, so callers learn only
  // whether the update failed.
  auto n = reldb::UpdateByIDAs(*store_, ctx, project, json::Value(id), row, reldb::Columns::Only(std::move(columns)));
  NB_TRY(n);
  return {};
}

}  // namespace nb::internal::app::model
