// Setting writes against a real store: a member that the typed readers (the
// login among them) could not decode is refused naming it, and nothing of
// the write is stored.
#include "internal/app/bll/b_setting.h"

#include "internal/app/model/model/role_store_for_test.h"
#include "json/json.h"

namespace nb::internal::app::bll {
namespace {

namespace entitys = service::entitys;
namespace reldb = service::reldb;

class SettingLogicTest : public model::testing::Store {
 protected:
  void SetUp() override {
    Store::SetUp();
    if (HasFatalFailure()) return;
    logic = *Setting::New({.SettingModel = *model::Setting::New(db)});
    caller.ProjectID = project;
    caller.UserID = "root";
  }
  json::Map Members(const char* text) {
    auto v = json::Parse(text);
    EXPECT_TRUE(v && v->if_map()) << text;
    return v && v->if_map() ? *v->if_map() : json::Map{};
  }
  std::vector<entitys::Setting> Rows() {
    std::vector<entitys::Setting> rows;
    (void)reldb::FindManyAs(*db, ctx, project, {}, rows);
    return rows;
  }

  std::shared_ptr<Setting> logic;
  Caller caller;
};

TEST_P(SettingLogicTest, MembersThatDoNotFitTheTypedRecordAreRefused) {
  ASSERT_TRUE(logic->Update(caller, Members(R"({"layout":"kept","loginLimit":{"count":2,"type":"limit"}})")));
  struct Case {
    const char* members;
    const char* field;
  };
  const Case cases[] = {
      {R"({"layout":"new","loginLimit":{"count":"x","type":"limit"}})", "loginLimit"},
      {R"({"loginDuration":{"time":"1h"}})", "loginDuration"},
      {R"({"errorLogin":{"count":1,"duration":{"time":"x"}}})", "errorLogin"},
      {R"({"passwordLength":[1,2]})", "passwordLength"},
      {R"({"email":"not an object"})", "email"},
      {R"({"warning":{"show_all":"yes"}})", "warning"},
  };
  for (const auto& c : cases) {
    auto r = logic->Update(caller, Members(c.members));
    ASSERT_FALSE(r) << c.members;
    EXPECT_EQ(r.error().StatusCode, 400) << c.members;
    EXPECT_EQ(r.error().Code, errors::kCodeBodyParse) << c.members;
    EXPECT_EQ(r.error().Field, c.field) << c.members;
    EXPECT_NE(r.error().Message.find(c.field), std::string::npos) << r.error().Message;
  }
  // The whole-record write checks the same way.
  entitys::SettingSchemaNoStruct doc;
  doc.LoginLimitAdmin = json::Value(json::Map{{"count", json::Value("many")}});
  auto put = logic->Create(caller, doc);
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().Field, "loginLimitAdmin");

  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Layout.value_or(""), "kept");
  EXPECT_EQ(json::Parse(rows[0].LoginLimit.value_or("")).value_or(json::Value())["count"].get_int().value_or(0), 2);
  EXPECT_FALSE(rows[0].LoginLimitAdmin.has_value());
  // What the login reads still decodes.
  entitys::SettingSchema typed;
  EXPECT_TRUE(typed.FromEntity(&rows[0]));
}

INSTANTIATE_TEST_SUITE_P(Dialects, SettingLogicTest, ::testing::Values(service::reldb::kSqlite),
                         model::testing::DialectName);

}  // namespace
}  // namespace nb::internal::app::bll
