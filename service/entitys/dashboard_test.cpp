// Dashboards, catalogs, sites, themes, components and media records.
#include <gtest/gtest.h>

#include "service/entitys/component.h"
#include "service/entitys/media_library.h"
#include "service/entitys/site.h"
#include "service/entitys/table.h"
#include "service/entitys/json_for_test.h"

namespace nb::service::entitys {
namespace {

using testing::J;
using testing::FromJ;
using testing::StartsWith;

// ---- dashboards and display records ------------------------------------------------

TEST(EntityDashboardConvert, DataFocusAndRowIDs) {
  // A nullopt in data means ToEntity must leave Data unset, which is a different outcome from
  // storing an empty string.
  struct Case {
    const char* body;
    OptStr data;
    const char* table_data_id;
  };
  // Of these bodies only the non-empty string reaches Data; the object, the empty string and the
  // list all leave it unset. The table id also accepts numbers, so 12 becomes "12" and 1.5 becomes
  // "1.5", while a tableData without an id gives an empty one.
  const Case cases[] = {
      {R"({"data":{"a":1},"tableData":{"id":12}})", std::nullopt, "12"},
      {R"({"data":"screen","tableData":{"id":"r1"}})", OptStr("screen"), "r1"},
      {R"({"data":"","tableData":{"name":"x"}})", std::nullopt, ""},
      {R"({"data":[1],"tableData":{"id":1.5}})", std::nullopt, "1.5"},
  };
  for (const auto& c : cases) {
    auto d = FromJ<DashboardSchema>(c.body).ToEntity();
    EXPECT_EQ(d.Data, c.data) << c.body;
    EXPECT_EQ(d.TableDataID, c.table_data_id) << c.body;
  }
  auto d = FromJ<DashboardSchema>(R"({"focus":true,"isDelete":false,"applyStyle":"","site":{"id":"s"},"createTime":"2023-01-01"})")
               .ToEntity();
  // the row's own focus column travels with the row (a restore writes it back)
  EXPECT_EQ(d.Focus, OptBool(true));
  EXPECT_EQ(d.IsDelete, OptBool(false));
  // An empty applyStyle stays set, unlike the empty data string in the cases above.
  EXPECT_EQ(d.ApplyStyle, OptStr(""));
  EXPECT_EQ(d.SiteID, "s");
  // The date-only text does not become a time: the field stays unset.
  EXPECT_FALSE(d.CreateTime);
  d.Data = "screen";
  DashboardSchema back;
  ASSERT_TRUE(back.FromEntity(&d));
  EXPECT_EQ(back.Data, json::Value("screen"));
  EXPECT_EQ(DashboardSchema{}.FromEntity(nullptr).error().Error(), "dashboard is nil");
}

TEST(EntityCatalogConvert, ParentFromObjectOnly) {
  // A bare parentId is ignored, and a numeric parent id is not turned into text, so 5 gives an
  // empty Parent although tableData accepts 12.
  for (const char* body : {R"({"parentId":"p1"})", R"({"parent":{"id":5}})"})
    EXPECT_EQ(FromJ<CatalogSchema>(body).ToEntity().Parent, "") << body;
  EXPECT_EQ(FromJ<CatalogSchema>(R"({"parent":{"id":"p1"}})").ToEntity().Parent, "p1");
  Catalog row;
  row.ID = "c";
  row.Parent = "p";
  row.Site = std::make_shared<Site>();
  // An unclosed brace is not valid JSON, so the nested site fails and its message is wrapped in
  // the catalog's own prefix.
  row.Site->Routes = "{";
  CatalogSchema s;
  auto r = s.FromEntity(&row);
  ASSERT_FALSE(r);
  EXPECT_TRUE(StartsWith(r.error().Error(), "Catalog field Site err, site field Routes err, ")) << r.error().Error();
  // The same row converts once the broken site is gone. The id then comes out under parentId, a
  // key that ToEntity does not read.
  row.Site.reset();
  CatalogSchema ok;
  ASSERT_TRUE(ok.FromEntity(&row));
  EXPECT_EQ(J(ok), R"({"id":"c","parentId":"p"})");
  EXPECT_EQ(CatalogSchema{}.FromEntity(nullptr).error().Error(), "catalog is nil");
}

TEST(EntitySiteThemeComponentConvert, EdgeCases) {
  Site site;
  site.ID = "s";
  SiteSchema ss;
  ASSERT_TRUE(ss.FromEntity(&site));
  // Unset settings on the row come back as an empty map, not as null.
  EXPECT_TRUE(ss.Settings.is_map_kind());
  EXPECT_EQ(ss.Settings.size(), 0u);

  auto srow = FromJ<SiteSchema>(R"({"routes":[],"homeRoute":{},"isDefault":false})").ToEntity();
  ASSERT_TRUE(srow);
  // Empty lists and objects count as present for these two fields and are stored as their JSON
  // text.
  EXPECT_EQ(srow->Routes, OptStr("[]"));
  EXPECT_EQ(srow->HomeRoute, OptStr("{}"));
  EXPECT_EQ(srow->IsDefault, OptBool(false));

  Theme theme;
  theme.ID = "t";
  ThemeSchema ts;
  ASSERT_TRUE(ts.FromEntity(&theme));
  EXPECT_EQ(J(ts), R"({"id":"t"})");
  auto trow = FromJ<ThemeSchema>(R"({"id":"t"})").ToEntity();
  ASSERT_TRUE(trow);
  EXPECT_EQ(trow->Config, "");
  theme.Config = "[";
  auto tr = ThemeSchema{}.FromEntity(&theme);
  ASSERT_FALSE(tr);
  EXPECT_TRUE(StartsWith(tr.error().Error(), "theme field config err, "));

  // The same empty object is kept for cells but dropped for params, so the two fields follow
  // different rules.
  auto crow = FromJ<ComponentSchema>(R"({"cells":{},"params":{},"user":{"id":"u"}})").ToEntity();
  ASSERT_TRUE(crow);
  EXPECT_EQ(crow->Cells, OptStr("{}"));
  EXPECT_FALSE(crow->Params);
  EXPECT_EQ(crow->UserID, "u");
  Component comp;
  comp.InitLayout = "x";
  auto cr = ComponentSchema{}.FromEntity(&comp);
  ASSERT_FALSE(cr);
  EXPECT_TRUE(StartsWith(cr.error().Error(), "component field initLayout err, "));

  // got owns its text, because the Result temporaries it is read from are gone before the loop
  // below runs.
  struct Nil {
    std::string got;
    const char* want;
  };
  const Nil nils[] = {
      {SiteSchema{}.FromEntity(nullptr).error().Error(), "site is nil"},
      {ThemeSchema{}.FromEntity(nullptr).error().Error(), "theme is nil"},
      {ComponentSchema{}.FromEntity(nullptr).error().Error(), "component is nil"},
      {DashboardDraftSchema{}.FromEntity(nullptr).error().Error(), "dashboardDraft is nil"},
  };
  for (const auto& n : nils) EXPECT_EQ(n.got, n.want);
}

TEST(EntityMediaLibrary, ChunkColumns) {
  auto cols = MediaLibraryFileChunk::GetColumns();
  // Stops the test on a wrong count, since the indexed reads below go up to 10.
  ASSERT_EQ(cols.size(), 11u);
  EXPECT_EQ(cols[1].name, "file_hash");
  EXPECT_EQ(cols[1].json_key, "fileHash");
  EXPECT_EQ(cols[1].size, 64);
  EXPECT_EQ(cols[6].name, "chunk_num");
  EXPECT_EQ(cols[6].size, 32);  // a file of more than 127 chunks fits
  EXPECT_EQ(cols[10].size, 32);
  EXPECT_FALSE(cols[10].nullable);
  EXPECT_EQ(MediaLibraryFileChunk::TableName(), "media_library_file_chunk");
}

}  // namespace
}  // namespace nb::service::entitys
