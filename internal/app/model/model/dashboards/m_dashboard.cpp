/*
 * Checks dashboard names, reads dashboards with their related records, and writes them in
 * transactions along with focus marks, role grants and dependent rows. CreateSteps and UpdateSteps
 * build the work of a write as a function that the wrap methods run through transaction;
 * CreateGranting reuses the create steps and adds grants to a user's roles. Query and Get both
 * join relations in memory, but Query works on batches of ids and treats failed reads more
 * strictly. The name checks read the store directly and are not part of any write here, so a
 * caller has to run them before writing.
 */
#include "internal/app/model/model/dashboards/m_dashboard.h"

#include <charconv>
#include <map>

#include "internal/app/model/model/m_display.h"
#include "internal/app/model/model/m_role.h"
#include "internal/app/model/model/definitions/m_table_schema.h"
#include "internal/app/model/model/m_wrap.h"
#include "logger/logger.h"
#include "service/entitys/site.h"
#include "service/entitys/table.h"
#include "service/entitys/user.h"
#include "service/util/formatx/formatx.h"

namespace nb::internal::app::model {

namespace entitys = service::entitys;
namespace reldb = service::reldb;

namespace {

// The filter of the names a dashboard competes with: the others of its own
// catalog and site, live or in the bin. The catalog and the site compare as
// they stand, none being a scope of its own (stored empty or NULL): a
// dashboard outside any catalog does not compete with one inside, whichever
// was made first, so a dashboard the create admitted keeps its own name.
json::Map NameScope(const std::string& id, const std::string& name, const entitys::CatalogSchema* catalog,
                    const entitys::SiteSchema* site, bool inBin) {
  // For id "d1", name "Sales", catalog "c1", no site and inBin false, the filter asks for an id
  // other than d1, the name Sales, the catalog c1, and an "$and" of two alternatives: site null or
  // empty, and isDelete null or not true.
  json::Map f;
  f["id"] = json::Value(json::Map{{"$ne", json::Value(id)}});
  f["name"] = json::Value(name);
  // Each alternative is a map of its own inside this list because a map holds the key "$or" just
  // once; written straight into f, the second would replace the first.
  std::vector<json::Value> none;
  auto scope = [&](const char* column, const std::string& of) {
    if (!of.empty()) {
      f[column] = json::Value(of);
      return;
    }
    none.push_back(json::Value(json::Map{
        {"$or", json::Value::List({json::Value(json::Map{{column, json::Value()}}),
                                   json::Value(json::Map{{column, json::Value(std::string())}})})}}));
  };
  scope("catalog", catalog ? catalog->ID : std::string());
  scope("site", site ? site->ID : std::string());
  // In the bin the flag has to be true. For live dashboards null is asked for separately, since a
  // SQL comparison with null does not hold and "$ne" alone could miss those rows.
  if (inBin) {
    f["isDelete"] = json::Value(true);
  } else {
    // a dashboard without a bin flag (a replacement that sent none) is live,
    // as the bin move reads it
    none.push_back(json::Value(json::Map{
        {"$or", json::Value::List({json::Value(json::Map{{"isDelete", json::Value()}}),
                                   json::Value(json::Map{{"isDelete", json::Value(json::Map{
                                                                          {"$ne", json::Value(true)}})}})})}}));
  }
  if (!none.empty()) f["$and"] = json::Value::List(std::move(none));
  return f;
}

// Takes the user by value, so a caller can move its record in, and clears the hash before the
// object is shared.
std::shared_ptr<entitys::User> WithoutPassword(entitys::User u) {
  u.Password.clear();  // no reply or log carries the hash
  return std::make_shared<entitys::User>(std::move(u));
}

}  // namespace

errors::Result<std::shared_ptr<Dashboard>> Dashboard::New(std::shared_ptr<reldb::Store> store) {
  if (!store) return errors::Err(MissingCollaborator("model::Dashboard", "DB"));
  return std::shared_ptr<Dashboard>(new Dashboard(std::move(store)));
}

errors::Result<void> Dashboard::CheckName(const nb::logger::Context& ctx, std::string_view project,
                                          const std::string& id, const std::string& name,
                                          const entitys::CatalogSchema* catalog, const entitys::SiteSchema* site) {
  // An empty name never enters the loop and so counts as blank. The characters are read as
  // unsigned because std::isspace is undefined for negative values other than EOF.
  bool blank = true;
  for (unsigned char ch : name)
    if (!std::isspace(ch)) blank = false;
  if (blank) return errors::Err(errors::New400Response(kCodeDashboardNameEmpty, ""));
  reldb::QueryOption q;
  // With inBin false, only live dashboards block the name; one in the bin with the same name does
  // not.
  q.Filter = NameScope(id, name, catalog, site, false);
  auto n = reldb::CountAs<entitys::Dashboard>(*store_, ctx, project, std::move(q));
  NB_TRY(n);
  if (*n > 0) return errors::Err(errors::New400Response(kCodeDashboardNameTaken, kMsgDisplayNameTaken, name));
  return {};
}

// Looks for a name that no binned dashboard of the same scope holds, counting a suffix up until
// one is free. newName is both input and output: a non-empty value is tried in place of name, and
// an empty one on success means that name itself was free. With "Sales" and "Sales_1" taken, the
// tries are "Sales", "Sales_1" and "Sales_2", and newName ends as "Sales_2".
errors::Result<void> Dashboard::CheckNameRecoveryDeleted(const nb::logger::Context& ctx, std::string_view project,
                                                         const std::string& id, const std::string& name,
                                                         const entitys::CatalogSchema* catalog,
                                                         const entitys::SiteSchema* site, std::string& newName) {
  std::string candidate = newName.empty() ? name : newName;
  for (;;) {
    reldb::QueryOption q;
    q.Filter = NameScope(id, candidate, catalog, site, true);
    auto n = reldb::CountAs<entitys::Dashboard>(*store_, ctx, project, std::move(q));
    NB_TRY(n);
    if (*n == 0) return {};
    // The first clash always appends, even if the name already ends in a number: "Sales_1" becomes
    // "Sales_1_1", and just the last part is counted up after that.
    if (newName.empty()) {
      newName = candidate + "_1";
    } else {
      auto cut = candidate.rfind('_');
      std::string_view tail = cut == std::string::npos ? std::string_view(candidate)
                                                        : std::string_view(candidate).substr(cut + 1);
      std::int64_t number = 0;
      // The whole text after the last underscore has to be a number that fits 64 bits and is not
      // negative. "Sales_2b", "Sales_" and "Sales" are refused with kCodeDashboardBinName, which
      // also keeps the loop from running on with a name it cannot count up.
      auto [end, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), number);
      if (tail.empty() || ec != std::errc() || end != tail.data() + tail.size() || number < 0)
        return errors::Err(errors::New400Response(kCodeDashboardBinName, ""));
      std::string stem = cut == std::string::npos ? std::string() : candidate.substr(0, cut);
      newName = stem + "_" + std::to_string(number + 1);
    }
    candidate = newName;
  }
}

