/*
 * Stores data records and decides who may change or read them. Changes to a stored record go
 * through changeable, which lets its creator or a privileged caller pass. Reads split on
 * privileged: such callers are refused only the ids from hidden, while others get only what the
 * alternatives from visible match. Get applies that to one id, and Query turns it into an id list,
 * merges the list into the client's filter and then rewrites the filter's keys and times for the
 * model.
 */
#include "internal/app/bll/b_data_record.h"

#include "internal/app/model/model/m_data_record.h"
#include "internal/app/model/model/depts/m_dept.h"
#include "internal/app/model/model/m_role.h"
#include "pkg/utils/relate_query.h"
#include "service/util/timex/timex.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;
namespace timex = service::util::timex;

// Names the first missing model in the order tested here. RootUserName is not required: left
// empty, it only switches off the root shortcut in privileged.
errors::Result<std::shared_ptr<DataRecord>> DataRecord::New(Deps d) {
  const char* missing = !d.DataRecordModel ? "model::DataRecord"
                        : !d.RoleModel     ? "model::Role"
                        : !d.DeptModel     ? "model::Dept"
                                           : nullptr;
  if (missing) return errors::Err(errors::Errorf("组件[bll::DataRecord]缺少必需的协作者[%s]", missing));
  return std::shared_ptr<DataRecord>(new DataRecord(std::move(d)));
}

errors::Result<bool> DataRecord::privileged(const Caller& c) {
  // Root passes without a role lookup. Both emptiness tests are needed, as otherwise an empty user
  // id would equal an unset root name.
  if (!c.UserID.empty() && !d_.RootUserName.empty() && c.UserID == d_.RootUserName) return true;
  return d_.RoleModel->AdminRoleCheck(c.Ctx, c.ProjectID, c.UserID);
}

// An empty name passes unchecked, so an update may leave it out. A failed check keeps its error
// and gains the field it belongs to.
errors::Result<void> DataRecord::checkName(const Caller& c, const std::string& id, const std::string& name) {
  if (name.empty()) return {};
  if (auto r = d_.DataRecordModel->CheckName(c.Ctx, c.ProjectID, id, name); !r) {
    auto e = r.error();
    e.Field = "name";
    return errors::Err(std::move(e));
  }
  return {};
}

namespace {
// The permission's own type overrides the record's copy, which hidden and visible filter on.
// Without a permission the copy stays as it came.
void TypeFromPermission(entitys::DataRecordSchema& rec) {
  if (rec.Permission) rec.PermissionType = rec.Permission->PermissionType;
}
}  // namespace

errors::Result<void> DataRecord::Create(const Caller& c, entitys::DataRecordSchema& rec) {
  // The id is settled before the name check, which takes it. As rec is a reference, the caller
  // sees the new id afterwards.
  if (rec.ID.empty()) rec.ID = json::ObjectID::New().Hex();
  if (auto r = checkName(c, rec.ID, rec.Name); !r) return r;
  // Whatever creator the caller sent is replaced by the caller's own id.
  rec.Creator = std::make_shared<entitys::UserSchema>();
  rec.Creator->ID = c.UserID;
  TypeFromPermission(rec);
  auto row = rec.ToEntity();
  if (!row) return errors::Err(row.error());
  return d_.DataRecordModel->Save(c.Ctx, c.ProjectID, std::move(*row));
}

// Returns the stored row if the caller may change it. An unknown id is reported before any
// question of rights, and the creator needs no role lookup. A row without a creator is left to
// privileged callers, even when the caller's own id is empty too.
errors::Result<entitys::DataRecord> DataRecord::changeable(const Caller& c, const std::string& id) {
  auto stored = d_.DataRecordModel->Get(c.Ctx, c.ProjectID, id);
  NB_TRY(stored);
  if (stored->ID.empty()) return errors::Err(errors::ErrNotFound);
  if (stored->CreatorID.empty() || stored->CreatorID != c.UserID) {
    auto p = privileged(c);
    NB_TRY(p);
    if (!*p) return errors::Err(errors::ErrNoPerm);
  }
  return stored;
}

errors::Result<void> DataRecord::Update(const Caller& c, const std::string& id, entitys::DataRecordSchema rec) {
  // The id argument wins over one in the body.
  rec.ID = id;
  if (auto r = checkName(c, id, rec.Name); !r) return r;
  if (auto s = changeable(c, id); !s) return errors::Err(s.error());
  TypeFromPermission(rec);
  rec.Creator.reset();  // the creator stays
  auto row = rec.ToEntity();
  if (!row) return errors::Err(row.error());
  return d_.DataRecordModel->Update(c.Ctx, c.ProjectID, *row);
}

