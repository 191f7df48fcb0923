// Whether a user is an application, as the gRPC frame asks it on every
// call: a person's answer is kept a while, an application's is read each
// time, so that losing the type takes effect at once.
#include "internal/app/model/model/users/m_app_users.h"

#include "internal/app/model/model/m_store_for_test.h"
#include "internal/app/model/model/users/m_user.h"
#include "internal/app/model/model/role_store_for_test.h"

namespace nb::internal::app::model {
namespace {

namespace entitys = service::entitys;

class AppUsersTest : public testing::Store {
 protected:
  void SetUp() override {
    Store::SetUp();
    if (HasFatalFailure()) return;
    counting = std::make_shared<testing_store::CountingClient>(db);
    users = *User::New(counting);
    apps = *AppUsers::New(users, [this] { return now; });
  }
  void Add(const std::string& id, const std::string& type) {
    entitys::User u;
    u.ID = id;
    u.Name = "name-" + id;
    u.Password = "$argon2id$x";
    u.Type = type;
    ASSERT_TRUE(users->CreateWrap(ctx, project, &u, {}, {}));
  }
  void Retype(const std::string& id, const std::string& type) {
    entitys::User change;
    change.Type = type;
    ASSERT_TRUE(users->UpdateWrap(ctx, project, id, &change, User::UpdateLinks{}));
  }
  // The type answered, and whether the store was read for it.
  std::pair<std::string, bool> Ask(const std::string& id) {
    const int before = counting->finds;
    auto t = apps->KindOf(ctx, project, id);
    EXPECT_TRUE(t) << t.error().Error();
    return {t ? t->Type : "?", counting->finds > before};
  }

  std::chrono::steady_clock::time_point now{};
  std::shared_ptr<testing_store::CountingClient> counting;
  std::shared_ptr<User> users;
  std::shared_ptr<AppUsers> apps;
};

using Answer = std::pair<std::string, bool>;

TEST_P(AppUsersTest, PeopleAreKeptApplicationsAreReadEveryTime) {
  // a project whose users were never created: nobody is an application
  EXPECT_EQ(Ask("a1"), Answer("", true));
  now += AppUsers::kNotAppLife;
  Add("a1", "app");
  Add("u1", "user");

  EXPECT_EQ(Ask("u1"), Answer("user", true));
  EXPECT_EQ(Ask("u1"), Answer("user", false));
  EXPECT_EQ(Ask("ghost"), Answer("", true));
  EXPECT_EQ(Ask("ghost"), Answer("", false));
  EXPECT_EQ(Ask("a1"), Answer("app", true));
  EXPECT_EQ(Ask("a1"), Answer("app", true));

  // An application made a person is one from its next call on.
  Retype("a1", "user");
  EXPECT_EQ(Ask("a1"), Answer("user", true));
  // A person made an application is seen as one once the kept answer ran out.
  Retype("u1", "app");
  now += AppUsers::kNotAppLife - std::chrono::seconds(1);
  EXPECT_EQ(Ask("u1"), Answer("user", false));
  now += std::chrono::seconds(1);
  EXPECT_EQ(Ask("u1"), Answer("app", true));
}

INSTANTIATE_TEST_SUITE_P(Dialects, AppUsersTest,
                         ::testing::Values(service::reldb::kSqlite, service::reldb::kPostgres,
                                           service::reldb::kMySQL),
                         testing::DialectName);

}  // namespace
}  // namespace nb::internal::app::model
