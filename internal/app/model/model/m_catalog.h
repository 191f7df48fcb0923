#pragma once
// Data access of the catalog tree ("catalog"): the name rule per type and
// parent, one catalog with its owner, parent and site, lists that embed
// them one read per kind, the writes, and the delete of a subtree.
//
// Built by Catalog::New(store); the store is required.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "logger/context.h"
#include "service/entitys/catalog.h"
#include "internal/app/model/model/m_store.h"

namespace nb::internal::app::model {

inline constexpr std::int64_t kCodeCatalogNameEmpty = 120010002;
inline constexpr std::int64_t kCodeCatalogNameTaken = 120010003;  // "名称[%s]已被占用"
inline constexpr std::int64_t kCodeCatalogSites = 120050014;
inline constexpr std::int64_t kCodeCatalogNulls = 120040001;

class Catalog {
 public:
  static errors::Result<std::shared_ptr<Catalog>> New(std::shared_ptr<service::reldb::Store> store);

  // A name blank after trimming is 120010002; one held by another catalog
  // of the same type (and, when the record's parent is an object with a
  // text id, the same parent) is 120010003.
  errors::Result<void> CheckName(const nb::logger::Context& ctx, std::string_view project,
                                 const service::entitys::CatalogSchema& rec);
  // The catalog with its owner (no password), its parent (always an
  // object, empty without one) and its site with the site's theme; an
  // unknown id gives an empty record.
  errors::Result<service::entitys::Catalog> Get(const nb::logger::Context& ctx, std::string_view project,
                                                const std::string& id);
  // The catalogs of the option, always with "id" and "name"; projection
  // keys "parent(.x)", "user(.x)" and "site(.x)" embed them.
  errors::Result<std::pair<std::int64_t, std::vector<service::entitys::Catalog>>> Query(
      const nb::logger::Context& ctx, std::string_view project, service::reldb::QueryOption query);

  // One more than the highest order of the project's catalogs (0 without one).
  errors::Result<double> NextOrder(const nb::logger::Context& ctx, std::string_view project);
  errors::Result<void> Save(const nb::logger::Context& ctx, std::string_view project, service::entitys::Catalog row);
  // The row's non-empty columns and those of the members sent
  // (reldb::Columns::Sent), whatever their values.
  errors::Result<void> Update(const nb::logger::Context& ctx, std::string_view project,
                              const service::entitys::Catalog& row, const std::vector<std::string>& sent = {});
  // Sets the named columns to NULL; a failure is 120040001.
  errors::Result<void> SetNull(const nb::logger::Context& ctx, std::string_view project, const std::string& id,
                               const std::vector<std::string>& columns);
  // Every column of the row.
  errors::Result<void> Replace(const nb::logger::Context& ctx, std::string_view project,
                               const service::entitys::Catalog& row);

  // The id, then every catalog below it, each once (parent links that
  // form a cycle end the walk).
  errors::Result<std::vector<std::string>> Subtree(const nb::logger::Context& ctx, std::string_view project,
                                                   const std::string& id);
  // In one transaction: deletes the catalogs, detaches their dashboards
  // and, with detachTables, their work tables; a failure is 120020016 and
  // changes nothing.
  errors::Result<void> DeleteTree(const nb::logger::Context& ctx, std::string_view project,
                                  const std::vector<std::string>& ids, bool detachTables);
  // The ids of the work tables filed in the catalogs, in store order.
  errors::Result<std::vector<std::string>> TablesIn(const nb::logger::Context& ctx, std::string_view project,
                                                    const std::vector<std::string>& ids);

 private:
  explicit Catalog(std::shared_ptr<service::reldb::Store> s) : store_(std::move(s)) {}
  std::shared_ptr<service::reldb::Store> store_;
};

}  // namespace nb::internal::app::model
