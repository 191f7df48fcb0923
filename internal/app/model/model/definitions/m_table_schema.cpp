/*
 * Stores, reads and checks table definitions, the rows of entitys::Table, with the rows that hang
 * off them: dashboard links, relations between tables and table records. Typed reads pass through
 * Query, which joins creator and catalog; QueryDynamic reads columns chosen at run time from the
 * feature names in a definition's Function, so callers collect those names first with FeatureUnion
 * and pass them in a layout definition. Its maps can then go through DecodeDefinitionRow, which
 * turns stored text into JSON values. The Wrap methods open a transaction, and the Tx helpers do
 * the steps inside it. Copies of definitions are shared through kept_, each valid under one cache
 * stamp.
 */
#include "internal/app/model/model/definitions/m_table_schema.h"
#include "internal/app/model/model/m_embed.h"

#include <algorithm>
#include <set>

#include "internal/app/model/model/m_role.h"
#include "internal/app/model/model/m_wrap.h"
#include "json/json.h"
#include "json/text.h"
#include "pkg/utils/check.h"
#include "service/cache/stamp.h"
#include "service/cache/table/table.h"
#include "service/reldb/dialect.h"
#include "service/entitys/dashboard.h"
#include "service/entitys/system_variable.h"
#include "service/entitys/user.h"
#include "service/reldb/typed.h"
#include "service/util/formatx/formatx.h"

