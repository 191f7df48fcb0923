// Operation-log converters.
#include <gtest/gtest.h>

#include "service/entitys/log.h"
#include "service/entitys/zone_for_test.h"
#include "service/entitys/json_for_test.h"

namespace nb::service::entitys {
namespace {

using testing::J;
using testing::FromJ;

// Runs the same input under several local zones: the time text is read as UTC, so the stored
// instant must not depend on the zone.
TEST(EntityLogConvert, ToEntityRules) {
  for (const char* zone : testing::kZones) {
    // Must stand before the conversion, so that the zone applies while the time is parsed.
    testing::ScopedZone z(zone);
    auto l = FromJ<LogSchema>(
                 R"({"id":"l","time":"2023-05-06 07:08:09","data":{},"extra":{},"tableDatas":[{"id":7},{"name":"x"},{"id":"a"}],)"
                 R"("tableData":{"id":3},"user":{"id":"u"},"dataSetting":{"selectType":"all"},"authorizers":[]})")
                 .ToEntity();
    ASSERT_TRUE(l) << l.error().Error();
    ASSERT_TRUE(l->Time);
    EXPECT_EQ(l->Time->RFC3339(), "2023-05-06T07:08:09Z") << zone;
    EXPECT_EQ(l->Data, OptStr("{}"));
    // An empty extra is dropped, although the equally empty data above is kept as "{}".
    EXPECT_FALSE(l->Extra);
    // The row without an id is skipped, and the number 7 is stored as text.
    EXPECT_EQ(l->TableDatas, OptStr(R"(["7","a"])"));
    EXPECT_EQ(l->TableDataID, "3");
    EXPECT_EQ(l->UserID, "u");
    EXPECT_EQ(l->Authorizers, OptStr("[]"));
    ASSERT_TRUE(l->DataSetting);
    LogSchema back;
    ASSERT_TRUE(back.FromEntity(&*l));
    // The ids return as row objects, with 7 now a text.
    EXPECT_EQ(J(back.TableDatas), R"([{"id":"7"},{"id":"a"}])");
    EXPECT_EQ(back.DataSetting->SelectType, "all");
  }
  // Rows are present but none has an id, which gives an empty list and not NULL.
  auto none = FromJ<LogSchema>(R"({"tableDatas":[{"name":"x"}]})").ToEntity();
  ASSERT_TRUE(none);
  EXPECT_EQ(none->TableDatas, OptStr("[]"));
  auto bad = FromJ<LogSchema>(R"({"time":"yesterday"})").ToEntity();
  ASSERT_FALSE(bad);
  // The error starts with the time reader's own words, with no field prefix in front.
  EXPECT_EQ(bad.error().Error().rfind("parsing time", 0), 0u) << bad.error().Error();
}

TEST(EntityLogConvert, FromEntityStubsAndErrors) {
  Log row;
  row.ID = "l";
  row.UserID = "u1";
  row.ConfirmUserID = "c1";
  LogSchema s;
  ASSERT_TRUE(s.FromEntity(&row));
  ASSERT_TRUE(s.User);
  EXPECT_EQ(s.User->ID, "u1");
  EXPECT_FALSE(s.ConfirmUser);
  ASSERT_TRUE(s.DataSetting);  // always present
  // The confirming user's id is absent from the JSON, while dataSetting is written out with its
  // empty members.
  EXPECT_EQ(J(s), R"({"id":"l","user":{"id":"u1"},"dataSetting":{"table":{"id":"","title":""},"selectType":"","selectRecord":null,"query":null}})");

  struct Case {
    const char* col;
    const char* text;
    const char* prefix;
  };
  // The first three texts are broken JSON; "[1]" parses, but its element is a number where a text
  // is required.
  const Case cases[] = {
      {"tableDatas", "x", "log field TableDatas err, "},
      {"data", "[", "log field data err, "},
      {"signatures", "{", "log field signature err, "},
      {"authorizers", "[1]", "log field Authorizers err, "},
  };
  for (const auto& c : cases) {
    Log bad;
    // Fills the row by column name, as a read from the table would.
    ASSERT_TRUE(bad.FromValueRow({{c.col, json::Value(c.text)}}));
    auto r = LogSchema{}.FromEntity(&bad);
    ASSERT_FALSE(r) << c.col;
    EXPECT_EQ(r.error().Error().rfind(c.prefix, 0), 0u) << r.error().Error();
  }
  Log nested;
  nested.Userops = std::make_shared<User>();
  nested.Userops->Extra = "[";
  auto r = LogSchema{}.FromEntity(&nested);
  ASSERT_FALSE(r);
  // Errors nest from the outside in: the log's field first, then the user's.
  EXPECT_EQ(r.error().Error().rfind("log field UserOps err, user field extra err, ", 0), 0u);
  EXPECT_EQ(LogSchema{}.FromEntity(nullptr).error().Error(), "log is nil");

  auto cols = Log::GetColumns();
  // Finds a column by name, so the order of the definition does not matter; the name has to exist.
  auto find = [&](const char* n) { return *std::find_if(cols.begin(), cols.end(), [&](const Column& c) { return c.name == n; }); };
  EXPECT_EQ(find("data").type, SqlType::Jsonb);
  EXPECT_EQ(find("time").indexes[0].name, "idx_type_time");
  EXPECT_TRUE(find("time").indexes[0].desc);
  EXPECT_EQ(find("type").indexes[0].name, "idx_type_time");
  // The lower number puts time ahead of type in the index they share.
  EXPECT_LT(find("time").indexes[0].priority, find("type").indexes[0].priority);
  EXPECT_EQ(find("user").indexes[0].name, "idx_user_time");
  // Position 1 is nodeId, the second field of the definition.
  EXPECT_EQ(NodeLog::GetColumns()[1].indexes[0].name, "ix_node_log");
}

}  // namespace
}  // namespace nb::service::entitys
