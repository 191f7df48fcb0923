// Helper of bench/dashboard_list.sh: a token for the running core, the seed
// (dashboards with their creators, catalogs, sites and themes, the rows of
// the bound work tables, the favourites, and the narrowed user's role with
// its view list), and the direct rate of the dashboard list's reads through
// the sqlite3 C API with prepared statements: the count, the page of 50,
// then the page's users, work tables, bound rows (one read per work table,
// as the core reads them), catalogs, sites, themes and the caller's marks,
// each read once with the page's ids.
//
//   dashboard_list_bench token <redis addr> <signing key> <project> <user>
//   dashboard_list_bench seed <sqlite path> <project> <dashboards> <creators> <catalogs> <sites>
//                             <tables> <favourites> <narrowed user> <viewable>
//   dashboard_list_bench direct <sqlite path> <threads> <seconds> <dashboards> <tables> <caller> [viewable]
//
// "direct" prints its rate, then the dashboards of its page and the count.
//
// The work tables t0..t<tables-1> are defined through the core before the
// seed (bench/dashboard_list.sh does it); the seed fills their rows. The
// narrowed user may view every dashboards/viewable-th dashboard; half the
// favourites are his (of those), half the root user's.

#include <sqlite3.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "json/json.h"
#include "service/entitys/catalog.h"
#include "service/entitys/dashboard.h"
#include "service/entitys/site.h"
#include "service/entitys/theme.h"
#include "service/entitys/user.h"
#include "service/reldb/typed.h"

