#pragma once
// Every record the platform stores in a table of its own, listed once. The
// names reserved for the platform's tables are read from here, so a record
// added to the list is protected everywhere a name is checked.

#include <string>
#include <string_view>
#include <vector>

#include "service/entitys/column.h"

namespace nb::service::entitys {

struct StoredTable {
  std::string Name;             // the table's name
  std::vector<Column> Columns;  // as the record declares them
};

// The stored records, each table once (two records sharing a table appear
// once, under the first).
const std::vector<StoredTable>& Catalogue();

// The catalogued tables a project's store is set up with, and the logs'
// archive; the others come with their first write or live in the platform's
// own store.
const std::vector<StoredTable>& ProjectTables();

// The catalogued table of that name (exact), or nullptr.
const StoredTable* Catalogued(std::string_view name);

// Whether the name is one of the platform's own tables, the archive tables
// of the logs and asset records among them, whatever its letter case (some
// stores fold the case of table names). A work table may never take such a
// name, and nothing that reads "a row of the table a client named" may reach
// one.
bool IsPlatformTable(std::string_view name);

}  // namespace nb::service::entitys
