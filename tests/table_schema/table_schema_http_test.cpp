// The definition writes through the running server: the built `core` on
// SQLite, PostgreSQL and MariaDB, reached with a real HTTP client, checked in
// the database it writes and on the broker it publishes to.

#include <grpcpp/grpcpp.h>

#include <regex>
#include <set>

#include "core/core.grpc.pb.h"
#include "service/entitys/catalog.h"
#include "service/entitys/user.h"
#include "service/pkg/auth/jwtauth/jwt.h"
#include "service/reldb/typed.h"
#include "tests/support/core_http.h"
#include "tests/support/eventually.h"

namespace {

using nb::tests::Call;

// The store with the definition rows read back.
class SchemaStore : public nb::tests::Store {
 public:
  using Store::Store;

  // A member of the stored definition (JSON columns decoded).
  nb::json::Value Definition(const std::string& id, const std::string& column) {
    // The column and "id" go through Quote because names such as "order" and "table" are SQL
    // keywords and the three dialects quote differently. The id itself is bound as a parameter.
    auto rs = Query("SELECT " + Quote(column) + " AS v FROM " + Table("table") + " WHERE " + Quote("id") + " = " + P(1),
                    {id});
    // A failed query and an absent row both come back as null, just like a NULL column. So
    // is_null() on a column that is normally filled, such as "title" or "id", is how the tests
    // show that a definition does not exist.
    if (!rs || rs->empty()) return nb::json::Value();
    auto v = rs->at(0, 0);
    // JSON held in a text column arrives as a string and is parsed here. Text that is not JSON,
    // such as the title "p1", falls through and is returned unchanged.
    if (v.is_string()) {
      if (auto parsed = nb::json::Parse(*v.if_string()); parsed) return *parsed;
    }
    return v;
  }
};

// The fixture for tests that run once per dialect; GetParam() is the dialect's name. The store
// reads the database behind the server, so a test can compare what the API answered with what was
// really written, while the inboxes show what was published.
class SchemaHttp : public nb::tests::CoreHttpTestT<SchemaStore> {
 protected:
  bool SharesCore() const override { return true; }
  // The tests count on a project without definitions at the start: one expects order 0 for its
  // first create, another exactly four entries in root's list.
  void SetUp() override { Start("tsw"); }
  // The project's database exists, as the project set-up makes it before
  // any definition; the scheduler reloads are watched too.
  void BeforeStart() override {
    store->Make();
    // The subscription has to exist before the first write, otherwise an empty inbox could mean a
    // missed message instead of none sent. The project in the topic keeps out the reloads of other
    // projects.
    ASSERT_TRUE(broker.mq->Consume({}, {"cronTask", project, "all"}, -1, cron.Handler()));
  }

  // Creates as the root user. Tests that need another caller, another method or extra headers call
  // Do themselves.
  nb::tests::Reply Post(const std::string& body) { return Do("POST", "/t/schema", body, rootToken); }
  // Platform records written as the platform's own logic stores them.
  template <class R>
  void Insert(std::vector<R> rows) {
    // Goes straight to the database and past the HTTP routes, so none of their checks, logs or
    // messages happen for these rows. A failing ASSERT leaves only this helper, and the calling
    // test carries on.
    auto db = nb::service::reldb::NewDB(rel);
    ASSERT_TRUE(db) << db.error().Error();
    auto made = nb::service::reldb::InsertAs(*db->first, {}, project, rows);
    // Called before the result is checked: a failing ASSERT_TRUE returns at once and would skip
    // it.
    db->second();
    ASSERT_TRUE(made) << made.error().Error();
  }

  // Filled by the handler registered in BeforeStart and read in
  // WritesPublishTheLogAndSchedulerReloads.
  nb::service::mq::testing::Inbox cron;
};

// The definitions made here build on each other: the first title is the one a later case collides
// with, and the orders 0 and 3 decide the number T2 gets.
TEST_P(SchemaHttp, CreateChecksAndStores) {
  // No token, no write.
  auto anon = Do("POST", "/t/schema", R"({"title":"泵站"})", "");
  EXPECT_EQ(anon.status, 401) << anon.body;
  EXPECT_EQ(anon.code(), 100010002);

  auto r = Post(R"({"title":"泵站"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // No id was sent, so the server makes one of 24 lower-case hex digits. A missing InsertedID
  // becomes "" and fails the pattern.
  std::string id = r.json()["InsertedID"].get_string().value_or("");
  EXPECT_TRUE(std::regex_match(id, std::regex("^[0-9a-f]{24}$"))) << r.body;
  // The generated id also names the row table, and a definition without any schema still gets its
  // standard columns.
  auto cols = store->Columns(id);
  EXPECT_TRUE(cols.contains("id") && cols.contains("createTime_default")) << r.body;
  EXPECT_EQ(store->Definition(id, "creator"), nb::json::Value(kRoot));
  // The fallback -1 keeps a missing or NULL order apart from a real 0.
  EXPECT_EQ(store->Definition(id, "order").get_number().value_or(-1), 0);  // the first definition

  // Apart from the first case, each body has a title of its own, so the duplicate-title check
  // cannot be what refuses it. The expected code then pins down which rule did.
  struct Case {
    const char* what;
    std::string body;
    std::int64_t code;
    std::string message;  // "" not checked
  } refusals[] = {
      {"same title", R"({"title":"泵站"})", 120010003, "名称[泵站]已被占用"},
      {"id with a blank", R"({"id":"a b","title":"x1"})", 120200024, ""},
      {"platform table", R"({"id":"user","title":"x2"})", 120200028, "表标识[user]已被占用"},
      {"platform table in other case", R"({"id":"Table_Record","title":"x3"})", 120200028, "表标识[Table_Record]已被占用"},
      {"numeric key", R"({"title":"x4","schema":{"properties":{"12":{"type":"string"}}}})", 120200010, ""},
      {"reserved key", R"({"title":"x5","schema":{"properties":{"_a":{"type":"string"}}}})", 120200011, ""},
      {"unknown relateTo", R"({"title":"x6","schema":{"properties":{"p":{"type":"object","relateTo":"nosuch"}}}})", 400,
       "关联工作表[nosuch]不存在"},
  };
  for (const auto& c : refusals) {
    auto got = Post(c.body);
    EXPECT_EQ(got.status, 400) << c.what << ": " << got.body;
    EXPECT_EQ(got.code(), c.code) << c.what << ": " << got.body;
    if (!c.message.empty()) {
      EXPECT_EQ(got.message(), c.message) << c.what;
    }
    EXPECT_EQ(got.json()["field"].get_string().value_or(""), "") << c.what << ": the field stays out of the reply";
  }
  // The draft is checked like the schema, and a decimal such as "1.5" counts as a numeric key just
  // as "12" does.
  auto numeric = Post(R"({"title":"x7","draft":{"properties":{"1.5":{}}}})");
  EXPECT_EQ(numeric.json()["code"].get_int().value_or(0), 120200010) << numeric.body;

  // The explicit order 3 makes this the highest so far, which T2 below relies on.
  ASSERT_EQ(Post(R"({"id":"T1","title":"t1","order":3})").status, 200);
  // The title is new, so the refusal can only come from the id.
  auto taken = Post(R"({"id":"T1","title":"t1b"})");
  EXPECT_EQ(taken.code(), 120200028) << taken.body;
  EXPECT_EQ(taken.message(), "表标识[T1]已被占用");

  // Keys lose blanks and "#"; relateTo may name a work table; order follows the highest.
  auto s = Post(R"({"id":"T2","title":"t2","schema":{"properties":{"serial no#":{"type":"string","title":"编号"},
                   "link":{"type":"object","relateTo":"T1"}}}})");
  ASSERT_EQ(s.status, 200) << s.body;
  // The key "serial no#" has to be stored as "serialno", and the column checked below must carry
  // the same cleaned name, or rows could not be matched to the definition.
  auto props = store->Definition("T2", "schema")["properties"];
  EXPECT_TRUE(props.contains("serialno")) << nb::json::Marshal(props).value_or("");
  EXPECT_FALSE(props.contains("serial no#"));
  EXPECT_TRUE(store->Columns("T2").contains("serialno"));
  // The highest order is 3, from T1, so the next is 4. Numbering by the count of definitions would
  // give 2 here.
  EXPECT_EQ(store->Definition("T2", "order").get_number().value_or(-1), 4);

  // Built-in fields make the layout when none is sent; dashboards are not linked on create.
  auto b = Post(R"({"id":"T3","title":"t3","dashboard":[{"id":"d1"}],
                   "defaultProperties":{"name":{"type":"string","need":true},"id":{"type":"string"},
                                        "code":{"type":"string","listFields":true}}})");
  // Only "code" asks for listFields and only "name" is marked as needed, which makes the lists
  // below telling.
  ASSERT_EQ(b.status, 200) << b.body;
  auto schema = store->Definition("T3", "schema");
  // The layout follows the order in which the properties were sent, not the alphabet.
  EXPECT_EQ(nb::json::Marshal(schema["form"]).value_or(""), R"(["name","id","code"])");
  // All three fields are listed although just one carries the flag.
  EXPECT_EQ(nb::json::Marshal(schema["listFields"]).value_or(""), R"(["name","id","code"])");
  // "name" is required because of need, and "id" is required without asking for it; "code" is
  // neither.
  EXPECT_EQ(nb::json::Marshal(schema["required"]).value_or(""), R"(["name","id"])");
  EXPECT_EQ(schema["key"], nb::json::Value("modelProperties"));
  // The generated layout goes into the draft too, so both start out the same.
  EXPECT_EQ(store->Definition("T3", "draft")["form"], schema["form"]);
  EXPECT_TRUE(store->Columns("T3").contains("code"));
  // Without the side table there are no links either.
  auto links = store->Query("SELECT COUNT(*) AS n FROM " + store->Table("table_dashboard"));
  // A failed query counts as "0" here, since the side table need not exist.
  std::string linked = links && !links->empty() ? nb::json::ToDisplayString(links->at(0, 0)) : "0";
  EXPECT_EQ(linked, "0");
}

