// User data access on every dialect: writes of a user with its links (one
// transaction, the repair of a missing database), link replacement on
// update, the reads with departments and roles, department rows' "users",
// the custom property checks and the platform tables of a new project.
#include "internal/app/model/model/users/m_user.h"

#include "internal/app/model/model/m_store_for_test.h"
#include "internal/app/model/model/definitions/m_table_schema.h"
#include "internal/app/model/model/role_store_for_test.h"
#include "json/json.h"
#include "service/entitys/setting.h"
#include "service/reldb/typed.h"
#include "service/util/timex/timex.h"

namespace nb::internal::app::model {
namespace {

namespace entitys = service::entitys;
namespace reldb = service::reldb;

// The store under test reaches the database through a counting client laid over the fixture's own
// db. Tests that seed or inspect rows through db directly therefore leave the counters alone, and
// a counter speaks only for what the store did.
class UserStoreTest : public testing::Store {
 protected:
  // A fatal assertion in the base SetUp only leaves that function, so the check stops here before
  // db is wrapped and used.
  void SetUp() override {
    Store::SetUp();
    if (HasFatalFailure()) return;
    counting = std::make_shared<testing_store::CountingClient>(db);
    store = *User::New(counting);
  }
  static entitys::User Row(const std::string& id, const std::string& name) {
    entitys::User u;
    u.ID = id;
    u.Name = name;
    u.Password = "$argon2id$x";
    return u;
  }
  static entitys::UserRole RoleLink(const std::string& user, const std::string& role) {
    entitys::UserRole l;
    l.UserId = user;
    l.RoleId = role;
    return l;
  }
  // An empty table marks a link to a plain "dept" row. Any other value names the department-type
  // table whose row the department id points to.
  static entitys::UserDept DeptLink(const std::string& user, const std::string& dept, const std::string& table = "") {
    entitys::UserDept l;
    l.UserId = user;
    l.DepartmentId = dept;
    l.TableId = table;
    return l;
  }
  // A failed read is reported through EXPECT_TRUE and then yields an empty list, so a test that
  // expects no links still fails when the query itself broke.
  std::vector<std::string> RoleIds(const std::string& user) {
    auto links = store->QueryUserRole(ctx, project, {user});
    EXPECT_TRUE(links) << links.error().Error();
    std::vector<std::string> out;
    for (const auto& l : links.value_or(std::vector<entitys::UserRole>{})) out.push_back(l.RoleId);
    return out;
  }
  // The fallback of -1 can't equal a real row count, so a failed count never passes for an empty
  // table.
  std::int64_t Count(const std::string& table) {
    auto n = db->Count(ctx, project, table, {}, {});
    EXPECT_TRUE(n) << n.error().Error();
    return n.value_or(-1);
  }

  std::shared_ptr<testing_store::CountingClient> counting;
  std::shared_ptr<User> store;
};

TEST_P(UserStoreTest, CreateWithoutDatabaseRepairsAndWritesEverything) {
  auto row = Row("u1", "one");
  ASSERT_TRUE(store->CreateWrap(ctx, project, &row, {RoleLink("u1", "r1"), RoleLink("u1", "r2")},
                                {DeptLink("u1", "d1"), DeptLink("u1", "x1", "T")}));
  EXPECT_EQ(counting->transactions.load(), 2);  // the repair reran the whole write once
  EXPECT_EQ(Count("user"), 1);
  EXPECT_EQ(Count("user_role"), 2);
  EXPECT_EQ(Count("user_dept"), 2);

  // The links were stored before any role or department existed, so writing a link doesn't require
  // its target. Only r1 gets a row here; r2 stays a bare link, which is why the read below gives
  // two role ids but one role.
  AddRole("r1", "admin");
  std::vector<entitys::Dept> d(1);
  d[0].ID = "d1";
  d[0].Name = "dept one";
  ASSERT_TRUE(reldb::InsertAs(*db, ctx, project, d));
  auto got = store->Get(ctx, project, "u1");
  ASSERT_TRUE(got) << got.error().Error();
  EXPECT_EQ(got->Name, "one");
  EXPECT_EQ(got->DepartmentIds, (std::vector<std::string>{"d1", "x1"}));
  ASSERT_EQ(got->Department.size(), 1u);  // the row of a department-type table is no "dept"
  EXPECT_EQ(got->Department[0].Name, "dept one");
  EXPECT_EQ(got->RolesIds, (std::vector<std::string>{"r1", "r2"}));
  ASSERT_EQ(got->Roles.size(), 1u);
  EXPECT_EQ(got->Roles[0].Name, "admin");

  auto byName = store->GetByName(ctx, project, "one");
  ASSERT_TRUE(byName);
  EXPECT_EQ(byName->RolesIds.size(), 2u);
  auto none = store->GetByName(ctx, project, "nobody");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Code, kCodeNoUser);
  // The two reads treat a miss differently: by name it is an error with its own code, by id it is
  // a success carrying an empty user. Callers of Get have to look at the ID.
  auto empty = store->Get(ctx, project, "ghost");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->ID.empty());
  EXPECT_TRUE(empty->RolesIds.empty());

