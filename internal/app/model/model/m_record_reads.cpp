/*
 * Reads system variables by id or by query option through a store that New insists on. The lookup
 * by id goes through byID, which turns a missing row into ErrNotFound, while Query passes on the
 * rows and count it gets without such a check.
 */
#include "internal/app/model/model/m_record_reads.h"

#include "internal/app/model/model/m_wrap.h"
#include "service/reldb/typed.h"

namespace nb::internal::app::model {

namespace entitys = service::entitys;
namespace reldb = service::reldb;

namespace {

// Serves any record type with a text ID. A lookup that finds nothing leaves row as constructed and
// reports no error, so the empty ID is the sign of a missing row.
template <class R>
errors::Result<R> byID(reldb::Store& store, const nb::logger::Context& ctx, std::string_view project,
                       const std::string& id) {
  R row;
  NB_TRY(reldb::FindByIDAs(store, ctx, project, json::Value(id), row));
  if (row.ID.empty()) return errors::Err(errors::ErrNotFound);
  return row;
}

}  // namespace

errors::Result<std::shared_ptr<SystemVariable>> SystemVariable::New(std::shared_ptr<reldb::Store> store) {
  if (!store) return errors::Err(MissingCollaborator("model::SystemVariable", "DB"));
  return std::shared_ptr<SystemVariable>(new SystemVariable(std::move(store)));
}

errors::Result<entitys::SystemVariable> SystemVariable::Get(const nb::logger::Context& ctx, std::string_view project,
                                                            const std::string& id) {
  return byID<entitys::SystemVariable>(*store_, ctx, project, id);
}

errors::Result<std::pair<std::int64_t, std::vector<entitys::SystemVariable>>> SystemVariable::Query(
    const nb::logger::Context& ctx, std::string_view project, reldb::QueryOption query) {
  std::vector<entitys::SystemVariable> rows;
  auto n = reldb::FindManyAs(*store_, ctx, project, std::move(query), rows);
  NB_TRY(n);
  // The count is the one the store reported, not rows.size().
  return std::pair{*n, std::move(rows)};
}

}  // namespace nb::internal::app::model
