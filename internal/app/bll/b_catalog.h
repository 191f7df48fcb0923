#pragma once
// The catalog tree: folders per type that file dashboards and work tables.
// Names are unique per type and parent; a new catalog is a root unless it
// names a parent, and comes after every other catalog of the project.
// Deleting a catalog deletes its subtree and detaches what is filed in it,
// or with cascade "true" deletes the work tables filed in it as well,
// each of which the caller must be allowed to delete beforehand.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "internal/app/bll/caller.h"
#include "service/entitys/catalog.h"
#include "service/clock/clock.h"
#include "service/reldb/query_option.h"

namespace nb::internal::app::model {
class Catalog;
}  // namespace nb::internal::app::model

namespace nb::internal::app::bll {

class TableSchema;

class Catalog {
 public:
  struct Deps {
    std::shared_ptr<model::Catalog> CatalogModel;
    std::shared_ptr<TableSchema> TableBll;  // the work-table definition logic (cascade deletes)
    std::shared_ptr<service::clock::Clock> Clock;  // the time of a list's online condition
  };
  // Refuses without any of the three collaborators.
  static errors::Result<std::shared_ptr<Catalog>> New(Deps d);

  // A refusal of the name rule carries the field "name" in its error.
  // A missing id is filled in; the owner is the caller.
  errors::Result<void> Create(const Caller& c, service::entitys::CatalogSchema& rec);
  // The document's non-null members are written, its null members clear
  // their columns (a failure there is 120040001). An unknown id is ErrNotFound.
  errors::Result<void> Update(const Caller& c, const std::string& id, json::Map doc);
  // Every field of the record; the creation time stays. An unknown id is ErrNotFound.
  errors::Result<void> Replace(const Caller& c, const std::string& id, service::entitys::CatalogSchema rec);
  errors::Result<service::entitys::CatalogSchema> Get(const Caller& c, const std::string& id);
  // Get as the read of one catalog answers it: "parent" is always there, an
  // empty object for a root and for an id that names no catalog.
  errors::Result<json::Value> Answer(const Caller& c, const std::string& id);
  // The catalogs of the option, after the relation keys of its filter were rewritten.
  errors::Result<std::pair<std::int64_t, std::vector<service::entitys::CatalogSchema>>> Query(
      const Caller& c, service::reldb::QueryOption query);
  // Deletes the subtree of id; the ids of the work tables deleted with it.
  errors::Result<std::vector<std::string>> Delete(const Caller& c, const std::string& id, const std::string& cascade);
  // The id, then every catalog below it, each once.
  errors::Result<std::vector<std::string>> RecursionFindCatalogByID(const Caller& c, const std::string& id);

 private:
  explicit Catalog(Deps d) : d_(std::move(d)) {}
  Deps d_;
  errors::Result<void> checkName(const Caller& c, const service::entitys::CatalogSchema& rec);
};

}  // namespace nb::internal::app::bll