// One definition is carried through a PATCH, a PUT, refused writes and an id change, with one row
// as the witness that no data is lost. The steps depend on their order.
TEST_P(SchemaHttp, WritesWidenNeverDropAndChangeTheID) {
  // The icon is set so that the null after the PATCH shows it was cleared, not that it was missing
  // from the start.
  ASSERT_EQ(Post(R"({"id":"P1","title":"p1","icon":"pump.png","schema":{"properties":{"a":{"type":"string"}}}})").status, 200);
  EXPECT_EQ(store->Definition("P1", "icon"), nb::json::Value("pump.png"));
  ASSERT_EQ(Post(R"({"id":"Other","title":"other"})").status, 200);
  // The row is inserted by SQL, before any schema change, so that it lives through each of them.
  ASSERT_TRUE(store->Exec("INSERT INTO " + store->Table("P1") + " (" + store->Quote("id") + ", " + store->Quote("a") +
                          ") VALUES (" + store->P(1) + ", " + store->P(2) + ")",
                          {"r1", "kept"}));

  // An explicit null clears a member, while the new property "b" has to add a column next to "a".
  auto u = Do("PATCH", "/t/schema/P1",
              R"({"schema":{"properties":{"a":{"type":"string"},"b":{"type":"number"}}},"icon":null})", rootToken);
  ASSERT_EQ(u.status, 200) << u.body;
  EXPECT_EQ(u.body, R"({"status":"OK"})");
  auto cols = store->Columns("P1");
  EXPECT_TRUE(cols.contains("a") && cols.contains("b"));
  EXPECT_TRUE(store->Definition("P1", "icon").is_null());

  // The new schema names only "c". The columns "a" and "b" drop out of the definition but must
  // stay in the row table, because they may hold data.
  auto rep = Do("PUT", "/t/schema/P1", R"({"title":"p1","schema":{"properties":{"c":{"type":"boolean"}}}})", rootToken);
  ASSERT_EQ(rep.status, 200) << rep.body;
  cols = store->Columns("P1");
  EXPECT_TRUE(cols.contains("a") && cols.contains("b") && cols.contains("c"));
  auto rows = store->Query("SELECT " + store->Quote("a") + " AS a FROM " + store->Table("P1"));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  // The value written before both updates is still there, so the table was widened in place and
  // not rebuilt empty.
  EXPECT_EQ(rows->RowMap(0)["a"], nb::json::Value("kept"));

  // Nobody else may write it; writes without a token are refused.
  auto stranger = Token("stranger");
  // This token is valid but has no right to the table. That answers code 401 with a message,
  // unlike a missing token, whose code is 100010002 in CreateChecksAndStores.
  auto denied = Do("PATCH", "/t/schema/P1", R"({"title":"mine"})", stranger);
  EXPECT_EQ(denied.status, 401) << denied.body;
  EXPECT_EQ(denied.code(), 401);
  EXPECT_EQ(denied.message(), "无访问权限");
  EXPECT_EQ(Do("PUT", "/t/schema/P1", R"({"title":"mine"})", stranger).code(), 401);
  // The id change has a route of its own and needs the same permission check.
  EXPECT_EQ(Do("PATCH", "/t/schema/change/P1", R"({"id":"Mine"})", stranger).code(), 401);
  for (const char* m : {"PUT", "PATCH"}) EXPECT_EQ(Do(m, "/t/schema/P1", R"({"title":"x"})", "").status, 401) << m;
  // The title shows that none of the refused writes above got through.
  EXPECT_EQ(store->Definition("P1", "title"), nb::json::Value("p1"));

  // The id change checks the new id and renames only the definition row.
  struct Case {
    std::string body;
    std::int64_t code;
    std::string message;
  } cases[] = {
      {R"({"id":5})", 120200002, "工作表id字段不存在或非字符串"},
      {R"({})", 120200002, "工作表id字段不存在或非字符串"},
      {R"({"id":"Other"})", 120200028, "表标识[Other]已被占用"},
      {R"({"id":"role"})", 120200028, "表标识[role]已被占用"},
      {R"({"id":"a#b"})", 120200024, ""},
  };
  // Each refused id must leave P1 in place, since the successful change afterwards starts from it.
  // Note that "#" is refused in an id, whereas property keys merely lose it.
  for (const auto& c : cases) {
    auto got = Do("PATCH", "/t/schema/change/P1", c.body, rootToken);
    EXPECT_EQ(got.status, 400) << c.body << ": " << got.body;
    EXPECT_EQ(got.code(), c.code) << c.body << ": " << got.body;
    if (!c.message.empty()) {
      EXPECT_EQ(got.message(), c.message) << c.body;
    }
  }
  auto ch = Do("PATCH", "/t/schema/change/P1", R"({"id":"P9"})", rootToken);
  ASSERT_EQ(ch.status, 200) << ch.body;
  EXPECT_EQ(ch.body, R"({"status":"OK"})");
  EXPECT_EQ(store->Definition("P9", "title"), nb::json::Value("p1"));
  // The old id must no longer find anything: the row was renamed, not copied.
  EXPECT_TRUE(store->Definition("P1", "title").is_null());
  // The rows follow the id; a new definition under the old id starts empty.
  EXPECT_TRUE(store->Columns("P9").contains("a"));
  // An empty column set means that there is no table of that name any more.
  EXPECT_TRUE(store->Columns("P1").empty());
  auto moved = store->Query("SELECT " + store->Quote("a") + " AS a FROM " + store->Table("P9"));
  ASSERT_TRUE(moved);
  ASSERT_EQ(moved->size(), 1u);
  EXPECT_EQ(moved->RowMap(0)["a"], nb::json::Value("kept"));
  // The title has to differ from "p1", which now belongs to P9, because titles are unique within
  // the project.
  ASSERT_EQ(Post(R"({"id":"P1","title":"p1 again","schema":{"properties":{"a":{"type":"string"}}}})").status, 200);
  auto fresh = store->Query("SELECT COUNT(*) AS n FROM " + store->Table("P1"));
  ASSERT_TRUE(fresh);
  // Zero rows show that the new P1 has a fresh table and does not share the one that moved to P9.
  // The count is compared as text, so the number type a driver returns plays no part.
  EXPECT_EQ(nb::json::ToDisplayString(fresh->at(0, 0)), "0");
  // An id that names no definition changes nothing.
  auto missing = Do("PATCH", "/t/schema/change/nosuch", R"({"id":"P8"})", rootToken);
  // The id in the path is looked up and reported as not found, although the new id "P8" would be
  // free.
  EXPECT_EQ(missing.code(), 100030002) << missing.body;
  EXPECT_TRUE(store->Definition("P8", "title").is_null());
}

// A refused write stores nothing: not the definition row, not a row table,
// not a column; and writes naming no definition answer "not found".
TEST_P(SchemaHttp, RefusedWritesChangeNothing) {
  ASSERT_EQ(Post(R"({"id":"K1","title":"k1","schema":{"properties":{"a":{"type":"string"}}}})").status, 200);
  // Taken before the first refusal and compared after each one, so a partial write shows up at the
  // case that caused it.
  const std::string stored = nb::json::Marshal(store->Definition("K1", "schema")).value_or("");
  const auto columns = store->Columns("K1");
  // PostgreSQL keeps 63 bytes of a name and MariaDB allows 64 characters, so 65 is too long for
  // both. The same refusal is expected on SQLite.
  const std::string longKey(65, 'k');
  // PATCH and PUT are both tried because a partial and a full write must apply the same rules.
  // "name" and "Name" collide since column names are compared without regard to case in SQLite and
  // MariaDB.
  struct Case {
    const char* what;
    std::string method, body;
    std::int64_t code;
  } refusals[] = {
      {"keys that collide", "PATCH", R"({"schema":{"properties":{"name":{"type":"string"},"Name":{"type":"string"}}}})", 120200012},
      {"keys that collide", "PUT", R"({"title":"k1","schema":{"properties":{"name":{"type":"string"},"Name":{"type":"string"}}}})", 120200012},
      {"key unusable as a column", "PATCH", R"({"schema":{"properties":{")" + longKey + R"(":{"type":"string"}}}})", 120200012},
      {"feature entry of the asset record", "PATCH", R"({"function":["tableInfo"]})", 400},
      {"feature entry id", "PATCH", R"({"function":["id"],"id":"x"})", 400},
      {"feature entry id", "PUT", R"({"title":"k1","function":["id"]})", 400},
  };
  for (const auto& c : refusals) {
    auto got = Do(c.method, "/t/schema/K1", c.body, rootToken);
    EXPECT_EQ(got.status, 400) << c.what << " " << c.method << ": " << got.body;
    EXPECT_EQ(got.code(), c.code) << c.what << " " << c.method << ": " << got.body;
    EXPECT_EQ(nb::json::Marshal(store->Definition("K1", "schema")).value_or(""), stored) << c.what;
    EXPECT_EQ(store->Columns("K1"), columns) << c.what;
    // The create sent no feature list, so NULL and an empty list are both accepted as unchanged.
    EXPECT_TRUE(store->Definition("K1", "function").is_null() || store->Definition("K1", "function") == nb::json::Value::List())
        << c.what << ": " << nb::json::Marshal(store->Definition("K1", "function")).value_or("");
    // A refused feature entry must leave no trace on the shared asset record table either, so its
    // columns are looked at as well as those of K1.
    EXPECT_FALSE(store->Columns("table_record").contains("tableinfo")) << c.what;
  }
  // The same keys refuse a create before its row table exists.
  auto create = Post(R"({"id":"K2","title":"k2","schema":{"properties":{"name":{"type":"string"},"Name":{"type":"string"}}}})");
  EXPECT_EQ(create.status, 400) << create.body;
  // No columns means that the row table was not created, so the key check has to come before the
  // table is made.
  EXPECT_TRUE(store->Columns("K2").empty());
  EXPECT_TRUE(store->Definition("K2", "title").is_null());
  // The feature list is checked on create as well as on update, again before the row table exists.
  auto entry = Post(R"({"id":"K3","title":"k3","function":["id"]})");
  EXPECT_EQ(entry.status, 400) << entry.body;
  EXPECT_TRUE(store->Columns("K3").empty());

  // Writes of a definition that does not exist.
  for (const char* m : {"PUT", "PATCH"}) {
    // Neither method may create the definition it fails to find; even a PUT answers "not found".
    auto got = Do(m, "/t/schema/nosuch", R"({"title":"ghost"})", rootToken);
    EXPECT_EQ(got.status, 400) << m << ": " << got.body;
    EXPECT_EQ(got.code(), 100030002) << m << ": " << got.body;
    EXPECT_EQ(got.message(), "资源不存在") << m;
    EXPECT_TRUE(store->Columns("nosuch").empty()) << m;
    EXPECT_TRUE(store->Definition("nosuch", "id").is_null()) << m;
  }

  // Ids: the length limit, the reserved names and suffixes, letter case.
  const std::string longest(54, 'x');
  // 54 characters is the longest id accepted; the list below shows 55 being refused. The relation
  // to K1 makes the long id pass through the relations table as well.
  ASSERT_EQ(Post(R"({"id":")" + longest + R"(","title":"longest","schema":{"properties":{"up":{"type":"object","relate":{"id":"K1"}}}}})").status,
            200);
  EXPECT_FALSE(store->Columns(longest).empty());
  auto relations = store->Query("SELECT " + store->Quote("tableId") + " AS t FROM " + store->Table("table_relations"));
  ASSERT_TRUE(relations);
  // This is the one link any accepted write of this test has made, so a second row would come from
  // a refused one.
  ASSERT_EQ(relations->size(), 1u);
  EXPECT_EQ(relations->RowMap(0)["t"], nb::json::Value(longest));
  // The operation log of a table with the longest id is written.
  auto logged = store->Query("SELECT COUNT(*) AS n FROM " + store->Table("log") + " WHERE " + store->Quote("table") +
                             " = " + store->P(1), {longest});
  ASSERT_TRUE(logged) << logged.error().Error();
  EXPECT_EQ(nb::json::ToDisplayString(logged->at(0, 0)), "1");
  // Mixed case on purpose: "pump", "PUMP" and "pUMP" below differ from it only in case.
  ASSERT_EQ(Post(R"({"id":"Pump","title":"pump"})").status, 200);
  // Two codes are told apart: 120200024 for an id that may not be used at all, 120200028 for one
  // that is already taken by a platform table or another definition. Each title is built from the
  // id, so a title clash cannot be the cause.
  struct IDCase {
    std::string id;
    std::int64_t code;
  } ids[] = {
      {std::string(55, 'x'), 120200024}, {"ab_@archive", 120200024}, {"loginInfo", 120200024},
      {"loginIPCacheAdmin", 120200024},  {"x:lock", 120200024},      {"x:dataOnline", 120200024},
      {"log_archive", 120200028},        {"Table_Record_Archive", 120200028}, {"pump", 120200028},
      {"PUMP", 120200028},
  };
  for (const auto& c : ids) {
    auto got = Post(R"({"id":")" + c.id + R"(","title":"t-)" + c.id + R"("})");
    EXPECT_EQ(got.status, 400) << c.id << ": " << got.body;
    EXPECT_EQ(got.code(), c.code) << c.id << ": " << got.body;
    // (MariaDB's own comparison finds "Pump" for "pump": compare the id read)
    EXPECT_NE(store->Definition(c.id, "id"), nb::json::Value(c.id)) << c.id;
  }
  // The change route has to compare ids without regard to case as the create does.
  auto renamed = Do("PATCH", "/t/schema/change/K1", R"({"id":"pUMP"})", rootToken);
  EXPECT_EQ(renamed.code(), 120200028) << renamed.body;
  EXPECT_EQ(store->Definition("K1", "title"), nb::json::Value("k1"));
  // A lookup compares exactly: "PUMP" is not "Pump".
  EXPECT_EQ(Do("PATCH", "/t/schema/PUMP", R"({"title":"shout"})", rootToken).code(), 100030002);
  EXPECT_EQ(store->Definition("Pump", "title"), nb::json::Value("pump"));
}

// A replace keeps what the request leaves out and cannot be sent: the
// creator, the creation time to the millisecond (also when the request names
// another: a restored backup names it to the second); an order never becomes
// NULL; a feature list left out is stored as the create stores it.
TEST_P(SchemaHttp, ReplaceKeepsCreatorTimeAndOrder) {
  // An ordinary user, not root: if a replace lost the creator, the PATCH after the loop would be
  // refused.
  auto owner = Token("owner1");
  ASSERT_EQ(Do("POST", "/t/schema", R"({"id":"O1","title":"o1"})", owner).status, 200);
  // Reads the raw column as text instead of using Definition, so that "[]" and NULL stay distinct
  // and a time is compared in full. The lambda returns a value, so ASSERT cannot be used in it; a
  // failed read is reported and yields "?".
  auto column = [&](const char* name) {
    auto rs = store->Query("SELECT " + store->Quote(name) + " AS v FROM " + store->Table("table") + " WHERE " +
                               store->Quote("id") + " = " + store->P(1),
                           {"O1"});
    EXPECT_TRUE(rs && !rs->empty());
    return rs && !rs->empty() ? nb::json::ToDisplayString(rs->at(0, 0)) : std::string("?");
  };
  const std::string before = column("createTime"), createdList = column("function");
  // All four bodies must end in the same stored state, whether the creation time and the feature
  // list are left out, null, empty or set to something else.
  struct Case {
    const char* why;
    const char* body;
  } puts[] = {
      {"nothing named", R"({"title":"o1 replaced"})"},
      {"another time named", R"({"title":"o1 replaced","createTime":"2001-02-03T04:05:06Z"})"},
      {"a null feature list", R"({"title":"o1 replaced","function":null})"},
      {"an empty feature list", R"({"title":"o1 replaced","function":[]})"},
  };
  // From the second round on, the title sent is the one the definition already has, so its own
  // title must not count as taken.
  for (const auto& k : puts) {
    SCOPED_TRACE(k.why);
    auto put = Do("PUT", "/t/schema/O1", k.body, owner);
    ASSERT_EQ(put.status, 200) << put.body;
    EXPECT_EQ(store->Definition("O1", "creator"), nb::json::Value("owner1"));
    // Compared with the text read before the first PUT, so even lost milliseconds would show.
    EXPECT_EQ(column("createTime"), before);
    EXPECT_EQ(column("function"), createdList);
  }
  // the owner still reaches it
  auto again = Do("PATCH", "/t/schema/O1", R"({"title":"o1 again"})", owner);
  EXPECT_EQ(again.status, 200) << again.body;
  // None of the replaces named an order, and the 0 from the create must still be there; NULL would
  // give -1.
  EXPECT_EQ(store->Definition("O1", "order").get_number().value_or(-1), 0);

  // A cleared order is 0, and a NULL order left by older data does not
  // hold back the numbering of new tables.
  ASSERT_EQ(Post(R"({"id":"O2","title":"o2","order":7})").status, 200);
  ASSERT_EQ(Do("PATCH", "/t/schema/O1", R"({"order":null})", rootToken).status, 200);
  auto cleared = store->Query("SELECT " + store->Quote("order") + " AS o FROM " + store->Table("table") + " WHERE " +
                              store->Quote("id") + " = " + store->P(1), {"O1"});
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->at(0, 0).is_null());
  // Set by SQL, because a null sent through the API is expected not to be stored as NULL.
  ASSERT_TRUE(store->Exec("UPDATE " + store->Table("table") + " SET " + store->Quote("order") + " = NULL WHERE " +
                          store->Quote("id") + " = " + store->P(1), {"O1"}));
  ASSERT_EQ(Post(R"({"id":"O3","title":"o3"})").status, 200);
  // The stored orders are NULL and 7, so the next one is 8. The NULL must not take part in finding
  // the highest.
  EXPECT_EQ(store->Definition("O3", "order").get_number().value_or(-1), 8);
}

