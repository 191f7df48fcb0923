// Variables, refused calls, language packs, OAuth applications, projects
// and platform accounts.
#include <gtest/gtest.h>

#include "service/entitys/api_permission.h"
#include "service/entitys/i18n.h"
#include "service/entitys/oauth_app.h"
#include "service/entitys/project.h"
#include "service/entitys/system_variable.h"
#include "service/entitys/zone_for_test.h"
#include "service/entitys/json_for_test.h"

namespace nb::service::entitys {
namespace {

using testing::J;
using testing::FromJ;
using testing::StartsWith;

// Pins the text written for each declared type, and the exact message when the JSON kind doesn't
// fit.
TEST(EntitySystemVariableConvert, ValuesByType) {
  struct Case {
    const char* type;
    json::Value value;
    const char* stored;  // nullptr: refused
    const char* error;
  };
  // The same amount is stored differently by JSON kind: the double 2000000.0 gives "2e+06", the
  // integer "2000000". For "boolean" the integer 0 is taken, but the double 1.0 and the integer 2
  // are refused. The last three rows succeed with empty text: an unlisted type, an empty type and
  // a null value.
  const Case cases[] = {
      {"number", json::Value(2000000.0), "2e+06", ""},
      {"number", json::Value(12.0), "12", ""},
      {"number", json::Value(0.00001), "1e-05", ""},
      {"number", json::Value(std::int64_t{2000000}), "2000000", ""},
      {"number", json::Value("12"), nullptr, "传入值不是数字"},
      {"boolean", json::Value(1.0), nullptr, "传入值不是布尔类型"},
      {"boolean", json::Value(true), "true", ""},
      {"boolean", json::Value(std::int64_t{0}), "false", ""},
      {"boolean", json::Value(std::int64_t{2}), nullptr, "传入值不是布尔类型"},
      {"date", json::Value("tomorrow"), "tomorrow", ""},
      {"date", json::Value(1.0), nullptr, "传入值不是时间字符串"},
      {"array", json::Value::List({json::Value(1.0), json::Value("a")}), R"([1,"a"])", ""},
      {"array", json::Value::Object(), nullptr, "传入值不是数组"},
      {"object", json::Value::Object({{"b", json::Value(1.0)}}), R"({"b":1})", ""},
      {"object", json::Value::List(), nullptr, "传入值不是对象"},
      {"string", json::Value("x"), "x", ""},
      {"string", json::Value(false), nullptr, "传入值不是字符串"},
      {"color", json::Value("red"), "", ""},
      {"", json::Value("red"), "", ""},
      {"number", json::Value(), "", ""},
  };
  for (const auto& c : cases) {
    // A fresh twin per case matters because ToEntity may rewrite the twin's own Value.
    SystemVariableSchema s;
    s.ID = "v";
    s.Type = c.type;
    s.Value = c.value;
    auto r = s.ToEntity();
    if (!c.stored) {
      ASSERT_FALSE(r) << c.type << " " << json::ToDisplayString(c.value);
      EXPECT_EQ(r.error().Error(), c.error);
      // A refused case has no row, so the checks on r->Value below must be skipped.
      continue;
    }
    ASSERT_TRUE(r) << c.type << " " << r.error().Error();
    EXPECT_EQ(r->Value, c.stored) << c.type << " " << json::ToDisplayString(c.value);
  }
  SystemVariableSchema b;
  b.Type = "boolean";
  b.Value = json::Value(std::int64_t{1});
  ASSERT_TRUE(b.ToEntity());
  EXPECT_EQ(b.Value, json::Value(true));  // the twin's value becomes the boolean
}

// The reading direction is lenient: the conversion succeeds for every row here, and text that
// doesn't fit its type shows up as a null value.
TEST(EntitySystemVariableConvert, ReadBackByType) {
  struct Case {
    const char* type;
    const char* stored;
    std::optional<json::Value> want;  // nullopt: value absent
  };
  // Stored booleans accept several spellings ("True", "f") but not "yes". For arrays both broken
  // JSON ("[1") and well-formed JSON of the wrong shape ("{}") count as absent.
  const Case cases[] = {
      {"number", "2e+06", json::Value(2000000.0)},
      {"number", "abc", std::nullopt},
      {"boolean", "True", json::Value(true)},
      {"boolean", "f", json::Value(false)},
      {"boolean", "yes", std::nullopt},
      {"array", "[1", std::nullopt},
      {"array", "{}", std::nullopt},
      {"array", "[1]", json::Value::List({json::Value(1.0)})},
      {"object", R"({"a":"b"})", json::Value::Object({{"a", json::Value("b")}})},
      {"date", "tomorrow", json::Value("tomorrow")},
      {"color", "red", std::nullopt},
  };
  for (const auto& c : cases) {
    SystemVariable row;
    row.Type = c.type;
    row.Value = c.stored;
    SystemVariableSchema s;
    ASSERT_TRUE(s.FromEntity(&row)) << c.type;
    if (c.want) EXPECT_EQ(s.Value, *c.want) << c.type << " " << c.stored;
    else EXPECT_TRUE(s.Value.is_null()) << c.type << " " << c.stored;
  }
  SystemVariable row;
  // A bare CatalogID gives no catalog in the twin, unlike the user id of an API permission, which
  // gives a stub.
  row.CatalogID = "c1";  // not loaded: no folder at all
  SystemVariableSchema s;
  ASSERT_TRUE(s.FromEntity(&row));
  EXPECT_FALSE(s.Catalog);
  row.Catalog = std::make_shared<Catalog>();
  row.Catalog->User = std::make_shared<User>();
  // Unfinished JSON three levels down. Each conversion on the way out puts its own prefix before
  // the inner message, so the expected text reads from systemVariable through catalog and user to
  // extra.
  row.Catalog->User->Extra = "[";
  auto r = SystemVariableSchema{}.FromEntity(&row);
  ASSERT_FALSE(r);
  EXPECT_TRUE(StartsWith(r.error().Error(), "systemVariable field catalog err, catalog field user err, user field extra err, "))
      << r.error().Error();
}

TEST(EntityAPIPermissionConvert, UtcTimeAndUserStub) {
  // A time sent without an offset must be read as UTC whatever the local zone is, so the same
  // input is converted under each zone.
  for (const char* zone : testing::kZones) {
    testing::ScopedZone z(zone);
    auto p = FromJ<APIPermissionSchema>(R"({"time":"2023-05-06 08:00:00","user":{"id":"u1"}})").ToEntity();
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->Time);
    EXPECT_EQ(p->Time->RFC3339(), "2023-05-06T08:00:00Z") << zone;
    EXPECT_EQ(p->UserID, "u1");
  }
  // A time of day without a date is refused, and the parser's own message comes first, with no
  // field prefix.
  auto bad = FromJ<APIPermissionSchema>(R"({"time":"08:00"})").ToEntity();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(StartsWith(bad.error().Error(), "parsing time")) << bad.error().Error();

