/*
 * Reads, checks and writes system variables through one shared store, which New requires. The
 * checks turn a blank or already used value into a 400 error with its own code, and let a store
 * failure pass through as it came. They are separate from the writes: Save, Update and Replace run
 * none of them, so a caller that needs these rules must call the checks first. Reads and writes go
 * through the typed store helpers, except Replace and Delete, which name the table themselves.
 */
#include "internal/app/model/model/records/m_record_reads.h"

#include <algorithm>
#include <cctype>

#include "internal/app/model/model/m_wrap.h"
#include "pkg/utils/check.h"
#include "service/reldb/typed.h"
#include "json/text.h"

namespace nb::internal::app::model {

namespace entitys = service::entitys;
namespace reldb = service::reldb;

errors::Result<std::shared_ptr<SystemVariable>> SystemVariable::New(std::shared_ptr<reldb::Store> store) {
  if (!store) return errors::Err(MissingCollaborator("model::SystemVariable", "DB"));
  return std::shared_ptr<SystemVariable>(new SystemVariable(std::move(store)));
}

errors::Result<entitys::SystemVariable> SystemVariable::Get(const nb::logger::Context& ctx, std::string_view project,
                                                            const std::string& id) {
  entitys::SystemVariable row;
  NB_TRY(reldb::FindByIDAs(*store_, ctx, project, json::Value(id), row));
  return row;
}

errors::Result<std::pair<std::int64_t, std::vector<entitys::SystemVariable>>> SystemVariable::Query(
    const nb::logger::Context& ctx, std::string_view project, reldb::QueryOption query) {
  // Assigning through the key also overrides an entry the caller already set for one of these four
  // columns; the caller's other projection entries stay.
  for (const char* key : {"id", "name", "uid", "type"}) query.Project[key] = std::int64_t{1};
  std::vector<entitys::SystemVariable> rows;
  auto n = reldb::FindManyAs(*store_, ctx, project, std::move(query), rows);
  NB_TRY(n);
  return std::pair{*n, std::move(rows)};
}


errors::Result<void> SystemVariable::CheckID(const nb::logger::Context& ctx, std::string_view project,
                                             const std::string& id) {
  // Blank is refused before the store is asked, so this case costs no query.
  if (text::IsBlank(id)) return errors::Err(errors::New400Response(kCodeVariableIDBlank, ""));
  reldb::QueryOption q;
  q.Filter["id"] = json::Value(id);
  auto n = reldb::CountAs<entitys::SystemVariable>(*store_, ctx, project, std::move(q));
  NB_TRY(n);
  // A count is enough here, since the error names only the requested id. With no match the count
  // is 0 and the id is free.
  if (*n > 0)
    return errors::Err(errors::New400ErrResponse(kCodeVariableIDTaken, json::Value::Object({{"id", json::Value(id)}}),
                                                 "编号[%s]已被占用", id));
  return {};
}

errors::Result<void> SystemVariable::CheckName(const nb::logger::Context& ctx, std::string_view project,
                                               const std::string& id, const std::string& name) {
  if (text::IsBlank(name)) return errors::Err(errors::New400Response(kCodeVariableNameBlank, ""));
  reldb::QueryOption q;
  // Leaves the variable's own row out of the count, so saving it under its present name is no
  // conflict. With id "a" and name "x", a row "a" named "x" counts 0 and passes, while a row "b"
  // named "x" counts 1 and is refused.
  q.Filter["id"] = json::Value(json::Map{{"$ne", json::Value(id)}});
  q.Filter["name"] = json::Value(name);
  auto n = reldb::CountAs<entitys::SystemVariable>(*store_, ctx, project, std::move(q));
  NB_TRY(n);
  if (*n > 0)
    return errors::Err(errors::New400ErrResponse(kCodeVariableNameTaken,
                                                 json::Value::Object({{"name", json::Value(name)}}),
                                                 "名称[%s]已被占用", name));
  return {};
}

// Shared body of CheckUID and CheckUIDWithID; a null id means that no row is exempt. The first
// member of the result is filled only on a conflict, so a caller can tell a taken uid from a blank
// one, a bad character or a store failure, which all come with an empty string.
std::pair<std::string, errors::Result<void>> SystemVariable::checkUID(const nb::logger::Context& ctx,
                                                                      std::string_view project,
                                                                      const std::string* id, const std::string& uid) {
  if (text::IsBlank(uid)) return {"", errors::Err(errors::New400Response(kCodeVariableUidBlank, ""))};
  // Comes after the blank test, so a blank uid is reported under its own code and not as a
  // character error.
  if (nb::pkg::utils::HasSpecialCharacterUidSystemVar(uid))
    return {"", errors::Err(errors::New400Response(kCodeVariableUidChars, kMsgVariableUidChars))};
  reldb::QueryOption q;
  q.Filter["uid"] = json::Value(uid);
  if (id) q.Filter["id"] = json::Value(json::Map{{"$ne", json::Value(*id)}});
  // The holder's id is the only column read from the result, and one row is enough to prove the
  // conflict, hence the limit of 1.
  q.Project["id"] = std::int64_t{1};
  q.Limit = 1;
  std::vector<entitys::SystemVariable> rows;
  if (auto r = reldb::FindManyAs(*store_, ctx, project, std::move(q), rows); !r) return {"", errors::Err(r.error())};
  if (rows.empty()) return {"", {}};
  // The message wording depends on whether an id was given, but the code and the uid in the error
  // data are the same for both callers.
  return {rows.front().ID,
          errors::Err(errors::New400ErrResponse(kCodeVariableUidTaken, json::Value::Object({{"uid", json::Value(uid)}}),
                                                id ? "编号[%s]已被占用" : "uid[%s]已被占用", uid))};
}

std::pair<std::string, errors::Result<void>> SystemVariable::CheckUID(const nb::logger::Context& ctx,
                                                                      std::string_view project,
                                                                      const std::string& uid) {
  return checkUID(ctx, project, nullptr, uid);
}

std::pair<std::string, errors::Result<void>> SystemVariable::CheckUIDWithID(const nb::logger::Context& ctx,
                                                                            std::string_view project,
                                                                            const std::string& id,
                                                                            const std::string& uid) {
  return checkUID(ctx, project, &id, uid);
}

errors::Result<void> SystemVariable::Save(const nb::logger::Context& ctx, std::string_view project,
                                          std::vector<entitys::SystemVariable> rows) {
  // An empty list is a success without a store call. As rows is taken by value, anything the
  // insert changes in it stays in this copy and does not reach the caller.
  if (rows.empty()) return {};
  NB_TRY(reldb::InsertAs(*store_, ctx, project, rows));
  return {};
}

errors::Result<void> SystemVariable::Update(const nb::logger::Context& ctx, std::string_view project,
                                            const entitys::SystemVariable& row) {
  // An empty member counts as not given and leaves the stored column alone, so this call cannot
  // clear a text column; Replace can.
  NB_TRY(reldb::UpdateByIDAs(*store_, ctx, project, json::Value(row.ID), row, reldb::Columns::NonEmpty()));
  return {};
}

errors::Result<void> SystemVariable::Replace(const nb::logger::Context& ctx, std::string_view project,
                                             const entitys::SystemVariable& row) {
  // The whole row is converted, empty members included, so row must be complete: a member left at
  // its default replaces the stored value.
  auto item = row.ToValueRow();
  NB_TRY(store_->ReplaceByID(ctx, project, entitys::SystemVariable::TableName(), json::Value(row.ID), item,
                             reldb::LayoutOf<entitys::SystemVariable>()));
  return {};
}

errors::Result<void> SystemVariable::Delete(const nb::logger::Context& ctx, std::string_view project,
                                            const std::string& id) {
  return store_->DeleteByID(ctx, project, entitys::SystemVariable::TableName(), json::Value(id));
}

}  // namespace nb::internal::app::model
