/*
 * Stores work-table definitions in the relational store, together with their dashboard links and
 * their relations to other work tables. Typed reads fill entitys::Table, while dynamic reads use a
 * row layout built at run time from a definition and give JSON maps. Both fetch the definition
 * rows first and attach creator, catalog and dashboards by id afterwards. Create, update and
 * replace run in one transaction that writes the definition row first and its link and relation
 * rows after it. The id and title checks are separate calls that no write here makes, so a caller
 * that needs them runs them beforehand.
 */
#include "internal/app/model/model/m_table_schema.h"

#include <set>

#include "internal/app/model/model/m_wrap.h"
#include "json/text.h"
#include "pkg/utils/check.h"
#include "service/cache/cache.h"
#include "service/entitys/user.h"
#include "service/reldb/typed.h"
#include "service/util/formatx/formatx.h"

namespace nb::internal::app::model {

namespace entitys = service::entitys;
namespace reldb = service::reldb;

namespace {

// The value that marks a projected field as wanted. TakeRelated and the reads below add it for
// fields they need whether or not the caller asked for them.
const json::Value kOne(std::int64_t{1});

// A text shorter than the prefix is fine: substr(0, n) stops at the end of s, so the comparison
// simply fails instead of throwing.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A plain list of texts, as decoded JSON holds it.
json::Value IDList(const std::vector<std::string>& ids) {
  json::Array a;
  a.reserve(ids.size());
  for (const auto& id : ids) a.emplace_back(id);
  return json::Value::List(std::move(a));
}

// Turns a column map into the name list that Columns::Only takes; the values are ignored.
std::vector<std::string> NamesOf(const json::Map& m) {
  std::vector<std::string> out;
  out.reserve(m.size());
  for (const auto& [k, _] : m) out.push_back(k);
  return out;
}

// Builds a query with a single condition. Given an IDList as the value, it selects the records of
// a whole set of ids in one read.
QueryOption ByField(const std::string& field, json::Value v) {
  QueryOption q;
  q.Filter[field] = std::move(v);
  return q;
}

// A record in its JSON form, as the dynamic reads hand records on.
template <class T>
errors::Result<json::Value> ToValue(const T& rec) {
  return json::ToValue(rec);
}

// The related records of a whole page in one read, keyed by id in the form
// convert gives them; nothing is read for no ids. A failed read is wrapped
// with the code of that relation.
template <class R, class Convert>
errors::Result<void> FetchByIDs(reldb::Store& db, const Ctx& ctx, std::string_view project,
                                const std::vector<std::string>& ids, const json::Map& proj, std::int64_t code,
                                Convert convert, std::map<std::string, json::Value>& out) {
  // An early success leaves out untouched, so the caller's later lookups find nothing and the rows
  // keep their plain ids.
  if (ids.empty()) return {};
  QueryOption q = ByField("id", IDList(ids));
  q.Project = proj;
  std::vector<R> found;
  if (auto r = reldb::FindManyAs(db, ctx, project, std::move(q), found); !r)
    return errors::Err(errors::Wrap400Err(r.error(), code));
  for (const auto& rec : found) {
    auto v = convert(rec);
    if (!v) return errors::Err(v.error());
    // A conversion error above goes back as it is, without the relation's code, because the read
    // itself succeeded. emplace keeps the first record if an id turns up twice.
    out.emplace(rec.ID, std::move(*v));
  }
  return {};
}

// Appends s only on first sight. The vector keeps the order of first appearance, which the set
// alone would lose; both must be passed together for the same list.
void AddUnique(std::vector<std::string>& list, std::set<std::string>& seen, const std::string& s) {
  if (seen.insert(s).second) list.push_back(s);
}

// Splits the related-record keys ("creator", "creator.name", ...) out of a
// projection: the key becomes `prefix: 1` and the related projection gets
// id, name and the named field.
bool TakeRelated(const std::string& key, const json::Value& v, std::string_view prefix, json::Map& proj,
                 json::Map& related) {
  // The dot test stops longer names that merely begin with the prefix: for "creator", the key
  // "creator.name" matches but "creatorName" does not, since its next character is 'N'.
  if (key != prefix && !(StartsWith(key, prefix) && key.size() > prefix.size() && key[prefix.size()] == '.'))
    return false;
  proj[std::string(prefix)] = kOne;
  related["id"] = kOne;
  related["name"] = kOne;
  // Written after the defaults so that the caller's value wins. For "creator.phone" with 1, proj
  // gets creator: 1 and related becomes id, name and phone, each 1; a bare "creator" stops at id
  // and name. A non-empty related map is also how the reads know that the relation was asked for.
  if (key.size() > prefix.size()) related[key.substr(prefix.size() + 1)] = v;
  return true;
}

// The dashboard links of one definition, as the link rows store them.
errors::Result<std::vector<std::string>> DashboardLinks(reldb::Store& db, const Ctx& ctx, std::string_view project,
                                                        const std::string& tableId) {
  std::vector<entitys::TableDashboard> links;
  if (auto r = reldb::FindManyAs(db, ctx, project, ByField("tableId", tableId), links); !r)
    return errors::Err(r.error());
  std::vector<std::string> ids;
  ids.reserve(links.size());
  // Ids are passed on as stored, in row order and with repeats; QueryDynamic removes repeats
  // itself.
  for (const auto& l : links) ids.push_back(l.DashboardId);
  return ids;
}

// ---- transaction steps ----

// Rewrites the dashboard links only when the definition carries a
// dashboard list (an empty one drops every link).
errors::Result<void> WriteDashboardLinks(reldb::Tx& tx, const Ctx& ctx, std::string_view project,
                                         const entitys::TableSchema& def) {
  // An unset list means "not part of this write" and keeps the stored links, which differs from a
  // set but empty list. Callers that change only other members rely on this.
  if (!def.Dashboard) return {};
  // The old links go first, so the inserts below form the complete new set and links dropped from
  // the list do not linger.
  if (auto d = reldb::DeleteManyAs<entitys::TableDashboard>(tx, ctx, project, ByField("tableId", def.ID)); !d)
    return errors::Err(d.error());
  if (def.Dashboard->empty()) return {};
  std::vector<entitys::TableDashboard> links;
  for (const auto& dash : *def.Dashboard) {
    // The delete has already run in tx when an empty id is found here, so the caller must hand
    // this error on to end the transaction rather than carry on with it.
    if (dash.ID.empty()) return errors::Err(errors::New400Response(kCodeDashboardIDEmpty, "画面id为空"));
    entitys::TableDashboard link;
    link.TableId = def.ID;
    link.DashboardId = dash.ID;
    links.push_back(std::move(link));
  }
  if (auto c = reldb::InsertAs(tx, ctx, project, links); !c) return errors::Err(c.error());
  return {};
}

errors::Result<void> InsertRelations(reldb::Tx& tx, const Ctx& ctx, std::string_view project,
                                     const std::vector<entitys::TableRelations>& relations) {
  // Having no relations is normal for a definition, so the insert is skipped. Otherwise it works
  // on a copy, which keeps the caller's const list as it was.
  if (relations.empty()) return {};
  std::vector<entitys::TableRelations> rows = relations;
  if (auto c = reldb::InsertAs(tx, ctx, project, rows); !c) return errors::Err(c.error());
  return {};
}

// Replaces the relation rows only when the definition carries a schema.
errors::Result<void> ReplaceRelations(reldb::Tx& tx, const Ctx& ctx, std::string_view project,
                                      const entitys::TableSchema& def,
                                      const std::vector<entitys::TableRelations>& relations) {
  // A null schema says nothing about relations, so the stored rows stay. With a schema present the
  // old rows are deleted even if relations is empty, which is how removing the last related
  // property clears them.
  if (def.Schema.is_null()) return {};
  if (auto d = reldb::DeleteManyAs<entitys::TableRelations>(tx, ctx, project, ByField("tableId", def.ID)); !d)
    return errors::Err(d.error());
  return InsertRelations(tx, ctx, project, relations);
}

// Table layouts handed to RunTransaction for a create. The record table is listed here in addition
// to the two side tables that updates and replaces name.
std::vector<reldb::TableLayout> CreateSideTables() {
  return {reldb::TableOf<entitys::TableRecord>(), reldb::TableOf<entitys::TableDashboard>(),
          reldb::TableOf<entitys::TableRelations>()};
}
std::vector<reldb::TableLayout> WriteSideTables() {
  return {reldb::TableOf<entitys::TableDashboard>(), reldb::TableOf<entitys::TableRelations>()};
}

// ---- decoding of definition rows read with a run-time layout ----

const std::set<std::string, std::less<>>& FixedKeys() {
  // Built once on first use. These members are kept by DecodeDefinitionRow whatever the feature
  // list says, as long as they hold a value.
  static const std::set<std::string, std::less<>> k = {
      "id",     "icon",    "draft",     "order",      "title",        "schema",           "catalog",
      "creator", "dashboard", "showField", "permission", "dashboardIds", "defaultProperties"};
  return k;
}

// Recognises a time that was never set, which arrives as text of year 1, such as
// "0001-01-01T00:00:00Z". Only the date part is compared, so the time and zone that follow do not
// matter.
bool ZeroTimeText(const json::Value& v) {
  return v.is_string() && v.if_string()->size() >= 10 && StartsWith(*v.if_string(), "0001-01-01");
}

// Feature members arrive as JSON text: objects (or lists) are decoded, the
// fixed members lose their empty values and everything else is dropped.
errors::Result<void> DecodeDefinitionRow(json::Map& row) {
  // The feature names have to be collected before the main loop, because that loop may reach a
  // feature member such as "device" before it reaches "function" and would then drop it as
  // unknown.
  std::set<std::string, std::less<>> features;
  if (auto it = row.find("function"); it != row.end()) {
    if (it->second.is_null()) {
      // Without a feature list the set stays empty, so the loop below drops the feature members
      // too and leaves only the fixed members and createTime.
      row.erase(it);
    } else if (it->second.is_string()) {
      std::vector<std::string> names;
      // Empty text counts as an empty list and leaves "function" as []. Text that is not a JSON
      // list of names fails the whole row, since no feature member could be judged without it.
      if (!it->second.if_string()->empty())
        if (auto r = json::Unmarshal(*it->second.if_string(), names); !r) return r;
      it->second = IDList(names);
      features.insert(names.begin(), names.end());
    }
  }
  for (auto it = row.begin(); it != row.end();) {
    const std::string& key = it->first;
    json::Value& v = it->second;
    bool keep = true;
    // Taken from the raw value before any decoding below replaces it. A zero time removes the
    // member whichever group its key belongs to.
    bool zero = ZeroTimeText(v);
    if (FixedKeys().count(key)) {
      keep = !(v.is_null() || (v.is_string() && v.if_string()->empty()));
    } else if (key == "function") {
      keep = true;
    } else if (key == "createTime") {
      keep = !(v.is_string() && StartsWith(*v.if_string(), "0001-01-01"));
    } else if (features.count(key)) {
      // Empty text becomes {} so that readers of a feature find an object. Text such as {"a":1} is
      // replaced by the parsed object, while text that does not parse, or parses to a plain number
      // or string, stays as the text it was.
      if (v.is_string()) {
        if (v.if_string()->empty()) {
          v = json::Value::Object();
        } else if (auto p = json::Parse(*v.if_string()); p && (p->is_map_kind() || p->is_list_kind())) {
          v = std::move(*p);
        }
      }
    } else {
      keep = false;
    }
    // erase returns the next position, so the iterator is advanced either by the erase or by ++it,
    // not by both. The references key and v are dead after an erase and must not be used past this
    // point.
    if (!keep || zero) it = row.erase(it);
    else ++it;
  }
  return {};
}

}  // namespace

// Refusing a null store here is what lets every method below dereference store_ without a check of
// its own.
errors::Result<std::shared_ptr<TableSchema>> TableSchema::New(std::shared_ptr<reldb::Store> store) {
  if (!store) return errors::Err(MissingCollaborator("model::TableSchema", "DB"));
  return std::shared_ptr<TableSchema>(new TableSchema(std::move(store)));
}

// ---- checks ----

errors::Result<void> TableSchema::CheckID(const Ctx& ctx, std::string_view project, const std::string& id,
                                         const std::string& oldId, const entitys::CatalogSchema*,
                                         const entitys::CatalogSchema*) {
  // Trimming serves only the blank test. The checks and the lookup after it use the id exactly as
  // given, with any outer spaces.
  if (text::Trim(id).empty()) return errors::Err(errors::New400Response(kCodeTableIDBlank, ""));
  if (pkg::utils::HasSpecialCharacterUid(id) || service::cache::IsReservedTableID(id))
    return errors::Err(errors::New400Response(kCodeTableIDChars, ""));
  // An unchanged id must pass before the count, because the definition's own row would make it
  // look taken. It comes after the character and reserved-name tests, so an old id that breaks
  // those rules is still refused.
  if (id == oldId) return {};
  auto n = Count(ctx, project, ByField("id", id));
  if (!n) return errors::Err(n.error());
  if (*n > 0) return errors::Err(errors::New400Response(kCodeTableIDTaken, "表标识[%s]已被占用", id));
  return {};
}

// Looks for another definition with the same title. With a catalog that has an id, only that
// catalog is searched, so two catalogs may each hold a "Pumps"; with a null catalog or an empty
// catalog id, the title must be free in the whole project.
errors::Result<void> TableSchema::CheckTitle(const Ctx& ctx, std::string_view project, const std::string& id,
                                            const std::string& title, const entitys::CatalogSchema* catalog) {
  if (text::Trim(title).empty()) return errors::Err(errors::New400Response(kCodeTitleBlank, ""));
  QueryOption q;
  // Leaves the definition itself out of the count, so saving it under its present title is not a
  // clash.
  q.Filter["id"] = json::Value(json::Map{{"$ne", json::Value(id)}});
  q.Filter["title"] = json::Value(title);
  if (catalog && !catalog->ID.empty()) q.Filter["catalog"] = json::Value(catalog->ID);
  auto n = Count(ctx, project, std::move(q));
  if (!n) return errors::Err(n.error());
  if (*n > 0) return errors::Err(errors::New400Response(kCodeTitleTaken, "名称[%s]已被占用", title));
  return {};
}

// Lists the definitions a user may filter on: those the user created, followed by those granted
// under "tableFilterPermission". If the user created a and b and is granted b and c, the result is
// a, b, c. A permission entry that is absent or not a list grants nothing, and the user's own
// definitions are still returned.
errors::Result<std::vector<std::string>> TableSchema::GetFilterIDs(const Ctx& ctx, std::string_view project,
                                                                   const std::string& userId,
                                                                   const json::Map& permissions) {
  std::vector<std::string> granted;
  if (auto it = permissions.find("tableFilterPermission"); it != permissions.end() && it->second.is_list_kind())
    granted = service::util::formatx::InterfaceListToStringList(*it->second.if_list());

  QueryOption own = ByField("creator", userId);
  own.Project["id"] = kOne;
  std::vector<entitys::Table> mine;
  if (auto r = reldb::FindManyAs(*store_, ctx, project, std::move(own), mine); !r) return errors::Err(r.error());
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& t : mine) AddUnique(out, seen, t.ID);
  if (!granted.empty()) {
    // Granted ids are looked up rather than copied to the result, so a grant for a definition that
    // no longer exists drops out.
    QueryOption q = ByField("id", IDList(granted));
    q.Project["id"] = kOne;
    std::vector<entitys::Table> grants;
    if (auto r = reldb::FindManyAs(*store_, ctx, project, std::move(q), grants); !r) return errors::Err(r.error());
    for (const auto& t : grants) AddUnique(out, seen, t.ID);
  }
  return out;
}