errors::Result<void> Dashboard::CheckNameRecovery(const nb::logger::Context& ctx, std::string_view project,
                                                  const std::string& id, const std::string& name,
                                                  const entitys::CatalogSchema* catalog,
                                                  const entitys::SiteSchema* site, std::string& newName) {
  return CheckNameRecoveryDeleted(ctx, project, id, name, catalog, site, newName);
}

// An unknown id gives an empty row and no error. A failed read of the owner, the work table or the
// catalog leaves an empty record in its place, so the dashboard can still be shown; a failure from
// RelatedSite fails the whole call.
errors::Result<entitys::Dashboard> Dashboard::Get(const nb::logger::Context& ctx, std::string_view project,
                                                  const std::string& id) {
  entitys::Dashboard row;
  NB_TRY(reldb::FindByIDAs(*store_, ctx, project, json::Value(id), row));
  if (row.ID.empty()) return row;
  if (!row.UserID.empty()) {
    entitys::User u;
    // Resetting u drops anything a failed read may have left in it.
    if (!reldb::FindByIDAs(*store_, ctx, project, json::Value(row.UserID), u)) u = {};
    row.User = WithoutPassword(std::move(u));
  }
  if (!row.TableID.empty()) {
    auto t = std::make_shared<entitys::Table>();
    // If the definition cannot be read, both the table and the row data are shown empty. If it
    // can, TableData is replaced only when the dashboard is bound to a row; otherwise it stays as
    // it was read.
    if (!reldb::FindByIDAs(*store_, ctx, project, json::Value(row.TableID), *t)) {
      *t = {};
      row.TableData = json::Value::Object();
    } else if (!row.TableDataID.empty()) {
      // The bound row lies in a table named by the definition's id. A definition that was not
      // found has an empty id, so there is no table to ask and the row is shown empty.
      reldb::Row data;
      // a row that cannot be read is shown empty
      if (t->ID.empty() || !store_->FindByID(ctx, project, t->ID, json::Value(row.TableDataID), data, {}))
        data.clear();
      row.TableData = json::Value::Object(std::move(data));
    }
    row.Table = std::move(t);
  }
  if (!row.CatalogID.empty()) {
    auto c = std::make_shared<entitys::Catalog>();
    if (!reldb::FindByIDAs(*store_, ctx, project, json::Value(row.CatalogID), *c)) *c = {};
    row.Catalog = std::move(c);
  }
  if (!row.SiteID.empty()) {
    NB_ASSIGN_OR_RETURN(row.Site, RelatedSite(*store_, ctx, project, row.SiteID));
  }
  return row;
}

