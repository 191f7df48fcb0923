#pragma once
// What the data-access classes share: the refusal of a missing collaborator
// and the transaction of a write with the store's one repair and one rerun.

#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "internal/app/model/model/m_store.h"

namespace nb::internal::app::model {

// The error of a constructor refused for a missing collaborator, in the
// wiring's words (component and collaborator named).
errors::ResponseError MissingCollaborator(std::string_view object, std::string_view collaborator);

// Runs fc in one store transaction. A failure on a missing database, table
// or column migrates the repair tables and runs fc exactly once more; the
// final failure comes back as 400, code 120020016, with the failing step's
// error as cause. insertsTogether: fc returns every failure of the store it
// meets, and its inserts may go to the store together
// (Store::TransactionInsertsTogether).
errors::Result<void> RunTransaction(service::reldb::Store& store, std::string_view project,
                                    const std::vector<service::reldb::TableLayout>& repair,
                                    const service::reldb::TxFunc& fc, bool insertsTogether = false);

}  // namespace nb::internal::app::model
