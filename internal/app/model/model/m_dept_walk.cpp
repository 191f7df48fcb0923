/*
 * Collects the departments below a list of start departments, using the parent column of the
 * table. RecursionFindAssetByDept seeds a Visited with the start ids and walks below each in turn;
 * WalkBelow asks a ChildReader for a whole level at a time and then adds what it met in
 * depth-first order. The walks of one call share the Visited, so a department found by one is not
 * expanded again by the next.
 */
#include "internal/app/model/model/m_dept_walk.h"

#include <unordered_map>
#include <utility>

namespace nb::internal::app::model {

namespace reldb = service::reldb;

namespace {
constexpr std::string_view kLinkKey = "parent";
constexpr std::string_view kDeptTable = "dept";
// Parents per list condition: well below every dialect's limit of bound values.
constexpr std::size_t kParentsPerRead = 500;

// Null and other values that are not strings become an empty string.
std::string TextOf(const json::Value& v) {
  const std::string* s = v.if_string();
  return s ? *s : std::string();
}
}  // namespace

// The set is filled from list_ because ids has already been moved from. Repeated ids stay in the
// list.
Visited::Visited(std::vector<std::string> ids) : list_(std::move(ids)) { seen_.insert(list_.begin(), list_.end()); }

// The set decides whether an id is new, and the list keeps the order in which ids were first
// added.
bool Visited::Add(const std::string& id) {
  if (!seen_.insert(id).second) return false;
  list_.push_back(id);
  return true;
}

// Reads by level, so the reader is called once per level and not once per node, then lists in
// pre-order. If A has children B and C, and B has child D, the reads are [A], [B, C], [D] and the
// ids added are B, D, C. The start itself is not added.
errors::Result<void> WalkBelow(Visited& visited, const std::string& start, const ChildReader& read) {
  // Level by level: which node was first met below which. A node has one
  // parent column, so it is met through that parent only; the set stops
  // cycles (and the start met again through one).
  std::unordered_map<std::string, std::vector<std::string>> below;
  std::unordered_set<std::string> met{start};
  std::vector<std::string> level{start};
  errors::Result<void> outcome;
  while (!level.empty()) {
    std::vector<std::vector<std::string>> children;
    // A failed read ends the descent, but the nodes met so far are still listed below before the
    // error is returned.
    if (auto r = read(level, children); !r) {
      outcome = r;
      break;
    }
    std::vector<std::string> next;
    for (std::size_t i = 0; i < level.size() && i < children.size(); ++i) {
      for (auto& c : children[i]) {
        // A node already visited is skipped together with its subtree. With start ids P and C,
        // where C lies below P, the walk from P passes over C, and C's own walk lists what is
        // below it.
        if (visited.Contains(c) || !met.insert(c).second) continue;
        // The copy into below has to come before the move into next, which empties c.
        below[level[i]].push_back(c);
        next.push_back(std::move(c));
      }
    }
    level = std::move(next);
  }
  // The listing in depth-first pre-order, with an explicit stack.
  struct Frame {
    // Points into below, which no longer changes once the reading loop is done.
    const std::vector<std::string>* kids;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  if (auto it = below.find(start); it != below.end()) stack.push_back({&it->second});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.kids->size()) {
      stack.pop_back();
      continue;
    }
    const std::string& c = (*top.kids)[top.next++];
    visited.Add(c);
    // The push may relocate the frames, so top must not be used after it; c refers into below and
    // stays valid.
    if (auto it = below.find(c); it != below.end()) stack.push_back({&it->second});
  }
  return outcome;
}

// The reader keeps references to store and ctx and must not outlive them; project and table are
// copied.
ChildReader ParentColumnReader(reldb::Access& store, const nb::logger::Context& ctx, std::string_view project,
                               std::string_view table) {
  return [&store, &ctx, project = std::string(project), table = std::string(table)](
             const std::vector<std::string>& parents,
             std::vector<std::vector<std::string>>& children) -> errors::Result<void> {
    children.assign(parents.size(), {});
    std::unordered_map<std::string, std::size_t> at;
    // Maps each parent to its position, so children[i] answers parents[i] whichever batch it came
    // from. 1200 parents are read in batches of 500, 500 and 200.
    for (std::size_t i = 0; i < parents.size(); ++i) at.emplace(parents[i], i);
    for (std::size_t from = 0; from < parents.size(); from += kParentsPerRead) {
      std::size_t to = std::min(parents.size(), from + kParentsPerRead);
      reldb::QueryOption q;
      q.Filter[std::string(kLinkKey)] =
          json::Value::StringList(std::vector<std::string>(parents.begin() + from, parents.begin() + to));
      q.Project["id"] = json::Value(std::int64_t{1});
      q.Project[std::string(kLinkKey)] = json::Value(std::int64_t{1});
      reldb::ResultSet rs;
      if (auto r = store.FindMany(ctx, project, table, std::move(q), rs, {}); !r) return errors::Err(r.error());
      int idCol = rs.ColumnIndex("id"), parentCol = rs.ColumnIndex(kLinkKey);
      if (idCol < 0 || parentCol < 0) continue;
      for (std::size_t row = 0; row < rs.size(); ++row) {
        auto it = at.find(TextOf(rs.at(row, parentCol)));
        if (it != at.end()) children[it->second].push_back(TextOf(rs.at(row, idCol)));
      }
    }
    return {};
  };
}

errors::Result<void> RecursionFindOps(const nb::logger::Context& ctx, Visited& visited, const std::string& startId,
                                      reldb::Access& store, std::string_view linkKey, std::string_view project,
                                      std::string_view table) {
  // Any other link or table succeeds without adding anything.
  if (linkKey != kLinkKey || table != kDeptTable) return {};
  return WalkBelow(visited, startId, ParentColumnReader(store, ctx, project, table));
}

errors::Result<std::vector<std::string>> RecursionFindAssetByDept(const nb::logger::Context& ctx,
                                                                  std::string_view project, reldb::Access& store,
                                                                  const std::vector<std::string>& ids) {
  Visited visited(ids);
  for (const auto& id : ids)
    if (auto r = RecursionFindOps(ctx, visited, id, store, kLinkKey, project, kDeptTable); !r)
      return errors::Err(r.error());
  return visited.Take();
}

}  // namespace nb::internal::app::model
