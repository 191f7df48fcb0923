#include "internal/app/model/model/depts/m_dept_walk.h"

#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

namespace nb::internal::app::model {

namespace reldb = service::reldb;

namespace {
constexpr std::string_view kLinkKey = "parent";
constexpr std::string_view kDeptTable = "dept";
// Parents per list condition: well below every dialect's limit of bound values.
constexpr std::size_t kParentsPerRead = 2000;
// Levels read one by one before the rest of the tree is read whole, and
// the widest level read by its parents: beyond either, reading ids and
// parents of the whole table once is cheaper.
constexpr int kLevelsBeforeWholeRead = 32;
constexpr std::size_t kParentsBeforeWholeRead = 500;

std::string TextOf(const json::Value& v) {
  const std::string* s = v.if_string();
  return s ? *s : std::string();
}
}  // namespace

Visited::Visited(std::vector<std::string> ids) : list_(std::move(ids)) { seen_.insert(list_.begin(), list_.end()); }

bool Visited::Add(const std::string& id) {
  if (!seen_.insert(id).second) return false;
  list_.push_back(id);
  return true;
}

errors::Result<void> WalkBelow(Visited& visited, const std::string& start, const ChildReader& read) {
  return WalkBelow(visited, std::vector<std::string>{start}, read);
}

errors::Result<void> WalkBelow(Visited& visited, const std::vector<std::string>& starts, const ChildReader& read) {
  // Level by level: which node was first met below which. A node has one
  // parent column, so it is met through that parent only; the set stops
  // cycles (and a start met again through one). Nodes already visited (the
  // starts among them) are not descended into from elsewhere.
  std::unordered_map<std::string, std::vector<std::string>> below;
  std::unordered_set<std::string> met;
  std::vector<std::string> level;
  for (const auto& s : starts)
    if (met.insert(s).second) level.push_back(s);
  errors::Result<void> outcome;
  while (!level.empty()) {
    std::vector<std::vector<std::string>> children;
    if (auto r = read(level, children); !r) {
      outcome = r;
      break;
    }
    std::vector<std::string> next;
    for (std::size_t i = 0; i < level.size() && i < children.size(); ++i) {
      for (auto& c : children[i]) {
        if (visited.Contains(c) || !met.insert(c).second) continue;
        below[level[i]].push_back(c);
        next.push_back(std::move(c));
      }
    }
    level = std::move(next);
  }
  // The listing in depth-first pre-order, start by start, with an explicit
  // stack.
  struct Frame {
    const std::vector<std::string>* kids;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  for (const auto& s : starts) {
    auto top = below.find(s);
    if (top == below.end()) continue;
    stack.push_back({&top->second});
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.next == f.kids->size()) {
        stack.pop_back();
        continue;
      }
      const std::string& c = (*f.kids)[f.next++];
      visited.Add(c);
      if (auto it = below.find(c); it != below.end()) stack.push_back({&it->second});
    }
    below.erase(top);  // a repeated start lists nothing more
  }
  return outcome;
}

ChildReader ParentColumnReader(reldb::Access& store, const nb::logger::Context& ctx, std::string_view project,
                               std::string_view table) {
  // A tree deeper than a few dozen levels or wider than a few hundred
  // nodes is read whole once (ids and parents only) and walked in memory,
  // so a long chain or a wide level costs one plain read.
  struct State {
    int levels = 0;
    bool whole = false;
    std::unordered_map<std::string, std::vector<std::string>> kids;
  };
  auto state = std::make_shared<State>();
  auto read = [&store, &ctx, project = std::string(project), table = std::string(table)](
                  std::optional<std::vector<std::string>> parents, auto&& onRow) -> errors::Result<void> {
    reldb::QueryOption q;
    if (parents) q.Filter[std::string(kLinkKey)] = json::Value::StringList(*parents);
    q.Project["id"] = json::Value(std::int64_t{1});
    q.Project[std::string(kLinkKey)] = json::Value(std::int64_t{1});
    reldb::ResultSet rs;
    NB_TRY(store.FindMany(ctx, project, table, std::move(q), rs, {}));
    int idCol = rs.ColumnIndex("id"), parentCol = rs.ColumnIndex(kLinkKey);
    if (idCol < 0 || parentCol < 0) return {};
    for (std::size_t row = 0; row < rs.size(); ++row) onRow(TextOf(rs.at(row, parentCol)), TextOf(rs.at(row, idCol)));
    return {};
  };
  return [state, read](const std::vector<std::string>& parents,
                       std::vector<std::vector<std::string>>& children) -> errors::Result<void> {
    children.assign(parents.size(), {});
    if (!state->whole && (++state->levels > kLevelsBeforeWholeRead || parents.size() > kParentsBeforeWholeRead)) {
      auto r = read(std::nullopt, [&](std::string parent, std::string id) {
        state->kids[std::move(parent)].push_back(std::move(id));
      });
      if (!r) return r;
      state->whole = true;
    }
    if (state->whole) {
      for (std::size_t i = 0; i < parents.size(); ++i)
        if (auto it = state->kids.find(parents[i]); it != state->kids.end()) children[i] = it->second;
      return {};
    }
    std::unordered_map<std::string, std::size_t> at;
    for (std::size_t i = 0; i < parents.size(); ++i) at.emplace(parents[i], i);
    for (std::size_t from = 0; from < parents.size(); from += kParentsPerRead) {
      std::size_t to = std::min(parents.size(), from + kParentsPerRead);
      auto r = read(std::vector<std::string>(parents.begin() + from, parents.begin() + to),
                    [&](const std::string& parent, std::string id) {
                      if (auto it = at.find(parent); it != at.end()) children[it->second].push_back(std::move(id));
                    });
      if (!r) return r;
    }
    return {};
  };
}