  // The table narrows the match: d1 is asked for as well, but its link has no table, so only x1
  // comes back. An empty table sets no such limit, and the second call returns both links.
  auto links = store->QueryDeptUser(ctx, project, "T", {"x1", "d1"});
  ASSERT_TRUE(links);
  ASSERT_EQ(links->size(), 1u);
  EXPECT_EQ((*links)[0].DepartmentId, "x1");
  auto any = store->QueryDeptUser(ctx, project, "", {"x1", "d1"});
  ASSERT_TRUE(any);
  EXPECT_EQ(any->size(), 2u);
}

// The kind alone, in one read: a project whose users were never created,
// an unknown id and a user without type have none that could make a call
// an application's; an application's maker comes with its type.
TEST_P(UserStoreTest, KindOfReadsOnlyTypeAndMaker) {
  // This has to run before the first CreateWrap, which brings the user table into being. The
  // absent table must read as "no such user" and not as an error.
  auto before = store->KindOf(ctx, project, "a1");
  ASSERT_TRUE(before) << before.error().Error();
  EXPECT_EQ(*before, std::nullopt);

  auto app = Row("a1", "app one");
  app.Type = "app";
  app.AppCreator = "root";
  auto orphan = Row("a2", "app two");
  orphan.Type = "app";
  auto person = Row("u1", "one");
  person.Type = "user";
  auto untyped = Row("u2", "two");
  // Each user gets a role link and the role gets a row, so the user tables hold links that a
  // fuller read would have to fetch with finds of its own.
  for (auto* u : {&app, &orphan, &person, &untyped})
    ASSERT_TRUE(store->CreateWrap(ctx, project, u, {RoleLink(u->ID, "r1")}, {}));
  AddRole("r1", "admin");
  using Kind = User::Kind;
  // The outer optional tells whether the user exists. Kind{"", ""} is a stored user without a
  // type, as u2, while nullopt stands for an id that matches no row, as "ghost" or the empty id.
  struct Case {
    const char* id;
    std::optional<Kind> want;
  } cases[] = {{"a1", Kind{"app", "root"}}, {"a2", Kind{"app", ""}}, {"u1", Kind{"user", ""}},
               {"u2", Kind{"", ""}},        {"ghost", std::nullopt},  {"", std::nullopt}};
  for (const auto& c : cases) {
    // The counter runs on across the cases, so each one compares against its own starting value.
    // The unknown and the empty id cost one find too.
    const int finds = counting->finds;
    auto got = store->KindOf(ctx, project, c.id);
    ASSERT_TRUE(got) << c.id << ": " << got.error().Error();
    EXPECT_EQ(got->has_value(), c.want.has_value()) << c.id;
    if (got->has_value() && c.want) {
      EXPECT_EQ((*got)->Type, c.want->Type) << c.id;
      EXPECT_EQ((*got)->AppCreator, c.want->AppCreator) << c.id;
    }
    EXPECT_EQ(counting->finds - finds, 1) << c.id << ": no link is read";
  }
}