// ---- reads ----

errors::Result<std::int64_t> TableSchema::Count(const Ctx& ctx, std::string_view project, QueryOption query) {
  return reldb::CountAs<entitys::Table>(*store_, ctx, project, std::move(query));
}

// Typed page read in two stages: the definition rows first, then one read for all their creators
// and one for all their catalogs. A relation is loaded only if the projection names it; otherwise
// the rows carry just its id as read.
errors::Result<std::pair<std::int64_t, std::vector<entitys::Table>>> TableSchema::Query(const Ctx& ctx,
                                                                                       std::string_view project,
                                                                                       QueryOption query) {
  json::Map proj, creatorProj, catalogProj;
  for (const auto& [k, v] : query.Project) {
    if (TakeRelated(k, v, "creator", proj, creatorProj) || TakeRelated(k, v, "catalog", proj, catalogProj)) continue;
    proj[k] = v;
  }
  // id and title are added even if not asked for, so an empty projection reaches the store as
  // these two fields.
  proj["id"] = kOne;
  proj["title"] = kOne;
  query.Project = std::move(proj);

  std::vector<entitys::Table> rows;
  auto count = reldb::FindManyAs(*store_, ctx, project, std::move(query), rows);
  if (!count) return errors::Err(count.error());

  std::vector<std::string> creatorIds, catalogIds;
  std::set<std::string> seenCreators, seenCatalogs;
  for (const auto& t : rows) {
    // Each distinct id is collected once, so a page of 20 rows by 2 creators asks for 2 users.
    if (!creatorProj.empty() && !t.CreatorID.empty()) AddUnique(creatorIds, seenCreators, t.CreatorID);
    if (!catalogProj.empty() && !t.CatalogID.empty()) AddUnique(catalogIds, seenCatalogs, t.CatalogID);
  }
  if (creatorIds.empty() && catalogIds.empty()) return std::pair{*count, std::move(rows)};

  std::map<std::string, entitys::User> users;
  if (!creatorIds.empty()) {
    QueryOption q = ByField("id", IDList(creatorIds));
    q.Project = creatorProj;
    std::vector<entitys::User> found;
    if (auto r = reldb::FindManyAs(*store_, ctx, project, std::move(q), found); !r)
      return errors::Err(errors::Wrap400Err(r.error(), kCodeReadCreators));
    // Naming u.ID beside the moved u works because emplace takes both by reference and the pair
    // builds its key first, so the id is copied before the record is moved from.
    for (auto& u : found) users.emplace(u.ID, std::move(u));
  }
  std::map<std::string, entitys::Catalog> catalogs;
  if (!catalogIds.empty()) {
    QueryOption q = ByField("id", IDList(catalogIds));
    q.Project = catalogProj;
    std::vector<entitys::Catalog> found;
    if (auto r = reldb::FindManyAs(*store_, ctx, project, std::move(q), found); !r)
      return errors::Err(errors::Wrap400Err(r.error(), kCodeReadCatalogs));
    for (auto& c : found) catalogs.emplace(c.ID, std::move(c));
  }
  for (auto& t : rows) {
    // Every row gets its own copy, so changing the creator on one row does not show on another by
    // the same user. An id without a record leaves the pointer as it was.
    if (auto it = users.find(t.CreatorID); it != users.end()) t.Creator = std::make_shared<entitys::User>(it->second);
    if (auto it = catalogs.find(t.CatalogID); it != catalogs.end())
      t.Catalog = std::make_shared<entitys::Catalog>(it->second);
  }
  return std::pair{*count, std::move(rows)};
}