namespace nb::internal::app::model {

namespace entitys = service::entitys;
namespace reldb = service::reldb;

namespace {

// A text shorter than the prefix is no special case: substr from position 0 stops at the end of s,
// and the shorter piece then compares unequal.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A plain list of texts, as decoded JSON holds it.
json::Value IDList(const std::vector<std::string>& ids) {
  json::Array a;
  a.reserve(ids.size());
  for (const auto& id : ids) a.emplace_back(id);
  return json::Value::List(std::move(a));
}

// UpdateWrapTx uses the names to limit its second update to exactly the columns in the map.
std::vector<std::string> NamesOf(const json::Map& m) {
  std::vector<std::string> out;
  out.reserve(m.size());
  for (const auto& [k, _] : m) out.push_back(k);
  return out;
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
  if (ids.empty()) return {};
  // The records are keyed by rec.ID below, so the projection must include id; TakeRelated puts it
  // into each related projection it fills.
  QueryOption q = reldb::ByField("id", IDList(ids));
  q.Project = proj;
  std::vector<R> found;
  if (auto r = reldb::FindManyAs(db, ctx, project, std::move(q), found); !r)
    return errors::Err(errors::Wrap400Err(r.error(), code));
  for (const auto& rec : found) {
    auto v = convert(rec);
    NB_TRY(v);
    // emplace keeps the first record when an id comes back twice.
    out.emplace(rec.ID, std::move(*v));
  }
  return {};
}

// The set answers whether the text was seen and the vector keeps the order of first appearance, so
// the result follows the rows and not the alphabet.
void AddUnique(std::vector<std::string>& list, std::set<std::string>& seen, const std::string& s) {
  if (seen.insert(s).second) list.push_back(s);
}

// Splits the related-record keys ("creator", "creator.name", ...) out of a
// projection: the key becomes `prefix: 1` and the related projection gets
// id, name and the named field.
bool TakeRelated(const std::string& key, const json::Value& v, std::string_view prefix, json::Map& proj,
                 json::Map& related) {
  // A key that is not under the prefix returns false and changes nothing, which lets callers chain
  // several prefixes with || and copy the key themselves at the end.
  if (!UnderKey(key, prefix)) return false;
  proj[std::string(prefix)] = json::kOne;
  related["id"] = json::kOne;
  related["name"] = json::kOne;
  // For "creator.name" the prefix has 7 characters, so substr(8) skips the dot and leaves "name".
  // The bare key "creator" adds no further field. A caller can therefore take a non-empty related
  // projection as the sign that the relation was asked for.
  if (key.size() > prefix.size()) related[key.substr(prefix.size() + 1)] = v;
  return true;
}

// The dashboard links of one definition, as the link rows store them.
errors::Result<std::vector<std::string>> DashboardLinks(reldb::Store& db, const Ctx& ctx, std::string_view project,
                                                        const std::string& tableId) {
  std::vector<entitys::TableDashboard> links;
  // One link row joins one table to one dashboard. The ids come back as stored, with no check that
  // the dashboards still exist.
  NB_TRY(reldb::FindManyAs(db, ctx, project, reldb::ByField("tableId", tableId), links));
  std::vector<std::string> ids;
  ids.reserve(links.size());
  for (const auto& l : links) ids.push_back(l.DashboardId);
  return ids;
}

// ---- transaction steps ----

// Rewrites the dashboard links only when the definition carries a
// dashboard list (an empty one drops every link).
errors::Result<void> WriteDashboardLinks(reldb::Tx& tx, const Ctx& ctx, std::string_view project,
                                         const entitys::TableSchema& def) {
  if (!def.Dashboard) return {};
  // The old links go before the new ones are inserted, so links that are in both lists do not meet
  // their own former rows.
  NB_TRY(reldb::DeleteManyAs<entitys::TableDashboard>(tx, ctx, project, reldb::ByField("tableId", def.ID)));
  if (def.Dashboard->empty()) return {};
  std::vector<entitys::TableDashboard> links;
  for (const auto& dash : *def.Dashboard) {
    // This is found after the delete above, so the error has to reach the surrounding transaction;
    // callers must return it and not carry on.
    if (dash.ID.empty()) return errors::Err(errors::New400Response(kCodeDashboardIDEmpty, "画面id为空"));
    entitys::TableDashboard link;
    link.TableId = def.ID;
    link.DashboardId = dash.ID;
    links.push_back(std::move(link));
  }
  NB_TRY(reldb::InsertAs(tx, ctx, project, links));
  return {};
}

errors::Result<void> InsertRelations(reldb::Tx& tx, const Ctx& ctx, std::string_view project,
                                     const std::vector<entitys::TableRelations>& relations) {
  // An empty list is a normal case, for a definition whose schema relates to no other table.
  if (relations.empty()) return {};
  std::vector<entitys::TableRelations> rows = relations;
  NB_TRY(reldb::InsertAs(tx, ctx, project, rows));
  return {};
}

// Replaces the relation rows only when the definition carries a schema.
errors::Result<void> ReplaceRelations(reldb::Tx& tx, const Ctx& ctx, std::string_view project,
                                      const entitys::TableSchema& def,
                                      const std::vector<entitys::TableRelations>& relations) {
  // A null schema means the caller did not send one, and the stored relations stay. A schema
  // without relations is different: the delete runs and InsertRelations then adds nothing, which
  // leaves the table with none.
  if (def.Schema.is_null()) return {};
  NB_TRY(reldb::DeleteManyAs<entitys::TableRelations>(tx, ctx, project, reldb::ByField("tableId", def.ID)));
  return InsertRelations(tx, ctx, project, relations);
}

// The layouts RunTransaction gets when a definition is created. DeleteWrap starts from the same
// list and adds the further tables it writes.
std::vector<reldb::TableLayout> CreateSideTables() {
  return {reldb::TableOf<entitys::TableRecord>(), reldb::TableOf<entitys::TableDashboard>(),
          reldb::TableOf<entitys::TableRelations>()};
}
// Update and replace do not write table records, so that layout is left out here.
std::vector<reldb::TableLayout> WriteSideTables() {
  return {reldb::TableOf<entitys::TableDashboard>(), reldb::TableOf<entitys::TableRelations>()};
}

// ---- decoding of definition rows read with a run-time layout ----

const std::set<std::string, std::less<>>& FixedKeys() {
  // Members that DecodeDefinitionRow keeps whenever they hold something. "function" and
  // "createTime" are not listed because they have branches of their own there. The std::less<>
  // comparator allows lookups by other text types without building a string.
  static const std::set<std::string, std::less<>> k = {
      "id",     "icon",    "draft",     "order",      "title",        "schema",           "catalog",
      "creator", "dashboard", "showField", "permission", "dashboardIds", "defaultProperties"};
  return k;
}

// A text that begins with the first day of year 1 counts as a time without a value, and
// DecodeDefinitionRow drops the member that holds it.
bool ZeroTimeText(const json::Value& v) {
  return v.is_string() && v.if_string()->size() >= 10 && StartsWith(*v.if_string(), "0001-01-01");
}

}  // namespace

// Works in place and in three steps: read the feature names from "function", filter and decode the
// members, then add empty objects for features that had no text. The names must come first,
// because whether a member such as "device" may stay depends on them, whatever order the map is
// walked in.
errors::Result<void> DecodeDefinitionRow(json::Map& row, const json::Map* projection, bool fillFeatures) {
  std::set<std::string, std::less<>> features;
  // The member may be null, JSON text as the column stores it, or a list that is already decoded.
  // Null removes it; text is replaced by the list it holds, so "[\"device\"]" becomes a list with
  // one entry and "device" joins the features.
  if (auto it = row.find("function"); it != row.end()) {
    if (it->second.is_null()) {
      row.erase(it);
    } else if (it->second.is_string()) {
      std::vector<std::string> names;
      // Empty text is not valid JSON, so it is taken as an empty list and not handed to Unmarshal,
      // which would fail the whole row.
      if (!it->second.if_string()->empty())
        if (auto r = json::Unmarshal(*it->second.if_string(), names); !r) return r;
      it->second = IDList(names);
      features.insert(names.begin(), names.end());
    } else if (it->second.is_list_kind()) {
      for (const auto& e : *it->second.if_list())
        if (e.is_string()) features.insert(*e.if_string());
    }
  }
  // Feature names whose member was text leave the set; the rest get an
  // empty object when filling.
  std::set<std::string, std::less<>> unfilled = features;
  // The iterator moves on at the bottom of the loop: erase returns the next element, and a plain
  // step would use an iterator that is no longer valid.
  for (auto it = row.begin(); it != row.end();) {
    const std::string& key = it->first;
    json::Value& v = it->second;
    bool keep = true;
    // Taken before the branches, since the feature branch may replace v with a parsed value. It
    // applies to each kind of key, so a feature or fixed member with such a date goes too.
    bool zero = ZeroTimeText(v);
    // The projection is asked first and outranks the other rules: a fixed key with a value is
    // still dropped when the caller did not ask for it.
    if (projection && !projection->contains(key)) {
      keep = false;
    } else if (FixedKeys().count(key)) {
      keep = !(v.is_null() || (v.is_string() && v.if_string()->empty()));
    } else if (key == "function") {
      keep = true;
    } else if (key == "createTime") {
      keep = !(v.is_string() && StartsWith(*v.if_string(), "0001-01-01"));
    } else if (features.count(key)) {
      // Three outcomes for text: empty becomes {}, JSON of an object or a list becomes that value,
      // and other text, such as a bare number or broken JSON, stays as it is. The name leaves
      // unfilled in each case, so the fill step below does not overwrite the result.
      if (v.is_string()) {
        unfilled.erase(key);
        if (v.if_string()->empty()) {
          v = json::Value::Object();
        } else if (auto p = json::Parse(*v.if_string()); p && (p->is_map_kind() || p->is_list_kind())) {
          v = std::move(*p);
        }
      }
    } else {
      // A column that is neither fixed nor named by this row's own features is dropped. Rows read
      // with the union of many definitions' features need this, as each row then has columns that
      // belong to others.
      keep = false;
    }
    if (!keep || zero) it = row.erase(it);
    else ++it;
  }
  if (!fillFeatures) return {};
  for (const auto& f : unfilled) {
    // A feature could share its name with a fixed member; without this test the empty object would
    // replace a title or a schema.
    if (FixedKeys().count(f) || f == "function" || f == "createTime") continue;
    // Filling keeps to the projection as well: if "computed" is a feature but was not asked for,
    // no empty "computed" appears.
    if (projection && !projection->contains(f)) continue;
    row[f] = json::Value::Object();
  }
  return {};
}

// Definitions read by RowView, found by a key of project and id and by the stamp they were read
// under.
struct TableSchema::KeptViews {
  service::cache::StampedCopies<entitys::TableSchema> views;
};

// Only RowView uses redis_, and it tests for null first, so an object without Redis works and
// reads the database on each call.
TableSchema::TableSchema(std::shared_ptr<reldb::Store> store, std::shared_ptr<service::redisdb::Client> redis)
    : store_(std::move(store)), redis_(std::move(redis)), kept_(std::make_shared<KeptViews>()) {}

// The store is required because nearly every method dereferences it without a test; the missing
// one is reported here, not at first use. Redis may be null.
errors::Result<std::shared_ptr<TableSchema>> TableSchema::New(std::shared_ptr<reldb::Store> store,
                                                              std::shared_ptr<service::redisdb::Client> redis) {
  if (!store) return errors::Err(MissingCollaborator("model::TableSchema", "DB"));
  return std::shared_ptr<TableSchema>(new TableSchema(std::move(store), std::move(redis)));
}

// Returns a definition with the members needed for work on its rows. An empty View means there is
// no such definition, which is not an error, so callers must test the result before using it.
errors::Result<TableSchema::View> TableSchema::RowView(const Ctx& ctx, std::string_view project,
                                                       const std::string& id) {
  // the stamp before the definition: a view read under a stamp is never
  // newer than a write that put the next one
  std::string stamp, key;
  // When Redis is absent or the stamp cannot be read, stamp stays empty. The view is then neither
  // looked up nor kept, since nothing could tell later whether it is out of date; the call itself
  // still succeeds from the database.
  if (redis_) {
    if (auto s = service::cache::CurrentStamp(ctx, *redis_, project, service::cache::table::kStampKind))
      stamp = std::move(*s);
    key = service::cache::LocalKey(project, {id});
    if (!stamp.empty())
      if (auto kept = kept_->views.Get(key, stamp)) return kept;
  }
  QueryOption q;
  q.Filter["id"] = json::Value(id);
  // Query adds id and title to these. "creator" makes it join the user record, which the fallback
  // further down builds on.
  for (const char* k : {"schema", "permission", "function", "showField", "dataSource", "creator"}) q.Project[k] = json::kOne;
  auto found = Query(ctx, project, std::move(q));
  NB_TRY(found);
  // A missing definition is not kept, so a later call looks again.
  if (found->second.empty()) return View();
  auto def = std::make_shared<entitys::TableSchema>();
  const entitys::Table& row = found->second.front();
  NB_TRY(def->FromEntity(&row));
  // a creator whose user row is gone keeps its id, so the add check sees it
  if (!def->Creator && !row.CreatorID.empty()) {
    // Query sets Creator only for a user it found. The stand-alone id is enough for a comparison
    // with the current user, but the other fields of this record are blank.
    def->Creator = std::make_shared<entitys::UserSchema>();
    def->Creator->ID = row.CreatorID;
  }
  View out = std::move(def);
  // Kept under the stamp read at the start, not a fresh one. If that was A and a writer put B
  // during the query, the view is stored under A, the next call asks with B, misses and reads
  // again. Taking the stamp here could file an old definition under B.
  if (!stamp.empty()) kept_->views.Put(key, stamp, out);
  return out;
}

// ---- checks ----

bool ReservedTableID(std::string_view id) {
  // The names of the service's own Redis hashes and the suffixes of its keys.
  static const char* const kWords[] = {"loginInfo", "loginIPCache", "loginIPCacheAdmin"};
  // Matched at the end of the id, while the words above must match the whole id: "loginInfo2"
  // passes and "pump:lock" does not. kArchiveSuffix is in the list because ChangeID names an
  // archive table id + kArchiveSuffix, so an id with that ending could clash with the archive of
  // another table.
  static const char* const kSuffixes[] = {":dataOnline", ":lock", ":dept", ":role", ":uid", ":data", kArchiveSuffix};
  for (const char* w : kWords)
    if (id == w) return true;
  for (const char* suffix : kSuffixes)
    if (id.ends_with(suffix)) return true;
  return false;
}

// Checks run from cheap to dear: blank, then characters, length and reserved names, and last the
// database lookup. The first that fails decides the error code. Pass an empty oldId for a new
// definition.
errors::Result<void> TableSchema::CheckID(const Ctx& ctx, std::string_view project, const std::string& id,
                                         const std::string& oldId, const entitys::CatalogSchema*,
                                         const entitys::CatalogSchema*) {
  // Trim serves the test alone; the id goes on to the next check with any surrounding blanks still
  // in it.
  if (text::Trim(id).empty()) return errors::Err(errors::New400Response(kCodeTableIDBlank, ""));
  // The limit counts bytes and not characters, so one Chinese character in UTF-8 uses up three.
  if (nb::pkg::utils::HasSpecialCharacterUid(id) || id.size() > kTableIDMaxBytes || ReservedTableID(id))
    return errors::Err(errors::New400Response(kCodeTableIDChars, ""));
  // An unchanged id needs no lookup, but it has passed the format checks above like a new one.
  if (id == oldId) return {};
  // oldId is left out of the count, so a change of letter case alone, from "Pump" to "pump", does
  // not collide with the definition's own row.
  auto n = CountIDFolded(ctx, project, id, oldId);
  NB_TRY(n);
  if (*n > 0)
    return errors::Err(errors::New400ErrResponse(kCodeTableIDTaken, json::Value::Object({{"id", json::Value(id)}}),
                                                 "表标识[%s]已被占用", id));
  return {};
}

errors::Result<std::int64_t> TableSchema::CountIDFolded(const Ctx& ctx, std::string_view project,
                                                       const std::string& id, const std::string& except) {
  // SQLite and MariaDB fold the case of table names and ids, so ids must
  // differ in more than letter case: one lookup of the lower-cased id, which
  // the id's folded index serves on every dialect.
  json::Map cond{{"$ieq", json::Value(id)}};
  // Both operators sit in one condition on "id" and must hold together: equal to id without regard
  // to case, and not equal to the excepted id. Without an excepted id the second is omitted.
  if (!except.empty()) cond.emplace("$ne", json::Value(except));
  QueryOption q;
  q.Filter["id"] = json::Value::Object(std::move(cond));
  return Count(ctx, project, std::move(q));
}

// Counts other definitions with the same title. The definition's own id is excluded, so saving it
// again with an unchanged title passes.
errors::Result<void> TableSchema::CheckTitle(const Ctx& ctx, std::string_view project, const std::string& id,
                                            const std::string& title, const entitys::CatalogSchema* catalog) {
  if (text::Trim(title).empty()) return errors::Err(errors::New400Response(kCodeTitleBlank, ""));
  QueryOption q;
  q.Filter["id"] = json::Value(json::Map{{"$ne", json::Value(id)}});
  q.Filter["title"] = json::Value(title);
  // With a catalog the title has to be unique within it, and two catalogs may each hold the same
  // title. Without one the check covers all definitions of the project.
  if (catalog && !catalog->ID.empty()) q.Filter["catalog"] = json::Value(catalog->ID);
  auto n = Count(ctx, project, std::move(q));
  NB_TRY(n);
  if (*n > 0)
    return errors::Err(errors::New400ErrResponse(kCodeTitleTaken, json::Value::Object({{"name", json::Value(title)}}),
                                                 "名称[%s]已被占用", title));
  return {};
}

// The ids of the definitions a user may see: those the user created first, then those granted by
// the permission list, each id once.
errors::Result<std::vector<std::string>> TableSchema::GetFilterIDs(const Ctx& ctx, std::string_view project,
                                                                   const std::string& userId,
                                                                   const json::Map& permissions) {
  std::vector<std::string> granted;
  // A missing or malformed entry counts as no grants, and the user is left with the definitions
  // they created.
  if (auto it = permissions.find("tableFilterPermission"); it != permissions.end() && it->second.is_list_kind())
    granted = service::util::formatx::InterfaceListToStringList(*it->second.if_list());

  QueryOption own = reldb::ByField("creator", userId);
  own.Project["id"] = json::kOne;
  std::vector<entitys::Table> mine;
  NB_TRY(reldb::FindManyAs(*store_, ctx, project, std::move(own), mine));
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& t : mine) AddUnique(out, seen, t.ID);
  if (!granted.empty()) {
    // Granted ids are looked up and not copied to the result, so an id whose definition has since
    // been deleted falls out.
    QueryOption q = reldb::ByField("id", IDList(granted));
    q.Project["id"] = json::kOne;
    std::vector<entitys::Table> grants;
    NB_TRY(reldb::FindManyAs(*store_, ctx, project, std::move(q), grants));
    // A definition that the user created and was also granted is in out already, and AddUnique
    // skips it.
    for (const auto& t : grants) AddUnique(out, seen, t.ID);
  }
  return out;
}