TEST_P(UserStoreTest, AFailedCreateLeavesNothing) {
  auto row = Row("u1", "one");
  // This first create succeeds without links and leaves the user and link tables in place. The
  // second create then fails on the duplicate name rather than on a missing table, and the counts
  // below have tables to read.
  ASSERT_TRUE(store->CreateWrap(ctx, project, &row, {}, {}));
  EXPECT_EQ(Count("user_role"), 0);
  // The same name again: the unique index refuses, and the links go with it.
  auto again = Row("u2", "one");
  auto r = store->CreateWrap(ctx, project, &again, {RoleLink("u2", "r1")}, {DeptLink("u2", "d1")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, kCodeTransaction);
  EXPECT_EQ(Count("user"), 1);
  EXPECT_EQ(Count("user_role"), 0);
  EXPECT_EQ(Count("user_dept"), 0);
  EXPECT_EQ(store->CreateWrap(ctx, project, nullptr, {}, {}).error().Code, kCodeNoRowValue);
}

// The three updates run in sequence on one user, and each relies on what the one before left: r1
// survives the first two and is dropped only by the third.
TEST_P(UserStoreTest, UpdateReplacesLinksOnlyWhenAsked) {
  auto row = Row("u1", "one");
  row.Email = "a@b";
  ASSERT_TRUE(store->CreateWrap(ctx, project, &row, {RoleLink("u1", "r1")}, {DeptLink("u1", "d1")}));

  // No role list: the links stay; the department flag with no links drops them all.
  entitys::User change;
  change.Remark = "r";
  // Roles is a pointer with three meanings: null keeps the role links, a pointer to an empty list
  // drops them, and a filled list replaces them. Departments have a separate flag, so an empty
  // department list counts only when DeptChanged is set.
  User::UpdateLinks keep;
  keep.DeptChanged = true;
  ASSERT_TRUE(store->UpdateWrap(ctx, project, "u1", &change, keep));
  EXPECT_EQ(RoleIds("u1"), std::vector<std::string>{"r1"});
  EXPECT_EQ(Count("user_dept"), 0);

  // A role without id changes nothing, not even the row.
  std::vector<entitys::RoleSchema> bad(2);
  bad[0].ID = "r9";
  User::UpdateLinks refused;
  refused.Roles = &bad;
  entitys::User rename;
  rename.Name = "renamed";
  auto r = store->UpdateWrap(ctx, project, "u1", &rename, refused);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, kCodeTransaction);
  // The outer code only says that the transaction failed. The actual reason, the empty role id,
  // travels inside ERR, so a caller that wants it has to look there.
  ASSERT_TRUE(r.error().ERR && r.error().ERR->response);
  EXPECT_EQ(r.error().ERR->response->Code, kCodeRoleIDEmpty);
  EXPECT_EQ(RoleIds("u1"), std::vector<std::string>{"r1"});
  // The name is still "one" although the first update passed a change whose Name was empty. Unset
  // members of the change are thus not written as blanks.
  EXPECT_EQ(store->Get(ctx, project, "u1")->Name, "one");

  // An empty role list drops every role link; cleared columns become null,
  // and a member that is no column is ignored.
  std::vector<entitys::RoleSchema> none;
  User::UpdateLinks drop;
  drop.Roles = &none;
  // As an unset member of the change doesn't touch its column, emptying one needs this separate
  // map of column names with null values.
  drop.Clear = json::Map{{"email", json::Value()}, {"notAColumn", json::Value()}};
  ASSERT_TRUE(store->UpdateWrap(ctx, project, "u1", &change, drop));
  EXPECT_TRUE(RoleIds("u1").empty());
  auto got = store->Get(ctx, project, "u1");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->Email.has_value());
  EXPECT_EQ(got->Remark.value_or(""), "r");
}

TEST_P(UserStoreTest, CheckName) {
  auto row = Row("u1", "taken");
  ASSERT_TRUE(store->CreateWrap(ctx, project, &row, {}, {}));
  // A name of blanks only is refused with a code of its own, different from the one for a taken
  // name.
  EXPECT_EQ(store->CheckName(ctx, project, "u2", "  ").error().Code, kCodeNameBlank);
  auto taken = store->CheckName(ctx, project, "u2", "taken");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().Code, kCodeNameTaken);
  EXPECT_EQ(taken.error().Message, "名称[taken]已被占用");
  // The id names the user who wants the name, so his own row doesn't count as a conflict: "taken"
  // is free for u1 and refused for u2.
  EXPECT_TRUE(store->CheckName(ctx, project, "u1", "taken"));
  EXPECT_TRUE(store->CheckName(ctx, project, "u2", "free"));
}