// Page read with columns known only at run time: def decides the row layout, and the rows come
// back as JSON maps. Related records are gathered for the whole page and then put into the maps in
// place of their ids. Unlike Query, it adds only id to the projection, not title, and it can
// attach dashboards.
errors::Result<std::pair<std::int64_t, std::vector<json::Map>>> TableSchema::QueryDynamic(
    const Ctx& ctx, std::string_view project, QueryOption query, const entitys::TableSchema& def) {
  json::Map proj, creatorProj, catalogProj, dashboardProj;
  for (const auto& [k, v] : query.Project) {
    if (TakeRelated(k, v, "creator", proj, creatorProj) || TakeRelated(k, v, "catalog", proj, catalogProj) ||
        TakeRelated(k, v, "dashboard", proj, dashboardProj))
      continue;
    proj[k] = v;
  }
  proj["id"] = kOne;
  query.Project = std::move(proj);

  DynRows list = GetTableEmptyStructList(def);
  auto count = reldb::FindManyDyn(*store_, ctx, project, entitys::Table::TableName(), std::move(query), list);
  if (!count) return errors::Err(count.error());
  auto maps = list.ToMaps();
  if (!maps) return errors::Err(maps.error());
  std::vector<json::Map> rows = std::move(*maps);

  std::vector<std::string> creatorIds, catalogIds, dashboardIds;
  std::set<std::string> seenCreators, seenCatalogs, seenDashboards;
  // One slot per row, matched by index. An empty optional means that dashboards were not asked for
  // or the row has no text id, and the final loop then leaves its dashboard members alone; a set
  // but empty list means that the row has no links.
  std::vector<std::optional<std::vector<std::string>>> links(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const json::Map& row = rows[i];
    if (auto it = row.find("creator"); !creatorProj.empty() && it != row.end() && it->second.is_string())
      AddUnique(creatorIds, seenCreators, *it->second.if_string());
    if (auto it = row.find("catalog"); !catalogProj.empty() && it != row.end() && it->second.is_string())
      AddUnique(catalogIds, seenCatalogs, *it->second.if_string());
    if (dashboardProj.empty()) continue;
    auto id = row.find("id");
    if (id == row.end() || !id->second.is_string()) continue;
    // Links are read with one query for each row, so asking for dashboards costs more as the page
    // grows. The dashboards themselves are fetched together further down.
    auto ids = DashboardLinks(*store_, ctx, project, *id->second.if_string());
    if (!ids) return errors::Err(errors::Wrap400Err(ids.error(), kCodeReadDashboardLinks));
    std::vector<std::string> own;
    std::set<std::string> seenOwn;
    for (const auto& d : *ids) {
      AddUnique(own, seenOwn, d);
      AddUnique(dashboardIds, seenDashboards, d);
    }
    links[i] = std::move(own);
  }
  // With no related id on the whole page there is nothing to fetch or fill in, and the rows go
  // back as they were read.
  if (creatorIds.empty() && catalogIds.empty() && dashboardIds.empty()) return std::pair{*count, std::move(rows)};

  std::map<std::string, json::Value> users, dashboards, catalogs;
  auto asIs = [](const auto& rec) { return ToValue(rec); };
  if (auto r = FetchByIDs<entitys::User>(
          *store_, ctx, project, creatorIds, creatorProj, kCodeReadCreators,
          [](const entitys::User& u) -> errors::Result<json::Value> {
            // Users pass through UserSchema before becoming JSON, the same form GetDynamic gives;
            // dashboards and catalogs are turned into JSON directly through asIs.
            entitys::UserSchema s;
            if (auto c = s.FromEntity(&u); !c) return errors::Err(c.error());
            return ToValue(s);
          },
          users);
      !r)
    return errors::Err(r.error());
  if (auto r = FetchByIDs<entitys::Dashboard>(*store_, ctx, project, dashboardIds, dashboardProj, kCodeReadDashboards,
                                              asIs, dashboards);
      !r)
    return errors::Err(r.error());
  if (auto r = FetchByIDs<entitys::Catalog>(*store_, ctx, project, catalogIds, catalogProj, kCodeReadCatalogs, asIs,
                                            catalogs);
      !r)
    return errors::Err(r.error());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    json::Map& row = rows[i];
    // Replaces the id text with the record. If no user was found, the text stays, so a reader of
    // the result must accept either a string or an object here; the same holds for "catalog"
    // below.
    if (auto it = row.find("creator"); it != row.end() && it->second.is_string())
      if (auto u = users.find(*it->second.if_string()); u != users.end()) it->second = u->second;
    if (links[i]) {
      json::Array list;
      // Follows the order of the links, not that of the read. A link to a dashboard that was not
      // found is left out of "dashboard" but kept in "dashboardIds": links d1 and d2 with only d1
      // found give one record and two ids.
      for (const auto& d : *links[i])
        if (auto f = dashboards.find(d); f != dashboards.end()) list.push_back(f->second);
      row["dashboard"] = json::Value::List(std::move(list));
      row["dashboardIds"] = IDList(*links[i]);
    }
    if (auto it = row.find("catalog"); it != row.end() && it->second.is_string())
      if (auto c = catalogs.find(*it->second.if_string()); c != catalogs.end()) it->second = c->second;
  }
  return std::pair{*count, std::move(rows)};
}