errors::Result<void> DataRecord::Replace(const Caller& c, const std::string& id, entitys::DataRecordSchema rec) {
  rec.ID = id;
  if (auto r = checkName(c, id, rec.Name); !r) return r;
  auto stored = changeable(c, id);
  if (!stored) return errors::Err(stored.error());
  TypeFromPermission(rec);
  rec.Creator.reset();
  // The client's time is dropped before the conversion, and the stored one is put into the row
  // below.
  rec.CreateTime.clear();
  auto row = rec.ToEntity();
  if (!row) return errors::Err(row.error());
  // the creator and the creation time stay as stored
  row->CreatorID = stored->CreatorID;
  row->CreateTime = stored->CreateTime;
  return d_.DataRecordModel->Replace(c.Ctx, c.ProjectID, *row);
}

errors::Result<void> DataRecord::Delete(const Caller& c, const std::string& id) {
  NB_TRY(changeable(c, id));
  return d_.DataRecordModel->Delete(c.Ctx, c.ProjectID, id);
}

// Ids of the records that other users keep to themselves. Both conditions must hold, so the
// caller's own "self" records are not listed.
errors::Result<std::vector<std::string>> DataRecord::hidden(const Caller& c) {
  service::reldb::QueryOption q;
  q.Filter["creator"] = json::Value(json::Map{{"$ne", json::Value(c.UserID)}});
  q.Filter["permissionType"] = json::Value("self");
  auto found = d_.DataRecordModel->Query(c.Ctx, c.ProjectID, std::move(q));
  NB_TRY(found);
  std::vector<std::string> ids;
  for (const auto& r : found->second) ids.push_back(r.ID);
  return ids;
}

// Builds the "$or" alternatives for an ordinary caller: own records, public ones, and those shared
// with the caller's departments or with the caller. For user u with no departments and r1 shared
// with them, the result is {creator: u}, {permissionType: public} and {id: {$in: [r1]}}.
errors::Result<json::Array> DataRecord::visible(const Caller& c) {
  auto depts = d_.DeptModel->GetFilterDeptIDs(c.Ctx, c.ProjectID, c.UserID);
  NB_TRY(depts);
  std::vector<std::string> byDept;
  if (!depts->empty()) {
    auto d = d_.DataRecordModel->SharedWithDepts(c.Ctx, c.ProjectID, *depts);
    NB_TRY(d);
    byDept = std::move(*d);
  }
  auto byUser = d_.DataRecordModel->SharedWithUser(c.Ctx, c.ProjectID, c.UserID);
  NB_TRY(byUser);
  json::Array alts{json::Value(json::Map{{"creator", json::Value(c.UserID)}}),
                   json::Value(json::Map{{"permissionType", json::Value("public")}})};
  // A list without ids adds no alternative, so no empty "$in" reaches the store.
  if (!byDept.empty())
    alts.emplace_back(json::Map{{"id", json::Value(json::Map{{"$in", json::Value::StringList(byDept)}})}});
  if (!byUser->empty())
    alts.emplace_back(json::Map{{"id", json::Value(json::Map{{"$in", json::Value::StringList(*byUser)}})}});
  return alts;
}

// A record the caller may not see and one that does not exist both give an empty schema and no
// error, so callers have to test the ID.
errors::Result<entitys::DataRecordSchema> DataRecord::Get(const Caller& c, const std::string& id) {
  auto p = privileged(c);
  NB_TRY(p);
  if (*p) {
    auto h = hidden(c);
    NB_TRY(h);
    if (std::find(h->begin(), h->end(), id) != h->end()) return entitys::DataRecordSchema{};
  } else {
    auto alts = visible(c);
    NB_TRY(alts);
    service::reldb::QueryOption q;
    q.Filter["id"] = json::Value(id);
    // Stands beside the id condition, so the record must have this id and also match one of the
    // alternatives.
    q.Filter["$or"] = json::Value(std::move(*alts));
    auto found = d_.DataRecordModel->Query(c.Ctx, c.ProjectID, std::move(q));
    NB_TRY(found);
    bool seen = false;
    for (const auto& r : found->second) seen = seen || r.ID == id;
    if (!seen) return entitys::DataRecordSchema{};
  }
  auto row = d_.DataRecordModel->Get(c.Ctx, c.ProjectID, id);
  NB_TRY(row);
  if (row->ID.empty()) return entitys::DataRecordSchema{};
  entitys::DataRecordSchema out;
  NB_TRY(out.FromEntity(&*row));
  return out;
}

