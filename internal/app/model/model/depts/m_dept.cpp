/*
 * Reads and writes departments and their member links through the store, and checks that a
 * department's id and name are free. Reads go straight to the store, and parents and members are
 * joined in memory from separate queries. The write methods wrap their steps in one callback that
 * goes through write() to RunTransaction, so a row, its links and its children's parent change
 * together. Uniqueness is checked outside those transactions: a caller takes HoldNames, runs
 * CheckID and CheckName, then writes while still holding it.
 */
#include "internal/app/model/model/depts/m_dept.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>

#include "internal/app/model/model/depts/m_dept_walk.h"
#include "internal/app/model/model/m_wrap.h"
#include "service/reldb/typed.h"
#include "json/text.h"

namespace nb::internal::app::model {

namespace entitys = service::entitys;
namespace reldb = service::reldb;

namespace {

// A record as the JSON object its document shows: {} for an empty one.
errors::Result<json::Value> DocumentOf(const entitys::Dept& d) {
  entitys::DeptSchemaNoStruct doc;
  NB_TRY(doc.FromEntity(&d));
  // The trip through text turns the typed record into a generic value holding just what the schema
  // serialises, which is the form ParentObj takes.
  auto text = json::Marshal(doc);
  NB_TRY(text);
  return json::Parse(*text);
}

// Layouts of both tables the write callbacks touch, handed to RunTransaction for its repair. A
// callback that writes to a further table needs that table listed here too.
std::vector<reldb::TableLayout> RepairTables() {
  return {reldb::TableOf<entitys::Dept>(), reldb::TableOf<entitys::UserDept>()};
}

// Deletes the department's current links, then inserts the new set, so no comparison of old and
// new is needed. Both steps must share the caller's transaction: if the insert fails after the
// delete, only a rollback brings the old members back.
errors::Result<void> ReplaceLinks(reldb::Tx& tx, const nb::logger::Context& ctx, std::string_view project,
                                  const std::string& id, Dept::Links links) {
  NB_TRY(reldb::DeleteManyAs<entitys::UserDept>(tx, ctx, project, reldb::ByField("departmentId", json::Value(id))));
  // An empty set is a valid request that removes all members; there is then nothing to insert.
  if (links.empty()) return {};
  NB_TRY(reldb::InsertAs(tx, ctx, project, links));
  return {};
}

// The direct children of from get parent to.
errors::Result<void> Reparent(reldb::Tx& tx, const nb::logger::Context& ctx, std::string_view project,
                              const std::string& from, const std::string& to) {
  entitys::Dept child;
  // Only the parent column is written. The other fields of child are blank and must not reach the
  // rows, and naming the column lets an empty "to" be stored, which is how children move to the
  // top of the tree.
  child.Parent = to;
  NB_TRY(reldb::UpdateManyAs(tx, ctx, project, reldb::ByField("parent", json::Value(from)), child,
                             reldb::Columns::Only({"parent"})));
  return {};
}

}  // namespace

errors::Result<std::shared_ptr<Dept>> Dept::New(std::shared_ptr<reldb::Store> store) {
  // The one null check of the store; the other methods dereference store_ without testing it.
  if (!store) return errors::Err(MissingCollaborator("model::Dept", "DB"));
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<Dept>(new Dept(std::move(store)));
}

// The blank test comes first, so a blank id fails even when oldId is blank too. The answer holds
// only as long as the caller keeps the HoldNames hold through the write that takes the id.
errors::Result<void> Dept::CheckID(const nb::logger::Context& ctx, std::string_view project, const std::string& id,
                                   const std::string& oldId) {
  if (text::IsBlank(id)) return errors::Err(errors::New400Response(kCodeDeptIDBlank, ""));
  if (id == oldId) return {};
  auto n = reldb::CountAs<entitys::Dept>(*store_, ctx, project, reldb::ByField("id", json::Value(id)));
  NB_TRY(n);
  if (*n > 0)
    return errors::Err(errors::New400ErrResponse(kCodeDeptIDTaken, json::Value::Object({{"id", json::Value(id)}}),
                                                 "编号[%s]已被占用", id));
  return {};
}

errors::Result<void> Dept::CheckName(const nb::logger::Context& ctx, std::string_view project, const std::string& id,
                                     const std::string& name) {
  if (text::IsBlank(name)) return errors::Err(errors::New400Response(kCodeDeptNameBlank, ""));
  reldb::QueryOption q = reldb::ByField("name", json::Value(name));
  // Both conditions sit in one filter, so a department may keep its own name. With D1 named
  // "Sales", checking D1 and "Sales" counts 0 and passes, while checking D2 and "Sales" counts 1
  // and fails.
  q.Filter["id"] = json::Value(json::Map{{"$ne", json::Value(id)}});
  auto n = reldb::CountAs<entitys::Dept>(*store_, ctx, project, std::move(q));
  NB_TRY(n);
  if (*n > 0)
    return errors::Err(errors::New400ErrResponse(kCodeDeptNameTaken, json::Value::Object({{"name", json::Value(name)}}),
                                                 "名称[%s]已被占用", name));
  return {};
}

errors::Result<entitys::Dept> Dept::Get(const nb::logger::Context& ctx, std::string_view project,
                                        const std::string& id) {
  entitys::Dept d;
  NB_TRY(reldb::FindByIDAs(*store_, ctx, project, json::Value(id), d));
  entitys::Dept parent;
  // A top-level department skips the read, and parent stays the blank record that is turned into a
  // document below.
  if (!d.Parent.empty()) NB_TRY(reldb::FindByIDAs(*store_, ctx, project, json::Value(d.Parent), parent));
  auto parentDoc = DocumentOf(parent);
  NB_TRY(parentDoc);
  d.ParentObj = std::move(*parentDoc);
  // No row was found, so there are no members to look up; the caller recognises this case by the
  // empty ID.
  if (d.ID.empty()) return d;
  auto links = QueryDeptUserByDept(ctx, project, {id});
  NB_TRY(links);
  for (const auto& l : *links) d.UserIds.push_back(l.UserId);
  if (d.UserIds.empty()) return d;
  // Users come from a separate query, so they need not line up with UserIds by index, and an id
  // without a user row appears in UserIds only.
  NB_TRY(reldb::FindManyAs(*store_, ctx, project, reldb::ByField("id", json::Value::StringList(d.UserIds)), d.Users));
  for (auto& u : d.Users) u.Password.clear();
  return d;
}

// Collects the department ids from the user's links and uses them as starting points for the walk
// down the tree. Without links it returns an empty list before any walk.
errors::Result<std::vector<std::string>> Dept::GetFilterDeptIDs(const nb::logger::Context& ctx,
                                                                std::string_view project, const std::string& userId) {
  entitys::User user;
  NB_TRY(reldb::FindByIDAs(*store_, ctx, project, json::Value(userId), user));
  auto links = QueryDeptUser(ctx, project, {userId});
  NB_TRY(links);
  if (links->empty()) return std::vector<std::string>{};
  std::vector<std::string> ids;
  ids.reserve(links->size());
  for (const auto& l : *links) ids.push_back(l.DepartmentId);
  return RecursionFindAssetByDept(ctx, project, *store_, ids);
}

errors::Result<Dept::Links> Dept::linksWhere(const nb::logger::Context& ctx, std::string_view project,
                                            const char* field, const std::vector<std::string>& ids) {
  Links links;
  // No ids means no links, answered here without asking the store.
  if (ids.empty()) return links;
  NB_TRY(reldb::FindManyAs(*store_, ctx, project, reldb::ByField(field, json::Value::StringList(ids)), links));
  return links;
}

errors::Result<Dept::Links> Dept::QueryDeptUser(const nb::logger::Context& ctx, std::string_view project,
                                                const std::vector<std::string>& userIds) {
  return linksWhere(ctx, project, "userId", userIds);
}

errors::Result<Dept::Links> Dept::QueryDeptUserByDept(const nb::logger::Context& ctx, std::string_view project,
                                                      const std::vector<std::string>& deptIds) {
  return linksWhere(ctx, project, "departmentId", deptIds);
}

// Works in three stages: split the projection into department, parent and user parts; read the
// departments and collect the ids they refer to; then read parents and users once each and attach
// them through maps keyed by id.
errors::Result<std::pair<std::int64_t, std::vector<entitys::Dept>>> Dept::Query(const nb::logger::Context& ctx,
                                                                                std::string_view project,
                                                                                reldb::QueryOption query) {
  json::Map parentProj, userProj;
  for (auto it = query.Project.begin(); it != query.Project.end();) {
    const std::string& key = it->first;
    if (key == "parent" || key.starts_with("parent.")) {
      parentProj["id"] = json::kOne;
      parentProj["name"] = json::kOne;
      if (key != "parent") {
        // Strips the seven characters of "parent.", so "parent.code" asks for "code" on the
        // parent. The key refers into the map entry, so it must not be used after the erase that
        // follows.
        parentProj[key.substr(7)] = it->second;
        it = query.Project.erase(it);
        continue;
      }
    } else if (key == "users" || key.starts_with("users.")) {
      userProj["id"] = json::kOne;
      userProj["name"] = json::kOne;
      if (key != "users") userProj[key.substr(6)] = it->second;
      // Unlike a bare "parent", which stays because the join reads that column of the row, "users"
      // is taken out of the department projection: members come from the link table.
      it = query.Project.erase(it);
      continue;
    } else if (key == "node" || key.starts_with("node.")) {
      it = query.Project.erase(it);
      continue;
    }
    ++it;
  }
  // Added after the loop so they are present whatever was asked for; the ID is needed below to
  // find each row's links.
  query.Project["id"] = json::kOne;
  query.Project["name"] = json::kOne;

  std::vector<entitys::Dept> rows;
  auto total = reldb::FindManyAs(*store_, ctx, project, std::move(query), rows);
  NB_TRY(total);

  std::vector<std::string> parentIds, memberIds;
  // Runs parallel to rows: membersOf[i] holds the user ids of rows[i], while memberIds gathers
  // those of all rows for a single user query. A user in two departments is listed twice there.
  std::vector<std::vector<std::string>> membersOf(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!parentProj.empty() && !rows[i].Parent.empty()) parentIds.push_back(rows[i].Parent);
    if (userProj.empty()) continue;
    auto links = QueryDeptUserByDept(ctx, project, {rows[i].ID});
    // A failed join read gets a code of its own, one each for links, parents and members, so the
    // caller can tell which step broke.
    if (!links) return errors::Err(errors::Wrap400Err(links.error(), kCodeDeptReadLinks));
    for (const auto& l : *links) {
      membersOf[i].push_back(l.UserId);
      memberIds.push_back(l.UserId);
    }
  }
  std::unordered_map<std::string, json::Value> parents;
  if (!parentIds.empty()) {
    reldb::QueryOption q = reldb::ByField("id", json::Value::StringList(parentIds));
    q.Project = parentProj;
    std::vector<entitys::Dept> found;
    if (auto r = reldb::FindManyAs(*store_, ctx, project, std::move(q), found); !r)
      return errors::Err(errors::Wrap400Err(r.error(), kCodeDeptReadParents));
    for (const auto& p : found) {
      auto doc = DocumentOf(p);
      NB_TRY(doc);
      parents.emplace(p.ID, std::move(*doc));
    }
  }
  std::unordered_map<std::string, entitys::User> users;
  if (!memberIds.empty()) {
    reldb::QueryOption q = reldb::ByField("id", json::Value::StringList(memberIds));
    q.Project = userProj;
    std::vector<entitys::User> found;
    if (auto r = reldb::FindManyAs(*store_, ctx, project, std::move(q), found); !r)
      return errors::Err(errors::Wrap400Err(r.error(), kCodeDeptReadMembers));
    for (auto& u : found) {
      // Cleared whatever the projection asked for, before the user is copied into any row.
      u.Password.clear();
      // The id is copied out first because u itself is moved in the same call, and a key taken
      // from u there could already be emptied.
      std::string uid = u.ID;
      users.emplace(std::move(uid), std::move(u));
    }
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // A parent id without a matching row leaves ParentObj as it was, and the department is still
    // returned.
    if (auto it = parents.find(rows[i].Parent); !rows[i].Parent.empty() && it != parents.end())
      rows[i].ParentObj = it->second;
    if (userProj.empty()) continue;
    rows[i].UserIds = membersOf[i];
    // Users are copied, not moved, since one user can belong to several rows. The order follows
    // the links, and ids without a user row are skipped here but stay in UserIds.
    for (const auto& uid : membersOf[i])
      if (auto it = users.find(uid); it != users.end()) rows[i].Users.push_back(it->second);
  }
  return std::pair{*total, std::move(rows)};
}