// Reads one definition with creator, dashboards and catalog attached. A failed creator or catalog
// read is tolerated and leaves an empty record, while a failed read of links or dashboards fails
// the whole call.
errors::Result<entitys::Table> TableSchema::Get(const Ctx& ctx, std::string_view project, const std::string& id) {
  entitys::Table t;
  if (auto r = reldb::FindByIDAs(*store_, ctx, project, json::Value(id), t); !r) return errors::Err(r.error());
  // An id that is not found is reported as success with an empty Table, so callers must test ID
  // rather than only the result.
  if (t.ID.empty()) return entitys::Table{};

  if (!t.CreatorID.empty()) {
    auto user = std::make_shared<entitys::User>();
    // The record is reset on failure so that nothing half filled is passed on. Creator is then set
    // but blank, which differs from the unset pointer of a definition without a creator id.
    if (auto r = reldb::FindByIDAs(*store_, ctx, project, json::Value(t.CreatorID), *user); !r) *user = entitys::User{};
    t.Creator = std::move(user);
  }

  auto links = DashboardLinks(*store_, ctx, project, id);
  if (!links) return errors::Err(links.error());
  t.DashboardIds = std::move(*links);
  if (!t.DashboardIds.empty()) {
    if (auto r = reldb::FindManyAs(*store_, ctx, project, ByField("id", IDList(t.DashboardIds)), t.Dashboard); !r)
      return errors::Err(errors::Wrap400Err(r.error(), kCodeReadDashboards));
  }

  if (!t.CatalogID.empty()) {
    auto catalog = std::make_shared<entitys::Catalog>();
    if (auto r = reldb::FindByIDAs(*store_, ctx, project, json::Value(t.CatalogID), *catalog); !r)
      *catalog = entitys::Catalog{};
    t.Catalog = std::move(catalog);
  }
  return t;
}

