#pragma once
// The project list that the daily jobs and the log plans walk.

#include <memory>
#include <string_view>

#include "errors/errors.h"
#include "internal/app/bll/b_stats.h"
#include "internal/app/module/module.h"

namespace nb::internal::app::module {

// The list an earlier module shares, else the store's project registry
// (start-up then logs that the shared list is off in `module`).
errors::Result<std::shared_ptr<bll::ProjectList>> ProjectListOf(Deps& d, std::string_view module);

}  // namespace nb::internal::app::module
