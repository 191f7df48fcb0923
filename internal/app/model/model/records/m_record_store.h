#pragma once
// The plain store steps of a collection kept as one typed record per row
// (language packs, OAuth registrations): each data access names its record
// and keeps only what differs (its checks, its list projection).

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "logger/context.h"
#include "internal/app/model/model/m_store.h"

namespace nb::internal::app::model::records {

// The records of the option; its projection always gains the keys of keep.
template <class R>
errors::Result<std::pair<std::int64_t, std::vector<R>>> Query(service::reldb::Store& store,
                                                              const nb::logger::Context& ctx, std::string_view project,
                                                              service::reldb::QueryOption query,
                                                              std::initializer_list<const char*> keep) {
  for (const char* k : keep) query.Project[k] = json::Value(std::int64_t{1});
  std::vector<R> out;
  auto n = service::reldb::FindManyAs(store, ctx, project, std::move(query), out);
  NB_TRY(n);
  return std::pair{*n, std::move(out)};
}

// The record of id (an empty record when there is none).
template <class R>
errors::Result<R> Get(service::reldb::Store& store, const nb::logger::Context& ctx, std::string_view project,
                      const std::string& id) {
  R rec;
  NB_TRY(service::reldb::FindByIDAs(store, ctx, project, json::Value(id), rec));
  return rec;
}

// Inserts row; row comes back as stored.
template <class R>
errors::Result<void> Save(service::reldb::Store& store, const nb::logger::Context& ctx, std::string_view project,
                          R& row) {
  std::vector<R> rows{row};
  NB_TRY(service::reldb::InsertAs(store, ctx, project, rows));
  row = std::move(rows[0]);
  return {};
}

// Writes the non-empty members of row over the stored record.
template <class R>
errors::Result<void> Update(service::reldb::Store& store, const nb::logger::Context& ctx, std::string_view project,
                            const R& row) {
  NB_TRY(
      service::reldb::UpdateByIDAs(store, ctx, project, json::Value(row.ID), row, service::reldb::Columns::NonEmpty()));
  return {};
}

// Puts row in place of the stored record, whole.
template <class R>
errors::Result<void> Replace(service::reldb::Store& store, const nb::logger::Context& ctx, std::string_view project,
                             R row) {
  service::reldb::Row item = row.ToValueRow();
  NB_TRY(store.ReplaceByID(ctx, project, R::TableName(), json::Value(row.ID), item, service::reldb::LayoutOf<R>()));
  return {};
}

template <class R>
errors::Result<void> Delete(service::reldb::Store& store, const nb::logger::Context& ctx, std::string_view project,
                            const std::string& id) {
  return store.DeleteByID(ctx, project, R::TableName(), json::Value(id));
}

}  // namespace nb::internal::app::model::records
