#pragma once
// Whether a user is an application: the gRPC frame asks on every call that
// is not another platform service's, so a person's answer is kept a while.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "internal/app/model/model/users/m_user.h"
#include "logger/context.h"

namespace nb::service::cache {
class LocalCache;
}

namespace nb::internal::app::model {

class AppUsers {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // How long a type other than "app" is kept.
  static constexpr std::chrono::seconds kNotAppLife{10};

  // Refuses without the user data access.
  static errors::Result<std::shared_ptr<AppUsers>> New(std::shared_ptr<User> users,
                                                       Clock clock = &std::chrono::steady_clock::now);
  ~AppUsers();

  // The user's kind (an empty type for an id without a row). A type other
  // than "app" is kept in this process for kNotAppLife, so that the calls
  // of people read no store; an application is read on every call, so one
  // that stops being one acts as a person from its next call on, and only
  // a person made an application is seen as one up to kNotAppLife later.
  errors::Result<User::Kind> KindOf(const nb::logger::Context& ctx, std::string_view project,
                                    const std::string& id);

 private:
  AppUsers(std::shared_ptr<User> users, Clock clock);
  std::shared_ptr<User> users_;
  std::unique_ptr<service::cache::LocalCache> notApps_;
};

}  // namespace nb::internal::app::model