namespace {

namespace reldb = nb::service::reldb;
namespace entitys = nb::service::entitys;
namespace json = nb::json;

constexpr const char* kRoot = "benchroot";

std::string Num(const char* prefix, int i) { return prefix + std::to_string(i); }

// The ids the narrowed user may view: every step-th dashboard.
std::vector<std::string> Viewable(int dashboards, int viewable) {
  std::vector<std::string> ids;
  const int step = viewable > 0 ? std::max(1, dashboards / viewable) : 1;
  for (int i = 0; i < dashboards && static_cast<int>(ids.size()) < viewable; i += step) ids.push_back(Num("d", i));
  return ids;
}

template <class T>
bool Put(reldb::DBClient& s, const std::string& project, std::vector<T>& rows) {
  if (auto r = reldb::InsertAs(s, {}, project, rows); !r) return std::cerr << r.error().Error() << "\n", false;
  return true;
}

int Seed(char** argv) {
  auto db = reldb::NewDB(nb::bench::StoreConf("sqlite", argv[2]));
  if (!db) return std::cerr << db.error().Error() << "\n", 1;
  auto& store = *db->first;
  const std::string project = argv[3], narrowed = argv[10];
  const int dashboards = std::atoi(argv[4]), creators = std::atoi(argv[5]), catalogs = std::atoi(argv[6]),
            sites = std::atoi(argv[7]), tables = std::atoi(argv[8]), favourites = std::atoi(argv[9]),
            viewable = std::atoi(argv[11]);

  std::vector<entitys::User> us(creators + 1);
  for (int i = 0; i < creators; ++i) us[i].ID = Num("c", i), us[i].Name = Num("creator ", i);
  // the narrowed user creates none: his list is his role's view list alone
  us[creators].ID = narrowed;
  us[creators].Name = narrowed;
  if (!Put(store, project, us)) return 1;

  std::vector<entitys::Theme> themes(sites);
  std::vector<entitys::Site> ss(sites);
  for (int i = 0; i < sites; ++i) {
    themes[i].ID = Num("th", i);
    themes[i].Name = Num("theme ", i);
    themes[i].Config = R"({"color":"#123456"})";
    ss[i].ID = Num("s", i);
    ss[i].Name = Num("site ", i);
    ss[i].ThemeID = themes[i].ID;
  }
  if (!Put(store, project, themes) || !Put(store, project, ss)) return 1;

  std::vector<entitys::Catalog> cs(catalogs);
  for (int i = 0; i < catalogs; ++i) cs[i].ID = Num("cat", i), cs[i].Name = Num("catalog ", i);
  if (!Put(store, project, cs)) return 1;

  // dashboard i is bound to row n<i> of work table t<i % tables>
  std::vector<reldb::Rows> bound(tables);
  for (int i = 0; i < dashboards; ++i)
    bound[i % tables].push_back({{"id", json::Value(Num("n", i))}, {"name", json::Value(Num("node ", i))}});
  for (int t = 0; t < tables; ++t)
    for (std::size_t at = 0; at < bound[t].size(); at += 500) {
      reldb::Rows part(bound[t].begin() + at, bound[t].begin() + std::min(bound[t].size(), at + 500));
      if (auto r = store.Insert({}, project, Num("t", t), part, {}); !r)
        return std::cerr << r.error().Error() << "\n", 1;
    }

  for (int at = 0; at < dashboards; at += 500) {
    std::vector<entitys::Dashboard> rows;
    for (int i = at; i < std::min(dashboards, at + 500); ++i) {
      entitys::Dashboard d;
      d.ID = Num("d", i);
      d.Name = Num("dashboard ", i);
      d.Remark = "seeded";
      d.Data = R"({"cells":[{"id":"a1","type":"text","value":"hello"}]})";
      d.IsDelete = false;
      d.Focus = false;
      d.UserID = Num("c", i % creators);
      d.CatalogID = Num("cat", i % catalogs);
      d.SiteID = Num("s", i % sites);
      d.TableID = Num("t", i % tables);
      d.TableDataID = Num("n", i);
      rows.push_back(std::move(d));
    }
    if (!Put(store, project, rows)) return 1;
  }

  const auto view = Viewable(dashboards, viewable);
  std::vector<entitys::DashboardStatusFocus> marks;
  for (int i = 0; i < favourites; ++i) {
    entitys::DashboardStatusFocus f;
    const bool his = i % 2 == 1;
    f.UserId = his ? narrowed : kRoot;
    f.DashboardId = his ? view[(i / 2) % view.size()] : Num("d", (i / 2) * 7 % dashboards);
    f.Focus = true;
    marks.push_back(std::move(f));
  }
  if (!Put(store, project, marks)) return 1;

  // the narrowed user's role: the detail check on and one view entry per
  // dashboard he may see, as an administrator's grants leave them
  json::Array permission{json::Value("dashboard.view"), json::Value("dashboard_detailFilter")};
  for (const auto& id : view) permission.push_back(json::Value("dashboard_" + id + ".view"));
  std::vector<entitys::Role> roles(1);
  roles[0].ID = "viewer";
  roles[0].Name = "viewer";
  roles[0].Permission = json::MarshalValue(json::Value(std::move(permission))).value_or("[]");
  roles[0].Disabled = false;
  std::vector<entitys::UserRole> links(1);
  links[0].UserId = narrowed;
  links[0].RoleId = "viewer";
  if (!Put(store, project, roles) || !Put(store, project, links)) return 1;
  db->second();
  return 0;
}

std::string Cell(sqlite3_stmt* s, int i) {
  const unsigned char* t = sqlite3_column_text(s, i);
  return t ? reinterpret_cast<const char*>(t) : "";
}

std::string Ids(const std::set<std::string>& ids) {
  json::Array a;
  for (const auto& id : ids) a.push_back(json::Value(id));
  return json::MarshalValue(json::Value(std::move(a))).value_or("[]");
}

// Runs s with the JSON id list bound first, giving each row's cells.
template <class F>
void Each(sqlite3_stmt* s, const std::string& ids, F&& f) {
  sqlite3_reset(s);
  sqlite3_bind_text(s, 1, ids.c_str(), static_cast<int>(ids.size()), SQLITE_TRANSIENT);
  while (sqlite3_step(s) == SQLITE_ROW) f(s);
}

// One round: what GET /core/dashboard reads for one page.
struct Worker {
  sqlite3* db = nullptr;
  std::string caller, view;  // view: the JSON list of the narrowing, or empty
  sqlite3_stmt *count = nullptr, *page = nullptr, *users = nullptr, *tables = nullptr, *catalogs = nullptr,
               *sites = nullptr, *themes = nullptr, *marks = nullptr;
  std::map<std::string, sqlite3_stmt*> nodes;  // work table -> its bound rows' read

