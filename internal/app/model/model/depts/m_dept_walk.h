#pragma once
// Walks of trees stored flat (one row per node naming its parent): the
// department tree ("dept"), the catalog tree ("catalog") and the rows of a
// department-type work table. Every walk ends: nodes met are kept in a set
// beside the ordered result, so a cycle or a self-parent stops the descent,
// and the descent uses an explicit stack, so no depth can exhaust the thread
// stack.

#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "errors/errors.h"
#include "logger/context.h"
#include "service/entitys/table.h"
#include "internal/app/model/model/m_store.h"

namespace nb::internal::app::model {

// The ordered list of nodes met, with a set for the membership test.
class Visited {
 public:
  Visited() = default;
  explicit Visited(std::vector<std::string> ids);
  // True when id was not met yet (it is then appended).
  bool Add(const std::string& id);
  bool Contains(const std::string& id) const { return seen_.contains(id); }
  const std::vector<std::string>& List() const { return list_; }
  std::vector<std::string> Take() { return std::move(list_); }

 private:
  std::vector<std::string> list_;
  std::unordered_set<std::string> seen_;
};

// Reads the children of each parent: children[i] are those of parents[i],
// in store order.
using ChildReader = std::function<errors::Result<void>(const std::vector<std::string>& parents,
                                                       std::vector<std::vector<std::string>>& children)>;

// Appends every node below start that is not met yet, depth first in
// pre-order with the children of a node in the reader's order; a node met
// already is neither listed again nor descended into. The tree is read one
// level at a time. A read failure ends the walk (what was listed stays).
errors::Result<void> WalkBelow(Visited& visited, const std::string& start, const ChildReader& read);
// The same for each start in order, with the levels of all of them read
// together: what lies below one start but under a later start (or a start
// met already) is left to that one, exactly as walking them one by one.
errors::Result<void> WalkBelow(Visited& visited, const std::vector<std::string>& starts, const ChildReader& read);

// Children of a tree table whose column "parent" names the parent; a level
// is read with one list condition per chunk of parents, and a tree deeper
// than a few dozen levels is read whole once (ids and parents) instead.
// The reader keeps store and ctx by reference: it lives for one walk.
ChildReader ParentColumnReader(service::reldb::Access& store, const nb::logger::Context& ctx,
                               std::string_view project, std::string_view table);

// One step of the department walk: for link key "parent" on table "dept"
// appends what lies below startId; any other key or table changes nothing.
errors::Result<void> RecursionFindOps(const nb::logger::Context& ctx, Visited& visited, const std::string& startId,
                                      service::reldb::Access& store, std::string_view linkKey,
                                      std::string_view project, std::string_view table);

// The given department ids (in order, repeats kept), then every department
// below them, each once.
errors::Result<std::vector<std::string>> RecursionFindAssetByDept(const nb::logger::Context& ctx,
                                                                  std::string_view project,
                                                                  service::reldb::Access& store,
                                                                  const std::vector<std::string>& ids);

// One step of the department or catalog walk: for link key "parent" on
// table "dept" or "catalog" appends what lies below startId; any other key or
// table changes nothing.
errors::Result<void> RecursionFindTreeOps(const nb::logger::Context& ctx, Visited& visited,
                                          const std::string& startId, service::reldb::Access& store,
                                          std::string_view linkKey, std::string_view project, std::string_view table);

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
errors::Result<void> RecursionFindOpsDept(const nb::logger::Context& ctx, Visited& visited,
                                          const std::string& startId, service::reldb::Access& store,
                                          std::string_view linkKey, std::string_view project,
                                          std::string_view tableId);

}  // namespace nb::internal::app::model
