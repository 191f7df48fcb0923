#pragma once
// The warning service's global rules as definition and asset-record reads
// merge them: one query for the project's rules, asked on the reading
// request's behalf (its deadline, its log context).

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "internal/app/bll/caller.h"
#include "logger/context.h"
#include "service/entitys/flow.h"
#include "service/reldb/query_option.h"

namespace nb::apiclient {
class Client;
}

namespace nb::internal::app::bll {

// The warning service's rule query (the peer client's QueryRule); the
// context carries the deadline the call ends by.
using RuleQuery = std::function<errors::Result<std::vector<service::entitys::RuleDetailOutput>>(
    const nb::logger::Context&, std::string_view project, const service::reldb::QueryOption&)>;

// The rule query through the peer facade's QueryRule: the option as JSON
// ("序列化查询参数为空, %s"), the reply's result decoded into the rules
// ("解析请求结果错误, %s"). None without a facade.
RuleQuery RulesOver(std::shared_ptr<apiclient::Client> peers);

// The project of c's rules with the members the merges read, asked within
// c's deadline. A read goes on without global settings when the warning
// service fails or does not answer in time: the failure is logged under c's
// context, and no rules are given. None without a query.
std::vector<service::entitys::RuleDetailOutput> GlobalRules(const RuleQuery& query, const Caller& c);

}  // namespace nb::internal::app::bll