  bool Prepare(const std::string& sql, sqlite3_stmt** s) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, s, nullptr) == SQLITE_OK) return true;
    std::cerr << sqlite3_errmsg(db) << ": " << sql << "\n";
    return false;
  }
  bool Open(const std::string& path, int tableCount) {
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) return false;
    const std::string where = view.empty() ? "" : R"( WHERE "id" IN (SELECT value FROM json_each(?)))";
    const std::string in = R"( WHERE "id" IN (SELECT value FROM json_each(?)))";
    bool ok = Prepare("SELECT count(*) FROM \"dashboard\"" + where, &count) &&
              Prepare(R"(SELECT "id","name","focus","user","catalog","site","table","tableData" FROM "dashboard")" +
                          where + " LIMIT 50",
                      &page) &&
              Prepare(R"(SELECT "id","name" FROM "user")" + in, &users) &&
              Prepare(R"(SELECT "id","title" FROM "table")" + in, &tables) &&
              Prepare(R"(SELECT "id","name" FROM "catalog")" + in, &catalogs) &&
              Prepare(R"(SELECT "id","name","theme" FROM "site")" + in, &sites) &&
              Prepare(R"(SELECT "id","name","config","themeType" FROM "theme")" + in, &themes) &&
              Prepare(R"(SELECT "dashboardId","focus" FROM "dashboard_focus" WHERE "dashboardId" IN (SELECT value FROM json_each(?)) AND "userId" = ?)",
                      &marks);
    for (int t = 0; ok && t < tableCount; ++t)
      ok = Prepare(R"(SELECT "id","name" FROM "t)" + std::to_string(t) + "\"" + in, &nodes[Num("t", t)]);
    return ok;
  }
  // The page's dashboards and the count, after the page was written as the
  // reply's JSON text; nothing when a read failed.
  struct Read {
    long long rows = 0, total = 0;
  };
  std::optional<Read> Round() {
    sqlite3_reset(count);
    if (!view.empty()) sqlite3_bind_text(count, 1, view.c_str(), static_cast<int>(view.size()), SQLITE_STATIC);
    if (sqlite3_step(count) != SQLITE_ROW) return std::nullopt;
    const auto total = sqlite3_column_int64(count, 0);
    struct Row {
      std::string id, name, user, catalog, site, table, node;
      bool focus = false;
    };
    std::vector<Row> rows;
    std::set<std::string> ids, userIds, tableIds, catalogIds, siteIds;
    std::map<std::string, std::set<std::string>> nodeIds;
    sqlite3_reset(page);
    if (!view.empty()) sqlite3_bind_text(page, 1, view.c_str(), static_cast<int>(view.size()), SQLITE_STATIC);
    while (sqlite3_step(page) == SQLITE_ROW) {
      Row r{Cell(page, 0), Cell(page, 1), Cell(page, 3), Cell(page, 4), Cell(page, 5), Cell(page, 6), Cell(page, 7)};
      ids.insert(r.id);
      userIds.insert(r.user);
      catalogIds.insert(r.catalog);
      siteIds.insert(r.site);
      tableIds.insert(r.table);
      nodeIds[r.table].insert(r.node);
      rows.push_back(std::move(r));
    }
    std::map<std::string, std::string> userName, tableTitle, catalogName, nodeName;
    Each(users, Ids(userIds), [&](sqlite3_stmt* s) { userName[Cell(s, 0)] = Cell(s, 1); });
    Each(tables, Ids(tableIds), [&](sqlite3_stmt* s) { tableTitle[Cell(s, 0)] = Cell(s, 1); });
    for (const auto& [table, list] : nodeIds)
      if (auto it = nodes.find(table); it != nodes.end())
        Each(it->second, Ids(list), [&](sqlite3_stmt* s) { nodeName[Cell(s, 0)] = Cell(s, 1); });
    Each(catalogs, Ids(catalogIds), [&](sqlite3_stmt* s) { catalogName[Cell(s, 0)] = Cell(s, 1); });
    std::map<std::string, std::pair<std::string, std::string>> siteOf;  // id -> name, theme
    std::set<std::string> themeIds;
    Each(sites, Ids(siteIds), [&](sqlite3_stmt* s) {
      siteOf[Cell(s, 0)] = {Cell(s, 1), Cell(s, 2)};
      themeIds.insert(Cell(s, 2));
    });
    std::map<std::string, json::Value> themeOf;
    Each(themes, Ids(themeIds), [&](sqlite3_stmt* s) {
      themeOf[Cell(s, 0)] = json::Value(json::Map{{"id", json::Value(Cell(s, 0))},
                                                  {"name", json::Value(Cell(s, 1))},
                                                  {"config", json::Parse(Cell(s, 2)).value_or(json::Value())},
                                                  {"themeType", json::Value(Cell(s, 3))}});
    });
    std::map<std::string, bool> focus;
    sqlite3_reset(marks);
    const std::string pageIds = Ids(ids);
    sqlite3_bind_text(marks, 1, pageIds.c_str(), static_cast<int>(pageIds.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(marks, 2, caller.c_str(), static_cast<int>(caller.size()), SQLITE_STATIC);
    while (sqlite3_step(marks) == SQLITE_ROW) focus.try_emplace(Cell(marks, 0), sqlite3_column_int(marks, 1) != 0);

    json::Array out;
    for (const auto& r : rows) {
      const auto& site = siteOf[r.site];
      out.push_back(json::Value(json::Map{
          {"id", json::Value(r.id)},
          {"name", json::Value(r.name)},
          {"focus", json::Value(focus.contains(r.id) && focus[r.id])},
          {"user", json::Value(json::Map{{"id", json::Value(r.user)}, {"name", json::Value(userName[r.user])}})},
          {"catalog",
           json::Value(json::Map{{"id", json::Value(r.catalog)}, {"name", json::Value(catalogName[r.catalog])}})},
          {"site", json::Value(json::Map{{"id", json::Value(r.site)},
                                         {"name", json::Value(site.first)},
                                         {"theme", themeOf[site.second]}})},
          {"table", json::Value(json::Map{{"id", json::Value(r.table)}, {"title", json::Value(tableTitle[r.table])}})},
          {"tableData", json::Value(json::Map{{"id", json::Value(r.node)}, {"name", json::Value(nodeName[r.node])}})}}));
    }
    const long long shown = static_cast<long long>(out.size());
    if (total == 0 || json::MarshalValue(json::Value(std::move(out))).value_or("").empty()) return std::nullopt;
    return Read{shown, total};
  }
  ~Worker() {
    for (auto* s : {count, page, users, tables, catalogs, sites, themes, marks}) sqlite3_finalize(s);
    for (auto& [t, s] : nodes) sqlite3_finalize(s);
    sqlite3_close(db);
  }
};

int Direct(char** argv, int argc) {
  const std::string path = argv[2];
  const int threads = std::atoi(argv[3]);
  const double seconds = std::atof(argv[4]);
  const int dashboards = std::atoi(argv[5]), tables = std::atoi(argv[6]);
  const std::string caller = argv[7];
  // the narrowing: the ids of the seed's view list
  std::string view;
  if (argc > 8) {
    std::set<std::string> ids;
    for (const auto& id : Viewable(dashboards, std::atoi(argv[8]))) ids.insert(id);
    view = Ids(ids);
  }
  nb::bench::RoundWork work;
  return nb::bench::PrintRateAndWork(threads, seconds, "the direct reads failed", work, [&](int, auto more, long& done) {
    Worker w;
    w.caller = caller;
    w.view = view;
    if (!w.Open(path, tables)) return false;
    for (; more(); ++done) {
      auto got = w.Round();
      if (!got || !work.Same(got->rows, got->total)) return false;
    }
    return true;
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "token" && argc == 6) return nb::bench::PrintToken(argv);
  if (mode == "seed" && argc == 12) return Seed(argv);
  if (mode == "direct" && (argc == 8 || argc == 9)) return Direct(argv, argc);
  std::cerr << "usage: see the head of bench/dashboard_list_bench.cpp\n";
  return 2;
}
