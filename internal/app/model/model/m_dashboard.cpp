/*
 * Reads dashboard rows from the relational store, one by id or a page by query option, through
 * typed helpers that fill entity structs. New refuses a null store, so both reads can dereference
 * store_ without a check of their own.
 */
#include "internal/app/model/model/m_dashboard.h"

#include "internal/app/model/model/m_wrap.h"
#include "service/reldb/typed.h"

namespace nb::internal::app::model {

namespace entitys = service::entitys;
namespace reldb = service::reldb;

errors::Result<std::shared_ptr<Dashboard>> Dashboard::New(std::shared_ptr<reldb::Store> store) {
  if (!store) return errors::Err(MissingCollaborator("model::Dashboard", "DB"));
  return std::shared_ptr<Dashboard>(new Dashboard(std::move(store)));
}

errors::Result<entitys::Dashboard> Dashboard::Get(const nb::logger::Context& ctx, std::string_view project,
                                                  const std::string& id) {
  entitys::Dashboard row;
  if (auto r = reldb::FindByIDAs(*store_, ctx, project, json::Value(id), row); !r) {
    // A project that never stored a dashboard has none of them.
    if (r.error().StatusCode == 404) return errors::Err(errors::ErrNotFound);
    return errors::Err(r.error());
  }
  // A read can succeed and still leave the row blank. That counts as not found too, so callers
  // never get a dashboard without an id.
  if (row.ID.empty()) return errors::Err(errors::ErrNotFound);
  return row;
}

errors::Result<std::pair<std::int64_t, std::vector<entitys::Dashboard>>> Dashboard::Query(
    const nb::logger::Context& ctx, std::string_view project, reldb::QueryOption query) {
  std::vector<entitys::Dashboard> rows;
  auto n = reldb::FindManyAs(*store_, ctx, project, std::move(query), rows);
  NB_TRY(n);
  return std::pair{*n, std::move(rows)};
}

}  // namespace nb::internal::app::model