// The reads: list and single read narrowed to what the caller may see, the
// data points, commands, relations and statistics; then the delete.
TEST_P(SchemaHttp, ReadsFollowVisibilityAndDeleteRemovesTheDefinition) {
  // Four definitions are set up for all the reads that follow: three device tables that differ in
  // their network settings, and Child, which relates to Net30 and has the "online" and "off"
  // columns for the statistics.
  ASSERT_EQ(Post(R"({"id":"Net30","title":"net30","function":["device"],
                     "device":{"settings":{"network":{"timeout":30}},"tags":[{"id":"a","name":"A"}],
                               "commands":[{"name":"open","tableId":"Net30","type":"on"},{"name":"close"}]}})").status, 200);
  ASSERT_EQ(Post(R"({"id":"Int10","title":"int10","function":["device"],
                     "device":{"settings":{"interval":10,"network":{}},"tags":[{"id":"b","name":"B"}]}})").status, 200);
  ASSERT_EQ(Post(R"({"id":"NoNet","title":"nonet","function":["device"],
                     "device":{"settings":{"interval":10},"tags":[{"id":"c","name":"C"}]}})").status, 200);
  ASSERT_EQ(Post(R"({"id":"Child","title":"child","schema":{"properties":{
                     "online":{"type":"boolean"},"off":{"type":"boolean"},
                     "up":{"type":"object","relate":{"id":"Net30"}}}}})").status, 200);

  // Data points with their effective timeout.
  struct TagCase {
    const char* id;
    std::int64_t timeout;
  } tags[] = {{"Net30", 30}, {"Int10", 30}, {"NoNet", 600}};
  // Net30 states 30 itself. Int10 and NoNet share the interval 10 and differ in one thing: the
  // empty network object gives 30, its absence 600.
  for (const auto& t : tags) {
    auto r = Do("GET", std::string("/t/schema/tag/") + t.id, "", rootToken);
    ASSERT_EQ(r.status, 200) << t.id << ": " << r.body;
    EXPECT_EQ(r.json()["tags"][0]["timeout"].get_int().value_or(-1), t.timeout) << t.id << ": " << r.body;
  }
  // Commands: ids and titles from the name, table and type; the table's
  // title comes from the title cache.
  auto cmds = Do("GET", "/t/schema/command/Net30", "", rootToken);
  ASSERT_EQ(cmds.status, 200) << cmds.body;
  // The id joins the parts that are present: name "open", table "Net30" and type "on" give
  // "open-Net30-on". The second command has only a name, so its id and title are both "close".
  EXPECT_EQ(cmds.json()[0]["id"], nb::json::Value("open-Net30-on")) << cmds.body;
  EXPECT_EQ(cmds.json()[1]["id"], nb::json::Value("close")) << cmds.body;
  EXPECT_EQ(cmds.json()[1]["title"], nb::json::Value("close")) << cmds.body;
  auto byIds = Do("POST", "/t/schema/commands", R"(["Net30","nosuch"])", rootToken);
  // The answer is a map keyed by table id, and unknown ids are left out instead of failing the
  // whole request.
  ASSERT_EQ(byIds.status, 200) << byIds.body;
  EXPECT_TRUE(byIds.json().contains("Net30")) << byIds.body;
  EXPECT_FALSE(byIds.json().contains("nosuch")) << byIds.body;
  // The body must be a list; an object gets the same code as a body that cannot be parsed.
  EXPECT_EQ(Do("POST", "/t/schema/commands", R"({"not":"a list"})", rootToken).code(), 100020001);

  // Relations.
  auto children = Do("GET", "/t/schema/child/Net30", "", rootToken);
  ASSERT_EQ(children.status, 200) << children.body;
  // Child is listed because its property "up" relates to Net30. The link is stored on Child and
  // read here from the other end.
  ASSERT_EQ(children.json().size(), 1u) << children.body;
  EXPECT_EQ(children.json()[0]["id"], nb::json::Value("Child"));
  auto parents = Do("GET", "/t/schema/parent/Child", "", rootToken);
  EXPECT_EQ(parents.json()[0]["title"], nb::json::Value("net30")) << parents.body;
  auto view = Do("GET", "/t/schema/relations/Child", "", rootToken);
  // relateKeys names the properties that hold the links, not the tables they lead to.
  EXPECT_EQ(nb::json::Marshal(view.json()["relateKeys"]).value_or(""), R"(["up"])") << view.body;
  auto lone = Do("GET", "/t/schema/relations/NoNet", "", rootToken);
  // A table without relations answers empty lists, not nulls, so a client can go through them
  // unchecked.
  EXPECT_EQ(lone.body, R"({"child":[],"parent":[],"relateKeys":[]})");

  // Online statistics.
  EXPECT_EQ(Do("GET", "/t/status/stats", "", rootToken).body, "[]");
  // The three rows cover the three states: r1 is online, r2 is online but switched off, and r3 is
  // not online with "off" unset.
  for (const char* row : {"('r1', TRUE, FALSE)", "('r2', TRUE, TRUE)", "('r3', FALSE, NULL)"}) {
    std::string values = row;
    // SQLite has no boolean type and keeps 1 and 0, so the literals are rewritten for it.
    if (GetParam() == "sqlite") {
      values = std::regex_replace(values, std::regex("TRUE"), "1");
      values = std::regex_replace(values, std::regex("FALSE"), "0");
    }
    ASSERT_TRUE(store->Exec("INSERT INTO " + store->Table("Child") + " (" + store->Quote("id") + ", " + store->Quote("online") +
                            ", " + store->Quote("off") + ") VALUES " + values));
  }
  // The query decodes to {"tableIds":["Child"]}.
  auto stats = Do("GET", "/t/status/stats?query=" + std::string("%7B%22tableIds%22%3A%5B%22Child%22%5D%7D"), "", rootToken);
  ASSERT_EQ(stats.status, 200) << stats.body;
  auto st = stats.json()[0];
  // Of the two rows with online set, just r1 counts, because r2 is off.
  EXPECT_EQ(st["online"].get_int().value_or(-1), 1) << stats.body;
  EXPECT_EQ(st["off"].get_int().value_or(-1), 1) << stats.body;
  // r3 counts as offline, so a NULL in "off" has to be treated as not switched off.
  EXPECT_EQ(st["offline"].get_int().value_or(-1), 1) << stats.body;
  EXPECT_EQ(st["count"].get_int().value_or(-1), 3) << stats.body;
  // One online of one online plus one offline gives 0.5. The row that is off stays out of the rate
  // although it is in the count of 3; dividing by 3 would give about 0.33.
  EXPECT_EQ(st["onlineRate"].get_number().value_or(-1), 0.5) << stats.body;
  auto counted = Call("GET", base + "/t/count", "", {"x-request-project: " + project, "Authorization: Bearer " + rootToken});
  ASSERT_EQ(counted.status, 200) << counted.body;

  // Lists and reads of a stranger: nothing; the root user sees all.
  auto all = Do("GET", "/t/schema?query=%7B%22withCount%22%3Atrue%7D", "", rootToken);
  ASSERT_EQ(all.status, 200) << all.body;
  // Net30, Int10, NoNet and Child. This has to run before the stranger creates Mine, which would
  // make it five.
  EXPECT_EQ(all.json().size(), 4u) << all.body;
  auto one = Do("GET", "/t/schema/Net30", "", rootToken);
  EXPECT_EQ(one.json()["title"], nb::json::Value("net30")) << one.body;
  // The device settings must arrive as an object, not as the JSON text a column may hold.
  EXPECT_TRUE(one.json()["device"].is_map_kind()) << one.body;
  auto stranger = Token("stranger");
  auto none = Do("GET", "/t/schema?query=%7B%22withCount%22%3Atrue%7D", "", stranger);
  // A caller without rights gets an empty success, not an error.
  EXPECT_EQ(none.body, "[]");
  EXPECT_EQ(Do("GET", "/t/schema/Net30", "", stranger).body, "{}");
  // A hidden table must answer exactly like one that does not exist, so the reply does not reveal
  // that it is there.
  EXPECT_EQ(Do("GET", "/t/schema/tag/Net30", "", stranger).body, Do("GET", "/t/schema/tag/nosuch", "", rootToken).body);
  EXPECT_EQ(Do("GET", "/t/schema/command/Net30", "", stranger).body, "[]");
  EXPECT_EQ(Do("POST", "/t/schema/commands", R"(["Net30"])", stranger).body, "{}");
  EXPECT_EQ(Do("GET", "/t/schema/child/Net30", "", stranger).body, "[]");
  for (const char* path : {"/t/schema/tag/Net30", "/t/schema/command/Net30", "/t/schema/child/Net30",
                           "/t/schema/parent/Child", "/t/schema/relations/Child"})
    EXPECT_EQ(Do("GET", path, "", "").status, 401) << path;
  // The query is parsed before the token is checked, so a malformed one gives 400 even to an
  // anonymous caller. The same route without a query gives 401.
  EXPECT_EQ(Do("GET", "/t/schema?query=notjson", "", "").status, 400);
  EXPECT_EQ(Do("GET", "/t/schema", "", "").status, 401);
  auto mine = Do("POST", "/t/schema", R"({"id":"Mine","title":"mine"})", stranger);
  ASSERT_EQ(mine.status, 200) << mine.body;
  auto listed = Do("GET", "/t/schema", "", stranger);
  // The creator sees the new table at once, and still none of root's.
  EXPECT_EQ(listed.json().size(), 1u) << listed.body;
  EXPECT_EQ(Do("DELETE", "/t/schema/Net30", "", stranger).code(), 401);

  // Delete: unknown ids, grants, publication; the row table stays.
  auto unknown = Do("DELETE", "/t/schema/nosuch", "", rootToken);
  EXPECT_EQ(unknown.status, 400) << unknown.body;
  EXPECT_EQ(unknown.code(), 100030002);
  EXPECT_EQ(unknown.message(), "资源不存在");
  // The role is added only now, after the visibility checks, and holds two grants for Child and
  // one for Net30.
  std::vector<nb::service::entitys::Role> roles(1);
  roles[0].ID = "g1";
  roles[0].Name = "operators";
  roles[0].Permission = R"(["Child","Child.view","Net30"])";
  Insert(std::move(roles));
  // the create of Mine announces after its commit: count from when it arrived
  ASSERT_TRUE(nb::tests::Eventually([&] {
    // The quotes are part of the search, so the id is matched as a whole JSON string.
    for (const auto& m : logs.Got())
      if (m.payload.find(R"("Mine")") != std::string::npos) return true;
    return false;
  })) << "no log of the create";
  // The create's log has arrived by now, so the next message counted is the one of the delete.
  const auto published = logs.Got().size();
  auto del = Do("DELETE", "/t/schema/Child", "", rootToken);
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(del.body, R"({"status":"OK"})");
  EXPECT_TRUE(store->Definition("Child", "id").is_null());
  // Only the definition is removed; the rows of Child stay in the database.
  EXPECT_FALSE(store->Columns("Child").empty());
  auto perms = store->Query("SELECT " + store->Quote("permission") + " AS p FROM " + store->Table("role"));
  ASSERT_TRUE(perms);
  // Both "Child" and "Child.view" go, while the grant for Net30 stays in the list.
  EXPECT_EQ(nb::json::ToDisplayString(perms->at(0, 0)), R"(["Net30"])");
  // Publishing runs beside the HTTP reply, so the test waits for one more message before it reads
  // the last.
  ASSERT_TRUE(logs.WaitFor(published + 1)) << "no log of the delete";
  auto ev = nb::json::Parse(logs.Got().back().payload);
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["logHandleType"], nb::json::Value("table"));
  EXPECT_EQ((*ev)["logHandleAction"], nb::json::Value("delete"));
  // Net30 has lost its only child, so the stored relation must go with the definition.
  EXPECT_EQ(Do("GET", "/t/schema/child/Net30", "", rootToken).body, "[]");
}

