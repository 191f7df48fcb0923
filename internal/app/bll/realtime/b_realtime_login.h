#pragma once
// Who opens a realtime subscription: the user of its token, whether he is an
// administrator, and the rows he may see. Runs on the realtime executor,
// never on an I/O thread.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "errors/errors.h"

#include "internal/app/bll/realtime/b_realtime_filter.h"
#include "logger/context.h"

namespace nb::service::pkg::auth {
class Auther;
}
namespace nb::internal::app::model {
class Role;
}

namespace nb::internal::app::bll {
class RowContext;
}

namespace nb::internal::app::bll::realtime {

class Gate {
 public:
  struct Deps {
    std::shared_ptr<service::pkg::auth::Auther> Auth;
    std::shared_ptr<model::Role> Roles;  // the administrator check
    std::shared_ptr<RowContext> Rows;    // the visible-row scope
    std::string RootUserName;
  };
  // Refuses without the token service, the role data access or the row
  // context, naming the missing one.
  static errors::Result<std::shared_ptr<Gate>> New(Deps d);

  // Fills v.UserID, v.Admin and (with scope, for a narrowed user) v.Scope;
  // the refusal a subscription answers otherwise. A token of another
  // project is refused like a bad one.
  std::optional<Refusal> Admit(const std::string& token, bool scope, Viewer& v) const;

 private:
  explicit Gate(Deps d) : d_(std::move(d)) {}
  Deps d_;
};

}  // namespace nb::internal::app::bll::realtime
