#pragma once
// The shape shared by the transactional writes of definitions and rows: run
// the transaction; on a missing database, table or column repair the side
// tables of the write and run it exactly once more.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "service/reldb/client.h"

namespace nb::internal::app::model {

// A side table of a write: its name and its record layout.
using SideTable = std::pair<std::string, service::reldb::Layout>;

// Runs fc in one store transaction; a failure comes back as 400, code
// 120020016, with the failing step's error as cause.
errors::Result<void> RunTransaction(service::reldb::Client& db,
                                    const std::function<errors::Result<void>(service::reldb::SimpleClient&)>& fc);

// One transaction, one repair of the side tables, one retry. The stale
// cached plan and unclassified failures are returned without a retry.
errors::Result<void> RunWithRepair(service::reldb::Client& db, std::string_view project,
                                   const std::vector<SideTable>& sideTables,
                                   const std::function<errors::Result<void>()>& runTx);

}  // namespace nb::internal::app::model