  APIPermission row;
  // Only the id is set, with no loaded user, and the twin still shows a user holding just that id.
  row.UserID = "u1";
  APIPermissionSchema s;
  ASSERT_TRUE(s.FromEntity(&row));
  EXPECT_EQ(J(s), R"({"user":{"id":"u1"}})");
  EXPECT_EQ(APIPermissionSchema{}.FromEntity(nullptr).error().Error(), "apimermission is nil");
  // a stored time the driver read in the server's zone is shown in UTC, as
  // it was written (and as a log's is)
  APIPermission stored;
  // 1683360000 seconds is 08:00 UTC on 2023-05-06. With the offset of 8 * 3600 seconds the wall
  // clock reads 16:00, so output that kept the offset would fail the check below.
  stored.Time = json::Time{std::int64_t{1683360000} * 1'000'000'000, 8 * 3600};
  APIPermissionSchema shown;
  ASSERT_TRUE(shown.FromEntity(&stored));
  EXPECT_EQ(shown.Time, "2023-05-06T08:00:00Z");
  auto cols = APIPermission::GetColumns();
  // Columns are looked up by position, so adding or moving one ahead of these shifts the indexes 5
  // and 6.
  EXPECT_EQ(cols[5].indexes[0].name, "idx_user");
  EXPECT_EQ(cols[6].indexes[0].name, "idx_time");
  EXPECT_TRUE(cols[6].indexes[0].desc);
}

TEST(I18NAndOauthConvert, FieldWords) {
  I18N row;
  // An unfinished object, so the row can't be converted and the error must name the field.
  row.Advanced = "{";
  auto r = I18NSchema{}.FromEntity(&row);
  ASSERT_FALSE(r);
  EXPECT_TRUE(StartsWith(r.error().Error(), "i18n field Advanced err, ")) << r.error().Error();
  EXPECT_EQ(I18NSchema{}.FromEntity(nullptr).error().Error(), "i18n is nil");
  // An empty object that was sent is kept as the text "{}", while the absent "advanced" stays
  // unset. The two must remain distinguishable.
  auto i = FromJ<I18NSchema>(R"({"id":"zh","basic":{}})").ToEntity();
  ASSERT_TRUE(i);
  EXPECT_EQ(i->Basic, OptStr("{}"));
  EXPECT_FALSE(i->Advanced);

  auto a = FromJ<OauthAppSchema>(R"({"id":"a","name":"n","redirect_uri":"cb"})").ToEntity();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->RedirectUri, OptStr("cb"));
  // A secret that wasn't sent stays unset in the row, and the round trip below must not add a key
  // for it.
  EXPECT_FALSE(a->Clientsecret);
  OauthAppSchema back;
  ASSERT_TRUE(back.FromEntity(&*a));
  EXPECT_EQ(J(back), R"({"id":"a","name":"n","redirect_uri":"cb"})");
  EXPECT_EQ(OauthAppSchema{}.FromEntity(nullptr).error().Error(), "oauthApp is nil");
}

// These conversions report structured errors, so the checks compare status, code and field where
// the tests above compare message prefixes.
TEST(EntityProjectConvert, ResponseErrorsAndUserStub) {
  auto nil = ProjectSchema{}.FromEntity(nullptr);
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().StatusCode, 400);
  EXPECT_EQ(nil.error().Code, kCodeProjectNil);
  EXPECT_EQ(nil.error().Message, "项目对象为空");

