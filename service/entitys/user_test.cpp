// User, department and role converters.
#include <gtest/gtest.h>

#include "service/entitys/user.h"
#include "service/entitys/zone_for_test.h"
#include "service/entitys/json_for_test.h"

namespace nb::service::entitys {
namespace {

using testing::J;
using testing::FromJ;

// Converts request bodies into rows and checks that null, empty and false stay apart: a missing
// key must give a null column, while a key that is present keeps its value even when it is false
// or empty, with permission as the exception.
TEST(EntityUserConvert, ToEntityStoresPresentPartsAndNullsAbsentOnes) {
  auto only_id = FromJ<UserSchema>(R"({"id":"u1"})").ToEntity();
  ASSERT_TRUE(only_id);
  EXPECT_EQ(only_id->ID, "u1");
  EXPECT_EQ(only_id->Name, "");
  for (const auto& [col, v] : only_id->ToValueRow()) {
    // These three are plain strings in User and cannot be null; when absent they hold empty text,
    // so the null check would fail on them.
    if (col == "id" || col == "name" || col == "password") continue;
    EXPECT_TRUE(v.is_null()) << col;
  }

  auto u = FromJ<UserSchema>(
      R"({"id":"u1","name":"ann","password":"secret","old_password":"o","permission":[],"mainmenu":[],)"
      R"("settings":{},"extra":{"k":"<&>"},"warningfilter":[{"id":"g"}],"disabled":false,"expires":5,)"
      R"("tableSetting":[{"id":"t","title":"T"}],"rolesIds":["r"]})")
          .ToEntity();
  ASSERT_TRUE(u) << u.error().Error();
  EXPECT_EQ(u->Password, "secret");       // requests still set a password
  // The empty list is dropped here, while the role converter stores the same empty permission list
  // as "[]".
  EXPECT_FALSE(u->Permission);            // [] permission stores NULL
  EXPECT_EQ(u->Mainmenu, OptStr("[]"));   // [] menu stores "[]"
  EXPECT_EQ(u->Settings, OptStr("{}"));
  EXPECT_EQ(u->Extra, OptStr(R"({"k":"\u003c\u0026\u003e"})"));
  EXPECT_EQ(u->WarningFilter, OptStr(R"([{"id":"g"}])"));
  EXPECT_EQ(u->TableSetting, OptStr(R"([{"id":"t","title":"T"}])"));
  EXPECT_EQ(u->Disabled, OptBool(false));
  EXPECT_EQ(u->Expires, OptInt(5));
  // The body asked for role "r", yet the row carries no role ids: ToEntity leaves them behind, so
  // code that needs the requested roles has to read them from the twin.
  EXPECT_TRUE(u->RolesIds.empty());
  EXPECT_FALSE(u->PageSetting);
}

TEST(EntityUserConvert, LocalTimesAndTheirErrors) {
  for (const char* zone : testing::kZones) {
    testing::ScopedZone z(zone);
    auto u = FromJ<UserSchema>(R"({"pwdTimeouttime":"2023-05-06T07:08:09Z"})").ToEntity();
    ASSERT_TRUE(u);
    ASSERT_TRUE(u->PwdTimeouttime);
    // The first 19 characters are the date and clock time without the offset. The clock reading is
    // kept in each zone although the input ends in Z; it is not shifted.
    EXPECT_EQ(u->PwdTimeouttime->RFC3339().substr(0, 19), "2023-05-06T07:08:09") << zone;
    UserSchema back;
    ASSERT_TRUE(back.FromEntity(&*u));
    // On the way back the local offset is attached to the same clock reading, so 07:08:09Z sent in
    // under the +08:00 zone comes out as 07:08:09+08:00, a different instant.
    EXPECT_EQ(back.PwdTimeouttime, std::string(zone) == "UTC" ? "2023-05-06T07:08:09Z" : "2023-05-06T07:08:09+08:00");
  }
  struct Case {
    const char* body;
    const char* prefix;
  };
  // Prefixes are compared with exact case, and the label need not match the JSON key:
  // errorLoginTimeouttime is reported with a capital E.
  const Case cases[] = {
      {R"({"timeoutTimeUse":"x"})", "userSchema field timeoutTimeUse err, parsing time"},
      {R"({"errorLoginTimeouttime":"2023-99-01"})", "userSchema field ErrorLoginTimeouttime err, "},
      {R"({"errorLoginTimeouttimeAdmin":"bad"})", "userSchema field ErrorLoginTimeouttimeAdmin err, "},
  };
  for (const auto& c : cases) {
    auto r = FromJ<UserSchema>(c.body).ToEntity();
    ASSERT_FALSE(r) << c.body;
    // rfind with start position 0 can match only at the beginning, so a result of 0 means "starts
    // with"; the parser's own detail after the prefix stays free to change.
    EXPECT_EQ(r.error().Error().rfind(c.prefix, 0), 0u) << r.error().Error();
  }
}

TEST(EntityUserConvert, FromEntityNeverShowsThePassword) {
  User row;
  row.ID = "u1";
  row.Name = "ann";
  row.Password = "$argon2id$v=19$hash";
  UserSchema s;
  ASSERT_TRUE(s.FromEntity(&row));
  UserSchemaNoStruct ns;
  ASSERT_TRUE(ns.FromEntity(&row));
  // Both twins are checked for the hash and for the key name, so even an empty password entry in
  // the output would fail.
  for (const std::string& text : {J(s), J(ns)}) {
    EXPECT_EQ(text.find("argon2"), std::string::npos) << text;
    EXPECT_EQ(text.find("password"), std::string::npos) << text;
  }
  // A twin decoded from a request keeps the password for ToEntity but never writes it.
  auto req = FromJ<UserSchema>(R"({"name":"a","password":"p1","new_password":"p2","password2":"p2"})");
  EXPECT_EQ(req.Password, "p1");
  EXPECT_EQ(req.NewPassword, "p2");
  // No pwdExpireConfig appears because this twin was only decoded; FromEntity is what fills in a
  // default one.
  EXPECT_EQ(J(req), R"({"name":"a"})");
}

TEST(EntityUserConvert, FromEntityDefaultsAndFailures) {
  UserSchema s;
  auto nil = s.FromEntity(nullptr);
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().Error(), "user is nil");