TEST_P(UserStoreTest, DepartmentRowsGainTheUserOnce) {
  // The rows cover the possible states of "users": no list, a list naming someone else, a list
  // already naming u9, and JSON that is an object instead of a list.
  AddDeptTypeTable("T", {{{"id", json::Value("r1")}},
                         {{"id", json::Value("r2")}, {"users", json::Value("[\"u1\"]")}},
                         {{"id", json::Value("r3")}, {"users", json::Value("[\"u9\"]")}},
                         {{"id", json::Value("bad")}, {"users", json::Value("{}")}}});
  ASSERT_TRUE(store->AddUserToDeptRows(ctx, project, "T", {"r1", "r2", "r3"}, "u9"));
  // Reads the stored text straight from the table, so the checks compare the exact JSON written,
  // including element order and the lack of spaces. In r2 the new user goes to the end, after u1.
  auto users = [&](const std::string& id) {
    reldb::Row row;
    EXPECT_TRUE(db->FindByID(ctx, project, "T", json::Value(id), row, {}));
    return row["users"].get_string().value_or("");
  };
  EXPECT_EQ(users("r1"), "[\"u9\"]");
  EXPECT_EQ(users("r2"), "[\"u1\",\"u9\"]");
  EXPECT_EQ(users("r3"), "[\"u9\"]");
  auto bad = store->AddUserToDeptRows(ctx, project, "T", {"bad"}, "u9");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Code, kCodeTransaction);
}

// Removal takes the user from the lists naming him and leaves the others
// (and rows without a list) as they are.
TEST_P(UserStoreTest, DepartmentRowsLoseTheUser) {
  // r1 has no list, r2 names u9 next to another user, r3 names u9 alone, r4 doesn't name him, and
  // the last row holds a list whose element is no string.
  AddDeptTypeTable("T", {{{"id", json::Value("r1")}},
                         {{"id", json::Value("r2")}, {"users", json::Value("[\"u1\",\"u9\"]")}},
                         {{"id", json::Value("r3")}, {"users", json::Value("[\"u9\"]")}},
                         {{"id", json::Value("r4")}, {"users", json::Value("[\"u1\"]")}},
                         {{"id", json::Value("bad")}, {"users", json::Value("[1]")}}});
  ASSERT_TRUE(store->RemoveUserFromDeptRows(ctx, project, "T", {"r1", "r2", "r3", "r4"}, "u9"));
  auto users = [&](const std::string& id) {
    reldb::Row row;
    EXPECT_TRUE(db->FindByID(ctx, project, "T", json::Value(id), row, {}));
    // Null gets its own word because r1 and r3 must stay apart: a row that never had a list keeps
    // null, while a list that loses its last user becomes "[]".
    return row["users"].is_null() ? std::string("null") : row["users"].get_string().value_or("");
  };
  EXPECT_EQ(users("r1"), "null");
  EXPECT_EQ(users("r2"), "[\"u1\"]");
  EXPECT_EQ(users("r3"), "[]");
  EXPECT_EQ(users("r4"), "[\"u1\"]");
  auto bad = store->RemoveUserFromDeptRows(ctx, project, "T", {"bad"}, "u9");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Code, kCodeTransaction);
  // The refused call must leave the unreadable list as it was and not replace it with an empty
  // one.
  EXPECT_EQ(users("bad"), "[1]");
}