// Counterpart of Get for a run-time layout. It takes no projection: creator and catalog are
// expanded if the layout yields them as text, and "dashboard" is set only if links exist. Failures
// are treated as in Get: blank record for creator and catalog, error for dashboards.
errors::Result<json::Map> TableSchema::GetDynamic(const Ctx& ctx, std::string_view project, const std::string& id,
                                                  const entitys::TableSchema& def) {
  DynRow row = GetTableEmptyStruct(def);
  if (auto r = reldb::FindByIDDyn(*store_, ctx, project, entitys::Table::TableName(), json::Value(id), row); !r)
    return errors::Err(r.error());
  auto m = row.ToMap();
  if (!m) return errors::Err(m.error());
  json::Map out = std::move(*m);

  if (auto it = out.find("creator"); it != out.end() && it->second.is_string()) {
    entitys::User user;
    if (auto r = reldb::FindByIDAs(*store_, ctx, project, it->second, user); !r) user = entitys::User{};
    entitys::UserSchema s;
    if (auto c = s.FromEntity(&user); !c) return errors::Err(c.error());
    auto v = ToValue(s);
    if (!v) return errors::Err(v.error());
    it->second = std::move(*v);
  }

  // Links are looked up only if the row really came back with an id, which spares two reads for an
  // empty row.
  if (auto it = out.find("id"); it != out.end() && !it->second.is_null()) {
    auto links = DashboardLinks(*store_, ctx, project, id);
    if (!links) return errors::Err(links.error());
    if (!links->empty()) {
      std::vector<entitys::Dashboard> dashboards;
      if (auto r = reldb::FindManyAs(*store_, ctx, project, ByField("id", IDList(*links)), dashboards); !r)
        return errors::Err(errors::Wrap400Err(r.error(), kCodeReadDashboards));
      auto v = ToValue(dashboards);
      if (!v) return errors::Err(v.error());
      out["dashboard"] = std::move(*v);
    }
  }

  if (auto it = out.find("catalog"); it != out.end() && it->second.is_string()) {
    entitys::Catalog catalog;
    if (auto r = reldb::FindByIDAs(*store_, ctx, project, it->second, catalog); !r) catalog = entitys::Catalog{};
    auto v = ToValue(catalog);
    if (!v) return errors::Err(v.error());
    it->second = std::move(*v);
  }
  return out;
}