// Messages are read by position, so the order of writes matters: the create is message 0 and the
// title change message 1.
TEST_P(SchemaHttp, WritesPublishTheLogAndSchedulerReloads) {
  auto r = Post(R"({"id":"D1","title":"设备表","function":["device","computed"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(logs.WaitFor(1)) << "no operation log published";
  auto first = logs.Got()[0];
  auto ev = nb::json::Parse(first.payload);
  ASSERT_TRUE(ev) << first.payload;
  EXPECT_EQ((*ev)["logHandleType"], nb::json::Value("table"));
  EXPECT_EQ((*ev)["logHandleAction"], nb::json::Value("add"));
  EXPECT_EQ((*ev)["type"], nb::json::Value("表增加"));
  // The last part of the topic is the id of the log entry itself. Without an id the fallback "?"
  // makes the comparison fail.
  EXPECT_EQ(first.topic, "logHandle/" + project + "/" + (*ev)["id"].get_string().value_or("?"));
  // A request that claims to be a service call but carries a user's token is a user's.
  ASSERT_EQ(Do("PATCH", "/t/schema/D1", R"({"title":"设备表2"})", rootToken, {"Request-Type: service"}).status, 200);
  ASSERT_TRUE(logs.WaitFor(2)) << "the user's update was not logged";
  auto second = nb::json::Parse(logs.Got()[1].payload);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["logHandleAction"], nb::json::Value("edit"));
  // An edit log carries the state before the write, so this is the title from the create and not
  // "设备表2".
  EXPECT_EQ((*second)["oldData"]["title"], nb::json::Value("设备表"));
  // Listing "computed" as a feature is not enough to reload the scheduler, nor is a change of
  // title. Checked once the second log is in, when both writes are done.
  EXPECT_TRUE(cron.Got().empty());

  // Scheduled computed data points and shown data points.
  auto u = Do("PATCH", "/t/schema/D1", R"({"computed":{"tags":[{"id":"c1","name":"C1","startTime":{"hms":"08:00"},
                                           "showInTableSetting":{"showInTable":true}}]},
                                           "device":{"tags":[{"id":"d1","name":"D1",
                                           "timeoutWarn":{"isGlobal":false,"level":"1"}}]}})", rootToken);
  ASSERT_EQ(u.status, 200) << u.body;
  // The computed point has a startTime, and that is what calls for a reload here.
  ASSERT_TRUE(cron.WaitFor(1)) << "no scheduler reload published";
  // The message is a bare signal; the topic says which project has to reload.
  EXPECT_EQ(cron.Got()[0].payload, "");
  // A point with showInTable set becomes a built-in field named "tags_" plus its id, so c1 gives
  // tags_c1, and the row table needs the matching column.
  EXPECT_TRUE(store->Definition("D1", "defaultProperties").contains("tags_c1"));
  EXPECT_TRUE(store->Columns("D1").contains("tags_c1"));
  auto stored = store->Definition("D1", "device");
  // The point was sent with a timeoutWarn of its own, yet an empty object is what the definition
  // must hold.
  EXPECT_EQ(nb::json::Marshal(stored["tags"][0]["timeoutWarn"]).value_or(""), "{}");

  // Data-point refusals are plain bad requests.
  auto clash = Do("PATCH", "/t/schema/D1", R"({"device":{"tags":[{"id":"c1","name":"X"}]}})", rootToken);
  EXPECT_EQ(clash.status, 400) << clash.body;
  EXPECT_EQ(clash.code(), 400);
  EXPECT_EQ(clash.message(), "计算数据点与设备数据点标识[c1]重复");
}

