#pragma once
// The flows of a login: every published, valid flow of type "用户登录" whose
// recipients include the user who logged in, started on the flow engine
// with the login's log record and the user's reference entries.

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "json/value.h"
#include "logger/context.h"

namespace nb::apiclient {
class Client;
}
namespace nb::service::redisdb {
class Client;
}
namespace nb::service::cache {
class DataAquisitionClient;
}

namespace nb::service::flow {

// The user's rows in department tables: table id -> row ids.
using DeptMemberships = std::map<std::string, std::set<std::string>>;

// data: the login's log record as a map with "user" (the user id) and
// optionally "department"; each flow starts from it plus its own keys. A
// failing flow list is returned ("获取用户登录流程失败:%s"); everything else
// skips one flow.
errors::Result<void> TriggerLoginFlow(const logger::Context& ctx, redisdb::Client& redis,
                                      cache::DataAquisitionClient& gateway, apiclient::Client& peers,
                                      std::string_view project, const json::Map& data,
                                      const DeptMemberships& memberships);

// How the login logic starts them (the gateway, Redis and the facade bound).
struct LoginFlowHook {
  std::function<errors::Result<void>(const logger::Context&, std::string_view project, const json::Map& data,
                                     const DeptMemberships& memberships)>
      Start;
};

}  // namespace nb::service::flow