// Reads the dashboards first, collects the ids they refer to, reads each kind of relation by its
// list of ids and joins the results in memory. A failed read of users, tables, catalogs or sites
// fails the call under a code of its own; a failed read of bound rows is only logged.
errors::Result<std::pair<std::int64_t, std::vector<entitys::Dashboard>>> Dashboard::Query(
    const nb::logger::Context& ctx, std::string_view project, reldb::QueryOption query) {
  // "node" names no column: its key only asks for the bound rows
  json::Map nodeProject = SplitRelation(query.Project, "node", "", {"id", "name"});
  // For this and the other relations, an empty map means that the relation was not asked for; its
  // ids are then not collected and its read is skipped.
  json::Map userProject = SplitRelation(query.Project, "user", "user", {"id", "name"});
  json::Map tableProject = SplitRelation(query.Project, "table", "table", {"id", "title"});
  json::Map catalogProject = SplitRelation(query.Project, "catalog", "catalog", {"id", "name"});
  json::Map siteProject = SplitRelation(query.Project, "site", "site", {"id", "name"});
  query.Project["id"] = std::int64_t{1};
  for (const char* k : {"uid", "viewType", "cardFlag"}) query.Project.erase(k);

  std::vector<entitys::Dashboard> rows;
  auto n = reldb::FindManyAs(*store_, ctx, project, std::move(query), rows);
  NB_TRY(n);

  std::vector<std::string> users, tables, catalogs, sites;
  std::map<std::string, std::vector<std::string>> rowsOf;  // work table -> bound rows
  std::vector<std::string> tableOrder;
  for (const auto& d : rows) {
    if (!userProject.empty() && !d.UserID.empty()) users.push_back(d.UserID);
    if (!catalogProject.empty() && !d.CatalogID.empty()) catalogs.push_back(d.CatalogID);
    if (!siteProject.empty() && !d.SiteID.empty()) sites.push_back(d.SiteID);
    if (!tableProject.empty() && !d.TableID.empty()) {
      tables.push_back(d.TableID);
      // Bound rows are collected only if both the table and "node" were asked for, as this test
      // sits inside the one for tables.
      if (!d.TableDataID.empty() && !nodeProject.empty()) {
        auto& l = rowsOf[d.TableID];
        // The list is empty only at a table's first bound row, so tableOrder names each work table
        // once. Dashboards bound to rows of t2, t1 and t2 give the order t2, t1, while the map
        // itself would iterate by id.
        if (l.empty()) tableOrder.push_back(d.TableID);
        l.push_back(d.TableDataID);
      }
    }
  }
  if (users.empty() && tables.empty() && catalogs.empty() && sites.empty() && rowsOf.empty())
    return std::pair{*n, std::move(rows)};

  std::map<std::string, std::shared_ptr<entitys::User>> userOf;
  if (!users.empty()) {
    std::vector<entitys::User> found;
    if (auto r = reldb::FindManyAs(*store_, ctx, project, RowsWithIDs(users, userProject), found); !r)
      return errors::Err(errors::Wrap400Err(r.error(), kCodeDashboardUsers));
    for (auto& u : found) {
      std::string key = u.ID;  // read before the record moves
      userOf[key] = WithoutPassword(std::move(u));
    }
  }
  std::map<std::string, std::shared_ptr<entitys::Table>> tableOf;
  if (!tables.empty()) {
    std::vector<entitys::Table> found;
    if (auto r = reldb::FindManyAs(*store_, ctx, project, RowsWithIDs(tables, tableProject), found); !r)
      return errors::Err(errors::Wrap400Err(r.error(), kCodeDashboardTables));
    for (auto& t : found) {
      std::string key = t.ID;  // read before the record moves
      tableOf[key] = std::make_shared<entitys::Table>(std::move(t));
    }
  }
  std::map<std::string, json::Value> rowOf;
  if (!rowsOf.empty()) {
    // The id is added to the projection whatever the caller asked for, because the rows are
    // matched to their dashboards by it.
    nodeProject["id"] = std::int64_t{1};
    for (const auto& tableId : tableOrder) {
      reldb::ResultSet rs;
      // One read per work table, as each has its own table in the store. Skipping a table that
      // fails lets the dashboards bound to other tables still get their rows.
      if (auto r = store_->FindMany(ctx, project, tableId, RowsWithIDs(rowsOf[tableId], nodeProject), rs, {}); !r) {
        logger::WithContext(ctx).Errorf(kMsgDashboardRowsRead, r.error().Error());
        continue;
      }
      for (auto& m : rs.TakeMaps()) {
        auto it = m.find("id");
        // A row without a text id cannot be matched to a dashboard and is left out.
        if (it == m.end() || !it->second.is_string()) continue;
        // The id is copied out first, since the next line moves the map that holds it.
        std::string rowId = *it->second.if_string();
        rowOf[rowId] = json::Value::Object(std::move(m));
      }
    }
  }
  std::map<std::string, std::shared_ptr<entitys::Catalog>> catalogOf;
  if (!catalogs.empty()) {
    std::vector<entitys::Catalog> found;
    if (auto r = reldb::FindManyAs(*store_, ctx, project, RowsWithIDs(catalogs, catalogProject), found); !r)
      return errors::Err(errors::Wrap400Err(r.error(), kCodeDashboardCatalogs));
    for (auto& c : found) {
      std::string key = c.ID;  // read before the record moves
      catalogOf[key] = std::make_shared<entitys::Catalog>(std::move(c));
    }
  }
  std::map<std::string, std::shared_ptr<entitys::Site>> siteOf;
  if (!sites.empty()) {
    std::vector<entitys::Site> found;
    if (auto r = reldb::FindManyAs(*store_, ctx, project, RowsWithIDs(sites, siteProject), found); !r)
      return errors::Err(errors::Wrap400Err(r.error(), kCodeDashboardSites));
    for (auto& s : found) {
      // The theme is attached while the site is still a plain record, before it is moved into the
      // shared object. An error here is returned without the kCodeDashboardSites wrapping of the
      // read above.
      NB_TRY(AttachTheme(*store_, ctx, project, s));
      std::string key = s.ID;  // read before the record moves
      siteOf[key] = std::make_shared<entitys::Site>(std::move(s));
    }
  }
  // Gives null for an id that is not in the index, which covers both a relation that was not asked
  // for and a record that is gone.
  auto at = [](const auto& index, const std::string& id) {
    auto it = index.find(id);
    return it == index.end() ? nullptr : it->second;
  };
  // Dashboards that refer to the same user, table, catalog or site share one object, so a change
  // made through one shows in the others.
  for (auto& d : rows) {
    if (!d.UserID.empty()) d.User = at(userOf, d.UserID);
    // Unlike the relations around it, TableData is not set to null when nothing was found; it
    // keeps the value read with the dashboard.
    if (!d.TableDataID.empty())
      if (auto it = rowOf.find(d.TableDataID); it != rowOf.end()) d.TableData = it->second;
    if (!d.TableID.empty()) d.Table = at(tableOf, d.TableID);
    if (!d.CatalogID.empty()) d.Catalog = at(catalogOf, d.CatalogID);
    if (!d.SiteID.empty()) d.Site = at(siteOf, d.SiteID);
  }
  return std::pair{*n, std::move(rows)};
}