// Finds the definitions whose feature list mentions "dataAuth". The "function" column is matched
// as text by a pattern, so the name is found at any place in the list, and also inside a longer
// feature name.
errors::Result<std::vector<entitys::TableSchema>> TableSchema::GetDeptTypeTable(const Ctx& ctx,
                                                                               std::string_view project) {
  QueryOption q = ByField("function", json::Value(json::Map{{"$regex", json::Value("dataAuth")}}));
  q.Project = json::Map{{"schema", kOne}, {"id", kOne}, {"title", kOne}};
  auto rows = Query(ctx, project, std::move(q));
  if (!rows) return errors::Err(rows.error());
  std::vector<entitys::TableSchema> out;
  out.reserve(rows->second.size());
  for (const auto& t : rows->second) {
    entitys::TableSchema s;
    if (auto c = s.FromEntity(&t); !c) return errors::Err(c.error());
    out.push_back(std::move(s));
  }
  return out;
}

// ---- transactional writes ----

errors::Result<void> TableSchema::CreateWrap(const Ctx& ctx, std::string_view project, DynRow* row,
                                            const entitys::TableSchema& def,
                                            const std::vector<entitys::TableRelations>& relations) {
  // The pointer is tested before the transaction starts, since the step dereferences it. The
  // lambda captures by reference, so it has to finish before this call returns; the same holds for
  // the two wrappers below.
  if (!row) return errors::Err(errors::New400Response(kCodeNoRowValue, ""));
  return RunTransaction(*store_, project, CreateSideTables(),
                        [&](reldb::Tx& tx) { return CreateWrapTx(tx, ctx, project, *row, def, relations); });
}

