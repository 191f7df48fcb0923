// The dashboard and dashboard-version stores on every dialect: the name
// scope with the recycle bin apart, reads with related records, lists that
// embed them one read per kind, and the transactional writes.
#include "internal/app/model/model/dashboards/m_dashboard.h"

#include "internal/app/model/model/dashboards/m_dashboard_draft.h"
#include "internal/app/model/model/dashboards/m_dashboard_get.h"
#include "internal/app/model/model/m_store_for_test.h"
#include "internal/app/model/model/role_store_for_test.h"
#include "service/entitys/site.h"

namespace nb::internal::app::model {
namespace {

namespace entitys = service::entitys;
namespace reldb = service::reldb;

// Runs the dashboard store over a CountingClient that wraps the inherited db, so a test can count
// the reads one call costs. Dashboards are seeded through the store's own CreateWrap, while
// related records go straight into db. That lets a test store links to records that do not exist,
// the state in which Get and Query behave differently.
class DashboardStoreTest : public testing::Store {
 protected:
  // The base set-up runs first because the counting client wraps db. Helpers keep using db
  // directly, so what they do is not seen through counting.
  void SetUp() override {
    testing::Store::SetUp();
    counting = std::make_shared<testing_store::CountingClient>(db);
    dashboards = *Dashboard::New(counting);
  }
  // The defaults give a live dashboard with no links. The bin flag has three states: false is
  // live, true is in the bin, and std::nullopt leaves the flag unset. A failed ASSERT here returns
  // from this helper only, and the calling test runs on.
  void AddDashboard(const std::string& id, const std::string& name, std::optional<bool> inBin = false,
                    const std::string& catalog = "", const std::string& site = "", const std::string& user = "",
                    const std::string& table = "", const std::string& row = "") {
    entitys::Dashboard d;
    d.ID = id;
    d.Name = name;
    d.IsDelete = inBin;
    d.CatalogID = catalog;
    d.SiteID = site;
    d.UserID = user;
    d.TableID = table;
    d.TableDataID = row;
    auto r = dashboards->CreateWrap(ctx, project, &d, nullptr);
    ASSERT_TRUE(r) << r.error().Error();
  }
  // Inserts one record of whatever entity type is passed, without going through a model store. No
  // related record has to exist first.
  template <class R>
  void Add(R row) {
    std::vector<R> rows{std::move(row)};
    auto r = reldb::InsertAs(*db, ctx, project, rows);
    ASSERT_TRUE(r) << r.error().Error();
  }
  // The theme is kept as a bare id, so a site can name a theme that was never added, as "s2" does
  // with "gone".
  void AddSite(const std::string& id, const std::string& theme) {
    entitys::Site s;
    s.ID = id;
    s.Name = "site-" + id;
    s.ThemeID = theme;
    Add(s);
  }
  void AddTheme(const std::string& id) {
    entitys::Theme t;
    t.ID = id;
    t.Name = "theme-" + id;
    Add(t);
  }
  // A work table T with row table columns id, name (and its definition row).
  void AddRowTable(const std::string& id, const std::vector<std::string>& rowIds) {
    entitys::Table t;
    t.ID = id;
    t.Title = "title-" + id;
    Add(t);
    // The row table is named by the work table's id and must exist before the insert below. Its
    // "name" column is what the "node.name" projection reads in the list test.
    auto u = db->UpdateTable(ctx, project, id,
                             {entitys::Column{.name = "id", .json_key = "id", .size = 64, .primary = true},
                              entitys::Column{.name = "name", .json_key = "name", .type = entitys::SqlType::Varchar}});
    ASSERT_TRUE(u) << u.error().Error();
    reldb::Rows rows;
    // Row names derive from the ids, so "r1" is stored with the name "row-r1", the value the tests
    // compare with.
    for (const auto& r : rowIds) rows.push_back({{"id", json::Value(r)}, {"name", json::Value("row-" + r)}});
    auto w = db->Insert(ctx, project, id, rows, {});
    ASSERT_TRUE(w) << w.error().Error();
  }
  static entitys::CatalogSchema Catalog(const std::string& id) {
    entitys::CatalogSchema c;
    c.ID = id;
    return c;
  }
  static entitys::SiteSchema SiteOf(const std::string& id) {
    entitys::SiteSchema s;
    s.ID = id;
    return s;
  }