// The callback can run a second time after a repair, so it must not use up what it captures:
// anything it needs again has to be copied, not moved from.
errors::Result<void> Dept::write(std::string_view project, const reldb::TxFunc& fc) {
  return RunTransaction(*store_, project, RepairTables(), fc);
}

errors::Result<void> Dept::CreateWrap(const nb::logger::Context& ctx, std::string_view project, entitys::Dept* row,
                                      Links links) {
  if (!row) return errors::Err(errors::New400Response(kCodeDeptNoRecord, ""));
  return write(project, [&](reldb::Tx& tx) { return CreateWrapTx(tx, ctx, project, *row, links); });
}

errors::Result<void> Dept::CreateWrapTx(reldb::Tx& tx, const nb::logger::Context& ctx, std::string_view project,
                                        entitys::Dept& row, Links& links) {
  // The insert works on a copy, and the caller's row is overwritten only once it succeeds, with
  // the record as the insert left it.
  std::vector<entitys::Dept> rows{row};
  NB_TRY(reldb::InsertAs(tx, ctx, project, rows));
  row = std::move(rows[0]);
  if (links.empty()) return {};
  NB_TRY(reldb::InsertAs(tx, ctx, project, links));
  return {};
}

// Makes one link per listed user, repeats included. The first user without an id fails the whole
// call, so no partial list is returned. A missing user list and an empty one both give no links; a
// caller that must tell them apart tests doc.Users itself.
errors::Result<Dept::Links> Dept::LinksOf(const entitys::DeptSchemaNoStruct& doc, const std::string& deptId) {
  Links links;
  if (!doc.Users) return links;
  for (const auto& u : *doc.Users) {
    if (u.ID.empty()) return errors::Err(errors::New400Response(kCodeDeptUserIDEmpty, kMsgDeptUserIDEmpty));
    entitys::UserDept l;
    l.UserId = u.ID;
    l.DepartmentId = deptId;
    links.push_back(std::move(l));
  }
  return links;
}