errors::Result<void> TableSchema::UpdateWrap(const Ctx& ctx, std::string_view project, const std::string& id,
                                            const DynRow* row, const entitys::TableSchema& def,
                                            const json::Map& setColumns,
                                            const std::vector<entitys::TableRelations>& relations) {
  if (!row) return errors::Err(errors::New400Response(kCodeNoRowValue, ""));
  return RunTransaction(*store_, project, WriteSideTables(), [&](reldb::Tx& tx) {
    return UpdateWrapTx(tx, ctx, project, id, *row, def, setColumns, relations);
  });
}

errors::Result<void> TableSchema::ReplaceWrap(const Ctx& ctx, std::string_view project, const std::string& id,
                                             DynRow* row, const entitys::TableSchema& def,
                                             const std::vector<entitys::TableRelations>& relations) {
  if (!row) return errors::Err(errors::New400Response(kCodeNoRowValue, ""));
  return RunTransaction(*store_, project, WriteSideTables(),
                        [&](reldb::Tx& tx) { return ReplaceWrapTx(tx, ctx, project, id, *row, def, relations); });
}

// Inserts the definition row, then its links and relations, and stops at the first error so the
// transaction can end with it. Link rows take their tableId from def and relation rows carry their
// own, so both must agree with the id held in row.
errors::Result<void> TableSchema::CreateWrapTx(reldb::Tx& tx, const Ctx& ctx, std::string_view project, DynRow& row,
                                               const entitys::TableSchema& def,
                                               const std::vector<entitys::TableRelations>& relations) {
  if (auto c = reldb::InsertDyn(tx, ctx, project, entitys::Table::TableName(), row); !c) return errors::Err(c.error());
  if (auto d = WriteDashboardLinks(tx, ctx, project, def); !d) return d;
  return InsertRelations(tx, ctx, project, relations);
}

// Partial update: empty columns in row are skipped, and a column can be cleared only by naming it
// in setColumns. The main row is found by id, but the side rows and the second update use def.ID,
// so both must name the same definition.
errors::Result<void> TableSchema::UpdateWrapTx(reldb::Tx& tx, const Ctx& ctx, std::string_view project,
                                               const std::string& id, const DynRow& row,
                                               const entitys::TableSchema& def, const json::Map& setColumns,
                                               const std::vector<entitys::TableRelations>& relations) {
  if (auto u = reldb::UpdateDyn(tx, ctx, project, entitys::Table::TableName(), json::Value(id), row,
                                reldb::Columns::NonEmpty());
      !u)
    return errors::Err(u.error());
  if (auto d = WriteDashboardLinks(tx, ctx, project, def); !d) return d;
  if (auto r = ReplaceRelations(tx, ctx, project, def, relations); !r) return r;
  if (!setColumns.empty()) {
    // the update above writes the non-empty columns; this one the nulls
    if (auto u = tx.UpdateByID(ctx, project, entitys::Table::TableName(), json::Value(def.ID), setColumns,
                               row.Columns(), reldb::Columns::Only(NamesOf(setColumns)));
        !u)
      return errors::Err(errors::Wrap400Err(u.error(), kCodeSetColumns));
  }
  return {};
}

// Writes the row through ReplaceDyn, without the non-empty filter that UpdateWrapTx uses, so it
// needs no setColumns. The side rows are still conditional: links survive if def has no dashboard
// list, and relations survive if its schema is null.
errors::Result<void> TableSchema::ReplaceWrapTx(reldb::Tx& tx, const Ctx& ctx, std::string_view project,
                                                const std::string& id, DynRow& row, const entitys::TableSchema& def,
                                                const std::vector<entitys::TableRelations>& relations) {
  if (auto r = reldb::ReplaceDyn(tx, ctx, project, entitys::Table::TableName(), json::Value(id), row); !r)
    return errors::Err(r.error());
  if (auto d = WriteDashboardLinks(tx, ctx, project, def); !d) return d;
  return ReplaceRelations(tx, ctx, project, def, relations);
}

