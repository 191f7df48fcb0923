/*
 * Stores catalogs, which form a tree through their parent id, and fills in parent, user and site
 * on reads. Get resolves these relations one at a time for a single row, while Query gathers the
 * ids of all rows and reads each relation in one go. Removal works on id lists: Subtree collects a
 * catalog with its descendants, and DeleteTree deletes exactly the ids it is given without walking
 * the tree itself.
 */
#include "internal/app/model/model/m_catalog.h"

#include <cctype>
#include <map>

#include "internal/app/model/model/depts/m_dept_walk.h"
#include "internal/app/model/model/m_display.h"
#include "internal/app/model/model/m_wrap.h"
#include "json/json.h"
#include "service/entitys/dashboard.h"
#include "service/entitys/site.h"
#include "service/entitys/table.h"

namespace nb::internal::app::model {

namespace entitys = service::entitys;
namespace reldb = service::reldb;

namespace {

// The stored record as the embedded parent value (its own JSON keys).
json::Value ParentValue(const entitys::Catalog& c) {
  // Goes through JSON text and back, so the value has the keys that marshalling gives. A failure
  // in either step yields an empty object, so callers get no error from here.
  auto text = json::Marshal(c);
  if (!text) return json::Value::Object();
  auto v = json::Parse(*text);
  return v ? std::move(*v) : json::Value::Object();
}

}  // namespace

errors::Result<std::shared_ptr<Catalog>> Catalog::New(std::shared_ptr<reldb::Store> store) {
  if (!store) return errors::Err(MissingCollaborator("model::Catalog", "DB"));
  return std::shared_ptr<Catalog>(new Catalog(std::move(store)));
}

errors::Result<void> Catalog::CheckName(const nb::logger::Context& ctx, std::string_view project,
                                        const entitys::CatalogSchema& rec) {
  // The name is checked among catalogs of the same type, narrowed to one parent when Parent is an
  // object with a string id. Otherwise the scope holds the type alone.
  json::Map scope;
  scope["type"] = json::Value(rec.Type);
  if (const json::Value* id = rec.Parent.is_map_kind() ? rec.Parent.find("id") : nullptr; id && id->is_string())
    scope["parent"] = *id;
  auto r = CheckNameIn(*store_, ctx, project, reldb::TableOf<entitys::Catalog>(), rec.ID, rec.Name, std::move(scope));
  // Only the taken-name error is turned into the catalog's own code; other errors pass through
  // unchanged.
  if (!r && r.error().Code == kCodeDisplayNameTaken)
    return errors::Err(errors::New400Response(kCodeCatalogNameTaken, kMsgDisplayNameTaken, rec.Name));
  return r;
}

errors::Result<entitys::Catalog> Catalog::Get(const nb::logger::Context& ctx, std::string_view project,
                                              const std::string& id) {
  // Stays empty when nothing is found, and the relation reads below are then skipped. The call
  // still succeeds, so a caller has to look at the ID to tell a missing catalog.
  entitys::Catalog row;
  // a project that has no catalog yet has no table either (the store's read
  // by id answers that as not found): nothing there
  if (auto r = reldb::FindByIDAs(*store_, ctx, project, json::Value(id), row);
      !r && !(r.error().StatusCode == 404 && r.error().Code == errors::kCodeNotFound))
    return errors::Err(r.error());
  if (!row.UserID.empty()) {
    entitys::User u;
    // Errors here end the call, not-found included, unlike in the read of the catalog itself.
    NB_TRY(reldb::FindByIDAs(*store_, ctx, project, json::Value(row.UserID), u));
    u.Password.clear();  // no reply carries the hash
    row.User = std::make_shared<entitys::User>(std::move(u));
  }
  // For a catalog without a parent this stays empty, so ParentObj becomes the JSON of an empty
  // catalog and not null.
  entitys::Catalog parent;
  if (!row.Parent.empty()) NB_TRY(reldb::FindByIDAs(*store_, ctx, project, json::Value(row.Parent), parent));
  row.ParentObj = ParentValue(parent);
  if (!row.SiteID.empty()) {
    NB_ASSIGN_OR_RETURN(row.Site, RelatedSite(*store_, ctx, project, row.SiteID));
  }
  return row;
}

errors::Result<std::pair<std::int64_t, std::vector<entitys::Catalog>>> Catalog::Query(
    const nb::logger::Context& ctx, std::string_view project, reldb::QueryOption query) {
  // An empty map afterwards means the relation was not asked for: no ids are gathered for it and
  // its read is skipped.
  json::Map parentProject = SplitRelation(query.Project, "parent", "parent", {"id", "name"});
  json::Map userProject = SplitRelation(query.Project, "user", "user", {"id", "name"});
  json::Map siteProject = SplitRelation(query.Project, "site", "site", {"id", "name"});
  query.Project.erase("disable");
  query.Project.erase("child");
  // Set after the splits, so both columns are read whatever the caller projected.
  query.Project["id"] = std::int64_t{1};
  query.Project["name"] = std::int64_t{1};
  std::vector<entitys::Catalog> rows;
  auto n = reldb::FindManyAs(*store_, ctx, project, std::move(query), rows);
  NB_TRY(n);
  // One id list per relation keeps the number of reads independent of the row count: 50 rows with
  // all three relations take one read for the rows and three for the relations, besides what
  // AttachTheme does per site.
  std::vector<std::string> parents, users, sites;
  for (const auto& c : rows) {
    if (!parentProject.empty() && !c.Parent.empty()) parents.push_back(c.Parent);
    if (!userProject.empty() && !c.UserID.empty()) users.push_back(c.UserID);
    if (!siteProject.empty() && !c.SiteID.empty()) sites.push_back(c.SiteID);
  }
  std::map<std::string, json::Value> parentOf;
  if (!parents.empty()) {
    std::vector<entitys::Catalog> found;
    NB_TRY(reldb::FindManyAs(*store_, ctx, project, RowsWithIDs(parents, parentProject), found));
    for (auto& p : found) parentOf[p.ID] = ParentValue(p);
  }
  std::map<std::string, std::shared_ptr<entitys::User>> userOf;
  if (!users.empty()) {
    std::vector<entitys::User> found;
    NB_TRY(reldb::FindManyAs(*store_, ctx, project, RowsWithIDs(users, userProject), found));
    for (auto& u : found) {
      u.Password.clear();
      std::string key = u.ID;  // read before the record moves
      userOf[key] = std::make_shared<entitys::User>(std::move(u));
    }
  }
  std::map<std::string, std::shared_ptr<entitys::Site>> siteOf;
  if (!sites.empty()) {
    std::vector<entitys::Site> found;
    // A failed site read gets a code of its own, while parent and user errors are returned as they
    // are.
    if (auto r = reldb::FindManyAs(*store_, ctx, project, RowsWithIDs(sites, siteProject), found); !r)
      return errors::Err(errors::Wrap400Err(r.error(), kCodeCatalogSites));
    for (auto& s : found) {
      // Runs once per site found, not once per catalog, and an error here fails the whole query.
      NB_TRY(AttachTheme(*store_, ctx, project, s));
      std::string key = s.ID;  // read before the record moves
      siteOf[key] = std::make_shared<entitys::Site>(std::move(s));
    }
  }
  // A related row that was not found leaves the field as it was read. Catalogs with the same user
  // or site share one object, so a change through one shows in the others; the parent value is
  // copied.
  for (auto& c : rows) {
    if (auto it = parentOf.find(c.Parent); !c.Parent.empty() && it != parentOf.end()) c.ParentObj = it->second;
    if (auto it = userOf.find(c.UserID); !c.UserID.empty() && it != userOf.end()) c.User = it->second;
    if (auto it = siteOf.find(c.SiteID); !c.SiteID.empty() && it != siteOf.end()) c.Site = it->second;
  }
  return std::pair{*n, std::move(rows)};
}

errors::Result<double> Catalog::NextOrder(const nb::logger::Context& ctx, std::string_view project) {
  reldb::QueryOption q;
  // Descending order with a limit of one fetches just the row with the highest order.
  q.Sort["order"] = -1;
  q.Limit = 1;
  q.Project = {{"id", json::Value(1)}, {"name", json::Value(1)}, {"order", json::Value(1)}};
  // the highest order, rows without one last on every dialect
  q.Filter["order"] = json::Value(json::Map{{"$exists", json::Value(true)}});
  std::vector<entitys::Catalog> rows;
  NB_TRY(reldb::FindManyAs(*store_, ctx, project, std::move(q), rows));
  // With no ordered catalog the first order is 0; with a highest order of 7 the result is 8, and
  // 4.5 gives 5.5.
  if (rows.empty() || !rows[0].Order) return 0.0;
  return *rows[0].Order + 1;
}

errors::Result<void> Catalog::Save(const nb::logger::Context& ctx, std::string_view project, entitys::Catalog row) {
  std::vector<entitys::Catalog> rows{std::move(row)};
  NB_TRY(reldb::InsertAs(*store_, ctx, project, rows));
  return {};
}

errors::Result<void> Catalog::Update(const nb::logger::Context& ctx, std::string_view project,
                                     const entitys::Catalog& row, const std::vector<std::string>& sent) {
  NB_TRY(reldb::UpdateByIDAs(*store_, ctx, project, json::Value(row.ID), row, reldb::Columns::Sent(sent)));
  return {};
}

errors::Result<void> Catalog::SetNull(const nb::logger::Context& ctx, std::string_view project, const std::string& id,
                                      const std::vector<std::string>& columns) {
  reldb::Row nulls;
  // Each listed column gets a null, and the same list limits the update, so the other columns of
  // the row keep their values.
  for (const auto& c : columns) nulls[c] = json::Value();
  if (auto r = store_->UpdateByID(ctx, project, entitys::Catalog::TableName(), json::Value(id), nulls,
                                  reldb::LayoutOf<entitys::Catalog>(), reldb::Columns::Only(columns));
      !r)
    return errors::Err(errors::Wrap400Err(r.error(), kCodeCatalogNulls));
  return {};
}

errors::Result<void> Catalog::Replace(const nb::logger::Context& ctx, std::string_view project,
                                      const entitys::Catalog& row) {
  // The ID in the row picks the row to replace, so it must be set before the call.
  auto item = row.ToValueRow();
  NB_TRY(store_->ReplaceByID(ctx, project, entitys::Catalog::TableName(), json::Value(row.ID), item,
                             reldb::LayoutOf<entitys::Catalog>()));
  return {};
}

errors::Result<std::vector<std::string>> Catalog::Subtree(const nb::logger::Context& ctx, std::string_view project,
                                                          const std::string& id) {
  Visited visited;
  // Added before the walk, so the result contains the starting id as well as its descendants, and
  // DeleteTree given this list removes the root too.
  visited.Add(id);
  NB_TRY(RecursionFindTreeOps(ctx, visited, id, *store_, "parent", project, entitys::Catalog::TableName()));
  return visited.Take();
}

errors::Result<void> Catalog::DeleteTree(const nb::logger::Context& ctx, std::string_view project,
                                         const std::vector<std::string>& ids, bool detachTables) {
  // Builds a fresh filter per call, since the dashboard and table updates each take their own
  // option.
  auto in = [&] {
    reldb::QueryOption q;
    q.Filter["catalog"] = InList(ids);
    return q;
  };
  // The delete and the detaching share one transaction, so that dashboards and tables are not left
  // naming catalogs that are gone when a later step fails. An error from any step leaves the
  // lambda at once.
  return RunTransaction(*store_, project, {}, [&](reldb::Tx& tx) -> errors::Result<void> {
    reldb::QueryOption q;
    q.Filter["id"] = InList(ids);
    NB_TRY(reldb::DeleteManyAs<entitys::Catalog>(tx, ctx, project, std::move(q)));
    // Dashboards and tables survive the removal of their catalog; only their catalog column is
    // overwritten.
    const reldb::Row detached{{"catalog", json::Value("")}};
    NB_TRY(tx.UpdateMany(ctx, project, entitys::Dashboard::TableName(), in(), detached,
                         reldb::LayoutOf<entitys::Dashboard>(), reldb::Columns::Only({"catalog"})));
    // When false, table rows keep the deleted catalog ids and it is up to the caller to deal with
    // them.
    if (detachTables)
      NB_TRY(tx.UpdateMany(ctx, project, entitys::Table::TableName(), in(), detached,
                           reldb::LayoutOf<entitys::Table>(), reldb::Columns::Only({"catalog"})));
    return {};
  });
}

// Finds only tables directly in the given catalogs, so nested ones need the ids from Subtree. Call
// it before a DeleteTree that detaches tables, because afterwards their catalog column no longer
// holds these ids.
errors::Result<std::vector<std::string>> Catalog::TablesIn(const nb::logger::Context& ctx, std::string_view project,
                                                           const std::vector<std::string>& ids) {
  reldb::QueryOption q;
  q.Filter["catalog"] = InList(ids);
  q.Project = {{"id", json::Value(1)}};
  std::vector<entitys::Table> rows;
  NB_TRY(reldb::FindManyAs(*store_, ctx, project, std::move(q), rows));
  std::vector<std::string> out;
  for (const auto& t : rows) out.push_back(t.ID);
  return out;
}

}  // namespace nb::internal::app::model
