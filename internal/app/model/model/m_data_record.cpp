/*
 * Stores and lists data records, joins them with their creators and finds the record ids shared
 * with departments or a user. Query splits the creator keys from the projection, reads the page,
 * then fetches the creators in one extra read and attaches them by id. Save, Update and Replace do
 * not check names themselves, so a caller that needs unique names has to run CheckName first.
 */
#include "internal/app/model/model/m_data_record.h"

#include <cctype>
#include <map>

#include "internal/app/model/model/m_wrap.h"
#include "service/entitys/user.h"
#include "service/reldb/typed.h"

namespace nb::internal::app::model {

namespace entitys = service::entitys;
namespace reldb = service::reldb;

errors::Result<std::shared_ptr<DataRecord>> DataRecord::New(std::shared_ptr<reldb::Store> store) {
  if (!store) return errors::Err(MissingCollaborator("model::DataRecord", "DB"));
  return std::shared_ptr<DataRecord>(new DataRecord(std::move(store)));
}

// Counts the other records in the project that carry this name. The record's own id is excluded
// with $ne, so saving a record under the name it already has passes. A blank name is refused
// before any read.
errors::Result<void> DataRecord::CheckName(const nb::logger::Context& ctx, std::string_view project,
                                           const std::string& id, const std::string& name) {
  bool blank = true;
  // The bytes are taken as unsigned char because std::isspace is undefined for negative values,
  // which the bytes of a UTF-8 name can be where char is signed.
  for (unsigned char ch : name)
    if (!std::isspace(ch)) blank = false;
  if (blank) return errors::Err(errors::New400Response(kCodeRecordNameEmpty, ""));
  reldb::QueryOption q;
  q.Filter["id"] = json::Value(json::Map{{"$ne", json::Value(id)}});
  q.Filter["name"] = json::Value(name);
  auto n = reldb::CountAs<entitys::DataRecord>(*store_, ctx, project, std::move(q));
  NB_TRY(n);
  if (*n > 0) return errors::Err(errors::New400Response(kCodeRecordNameTaken, kMsgRecordNameTaken, name));
  return {};
}

errors::Result<std::pair<std::int64_t, std::vector<entitys::DataRecord>>> DataRecord::Query(
    const nb::logger::Context& ctx, std::string_view project, reldb::QueryOption query) {
  json::Map creator;
  // With an empty projection creator stays empty, so no creators are joined.
  if (!query.Project.empty()) {
    json::Map kept;
    for (auto& [k, v] : query.Project) {
      if (k == "creator") {
        creator["id"] = std::int64_t{1};
        creator["name"] = std::int64_t{1};
        continue;
      }
      // The 8 is the length of "creator.". A projection of "title" and "creator.email" gives
      // creator the keys id, name and email, and keeps "title" and "creator" for the records.
      if (k.starts_with("creator.")) {
        creator["id"] = std::int64_t{1};
        creator["name"] = std::int64_t{1};
        creator[k.substr(8)] = v;
        continue;
      }
      kept[k] = v;
    }
    // The link column has to stay in the record's own projection, or the rows would come back
    // without a CreatorID to join on.
    if (!creator.empty()) kept["creator"] = std::int64_t{1};
    query.Project = std::move(kept);
  }
  query.Project["id"] = std::int64_t{1};
  query.Project["name"] = std::int64_t{1};
  std::vector<entitys::DataRecord> rows;
  auto n = reldb::FindManyAs(*store_, ctx, project, query, rows);
  NB_TRY(n);
  if (!creator.empty()) {
    std::vector<std::string> ids;
    for (const auto& r : rows)
      if (!r.CreatorID.empty()) ids.push_back(r.CreatorID);
    if (!ids.empty()) {
      reldb::QueryOption uq;
      uq.Filter["id"] = json::Value::StringList(ids);
      uq.Project = creator;
      std::vector<entitys::User> users;
      if (auto r = reldb::FindManyAs(*store_, ctx, project, uq, users); !r)
        return errors::Err(errors::Wrap400Response(r.error(), kCodeRecordCreators, "%s", r.error().Error()));
      std::map<std::string, std::shared_ptr<entitys::User>> byId;
      for (auto& u : users) byId[u.ID] = std::make_shared<entitys::User>(u);
      // Records by the same creator share one User object; a creator that was not found leaves the
      // pointer unset.
      for (auto& r : rows)
        if (auto it = byId.find(r.CreatorID); it != byId.end()) r.Creator = it->second;
    }
  }
  return std::pair{*n, std::move(rows)};
}

errors::Result<entitys::DataRecord> DataRecord::Get(const nb::logger::Context& ctx, std::string_view project,
                                                    const std::string& id) {
  entitys::DataRecord row;
  NB_TRY(reldb::FindByIDAs(*store_, ctx, project, json::Value(id), row));
  if (!row.CreatorID.empty()) {
    entitys::User u;
    NB_TRY(reldb::FindByIDAs(*store_, ctx, project, json::Value(row.CreatorID), u));
    // A lookup that succeeds without a row leaves Creator unset instead of attaching a blank user.
    if (!u.ID.empty()) row.Creator = std::make_shared<entitys::User>(std::move(u));
  }
  return row;
}

// The row is taken by value, so anything the insert sets in it is not seen by the caller.
errors::Result<void> DataRecord::Save(const nb::logger::Context& ctx, std::string_view project,
                                      entitys::DataRecord row) {
  std::vector<entitys::DataRecord> rows{std::move(row)};
  NB_TRY(reldb::InsertAs(*store_, ctx, project, rows));
  return {};
}

// Empty fields are passed over, so this cannot clear a column; Replace can.
errors::Result<void> DataRecord::Update(const nb::logger::Context& ctx, std::string_view project,
                                        const entitys::DataRecord& row) {
  NB_TRY(reldb::UpdateByIDAs(*store_, ctx, project, json::Value(row.ID), row, reldb::Columns::NonEmpty()));
  return {};
}

// A field left unset in row overwrites the stored value, so callers should start from a complete
// record.
errors::Result<void> DataRecord::Replace(const nb::logger::Context& ctx, std::string_view project,
                                         const entitys::DataRecord& row) {
  auto item = row.ToValueRow();
  NB_TRY(store_->ReplaceByID(ctx, project, entitys::DataRecord::TableName(), json::Value(row.ID), item,
                             reldb::LayoutOf<entitys::DataRecord>()));
  return {};
}

errors::Result<void> DataRecord::Delete(const nb::logger::Context& ctx, std::string_view project,
                                        const std::string& id) {
  return store_->DeleteByID(ctx, project, entitys::DataRecord::TableName(), json::Value(id));
}

// No departments gives an empty list without a read. The result has one entry per share row, so a
// record shared with two of the departments is listed twice.
errors::Result<std::vector<std::string>> DataRecord::SharedWithDepts(const nb::logger::Context& ctx,
                                                                     std::string_view project,
                                                                     const std::vector<std::string>& deptIds) {
  std::vector<std::string> out;
  if (deptIds.empty()) return out;
  reldb::QueryOption q;
  q.Filter["departmentId"] = json::Value::StringList(deptIds);
  std::vector<entitys::DataRecordDeptPermission> rows;
  NB_TRY(reldb::FindManyAs(*store_, ctx, project, q, rows));
  for (const auto& r : rows) out.push_back(r.DataRecordId);
  return out;
}

// There is no early return as in SharedWithDepts: an empty userId goes into the filter as it is.
errors::Result<std::vector<std::string>> DataRecord::SharedWithUser(const nb::logger::Context& ctx,
                                                                    std::string_view project,
                                                                    const std::string& userId) {
  reldb::QueryOption q;
  q.Filter["userId"] = json::Value(userId);
  std::vector<entitys::DataRecordUserPermission> rows;
  NB_TRY(reldb::FindManyAs(*store_, ctx, project, q, rows));
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.DataRecordId);
  return out;
}

}  // namespace nb::internal::app::model