// Renames the key of the definition row. The other members of renamed are blank, and naming id as
// the only column keeps them from overwriting stored values.
errors::Result<void> TableSchema::ChangeID(const Ctx& ctx, std::string_view project, const std::string& id,
                                           const std::string& newId) {
  return RunTransaction(*store_, project, {}, [&](reldb::Tx& tx) -> errors::Result<void> {
    entitys::Table renamed;
    renamed.ID = newId;
    // the key is named, so it is set rather than added to the condition
    if (auto n = reldb::UpdateByIDAs(tx, ctx, project, json::Value(id), renamed, reldb::Columns::Only({"id"})); !n)
      return errors::Err(n.error());
    return {};
  });
}

// ---- relations between work tables ----

std::vector<entitys::TableRelations> TableSchema::GetTableRelations(const entitys::TableSchema& def) {
  std::vector<entitys::TableRelations> out;
  const json::Value* props = def.Schema.is_map_kind() ? def.Schema.find("properties") : nullptr;
  if (!props || !props->is_map_kind()) return out;
  for (const auto& [key, prop] : *props->if_map()) {
    if (!prop.is_map_kind()) continue;
    const json::Value* type = prop.find("type");
    if (!type || !type->is_string() || (*type->if_string() != "object" && *type->if_string() != "array")) continue;
    const json::Value* relate = prop.find("relate");
    if (!relate || !relate->is_map_kind()) continue;
    const json::Value* parent = relate->find("id");
    if (!parent || !parent->is_string()) continue;
    entitys::TableRelations r;
    r.TableId = def.ID;
    r.RelateKey = key;
    r.ParentTableId = *parent->if_string();
    out.push_back(std::move(r));
  }
  return out;
}

// Collects the definitions related to id in both directions, with their "device" and "computed"
// members decoded. Each side takes four steps: relation rows, a typed read to learn the features,
// a dynamic read with a layout that has those features, and decoding into records. Both keys are
// present in the result even if a side has no relations.
errors::Result<std::map<std::string, std::vector<entitys::TableDeviceComputedStruct>>>
TableSchema::GetTableRelationsByDBTag(const Ctx& ctx, std::string_view project, const std::string& id) {
  std::map<std::string, std::vector<entitys::TableDeviceComputedStruct>> out{{"parent", {}}, {"child", {}}};
  struct Side {
    const char* name;
    const char* filterKey;
    bool parent;
    std::int64_t readCode;
  };
  // The filter column and the column read from the match are opposite ends of a relation row. For
  // a row with TableId A and ParentTableId B, a call with A finds B as "parent", and a call with B
  // finds A as "child".
  const Side sides[] = {{"parent", "tableId", true, kCodeReadParents}, {"child", "parentTableId", false, kCodeReadChildren}};
  for (const auto& side : sides) {
    std::vector<entitys::TableRelations> rels;
    if (auto r = reldb::FindManyAs(*store_, ctx, project, ByField(side.filterKey, json::Value(id)), rels); !r)
      return errors::Err(r.error());
    if (rels.empty()) continue;
    std::vector<std::string> ids;
    for (const auto& r : rels) ids.push_back(side.parent ? r.ParentTableId : r.TableId);

    // The feature list is read too: the run-time layout below needs the
    // feature columns of these definitions to reach "device" and "computed".
    json::Map proj{{"id", kOne},     {"title", kOne},    {"schema", kOne},
                   {"device", kOne}, {"computed", kOne}, {"function", kOne}};
    QueryOption q = ByField("id", IDList(ids));
    q.Project = proj;
    auto defs = Query(ctx, project, q);
    if (!defs) return errors::Err(errors::Wrap400Err(defs.error(), side.readCode));
    // The union over all definitions on this side, because the dynamic read uses one layout for
    // every row. A row may therefore carry columns for features it lacks; DecodeDefinitionRow
    // drops them by that row's own list.
    std::vector<std::string> features;
    std::set<std::string> seen;
    for (const auto& t : defs->second) {
      entitys::TableSchema s;
      if (auto c = s.FromEntity(&t); !c) return errors::Err(c.error());
      if (s.Function)
        for (const auto& f : *s.Function) AddUnique(features, seen, f);
    }
    entitys::TableSchema layoutDef;
    layoutDef.Function = features;
    QueryOption dq = ByField("id", IDList(ids));
    dq.Project = proj;
    auto rows = QueryDynamic(ctx, project, std::move(dq), layoutDef);
    if (!rows) return errors::Err(rows.error());
    auto& list = out[side.name];
    for (auto& row : rows->second) {
      // Must come before the copy: features are still JSON text at this point, and the record is
      // filled from the decoded members. One row that fails to decode fails the whole call.
      if (auto d = DecodeDefinitionRow(row); !d) return errors::Err(d.error());
      entitys::TableDeviceComputedStruct rec;
      if (auto c = json::CopyByJson(&rec, &row); !c) return errors::Err(c.error());
      list.push_back(std::move(rec));
    }
  }
  return out;
}

}  // namespace nb::internal::app::model
