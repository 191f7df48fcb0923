// The retention settings stores on the three dialects: name checks, the
// projection of lists, ids made at create, reads of missing settings.
#include "internal/app/model/model/rows/m_table_data_archive.h"

#include <gtest/gtest.h>

#include "internal/app/model/model/rows/m_table_data_clean.h"
#include "internal/app/model/model/role_store_for_test.h"
#include "json/json.h"

namespace nb::internal::app::model {
namespace {

namespace entitys = service::entitys;

// Both stores are opened over one database, so a test can show that the two kinds of setting keep
// apart even when they share it.
class RetentionStore : public testing::Store {
 protected:
  void SetUp() override {
    Store::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone; without this check the
    // lines below would go on with a db that may not have been opened.
    if (HasFatalFailure()) return;
    archive = *TableDataArchive::New(db);
    clean = *TableDataClean::New(db);
  }
  // Fills Interval and Query as well as the name, so that the write test can tell a value that was
  // kept from one that was cleared. The assertion ends this helper and not the test that calls it.
  void AddArchive(const std::string& id, const std::string& name) {
    entitys::ArchiveTableDataSetting s;
    s.ID = id;
    s.Name = name;
    s.Interval = 30;
    s.Table = "t1";
    s.Query = R"({"c":1})";
    auto r = archive->Create(ctx, project, &s);
    ASSERT_TRUE(r) << r.error().Error();
  }
  std::shared_ptr<TableDataArchive> archive;
  std::shared_ptr<TableDataClean> clean;
};

TEST_P(RetentionStore, NamesAreCheckedAgainstOtherSettingsOfTheKind) {
  // no table yet: nothing holds a name
  ASSERT_TRUE(archive->CheckName(ctx, project, "x", "a1"));
  // Row s1 now holds "a1": asked for s1 the name is free, asked for s2 it is taken.
  AddArchive("s1", "a1");
  EXPECT_TRUE(archive->CheckName(ctx, project, "s1", "a1")) << "its own name";
  auto taken = archive->CheckName(ctx, project, "s2", "a1");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().Code, kCodeSettingNameTaken);
  EXPECT_EQ(taken.error().Message, "名称[a1]已被占用");
  // Only blanks and a tab, so the name is empty once trimmed.
  auto blank = archive->CheckName(ctx, project, "s2", " \t ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Code, kCodeSettingNameBlank);
  EXPECT_EQ(blank.error().StatusCode, 400);
  // the clean settings are another kind
  EXPECT_TRUE(clean->CheckName(ctx, project, "s2", "a1"));
}

// One pass through the life of a setting; later steps build on the rows that earlier ones wrote,
// so their order matters.
TEST_P(RetentionStore, CreateGetQueryUpdateReplaceDelete) {
  entitys::DeleteTableDataSetting d;
  d.Name = "c1";
  d.HasArchive = false;
  d.Interval = 7;
  // The record has no ID, so Create makes one and writes it back into d: 24 lower-case hex digits.
  ASSERT_TRUE(clean->Create(ctx, project, &d));
  EXPECT_EQ(d.ID.size(), 24u);
  EXPECT_EQ(d.ID.find_first_not_of("0123456789abcdef"), std::string::npos) << d.ID;
  EXPECT_FALSE(clean->Create(ctx, project, nullptr));

  auto got = clean->GetDeleteTableDataSetting(ctx, project, d.ID);
  ASSERT_TRUE(got) << got.error().Error();
  EXPECT_EQ(got->Name, "c1");
  EXPECT_EQ(got->HasArchive, std::optional<bool>(false));
  // A missing row is a success with an empty ID, so callers tell it apart by the ID and not by the
  // result.
  auto none = clean->GetDeleteTableDataSetting(ctx, project, "nope");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->ID.empty());

  AddArchive("s1", "a1");
  AddArchive("s2", "a2");
  service::reldb::QueryOption q;
  // The projection names "uid", which the query drops, and leaves out "id", which it adds.
  q.Project = json::Map{{"name", json::Value(std::int64_t{1})}, {"uid", json::Value(std::int64_t{1})}};
  q.Sort = {{"name", 1}};
  q.WithCount = true;
  auto list = archive->QueryArchiveTableDataSetting(ctx, project, q);
  ASSERT_TRUE(list) << list.error().Error();
  EXPECT_EQ(list->first, 2);
  ASSERT_EQ(list->second.size(), 2u);
  EXPECT_EQ(list->second[0].ID, "s1");
  EXPECT_EQ(list->second[0].Name, "a1");
  EXPECT_FALSE(list->second[0].Interval) << "only id and name are read";
  auto ids = archive->QueryArchiveTableDataSetting(ctx, project, {});
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->second.size(), 2u);
  EXPECT_TRUE(ids->second[0].Name.empty()) << "without a projection only the ids";

  // a partial write keeps what it does not carry; a replace writes all
  entitys::ArchiveTableDataSetting part;
  // False is a value and gets written; the empty Name counts as not carried, so "a1" survives.
  part.Disable = false;
  part.Interval = 9;
  ASSERT_TRUE(archive->Update(ctx, project, "s1", part));
  auto s1 = archive->GetArchiveTableDataSetting(ctx, project, "s1");
  ASSERT_TRUE(s1);
  EXPECT_EQ(s1->Name, "a1");
  EXPECT_EQ(s1->Interval, std::optional<std::int64_t>(9));
  EXPECT_EQ(s1->Disable, std::optional<bool>(false));
  EXPECT_EQ(s1->Query, std::optional<std::string>(R"({"c":1})"));
  entitys::ArchiveTableDataSetting whole;
  whole.Name = "renamed";
  // The Interval of 9 and the Query are null in whole, and the replace writes those nulls too.
  ASSERT_TRUE(archive->Replace(ctx, project, "s1", whole));
  s1 = archive->GetArchiveTableDataSetting(ctx, project, "s1");
  ASSERT_TRUE(s1);
  EXPECT_EQ(s1->Name, "renamed");
  EXPECT_FALSE(s1->Interval);
  EXPECT_FALSE(s1->Query);
  // a replace of an unknown id inserts it
  whole.Name = "new";
  ASSERT_TRUE(archive->Replace(ctx, project, "s9", whole));
  EXPECT_EQ(archive->GetArchiveTableDataSetting(ctx, project, "s9")->Name, "new");
  ASSERT_TRUE(archive->Delete(ctx, project, "s9"));
  EXPECT_TRUE(archive->GetArchiveTableDataSetting(ctx, project, "s9")->ID.empty());
}

// Runs each test above once per dialect, with the dialect's name in the test name.
INSTANTIATE_TEST_SUITE_P(Dialects, RetentionStore,
                         ::testing::Values(service::reldb::kSqlite, service::reldb::kPostgres,
                                           service::reldb::kMySQL),
                         testing::DialectName);

}  // namespace
}  // namespace nb::internal::app::model