errors::Result<void> Dept::UpdateWrap(const nb::logger::Context& ctx, std::string_view project, const std::string& id,
                                      const entitys::Dept* row, const entitys::DeptSchemaNoStruct& doc) {
  if (!row) return errors::Err(errors::New400Response(kCodeDeptNoRecord, ""));
  return write(project, [&](reldb::Tx& tx) { return UpdateWrapTx(tx, ctx, project, id, *row, doc); });
}

errors::Result<void> Dept::UpdateWrapTx(reldb::Tx& tx, const nb::logger::Context& ctx, std::string_view project,
                                        const std::string& id, const entitys::Dept& row,
                                        const entitys::DeptSchemaNoStruct& doc) {
  // Empty fields of row are left out, so this path cannot blank a column, for example to move a
  // department to the top; ReplaceWrap writes the whole row.
  NB_TRY(reldb::UpdateByIDAs(tx, ctx, project, json::Value(id), row, reldb::Columns::NonEmpty()));
  // Without a user list in the document the members stay as they are; an empty list goes on and
  // removes them all.
  if (!doc.Users) return {};
  auto links = LinksOf(doc, doc.ID);
  NB_TRY(links);
  return ReplaceLinks(tx, ctx, project, id, std::move(*links));
}

// A null links pointer leaves the members untouched, while a pointer to an empty list removes
// them. The list is copied into ReplaceLinks, so it is still whole if the callback runs again.
errors::Result<void> Dept::ReplaceWrap(const nb::logger::Context& ctx, std::string_view project,
                                       const std::string& id, entitys::Dept row, const Links* links) {
  return write(project, [&](reldb::Tx& tx) -> errors::Result<void> {
    reldb::Row item = row.ToValueRow();
    NB_TRY(tx.ReplaceByID(ctx, project, entitys::Dept::TableName(), json::Value(id), item,
                          reldb::LayoutOf<entitys::Dept>()));
    if (!links) return {};
    return ReplaceLinks(tx, ctx, project, id, *links);
  });
}