  User row;
  row.ID = "u1";
  // Empty text in a JSON column counts as no value, not as broken JSON, so the conversion succeeds
  // and the list stays absent.
  row.TableSetting = "";
  ASSERT_TRUE(s.FromEntity(&row));
  EXPECT_FALSE(s.TableSetting);
  EXPECT_TRUE(s.Settings.is_map_kind());
  // Settings is an empty object after the conversion yet is left out of the output, while the
  // expiry record is written with its defaults although its column is null.
  EXPECT_EQ(J(s), R"({"id":"u1","pwdExpireConfig":{"hasPwdExpire":false,"pwdExpire":0}})");

  struct Case {
    const char* col;
    const char* text;
    const char* prefix;
  };
  // Some texts are not JSON at all, such as "{"; others parse but have the wrong shape, such as a
  // list for pageSetting or a number for custom. Both kinds must fail.
  const Case cases[] = {
      {"tableSetting", "x", "user field TableSetting err, "},
      {"dashboard", "{", "user field dashboard err, "},
      {"pageSetting", "[1]", "user field pageSetting err, "},
      {"pwdExpireConfig", R"({"pwdExpire":"x"})", "user field pwdExpireConfig err, "},
      {"custom", "1", "user field Custom err, "},
      {"settings", "nope", "user field settings err, "},
      {"tableSizeSetting", "[", "user field TableSizeSetting err, "},
  };
  for (const auto& c : cases) {
    User bad;
    // Only one column is set per row, so the error can come from nowhere else.
    ASSERT_TRUE(bad.FromValueRow({{c.col, json::Value(c.text)}}));
    UserSchema t;
    auto r = t.FromEntity(&bad);
    ASSERT_FALSE(r) << c.col;
    EXPECT_EQ(r.error().Error().rfind(c.prefix, 0), 0u) << r.error().Error();
  }
}

TEST(EntityUserConvert, NestedListsChainTheirErrors) {
  Role role;
  role.ID = "r";
  role.UserIds = {"a", "b"};
  role.Users.resize(2);
  role.Users[0].ID = "a";
  role.Users[1].ID = "b";
  role.Users[1].PageSetting = "{broken";
  RoleSchema rs;
  auto r = rs.FromEntity(&role);
  ASSERT_FALSE(r);
  // Each level puts its own label in front of the inner error, outermost first, and the index
  // counts from zero: [1] is the second user, "b".
  EXPECT_EQ(r.error().Error().rfind("role field user index [1] err, user field pageSetting err, ", 0), 0u)
      << r.error().Error();

  role.Users[1].PageSetting.reset();
  RoleSchema ok;
  ASSERT_TRUE(ok.FromEntity(&role));
  ASSERT_TRUE(ok.Users);
  ASSERT_EQ(ok.Users->size(), 2u);
  EXPECT_EQ(ok.UserIds, OptStrings(Strings{"a", "b"}));

  Role lonely;
  lonely.UserIds = {"a"};  // ids without loaded members are not copied
  RoleSchema l;
  ASSERT_TRUE(l.FromEntity(&lonely));
  EXPECT_FALSE(l.UserIds);

  Dept dept;
  dept.ID = "d";
  dept.Users.resize(3);
  // The bad text has to be set before the push_back below, which copies the department into the
  // user.
  dept.Users[2].Extra = "[";
  User user;
  user.Department.push_back(dept);
  UserSchema us;
  auto ur = us.FromEntity(&user);
  ASSERT_FALSE(ur);
  EXPECT_EQ(ur.error().Error().rfind("user field department index [0] err, dept field user index [2] err, user field extra err, ", 0), 0u)
      << ur.error().Error();
}

TEST(EntityDeptConvert, ParentOnlyFromObjectWithTextID) {
  struct Case {
    const char* body;
    const char* parent;
  };
  // Only an object whose id is a string sets the parent. A numeric id, a bare parentId or a plain
  // string is no error; it leaves Parent empty, which means the top of the tree.
  const Case cases[] = {
      {R"({"parent":{"id":"p1","name":"x"}})", "p1"},
      {R"({"parent":{"id":5}})", ""},
      {R"({"parentId":"p1"})", ""},
      {R"({"parent":"p1"})", ""},
  };
  for (const auto& c : cases) {
    auto d = FromJ<DeptSchema>(c.body).ToEntity();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Parent, c.parent) << c.body;
    auto nd = FromJ<DeptSchemaNoStruct>(c.body).ToEntity();
    ASSERT_TRUE(nd);
    EXPECT_EQ(nd->Parent, c.parent) << c.body;
  }
  Dept row;
  row.ID = "d";
  row.Parent = "p1";
  DeptSchema s;
  ASSERT_TRUE(s.FromEntity(&row));
  EXPECT_EQ(J(s), R"({"id":"d"})");  // parent not loaded: neither parent nor parentId
  row.ParentObj = json::Value::Object({{"id", json::Value("p1")}});
  DeptSchema s2;
  ASSERT_TRUE(s2.FromEntity(&row));
  EXPECT_EQ(J(s2), R"({"id":"d","parentId":"p1","parent":{"id":"p1"}})");
  // An empty object is not the same as no object: it still counts as loaded, so parentId comes
  // from the Parent column and parent is written as {}.
  row.ParentObj = json::Value::Object({});  // a parent that could not be read
  DeptSchema s3;
  ASSERT_TRUE(s3.FromEntity(&row));
  EXPECT_EQ(J(s3), R"({"id":"d","parentId":"p1","parent":{}})");
  // Members: absent and empty are different requests.
  EXPECT_FALSE(FromJ<DeptSchemaNoStruct>(R"({"id":"d"})").Users.has_value());
  auto none = FromJ<DeptSchemaNoStruct>(R"({"users":[]})").Users;
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  auto bad = FromJ<DeptSchemaNoStruct>(R"({"dataSetting":[{"query":1}]})");
  EXPECT_TRUE(bad.ToEntity());  // untyped entries are plain objects
  DeptSchema typed;
  // The typed twin rejects a non-object query while decoding, before ToEntity could run, so the
  // decoder is called directly to observe the failure.
  EXPECT_FALSE(json::Unmarshal(R"({"dataSetting":[{"query":1}]})", typed));
  Dept broken;
  broken.DataSetting = "{";
  // The twin is a temporary that ends with this statement, so only the error may be read from the
  // result afterwards.
  auto r = DeptSchema{}.FromEntity(&broken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Error().rfind("dept field dataSetting err, ", 0), 0u);
  EXPECT_EQ(DeptSchema{}.FromEntity(nullptr).error().Error(), "dept is nil");
}

