#pragma once
// The project list that the daily jobs and the log plans walk.

#include <memory>
#include <string_view>

#include "errors/errors.h"
#include "internal/app/bll/b_stats.h"
#include "internal/app/module/module.h"

namespace nb::internal::app::module {

// The store's project registry as the list, built by the first module that
// needs it and shared with the later ones.
errors::Result<std::shared_ptr<bll::ProjectList>> ProjectListOf(Deps& d, std::string_view module);

}  // namespace nb::internal::app::module
