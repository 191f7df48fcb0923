#pragma once
// The tree walks of the logic layer: the department and catalog trees
// (column "parent") and the rows of a department-type work table (its
// parent-link relation property). Each ends on cycles and at any depth (see
// model::WalkBelow).

#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "internal/app/model/model/m_dept_walk.h"
#include "logger/context.h"
#include "service/entitys/table.h"
#include "service/reldb/client.h"

namespace nb::internal::app::bll {

// One step of the walk: for link key "parent" on table "dept" or "catalog"
// appends what lies below startId; any other key or table changes nothing.
errors::Result<void> RecursionFindOps(const nb::logger::Context& ctx, model::Visited& visited,
                                      const std::string& startId, service::reldb::Access& store,
                                      std::string_view linkKey, std::string_view project, std::string_view table);

// The given department ids (in order, repeats kept), then every department
// below them, each once.
errors::Result<std::vector<std::string>> RecursionFindAssetByDept(const nb::logger::Context& ctx,
                                                                  std::string_view project,
                                                                  service::reldb::Access& store,
                                                                  const std::vector<std::string>& ids);

// The key of the definition's parent-link property: "object" or "array"
// relating to the table itself ("relateTo" when a text, else "relate.id");
// "" when there is none.
std::string DeptTableLinkKey(const service::entitys::TableSchema& def);

// The given rows of a department-type table, then every row below them.
errors::Result<std::vector<std::string>> RecursionFindAssetByDeptTable(const nb::logger::Context& ctx,
                                                                       std::string_view project,
                                                                       service::reldb::Access& store,
                                                                       const std::vector<std::string>& ids,
                                                                       const service::entitys::TableSchema& def);

// One step in a department-type table: the rows whose link property
// matches startId (the store's rule for relation columns), and below them;
// rows without id are passed over.
errors::Result<void> RecursionFindOpsDept(const nb::logger::Context& ctx, model::Visited& visited,
                                          const std::string& startId, service::reldb::Access& store,
                                          std::string_view linkKey, std::string_view project,
                                          std::string_view tableId);

}  // namespace nb::internal::app::bll