TEST_P(UserStoreTest, CustomPropertiesNormaliseAndStayUnique) {
  json::Value expand;
  ASSERT_TRUE(json::Unmarshal(R"({"properties":{
    "emp":{"type":"string","unique":true,"title":"工号"},
    "n":{"type":"number","dbType":"Int"},
    "f":{"type":"number"},
    "d":{"type":"string","format":"date"},
    "sel":{"type":"string","config":"选择器"},
    "dept":{"type":"array","relateTo":"Department"},
    "p2":{"type":"string","key":"alias"},
    "p3":"x"}})",
                              expand));
  // The result is keyed by a property's "key" when it has one, so p2 is found as "alias". An entry
  // that is no object, as p3, is left out, and a relation to "Department" is turned into "dept"
  // with the field type "department".
  auto props = User::GetCustomUserProp(expand);
  EXPECT_EQ(props.count("alias"), 1u);
  EXPECT_EQ(props.count("p3"), 0u);
  EXPECT_EQ(props["dept"].RelateTo, "dept");
  EXPECT_EQ(props["dept"].FieldType, "department");
  EXPECT_TRUE(props["emp"].Unique);

  // This stored value is what the unique check on "emp" meets later: "7" is refused for u2 and
  // accepted for u1.
  auto row = Row("u1", "one");
  row.Custom = R"({"emp":"7"})";
  ASSERT_TRUE(store->CreateWrap(ctx, project, &row, {}, {}));

  json::Value custom;
  ASSERT_TRUE(json::Unmarshal(R"({"n":"42","f":"3.5","d":"2024-03-05","sel":7.8,"dept":[{"id":"a"},{"id":"b"}]})",
                              custom));
  // The check rewrites custom in place. The text "42" becomes an integer, the date text a time
  // value, the selector's 7.8 the text "7" with its fraction cut off rather than rounded, and the
  // related objects shrink to their ids.
  ASSERT_TRUE(store->CheckUserCustomProperty(ctx, project, expand, custom, "u2"));
  EXPECT_EQ(custom["n"].get_int().value_or(0), 42);
  EXPECT_EQ(custom["n"].is_integer(), true);
  EXPECT_DOUBLE_EQ(custom["f"].get_number().value_or(0), 3.5);
  EXPECT_NE(custom["d"].if_time(), nullptr);
  EXPECT_EQ(custom["sel"].get_string().value_or(""), "7");
  EXPECT_EQ(json::MarshalValue(custom["dept"]).value_or(""), "[\"a\",\"b\"]");

  struct Case {
    const char* custom;
    std::int64_t code;
  };
  // Each case breaks a single property, so the code can come from that one alone. "3.5" fails for
  // n, whose dbType is Int, though the same text passed for f above.
  for (const auto& c : {Case{R"({"n":"3.5"})", kCodeCustomInt}, Case{R"({"f":"x"})", kCodeCustomFloat},
                        Case{R"({"d":"not a date"})", kCodeTimeParse}, Case{R"({"dept":[1]})", kCodeCustomRelate},
                        Case{R"({"emp":"7"})", kCodeUniqueTaken}}) {
    // A fresh value is parsed for each case because the check may change its argument.
    json::Value v;
    ASSERT_TRUE(json::Unmarshal(c.custom, v));
    auto r = store->CheckUserCustomProperty(ctx, project, expand, v, "u2");
    ASSERT_FALSE(r) << c.custom;
    EXPECT_EQ(r.error().Code, c.code) << c.custom;
    // The conflict is reported by the property's title, not its key, in both the message and the
    // attached data.
    if (c.code == kCodeUniqueTaken) {
      EXPECT_EQ(r.error().Message, "[工号]的值[7]已被占用");
      EXPECT_EQ(json::MarshalValue(*r.error().Data).value_or(""), R"({"title":"工号"})");
    }
  }
  // The user's own stored value is never compared; null passes untouched.
  json::Value own;
  ASSERT_TRUE(json::Unmarshal(R"({"emp":"7","n":null})", own));
  EXPECT_TRUE(store->CheckUserCustomProperty(ctx, project, expand, own, "u1"));
  EXPECT_TRUE(own["n"].is_null());
}