errors::Result<std::vector<entitys::DashboardStatusFocus>> Dashboard::QueryDashboardFocus(
    const nb::logger::Context& ctx, std::string_view project, const std::vector<std::string>& ids,
    const std::vector<std::string>& users) {
  // Both conditions have to hold, so the result is the marks that the given users have on the
  // given dashboards, in no set order.
  reldb::QueryOption q;
  q.Filter["dashboardId"] = InList(ids);
  q.Filter["userId"] = InList(users);
  std::vector<entitys::DashboardStatusFocus> rows;
  NB_TRY(reldb::FindManyAs(*store_, ctx, project, std::move(q), rows));
  return rows;
}

errors::Result<std::vector<entitys::DashboardStatusFocus>> Dashboard::QueryDashboardFocusValue(
    const nb::logger::Context& ctx, std::string_view project, const std::string& userID,
    const json::Value& filterValue) {
  reldb::QueryOption q;
  q.Filter["userId"] = json::Value(userID);
  // The value goes into the filter as it stands, so a caller can pass a plain value or a condition
  // such as {"$ne": true}.
  q.Filter["focus"] = filterValue;
  std::vector<entitys::DashboardStatusFocus> rows;
  if (auto r = reldb::FindManyAs(*store_, ctx, project, std::move(q), rows); !r)
    return errors::Err(errors::Wrap400Err(r.error(), kCodeDashboardUsers));
  return rows;
}