namespace {

// The text may stand anywhere in the key, so "a.user.name" counts as well as "user.name".
bool RelationKey(const std::string& k) {
  for (const char* p : {"department.", "model.", "node.", "user."})
    if (k.find(p) != std::string::npos) return true;
  return false;
}

// Each relation key that is filtered on also joins the projection: a filter on "user.name" sets
// project["user.name"] to 1.
void ProjectRelations(const json::Map& m, json::Map& project) {
  for (const auto& [k, v] : m)
    if (RelationKey(k)) project[k] = std::int64_t{1};
}

// "creatorId" is the stored column "creator".
void CreatorKey(json::Map& m, json::Map& project) {
  auto it = m.find("creatorId");
  if (it == m.end()) return;
  // A text such as "u1" or an operator object such as {"$in": [...]} moves to the new key. A list,
  // a null or an object without a "$" key leaves "creatorId" as it is.
  bool moves = it->second.if_string() != nullptr;
  if (const auto* o = it->second.if_map())
    for (const auto& [k, v] : *o)
      if (k.find('$') != std::string::npos) moves = true;
  if (!moves) return;
  // taken out first: the new member moves the others
  json::Value creator = std::move(it->second);
  m.erase(it);
  m["creator"] = std::move(creator);
  project["creator.id"] = std::int64_t{1};
  project["creator.name"] = std::int64_t{1};
}

// Rewrites keys at three depths: the top level, the members of "$and" and "$or", and an "$or"
// inside an "$and" member. Anything nested deeper stays as it is.
void EachNested(json::Map& filter, json::Map& project) {
  ProjectRelations(filter, project);
  CreatorKey(filter, project);
  for (const char* list : {"$and", "$or"}) {
    // Looked up only after CreatorKey has run, since that erases and inserts in this same map and
    // could leave an earlier iterator invalid.
    auto it = filter.find(list);
    if (it == filter.end() || !it->second.if_list()) continue;
    for (auto& e : *it->second.if_list()) {
      json::Map* m = e.if_map();
      if (!m) continue;
      ProjectRelations(*m, project);
      CreatorKey(*m, project);
      if (std::string(list) == "$and")
        if (auto o = m->find("$or"); o != m->end() && o->second.if_list())
          for (auto& x : *o->second.if_list())
            if (json::Map* xm = x.if_map()) {
              ProjectRelations(*xm, project);
              CreatorKey(*xm, project);
            }
    }
  }
}

}  // namespace

errors::Result<std::pair<std::int64_t, std::vector<entitys::DataRecordSchema>>> DataRecord::Query(
    const Caller& c, service::reldb::QueryOption query) {
  auto p = privileged(c);
  NB_TRY(p);
  std::vector<std::string> ids;
  std::string op;
  if (*p) {
    auto h = hidden(c);
    NB_TRY(h);
    ids = std::move(*h);
    op = "$nin";
  } else {
    auto alts = visible(c);
    NB_TRY(alts);
    service::reldb::QueryOption q;
    q.Filter["$or"] = json::Value(std::move(*alts));
    auto found = d_.DataRecordModel->Query(c.Ctx, c.ProjectID, std::move(q));
    NB_TRY(found);
    for (const auto& r : found->second) ids.push_back(r.ID);
    op = "$in";
  }
  // the visibility holds with whatever the client asked, also when its own
  // "$and" is not a list
  json::Value filter(std::move(query.Filter));
  if (auto a = filter.find("$and"); a && !a->if_list()) {
    // Copied first because filter is then assigned a value built from it. {"$and": "x"} becomes
    // {"$and": [{"$and": "x"}]}, a list that further conditions can join.
    json::Value whole = filter;
    filter = json::Value(json::Map{{"$and", json::Value(json::Array{std::move(whole)})}});
  }
  nb::pkg::utils::RelateFieldQueryToIDQuery(filter, "and", op, ids);
  query.Filter = filter.if_map() ? std::move(*filter.if_map()) : json::Map{};
  // Works on the merged filter, so it also reaches conditions that now sit one level down in
  // "$and".
  EachNested(query.Filter, query.Project);
  // Text bounds in an object such as {"$gte": "..."} become times read in the local zone, and
  // other values stay. One unreadable text ends the query with an error.
  if (auto t = query.Filter.find("createTime"); t != query.Filter.end())
    if (json::Map* m = t->second.if_map())
      for (auto& [k, v] : *m)
        if (const auto* s = v.if_string()) {
          auto tm = timex::ReadTimeText(*s, timex::Zone::Local());
          if (!tm)
            return errors::Err(errors::Wrap400Response(tm.error(), kCodeRecordTimeFilter, "%s", tm.error().Error()));
          v = json::Value(*tm);
        }
  auto found = d_.DataRecordModel->Query(c.Ctx, c.ProjectID, std::move(query));
  NB_TRY(found);
  std::vector<entitys::DataRecordSchema> out;
  for (const auto& row : found->second) {
    entitys::DataRecordSchema s;
    NB_TRY(s.FromEntity(&row));
    out.push_back(std::move(s));
  }
  return std::pair{found->first, std::move(out)};
}

}  // namespace nb::internal::app::bll
