/*
 * Tells the type of a user id, keeping answers other than "app" in a local cache for a limited
 * time. TypeOf tries the cache first and falls back to the User model, so an "app" id is read anew
 * on each call.
 */
#include "internal/app/model/model/m_app_users.h"

#include "internal/app/model/model/m_user.h"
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

errors::Result<std::string> AppUsers::TypeOf(const nb::logger::Context& ctx, std::string_view project,
                                             const std::string& id) {
  const std::string key = service::cache::LocalKey(project, {id});
  // The pointer form of any_cast gives null on another stored type, which then counts as a miss.
  if (auto hit = notApps_->Get(key))
    if (const auto* type = std::any_cast<std::string>(&*hit)) return *type;
  auto read = users_->TypeOf(ctx, project, id);
  NB_TRY(read);
  std::string type = read->value_or("");
  // An id that becomes an app can keep its old answer until kNotAppLife has passed.
  if (type != "app") notApps_->Set(key, type, kNotAppLife);
  return type;
}

}  // namespace nb::internal::app::model