// The list names the two tables that the create, update and replace steps write. Steps that write
// another table need its layout as well, which is why CreateGranting and DeleteWrap call
// RunTransaction with lists of their own. Without repair the list passed on is empty.
errors::Result<void> Dashboard::transaction(std::string_view project, bool repair, const reldb::TxFunc& fc) {
  static const std::vector<reldb::TableLayout> tables{reldb::TableOf<entitys::Dashboard>(),
                                                      reldb::TableOf<entitys::DashboardStatusFocus>()};
  return RunTransaction(*store_, project, repair ? tables : std::vector<reldb::TableLayout>{}, fc);
}

namespace {

// The returned function keeps references to ctx and doc, the focus pointer and a view of project,
// so it must run while the caller's arguments are alive. The callers here run it before they
// return.
reldb::TxFunc CreateSteps(const nb::logger::Context& ctx, std::string_view project, const entitys::Dashboard& doc,
                          const entitys::DashboardStatusFocus* focus) {
  return [&ctx, project, &doc, focus](reldb::Tx& tx) -> errors::Result<void> {
    // The list is built inside the function, so a second run would start again from the unchanged
    // doc.
    std::vector<entitys::Dashboard> d{doc};
    NB_TRY(reldb::InsertAs(tx, ctx, project, d));
    // A null focus means that no mark is stored. Both inserts go through tx, so the dashboard and
    // its mark are committed together.
    if (focus) {
      std::vector<entitys::DashboardStatusFocus> f{*focus};
      NB_TRY(reldb::InsertAs(tx, ctx, project, f));
    }
    return {};
  };
}

// Like CreateSteps, this returns a function that holds references to nearly all its arguments,
// sent and itemMap included; passing a temporary and keeping the function beyond that statement
// would leave it dangling.
reldb::TxFunc UpdateSteps(const nb::logger::Context& ctx, std::string_view project, const std::string& userID,
                          const std::string& id, const entitys::Dashboard& doc,
                          const entitys::DashboardStatusFocus* focus, const json::Map& itemMap,
                          const std::vector<std::string>& sent) {
  return [&ctx, project, &userID, &id, &doc, focus, &itemMap, &sent](reldb::Tx& tx) -> errors::Result<void> {
    NB_TRY(reldb::UpdateByIDAs(tx, ctx, project, json::Value(id), doc, reldb::Columns::Sent(sent)));
    if (focus && focus->Focus) {
      reldb::QueryOption q;
      // The two conditions narrow the update to this user's mark on this dashboard; the marks of
      // other users stay as they are.
      q.Filter["dashboardId"] = json::Value(id);
      q.Filter["userId"] = json::Value(userID);
      NB_TRY(reldb::UpdateManyAs(tx, ctx, project, std::move(q), *focus, reldb::Columns::Only({"focus"})));
    }
    // itemMap is written after doc, so its value stands where both name the same column. Its keys
    // become the column list, which limits this second update to the columns the map names.
    if (!itemMap.empty()) {
      std::vector<std::string> names;
      for (const auto& [k, v] : itemMap) names.push_back(k);
      NB_TRY(tx.UpdateByID(ctx, project, entitys::Dashboard::TableName(), json::Value(id), itemMap,
                           reldb::LayoutOf<entitys::Dashboard>(), reldb::Columns::Only(std::move(names))));
    }
    return {};
  };
}

}  // namespace