TEST_P(UserStoreTest, ListsAndMapsJoinTheirLinks) {
  auto a = Row("a", "alice");
  a.Email = "a@x";
  // Extra isn't valid JSON on purpose, while WarningFilter is. The map read below has to keep the
  // first as plain text and decode the second into a list.
  a.Extra = "not json";
  a.WarningFilter = R"([{"id":"w"}])";
  auto b = Row("b", "bob");
  auto c = Row("c", "carol");
  ASSERT_TRUE(store->CreateWrap(ctx, project, &a, {RoleLink("a", "r1"), RoleLink("a", "r2")},
                                {DeptLink("a", "d1"), DeptLink("a", "x1", "T"), DeptLink("a", "d9")}));
  // bob shares one role and one department with alice: a page's links are
  // read together and must still reach their own user
  ASSERT_TRUE(store->CreateWrap(ctx, project, &b, {RoleLink("b", "r2")}, {DeptLink("b", "d1")}));
  ASSERT_TRUE(store->CreateWrap(ctx, project, &c, {}, {}));
  // r1 gets a permission, and the department below a full name, so that their absence in the
  // joined list proves the projection left them out and not that they were never stored.
  AddRole("r1", "one", R"(["p"])");
  AddRole("r2", "two");
  std::vector<entitys::Dept> d(1);
  d[0].ID = "d1";
  d[0].Name = "dept one";
  d[0].FullName = "full";
  ASSERT_TRUE(reldb::InsertAs(*db, ctx, project, d));
  AddDeptTypeTable("T", {{{"id", json::Value("x1")}, {"name", json::Value("row one")}, {"users", json::Value("[\"a\"]")}}});

  // Typed list: without a projection only id and name; joins on request.
  reldb::QueryOption plain;
  // The checks address users by position, so the order must be fixed: 0 is alice, 1 is bob and 2
  // is carol.
  plain.Sort["id"] = 1;
  auto list = store->Query(ctx, project, plain);
  ASSERT_TRUE(list) << list.error().Error();
  ASSERT_EQ(list->second.size(), 3u);
  EXPECT_FALSE(list->second[0].Email.has_value());
  EXPECT_TRUE(list->second[0].Roles.empty());
  reldb::QueryOption joined;
  joined.Sort["id"] = 1;
  // Either form of key asks for a join: the dotted "roles.name" or the bare "department". Email
  // needs an entry of its own, as a projection replaces the default columns.
  joined.Project = json::Map{{"roles.name", json::Value(std::int64_t{1})}, {"department", json::Value(std::int64_t{1})},
                             {"email", json::Value(std::int64_t{1})}};
  list = store->Query(ctx, project, joined);
  ASSERT_TRUE(list) << list.error().Error();
  const auto& alice = list->second[0];
  EXPECT_EQ(alice.Email.value_or(""), "a@x");
  ASSERT_EQ(alice.Roles.size(), 2u);
  EXPECT_EQ(alice.Roles[0].Name, "one");
  EXPECT_FALSE(alice.Roles[0].Permission.has_value());  // only id and name of the roles
  ASSERT_EQ(alice.Department.size(), 1u);                 // the row of T and the missing d9 give nothing
  EXPECT_FALSE(alice.Department[0].FullName.has_value());
  const auto& bob = list->second[1];
  ASSERT_EQ(bob.Roles.size(), 1u);
  EXPECT_EQ(bob.Roles[0].Name, "two");
  ASSERT_EQ(bob.Department.size(), 1u);
  EXPECT_EQ(bob.Department[0].ID, "d1");
  EXPECT_TRUE(list->second[2].Roles.empty());
  EXPECT_TRUE(list->second[2].Department.empty());

  // One user as a map.
  auto m = store->GetV2(ctx, project, "a");
  ASSERT_TRUE(m) << m.error().Detail() << m.error().Code;
  EXPECT_EQ(m->count("password"), 0u);
  EXPECT_EQ((*m)["extra"].get_string().value_or(""), "not json");
  EXPECT_TRUE((*m)["warningFilter"].is_list_kind());
  EXPECT_EQ(json::MarshalValue((*m)["rolesIds"]).value_or(""), R"(["r1","r2"])");
  EXPECT_EQ((*m)["roles"].size(), 2u);
  ASSERT_EQ((*m)["T"].size(), 1u);
  EXPECT_EQ(json::MarshalValue((*m)["T"][0]["users"]).value_or(""), R"(["a"])");
  EXPECT_EQ(m->count("department"), 0u);
  // An unknown id is again no error. The map then holds nothing but an empty "rolesIds", so having
  // a result doesn't mean that the user exists.
  auto ghost = store->GetV2(ctx, project, "ghost");
  ASSERT_TRUE(ghost);
  EXPECT_EQ(json::MarshalValue(json::Value(*ghost)).value_or(""), R"({"rolesIds":[]})");

  // Maps of a list: department-type tables and roles join when projected.
  reldb::QueryOption v2;
  v2.Sort["id"] = 1;
  // Asking for "T.name" joins rows of T with id and name only, so "users" is missing from x1.
  // Users without a matching link get an empty list instead of no member at all.
  v2.Project = json::Map{{"T.name", json::Value(std::int64_t{1})}, {"roles", json::Value(std::int64_t{1})}};
  auto maps = store->QueryV2(ctx, project, v2);
  ASSERT_TRUE(maps) << maps.error().Error();
  ASSERT_EQ(maps->second.size(), 3u);
  EXPECT_EQ(json::MarshalValue(maps->second[0]["T"]).value_or(""), R"([{"id":"x1","name":"row one"}])");
  EXPECT_EQ(maps->second[0]["roles"].size(), 2u);
  EXPECT_EQ(json::MarshalValue(maps->second[1]["T"]).value_or(""), "[]");
  ASSERT_EQ(maps->second[1]["roles"].size(), 1u);
  EXPECT_EQ(maps->second[1]["roles"][0]["id"], json::Value("r2"));
  EXPECT_EQ(json::MarshalValue(maps->second[2]["T"]).value_or(""), "[]");
  EXPECT_EQ(json::MarshalValue(maps->second[2]["roles"]).value_or(""), "[]");
  reldb::QueryOption bare;
  // Unlike the typed list, the map list has no join for "department": the key is accepted, but no
  // such member appears.
  bare.Project = json::Map{{"department", json::Value(std::int64_t{1})}};
  maps = store->QueryV2(ctx, project, bare);
  ASSERT_TRUE(maps);
  for (const auto& u : maps->second) {
    EXPECT_EQ(u.count("department"), 0u);
    EXPECT_EQ(u.count("email"), 0u);
  }
}