// Renaming D1 to D2 changes the row's id, then departmentId in D1's links, then parent in D1's
// children. Leaving out a step would strand members or a whole subtree under a number that no
// longer exists. Whether newId is free is not checked here; that is CheckID's part.
errors::Result<void> Dept::ChangeWrap(const nb::logger::Context& ctx, std::string_view project, const std::string& id,
                                      const std::string& newId) {
  if (id == newId) return {};
  return write(project, [&](reldb::Tx& tx) -> errors::Result<void> {
    entitys::Dept renamed;
    renamed.ID = newId;
    // The record holds nothing but the new id, so the update is limited to that column to keep the
    // rest of the row.
    NB_TRY(reldb::UpdateByIDAs(tx, ctx, project, json::Value(id), renamed, reldb::Columns::Only({"id"})));
    entitys::UserDept link;
    link.DepartmentId = newId;
    NB_TRY(reldb::UpdateManyAs(tx, ctx, project, reldb::ByField("departmentId", json::Value(id)), link,
                               reldb::Columns::Only({"departmentId"})));
    // The children follow the new number, so the tree stays whole.
    return Reparent(tx, ctx, project, id, newId);
  });
}

// With A over B over C, deleting B with heir A gives C the parent A; departments below C keep
// their parents. The heir is stored unchecked, so the caller must pass a department that remains,
// or "" for the top.
errors::Result<void> Dept::DeleteWrap(const nb::logger::Context& ctx, std::string_view project, const std::string& id,
                                      const std::string& heir) {
  return write(project, [&](reldb::Tx& tx) -> errors::Result<void> {
    NB_TRY(tx.DeleteByID(ctx, project, entitys::Dept::TableName(), json::Value(id)));
    NB_TRY(reldb::DeleteManyAs<entitys::UserDept>(tx, ctx, project, reldb::ByField("departmentId", json::Value(id))));
    return Reparent(tx, ctx, project, id, heir);
  });
}

