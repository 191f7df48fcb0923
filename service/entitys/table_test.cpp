// Work-table definition converters and the value types of rows.
#include <gtest/gtest.h>

#include "service/entitys/site.h"
#include "service/entitys/table.h"
#include "service/entitys/json_for_test.h"

namespace nb::service::entitys {
namespace {

using testing::J;
using testing::FromJ;
using testing::StartsWith;

// Pins which parts are stored when empty, which are left unset, and which are reduced to an id.
TEST(EntityTableConvert, ToEntityStoresPartsByTheirRules) {
  auto t = FromJ<TableSchema>(
      R"({"id":"t1","title":"T","schema":{},"defaultProperties":{},"function":[],"draft":{"a":1},)"
      R"("creator":{"id":""},"catalog":{"id":"c1"},"order":2,"dataSource":{"get":"g"},"dashboardIds":["d"]})")
               .ToEntity();
  ASSERT_TRUE(t) << t.error().Error();
  EXPECT_EQ(t->Schema, OptStr("{}"));
  EXPECT_FALSE(t->DefaultProperties);  // an empty object is not stored
  EXPECT_EQ(t->Function, OptStr("[]"));
  EXPECT_EQ(t->Draft, OptStr(R"({"a":1})"));
  // The creator object is present but its id is empty, so the row gets an empty id and the
  // conversion still succeeds.
  EXPECT_EQ(t->CreatorID, "");
  EXPECT_EQ(t->CatalogID, "c1");
  EXPECT_EQ(t->Order, OptNum(2));
  // Only "get" was sent, yet the other nine keys are stored as empty strings.
  EXPECT_EQ(t->DataSource,
            OptStr(R"({"create":"","createMany":"","delete":"","deleteMany":"","update":"","updateMany":"","replace":"","get":"g","getMany":"","count":""})"));
  // The document did send an id; the converter leaves the links out of the row.
  EXPECT_TRUE(t->DashboardIds.empty());
  EXPECT_FALSE(t->Permission);
}

TEST(EntityTableConvert, FromEntityEdgeCases) {
  EXPECT_EQ(TableSchema{}.FromEntity(nullptr).error().Error(), "table is nil");

  entitys::Table row;
  row.ID = "t1";
  row.Title = "T";
  // Empty text is accepted for this column and reads as no list, in contrast to the schema column,
  // where the first case below expects an error.
  row.Function = "";
  row.DashboardIds = {"d1"};
  TableSchema s;
  ASSERT_TRUE(s.FromEntity(&row));
  EXPECT_FALSE(s.Function);
  EXPECT_FALSE(s.DashboardIds);  // ids without loaded dashboards are dropped
  EXPECT_EQ(J(s), R"({"id":"t1","title":"T"})");

  struct Case {
    const char* col;
    const char* text;
    const char* prefix;
  };
  // Covers text that is empty, not JSON at all, cut short, or valid JSON of the wrong type. The
  // prefixes are compared exactly, including the capitals in DefaultProperties and Draft.
  const Case cases[] = {
      {"schema", "", "table field schema err, "},
      {"permission", "[]", "table field permission err, "},
      {"dataSource", "{\"get\":1}", "table field dataSource err, "},
      {"function", "x", "table field function err, "},
      {"defaultProperties", "{", "table field DefaultProperties err, "},
      {"draft", "1", "table field Draft err, "},
  };
  for (const auto& c : cases) {
    entitys::Table bad;
    // Setting the column by name lets one loop cover every case. The other columns stay unset, so
    // an error can come only from the column under test.
    ASSERT_TRUE(bad.FromValueRow({{c.col, json::Value(c.text)}}));
    auto r = TableSchema{}.FromEntity(&bad);
    ASSERT_FALSE(r) << c.col;
    EXPECT_TRUE(StartsWith(r.error().Error(), c.prefix)) << r.error().Error();
  }

  entitys::Table with;
  with.ID = "t";
  with.DashboardIds = {"d1", "d2"};
  with.Dashboard.resize(2);
  // The broken text goes into the second dashboard so that the expected message has to carry index
  // 1, not a zero that could be a default.
  with.Dashboard[1].Settings = "[";
  auto r = TableSchema{}.FromEntity(&with);
  ASSERT_FALSE(r);
  EXPECT_TRUE(StartsWith(r.error().Error(), "table field dashboard index [1] err, dashboard field Settings err, "))
      << r.error().Error();
  // With the broken text gone, the same row must convert, which shows that the failure came from
  // that column alone.
  with.Dashboard[1].Settings.reset();
  with.Dashboard[0].ID = "d1";
  with.Creator = std::make_shared<User>();
  with.Creator->ID = "u";
  // The full comparison of the JSON below would fail if this value were carried over to the
  // document.
  with.Creator->Password = "hash";
  TableSchema ok;
  ASSERT_TRUE(ok.FromEntity(&with));
  EXPECT_EQ(ok.DashboardIds, OptStrings(Strings{"d1", "d2"}));
  // The dashboard with nothing set still holds its place as {}, and the creator carries a password
  // expiry object although its column was unset.
  EXPECT_EQ(J(ok), R"({"id":"t","dashboardIds":["d1","d2"],"dashboard":[{"id":"d1"},{}],"creator":{"id":"u","pwdExpireConfig":{"hasPwdExpire":false,"pwdExpire":0}}})");
}

// Definition writes rewrite the dashboard links only when the key is present,
// so an empty list must not read as an absent one.
TEST(EntityTableConvert, DashboardListPresenceIsKept) {
  EXPECT_FALSE(FromJ<TableSchema>(R"({"id":"t"})").Dashboard);
  // An explicit null counts as an absent key and so does not ask for links to be dropped.
  EXPECT_FALSE(FromJ<TableSchema>(R"({"id":"t","dashboard":null})").Dashboard);
  auto empty = FromJ<TableSchema>(R"({"id":"t","dashboard":[]})");
  ASSERT_TRUE(empty.Dashboard);
  EXPECT_TRUE(empty.Dashboard->empty());
  auto two = FromJ<TableSchema>(R"({"dashboard":[{"id":"a"},{"id":"b"}]})");
  ASSERT_TRUE(two.Dashboard);
  ASSERT_EQ(two.Dashboard->size(), 2u);
  EXPECT_EQ((*two.Dashboard)[1].ID, "b");

  entitys::Table none;
  none.ID = "t";
  TableSchema s;
  ASSERT_TRUE(s.FromEntity(&none));
  // A row whose dashboards were not loaded must give an absent list; an empty one would read as a
  // request to drop the links.
  EXPECT_FALSE(s.Dashboard);
}

TEST(EntityTableValueTypes, AlwaysWrittenKeys) {
  Tag tag;
  // Text is compared whole, so this fixes the order and spelling of the keys as well as their
  // presence.
  EXPECT_EQ(J(tag),
            R"({"rules":{"llow":null,"low":null,"hhigh":null,"high":null,"llowSetting":null,"lowSetting":null,"hhighSetting":null,"highSetting":null,"globalSetting":null},)"
            R"("timeoutWarn":{"ruleid":"","level":"","warnType":null,"description":"","warnInterval":null,"isGlobal":null},)"
            R"("sameValueWarn":{"ruleid":"","level":"","warnType":null,"description":"","warnInterval":null,"isGlobal":null},)"
            R"("showSetting":{"unit":"","fixed":0,"policy":""},"Timeout":0,"time":0,"jsLogic":"","remark":"","itemid":null,)"
            R"("showInTableSetting":{"showInTable":false,"freshInterval":null},"valFormat":""})");
  auto back = FromJ<Tag>(R"({"id":"p","Timeout":5,"showSetting":{"unit":"s","fixed":2,"policy":"round"}})");
  EXPECT_EQ(back.Timeout, 5);
  EXPECT_EQ(back.ShowSetting.Unit, "s");
  EXPECT_EQ(back.ShowSetting.Fixed, 2);
  EXPECT_EQ(J(DataServiceOp{}),
            R"({"create":"","createMany":"","delete":"","deleteMany":"","update":"","updateMany":"","replace":"","get":"","getMany":"","count":""})");
  Device dev;
  // Nested groups are written although each of them is empty.
  EXPECT_EQ(J(dev), R"({"settings":{"network":{},"onlineSetting":{}}})");
  TableDataSettingsStruct st;
  EXPECT_EQ(J(st), "{}");
  // The numeric id checks that decoding does not insist on text.
  auto typed = FromJ<TableFunctionDataSchemaStruct>(
      R"({"id":7,"_settings":{"device":{"driver":"modbus","tags":[{"id":"t"}]},"online":true}})");
  ASSERT_TRUE(typed.Settings);
  ASSERT_TRUE(typed.Settings->Device);
  EXPECT_EQ(typed.Settings->Device->Driver, "modbus");
  EXPECT_TRUE(typed.Settings->Online);
  TableFunctionDataSchemaStruct wrong;
  // Text where a list is expected must fail the decoding and not leave an empty list.
  EXPECT_FALSE(json::Unmarshal(R"({"_settings":{"device":{"tags":"x"}}})", wrong));
}

TEST(EntityTableLinks, CompositeUniqueIndexNames) {
  struct Case {
    std::vector<Column> cols;
    const char* index;
    std::size_t members;
  };
  const Case cases[] = {
      {TableDashboard::GetColumns(), "ix_table_dashboard", 2},
      {TableRelations::GetColumns(), "ix_table_relations", 3},
      {TableDataParent::GetColumns(), "ix_table_data", 4},
      {TableDataStatusFocus::GetColumns(), "ix_table_data_user_focus", 3},
      {DashboardStatusFocus::GetColumns(), "ix_dashboard_user_focus", 2},
  };
  for (const auto& c : cases) {
    std::size_t n = 0;
    // Each link row must declare its automatic id first, because this check goes by position.
    EXPECT_EQ(c.cols[0].type, SqlType::AutoID);
    for (const auto& col : c.cols)
      for (const auto& ix : col.indexes)
        if (ix.name == c.index && ix.unique) {
          // Counts the columns that share the named unique index. A column left out of it would
          // let through fewer distinct links than intended, and the total below would not match.
          ++n;
          EXPECT_FALSE(col.nullable);
        }
    EXPECT_EQ(n, c.members) << c.index;
  }
  EXPECT_EQ(TableDataParent::TableName(), "table_record_schema");
  // Position 1 is the column right after the automatic id.
  EXPECT_EQ(TableRelations::GetColumns()[1].type, SqlType::Text);
  EXPECT_EQ(TableRelations::GetColumns()[1].size, kWorkTableIDSize);
}

}  // namespace
}  // namespace nb::service::entitys