// The ids a definition list answers, in order.
std::string ListedIDs(const nb::tests::Reply& r) {
  // Joined with commas, so that one string comparison covers both the ids and their order. A body
  // that is not a list gives "", the same as an empty list.
  std::string out;
  // The parsed body is kept in a variable because the pointer from if_list refers into it.
  nb::json::Value body = r.json();
  if (const nb::json::Array* a = body.if_list())
    for (const auto& t : *a) out += (out.empty() ? "" : ",") + t["id"].get_string().value_or("?");
  return out;
}

// Compares two callers on the same filters: an owner who sees two tables and an administrator who
// sees all three. Narrowing may take entries away but must not change how a filter is read.
TEST_P(SchemaHttp, ANarrowedListGetsRootsAnswerOnItsOwnTables) {
  std::vector<nb::service::entitys::Catalog> cats(2);
  cats[0].ID = "cat1";
  cats[0].Name = "one";
  cats[1].ID = "cat2";
  cats[1].Name = "two";
  Insert(std::move(cats));
  // A super user stored as a row, and not the built-in root. No login takes place, as the token is
  // made directly, so the password is only a filler.
  std::vector<nb::service::entitys::User> boss(1);
  boss[0].ID = "boss";
  boss[0].Name = "boss";
  boss[0].Password = "unused";
  boss[0].IsSuper = true;
  Insert(std::move(boss));
  const std::string owner = Token("owner"), admin = Token("boss");
  for (const char* body : {R"({"id":"own1","title":"own1","catalog":{"id":"cat1"}})",
                           R"({"id":"own2","title":"own2","catalog":{"id":"cat2"}})"}) {
    auto made = Do("POST", "/t/schema", body, owner);
    ASSERT_EQ(made.status, 200) << made.body;
  }
  ASSERT_EQ(Post(R"({"id":"root1","title":"root1","catalog":{"id":"cat1"}})").status, 200);
  auto list = [&](const std::string& query, const std::string& token) {
    return Do("GET", "/t/schema?query=" + nb::tests::Escape(query), "", token);
  };
  // a filter the definition list cannot read is refused alike
  for (const char* bad : {R"({"filter":{"createTime":{"$gte":"word"}}})",
                          R"({"filter":{"modifyTime":{"$lt":"2024-13-40"}}})"})
    for (const std::string& token : {owner, admin, rootToken}) {
      // The owner, the administrator and root must get the same refusal: "word" is no time, and
      // 2024-13-40 has a month 13.
      auto r = list(bad, token);
      EXPECT_EQ(r.status, 400) << bad << ": " << r.body;
      EXPECT_EQ(r.code(), 120050006) << bad << ": " << r.body;
    }
  // the administrator sees every table; the owner the same answer on his own
  struct Case {
    const char* query;
    std::string owner, admin;  // the ids each answers
  } cases[] = {
      {R"({"filter":{"$and":[{"catalogId":"cat1"}]},"sort":{"id":1}})", "own1", "own1,root1"},
      {R"({"filter":{"$and":[{"creatorId":{"$in":["owner"]}}]},"sort":{"id":1}})", "own1,own2", "own1,own2"},
      {R"({"filter":{"$or":[{"catalogId":"cat2"},{"id":"root1"}]},"sort":{"id":1}})", "own2", "own2,root1"},
      {R"({"filter":{"createTime":{"$gte":"2000-01-01"}},"sort":{"id":1}})", "own1,own2", "own1,own2,root1"},
  };
  // The sort by id makes the expected strings exact. In the $or case the owner must get just own2:
  // the limit to his tables applies to the whole filter, so the branch naming root1 adds nothing
  // for him.
  for (const auto& c : cases) {
    auto mine = list(c.query, owner);
    ASSERT_EQ(mine.status, 200) << c.query << ": " << mine.body;
    EXPECT_EQ(ListedIDs(mine), c.owner) << c.query;
    auto all = list(c.query, admin);
    ASSERT_EQ(all.status, 200) << c.query << ": " << all.body;
    EXPECT_EQ(ListedIDs(all), c.admin) << c.query;
  }
}