TEST_P(UserStoreTest, RowLayoutWithDepartmentTypeColumns) {
  // Returns a copy of the map, because the parsed value it points into is gone once the lambda
  // ends. The text must be a JSON object.
  auto doc = [](const char* text) { return *json::Parse(text)->if_map(); };
  // Without department-type tables only the fixed columns exist.
  auto plain = store->GetUserStructData(ctx, project, doc(R"({"id":"u1","name":"n","T":"r1"})"));
  ASSERT_TRUE(plain) << plain.error().Error();
  EXPECT_EQ(plain->Type().Find("T"), nullptr);
  EXPECT_EQ(plain->Get("name").get_string().value_or(""), "n");

  // The layout follows the tables present at the time of the call: the key T, without a column a
  // moment ago, now has one.
  AddDeptTypeTable("T");
  auto row = store->GetUserStructData(
      ctx, project, doc(R"({"id":"u1","name":"n","T":"r1","extra":{"a":1},"timeoutTimeUse":"2024-03-05 14:07:09"})"));
  ASSERT_TRUE(row) << row.error().Error();
  EXPECT_EQ(row->Get("T").get_string().value_or(""), "r1");
  ASSERT_NE(row->Get("timeoutTimeUse").if_time(), nullptr);
  EXPECT_EQ(service::util::timex::CivilOf(*row->Get("timeoutTimeUse").if_time()).minute, 7);
  // A department-type column holds a single id as text, so a list is refused even with one
  // element.
  EXPECT_FALSE(store->GetUserStructData(ctx, project, doc(R"({"id":"u1","T":["r1"]})")));
  auto badTime = store->GetUserStructData(ctx, project, doc(R"({"id":"u1","pwdTimeouttime":"soon"})"));
  ASSERT_FALSE(badTime);
  EXPECT_EQ(badTime.error().Code, kCodeTimeParse);

  // The user is stored before the structure changes, so the checks below show that new columns are
  // added to a table with rows and that the existing row keeps its name.
  auto u = Row("u1", "one");
  ASSERT_TRUE(store->CreateWrap(ctx, project, &u, {}, {}));
  ASSERT_TRUE(store->ChangeUserStruct(ctx, project));
  ASSERT_TRUE(store->ChangeUserStruct(ctx, project));  // nothing left to add
  reldb::Row stored;
  ASSERT_TRUE(db->FindByID(ctx, project, "user", json::Value("u1"), stored, {}));
  // Only the presence of the column matters here; the row was written without a value for it.
  EXPECT_EQ(stored.count("T"), 1u);
  EXPECT_EQ(stored.count("dataSetting"), 1u);
  EXPECT_EQ(stored["name"].get_string().value_or(""), "one");
}

TEST_P(UserStoreTest, InitTableCreatesThePlatformTables) {
  ASSERT_TRUE(store->InitTable(ctx, project));
  // The expected names come from the store's own list, so a table added there is covered without
  // touching this test.
  for (const auto& t : User::PlatformTables()) {
    auto there = db->TableExists(project, t.name);
    ASSERT_TRUE(there) << t.name;
    EXPECT_TRUE(*there) << t.name;
  }
  // Running again leaves the tables and their rows as they are.
  auto row = Row("u1", "one");
  ASSERT_TRUE(store->CreateWrap(ctx, project, &row, {}, {}));
  ASSERT_TRUE(store->InitTable(ctx, project));
  EXPECT_EQ(store->Count(ctx, project).value_or(-1), 1);
}

// Each test runs once per dialect and carries the dialect in its name, so a behaviour that differs
// on one database shows up under that name alone.
INSTANTIATE_TEST_SUITE_P(Dialects, UserStoreTest,
                         ::testing::Values(service::reldb::kSqlite, service::reldb::kPostgres,
                                           service::reldb::kMySQL),
                         testing::DialectName);

}  // namespace
}  // namespace nb::internal::app::model
