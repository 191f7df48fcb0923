#pragma once
// The warning service's global rules as definitions and asset records merge
// them: one query for the project's rules, a failure logged and read as none.

#include <functional>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "logger/context.h"
#include "service/entitys/flow.h"
#include "service/reldb/query_option.h"

namespace nb::internal::app::model {

// The warning service's rule query (the peer client's QueryRule).
using RuleQuery = std::function<errors::Result<std::vector<service::entitys::RuleDetailOutput>>(
    const nb::logger::Context&, std::string_view project, const service::reldb::QueryOption&)>;

// The project's global rules with the members the merges read; none without
// a query or when the query fails.
std::vector<service::entitys::RuleDetailOutput> GlobalRules(const RuleQuery& query, std::string_view project);

}  // namespace nb::internal::app::model
