#pragma once
// Data access of the saved versions of dashboards ("dashboard_draft"), and
// the read of the dashboards a visible-row scope admits.
//
// Built by DashboardDraft::New(store); the store is required.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "logger/context.h"
#include "service/entitys/dashboard.h"
#include "internal/app/model/model/m_store.h"

namespace nb::internal::app::model {

inline constexpr std::int64_t kCodeDraftDashboards = 120050016;
inline constexpr std::int64_t kCodeDraftUsers = 120050011;

class DashboardDraft {
 public:
  static errors::Result<std::shared_ptr<DashboardDraft>> New(std::shared_ptr<service::reldb::Store> store);

  // One version with its author and dashboard (empty records when they are
  // gone); an unknown id gives an empty record. Every failed read fails.
  errors::Result<service::entitys::DashboardDraft> Get(const nb::logger::Context& ctx, std::string_view project,
                                                       const std::string& id);
  // The versions of the option; "dashboard(.x)" and "user(.x)" projection
  // keys embed them, one read each.
  errors::Result<std::pair<std::int64_t, std::vector<service::entitys::DashboardDraft>>> Query(
      const nb::logger::Context& ctx, std::string_view project, service::reldb::QueryOption query);

  // A version without id gets a new object id, written into it.
  errors::Result<void> Create(const nb::logger::Context& ctx, std::string_view project,
                              service::entitys::DashboardDraft& row);
  // The version's non-empty fields and those of the members sent
  // (reldb::Columns::Sent), whatever their values.
  errors::Result<void> Update(const nb::logger::Context& ctx, std::string_view project, const std::string& id,
                              const service::entitys::DashboardDraft& row, const std::vector<std::string>& sent = {});
  // Every field; a version that is not there is inserted.
  errors::Result<void> Replace(const nb::logger::Context& ctx, std::string_view project, const std::string& id,
                               service::entitys::DashboardDraft row);
  errors::Result<void> Delete(const nb::logger::Context& ctx, std::string_view project, const std::string& id);
  // The ids of the dashboards bound to one of the alternatives (each a
  // work table and, unless all, some of its rows).
  struct Bound {
    std::string table;
    std::vector<std::string> rows;
    bool all = false;
  };
  errors::Result<std::vector<std::string>> DashboardsBoundTo(const nb::logger::Context& ctx, std::string_view project,
                                                             const std::vector<Bound>& scope);

 private:
  explicit DashboardDraft(std::shared_ptr<service::reldb::Store> s) : store_(std::move(s)) {}
  std::shared_ptr<service::reldb::Store> store_;
};

}  // namespace nb::internal::app::model