  // Tests set its finds member to 0 just before the call they measure; otherwise earlier reads
  // would be included.
  std::shared_ptr<testing_store::CountingClient> counting;
  std::shared_ptr<Dashboard> dashboards;
};

// Each case asks whether a name is free for a given id, catalog and site. The seeds cover a full
// scope (d1), an unset bin flag (d2), a binned name (d3), no catalog (d4) and a catalog cleared
// afterwards (d5).
TEST_P(DashboardStoreTest, NamesAreUniqueWithinTheirScopeAndTheBinApart) {
  AddDashboard("d1", "Plan", false, "c1", "s1");
  AddDashboard("d2", "Board", std::nullopt);
  AddDashboard("d3", "Old", true, "c1");
  AddDashboard("d4", "Free");
  AddDashboard("d5", "Loose", false, "c1");
  // a catalog and a site cleared by a partial write are stored NULL
  auto cleared = db->UpdateByID(ctx, project, entitys::Dashboard::TableName(), json::Value("d5"),
                                reldb::Row{{"catalog", json::Value()}}, reldb::LayoutOf<entitys::Dashboard>(),
                                reldb::Columns::Only({"catalog"}));
  // From here d5 has NULL as its catalog, while d4 was created with an empty string. The cases
  // "Free" and "Loose" expect both to count as having no catalog.
  ASSERT_TRUE(cleared) << cleared.error().Error();
  auto c1 = Catalog("c1"), c2 = Catalog("c2"), none = Catalog("");
  auto s1 = SiteOf("s1"), s2 = SiteOf("s2");
  struct Case {
    const char* what;
    std::string id, name;
    // A null pointer means no catalog, and a schema with an empty ID must give the same answer.
    // The site pointer is null in the same way.
    const entitys::CatalogSchema* catalog;
    const entitys::SiteSchema* site;
    std::int64_t code;  // 0: free
  } cases[] = {
      {"blank", "", "  \t", nullptr, nullptr, kCodeDashboardNameEmpty},
      {"taken in catalog and site", "", "Plan", &c1, &s1, kCodeDashboardNameTaken},
      // no catalog and no site is a scope of its own, the same whichever
      // dashboard came first: none of these meets d1 in c1 and s1
      {"free outside any catalog", "", "Plan", nullptr, nullptr, 0},
      {"free in the catalog without the site", "", "Plan", &c1, nullptr, 0},
      {"free in the site without the catalog", "", "Plan", nullptr, &s1, 0},
      {"taken outside any catalog", "", "Free", nullptr, nullptr, kCodeDashboardNameTaken},
      {"catalog without id is not named", "", "Free", &none, nullptr, kCodeDashboardNameTaken},
      {"free in a catalog", "", "Free", &c1, nullptr, 0},
      {"a cleared catalog is none", "", "Loose", nullptr, nullptr, kCodeDashboardNameTaken},
      {"the cleared one is no longer in it", "", "Loose", &c1, nullptr, 0},
      {"other catalog", "", "Plan", &c2, nullptr, 0},
      {"other site", "", "Plan", &c1, &s2, 0},
      {"own name", "d1", "Plan", &c1, &s1, 0},
      {"blanks kept", "", " Plan", nullptr, nullptr, 0},
      // a dashboard without a bin flag is live, as the bin move reads it
      {"null bin flag is live", "", "Board", nullptr, nullptr, kCodeDashboardNameTaken},
      {"only in the bin", "", "Old", &c1, nullptr, 0},
  };
  for (const auto& c : cases) {
    auto r = dashboards->CheckName(ctx, project, c.id, c.name, c.catalog, c.site);
    if (c.code == 0) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(r) << c.what << ": " << r.error().Error();
      continue;
    }
    // This has to be an ASSERT, because the checks below read the error, which a successful result
    // does not hold.
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().StatusCode, 400) << c.what;
    EXPECT_EQ(r.error().Code, c.code) << c.what;
    if (c.code == kCodeDashboardNameTaken) {
      EXPECT_EQ(r.error().Message, "名称[" + c.name + "]已被占用") << c.what;
    }
  }
}