// ---- reads ----

errors::Result<std::int64_t> TableSchema::Count(const Ctx& ctx, std::string_view project, QueryOption query) {
  return reldb::CountAs<entitys::Table>(*store_, ctx, project, std::move(query));
}

// Reads a page of definitions and joins creator and catalog with at most one further read each,
// however many rows there are. Keys such as "creator.name" are split first: the row query gets the
// plain column, the related query the named field.
errors::Result<std::pair<std::int64_t, std::vector<entitys::Table>>> TableSchema::Query(const Ctx& ctx,
                                                                                       std::string_view project,
                                                                                       QueryOption query) {
  json::Map proj, creatorProj, catalogProj;
  for (const auto& [k, v] : query.Project) {
    if (TakeRelated(k, v, "creator", proj, creatorProj) || TakeRelated(k, v, "catalog", proj, catalogProj)) continue;
    proj[k] = v;
  }
  // id and title are read whatever the caller asked for. This also keeps the projection from being
  // empty when nothing was named.
  proj["id"] = json::kOne;
  proj["title"] = json::kOne;
  query.Project = std::move(proj);

  std::vector<entitys::Table> rows;
  auto count = reldb::FindManyAs(*store_, ctx, project, std::move(query), rows);
  NB_TRY(count);

  std::vector<std::string> creatorIds, catalogIds;
  std::set<std::string> seenCreators, seenCatalogs;
  for (const auto& t : rows) {
    // Ids are collected only for a relation that was asked for. A page of 50 rows by the same
    // creator yields a single id here.
    if (!creatorProj.empty() && !t.CreatorID.empty()) AddUnique(creatorIds, seenCreators, t.CreatorID);
    if (!catalogProj.empty() && !t.CatalogID.empty()) AddUnique(catalogIds, seenCatalogs, t.CatalogID);
  }
  if (creatorIds.empty() && catalogIds.empty()) return std::pair{*count, std::move(rows)};

  std::map<std::string, entitys::User> users;
  if (!creatorIds.empty()) {
    QueryOption q = reldb::ByField("id", IDList(creatorIds));
    q.Project = creatorProj;
    std::vector<entitys::User> found;
    // A failed read of a relation fails the whole query, with a code that tells creators from
    // catalogs. Get behaves differently and returns a blank record.
    if (auto r = reldb::FindManyAs(*store_, ctx, project, std::move(q), found); !r)
      return errors::Err(errors::Wrap400Err(r.error(), kCodeReadCreators));
    // The key is copied before the record is moved, since a pair builds its first member first;
    // u.ID is still whole at that point.
    for (auto& u : found) users.emplace(u.ID, std::move(u));
  }
  std::map<std::string, entitys::Catalog> catalogs;
  if (!catalogIds.empty()) {
    QueryOption q = reldb::ByField("id", IDList(catalogIds));
    q.Project = catalogProj;
    std::vector<entitys::Catalog> found;
    if (auto r = reldb::FindManyAs(*store_, ctx, project, std::move(q), found); !r)
      return errors::Err(errors::Wrap400Err(r.error(), kCodeReadCatalogs));
    for (auto& c : found) catalogs.emplace(c.ID, std::move(c));
  }
  for (auto& t : rows) {
    // Each row gets its own copy of the user, so changing one row's Creator does not alter
    // another's. A creator without a user row leaves Creator null, and CreatorID still holds the
    // id.
    if (auto it = users.find(t.CreatorID); it != users.end()) t.Creator = std::make_shared<entitys::User>(it->second);
    if (auto it = catalogs.find(t.CatalogID); it != catalogs.end())
      t.Catalog = std::make_shared<entitys::Catalog>(it->second);
  }
  return std::pair{*count, std::move(rows)};
}