// Mid stands in the middle: it relates up to Top and Flat, and Leaf and Text relate to it. Of each
// pair one table has a property with treeMark set to true, so the filter should keep exactly one
// on either side.
TEST_P(SchemaHttp, TreeMarkRelationsKeepMarkedParentsAndChildren) {
  for (const char* body : {
           R"({"id":"Top","title":"top","schema":{"properties":{"n":{"type":"string","treeMark":true}}}})",
           R"({"id":"Flat","title":"flat","schema":{"properties":{"n":{"type":"string"}}}})",
           R"({"id":"Mid","title":"mid","schema":{"properties":{"up":{"type":"object","relate":{"id":"Top"}},
               "side":{"type":"object","relate":{"id":"Flat"}}}}})",
           R"({"id":"Leaf","title":"leaf","schema":{"properties":{"mid":{"type":"object","relate":{"id":"Mid"}},
               "n":{"type":"string","treeMark":true}}}})",
           R"({"id":"Text","title":"text","schema":{"properties":{"mid":{"type":"object","relate":{"id":"Mid"}},
               "n":{"type":"string","treeMark":"true"}}}})"})
    ASSERT_EQ(Post(body).status, 200) << body;
  // Passing through a set sorts the ids, so the order in which the server lists relations does not
  // matter.
  auto ids = [](const nb::json::Value& list) {
    std::set<std::string> out;
    if (const nb::json::Array* a = list.if_list())
      for (const auto& t : *a) out.insert(t["id"].get_string().value_or("?"));
    std::string s;
    for (const auto& id : out) s += (s.empty() ? "" : ",") + id;
    return s;
  };
  auto marked = Do("GET", "/t/schema/relations/Mid?type=treeMark", "", rootToken);
  ASSERT_EQ(marked.status, 200) << marked.body;
  EXPECT_EQ(ids(marked.json()["parent"]), "Top") << marked.body;
  EXPECT_EQ(ids(marked.json()["child"]), "Leaf") << "a text \"true\" marks nothing: " << marked.body;
  auto all = Do("GET", "/t/schema/relations/Mid", "", rootToken);
  // Without the type parameter both parents come back, which shows that Flat was filtered out
  // above and not missing.
  EXPECT_EQ(ids(all.json()["parent"]), "Flat,Top") << all.body;
  EXPECT_EQ(ids(all.json()["child"]), "Leaf,Text") << all.body;
}