// A name recovered from, or moved beside, others in the bin gets a numeric tail when it is taken
// there. With "Plan" and "Plan_1" binned in c1 the answer is "Plan_2"; in c2 nothing is taken, so
// newName stays empty.
TEST_P(DashboardStoreTest, TheBinNameCountsUpPastTakenOnes) {
  AddDashboard("b1", "Plan", true, "c1");
  AddDashboard("b2", "Plan_1", true, "c1");
  AddDashboard("b3", "Report", true);
  AddDashboard("b4", "Report_1", true);
  AddDashboard("b5", "Report_x", true);
  // Nine numbered names plus the plain "Nine" push the count to two digits. The expected "Nine_10"
  // shows that tails are compared as numbers, since as text "Nine_9" would sort last.
  for (int i = 1; i <= 9; ++i) AddDashboard("n" + std::to_string(i), "Nine_" + std::to_string(i), true);
  AddDashboard("n0", "Nine", true);
  auto c1 = Catalog("c1"), c2 = Catalog("c2");
  struct Case {
    std::string name;
    const entitys::CatalogSchema* catalog;
    std::string want;
  } cases[] = {
      {"Plan", &c1, "Plan_2"}, {"Plan", &c2, ""}, {"Fresh", nullptr, ""}, {"Nine", nullptr, "Nine_10"},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that each case starts empty: an empty result means the name can
    // be kept, and a leftover value would hide that.
    std::string newName;
    auto r = dashboards->CheckNameRecoveryDeleted(ctx, project, "self", c.name, c.catalog, nullptr, newName);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Error();
    EXPECT_EQ(newName, c.want) << c.name;
  }
  // Report_1 is taken too, and the next candidate's tail must be a number
  std::string newName = "Report_x";
  auto bad = dashboards->CheckNameRecovery(ctx, project, "self", "Report", nullptr, nullptr, newName);
  // Here newName goes in as a candidate instead of empty. "Report_x" is held by b5 and its tail
  // "x" cannot be counted up, so the call fails rather than inventing a name.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Code, kCodeDashboardBinName);
}

