// Language packs and OAuth applications on every dialect: the codes and
// fields of the uniqueness refusals, which the reply envelope cannot show
// both of when the field is "code".
#include "internal/app/bll/b_i18n.h"

#include "internal/app/bll/b_oauth_app.h"
#include "internal/app/bll/b_sms.h"
#include "internal/app/bll/b_wechat.h"
#include "service/web/middleware/i18n.h"
#include "internal/app/model/model/role_store_for_test.h"
#include "json/json.h"

#include <regex>
#include <set>

namespace nb::internal::app::bll {
namespace {

// Builds both logics over the database that Store::SetUp prepares, with a caller bound to the
// store's project, so the tests call the logic directly and can read an error's code, field and
// message apart.
class I18NLogicTest : public model::testing::Store {
 protected:
  void SetUp() override {
    Store::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so without this check the
    // lines below would go on with a store that was never prepared.
    if (HasFatalFailure()) return;
    packs = *I18N::New({.I18NModel = *model::I18N::New(db)});
    apps = *OauthApp::New({.OauthAppModel = *model::OauthApp::New(db)});
    caller.Ctx = ctx;
    caller.ProjectID = project;
  }
  // Uses EXPECT because the ASSERT macros need a function returning void. Text that does not parse
  // fails the test, yet the schema is still returned.
  I18N::Schema Pack(const std::string& text) {
    I18N::Schema s;
    EXPECT_TRUE(json::Unmarshal(text, s));
    return s;
  }
  std::shared_ptr<I18N> packs;
  std::shared_ptr<OauthApp> apps;
  Caller caller;
};

TEST_P(I18NLogicTest, RefusalsCarryTheirCodeAndField) {
  auto p1 = Pack(R"({"id":"p1","basic":{"code":"c1","name":"n1"}})");
  ASSERT_TRUE(packs->Create(caller, p1));
  struct Case {
    const char* doc;
    std::int64_t code;
    // Each document breaks one rule only: "c1" is paired with the free name "x", and "n1" with the
    // free code "c2". The last one shows that a name of a single space counts as empty.
    const char* field;
  } cases[] = {
      {R"({"basic":{"code":"c1","name":"x"}})", model::kCodePackCodeTaken, "code"},
      {R"({"basic":{"code":"","name":"x"}})", model::kCodePackCodeEmpty, "code"},
      {R"({"basic":{"code":"c2","name":"n1"}})", model::kCodePackNameTaken, "name"},
      {R"({"basic":{"code":"c2","name":" "}})", model::kCodePackNameEmpty, "name"},
  };
  for (const auto& c : cases) {
    auto doc = Pack(c.doc);
    std::string field;
    auto r = packs->Create(caller, doc, &field);
    ASSERT_FALSE(r) << c.doc;
    EXPECT_EQ(r.error().Code, c.code) << c.doc;
    EXPECT_EQ(r.error().Field, c.field) << c.doc;
    EXPECT_EQ(field, c.field) << c.doc;
  }
  // This document also lacks a name, so the expected message fixes that the taken code is answered
  // first, with the code put into the text.
  auto taken = Pack(R"({"basic":{"code":"c1"}})");
  EXPECT_EQ(packs->Create(caller, taken).error().Message, "标识[c1]已被占用");
  // The pack itself is left out of its own check.
  EXPECT_TRUE(packs->Update(caller, "p1", Pack(R"({"basic":{"code":"c1","name":"n1"}})")));
  EXPECT_TRUE(packs->Replace(caller, "p1", Pack(R"({"basic":{"code":"c1","name":"n2"}})")));
  auto got = packs->Get(caller, "p1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Basic["name"].get_string(), "n2");
  EXPECT_FALSE(got->Advanced.is_map_kind()) << "a replace empties what the document lacks";
  // Reading an unknown id succeeds with an empty ID, so callers must test the ID and not the
  // result. Deleting an unknown id succeeds as well.
  auto none = packs->Get(caller, "none");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->ID.empty());
  EXPECT_TRUE(packs->Delete(caller, "none"));
}

TEST_P(I18NLogicTest, OauthNameRefusalsAndIssuedCredentials) {
  OauthApp::Schema a;
  a.ID = "a1";
  a.Name = "app";
  // A secret supplied by the caller is not kept: Create writes the issued one back into its
  // argument. The expected 36 characters are 32 hex digits and 4 hyphens.
  a.Clientsecret = "mine";
  ASSERT_TRUE(apps->Create(caller, a));
  EXPECT_NE(a.Clientsecret, "mine");
  EXPECT_EQ(a.Clientsecret.size(), 36u);
  EXPECT_NE(a.Clientid, a.Clientsecret);

  OauthApp::Schema dup;
  dup.Name = "app";
  std::string field;
  auto r = apps->Create(caller, dup, &field);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, model::kCodePackNameTaken);
  EXPECT_EQ(field, "name");
  EXPECT_EQ(r.error().Field, "") << "a create names the member beside the error, not in it";
  OauthApp::Schema blank;
  EXPECT_EQ(apps->Create(caller, blank).error().Code, model::kCodePackNameEmpty);