errors::Result<void> RecursionFindOps(const nb::logger::Context& ctx, Visited& visited, const std::string& startId,
                                      reldb::Access& store, std::string_view linkKey, std::string_view project,
                                      std::string_view table) {
  if (linkKey != kLinkKey || table != kDeptTable) return {};
  return WalkBelow(visited, startId, ParentColumnReader(store, ctx, project, table));
}

errors::Result<std::vector<std::string>> RecursionFindAssetByDept(const nb::logger::Context& ctx,
                                                                  std::string_view project, reldb::Access& store,
                                                                  const std::vector<std::string>& ids) {
  // All given ids walk together: one read per tree level.
  Visited visited(ids);
  NB_TRY(WalkBelow(visited, ids, ParentColumnReader(store, ctx, project, kDeptTable)));
  return visited.Take();
}

namespace {
const std::string* TextAt(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.find(key);
  return v ? v->if_string() : nullptr;
}
}  // namespace

errors::Result<void> RecursionFindTreeOps(const nb::logger::Context& ctx, Visited& visited, const std::string& startId,
                                          reldb::Access& store, std::string_view linkKey, std::string_view project,
                                          std::string_view table) {
  if (linkKey != kLinkKey || (table != kDeptTable && table != "catalog")) return {};
  return WalkBelow(visited, startId, ParentColumnReader(store, ctx, project, table));
}

std::string DeptTableLinkKey(const service::entitys::TableSchema& def) {
  const json::Value* props = def.Schema.find("properties");
  if (!props || !props->is_map_kind()) return "";
  for (const auto& [key, p] : *props->if_map()) {
    if (!p.is_map_kind()) continue;
    const std::string* type = TextAt(p, "type");
    if (!type || (*type != "object" && *type != "array")) continue;
    if (const json::Value* relateTo = p.find("relateTo"); relateTo && relateTo->is_string()) {
      if (*relateTo->if_string() == def.ID) return key;
      continue;
    }
    const json::Value* relate = p.find("relate");
    if (!relate || !relate->is_map_kind()) continue;
    if (const std::string* id = TextAt(*relate, "id"); id && *id == def.ID) return key;
  }
  return "";
}

errors::Result<std::vector<std::string>> RecursionFindAssetByDeptTable(const nb::logger::Context& ctx,
                                                                       std::string_view project, reldb::Access& store,
                                                                       const std::vector<std::string>& ids,
                                                                       const service::entitys::TableSchema& def) {
  Visited visited(ids);
  std::string linkKey = DeptTableLinkKey(def);
  if (linkKey.empty()) return visited.Take();
  for (const auto& id : ids)
    NB_TRY(RecursionFindOpsDept(ctx, visited, id, store, linkKey, project, def.ID));
  return visited.Take();
}

errors::Result<void> RecursionFindOpsDept(const nb::logger::Context& ctx, Visited& visited,
                                          const std::string& startId, reldb::Access& store, std::string_view linkKey,
                                          std::string_view project, std::string_view tableId) {
  // A relation column matches one id per condition, so each parent is read
  // on its own.
  auto read = [&](const std::vector<std::string>& parents,
                  std::vector<std::vector<std::string>>& children) -> errors::Result<void> {
    children.assign(parents.size(), {});
    for (std::size_t i = 0; i < parents.size(); ++i) {
      reldb::QueryOption q;
      q.Filter[std::string(linkKey)] = json::Value(parents[i]);
      q.Project["id"] = json::Value(std::int64_t{1});
      reldb::ResultSet rs;
      NB_TRY(store.FindMany(ctx, project, tableId, std::move(q), rs, {}));
      int idCol = rs.ColumnIndex("id");
      if (idCol < 0) continue;
      for (std::size_t row = 0; row < rs.size(); ++row) {
        const std::string* id = rs.at(row, idCol).if_string();
        if (id && !id->empty()) children[i].push_back(*id);
      }
    }
    return {};
  };
  return WalkBelow(visited, startId, read);
}

}  // namespace nb::internal::app::model
