/*
 * Answers what kind a user is by putting a short-lived in-process cache in front of the user
 * table. A hit returns at once; otherwise the store is read, and the answer is kept only if its
 * type is not "app".
 */
#include "internal/app/model/model/users/m_app_users.h"

#include "internal/app/model/model/m_wrap.h"
#include "service/cache/cache.h"

namespace nb::internal::app::model {

errors::Result<std::shared_ptr<AppUsers>> AppUsers::New(std::shared_ptr<User> users, Clock clock) {
  if (!users) return errors::Err(MissingCollaborator("model::AppUsers", "User"));
  return std::shared_ptr<AppUsers>(new AppUsers(std::move(users), std::move(clock)));
}

AppUsers::AppUsers(std::shared_ptr<User> users, Clock clock)
    : users_(std::move(users)), notApps_(std::make_unique<service::cache::LocalCache>(std::move(clock))) {}

AppUsers::~AppUsers() = default;

errors::Result<User::Kind> AppUsers::KindOf(const nb::logger::Context& ctx, std::string_view project,
                                           const std::string& id) {
  const std::string key = service::cache::LocalKey(project, {id});
  if (auto hit = notApps_->Get(key))
    if (const auto* kind = std::any_cast<User::Kind>(&*hit)) return *kind;
  auto read = users_->KindOf(ctx, project, id);
  NB_TRY(read);
  // A failed read has returned by now, so errors are not kept, while an id without a row is.
  User::Kind kind = read->value_or(User::Kind{});
  if (kind.Type != "app") notApps_->Set(key, kind, kNotAppLife);
  return kind;
}

}  // namespace nb::internal::app::model
