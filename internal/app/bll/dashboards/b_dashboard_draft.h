#pragma once
// The saved versions (drafts) of dashboards. A caller who is neither the
// root user nor an administrator sees and changes only the versions of the
// dashboards his visible-row scope admits (a dashboard bound to a work
// table he sees whole, or to a row of it he sees); outside them reads
// answer empty and writes are refused.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "internal/app/bll/caller.h"
#include "service/clock/clock.h"
#include "service/entitys/dashboard.h"
#include "service/reldb/query_option.h"

namespace nb::internal::app::model {
class DashboardDraft;
class Role;
}  // namespace nb::internal::app::model

namespace nb::internal::app::bll {

class RowContext;

class DashboardDraft {
 public:
  struct Deps {
    std::shared_ptr<model::DashboardDraft> DraftModel;
    std::shared_ptr<model::Role> RoleModel;  // the administrator check
    std::shared_ptr<RowContext> Rows;        // the visible-row scopes
    std::shared_ptr<service::clock::Clock> Clock;
    std::string RootUserName;
  };
  static errors::Result<std::shared_ptr<DashboardDraft>> New(Deps d);

  // The author is the caller, whatever the record names.
  errors::Result<void> Create(const Caller& c, service::entitys::DashboardDraftSchema& rec);
  // The members sent (their names in sent, false, 0 and "" included) and
  // the record's other non-empty members; an unknown id is ErrNotFound; a
  // version outside the caller's dashboards is ErrNoPerm.
  errors::Result<void> Update(const Caller& c, const std::string& id, service::entitys::DashboardDraftSchema rec,
                              std::vector<std::string> sent = {});
  // Every member, the creation time kept; an unknown id is inserted.
  errors::Result<void> Replace(const Caller& c, const std::string& id, service::entitys::DashboardDraftSchema rec);
  // An unknown id is no error.
  errors::Result<void> Delete(const Caller& c, const std::string& id);
  // An empty record when unknown or outside the caller's dashboards.
  errors::Result<service::entitys::DashboardDraftSchema> Get(const Caller& c, const std::string& id);
  errors::Result<std::pair<std::int64_t, std::vector<service::entitys::DashboardDraftSchema>>> Query(
      const Caller& c, service::reldb::QueryOption& query);

  // The dashboards whose versions the caller may see; nullopt: all.
  errors::Result<std::optional<std::set<std::string>>> Visible(const Caller& c);

 private:
  explicit DashboardDraft(Deps d) : d_(std::move(d)) {}
  // Refuses a write of a stored version outside the caller's dashboards.
  errors::Result<void> mayWrite(const Caller& c, const service::entitys::DashboardDraft& stored);
  Deps d_;
};

}  // namespace nb::internal::app::bll