  auto bad = FromJ<ProjectSchema>(R"({"createTime":"soon"})").ToEntity();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().StatusCode, 400);
  EXPECT_EQ(bad.error().Code, kCodeProjectField);
  EXPECT_EQ(bad.error().Field, "createTime");

  // Projects also decode from untyped maps.
  ProjectSchema p;
  // A user object with an empty id is accepted and gives an empty User in the row.
  ASSERT_TRUE(p.UnmarshalJSON(json::Value::Object({{"id", json::Value("p1")}, {"user", json::Value::Object({{"id", json::Value("")}})}})));
  auto row = p.ToEntity();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->User, "");
  // With an id in place, reading back builds a user from the id alone.
  row->User = "owner";
  ProjectSchema back;
  ASSERT_TRUE(back.FromEntity(&*row));
  ASSERT_TRUE(back.User);
  EXPECT_EQ(back.User->ID, "owner");

  auto spm_nil = SpmUserSchema{}.FromEntity(nullptr);
  EXPECT_EQ(spm_nil.error().Code, kCodeSpmUserNil);
  EXPECT_EQ(spm_nil.error().Message, "用户对象为空");
  SpmUser srow;
  srow.ID = "s";
  srow.Password = "stored-hash";
  // A list cut off after its first element; the error must name "privileges".
  srow.Privileges = "[1,";
  auto sr = SpmUserSchema{}.FromEntity(&srow);
  ASSERT_FALSE(sr);
  EXPECT_EQ(sr.error().Code, kCodeSpmUserField);
  EXPECT_EQ(sr.error().Field, "privileges");
  srow.Privileges = "[0,3]";
  SpmUserSchema ss;
  ASSERT_TRUE(ss.FromEntity(&srow));
  EXPECT_EQ(J(ss), R"({"id":"s","privileges":[0,3]})");  // no password
  // The password is carried inwards to the row, although the outward conversion above leaves it
  // out. An empty privileges list is stored as "[]", not left unset.
  auto req = FromJ<SpmUserSchema>(R"({"name":"n","password":"p","password1":"p","privileges":[]})").ToEntity();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Password, "p");
  EXPECT_EQ(req->Privileges, OptStr("[]"));
  EXPECT_EQ(SpmUser::TableName(), "user");
}

}  // namespace
}  // namespace nb::service::entitys