// For a single read, a link whose record is gone still yields an attached but empty record, so
// callers can follow the pointers. Lists differ: they leave a missing creator unset.
TEST_P(DashboardStoreTest, GetAttachesRelatedRecordsAndEmptyOnesForWhatIsGone) {
  AddUser("u1");
  AddTheme("t1");
  AddSite("s1", "t1");
  AddSite("s2", "gone");
  AddRowTable("T", {"r1"});
  entitys::Catalog cat;
  cat.ID = "c1";
  cat.Name = "folder";
  Add(cat);
  AddDashboard("full", "Full", false, "c1", "s1", "u1", "T", "r1");
  // Every link of this dashboard leads nowhere except the site, which exists but names the missing
  // theme "gone".
  AddDashboard("lost", "Lost", false, "c9", "s2", "u9", "X", "r1");
  AddDashboard("norow", "NoRow", false, "", "", "", "T", "");

  // The store's own Get reports an unknown id as success with an empty ID, so its callers must
  // test the ID. The login read further down turns the same case into ErrNotFound.
  auto unknown = dashboards->Get(ctx, project, "nothing");
  ASSERT_TRUE(unknown) << unknown.error().Error();
  EXPECT_TRUE(unknown->ID.empty());

  auto full = dashboards->Get(ctx, project, "full");
  ASSERT_TRUE(full) << full.error().Error();
  // All pointers are checked before the lines below dereference them.
  ASSERT_TRUE(full->User && full->Table && full->Catalog && full->Site && full->Site->Theme);
  EXPECT_EQ(full->User->Name, "name-u1");
  EXPECT_TRUE(full->User->Password.empty()) << "the hash never leaves the store";
  EXPECT_EQ(full->Table->Title, "title-T");
  EXPECT_EQ(full->TableData["name"], json::Value("row-r1"));
  EXPECT_EQ(full->Catalog->Name, "folder");
  EXPECT_EQ(full->Site->Theme->Name, "theme-t1");

  auto lost = dashboards->Get(ctx, project, "lost");
  ASSERT_TRUE(lost) << lost.error().Error();
  ASSERT_TRUE(lost->User && lost->Table && lost->Catalog && lost->Site && lost->Site->Theme);
  EXPECT_TRUE(lost->User->ID.empty());
  EXPECT_TRUE(lost->Table->ID.empty());
  // A row id that finds nothing gives an empty map, whereas a dashboard without a row id, like
  // "norow", gives null.
  EXPECT_TRUE(lost->TableData.is_map_kind() && lost->TableData.empty());
  EXPECT_TRUE(lost->Catalog->ID.empty());
  // A missing theme is not left empty like the other records: its id stands in for both ID and
  // Name.
  EXPECT_EQ(lost->Site->Theme->ID, "gone");
  EXPECT_EQ(lost->Site->Theme->Name, "gone");

  auto norow = dashboards->Get(ctx, project, "norow");
  ASSERT_TRUE(norow) << norow.error().Error();
  EXPECT_TRUE(norow->TableData.is_null()) << "no row id, no row";

  // the login logic's read: an unknown id is not found
  auto get = *NewDashboardGet(db);
  auto missing = get->Get(ctx, project, "nothing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), errors::ErrNotFound));
  auto found = get->Get(ctx, project, "lost");
  ASSERT_TRUE(found) << found.error().Error();
  ASSERT_TRUE(found->Site && found->Site->Theme);
  EXPECT_EQ(found->Site->Theme->Name, "gone");
}

// Related records are fetched once per kind, however many dashboards share them. Results are
// sorted by name, so index 0 is "One" (d1), 1 is "Three" (d3) and 2 is "Two" (d2).
TEST_P(DashboardStoreTest, ListsEmbedRelatedRecordsOneReadPerKind) {
  AddUser("u1");
  AddUser("u2");
  AddTheme("t1");
  AddSite("s1", "t1");
  AddSite("s2", "gone");
  AddRowTable("T", {"r1", "r2"});
  // a work table whose row table has no "name" column: its rows fail alone
  entitys::Table bare;
  bare.ID = "B";
  bare.Title = "bare";
  Add(bare);
  ASSERT_TRUE(db->UpdateTable(ctx, project, "B",
                              {entitys::Column{.name = "id", .json_key = "id", .size = 64, .primary = true}}));
  reldb::Rows bareRows{{{"id", json::Value("b1")}}};
  ASSERT_TRUE(db->Insert(ctx, project, "B", bareRows, {}));
  AddDashboard("d1", "One", false, "", "s1", "u1", "T", "r1");
  AddDashboard("d2", "Two", false, "", "s2", "u1", "T", "r2");
  AddDashboard("d3", "Three", false, "", "", "gone", "B", "b1");

  // Runs one query with the given projection. The counter is reset right before it, so finds
  // afterwards covers that query alone. A failed query is recorded and returns an empty list.
  auto list = [&](json::Map project_) {
    reldb::QueryOption q;
    q.Project = std::move(project_);
    q.Sort["name"] = 1;
    counting->finds = 0;
    auto r = dashboards->Query(ctx, project, std::move(q));
    EXPECT_TRUE(r) << r.error().Error();
    return r ? r->second : std::vector<entitys::Dashboard>{};
  };

  auto bare_ = list({});
  ASSERT_EQ(bare_.size(), 3u);
  EXPECT_EQ(bare_[0].ID, "d1");
  EXPECT_TRUE(bare_[0].Name.empty()) << "without projection only the id is read";
  EXPECT_EQ(counting->finds, 1);

  auto users = list({{"name", json::Value(1)}, {"user.name", json::Value(1)}});
  ASSERT_EQ(users.size(), 3u);
  EXPECT_EQ(counting->finds, 2) << "one read of users for all dashboards";
  ASSERT_TRUE(users[0].User);
  EXPECT_EQ(users[0].User->Name, "name-u1");
  EXPECT_TRUE(users[0].User->Password.empty());
  EXPECT_EQ(users[0].Name, "One");
  EXPECT_FALSE(users[1].User) << "a creator who is gone is not attached";  // "Three" sorts second

  // Asking for "site" alone does not bring the theme id along; "site.theme" has to be projected as
  // well, as the next query does.
  auto sites = list({{"site", json::Value(1)}});
  ASSERT_TRUE(sites[0].Site);
  EXPECT_EQ(sites[0].Site->Name, "site-s1");
  EXPECT_FALSE(sites[0].Site->Theme) << "the theme id was not read";

  auto themed = list({{"site", json::Value(1)}, {"site.theme", json::Value(1)}});
  ASSERT_TRUE(themed[0].Site && themed[0].Site->Theme && themed[2].Site && themed[2].Site->Theme);
  EXPECT_EQ(themed[0].Site->Theme->Name, "theme-t1");
  EXPECT_EQ(themed[2].Site->Theme->ID, "gone");
  EXPECT_EQ(themed[2].Site->Theme->Name, "gone");

  auto rows = list({{"table", json::Value(1)}, {"tableData", json::Value(1)}, {"node.name", json::Value(1)}});
  // The four reads are one for dashboards, one for work tables, and one each for the row tables T
  // and B. B's read counts although it fails for want of a "name" column.
  EXPECT_EQ(counting->finds, 4) << "dashboards, tables, and one row read per work table";
  ASSERT_TRUE(rows[0].Table);
  EXPECT_EQ(rows[0].Table->Title, "title-T");
  EXPECT_EQ(rows[0].TableData["name"], json::Value("row-r1"));
  EXPECT_EQ(rows[2].TableData["name"], json::Value("row-r2"));
  EXPECT_TRUE(rows[1].TableData.is_null()) << "the failed read of B is logged and left out";
  // The failure stays with the rows: B's definition is still attached, and T's rows are
  // unaffected.
  ASSERT_TRUE(rows[1].Table);

  auto noTable = list({{"tableData", json::Value(1)}, {"node", json::Value(1)}});
  EXPECT_TRUE(noTable[0].TableData.is_null()) << "rows are read only with their work table";
}

// Covers creating and updating a dashboard together with a user's focus mark: either both writes
// take effect or neither does.
TEST_P(DashboardStoreTest, WritesRunInOneTransactionAndRepairAMissingDatabase) {
  // the project has no database yet
  entitys::Dashboard d;
  d.ID = "d1";
  d.Name = "One";
  d.IsDelete = false;
  d.Remark = "kept";
  entitys::DashboardStatusFocus focus;
  focus.DashboardId = "d1";
  focus.UserId = "u1";
  focus.Focus = true;
  auto c = dashboards->CreateWrap(ctx, project, &d, &focus);
  ASSERT_TRUE(c) << c.error().Error();
  auto none = dashboards->CreateWrap(ctx, project, nullptr, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Code, kCodeDashboardNoRecord);
  // a duplicate fails whole: no second mark
  auto dup = dashboards->CreateWrap(ctx, project, &d, &focus);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Code, 120020016);

  // A single mark after two creates shows that the failed duplicate left nothing behind.
  auto marks = dashboards->QueryDashboardFocus(ctx, project, {"d1"}, {"u1"});
  ASSERT_TRUE(marks) << marks.error().Error();
  ASSERT_EQ(marks->size(), 1u);
  auto marked = dashboards->QueryDashboardFocusValue(ctx, project, "u1", json::Value(true));
  ASSERT_TRUE(marked) << marked.error().Error();
  EXPECT_EQ(marked->size(), 1u);
  auto unmarked = dashboards->QueryDashboardFocusValue(
      ctx, project, "u1", json::Value(json::Map{{"$ne", json::Value(true)}}));
  ASSERT_TRUE(unmarked) << unmarked.error().Error();
  // The only mark of u1 is true, so the "$ne" filter finds nothing.
  EXPECT_TRUE(unmarked->empty());

  entitys::Dashboard change;
  change.ID = "d1";
  change.Name = "Renamed";
  // Neither id is set on this mark; the user "u1" and dashboard "d1" come from the arguments of
  // UpdateWrap. The list still has one mark afterwards, so the existing one was changed.
  entitys::DashboardStatusFocus off;
  off.Focus = false;
  // Remark is unset in change, which alone would not clear it. The explicit null in the item map
  // is what empties the column.
  auto u = dashboards->UpdateWrap(ctx, project, "u1", "d1", &change, &off, {{"remark", json::Value()}});
  ASSERT_TRUE(u) << u.error().Error();
  auto got = dashboards->Get(ctx, project, "d1");
  ASSERT_TRUE(got) << got.error().Error();
  EXPECT_EQ(got->Name, "Renamed");
  EXPECT_FALSE(got->Remark) << "a null of the item map reaches the row";
  auto after = dashboards->QueryDashboardFocus(ctx, project, {"d1"}, {"u1"});
  ASSERT_TRUE(after && after->size() == 1u);
  EXPECT_EQ((*after)[0].Focus, std::optional<bool>(false));

  // an item map naming no column fails the whole update: the name stays
  change.Name = "Again";
  // A null focus means there is no mark to write, so the unknown column is the only reason for
  // failure.
  auto bad = dashboards->UpdateWrap(ctx, project, "u1", "d1", &change, nullptr, {{"noSuchColumn", json::Value(1)}});
  ASSERT_FALSE(bad);
  auto still = dashboards->Get(ctx, project, "d1");
  ASSERT_TRUE(still);
  EXPECT_EQ(still->Name, "Renamed");
}