// "pumps" is the beginning of "pumpsX", so the clean-up must match whole names: a search for the
// bare text would take the other table's grants too.
TEST_P(SchemaHttp, DeletingADefinitionTakesEveryGrantNamingIt) {
  ASSERT_EQ(Post(R"({"id":"pumps","title":"pumps"})").status, 200);
  ASSERT_EQ(Post(R"({"id":"pumpsX","title":"pumpsX"})").status, 200);
  std::vector<nb::service::entitys::Role> roles(2);
  roles[0].ID = "g1";
  roles[0].Name = "operators";
  // The first two entries belong to pumps, one with a suffix and one with the "ext_" prefix; the
  // last two belong to pumpsX and must survive.
  roles[0].Permission = R"(["pumps.view","ext_pumps","ext_pumpsX","pumpsX"])";
  roles[1].ID = "g2";
  roles[1].Name = "others";
  roles[1].Permission = R"(["ext_pumpsX"])";
  // The access of "holder" hangs on role g1, so the roles are explicitly enabled.
  for (auto& r : roles) r.Disabled = false;
  Insert(std::move(roles));
  std::vector<nb::service::entitys::User> users(2);
  users[0].ID = "holder";
  users[0].Name = "holder";
  users[1].ID = "direct";
  users[1].Name = "direct";
  // This user is granted the table directly, without a role, so the user table has to be cleaned
  // as well.
  users[1].Permission = R"(["ext_pumps","ext_pumps.view"])";
  for (auto& u : users) u.Password = "unused";
  Insert(std::move(users));
  std::vector<nb::service::entitys::UserRole> links(1);
  links[0].UserId = "holder";
  links[0].RoleId = "g1";
  Insert(std::move(links));
  const std::string holder = Token("holder"), direct = Token("direct");
  // both see it; reading stores their contexts
  for (const auto* t : {&holder, &direct})
    EXPECT_EQ(Do("GET", "/t/schema/pumps", "", *t).json()["id"], nb::json::Value("pumps"));

  // The delete also has to reach the contexts stored by the reads above, not only the role and
  // user rows. The checks after the new create depend on that.
  auto del = Do("DELETE", "/t/schema/pumps", "", rootToken);
  ASSERT_EQ(del.status, 200) << del.body;
  auto permissionOf = [&](const std::string& table, const std::string& id) {
    auto rs = store->Query("SELECT " + store->Quote("permission") + " AS p FROM " + store->Table(table) + " WHERE " +
                               store->Quote("id") + " = " + store->P(1),
                           {id});
    return rs && !rs->empty() ? nb::json::ToDisplayString(rs->at(0, 0)) : std::string("<none>");
  };
  EXPECT_EQ(permissionOf("role", "g1"), R"(["ext_pumpsX","pumpsX"])");
  EXPECT_EQ(permissionOf("role", "g2"), R"(["ext_pumpsX"])") << "another table's grants stay";
  // Both entries named pumps, and what remains is an empty list, not NULL.
  EXPECT_EQ(permissionOf("user", "direct"), "[]");

  // a new table of the same id is its creator's alone
  ASSERT_EQ(Post(R"({"id":"pumps","title":"pumps again"})").status, 200);
  for (const auto* t : {&holder, &direct}) {
    EXPECT_EQ(Do("GET", "/t/schema/pumps", "", *t).body, "{}");
    // The holder still reaches pumpsX through the role, so only the grants for the deleted table
    // are gone; the other user has nothing left to see.
    EXPECT_EQ(ListedIDs(Do("GET", "/t/schema", "", *t)), *t == holder ? "pumpsX" : "");
  }
  EXPECT_EQ(Do("GET", "/t/schema/pumps", "", rootToken).json()["title"], nb::json::Value("pumps again"));
}

// The table is called "pprof", and some paths extend that name, to show that an id resembling a
// diagnostics path goes through the same project check as any other.
TEST_P(SchemaHttp, ATokenOfAnotherProjectIsRefusedOnEveryWriteRoute) {
  ASSERT_EQ(Post(R"({"id":"pprof","title":"诊断名的表"})").status, 200);
  // The same root user, but a token made for another project, while the request still names this
  // one. Being root must not help.
  const std::string foreign = Token(kRoot, project + "_b");
  struct Case {
    const char *method, *path;
  } routes[] = {
      {"PATCH", "/t/schema/pprof"},        {"PUT", "/t/schema/pprof"},       {"PATCH", "/t/schema/change/pprof"},
      {"PUT", "/t/schema/pprof_devices"}, {"PATCH", "/t/schema/pprof.json"}, {"POST", "/t/schema"},
      {"DELETE", "/t/schema/pprof"},      {"GET", "/t/schema"},              {"GET", "/t/schema/pprof"},
      {"GET", "/t/schema/tag/pprof"},     {"GET", "/t/status/stats"},       {"GET", "/t/count"},
  };
  // Some of these paths name no definition, yet they answer 401 and not "not found", so the
  // project check has to come before the lookup.
  for (const auto& r : routes) {
    auto got = Do(r.method, r.path, R"({"id":"moved","title":"改了"})", foreign);
    EXPECT_EQ(got.status, 401) << r.method << " " << r.path << ": " << got.body;
    EXPECT_EQ(got.code(), 100010005) << r.method << " " << r.path << ": " << got.body;
    EXPECT_EQ(got.message(), "元数据中项目id与认证中项目id不一致") << r.method << " " << r.path;
  }
  // The status alone would not show a write made before the refusal, so both the old title and the
  // id "moved" are looked up.
  EXPECT_EQ(store->Definition("pprof", "title"), nb::json::Value("诊断名的表"));
  EXPECT_TRUE(store->Definition("moved", "title").is_null());
}