TEST(EntityRoleConvert, FlagsAndJsonParts) {
  // Present but empty parts are stored as their JSON text and false is stored as false; the second
  // body shows that leaving the keys out gives null instead.
  auto with = FromJ<RoleSchema>(R"({"id":"r","disabled":false,"permission":[],"dashboard":{}})").ToEntity();
  ASSERT_TRUE(with);
  EXPECT_EQ(with->Disabled, OptBool(false));
  EXPECT_EQ(with->Permission, OptStr("[]"));
  EXPECT_EQ(with->Dashboard, OptStr("{}"));
  auto without = FromJ<RoleSchema>(R"({"id":"r"})").ToEntity();
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->Disabled);
  EXPECT_FALSE(without->Permission);
  EXPECT_EQ(RoleSchema{}.FromEntity(nullptr).error().Error(), "role is nil");
}

TEST(EntityLinkRows, CompositeUniqueIndexes) {
  auto ur = UserRole::GetColumns();
  ASSERT_EQ(ur.size(), 3u);
  EXPECT_EQ(ur[0].type, SqlType::AutoID);
  EXPECT_EQ(ur[0].json_key, "ID");
  // Both link columns carry the same unique index, so a pair can occur only once. They must also
  // be non-null, since many databases let rows with nulls past a unique index.
  for (int i : {1, 2}) {
    ASSERT_EQ(ur[i].indexes.size(), 1u);
    EXPECT_EQ(ur[i].indexes[0].name, "ix_user_role");
    EXPECT_TRUE(ur[i].indexes[0].unique);
    EXPECT_FALSE(ur[i].nullable);
  }
  EXPECT_LT(ur[1].indexes[0].priority, ur[2].indexes[0].priority);
  auto ud = UserDept::GetColumns();
  ASSERT_EQ(ud.size(), 4u);
  EXPECT_EQ(ud[3].name, "tableId");
  // The table id belongs to the index too, so ix_user_dept covers more than the user and
  // department pair.
  EXPECT_EQ(ud[3].indexes[0].name, "ix_user_dept");
  EXPECT_EQ(UserRole::TableName(), "user_role");
  EXPECT_EQ(UserDept::TableName(), "user_dept");
}

}  // namespace
}  // namespace nb::service::entitys