  // A second application is needed for the rename to collide with "a1". Unlike a create, the
  // refused update carries the field in the error itself.
  OauthApp::Schema b;
  b.ID = "b1";
  b.Name = "other";
  ASSERT_TRUE(apps->Create(caller, b));
  OauthApp::Schema rename;
  rename.Name = "app";
  auto u = apps->Update(caller, "b1", rename);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Code, model::kCodePackNameTaken);
  EXPECT_EQ(u.error().Field, "name");

  // Replacing "a1" under its own name is no collision, and it issues a new id and secret. The
  // final read proves that the secret handed back is the stored one.
  OauthApp::Schema again;
  again.Name = "app";
  ASSERT_TRUE(apps->Replace(caller, "a1", again));
  EXPECT_NE(again.Clientsecret, a.Clientsecret);
  EXPECT_NE(again.Clientid, a.Clientid);
  EXPECT_EQ(apps->Get(caller, "a1")->Clientsecret, again.Clientsecret);
}

// The set drops duplicates, so a size of 64 after 64 draws means that no two were equal.
// regex_match must cover the whole text, so extra characters fail too.
TEST(ClientCredential, IsGroupedLowerCaseHexAndFresh) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto c = NewClientCredential();
    ASSERT_TRUE(c);
    EXPECT_TRUE(std::regex_match(*c, form)) << *c;
    seen.insert(*c);
  }
  EXPECT_EQ(seen.size(), 64u);
}

// Codes answered without a message of their own show the shipped
// catalogue's text, in both languages.
TEST(OutsideCodes, HaveCatalogueTexts) {
  const char* src = std::getenv("NB_SOURCE_DIR");
  // Stops here when the variable is unset, since building a std::string from a null pointer is
  // undefined.
  ASSERT_TRUE(src) << "NB_SOURCE_DIR is not set";
  auto cat = service::web::middleware::Catalogue::Load(std::string(src) + "/configs/locales");
  ASSERT_TRUE(cat) << cat.error().Error();
  // Six codes in two languages make twelve lookups, and a failure prints the code and the
  // language.
  for (std::int64_t code : {model::kCodePackNameEmpty, model::kCodePackCodeEmpty, kCodeSmsTemplate, kCodeWechatQRCode,
                            kCodeWechatQRCodeRetry, kCodeWechatUserInfo})
    for (const char* lang : {"zh", "en"})
      EXPECT_FALSE((*cat)->Localize(lang, code, std::nullopt).empty()) << code << " " << lang;
}

INSTANTIATE_TEST_SUITE_P(Dialects, I18NLogicTest,
                         ::testing::Values(service::reldb::kSqlite, service::reldb::kPostgres,
                                           service::reldb::kMySQL),
                         model::testing::DialectName);

}  // namespace
}  // namespace nb::internal::app::bll