// The gRPC port of the running server: the anonymous token request (refused
// without a project) and an authenticated definition read (by the
// definition logic) answer, and
// the server goes on serving.
TEST_P(SchemaHttp, GrpcCallsAnswerAndTheServerLives) {
  auto ch = grpc::CreateChannel("127.0.0.1:" + std::to_string(grpcPort), grpc::InsecureChannelCredentials());
  {
    auto stub = core::AppService::NewStub(ch);
    grpc::ClientContext ctx;
    // Without a deadline a server that hangs would block the test instead of failing it.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    api::Response out;
    // The text may come in the call's status or in the reply's info or detail, depending on where
    // it is refused, so the check below searches all three.
    auto st = stub->GetToken(&ctx, api::TokenRequest(), &out);
    // Refused: no project in the metadata.
    EXPECT_NE((st.error_message() + out.info() + out.detail()).find("无项目信息"), std::string::npos)
        << st.error_message() << out.info();
  }
  {
    auto stub = core::TableSchemaService::NewStub(ch);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    // Metadata keys must be lower case in gRPC.
    ctx.AddMetadata("authorization", rootToken);
    ctx.AddMetadata("x-request-project", project);
    api::Response out;
    api::GetOrDeleteRequest unknown;
    unknown.set_id("no-such-table");
    // The id does not exist, so an error is fine. What matters is that it is not UNIMPLEMENTED,
    // which gRPC answers when no handler is registered for the method.
    auto st = stub->Get(&ctx, unknown, &out);
    // served by the definition logic (without a message folder its errors
    // travel as the call's status)
    EXPECT_NE(st.error_code(), grpc::StatusCode::UNIMPLEMENTED) << st.error_message();
  }
  {
    // Another project's token is refused before any provider.
    auto stub = core::TableSchemaService::NewStub(ch);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    // The token is made for another project than the one in the next line. The message must be the
    // same as on the HTTP routes.
    ctx.AddMetadata("authorization", Token(kRoot, project + "_b"));
    ctx.AddMetadata("x-request-project", project);
    api::Response out;
    auto st = stub->Get(&ctx, api::GetOrDeleteRequest(), &out);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st.error_message(), "元数据中项目id与认证中项目id不一致");
  }
  // A last HTTP call proves that the process outlived the gRPC calls; on failure its output is
  // printed.
  EXPECT_EQ(Call("GET", base + "/time", "", {}).status, 200) << core.Output();
}

INSTANTIATE_TEST_SUITE_P(Dialects, SchemaHttp, ::testing::Values("sqlite", "postgres", "mariadb"));

// Input that once took the server down, on one dialect: what is refused
// never reaches the store.
class HostileInput : public SchemaHttp {};

// Refused bodies come first, because the check that nothing was stored needs an empty definition
// table. After that W1 is created and serves as the witness for the queries that follow.
TEST_P(HostileInput, DeepOrMalformedBodiesAndDeepTokensAreRefused) {
  // Repeats open, then adds inner, then repeats close: a depth of 2 with "[" and "]" gives "[[]]".
  auto nest = [](std::size_t depth, const std::string& open, const std::string& inner, const std::string& close) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += open;
    s += inner;
    for (std::size_t i = 0; i < depth; ++i) s += close;
    return s;
  };
  // The limit is 512 levels. The case of 513 is made of two objects, the body and its schema, and
  // 511 arrays. The last two bodies are valid JSON but for the extra bytes before or after them.
  struct Case {
    std::string what, body;
  } bodies[] = {
      {"100,000-deep array", nest(100'000, "[", "", "]")},
      {"5,000-deep object in the schema", R"({"title":"deep","schema":)" + nest(5'000, R"({"a":)", "1", "}") + "}"},
      {"513 levels", R"({"title":"deep","schema":{"x":)" + nest(511, "[", "", "]") + "}}"},
      {"byte-order mark", "\xEF\xBB\xBF" R"({"title":"bom"})"},
      {"trailing NUL", std::string(R"({"title":"nul"})") + '\0'},
  };
  for (const auto& c : bodies) {
    auto got = Post(c.body);
    EXPECT_EQ(got.status, 400) << c.what << ": " << got.body.substr(0, 300);
    // All of them fail as unreadable bodies, before any rule about titles or keys is applied.
    EXPECT_EQ(got.code(), 100020001) << c.what;
  }
  // The table may not even exist yet, so a failed query passes as well as an empty result.
  auto stored = store->Query("SELECT 1 AS n FROM " + store->Table("table"));
  EXPECT_TRUE(!stored || stored->empty()) << "a refused body was stored";
  // Trailing whitespace is still fine; nesting up to the limit is kept as sent.
  auto ok = Post(R"({"id":"W1","title":"ws","schema":{"x":)" + nest(510, "[", "", "]") + "}} \r\n\t");
  EXPECT_EQ(ok.status, 200) << ok.body.substr(0, 300);
  EXPECT_EQ(store->Definition("W1", "title"), nb::json::Value("ws"));

  using nb::service::pkg::auth::jwtauth::Base64URLEncode;
  // The claims are well formed and name the right project, so the header is left as the part under
  // test.
  std::string claims = Base64URLEncode(R"({"sub":"x","projectId":")" + project + R"("})");
  // 10,000 levels are 20,000 characters, which Base64 turns into about 26 KB. The second header
  // opens 700 arrays and closes none, which is past 512 levels already.
  struct Token {
    std::string what, token;
  } tokens[] = {
      {"26 KB header of 10,000 levels", Base64URLEncode(nest(10'000, "[", "", "]")) + "." + claims + ".c2ln"},
      {"header past the depth limit", Base64URLEncode(std::string(700, '[')) + "." + claims + ".c2ln"},
  };
  for (const auto& t : tokens) {
    auto got = Do("POST", "/t/schema", R"({"title":"tok"})", t.token);
    EXPECT_EQ(got.status, 401) << t.what << ": " << got.body;
    EXPECT_EQ(got.code(), 100010001) << t.what << ": " << got.body;
  }
  // Query options and ids that would be SQL or nest without end.
  auto deepQuery = Do("GET", "/t/schema?query=" + nest(600, "%5B", "", "%5D"), "", rootToken);
  EXPECT_EQ(deepQuery.status, 400) << deepQuery.body.substr(0, 300);
  auto deepStats = Do("GET", "/t/status/stats?query=%7B%22a%22%3A" + nest(600, "%5B", "", "%5D") + "%7D", "", rootToken);
  EXPECT_EQ(deepStats.status, 400) << deepStats.body.substr(0, 300);
  // Decodes to W1"; DROP TABLE "table, where the quote would end a quoted name if the id were
  // pasted into the SQL.
  const std::string evil = "W1%22%3B%20DROP%20TABLE%20%22table";
  for (const char* m : {"DELETE", "GET"}) {
    auto got = Do(m, "/t/schema/" + evil, "", rootToken);
    // Either a refusal or an empty object is accepted; both mean that no definition was found
    // under that text.
    EXPECT_TRUE(got.status == 400 || got.body == "{}") << m << ": " << got.body;
  }
  auto stats = Do("GET", "/t/status/stats?query=%7B%22tableIds%22%3A%5B%22W1%5C%22%3B%20DROP%20TABLE%20x%22%5D%7D", "",
                  rootToken);
  // A table id containing a quote is just an unknown table here, so the request succeeds.
  EXPECT_EQ(stats.status, 200) << stats.body;
  auto filter = Do("GET", "/t/schema?query=%7B%22filter%22%3A%7B%22title%22%3A%7B%22%24regex%22%3A%22%27%20OR%201%3D1%22%7D%7D%7D",
                   "", rootToken);
  // The filter value is ' OR 1=1, taken as text to look for in titles. Were it read as a
  // condition, W1 would be listed.
  EXPECT_EQ(filter.body, "[]") << filter.body;
  // Reading W1 again shows that the definition table and its row are still there after all these
  // requests.
  EXPECT_EQ(store->Definition("W1", "title"), nb::json::Value("ws"));
  EXPECT_EQ(Call("GET", base + "/time", "", {}).status, 200) << core.Output().substr(0, 4000);
}

// A class of its own gives this test its own list of dialects. The tests of SchemaHttp are not
// repeated here, because googletest binds them to the suite they were declared in.
INSTANTIATE_TEST_SUITE_P(Sqlite, HostileInput, ::testing::Values("sqlite"));

}  // namespace
