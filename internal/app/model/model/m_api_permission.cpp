/*
 * Reads and writes refused API call records through one shared store, joining each record to its
 * user in code with a second read. Query and Get read the records first, then the users they name,
 * and clear the password before a user is attached. The write methods hand the record to the store
 * without touching users. Update may write a part of the columns, while Replace writes the full
 * row under the given id.
 */
#include "internal/app/model/model/m_api_permission.h"

#include <map>

#include "internal/app/model/model/m_wrap.h"
#include "service/entitys/user.h"
#include "service/reldb/typed.h"

namespace nb::internal::app::model {

namespace entitys = service::entitys;
namespace reldb = service::reldb;

errors::Result<std::shared_ptr<APIPermission>> APIPermission::New(std::shared_ptr<reldb::Store> store) {
  if (!store) return errors::Err(MissingCollaborator("model::APIPermission", "DB"));
  return std::shared_ptr<APIPermission>(new APIPermission(std::move(store)));
}

// The count returned is that of the record read. An error in the user read fails the whole call,
// unlike in Get; a record whose user is not found just stays without one.
errors::Result<std::pair<std::int64_t, std::vector<APIPermission::Record>>> APIPermission::Query(
    const Ctx& ctx, std::string_view project, reldb::QueryOption query) {
  const json::Value one(std::int64_t{1});
  json::Map userFields;
  bool withUser = false;
  // Moves the user keys into their own projection. For example {"user.email", "status"} leaves
  // "status" here and gives userFields id, name and email. The erase returns the next entry, so
  // only kept keys advance by hand, and key refers into the entry, so it must not be used after
  // the erase.
  for (auto it = query.Project.begin(); it != query.Project.end();) {
    const std::string& key = it->first;
    if (key != "user" && !key.starts_with("user.")) {
      ++it;
      continue;
    }
    if (!withUser) {
      withUser = true;
      userFields["id"] = one;
      userFields["name"] = one;
    }
    if (key.starts_with("user.")) userFields[key.substr(5)] = it->second;
    it = query.Project.erase(it);
  }
  if (withUser) query.Project["user"] = one;
  query.Project["id"] = one;
  query.Project["name"] = one;

  std::vector<Record> records;
  auto n = reldb::FindManyAs(*store_, ctx, project, std::move(query), records);
  NB_TRY(n);
  if (!withUser) return std::pair{*n, std::move(records)};

  std::vector<std::string> ids;
  for (const auto& r : records)
    if (!r.UserID.empty()) ids.push_back(r.UserID);
  // Without this return the user read would run with an empty id list.
  if (ids.empty()) return std::pair{*n, std::move(records)};
  reldb::QueryOption users;
  users.Filter["id"] = json::Value::StringList(ids);
  users.Project = std::move(userFields);
  std::vector<entitys::User> found;
  NB_TRY(reldb::FindManyAs(*store_, ctx, project, std::move(users), found));
  std::map<std::string, std::shared_ptr<entitys::User>, std::less<>> byId;
  for (auto& u : found) {
    u.Password.clear();
    // Copied first, because u is moved from in the next call. Records of the same user then share
    // one object.
    std::string id = u.ID;
    byId.emplace(std::move(id), std::make_shared<entitys::User>(std::move(u)));
  }
  for (auto& r : records)
    if (auto it = byId.find(r.UserID); it != byId.end()) r.User = it->second;
  return std::pair{*n, std::move(records)};
}

errors::Result<APIPermission::Record> APIPermission::Get(const Ctx& ctx, std::string_view project,
                                                         const std::string& id) {
  Record rec;
  NB_TRY(reldb::FindByIDAs(*store_, ctx, project, json::Value(id), rec));
  if (rec.UserID.empty()) return rec;
  auto user = std::make_shared<entitys::User>();
  // a user that cannot be read is attached empty: the record still answers
  if (auto r = reldb::FindByIDAs(*store_, ctx, project, json::Value(rec.UserID), *user); !r) *user = entitys::User{};
  user->Password.clear();
  rec.User = std::move(user);
  return rec;
}

errors::Result<void> APIPermission::Save(const Ctx& ctx, std::string_view project, Record& row) {
  // The insert takes a list, so the record is copied in and moved back only on success; after an
  // error the caller's row is unchanged.
  std::vector<Record> rows{row};
  NB_TRY(reldb::InsertAs(*store_, ctx, project, rows));
  row = std::move(rows[0]);
  return {};
}

errors::Result<void> APIPermission::Update(const Ctx& ctx, std::string_view project, const std::string& id,
                                           const Record& row) {
  NB_TRY(reldb::UpdateByIDAs(*store_, ctx, project, json::Value(id), row, reldb::Columns::NonEmpty()));
  return {};
}

errors::Result<void> APIPermission::Replace(const Ctx& ctx, std::string_view project, const std::string& id,
                                            Record row) {
  // The id argument wins over any ID in the record, so the row written and the row addressed
  // agree.
  row.ID = id;
  reldb::Row item = row.ToValueRow();
  NB_TRY(store_->ReplaceByID(ctx, project, Record::TableName(), json::Value(id), item, reldb::LayoutOf<Record>()));
  return {};
}

errors::Result<void> APIPermission::Delete(const Ctx& ctx, std::string_view project, const std::string& id) {
  return store_->DeleteByID(ctx, project, Record::TableName(), json::Value(id));
}

}  // namespace nb::internal::app::model
