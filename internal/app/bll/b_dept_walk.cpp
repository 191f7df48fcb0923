/*
 * Collects the ids of rows lying below given start ids by following parent links downwards. The
 * dept and catalog trees are read through the model layer's reader of the parent column, while a
 * table described by a schema first has its self-relating property looked up, and that key filters
 * one query per parent. The step functions add to a Visited owned by their caller, and hand
 * model::WalkBelow a start id and a reader of children. When the walk from one start id fails, the
 * table walk returns that error and drops the ids gathered so far.
 */
#include "internal/app/bll/b_dept_walk.h"

namespace nb::internal::app::bll {

namespace reldb = service::reldb;

namespace {
constexpr std::string_view kLinkKey = "parent";

const std::string* TextAt(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.find(key);
  return v ? v->if_string() : nullptr;
}
}  // namespace

errors::Result<void> RecursionFindOps(const nb::logger::Context& ctx, model::Visited& visited,
                                      const std::string& startId, reldb::Access& store, std::string_view linkKey,
                                      std::string_view project, std::string_view table) {
  // The reader below is not told linkKey, so another key has to stop here. With "owner" on "dept"
  // the call succeeds and visited stays as it was.
  if (linkKey != kLinkKey || (table != "dept" && table != "catalog")) return {};
  return model::WalkBelow(visited, startId, model::ParentColumnReader(store, ctx, project, table));
}

errors::Result<std::vector<std::string>> RecursionFindAssetByDept(const nb::logger::Context& ctx,
                                                                  std::string_view project, reldb::Access& store,
                                                                  const std::vector<std::string>& ids) {
  return model::RecursionFindAssetByDept(ctx, project, store, ids);
}

// The first match in the map's order wins. For a table "team", a property "boss" of type "object"
// whose relate.id is "team" gives "boss"; the same property with type "string" is passed over.
std::string DeptTableLinkKey(const service::entitys::TableSchema& def) {
  const json::Value* props = def.Schema.find("properties");
  if (!props || !props->is_map_kind()) return "";
  for (const auto& [key, p] : *props->if_map()) {
    if (!p.is_map_kind()) continue;
    const std::string* type = TextAt(p, "type");
    if (!type || (*type != "object" && *type != "array")) continue;
    if (const json::Value* relateTo = p.find("relateTo"); relateTo && relateTo->is_string()) {
      if (*relateTo->if_string() == def.ID) return key;
      // A text relateTo settles the matter alone: when it names another table, relate.id is not
      // consulted even if it equals def.ID.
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
  // One Visited, seeded with the start ids, serves every walk in the loop, so a later walk sees
  // what earlier ones recorded.
  model::Visited visited(ids);
  std::string linkKey = DeptTableLinkKey(def);
  // Without a link to itself the table has no tree, and the start ids come back without a query.
  if (linkKey.empty()) return visited.Take();
  for (const auto& id : ids)
    if (auto r = RecursionFindOpsDept(ctx, visited, id, store, linkKey, project, def.ID); !r)
      return errors::Err(r.error());
  return visited.Take();
}

errors::Result<void> RecursionFindOpsDept(const nb::logger::Context& ctx, model::Visited& visited,
                                          const std::string& startId, reldb::Access& store, std::string_view linkKey,
                                          std::string_view project, std::string_view tableId) {
  // A relation column matches one id per condition, so each parent is read
  // on its own.
  auto read = [&](const std::vector<std::string>& parents,
                  std::vector<std::vector<std::string>>& children) -> errors::Result<void> {
    // children[i] belongs to parents[i]. Sizing the list first leaves an empty entry for a parent
    // without rows and keeps the indexes in step.
    children.assign(parents.size(), {});
    for (std::size_t i = 0; i < parents.size(); ++i) {
      // Made anew for each parent, because the query is moved into FindMany.
      reldb::QueryOption q;
      q.Filter[std::string(linkKey)] = json::Value(parents[i]);
      q.Project["id"] = json::Value(std::int64_t{1});
      reldb::ResultSet rs;
      NB_TRY(store.FindMany(ctx, project, tableId, std::move(q), rs, {}));
      int idCol = rs.ColumnIndex("id");
      if (idCol < 0) continue;
      for (std::size_t row = 0; row < rs.size(); ++row) {
        const std::string* id = rs.at(row, idCol).if_string();
        // A row without a text id, or with an empty one, could not be looked up as a parent in
        // turn.
        if (id && !id->empty()) children[i].push_back(*id);
      }
    }
    return {};
  };
  return model::WalkBelow(visited, startId, read);
}

}  // namespace nb::internal::app::bll