// A null doc is refused before any transaction starts, and so before the steps dereference it.
// CreateWrapTx differs only in passing false for repair.
errors::Result<void> Dashboard::CreateWrap(const nb::logger::Context& ctx, std::string_view project,
                                           const entitys::Dashboard* doc,
                                           const entitys::DashboardStatusFocus* focus) {
  if (!doc) return errors::Err(errors::New400Response(kCodeDashboardNoRecord, ""));
  return transaction(project, true, CreateSteps(ctx, project, *doc, focus));
}

errors::Result<void> Dashboard::CreateWrapTx(const nb::logger::Context& ctx, std::string_view project,
                                             const entitys::Dashboard* doc,
                                             const entitys::DashboardStatusFocus* focus) {
  if (!doc) return errors::Err(errors::New400Response(kCodeDashboardNoRecord, ""));
  return transaction(project, false, CreateSteps(ctx, project, *doc, focus));
}

// Pairs with UpdateWrapTx in the same way: the null check and the steps are equal, and only the
// repair argument differs.
errors::Result<void> Dashboard::UpdateWrap(const nb::logger::Context& ctx, std::string_view project,
                                           const std::string& userID, const std::string& id,
                                           const entitys::Dashboard* doc,
                                           const entitys::DashboardStatusFocus* focus, const json::Map& itemMap,
                                           const std::vector<std::string>& sent) {
  if (!doc) return errors::Err(errors::New400Response(kCodeDashboardNoRecord, ""));
  return transaction(project, true, UpdateSteps(ctx, project, userID, id, *doc, focus, itemMap, sent));
}

errors::Result<void> Dashboard::UpdateWrapTx(const nb::logger::Context& ctx, std::string_view project,
                                             const std::string& userID, const std::string& id,
                                             const entitys::Dashboard* doc,
                                             const entitys::DashboardStatusFocus* focus, const json::Map& itemMap,
                                             const std::vector<std::string>& sent) {
  if (!doc) return errors::Err(errors::New400Response(kCodeDashboardNoRecord, ""));
  return transaction(project, false, UpdateSteps(ctx, project, userID, id, *doc, focus, itemMap, sent));
}