// Visited belongs to the caller and carries over between calls, so several starting points can
// share one result without repeats.
errors::Result<void> Dept::Below(const nb::logger::Context& ctx, std::string_view project, Visited& visited,
                                 const std::string& id) {
  return RecursionFindOps(ctx, visited, id, *store_, "parent", project, "dept");
}

errors::Result<std::vector<std::string>> Dept::WithBelow(const nb::logger::Context& ctx, std::string_view project,
                                                         const std::vector<std::string>& ids) {
  return RecursionFindAssetByDept(ctx, project, *store_, ids);
}

errors::Result<std::vector<std::string>> Dept::TableRowsWithBelow(const nb::logger::Context& ctx,
                                                                  std::string_view project,
                                                                  const std::vector<std::string>& ids,
                                                                  const entitys::TableSchema& def) {
  return RecursionFindAssetByDeptTable(ctx, project, *store_, ids, def);
}

// Ids without a row are simply absent, so the result can be shorter than ids and must be matched
// by ID, not by position.
errors::Result<std::vector<entitys::Dept>> Dept::Rows(const nb::logger::Context& ctx, std::string_view project,
                                                      const json::Array& ids) {
  std::vector<entitys::Dept> depts;
  NB_TRY(reldb::FindManyAs(*store_, ctx, project, reldb::ByField("id", json::Value::List(ids)), depts));
  return depts;
}

errors::Result<entitys::Table> Dept::Definition(const nb::logger::Context& ctx, std::string_view project,
                                                const std::string& tableId) {
  entitys::Table t;
  NB_TRY(reldb::FindByIDAs(*store_, ctx, project, json::Value(tableId), t));
  return t;
}

}  // namespace nb::internal::app::model
