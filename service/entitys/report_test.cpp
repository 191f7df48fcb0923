// Report, warning and saved-query converters.
#include <gtest/gtest.h>

#include "service/entitys/report.h"
#include "service/entitys/json_for_test.h"

namespace nb::service::entitys {
namespace {

using testing::J;
using testing::FromJ;
using testing::StartsWith;

// Sends each form of the alarm type to a row and back, then checks failing input, the ids taken
// from nested records and the shared index.
TEST(EntityWarningConvert, TypeTextOrList) {
  struct Case {
    const char* body;
    OptStr stored;
    const char* back;  // JSON of the read-back type
  };
  // The middle column is the stored text: a list keeps its JSON form, a plain text has no quotes,
  // and an empty text is stored rather than dropped.
  const Case cases[] = {
      {R"({"type":["a","b"]})", OptStr(R"(["a","b"])"), R"(["a","b"])"},
      {R"({"type":"over"})", OptStr("over"), R"("over")"},
      {R"({"type":""})", OptStr(""), R"("")"},
  };
  for (const auto& c : cases) {
    auto w = FromJ<WarningSchema>(c.body).ToEntity();
    ASSERT_TRUE(w) << c.body;
    EXPECT_EQ(w->Type, c.stored) << c.body;
    WarningSchema back;
    ASSERT_TRUE(back.FromEntity(&*w));
    EXPECT_EQ(J(back.Type), c.back);
  }
  Warning broken;
  // Starts with a bracket, so it is decoded as a list of texts and fails on the numbers.
  broken.Type = "[1,2]";
  auto r = WarningSchema{}.FromEntity(&broken);
  ASSERT_FALSE(r);
  EXPECT_TRUE(StartsWith(r.error().Error(), "解序列化报警类型失败:")) << r.error().Error();

  // Text that is no time must fail with the field's name in front.
  auto t = FromJ<WarningSchema>(R"({"recoveryTime":"nope"})").ToEntity();
  ASSERT_FALSE(t);
  EXPECT_TRUE(StartsWith(t.error().Error(), "warningSchema field recoveryTime err, "));
  auto given = FromJ<WarningSchema>(R"({"time":"2020-01-01 00:00:00","tableData":{"id":3},"table":{"id":"t"}})").ToEntity();
  ASSERT_TRUE(given);
  EXPECT_FALSE(given->Time);  // the store sets the insert time
  EXPECT_EQ(given->TableDataID, "3");
  EXPECT_EQ(given->TableID, "t");
  auto cols = Warning::GetColumns();
  int n = 0;
  for (const auto& c : cols)
    for (const auto& ix : c.indexes)
      if (ix.name == "idx_status_processed_time") {
        // Counts the columns in the index. Without the count, the check below would pass even if
        // no column were in it.
        ++n;
        // Only time is sorted downwards, status and processed are not.
        EXPECT_EQ(ix.desc, c.name == "time");
      }
  EXPECT_EQ(n, 3);
}

TEST(EntityReportConvert, TimesNameAndStartTime) {
  // Covers an empty name, a data row whose id is null, and a focus flag that has no place in the
  // row.
  auto r = FromJ<ReportSchema>(R"({"name":"","createTime":"2023-05-06","tableData":{"id":null},"focus":true})").ToEntity();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Name, "");
  EXPECT_TRUE(r->CreateTime);  // reports keep the given creation time
  EXPECT_EQ(r->TableDataID, "");
  Report row;
  row.ID = "r";
  ReportSchema s;
  ASSERT_TRUE(s.FromEntity(&row));
  // Unset columns and empty relations vanish from the JSON, but name and startTime are set
  // optionals and stay.
  EXPECT_EQ(J(s), R"({"id":"r","name":"","startTime":""})");
  // Not valid JSON, so reading the data row back must fail.
  row.TableData = "x";
  auto bad = ReportSchema{}.FromEntity(&row);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(StartsWith(bad.error().Error(), "report field tableData err, "));
  auto bt = FromJ<ReportSchema>(R"({"printTime":"x"})").ToEntity();
  ASSERT_FALSE(bt);
  EXPECT_TRUE(StartsWith(bt.error().Error(), "reportSchema field printTime err, "));
  EXPECT_EQ(ReportSchema{}.FromEntity(nullptr).error().Error(), "report is nil");
}

// Reads a row that has only an id and expects the permission and the JSON parts to be there.
TEST(EntityDataRecordConvert, AlwaysPresentParts) {
  DataRecord row;
  row.ID = "q";
  DataRecordSchema s;
  ASSERT_TRUE(s.FromEntity(&row));
  EXPECT_TRUE(s.Params.is_map_kind());
  EXPECT_TRUE(s.Filter.is_map_kind());
  EXPECT_TRUE(s.Settings.is_map_kind());
  ASSERT_TRUE(s.Permission);
  // The empty maps checked above are left out of the JSON, while the empty permission is written
  // as {}.
  EXPECT_EQ(J(s), R"({"id":"q","permission":{}})");
  auto bad = FromJ<DataRecordSchema>(R"({"createTime":"when"})").ToEntity();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(StartsWith(bad.error().Error(), "parsing time")) << bad.error().Error();
  // An object cut short, to make the permission decoder fail.
  row.Permission = "{";
  auto pr = DataRecordSchema{}.FromEntity(&row);
  ASSERT_FALSE(pr);
  EXPECT_TRUE(StartsWith(pr.error().Error(), "dataRecord field Permission err, "));
  // Columns follow the order of the definition, so 1 is the query id and, below, 2 is the user id.
  EXPECT_EQ(DataRecordUserPermission::GetColumns()[1].indexes[0].name, "ix_data_record_user");
  EXPECT_EQ(ReportStatusFocus::GetColumns()[2].indexes[0].name, "ix_report_user_focus");
}

}  // namespace
}  // namespace nb::service::entitys