namespace {

// The roles linked to user get the grants their defaults promise for the
// dashboard id; each role is read locked, so a concurrent create appends
// after this one instead of writing over it.
errors::Result<std::vector<std::string>> GrantTx(reldb::Tx& tx, const nb::logger::Context& ctx,
                                                 std::string_view project, const std::string& user,
                                                 const std::string& id) {
  std::vector<entitys::UserRole> links;
  NB_TRY(reldb::FindManyAs(tx, ctx, project, reldb::ByField("userId", json::Value(user)), links));
  std::vector<std::string> changed;
  for (const auto& link : links) {
    if (link.RoleId.empty()) continue;
    reldb::Row row;
    NB_TRY(tx.FindByIDForUpdate(ctx, project, entitys::Role::TableName(), json::Value(link.RoleId), row,
                                reldb::LayoutOf<entitys::Role>()));
    // A link may outlast its role; such a link is skipped and the other roles are still handled.
    if (row.empty()) continue;
    entitys::Role role;
    NB_TRY(role.FromValueRow(row));
    if (!role.Permission || role.Permission->empty()) continue;
    // Permission holds a JSON list as text. A value that does not parse to a list is left
    // untouched, since writing grants would mean replacing it.
    auto held = json::Parse(*role.Permission);
    if (!held || !held->if_list()) continue;
    std::vector<std::string> list = service::util::formatx::InterfaceListToStringList(*held->if_list());
    // The three defaults are independent of each other. For the id d7, a role that holds just
    // "dashboard_deafultview" gains "dashboard_d7.view" and nothing for edit or delete. The match
    // is exact, so these strings have to stay spelt as the stored permissions are.
    bool view = false, edit = false, del = false;
    for (const auto& p : list) {
      view = view || p == "dashboard_deafultview";
      edit = edit || p == "dashboard_deafultedit";
      del = del || p == "dashboard_deafultdelete";
    }
    if (!view && !edit && !del) continue;
    if (view) list.push_back("dashboard_" + id + ".view");
    if (edit) list.push_back("dashboard_" + id + ".edit");
    if (del) list.push_back("dashboard_" + id + ".delete");
    // The list passed on is the full one, held permissions first and new grants at the end, so the
    // role loses nothing it had. Only roles that reach this point are reported as changed.
    NB_TRY(Role::SetPermissionsTx(tx, ctx, project, role.ID, list));
    changed.push_back(role.ID);
  }
  return changed;
}

}  // namespace

// Stores a dashboard, its optional focus mark, the overlay and the role grants in one transaction,
// so a failure in any step fails the create as a whole. Returns the ids of the roles whose
// permissions were changed; an empty grantUser skips the grants and gives an empty list.
errors::Result<std::vector<std::string>> Dashboard::CreateGranting(const nb::logger::Context& ctx,
                                                                   std::string_view project,
                                                                   const entitys::Dashboard& doc,
                                                                   const entitys::DashboardStatusFocus* focus,
                                                                   const entitys::Dashboard* overlay,
                                                                   const std::string& grantUser) {
  // The role and user-role tables are listed too, because GrantTx reads the links and writes the
  // roles in this same transaction.
  static const std::vector<reldb::TableLayout> tables{
      reldb::TableOf<entitys::Dashboard>(), reldb::TableOf<entitys::DashboardStatusFocus>(),
      reldb::TableOf<entitys::Role>(), reldb::TableOf<entitys::UserRole>()};
  std::vector<std::string> changed;
  auto steps = CreateSteps(ctx, project, doc, focus);
  NB_TRY(RunTransaction(*store_, project, tables, [&](reldb::Tx& tx) -> errors::Result<void> {
    // Clearing first keeps the result to that of the latest run, should the steps be run again.
    changed.clear();
    NB_TRY(steps(tx));
    // The overlay needs the row that the steps just inserted. Only its non-empty columns are
    // written, so a field left empty in it keeps the value from doc.
    if (overlay)
      NB_TRY(reldb::UpdateByIDAs(tx, ctx, project, json::Value(doc.ID), *overlay, reldb::Columns::NonEmpty()));
    if (!grantUser.empty()) {
      auto roles = GrantTx(tx, ctx, project, grantUser, doc.ID);
      NB_TRY(roles);
      changed = std::move(*roles);
    }
    return {};
  }));
  return changed;
}