// Versions follow the dashboards' rules: Get attaches an empty record for a dashboard that is
// gone, while Query leaves it unset.
TEST_P(DashboardStoreTest, VersionsCarryTheirAuthorAndDashboard) {
  AddUser("u1");
  AddDashboard("d1", "One");
  auto drafts = *DashboardDraft::New(counting);
  for (auto [id, dash] : {std::pair{"v1", "d1"}, std::pair{"v2", "d1"}, std::pair{"v3", "gone"}}) {
    entitys::DashboardDraft v;
    v.ID = id;
    v.VersionName = std::string("name-") + id;
    v.UserID = "u1";
    v.DashboardId = dash;
    // Stored directly, so that v3 can refer to a dashboard that does not exist.
    Add(v);
  }
  auto unknown = drafts->Get(ctx, project, "nothing");
  ASSERT_TRUE(unknown) << unknown.error().Error();
  EXPECT_TRUE(unknown->ID.empty());
  auto gone = drafts->Get(ctx, project, "v3");
  ASSERT_TRUE(gone && gone->Dashboard && gone->User);
  EXPECT_TRUE(gone->Dashboard->ID.empty());
  EXPECT_TRUE(gone->User->Password.empty());

  reldb::QueryOption q;
  q.Sort["id"] = 1;
  auto plain = drafts->Query(ctx, project, q);
  ASSERT_TRUE(plain) << plain.error().Error();
  ASSERT_EQ(plain->second.size(), 3u);
  EXPECT_FALSE(plain->second[0].VersionName) << "only ids without projection";

  // Only the user's email is projected, yet the name is expected to be filled below: the field
  // after the dot does not limit the user to that one member.
  q.Project = {{"versionName", json::Value(1)}, {"dashboard", json::Value(1)}, {"user.email", json::Value(1)}};
  counting->finds = 0;
  auto l = drafts->Query(ctx, project, q);
  ASSERT_TRUE(l) << l.error().Error();
  EXPECT_EQ(counting->finds, 3) << "versions, then one read of dashboards and one of users";
  const auto& vs = l->second;
  ASSERT_EQ(vs.size(), 3u);
  EXPECT_EQ(vs[0].VersionName, std::optional<std::string>("name-v1"));
  ASSERT_TRUE(vs[0].Dashboard && vs[1].Dashboard && vs[0].User);
  EXPECT_EQ(vs[0].Dashboard->Name, "One");
  EXPECT_EQ(vs[0].User->Name, "name-u1");
  EXPECT_FALSE(vs[2].Dashboard) << "a dashboard that is gone is not attached";
}

// Each of the six tests runs once per dialect, 18 runs in all, and DialectName supplies the suffix
// that tells them apart.
INSTANTIATE_TEST_SUITE_P(Dialects, DashboardStoreTest,
                         ::testing::Values(service::reldb::kSqlite, service::reldb::kPostgres,
                                           service::reldb::kMySQL),
                         testing::DialectName);

}  // namespace
}  // namespace nb::internal::app::model
