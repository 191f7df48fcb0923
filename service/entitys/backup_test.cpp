// Backup, retention-plan and message converters.
#include <gtest/gtest.h>

#include "service/entitys/backup.h"
#include "service/entitys/json_for_test.h"

namespace nb::service::entitys {
namespace {

using testing::J;
using testing::FromJ;

TEST(EntityBackupConvert, AlwaysWrittenKeysAndZeroTimes) {
  // A blank schema shows just the keys flagged to be written when empty.
  EXPECT_EQ(J(BackupSchema{}), R"({"path":"","tableIds":null,"tableTitles":null})");
  Backup row;
  row.ID = "b";
  BackupSchema s;
  ASSERT_TRUE(s.FromEntity(&row));
  EXPECT_EQ(s.CreateTime, "0001-01-01T00:00:00Z");
  EXPECT_EQ(s.UpdateTime, "0001-01-01T00:00:00Z");
  // An unclosed bracket is invalid JSON, so parsing the item must fail. rfind with position 0
  // checks the start of the message and leaves the parser's own wording open.
  row.Item = "[";
  auto r = BackupSchema{}.FromEntity(&row);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Error().rfind("backup field item unmarshal err, ", 0), 0u);
  // Covers three cases at once: an empty list is stored as "[]", a partial item gains its missing
  // flags as false, and an absent list stays without a value.
  auto b = FromJ<BackupSchema>(R"({"tableIds":[],"item":{"html":true}})").ToEntity();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->TableIds, OptStr("[]"));
  EXPECT_EQ(b->Item, OptStr(R"({"fileServer":false,"html":true,"mongodb":false,"influxdb":false})"));
  EXPECT_FALSE(b->TableTitles);
}

TEST(EntityBackupConvert, PlansAndRetention) {
  auto c = FromJ<BackupCycleSchema>(R"({"id":"c","name":"n"})").ToEntity();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Disable, OptBool(false));  // stored false, not NULL
  BackupCycle row;
  row.ID = "c";
  BackupCycleSchema s;
  ASSERT_TRUE(s.FromEntity(&row));
  EXPECT_FALSE(s.Disable);
  // The false flag and the empty name, item and cycle are left out, so the id alone remains.
  EXPECT_EQ(J(s), R"({"id":"c"})");

  // The same input, {}, gives no value for settings but "{}" for the query.
  auto a = FromJ<ArchiveTableDataSettingSchema>(R"({"settings":{},"query":{}})").ToEntity();
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->Settings);
  EXPECT_EQ(a->Query, OptStr("{}"));
  DeleteTableDataSetting d;
  d.Query = "[";
  auto dr = DeleteTableDataSettingSchema{}.FromEntity(&d);
  ASSERT_FALSE(dr);
  EXPECT_EQ(dr.error().Error().rfind("deleteTableDataSettingSchema field Query err, ", 0), 0u);
  EXPECT_EQ(ArchiveTableDataSettingSchema{}.FromEntity(nullptr).error().Error(), "archiveTableDataSettingSchema is nil");
  // The indexes below fix the column order, so inserting a column earlier in a definition breaks
  // these checks.
  EXPECT_EQ(ArchiveTableDataSetting::GetColumns().size(), 7u);
  EXPECT_EQ(DeleteTableDataSetting::GetColumns()[4].name, "hasArchive");
  EXPECT_EQ(ArchiveSetting::GetColumns()[5].name, "disabled");
  EXPECT_EQ(DeleteSetting::GetColumns()[5].name, "disable");
}

TEST(EntityMessageConvert, RecipientsNotStored) {
  auto m = FromJ<MessageSchema>(R"({"id":"m","data":{},"isRead":true,"userIds":["u"],"user":[{"id":"u"}]})").ToEntity();
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->UserIds.empty());
  EXPECT_TRUE(m->User.empty());
  EXPECT_EQ(m->IsRead, OptBool(true));
  EXPECT_EQ(m->Data, OptStr("{}"));
  // The flag is on the object yet missing from the values to be stored.
  EXPECT_EQ(m->ToValueRow().count("isRead"), 0u);
  Message row;
  row.User.resize(1);
  // Breaks a field inside the nested user, so the expected text joins the message's prefix with
  // index 0 and the user converter's own prefix.
  row.User[0].Dashboard = "{";
  auto r = MessageSchema{}.FromEntity(&row);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Error().rfind("message field user index [0] err, user field dashboard err, ", 0), 0u);
  auto cols = MessageStatus::GetColumns();
  EXPECT_EQ(cols[0].json_key, "PID");
  EXPECT_EQ(cols[1].indexes[0].name, "ix_message_user");
}

}  // namespace
}  // namespace nb::service::entitys
