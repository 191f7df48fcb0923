/*
 * Reads and writes component rows through the store's helpers and joins their owners in memory.
 * Query reads the components first and then fetches their owners in one further read, while Get
 * follows its single row with a read of that row's owner. Both clear the password before a user is
 * attached. The writes do not call CheckName, so a caller that wants the name rule kept has to run
 * it first.
 */
#include "internal/app/model/model/dashboards/m_component.h"

#include <map>

#include "internal/app/model/model/m_display.h"
#include "internal/app/model/model/m_wrap.h"
#include "service/entitys/user.h"

namespace nb::internal::app::model {

namespace entitys = service::entitys;
namespace reldb = service::reldb;

errors::Result<std::shared_ptr<Component>> Component::New(std::shared_ptr<reldb::Store> store) {
  if (!store) return errors::Err(MissingCollaborator("model::Component", "DB"));
  return std::shared_ptr<Component>(new Component(std::move(store)));
}

errors::Result<void> Component::CheckName(const nb::logger::Context& ctx, std::string_view project,
                                          const std::string& id, const std::string& name) {
  return CheckNameIn(*store_, ctx, project, reldb::TableOf<entitys::Component>(), id, name);
}

errors::Result<std::pair<std::int64_t, std::vector<entitys::Component>>> Component::Query(
    const nb::logger::Context& ctx, std::string_view project, reldb::QueryOption query) {
  // An empty userProject means that no owner was asked for; the second read is then skipped and
  // User is not filled in.
  json::Map userProject = SplitRelation(query.Project, "user", "user", {"id", "name"});
  query.Project["id"] = std::int64_t{1};
  query.Project["name"] = std::int64_t{1};
  std::vector<entitys::Component> rows;
  auto n = reldb::FindManyAs(*store_, ctx, project, std::move(query), rows);
  NB_TRY(n);
  // One entry per component, so a user who owns two of them is listed twice. The map below is
  // keyed by user id and still holds that user once.
  std::vector<std::string> owners;
  if (!userProject.empty())
    for (const auto& c : rows)
      if (!c.UserID.empty()) owners.push_back(c.UserID);
  if (!owners.empty()) {
    std::vector<entitys::User> found;
    NB_TRY(reldb::FindManyAs(*store_, ctx, project, RowsWithIDs(owners, userProject), found));
    std::map<std::string, std::shared_ptr<entitys::User>> userOf;
    for (auto& u : found) {
      u.Password.clear();  // no reply carries the hash
      std::string key = u.ID;  // read before the record moves
      userOf[key] = std::make_shared<entitys::User>(std::move(u));
    }
    // Components of the same owner share one User object, so a change made through one of them
    // shows in the others.
    for (auto& c : rows)
      if (auto it = userOf.find(c.UserID); !c.UserID.empty() && it != userOf.end()) c.User = it->second;
  }
  return std::pair{*n, std::move(rows)};
}

errors::Result<entitys::Component> Component::Get(const nb::logger::Context& ctx, std::string_view project,
                                                  const std::string& id) {
  entitys::Component row;
  NB_TRY(reldb::FindByIDAs(*store_, ctx, project, json::Value(id), row));
  // A failed read of the owner fails Get, but an owner that is simply not found leaves User unset
  // and the component is still returned.
  if (!row.UserID.empty()) {
    entitys::User u;
    NB_TRY(reldb::FindByIDAs(*store_, ctx, project, json::Value(row.UserID), u));
    if (!u.ID.empty()) {
      u.Password.clear();
      row.User = std::make_shared<entitys::User>(std::move(u));
    }
  }
  return row;
}

errors::Result<void> Component::Save(const nb::logger::Context& ctx, std::string_view project,
                                     entitys::Component row) {
  std::vector<entitys::Component> rows{std::move(row)};
  NB_TRY(reldb::InsertAs(*store_, ctx, project, rows));
  return {};
}

// Because empty fields are skipped, this cannot clear a column; Replace is the call for that.
errors::Result<void> Component::Update(const nb::logger::Context& ctx, std::string_view project,
                                       const entitys::Component& row) {
  NB_TRY(reldb::UpdateByIDAs(*store_, ctx, project, json::Value(row.ID), row, reldb::Columns::NonEmpty()));
  return {};
}

errors::Result<void> Component::Replace(const nb::logger::Context& ctx, std::string_view project,
                                        const entitys::Component& row) {
  auto item = row.ToValueRow();
  NB_TRY(store_->ReplaceByID(ctx, project, entitys::Component::TableName(), json::Value(row.ID), item,
                             reldb::LayoutOf<entitys::Component>()));
  return {};
}

errors::Result<void> Component::Delete(const nb::logger::Context& ctx, std::string_view project,
                                       const std::string& id) {
  return store_->DeleteByID(ctx, project, entitys::Component::TableName(), json::Value(id));
}

}  // namespace nb::internal::app::model
