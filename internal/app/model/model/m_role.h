#pragma once
// Role data access used across domains: the administrator check.

#include <string_view>

#include "errors/errors.h"
#include "logger/context.h"
#include "service/reldb/client.h"

namespace nb::internal::app::model {

// True for a user whose isSuper is set or who holds the role named
// "超级管理员"; false without error for a user id with no row.
errors::Result<bool> AdminRoleCheck(const nb::logger::Context& ctx, service::reldb::Client& db,
                                    std::string_view project, std::string_view userId);

}  // namespace nb::internal::app::model
