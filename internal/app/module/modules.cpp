// The modules of the service in build order: a module comes after the ones
// whose shared objects it needs. Adding a domain is its files and one entry
// here.

#include "internal/app/module/module.h"

#include "logger/logger.h"

namespace nb::internal::app::module {

// Fixes the order in which the service's modules are built and records what a module has to run
// without. All gives the list of names paired with build functions, and each of those takes the
// shared Deps and an Offer to fill. A module publishes objects into Deps and later ones fetch them
// from there, so the list order decides what a build function finds. Off joins module and missing
// part into one line, and logs and stores it the first time; a repeat of the same pair returns
// silently.
void Deps::Off(std::string_view module, std::string_view what) {
  std::string line = std::string(module) + ": " + std::string(what);
  for (const auto& o : offs_)
    if (o == line) return;
  logger::Infof(kMsgOff, std::string(module), std::string(what));
  offs_.push_back(std::move(line));
}

// The declarations stand here so that the table can take their addresses; a definition must keep
// this namespace and signature or the link fails. Their order here has no effect: BuildLogRoutes
// is declared third yet built near the end.
errors::Result<void> BuildTime(Deps&, Offer&);
errors::Result<void> BuildLog(Deps&, Offer&);
errors::Result<void> BuildLogRoutes(Deps&, Offer&);
errors::Result<void> BuildLogRetention(Deps&, Offer&);
errors::Result<void> BuildRoleStore(Deps&, Offer&);
errors::Result<void> BuildRole(Deps&, Offer&);
errors::Result<void> BuildDept(Deps&, Offer&);
errors::Result<void> BuildTableData(Deps&, Offer&);
errors::Result<void> BuildTableRecord(Deps&, Offer&);
errors::Result<void> BuildFlow(Deps&, Offer&);
errors::Result<void> BuildDashboard(Deps&, Offer&);
errors::Result<void> BuildDisplay(Deps&, Offer&);
errors::Result<void> BuildTableSchema(Deps&, Offer&);
errors::Result<void> BuildMessage(Deps&, Offer&);
errors::Result<void> BuildSetting(Deps&, Offer&);
errors::Result<void> BuildOutside(Deps&, Offer&);
errors::Result<void> BuildUser(Deps&, Offer&);
errors::Result<void> BuildAuth(Deps&, Offer&);
errors::Result<void> BuildInterfaces(Deps&, Offer&);
errors::Result<void> BuildI18N(Deps&, Offer&);
errors::Result<void> BuildWeChat(Deps&, Offer&);
errors::Result<void> BuildTableDataArchive(Deps&, Offer&);
errors::Result<void> BuildTsdb(Deps&, Offer&);
errors::Result<void> BuildDataRecord(Deps&, Offer&);
errors::Result<void> BuildCatalog(Deps&, Offer&);
errors::Result<void> BuildComponent(Deps&, Offer&);
errors::Result<void> BuildWebsocket(Deps&, Offer&);
errors::Result<void> BuildSystemVariable(Deps&, Offer&);
errors::Result<void> BuildMediaLibrary(Deps&, Offer&);
errors::Result<void> BuildBackup(Deps&, Offer&);

const std::vector<Module>& All() {
  // Built on the first call and then kept, so callers may hold the reference. Take care when
  // moving entries: tableData needs the role store and so follows roleStore, while role follows
  // tableData because it takes bll::RowContext as optional. With role first, start-up would not
  // fail, but role changes would no longer refresh cached permission contexts.
  static const std::vector<Module> kAll{
      {"time", BuildTime},   {"log", BuildLog},   {"roleStore", BuildRoleStore},
      {"mediaLibrary", BuildMediaLibrary}, {"flow", BuildFlow},
      {"tableData", BuildTableData}, {"role", BuildRole}, {"dept", BuildDept}, {"dashboard", BuildDashboard}, {"display", BuildDisplay}, {"tableSchema", BuildTableSchema},
      {"message", BuildMessage},
      {"setting", BuildSetting}, {"outside", BuildOutside}, {"user", BuildUser}, {"systemVariable", BuildSystemVariable}, {"interfaces", BuildInterfaces}, {"websocket", BuildWebsocket}, {"tableRecord", BuildTableRecord}, {"auth", BuildAuth},
      {"logRoutes", BuildLogRoutes}, {"logRetention", BuildLogRetention},
      {"i18n", BuildI18N}, {"wechat", BuildWeChat},
      {"tableDataArchive", BuildTableDataArchive},
      {"tsdb", BuildTsdb}, {"dataRecord", BuildDataRecord},
      {"catalog", BuildCatalog},
      {"component", BuildComponent},
      {"backup", BuildBackup},
  };
  return kAll;
}

}  // namespace nb::internal::app::module
