#include "internal/app/model/model/m_wrap.h"

#include "internal/app/model/model/m_table_schema.h"

namespace nb::internal::app::model {

namespace {
bool Has(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }
}  // namespace

errors::Result<void> RunTransaction(service::reldb::Client& db,
                                    const std::function<errors::Result<void>(service::reldb::SimpleClient&)>& fc) {
  errors::Result<void> r;
  try {
    r = db.Transaction(fc);
  } catch (const std::exception& e) {
    r = errors::Err(errors::New(e.what()));
  }
  if (!r) return errors::Err(errors::Wrap400Err(r.error(), kCodeTransaction));
  return {};
}

errors::Result<void> RunWithRepair(service::reldb::Client& db, std::string_view project,
                                   const std::vector<SideTable>& sideTables,
                                   const std::function<errors::Result<void>()>& runTx) {
  auto first = runTx();
  if (first) return {};
  errors::ResponseError cls = db.CheckErr(project, first.error());
  std::string text = cls.Error();
  bool createDB = Has(text, "db not exist");
  bool migrate = createDB || Has(text, "table not exist") || Has(text, "Unknown column") ||
                 Has(text, "does not exist");
  if (!migrate) return errors::Err(cls);
  if (createDB)
    if (auto c = db.CreateDB(project); !c) return c;
  // The repair runs outside every transaction, with no deadline of the request.
  service::reldb::Ctx bg;
  for (const auto& [name, layout] : sideTables)
    if (auto u = db.UpdateTable(bg, project, name, layout); !u) return u;
  return runTx();
}

}  // namespace nb::internal::app::model