// Like Query, but the columns come from def at run time and the rows are JSON maps. In a row
// "creator" and "catalog" start as id texts and are replaced by whole records once the related
// reads are done. Columns stored as JSON text stay text; callers run DecodeDefinitionRow on the
// rows for that.
errors::Result<std::pair<std::int64_t, std::vector<json::Map>>> TableSchema::QueryDynamic(
    const Ctx& ctx, std::string_view project, QueryOption query, const entitys::TableSchema& def) {
  json::Map proj, creatorProj, catalogProj, dashboardProj;
  for (const auto& [k, v] : query.Project) {
    if (TakeRelated(k, v, "creator", proj, creatorProj) || TakeRelated(k, v, "catalog", proj, catalogProj) ||
        TakeRelated(k, v, "dashboard", proj, dashboardProj))
      continue;
    proj[k] = v;
  }
  // The dashboard links are looked up by the row's id, so it is read even when not asked for.
  proj["id"] = json::kOne;
  query.Project = std::move(proj);

  DynRows list = GetTableEmptyStructList(def);
  auto count = reldb::FindManyDyn(*store_, ctx, project, entitys::Table::TableName(), std::move(query), list);
  NB_TRY(count);
  auto maps = list.ToMaps();
  NB_TRY(maps);
  std::vector<json::Map> rows = std::move(*maps);

  std::vector<std::string> creatorIds, catalogIds, dashboardIds;
  std::set<std::string> seenCreators, seenCatalogs, seenDashboards;
  // One slot for each row, in the same order. An unset slot means dashboards were not asked for or
  // the row has no text id; a set but empty one means the row was looked up and has no links.
  std::vector<std::optional<std::vector<std::string>>> links(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const json::Map& row = rows[i];
    if (auto it = row.find("creator"); !creatorProj.empty() && it != row.end() && it->second.is_string())
      AddUnique(creatorIds, seenCreators, *it->second.if_string());
    if (auto it = row.find("catalog"); !catalogProj.empty() && it != row.end() && it->second.is_string())
      AddUnique(catalogIds, seenCatalogs, *it->second.if_string());
    // Stands after the creator and catalog steps, which must run for rows without a dashboard
    // request too.
    if (dashboardProj.empty()) continue;
    auto id = row.find("id");
    if (id == row.end() || !id->second.is_string()) continue;
    // The links take one read for each row, so a page of 50 rows makes 50 of them; the dashboards
    // themselves are fetched together further down.
    auto ids = DashboardLinks(*store_, ctx, project, *id->second.if_string());
    if (!ids) return errors::Err(errors::Wrap400Err(ids.error(), kCodeReadDashboardLinks));
    std::vector<std::string> own;
    std::set<std::string> seenOwn;
    for (const auto& d : *ids) {
      // A dashboard goes into two lists: the row's own, for its members, and the page's, for the
      // shared read. Two rows that link to the same dashboard fetch it once.
      AddUnique(own, seenOwn, d);
      AddUnique(dashboardIds, seenDashboards, d);
    }
    links[i] = std::move(own);
  }
  // With nothing to join the rows go back as read, without the dashboard members that the last
  // loop adds.
  if (creatorIds.empty() && catalogIds.empty() && dashboardIds.empty()) return std::pair{*count, std::move(rows)};

  std::map<std::string, json::Value> users, dashboards, catalogs;
  auto asIs = [](const auto& rec) { return ToValue(rec); };
  if (auto r = FetchByIDs<entitys::User>(
          *store_, ctx, project, creatorIds, creatorProj, kCodeReadCreators,
          [](const entitys::User& u) -> errors::Result<json::Value> {
            // Users are turned into their schema form before they become JSON; dashboards and
            // catalogs are passed on as they are stored.
            entitys::UserSchema s;
            NB_TRY(s.FromEntity(&u));
            return ToValue(s);
          },
          users);
      !r)
    return errors::Err(r.error());
  NB_TRY(FetchByIDs<entitys::Dashboard>(*store_, ctx, project, dashboardIds, dashboardProj, kCodeReadDashboards, asIs,
                                        dashboards));
  NB_TRY(
      FetchByIDs<entitys::Catalog>(*store_, ctx, project, catalogIds, catalogProj, kCodeReadCatalogs, asIs, catalogs));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    json::Map& row = rows[i];
    // The id text is overwritten only when its user was found. Readers of the result must
    // therefore expect either an object or a text here.
    if (auto it = row.find("creator"); it != row.end() && it->second.is_string())
      if (auto u = users.find(*it->second.if_string()); u != users.end()) it->second = u->second;
    if (links[i]) {
      json::Array list;
      // "dashboard" skips links whose dashboard was not found, while "dashboardIds" lists each
      // linked id. With links to d1 and d2 and only d1 stored, the first has one entry and the
      // second has two.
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

// One definition with creator, catalog and dashboards joined. If no row matches, the result is a
// blank Table and no error, so callers test its ID.
errors::Result<entitys::Table> TableSchema::Get(const Ctx& ctx, std::string_view project, const std::string& id) {
  entitys::Table t;
  NB_TRY(reldb::FindByIDAs(*store_, ctx, project, json::Value(id), t));
  // MariaDB compares ids without regard to case; a lookup compares exactly.
  if (t.ID.empty() || t.ID != id) return entitys::Table{};

  if (!t.CreatorID.empty()) {
    auto user = std::make_shared<entitys::User>();
    // A creator that cannot be read does not fail the call: Creator then points to a blank User
    // and is not null. The reset matters because a failed read may have filled part of the record.
    if (auto r = reldb::FindByIDAs(*store_, ctx, project, json::Value(t.CreatorID), *user); !r) *user = entitys::User{};
    t.Creator = std::move(user);
  }

  // Links and dashboards are stricter than creator and catalog: an error here ends the call.
  auto links = DashboardLinks(*store_, ctx, project, id);
  NB_TRY(links);
  t.DashboardIds = std::move(*links);
  if (!t.DashboardIds.empty()) {
    if (auto r = reldb::FindManyAs(*store_, ctx, project, reldb::ByField("id", IDList(t.DashboardIds)), t.Dashboard); !r)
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

// The run-time counterpart of Get: def decides the columns, and the related records are written
// into the map in place of their ids.
errors::Result<json::Map> TableSchema::GetDynamic(const Ctx& ctx, std::string_view project, const std::string& id,
                                                  const entitys::TableSchema& def) {
  DynRow row = GetTableEmptyStruct(def);
  NB_TRY(reldb::FindByIDDyn(*store_, ctx, project, entitys::Table::TableName(), json::Value(id), row));
  auto m = row.ToMap();
  NB_TRY(m);
  json::Map out = std::move(*m);

  if (auto it = out.find("creator"); it != out.end() && it->second.is_string()) {
    entitys::User user;
    // A failed read puts a blank user object in place of the id, so on success "creator" is an
    // object and no longer the id text that QueryDynamic may leave.
    if (auto r = reldb::FindByIDAs(*store_, ctx, project, it->second, user); !r) user = entitys::User{};
    entitys::UserSchema s;
    NB_TRY(s.FromEntity(&user));
    auto v = ToValue(s);
    NB_TRY(v);
    it->second = std::move(*v);
  }

  // The presence of an id shows that a row was read; without it no links are looked up.
  if (auto it = out.find("id"); it != out.end() && !it->second.is_null()) {
    auto links = DashboardLinks(*store_, ctx, project, id);
    NB_TRY(links);
    // A definition without links gets no "dashboard" member at all, not an empty list.
    if (!links->empty()) {
      std::vector<entitys::Dashboard> dashboards;
      if (auto r = reldb::FindManyAs(*store_, ctx, project, reldb::ByField("id", IDList(*links)), dashboards); !r)
        return errors::Err(errors::Wrap400Err(r.error(), kCodeReadDashboards));
      auto v = ToValue(dashboards);
      NB_TRY(v);
      out["dashboard"] = std::move(*v);
    }
  }

  if (auto it = out.find("catalog"); it != out.end() && it->second.is_string()) {
    entitys::Catalog catalog;
    if (auto r = reldb::FindByIDAs(*store_, ctx, project, it->second, catalog); !r) catalog = entitys::Catalog{};
    auto v = ToValue(catalog);
    NB_TRY(v);
    it->second = std::move(*v);
  }
  return out;
}

errors::Result<std::vector<entitys::TableSchema>> TableSchema::GetDeptTypeTable(const Ctx& ctx,
                                                                               std::string_view project) {
  // The feature list is stored as JSON text, so the name is searched for within that text. The
  // list itself is not in the projection, so callers should not rely on Function in the result.
  QueryOption q = reldb::ByField("function", json::Value(json::Map{{"$regex", json::Value("dataAuth")}}));
  q.Project = json::Map{{"schema", json::kOne}, {"id", json::kOne}, {"title", json::kOne}};
  auto rows = Query(ctx, project, std::move(q));
  NB_TRY(rows);
  std::vector<entitys::TableSchema> out;
  out.reserve(rows->second.size());
  for (const auto& t : rows->second) {
    entitys::TableSchema s;
    NB_TRY(s.FromEntity(&t));
    out.push_back(std::move(s));
  }
  return out;
}

// ---- transactional writes ----

errors::Result<void> TableSchema::CreateWrap(const Ctx& ctx, std::string_view project, DynRow* row,
                                            const entitys::TableSchema& def,
                                            const std::vector<entitys::TableRelations>& relations) {
  // Refused before the transaction opens, because the lambda below dereferences the pointer.
  if (!row) return errors::Err(errors::New400Response(kCodeNoRowValue, ""));
  return RunTransaction(*store_, project, CreateSideTables(),
                        [&](reldb::Tx& tx) { return CreateWrapTx(tx, ctx, project, *row, def, relations); });
}

// setColumns carries the columns to be emptied. The row update leaves out empty columns, so
// without this map a value could be changed but not cleared.
errors::Result<void> TableSchema::UpdateWrap(const Ctx& ctx, std::string_view project, const std::string& id,
                                            const DynRow* row, const entitys::TableSchema& def,
                                            const json::Map& setColumns,
                                            const std::vector<entitys::TableRelations>& relations) {
  if (!row) return errors::Err(errors::New400Response(kCodeNoRowValue, ""));
  return RunTransaction(*store_, project, WriteSideTables(), [&](reldb::Tx& tx) {
    return UpdateWrapTx(tx, ctx, project, id, *row, def, setColumns, relations);
  });
}

// Differs from UpdateWrap in the step for the row itself: the row is replaced through ReplaceDyn,
// and there is no separate map of columns to clear. Links and relations follow the same rules.
errors::Result<void> TableSchema::ReplaceWrap(const Ctx& ctx, std::string_view project, const std::string& id,
                                             DynRow* row, const entitys::TableSchema& def,
                                             const std::vector<entitys::TableRelations>& relations) {
  if (!row) return errors::Err(errors::New400Response(kCodeNoRowValue, ""));
  return RunTransaction(*store_, project, WriteSideTables(),
                        [&](reldb::Tx& tx) { return ReplaceWrapTx(tx, ctx, project, id, *row, def, relations); });
}

// Inserts the row, then its links and relations. The relations go in as given, whether or not def
// has a schema, unlike in update and replace, where a null schema leaves them alone.
errors::Result<void> TableSchema::CreateWrapTx(reldb::Tx& tx, const Ctx& ctx, std::string_view project, DynRow& row,
                                               const entitys::TableSchema& def,
                                               const std::vector<entitys::TableRelations>& relations) {
  NB_TRY(reldb::InsertDyn(tx, ctx, project, entitys::Table::TableName(), row));
  if (auto d = WriteDashboardLinks(tx, ctx, project, def); !d) return d;
  return InsertRelations(tx, ctx, project, relations);
}

// The row is addressed by id, but the links, the relations and the second update go by def.ID.
// Callers must pass the same id in both places.
errors::Result<void> TableSchema::UpdateWrapTx(reldb::Tx& tx, const Ctx& ctx, std::string_view project,
                                               const std::string& id, const DynRow& row,
                                               const entitys::TableSchema& def, const json::Map& setColumns,
                                               const std::vector<entitys::TableRelations>& relations) {
  NB_TRY(reldb::UpdateDyn(tx, ctx, project, entitys::Table::TableName(), json::Value(id), row,
                          reldb::Columns::NonEmpty()));
  if (auto d = WriteDashboardLinks(tx, ctx, project, def); !d) return d;
  if (auto r = ReplaceRelations(tx, ctx, project, def, relations); !r) return r;
  // row.Columns() supplies the column layout, and the list of names limits the write to the
  // columns in setColumns, so this step leaves the values written above as they are.
  if (!setColumns.empty()) {
    // the update above writes the non-empty columns; this one the nulls
    if (auto u = tx.UpdateByID(ctx, project, entitys::Table::TableName(), json::Value(def.ID), setColumns,
                               row.Columns(), reldb::Columns::Only(NamesOf(setColumns)));
        !u)
      return errors::Err(errors::Wrap400Err(u.error(), kCodeSetColumns));
  }
  return {};
}

errors::Result<void> TableSchema::ReplaceWrapTx(reldb::Tx& tx, const Ctx& ctx, std::string_view project,
                                                const std::string& id, DynRow& row, const entitys::TableSchema& def,
                                                const std::vector<entitys::TableRelations>& relations) {
  NB_TRY(reldb::ReplaceDyn(tx, ctx, project, entitys::Table::TableName(), json::Value(id), row));
  if (auto d = WriteDashboardLinks(tx, ctx, project, def); !d) return d;
  return ReplaceRelations(tx, ctx, project, def, relations);
}

errors::Result<void> TableSchema::ChangeID(const Ctx& ctx, std::string_view project, const std::string& id,
                                           const std::string& newId) {
  return RunTransaction(*store_, project, {}, [&](reldb::Tx& tx) -> errors::Result<void> {
    // The rows follow the id: the row table and its archive are renamed
    // first. MySQL commits before each rename, so there a later failure
    // renames them back instead of rolling back.
    std::vector<std::pair<std::string, std::string>> renamed;
    // Runs in reverse, so the table renamed last is restored first. On other dialects it does
    // nothing and leaves the renames to the rollback. An error while renaming back is logged and
    // not returned, so the caller sees the error that started it.
    auto undo = [&] {
      if (tx.Dialect() != reldb::kMySQL) return;
      for (auto it = renamed.rbegin(); it != renamed.rend(); ++it) logger::Dropped(ctx, tx.RenameTable(ctx, project, it->second, it->first), "表改名的回退");
    };
    // For id "pump" and new id "valve" this renames "pump" to "valve", then "pump" plus the
    // archive suffix to "valve" plus the same suffix.
    for (const auto& [from, to] : {std::pair{id, newId}, std::pair{id + kArchiveSuffix, newId + kArchiveSuffix}}) {
      auto r = tx.RenameTable(ctx, project, from, to);
      if (!r) {
        undo();
        return errors::Err(r.error());
      }
      // A rename that reports false is not recorded, so undo does not try to rename a table that
      // was never moved.
      if (*r) renamed.emplace_back(from, to);
    }
    // The record is blank apart from its new id. Only({"id"}) has to stay with it, or the blank
    // title, schema and other columns would overwrite the stored definition.
    entitys::Table t;
    t.ID = newId;
    // the key is named, so it is set rather than added to the condition
    if (auto n = reldb::UpdateByIDAs(tx, ctx, project, json::Value(id), t, reldb::Columns::Only({"id"})); !n) {
      undo();
      return errors::Err(n.error());
    }
    return {};
  });
}

// Removes a dashboard, its links to tables and its status focus rows. The dashboard column of
// roles, users and rows is left alone; DeleteDashboardAndMembers handles that too.
errors::Result<void> TableSchema::DeleteDashboardTx(reldb::Tx& tx, const Ctx& ctx, std::string_view project,
                                                   const std::string& dashboardId) {
  if (auto r = tx.DeleteByID(ctx, project, entitys::Dashboard::TableName(), json::Value(dashboardId)); !r) return r;
  NB_TRY(reldb::DeleteManyAs<entitys::TableDashboard>(tx, ctx, project, reldb::ByField("dashboardId", dashboardId)));
  NB_TRY(
      reldb::DeleteManyAs<entitys::DashboardStatusFocus>(tx, ctx, project, reldb::ByField("dashboardId", dashboardId)));
  return {};
}

// Takes reldb::Access, so it runs on whatever implements that; DeleteWrap passes its transaction.
// Each step is its own statement, and atomicity has to come from the caller.
errors::Result<void> TableSchema::DeleteDashboardAndMembers(reldb::Access& store, const Ctx& ctx,
                                                           std::string_view project, const std::string& dashboardId,
                                                           const std::string& rowTable) {
  if (auto r = store.DeleteByID(ctx, project, entitys::Dashboard::TableName(), json::Value(dashboardId)); !r) return r;
  auto pattern = json::Marshal(json::Value::Object({{"did", json::Value(dashboardId)}}));
  NB_TRY(pattern);
  // the member itself, without the braces: "did":"<id>"
  std::string member = pattern->substr(1, pattern->size() - 2);
  const reldb::Layout layout{entitys::Col("dashboard")};
  // The whole column value is replaced by an object with an empty did, so other members stored in
  // the same object go with it.
  const json::Map blank{{"dashboard", json::Value(std::string(R"({"did":""})"))}};
  std::vector<std::string> tables;
  // Roles and users are included only if their layout has a dashboard column; an update naming a
  // column that the table lacks would be an error.
  auto hasDashboard = [](const reldb::Layout& l) {
    return std::any_of(l.begin(), l.end(), [](const entitys::Column& c) { return c.name == "dashboard"; });
  };
  if (hasDashboard(reldb::LayoutOf<entitys::Role>())) tables.push_back(entitys::Role::TableName());
  if (hasDashboard(reldb::LayoutOf<entitys::User>())) tables.push_back(entitys::User::TableName());
  // The row table is named by the caller; an empty name limits the step to roles and users.
  if (!rowTable.empty()) tables.push_back(rowTable);
  for (const auto& t : tables) {
    QueryOption q = reldb::ByField("dashboard", json::Value::Object({{"$regex", json::Value(member)}}));
    NB_TRY(store.UpdateMany(ctx, project, t, std::move(q), blank, layout, reldb::Columns::Only({"dashboard"})));
  }
  NB_TRY(reldb::DeleteManyAs<entitys::TableDashboard>(store, ctx, project, reldb::ByField("dashboardId", dashboardId)));
  NB_TRY(reldb::DeleteManyAs<entitys::DashboardStatusFocus>(store, ctx, project,
                                                            reldb::ByField("dashboardId", dashboardId)));
  return {};
}

namespace {

// A stored permission list (JSON text of texts); nullopt when there is none
// or it cannot be read.
std::optional<std::vector<std::string>> StoredPermissions(const std::optional<std::string>& text) {
  // An empty list is a result of its own and is handed on; nullopt makes DropGrantsTx skip the
  // record, so a text it cannot read stays untouched.
  if (!text || text->empty()) return std::nullopt;
  auto v = json::Parse(*text);
  if (!v || !v->if_list()) return std::nullopt;
  return service::util::formatx::InterfaceListToStringList(*v->if_list());
}

// Rewrites the permission lists that name the table: roles, then users.
errors::Result<TableSchema::Regranted> DropGrantsTx(reldb::Tx& tx, const Ctx& ctx, std::string_view project,
                                                   const TableSchema::DeleteParts& parts) {
  TableSchema::Regranted out;
  // Without the callback no permissions change and both id lists stay empty.
  if (!parts.withoutGrants) return out;
  std::vector<entitys::Role> roles;
  // Loads all roles of the project, as the lists are stored as text and are parsed and filtered
  // here in memory.
  NB_TRY(reldb::FindManyAs(tx, ctx, project, QueryOption{}, roles));
  for (const auto& role : roles) {
    auto held = StoredPermissions(role.Permission);
    if (role.ID.empty() || !held) continue;
    auto kept = parts.withoutGrants(*held);
    // The callback gets the held list and returns nothing when it would not change. Such a role is
    // neither written nor reported.
    if (!kept) continue;
    NB_TRY(Role::SetPermissionsTx(tx, ctx, project, role.ID, *kept));
    // The ids are returned so that the caller learns whose permissions changed.
    out.roles.push_back(role.ID);
  }
  std::vector<entitys::User> users;
  NB_TRY(reldb::FindManyAs(tx, ctx, project, QueryOption{}, users));
  for (const auto& user : users) {
    auto held = StoredPermissions(user.Permission);
    if (user.ID.empty() || !held) continue;
    auto kept = parts.withoutGrants(*held);
    if (!kept) continue;
    auto text = json::Marshal(*kept);
    NB_TRY(text);
    // A blank user carries the new list. The restriction to "permission" in the update keeps its
    // other blank fields out of the stored row.
    entitys::User row;
    row.Permission = std::move(*text);
    NB_TRY(reldb::UpdateByIDAs(tx, ctx, project, json::Value(user.ID), row, reldb::Columns::Only({"permission"})));
    out.users.push_back(user.ID);
  }
  return out;
}

}  // namespace

// Deletes a definition and what refers to it in one transaction: row, dashboards, links,
// relations, records, grants and, for a device, its system variable. Returns the roles and users
// whose grants were rewritten.
errors::Result<TableSchema::Regranted> TableSchema::DeleteWrap(const Ctx& ctx, std::string_view project,
                                                               const std::string& id, const DeleteParts& parts) {
  std::vector<reldb::TableLayout> repair = CreateSideTables();
  repair.push_back(reldb::TableOf<entitys::Dashboard>());
  repair.push_back(reldb::TableOf<entitys::DashboardStatusFocus>());
  repair.push_back(reldb::TableOf<entitys::SystemVariable>());
  repair.push_back(reldb::TableOf<entitys::Role>());
  repair.push_back(reldb::TableOf<entitys::User>());
  Regranted regranted;
  auto done = RunTransaction(*store_, project, repair, [&](reldb::Tx& tx) -> errors::Result<void> {
    if (auto r = tx.DeleteByID(ctx, project, entitys::Table::TableName(), json::Value(id)); !r) return r;
    // the dashboards first: their own links go with them
    for (const auto& d : parts.dashboards) {
      // There are three ways to delete a dashboard. The caller's own function is used if set;
      // otherwise blankMembers also clears the dashboard column of roles, users and the row table;
      // failing that, only the dashboard and its link and focus rows go. A dashboard missing from
      // rowTables has no row table to clear.
      auto rowTable = parts.rowTables.find(d);
      auto r = parts.deleteDashboard ? parts.deleteDashboard(tx, d)
               : parts.blankMembers
                   ? DeleteDashboardAndMembers(tx, ctx, project, d,
                                               rowTable == parts.rowTables.end() ? std::string() : rowTable->second)
                   : DeleteDashboardTx(tx, ctx, project, d);
      if (!r) return r;
    }
    // Still needed after the loop: the table may have links to dashboards that are not in
    // parts.dashboards and so stay.
    NB_TRY(reldb::DeleteManyAs<entitys::TableDashboard>(tx, ctx, project, reldb::ByField("tableId", id)));
    NB_TRY(reldb::DeleteManyAs<entitys::TableRelations>(tx, ctx, project, reldb::ByField("tableId", id)));
    // In the record table the id of the definition is held in tableInfo.
    NB_TRY(reldb::DeleteManyAs<entitys::TableRecord>(tx, ctx, project, reldb::ByField("tableInfo", id)));
    auto grants = DropGrantsTx(tx, ctx, project, parts);
    NB_TRY(grants);
    regranted = std::move(*grants);
    // The system variable of a device table has the same id as the table.
    if (parts.device)
      if (auto r = tx.DeleteByID(ctx, project, entitys::SystemVariable::TableName(), json::Value(id)); !r) return r;
    return {};
  });
  // Checked before regranted is returned, so a failed transaction reports no changed grants.
  NB_TRY(done);
  return regranted;
}

// Takes the deleted table out of the tableSetting list of each row in the department table. The
// rows are read before the transaction opens; parsing and writing happen inside it.
errors::Result<void> TableSchema::RemoveDeptTableSetting(const Ctx& ctx, std::string_view project,
                                                        const std::string& deptTable, const std::string& deletedId) {
  const reldb::Layout layout = {entitys::Col("id").Primary(), entitys::Col("tableSetting")};
  QueryOption q;
  q.Project = json::Map{{"id", json::kOne}, {"tableSetting", json::kOne}};
  reldb::ResultSet rows;
  NB_TRY(store_->FindMany(ctx, project, deptTable, std::move(q), rows, layout));
  std::vector<std::pair<std::string, std::string>> changed;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    json::Map row = rows.RowMap(i);
    auto id = row.find("id");
    auto setting = row.find("tableSetting");
    // Rows without a text id cannot be addressed, and rows with no setting have nothing to remove;
    // both are left out.
    if (id == row.end() || !id->second.is_string() || setting == row.end() || !setting->second.is_string() ||
        setting->second.if_string()->empty())
      continue;
    changed.emplace_back(*id->second.if_string(), *setting->second.if_string());
  }
  return RunTransaction(*store_, project, {}, [&](reldb::Tx& tx) -> errors::Result<void> {
    for (const auto& [rowId, text] : changed) {
      // One unreadable setting stops the whole run with an error, not just its row, so the
      // function returns without working through the rest.
      auto parsed = json::Parse(text);
      NB_TRY(parsed);
      if (!parsed->is_list_kind()) return errors::Err(errors::Errorf("tableSetting不是对象列表: %s", text));
      json::Array kept;
      // Counted before the loop, to be compared with the number of kept entries at the end.
      const std::size_t had = parsed->if_list()->size();
      for (auto& e : *parsed->if_list()) {
        if (!e.is_map_kind()) return errors::Err(errors::Errorf("tableSetting不是对象列表: %s", text));
        const json::Value* eid = e.find("id");
        // An entry stays only with a text id other than the deleted one. With a deleted id of a,
        // [{"id":"a"},{"id":"b"}] becomes [{"id":"b"}]. An entry without a text id is not kept
        // either.
        if (eid && eid->is_string() && *eid->if_string() != deletedId) kept.push_back(std::move(e));
      }
      // Equal counts mean that nothing was removed, so the row is not written.
      if (kept.size() == had) continue;
      auto encoded = json::MarshalValue(json::Value::List(std::move(kept)));
      NB_TRY(encoded);
      json::Map set{{"tableSetting", json::Value(std::move(*encoded))}};
      NB_TRY(tx.UpdateByID(ctx, project, deptTable, json::Value(rowId), set, layout,
                           reldb::Columns::Only({"tableSetting"})));
    }
    return {};
  });
}

// ---- relations between work tables ----

std::vector<entitys::TableRelations> TableSchema::GetTableRelations(const entitys::TableSchema& def) {
  // Derives the relation rows from the schema and reads no database. In table t1 a property line
  // of type object with relate.id t2 gives TableId t1, RelateKey line, ParentTableId t2: the table
  // that holds the property is the child. Two properties that point to t2 give two rows. Malformed
  // properties are skipped without an error.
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

namespace {

// Applies the same rule to a schema as GetTableRelations: type object or array, and a text
// relate.id. The two must change together, or the stored relations and the search in
// GetChildDataTable will disagree.
bool HasRelationTo(const json::Value& schema, const std::string& id) {
  const json::Value* props = schema.find("properties");
  if (!props || !props->is_map_kind()) return false;
  for (const auto& [_, p] : *props->if_map()) {
    const json::Value* type = p.find("type");
    const json::Value* relate = p.find("relate");
    if (!type || !type->is_string() || (*type->if_string() != "object" && *type->if_string() != "array")) continue;
    if (!relate || !relate->is_map_kind()) continue;
    const json::Value* rid = relate->find("id");
    if (rid && rid->is_string() && *rid->if_string() == id) return true;
  }
  return false;
}

}  // namespace

// The union is what QueryDynamic needs as its layout: one read covers all rows, so the layout has
// to include the features of each of them. A definition without a feature list adds nothing.
errors::Result<std::vector<std::string>> TableSchema::FeatureUnion(const std::vector<entitys::Table>& tables) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& t : tables) {
    entitys::TableSchema s;
    NB_TRY(s.FromEntity(&t));
    if (s.Function)
      for (const auto& f : *s.Function) AddUnique(out, seen, f);
  }
  return out;
}

errors::Result<std::vector<std::string>> TableSchema::PageFeatures(const Ctx& ctx, std::string_view project,
                                                                   QueryOption query) {
  // Replaces the caller's projection and turns off the count, while filter, order and limit stay.
  // The names therefore come from the same page that the caller is about to read.
  query.Project = json::Map{{"function", json::kOne}};
  query.WithCount = false;
  auto defs = Query(ctx, project, std::move(query));
  NB_TRY(defs);
  return FeatureUnion(defs->second);
}

// A relation row belongs to the child and names its parent, so the children of id are the TableIds
// of rows whose parentTableId is id. A child with two relating properties appears twice.
errors::Result<std::vector<std::string>> TableSchema::GetChildTable(const Ctx& ctx, std::string_view project,
                                                                    const std::string& id) {
  std::vector<entitys::TableRelations> rels;
  NB_TRY(reldb::FindManyAs(*store_, ctx, project, reldb::ByField("parentTableId", id), rels));
  std::vector<std::string> out;
  for (const auto& r : rels) out.push_back(r.TableId);
  return out;
}

// The opposite direction: the table's own relation rows name its parents, with one entry for each
// relating property and so possibly a parent twice.
errors::Result<std::vector<std::string>> TableSchema::GetParentTable(const Ctx& ctx, std::string_view project,
                                                                     const std::string& id) {
  std::vector<entitys::TableRelations> rels;
  NB_TRY(reldb::FindManyAs(*store_, ctx, project, reldb::ByField("tableId", id), rels));
  std::vector<std::string> out;
  for (const auto& r : rels) out.push_back(r.ParentTableId);
  return out;
}

// Collects parents and children as definitions, plus relateKeys. Mode "treeMark" keeps tables with
// a marked property, "noDept" drops those with the dataAuth feature, and other values keep all.
// The mode also decides how relateKeys is filled.
errors::Result<json::Map> TableSchema::GetTableRelationsByDB(const Ctx& ctx, std::string_view project,
                                                             const std::string& id, const std::string& mode) {
  json::Array parents, children, relateKeys;
  // Filled in mode "noDept" only, and before side runs for the parents, because side looks the
  // keys up there. If two properties relate to the same parent, the later key wins.
  std::map<std::string, std::string> keyOfParent;
  // The definitions of one side, kept by the mode, as id, title, schema and function.
  auto side = [&](const std::vector<std::string>& ids, std::int64_t code, json::Array& into) -> errors::Result<void> {
    if (ids.empty()) return {};
    QueryOption q = reldb::ByField("id", IDList(ids));
    q.Project = json::Map{{"id", json::kOne}, {"title", json::kOne}, {"schema", json::kOne}, {"function", json::kOne}};
    auto defs = Query(ctx, project, std::move(q));
    if (!defs) return errors::Err(errors::Wrap400Err(defs.error(), code));
    for (const auto& t : defs->second) {
      entitys::TableSchema s;
      NB_TRY(s.FromEntity(&t));
      // Here the parsed list is compared by whole names, unlike the text search in
      // GetDeptTypeTable.
      const bool dept = s.Function && std::find(s.Function->begin(), s.Function->end(), "dataAuth") != s.Function->end();
      // both sides keep only the tables that mark a tree property
      if (mode == "treeMark") {
        bool marked = false;
        if (const json::Value* props = s.Schema.find("properties"); props && props->is_map_kind())
          for (const auto& [_, p] : *props->if_map())
            if (const json::Value* m = p.find("treeMark"); m && m->is_bool() && *m->if_bool()) marked = true;
        if (!marked) continue;
      }
      if (mode == "noDept") {
        if (dept) continue;
        auto k = keyOfParent.find(s.ID);
        // In this mode relateKeys has one entry for each kept table, parents first and then
        // children. A table that is not among the parents gets an empty text: one parent with key
        // k and one child give ["k", ""]. Skipping it would shift the later entries.
        relateKeys.emplace_back(k == keyOfParent.end() ? std::string() : k->second);
      }
      // A fresh schema limits the output to these four members, whatever else FromEntity has set
      // on s.
      entitys::TableSchema out;
      out.ID = s.ID;
      out.Title = s.Title;
      out.Schema = s.Schema;
      out.Function = s.Function;
      auto v = ToValue(out);
      NB_TRY(v);
      into.push_back(std::move(*v));
    }
    return {};
  };
  std::vector<entitys::TableRelations> up;
  NB_TRY(reldb::FindManyAs(*store_, ctx, project, reldb::ByField("tableId", id), up));
  std::vector<std::string> parentIds;
  for (const auto& r : up) {
    parentIds.push_back(r.ParentTableId);
    if (mode == "noDept") keyOfParent[r.ParentTableId] = r.RelateKey;
    else relateKeys.emplace_back(r.RelateKey);
  }
  NB_TRY(side(parentIds, kCodeReadParents, parents));
  std::vector<entitys::TableRelations> down;
  NB_TRY(reldb::FindManyAs(*store_, ctx, project, reldb::ByField("parentTableId", id), down));
  std::vector<std::string> childIds;
  for (const auto& r : down) childIds.push_back(r.TableId);
  NB_TRY(side(childIds, kCodeReadChildren, children));
  return json::Map{{"parent", json::Value::List(std::move(parents))},
                   {"child", json::Value::List(std::move(children))},
                   {"relateKeys", json::Value::List(std::move(relateKeys))}};
}

// Finds the device tables that relate to id by reading schemas, not the stored relation rows. A
// first read finds the children and the feature names, a second one reads the children's feature
// columns.
errors::Result<std::vector<json::Map>> TableSchema::GetChildDataTable(const Ctx& ctx, std::string_view project,
                                                                      const std::string& id) {
  const json::Map proj{{"schema", json::kOne}, {"id", json::kOne},       {"title", json::kOne},
                       {"device", json::kOne}, {"computed", json::kOne}, {"function", json::kOne}};
  QueryOption q = reldb::ByField("function", json::Value(json::Map{{"$regex", json::Value("device")}}));
  q.Project = proj;
  auto defs = Query(ctx, project, std::move(q));
  NB_TRY(defs);
  std::vector<std::string> children;
  for (const auto& t : defs->second) {
    entitys::TableSchema s;
    NB_TRY(s.FromEntity(&t));
    // A table that relates to itself is not counted as its own child.
    if (s.ID != id && HasRelationTo(s.Schema, id)) children.push_back(s.ID);
  }
  if (children.empty()) return std::vector<json::Map>{};
  // Built from all device definitions that were read, not just the children. It may name more
  // columns than the children use; DecodeDefinitionRow drops a feature that the row itself does
  // not name.
  auto features = FeatureUnion(defs->second);
  NB_TRY(features);
  entitys::TableSchema layout;
  layout.Function = std::move(*features);
  QueryOption dq = reldb::ByField("id", IDList(children));
  dq.Project = proj;
  auto rows = QueryDynamic(ctx, project, std::move(dq), layout);
  NB_TRY(rows);
  for (auto& row : rows->second)
    NB_TRY(DecodeDefinitionRow(row, &proj, true));
  return std::move(rows->second);
}

errors::Result<json::Map> TableSchema::AssetSettings(const Ctx& ctx, std::string_view project,
                                                     const std::string& table, const std::string& assetId) {
  // The row must exist in the table itself. A missing asset is ErrNotFound, while an existing
  // asset without settings gives an empty "_settings".
  auto n = CountRows(ctx, project, table, json::Map{{"id", json::Value(assetId)}});
  NB_TRY(n);
  if (*n == 0) return errors::Err(errors::ErrNotFound);
  QueryOption q;
  q.Filter = json::Map{{"tableInfo", json::Value(table)}, {"tableData", json::Value(assetId)}};
  q.Project = json::Map{{"device", json::kOne}};
  q.Limit = 1;
  reldb::ResultSet rows;
  json::Map settings;
  // A failed read, a missing record and text that is not JSON all end the same way: settings stays
  // empty and the call succeeds.
  if (auto r = store_->FindMany(ctx, project, entitys::TableRecord::TableName(), std::move(q), rows,
                                {entitys::Col("device")});
      r && !rows.empty()) {
    json::Map rec = rows.RowMap(0);
    if (auto it = rec.find("device"); it != rec.end() && it->second.is_string())
      if (auto p = json::Parse(*it->second.if_string()); p) settings["device"] = std::move(*p);
  }
  return json::Map{{"id", json::Value(assetId)}, {"_settings", json::Value(std::move(settings))}};
}

// The settings of all assets of a table in two reads, one for the rows and one for the records,
// joined in memory by row id. AssetSettings does this for a single asset.
errors::Result<std::vector<json::Map>> TableSchema::DeviceAssets(const Ctx& ctx, std::string_view project,
                                                                 const std::string& table,
                                                                 const std::vector<std::string>& columns) {
  reldb::Layout layout{entitys::Col("id")};
  QueryOption q;
  q.Project["id"] = json::kOne;
  for (const auto& c : columns) {
    // The caller's columns are read as booleans, so names of columns of another type do not belong
    // in this list.
    layout.push_back(entitys::Col(c, entitys::SqlType::Boolean));
    q.Project[c] = json::kOne;
  }
  reldb::ResultSet rows;
  NB_TRY(store_->FindMany(ctx, project, table, std::move(q), rows, layout));
  QueryOption rq = reldb::ByField("tableInfo", table);
  rq.Project = json::Map{{"tableData", json::kOne}, {"device", json::kOne}};
  reldb::ResultSet records;
  NB_TRY(store_->FindMany(ctx, project, entitys::TableRecord::TableName(), std::move(rq), records,
                          {entitys::Col("tableData"), entitys::Col("device")}));
  std::map<std::string, json::Value> devices;
  for (std::size_t i = 0; i < records.size(); ++i) {
    json::Map rec = records.RowMap(i);
    auto id = rec.find("tableData");
    auto dev = rec.find("device");
    if (id == rec.end() || !id->second.is_string() || dev == rec.end() || !dev->second.is_string()) continue;
    // Text that does not parse is skipped, and the asset then counts as having no settings. If an
    // asset has several records, the first one read wins.
    if (auto p = json::Parse(*dev->second.if_string()); p) devices.emplace(*id->second.if_string(), std::move(*p));
  }
  std::vector<json::Map> out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    json::Map row = rows.RowMap(i);
    json::Map settings;
    if (auto it = row.find("id"); it != row.end() && it->second.is_string())
      if (auto d = devices.find(*it->second.if_string()); d != devices.end()) settings["device"] = d->second;
    // Each row gets the member, with an empty object when no device settings were found, so
    // readers need not test for it.
    row["_settings"] = json::Value(std::move(settings));
    out.push_back(std::move(row));
  }
  return out;
}

// Works on any table by name and passes no column layout with the query.
errors::Result<std::int64_t> TableSchema::CountRows(const Ctx& ctx, std::string_view project, const std::string& table,
                                                    json::Map filter) {
  QueryOption q;
  q.Filter = std::move(filter);
  return store_->Count(ctx, project, table, std::move(q), {});
}

// Parents and children of a table with their device and computed settings. For each side it reads
// the relation rows, then the definitions for their feature names, then the same definitions again
// with those feature columns.
errors::Result<std::map<std::string, std::vector<entitys::TableDeviceComputedStruct>>>
TableSchema::GetTableRelationsByDBTag(const Ctx& ctx, std::string_view project, const std::string& id) {
  // Both keys are there from the start, so a table without parents still returns "parent" with an
  // empty list.
  std::map<std::string, std::vector<entitys::TableDeviceComputedStruct>> out{{"parent", {}}, {"child", {}}};
  // One direction of the relation: the name in the result, the column to filter on, which id to
  // take from the rows found, and the error code for a failed read.
  struct Side {
    const char* name;
    const char* filterKey;
    bool parent;
    std::int64_t readCode;
  };
  const Side sides[] = {{"parent", "tableId", true, kCodeReadParents}, {"child", "parentTableId", false, kCodeReadChildren}};
  for (const auto& side : sides) {
    std::vector<entitys::TableRelations> rels;
    // For the parents the filter is on the table's own rows and ParentTableId is taken; for the
    // children it is the reverse.
    NB_TRY(reldb::FindManyAs(*store_, ctx, project, reldb::ByField(side.filterKey, json::Value(id)), rels));
    if (rels.empty()) continue;
    std::vector<std::string> ids;
    for (const auto& r : rels) ids.push_back(side.parent ? r.ParentTableId : r.TableId);

    // The feature list is read too: the run-time layout below needs the
    // feature columns of these definitions to reach "device" and "computed".
    json::Map proj{{"id", json::kOne},     {"title", json::kOne},    {"schema", json::kOne},
                   {"device", json::kOne}, {"computed", json::kOne}, {"function", json::kOne}};
    QueryOption q = reldb::ByField("id", IDList(ids));
    q.Project = proj;
    auto defs = Query(ctx, project, q);
    if (!defs) return errors::Err(errors::Wrap400Err(defs.error(), side.readCode));
    auto features = FeatureUnion(defs->second);
    NB_TRY(features);
    entitys::TableSchema layoutDef;
    layoutDef.Function = std::move(*features);
    QueryOption dq = reldb::ByField("id", IDList(ids));
    dq.Project = proj;
    auto rows = QueryDynamic(ctx, project, std::move(dq), layoutDef);
    NB_TRY(rows);
    auto& list = out[side.name];
    for (auto& row : rows->second) {
      // With no projection and no filling, a feature column that is absent stays absent, unlike in
      // GetChildDataTable, which adds empty objects.
      NB_TRY(DecodeDefinitionRow(row, nullptr, false));
      entitys::TableDeviceComputedStruct rec;
      // The copy goes through JSON by member name, so it has to follow the decoding: before it,
      // "device" and "computed" are still texts and not objects.
      NB_TRY(json::CopyByJson(&rec, &row));
      list.push_back(std::move(rec));
    }
  }
  return out;
}

}  // namespace nb::internal::app::model