// Writes the row built from doc as a whole, so doc has to be complete: there is no list of sent
// columns as in UpdateWrap to protect what the caller left out. The focus mark is updated for
// userID alone, in the same transaction.
errors::Result<void> Dashboard::ReplaceWrap(const nb::logger::Context& ctx, std::string_view project,
                                            const std::string& userID, const entitys::Dashboard& doc,
                                            const entitys::DashboardStatusFocus* focus) {
  return transaction(project, true, [&](reldb::Tx& tx) -> errors::Result<void> {
    reldb::Row row = doc.ToValueRow();
    NB_TRY(tx.ReplaceByID(ctx, project, entitys::Dashboard::TableName(), json::Value(doc.ID), row,
                          reldb::LayoutOf<entitys::Dashboard>()));
    if (focus && focus->Focus) {
      reldb::QueryOption q = reldb::ByField("dashboardId", json::Value(doc.ID));
      q.Filter["userId"] = json::Value(userID);
      NB_TRY(reldb::UpdateManyAs(tx, ctx, project, std::move(q), *focus, reldb::Columns::Only({"focus"})));
    }
    return {};
  });
}

namespace {

// The row table whose "dashboard" member may name a dashboard of the work
// table: the table's id when its definition is stored and has a
// "dashboard" field, else "" (also when the read fails: err says why).
std::string RowTableOf(reldb::Access& store, const nb::logger::Context& ctx, std::string_view project,
                       const std::string& tableId, std::optional<errors::ResponseError>& err) {
  // An empty result with err unset means there are no members to look for: no table id, no stored
  // definition, or no "dashboard" field. With err set the answer is unknown, and the callers
  // differ: DeleteTx fails, while DeleteWrap logs the error and goes on.
  if (tableId.empty()) return {};
  entitys::Table t;
  if (auto r = reldb::FindByIDAs(store, ctx, project, json::Value(tableId), t); !r) {
    err = r.error();
    return {};
  }
  if (t.ID.empty()) return {};
  // A definition without a schema, or with one that is not a JSON object, ends up with null props
  // and so gives no table.
  auto schema = json::Parse(t.Schema.value_or(""));
  const json::Value* props = schema && schema->is_map_kind() ? schema->find("properties") : nullptr;
  if (props && props->is_map_kind() && props->find("dashboard")) return t.ID;
  return {};
}

}  // namespace

// Works inside the caller's transaction and takes the work table from the stored dashboard, not
// from an argument. Reading through tx lets it see changes made earlier in the same transaction.
// An id that is not found has no table, and the delete is still passed on.
errors::Result<void> Dashboard::DeleteTx(reldb::Tx& tx, const nb::logger::Context& ctx, std::string_view project,
                                         const std::string& id) {
  entitys::Dashboard d;
  NB_TRY(reldb::FindByIDAs(tx, ctx, project, json::Value(id), d));
  std::optional<errors::ResponseError> err;
  std::string rowTable = RowTableOf(tx, ctx, project, d.TableID, err);
  if (err) return errors::Err(*err);
  return TableSchema::DeleteDashboardAndMembers(tx, ctx, project, id, rowTable);
}

// Here the caller names the work table, and its definition is read through store_ before the
// transaction starts. If that read fails, rowTable is empty and the deletion runs without a row
// table.
errors::Result<void> Dashboard::DeleteWrap(const nb::logger::Context& ctx, std::string_view project,
                                           const std::string& id, const std::string& tableId) {
  // Deleting reaches further than the other writes, so roles, users and the table-dashboard links
  // are listed beside the dashboard and its marks.
  static const std::vector<reldb::TableLayout> tables{
      reldb::TableOf<entitys::Dashboard>(), reldb::TableOf<entitys::DashboardStatusFocus>(),
      reldb::TableOf<entitys::Role>(), reldb::TableOf<entitys::User>(), reldb::TableOf<entitys::TableDashboard>()};
  std::optional<errors::ResponseError> err;
  std::string rowTable = RowTableOf(*store_, ctx, project, tableId, err);
  if (err) logger::WithContext(ctx).Errorf("获取工作表(%s)详情失败:%s", tableId, err->Error());
  return RunTransaction(*store_, project, tables,
                        [&](reldb::Tx& tx) { return TableSchema::DeleteDashboardAndMembers(tx, ctx, project, id, rowTable); });
}

}  // namespace nb::internal::app::model
