// The stores of sites, styles, themes, resource types and script settings
// on every dialect: the shared name rule, reads, lists and writes.
#include "internal/app/model/model/m_display.h"

#include "internal/app/model/model/backup/m_backup_source.h"
#include "service/entitys/catalog.h"
#include "service/entitys/dashboard.h"

#include "internal/app/model/model/m_store_for_test.h"
#include "internal/app/model/model/role_store_for_test.h"

namespace nb::internal::app::model {
namespace {

namespace entitys = service::entitys;
namespace reldb = service::reldb;

// The helpers insert rows straight through reldb, not through the stores under test, so a test can
// set up states on its own terms, such as a site whose theme has no row.
class DisplayStoreTest : public testing::Store {
 protected:
  template <class R>
  void Add(R row) {
    std::vector<R> rows{std::move(row)};
    auto r = reldb::InsertAs(*db, ctx, project, rows);
    // A failed ASSERT leaves only this helper, not the test that called it; the test then runs on
    // without the row, so read the first failure reported.
    ASSERT_TRUE(r) << r.error().Error();
  }
  void AddTheme(const std::string& id, const std::string& config = "") {
    entitys::Theme t;
    t.ID = id;
    t.Name = "theme-" + id;
    t.Config = config;
    Add(t);
  }
  // The theme and dashboard ids are stored as given, with no check that such rows exist.
  void AddSite(const std::string& id, const std::string& theme, const std::string& dashboard = "") {
    entitys::Site s;
    s.ID = id;
    s.Name = "site-" + id;
    s.ThemeID = theme;
    s.DashboardId = dashboard;
    Add(s);
  }
};

TEST_P(DisplayStoreTest, TheNameRuleIsPerTable) {
  auto styles = *Style::New(db);
  auto themes = *Theme::New(db);
  entitys::Style s;
  s.Name = "Dark";
  // Create writes the new id into s, and the "own" case below relies on it to exclude the style's
  // own row.
  ASSERT_TRUE(styles->Create(ctx, project, &s));
  EXPECT_EQ(s.ID.size(), 24u) << "a new object id";
  AddTheme("t1");
  // The CheckName calls run while this array is being built, so the rows they compare with must be
  // inserted before it. A code of 0 stands for a name that is accepted.
  struct Case {
    const char* what;
    errors::Result<void> got;
    std::int64_t code;
  } cases[] = {
      {"blank", styles->CheckName(ctx, project, "", " "), kCodeDisplayNameEmpty},
      {"taken", styles->CheckName(ctx, project, "other", "Dark"), kCodeDisplayNameTaken},
      {"own", styles->CheckName(ctx, project, s.ID, "Dark"), 0},
      {"other table", themes->CheckName(ctx, project, "", "Dark"), 0},
      {"theme taken", themes->CheckName(ctx, project, "", "theme-t1"), kCodeDisplayNameTaken},
  };
  for (const auto& c : cases) {
    if (c.code == 0) {
      EXPECT_TRUE(c.got) << c.what << ": " << c.got.error().Error();
      // An accepted name has no error to read, so the code comparison below must be skipped.
      continue;
    }
    ASSERT_FALSE(c.got) << c.what;
    EXPECT_EQ(c.got.error().Code, c.code) << c.what;
  }
  // A null record is refused with an error code instead of being dereferenced.
  auto none = styles->Create(ctx, project, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Code, kCodeDisplayNoRecord);
}

TEST_P(DisplayStoreTest, StylesKeepEmptyObjectsOutAndUpdateOnlyWhatIsGiven) {
  auto styles = *Style::New(db);
  entitys::StyleSchema doc;
  ASSERT_TRUE(doc.UnmarshalJSON(*json::Parse(
      R"({"id":"s1","name":"Dark","code":{},"config":{"a":1},"isDark":true,"chart":{"c":[1,2]}})")));
  auto row = doc.ToEntity();
  ASSERT_TRUE(row) << row.error().Error();
  // The conversion to the entity drops the empty "code" object before anything reaches the store,
  // which is why the JSON expected below has no "code" key.
  EXPECT_FALSE(row->Code) << "an empty object is stored as NULL";
  ASSERT_TRUE(styles->Create(ctx, project, &*row));

  // Reads the row back and renders it through the schema, so that each step can be compared as one
  // exact string, including which keys are left out.
  auto shown = [&] {
    auto got = styles->Get(ctx, project, "s1");
    EXPECT_TRUE(got) << got.error().Error();
    entitys::StyleSchema out;
    // A failed read passes null, which FromEntity accepts, so the failure is reported above
    // without dereferencing a result that holds no value.
    EXPECT_TRUE(out.FromEntity(got ? &*got : nullptr));
    return json::Marshal(out).value_or("");
  };
  EXPECT_EQ(shown(), R"({"id":"s1","name":"Dark","config":{"a":1},"isDark":true,"chart":{"c":[1,2]}})");

  // Only the name is set. The same record goes to Update and then to Replace, so the different
  // outcomes come from the methods and not from the input.
  entitys::Style change;
  change.Name = "Darker";
  auto u = styles->Update(ctx, project, "s1", change);
  ASSERT_TRUE(u) << u.error().Error();
  EXPECT_EQ(*u, 1);
  EXPECT_EQ(shown(), R"({"id":"s1","name":"Darker","config":{"a":1},"isDark":true,"chart":{"c":[1,2]}})");
  auto r = styles->Replace(ctx, project, "s1", change);
  ASSERT_TRUE(r) << r.error().Error();
  EXPECT_EQ(shown(), R"({"id":"s1","name":"Darker"})") << "a replace clears what it leaves out";

  ASSERT_TRUE(styles->Delete(ctx, project, "s1"));
  ASSERT_TRUE(styles->Delete(ctx, project, "s1")) << "deleting a missing id succeeds";
  // Reading a deleted id succeeds with an empty record, so callers have to look at the ID to learn
  // whether the row was there.
  auto gone = styles->Get(ctx, project, "s1");
  ASSERT_TRUE(gone) << gone.error().Error();
  EXPECT_TRUE(gone->ID.empty());

  entitys::StyleSchema untouched;
  untouched.Name = "kept";
  ASSERT_TRUE(untouched.FromEntity(nullptr));
  EXPECT_EQ(untouched.Name, "kept") << "no row leaves the record as it is";
}

TEST_P(DisplayStoreTest, ListsReadIdAndNameAndWhatIsProjected) {
  AddTheme("t1", R"({"x":1})");
  auto themes = *Theme::New(db);
  // An empty option still yields id and name because Query adds both to the projection itself; the
  // stored config stays out.
  auto plain = themes->Query(ctx, project, {});
  ASSERT_TRUE(plain) << plain.error().Error();
  ASSERT_EQ(plain->second.size(), 1u);
  EXPECT_EQ(plain->second[0].Name, "theme-t1");
  EXPECT_TRUE(plain->second[0].Config.empty());
  reldb::QueryOption q;
  q.Project["config"] = std::int64_t{1};
  // The first half of the result is checked only for this query, which asks for the count.
  q.WithCount = true;
  auto withConfig = themes->Query(ctx, project, q);
  ASSERT_TRUE(withConfig) << withConfig.error().Error();
  EXPECT_EQ(withConfig->first, 1);
  EXPECT_EQ(withConfig->second[0].Config, R"({"x":1})");

  auto types = *ResourceType::New(db);
  entitys::ResourceType t;
  t.Name = "icons";
  ASSERT_TRUE(types->Create(ctx, project, &t));
  auto tl = types->Query(ctx, project, {});
  // The size is tested in the same condition as the result, so the index below is reached only
  // when exactly one row came back.
  ASSERT_TRUE(tl && tl->second.size() == 1u);
  EXPECT_EQ(tl->second[0].Name, "icons");

  auto scripts = *ScriptSetting::New(db);
  entitys::ScriptSetting sc;
  sc.ID = "sc1";
  sc.Name = "calc";
  sc.Content = "return 1";
  Add(sc);
  auto one = scripts->Get(ctx, project, "sc1");
  ASSERT_TRUE(one) << one.error().Error();
  // Content is optional, so the comparison is with an optional: it checks that the value is
  // present as well as its text.
  EXPECT_EQ(one->Content, std::optional<std::string>("return 1"));
  auto sl = scripts->Query(ctx, project, {});
  ASSERT_TRUE(sl && sl->second.size() == 1u);
  EXPECT_FALSE(sl->second[0].Content) << "the content is not in a plain list";
}

TEST_P(DisplayStoreTest, SitesCarryTheirDashboardAndThemeOrAStandIn) {
  AddTheme("t1");
  AddSite("s1", "t1", "d1");
  AddSite("s2", "gone");
  AddSite("s3", "");
  std::vector<entitys::Dashboard> d(1);
  d[0].ID = "d1";
  d[0].Name = "Home";
  ASSERT_TRUE(reldb::InsertAs(*db, ctx, project, d));
  // The stores read through this wrapper, so its finds counter sees their reads, while the rows
  // above were inserted directly into db.
  auto counting = std::make_shared<testing_store::CountingClient>(db);
  auto sites = *Site::New(counting);

  auto one = sites->Get(ctx, project, "s1");
  ASSERT_TRUE(one) << one.error().Error();
  ASSERT_TRUE(one->Dashboard && one->Theme);
  EXPECT_EQ(one->Dashboard->Name, "Home");
  EXPECT_EQ(one->Theme->Name, "theme-t1");
  auto lost = sites->Get(ctx, project, "s2");
  ASSERT_TRUE(lost && lost->Theme);
  EXPECT_EQ(lost->Theme->ID, "gone");
  EXPECT_EQ(lost->Theme->Name, "gone");

  reldb::QueryOption q;
  // The sort fixes the order s1, s2, s3 that the indexes below depend on.
  q.Sort["id"] = 1;
  auto plain = sites->Query(ctx, project, q);
  ASSERT_TRUE(plain) << plain.error().Error();
  ASSERT_EQ(plain->second.size(), 3u);
  EXPECT_FALSE(plain->second[0].Theme) << "no related read, no theme";

  // One key names a whole relation and the other a single field of one, so both spellings of a
  // projection key are covered.
  q.Project = {{"theme", json::Value(1)}, {"dashboard.name", json::Value(1)}};
  // The reads made by the Get and Query calls above were counted too, so the counter starts again
  // here.
  counting->finds = 0;
  auto l = sites->Query(ctx, project, q);
  ASSERT_TRUE(l) << l.error().Error();
  // The number of reads must not grow with the rows: three sites naming two different themes still
  // cost one theme read.
  EXPECT_EQ(counting->finds, 3) << "sites, then one read of dashboards and one of themes";
  const auto& s = l->second;
  ASSERT_EQ(s.size(), 3u);
  ASSERT_TRUE(s[0].Dashboard && s[0].Theme && s[1].Theme && s[2].Theme);
  EXPECT_EQ(s[0].Dashboard->Name, "Home");
  EXPECT_EQ(s[0].Theme->Name, "theme-t1");
  EXPECT_EQ(s[1].Theme->Name, "gone");
  EXPECT_TRUE(s[2].Theme->ID.empty()) << "a site naming no theme gets an empty one";
}

// What the backup writes of each display module reads back, through the
// form's own conversion, into the stored row it came from, column for
// column: links to sites, catalogs, owners, work tables and rows included.
// Only the store's own times are left to the restore.
TEST_P(DisplayStoreTest, TheBackupFormsGiveBackEveryStoredColumn) {
  AddTheme("t1", R"({"color":"red"})");
  {
    // Link columns hold values as well as the plain ones, since a column left empty on both sides
    // would compare equal even if the form lost it.
    entitys::Site x;
    x.ID = "x1";
    x.Name = "X1";
    x.ThemeID = "t1";
    x.DashboardId = "d1";
    x.Terminal = "web";
    x.TerminalType = "pad";
    x.TerminalSize = R"({"w":1})";
    x.Routes = R"([{"p":"/"}])";
    x.HomeRoute = R"({"p":"/"})";
    x.IsDefault = false;
    x.Settings = R"({"a":1})";
    Add(x);
  }
  for (const char* id : {"c1", "c2"}) {
    entitys::Catalog c;
    c.ID = id;
    c.Name = std::string("cat-") + id;
    c.Type = "dashboard";
    // "c1" keeps its optional links unset and "c2" fills them, so both the absent and the present
    // state make the round trip.
    if (std::string(id) == "c2") {
      c.Parent = "c1";
      c.UserID = "u1";
      c.SiteID = "x1";
      c.Order = 2;
    }
    Add(c);
  }
  {
    entitys::Dashboard d;
    d.ID = "d1";
    d.Name = "D1";
    d.Cover = "/files/a.png";
    d.NeedPermission = "p";
    d.Remark = "r";
    d.DraftStatus = "s";
    d.Draft = "{}";
    d.Data = R"({"cells":{}})";
    d.DashboardModel = "m";
    d.IsDelete = false;
    d.NotShowCode = true;
    d.SiteID = "x1";
    d.UserID = "u1";
    d.TableID = "T";
    d.TableDataID = "r1";
    d.CatalogID = "c2";
    d.Settings = R"({"k":"v"})";
    d.Autosave = true;
    d.ApplyStyle = "y1";
    d.Resource = "res";
    Add(d);
    // A dashboard with just an id and a name checks that unset columns come back as they were
    // stored, not as some other default.
    entitys::Dashboard bare;
    bare.ID = "d2";
    bare.Name = "D2";
    Add(bare);
  }
  {
    entitys::Style y;
    y.ID = "y1";
    y.Name = "Y1";
    y.Code = R"({"c":1})";
    y.Config = R"({"a":1})";
    y.IsDark = false;
    y.Primary = R"({"p":1})";
    y.Chart = R"({"q":1})";
    Add(y);
    entitys::ScriptSetting sc;
    sc.ID = "sc1";
    sc.Name = "Sc";
    sc.Content = "x";
    sc.Description = "d";
    Add(sc);
    entitys::ResourceType k;
    k.ID = "k1";
    k.Name = "K";
    Add(k);
  }
  auto source = BackupSource::New(db);
  ASSERT_TRUE(source);
  // every exported element of module, converted back, against its stored row
  auto roundTrip = [&]<class R, class S>(const char* module, std::size_t want) {
    // R is the stored entity and S the type that parses the exported form; want is the number of
    // elements the module must export.
    auto forms = (*source)->Module(ctx, project, module);
    ASSERT_TRUE(forms) << module << ": " << forms.error().Error();
    // Without the exact count, a module that exported nothing would pass, as the loop below would
    // never run.
    ASSERT_EQ(forms->size(), want) << module;
    for (const auto& form : *forms) {
      R back;
      // When entity and form are the same type there is no conversion step, and the form is parsed
      // straight into the entity.
      if constexpr (std::is_same_v<R, S>) {
        ASSERT_TRUE(back.UnmarshalJSON(form)) << module;
      } else {
        S s;
        ASSERT_TRUE(s.UnmarshalJSON(form)) << module;
        // Some schemas return the entity itself from ToEntity and others a result that can fail;
        // the branch is chosen at compile time, so each instantiation compiles only the code that
        // fits.
        if constexpr (std::is_same_v<decltype(s.ToEntity()), R>) {
          back = s.ToEntity();
        } else {
          auto made = s.ToEntity();
          ASSERT_TRUE(made) << module;
          back = std::move(*made);
        }
      }
      R stored;
      ASSERT_TRUE(reldb::FindByIDAs(*db, ctx, project, json::Value(back.ID), stored)) << module;
      // A lookup that finds no row leaves stored empty without an error, so the id must be checked
      // before the columns are compared.
      ASSERT_FALSE(stored.ID.empty()) << module << " " << back.ID;
      // This want is the stored row and hides the count of the same name from here on.
      const json::Map want = stored.ToValueRow(), got = back.ToValueRow();
      for (const auto& c : R::GetColumns()) {
        if (c.auto_time != entitys::AutoTime::None) continue;  // the store's own times
        const auto w = want.find(c.name), g = got.find(c.name);
        // Both iterators are dereferenced below, so a column missing from either row must stop the
        // comparison here.
        ASSERT_TRUE(w != want.end() && g != got.end()) << module << " " << c.name;
        // a JSON column comes back as the store spells it (PostgreSQL
        // spaces jsonb): compared as the JSON it holds
        auto text = [&](const json::Value& v) {
          // Parsing and writing again removes differences of spelling: {"a": 1} and {"a":1} both
          // become the same text. A string that does not parse falls through and is compared as it
          // is.
          if (c.type == entitys::SqlType::Jsonb && v.is_string())
            if (auto parsed = json::Parse(*v.if_string())) return json::MarshalValue(*parsed).value_or("?");
          return json::MarshalValue(v).value_or("?");
        };
        EXPECT_EQ(text(g->second), text(w->second))
            << module << " " << back.ID << " column " << c.name << " from " << json::MarshalValue(form).value_or("?");
      }
    }
  };
  // The type arguments cannot be deduced from the call, so the lambda's operator() is named
  // explicitly. The counts match the rows added above, here "d1" and "d2".
  roundTrip.operator()<entitys::Dashboard, entitys::DashboardSchema>("dashboard", 2);
  roundTrip.operator()<entitys::Catalog, entitys::CatalogSchema>("catalog", 2);
  roundTrip.operator()<entitys::Site, entitys::SiteSchema>("site", 1);
  roundTrip.operator()<entitys::Style, entitys::StyleSchema>("style", 1);
  roundTrip.operator()<entitys::Theme, entitys::ThemeSchema>("theme", 1);
  roundTrip.operator()<entitys::ScriptSetting, entitys::ScriptSettingSchema>("script_setting", 1);
  roundTrip.operator()<entitys::ResourceType, entitys::ResourceType>("resource_type", 1);
}

// Each test of the suite runs once per dialect, so its expectations have to hold on all three.
INSTANTIATE_TEST_SUITE_P(Dialects, DisplayStoreTest,
                         ::testing::Values(service::reldb::kSqlite, service::reldb::kPostgres,
                                           service::reldb::kMySQL),
                         testing::DialectName);

}  // namespace
}  // namespace nb::internal::app::model
