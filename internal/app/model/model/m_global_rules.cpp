/*
 * Fetches five members of a project's rules through the query the caller hands in. An empty list
 * can mean no query, a failed one or no rules, and only the log tells the failure apart.
 */
#include "internal/app/model/model/m_global_rules.h"

#include <utility>

#include "json/json.h"
#include "logger/logger.h"

namespace nb::internal::app::model {

std::vector<service::entitys::RuleDetailOutput> GlobalRules(const RuleQuery& query, std::string_view project) {
  if (!query) return {};
  service::reldb::QueryOption q;
  q.Project = json::Map{{"id", json::Value(1)}, {"name", json::Value(1)}, {"settings", json::Value(1)},
                        {"type", json::Value(1)}, {"range", json::Value(1)}};
  // its own context: the request's deadline does not bound it
  nb::logger::Context bg;
  auto rules = query(bg, project, q);
  if (!rules) {
    logger::WithContext(bg).Errorf("全局规则接口查询错误,%s", rules.error().Error());
    return {};
  }
  return std::move(*rules);
}

}  // namespace nb::internal::app::model
