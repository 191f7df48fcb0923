// The catalog tree through the running server on SQLite, PostgreSQL and
// MariaDB: names per type and parent, order, null updates, lists with
// related records, and the delete of a subtree with or without its work
// tables. Users, sites and tables are written straight into the store.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/entitys/catalog.h"
#include "service/entitys/dashboard.h"
#include "service/entitys/site.h"
#include "service/entitys/table.h"
#include "service/entitys/user.h"
#include "service/reldb/typed.h"
#include "tests/support/core_http.h"

namespace {

namespace reldb = nb::service::reldb;
namespace entitys = nb::service::entitys;
namespace json = nb::json;
namespace support = nb::tests::support;
using support::Escape;

constexpr const char* kRoot = "rootadmin";

// A value that cannot be marshalled becomes "?", which fails the comparison and shows in its
// message.
std::string Text(const json::Value& v) { return json::MarshalValue(v).value_or("?"); }

// Rows are put in through Db() and requests go through Do, so a test can set owner, order and
// parent freely, even to a cycle, and then compare a reply with the stored column.
class CatalogHttp : public nb::tests::CoreHttpTest {
 protected:
  bool SharesCore() const override { return true; }
  void SetUp() override {
    Start("cat");
    // A failed ASSERT inside Start returns only from Start, so without this check the seeding
    // would go on without a running core.
    if (HasFatalFailure()) return;
    std::vector<entitys::User> users(3);
    const char* ids[] = {kRoot, "u1", "u2"};
    for (int i = 0; i < 3; ++i) {
      users[i].ID = ids[i];
      // The name differs from the id, so a reply that mixes up the two is noticed.
      users[i].Name = std::string("name-") + ids[i];
      // The value only has to be non-empty, so that the checks that no reply carries a password
      // have something to catch. The users get their tokens without a login.
      users[i].Password = "$argon2id$not-a-real-hash";
    }
    ASSERT_TRUE(reldb::InsertAs(Db(), {}, project, users));
    root = "Bearer " + rootToken;
    u1 = "Bearer " + Token("u1");
  }
  void BeforeStart() override { ASSERT_TRUE(Db().CreateDB(project)); }
  // The token is the whole Authorization value, "Bearer " included, and comes before the body,
  // unlike in the base method. An empty token sends no such header at all, which is how the tests
  // make anonymous calls.
  support::Reply Do(const std::string& method, const std::string& path, const std::string& token,
                    const std::string& body = "") {
    std::vector<std::string> headers;
    if (!token.empty()) headers.push_back("Authorization: " + token);
    return nb::tests::CoreHttpTest::Do(method, path, body, "", std::move(headers));
  }
  // Defaults give an ownerless catalog of type "t" without an order or site. The parent is not
  // checked, so it may name a catalog that is added later or never.
  void AddCatalog(const std::string& id, const std::string& parent, const std::string& type = "t",
                  std::optional<double> order = std::nullopt, const std::string& user = "",
                  const std::string& site = "") {
    std::vector<entitys::Catalog> rows(1);
    rows[0].ID = id;
    rows[0].Name = "name-" + id;
    rows[0].Type = type;
    rows[0].Parent = parent;
    rows[0].Order = order;
    rows[0].UserID = user;
    rows[0].SiteID = site;
    ASSERT_TRUE(reldb::InsertAs(Db(), {}, project, rows));
  }
  // The stored row's column as text ("<none>" without the row).
  std::string Column(const std::string& table, const std::string& id, const std::string& column) {
    reldb::Rows rows;
    EXPECT_TRUE(Db().FindWhere({}, project, table, rows, Db().GetField("id") + " = ?", {json::Value(id)}));
    if (rows.empty()) return "<none>";
    const json::Value& v = rows[0][column];
    // Null and the empty string are kept apart because both occur: a root created through the
    // route stores "" as its parent, while a parent cleared by a null update reads "<null>".
    return v.is_null() ? "<null>" : json::ToDisplayString(v);
  }

  std::string root, u1;
};

// One story on two catalogs, a and b, where each step builds on what the earlier ones stored, so
// the steps cannot be reordered freely.
TEST_P(CatalogHttp, NamesOrderAndPartialUpdates) {
  auto first = Do("POST", "/catalog", u1, R"({"name":"A","type":"t"})");
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string a = first.json()["InsertedID"].get_string().value_or("");
  ASSERT_EQ(a.size(), 24u);
  auto again = Do("POST", "/catalog", u1, R"({"name":"A","type":"t"})");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.code(), 120010003);
  EXPECT_EQ(again.json()["name"].get_string().value_or(""), "名称[A]已被占用") << again.body;
  EXPECT_EQ(Do("POST", "/catalog", u1, R"({"name":"A","type":"other"})").status, 200) << "another type";
  // A name of blanks only is refused with its own code, not the one for a taken name.
  EXPECT_EQ(Do("POST", "/catalog", u1, R"({"name":" ","type":"t"})").code(), 120010002);
  EXPECT_EQ(Column("catalog", a, "user"), "u1") << "the owner is the caller";
  EXPECT_EQ(Column("catalog", a, "parent"), "") << "a root";

  // the highest order of any type counts
  AddCatalog("high", "", "x", 4);
  auto next = Do("POST", "/catalog", u1, R"({"name":"B","type":"t"})");
  ASSERT_EQ(next.status, 200) << next.body;
  const std::string b = next.json()["InsertedID"].get_string().value_or("");
  EXPECT_EQ(Do("GET", "/catalog/" + b, "").json()["order"].get_number(), std::optional<double>(5));

  // nulls clear their columns; a null for no column fails after the rest was written
  ASSERT_EQ(Do("PATCH", "/catalog/" + b, u1, R"({"parent":{"id":")" + a + R"("}})").status, 200);
  EXPECT_EQ(Column("catalog", b, "parent"), a);
  auto cleared = Do("PATCH", "/catalog/" + b, u1, R"({"parent":null,"order":null})");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(Column("catalog", b, "parent"), "<null>");
  EXPECT_EQ(Column("catalog", b, "order"), "<null>");
  auto bad = Do("PATCH", "/catalog/" + b, u1, R"({"name":"B2","parentId":null})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.code(), 120040001) << bad.body;
  EXPECT_EQ(Column("catalog", b, "name"), "B2");
  // By now b has a null parent and A an empty one. The clash is still found, because without a
  // parent in the request the name is compared with all of the type.
  auto taken = Do("PATCH", "/catalog/" + b, u1, R"({"name":"A"})");
  EXPECT_EQ(taken.code(), 120010003) << "renamed without parent: compared across the type";

  // writes of a catalog that is not there write nothing
  for (const char* method : {"PATCH", "PUT"}) {
    auto r = Do(method, "/catalog/nosuchcatalog", u1, R"({"name":"Z"})");
    EXPECT_EQ(r.code(), 100030002) << method << " " << r.body;
  }
  EXPECT_EQ(Column("catalog", "nosuchcatalog", "id"), "<none>");

  // PUT writes the whole record and keeps the creation time
  const std::string created = Column("catalog", a, "createTime");
  ASSERT_EQ(Do("PUT", "/catalog/" + a, u1, R"({"name":"A1"})").status, 200);
  // Unlike on creation, the caller u1 is not filled in as the owner.
  EXPECT_EQ(Column("catalog", a, "user"), "") << "a replace without owner stores none";
  EXPECT_EQ(Column("catalog", a, "type"), "t") << "the stored type stays";
  EXPECT_EQ(Column("catalog", a, "createTime"), created);

  // every write needs a token, whatever its body (the write guard answers
  // before the handler reads it)
  for (const char* body : {R"({"name":"N","type":"t"})", "{"}) {
    auto noToken = Do("POST", "/catalog", "", body);
    EXPECT_EQ(noToken.status, 401) << body;
    EXPECT_EQ(noToken.code(), 100010002) << body;
  }
  // The same broken body as above, now with a token: only here does the parse error come to light,
  // which shows that the token is checked first.
  auto badBody = Do("POST", "/catalog", u1, "{");
  EXPECT_EQ(badBody.status, 400);
  EXPECT_EQ(badBody.code(), 100020001);
  // The comparison below needs the std::string, since two plain char pointers would be compared by
  // address. The delete is sent without a body.
  for (const char* method : {"PATCH", "PUT", "DELETE"})
    EXPECT_EQ(Do(method, "/catalog/" + a, "", method == std::string("DELETE") ? "" : "{}").status, 401) << method;
}

// Catalog c carries an owner, a parent and a site at once, so one read shows how each of them is
// embedded.
TEST_P(CatalogHttp, ListsEmbedOwnersParentsAndSites) {
  std::vector<entitys::Site> sites(1);
  sites[0].ID = "s1";
  sites[0].Name = "site";
  sites[0].ThemeID = "T";  // a theme that is gone
  ASSERT_TRUE(reldb::InsertAs(Db(), {}, project, sites));
  AddCatalog("p", "", "t", 7);
  AddCatalog("c", "p", "t", 1, "u1", "s1");
  AddCatalog("o", "", "t", 2, "u2");

  auto list = [&](const std::string& q) { return Do("GET", "/catalog?query=" + Escape(q), ""); };
  auto plain = list(R"({"filter":{"id":"c"}})");
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(plain.body, R"([{"id":"c","name":"name-c"}])") << "only id and name without projection";

  // The filter says userId although the column is named user. The projection adds fields to
  // related records: parent.order comes on top of the id and name a parent has anyway.
  auto r = list(R"({"filter":{"userId":"u1"},"project":{"parent.order":1,"site.theme":1},"withCount":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(r.json().size(), 1u) << r.body;
  // The parsed reply is kept in a local because c refers into it; a reference into the temporary
  // would dangle.
  const json::Value all = r.json();
  const json::Value& c = all[0];
  EXPECT_EQ(Text(c["user"]["id"]), R"("u1")");
  EXPECT_EQ(Text(c["user"]["name"]), R"("name-u1")");
  EXPECT_TRUE(c["user"]["password"].is_null()) << "no reply carries the hash";
  EXPECT_EQ(Text(c["parent"]), R"({"id":"p","name":"name-p","order":7})");
  // No theme T was stored, so its id stands in for the name instead of the theme being dropped.
  EXPECT_EQ(Text(c["site"]["theme"]), R"({"id":"T","name":"T"})") << r.body;
  EXPECT_EQ(r.header("count"), "1");
  // Matches c of u1 and o of u2; p has no owner and stays out.
  auto either = list(R"({"filter":{"userId":{"$in":["u1","u2"]}},"sort":{"id":1}})");
  EXPECT_EQ(either.json().size(), 2u) << either.body;

  // The text has the shape of a date but month 13, so it must be refused rather than matched
  // against nothing.
  auto badTime = list(R"({"filter":{"createTime":{"$gte":"2024-13-01"}}})");
  EXPECT_EQ(badTime.status, 400);
  EXPECT_EQ(badTime.code(), 120050006) << badTime.body;
  EXPECT_EQ(list("{bad").code(), 400);

  auto one = Do("GET", "/catalog/c", "");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.json()["user"]["password"].is_null(), true) << "no reply carries the hash";
  EXPECT_EQ(one.json()["parent"]["id"].get_string().value_or(""), "p");
  // the read of one always names its parent, empty for an unknown id
  EXPECT_EQ(Do("GET", "/catalog/nothing", "").body, R"({"parent":{}})");
}

TEST_P(CatalogHttp, ReadOneAlwaysCarriesItsParent) {
  // before the project's first catalog there is no table to read from
  auto before = Do("GET", "/catalog/nosuch", "");
  EXPECT_EQ(before.status, 200) << before.body;
  EXPECT_EQ(before.body, R"({"parent":{}})");
  AddCatalog("top", "");
  AddCatalog("leaf", "top");
  auto top = Do("GET", "/catalog/top", "");
  ASSERT_EQ(top.status, 200) << top.body;
  EXPECT_EQ(top.json()["id"].get_string().value_or(""), "top");
  // A root answers with an empty object, not null or a missing key, so a client can read parent.id
  // without a check.
  EXPECT_EQ(Text(top.json()["parent"]), "{}") << "a root: " << top.body;
  EXPECT_EQ(Do("GET", "/catalog/leaf", "").json()["parent"]["id"].get_string().value_or(""), "top");
  EXPECT_EQ(Do("GET", "/catalog/nosuch", "").body, R"({"parent":{}})");
}

// A partial update writes 0 and "" as sent; a parent object without an id
// keeps the catalog where it is, an empty name keeps the stored one.
TEST_P(CatalogHttp, PartialUpdatesWriteTheEmptyValuesSent) {
  AddCatalog("top", "");
  // The order starts at 3 so that a 0 that was sent but skipped would be seen.
  AddCatalog("z", "top", "t", 3);
  // Each case gives the body to send, the column to read back and the text expected there. All run
  // on the same row, but each looks at a column the others leave alone.
  struct Case {
    const char* body;
    const char* column;
    const char* want;
  } cases[] = {
      {R"({"order":0})", "order", "0"},
      {R"({"parent":{"id":""}})", "parent", "top"},
      {R"({"name":""})", "name", "name-z"},
      {R"({"type":""})", "type", "t"},
  };
  for (const auto& c : cases) {
    auto r = Do("PATCH", "/catalog/z", u1, c.body);
    ASSERT_EQ(r.status, 200) << c.body << " " << r.body;
    EXPECT_EQ(Column("catalog", "z", c.column), c.want) << c.body;
  }
  // The 0 must also survive the way out: a reply that drops empty values would lack the order.
  EXPECT_EQ(Do("GET", "/catalog/z", "").json()["order"].get_number(), std::optional<double>(0));
}

// First a plain delete, which takes the catalogs and unfiles their contents, then a cascading one
// that is refused, then the same one as root.
TEST_P(CatalogHttp, DeletesTheSubtreeAndWithCascadeItsTablesIfTheCallerMay) {
  // four levels, the top's parent closing a cycle through the lowest
  AddCatalog("A", "D");
  AddCatalog("B", "A");
  AddCatalog("C", "B");
  AddCatalog("D", "C");
  AddCatalog("E", "");
  std::vector<entitys::Dashboard> dash(1);
  dash[0].ID = "d1";
  dash[0].Name = "board";
  // The board lies two levels below A and table T three, so clearing their catalog shows that the
  // whole depth was covered. T2 lies in E, outside the subtree, and must stay as it is.
  dash[0].CatalogID = "C";
  ASSERT_TRUE(reldb::InsertAs(Db(), {}, project, dash));
  std::vector<entitys::Table> tables(2);
  tables[0].ID = "T";
  tables[0].Title = "filed";
  tables[0].CatalogID = "D";
  // Another user's table, which is what gets u1's cascading delete refused below.
  tables[0].CreatorID = "u2";
  tables[1].ID = "T2";
  tables[1].Title = "elsewhere";
  tables[1].CatalogID = "E";
  ASSERT_TRUE(reldb::InsertAs(Db(), {}, project, tables));

  auto plain = Do("DELETE", "/catalog/A", u1);
  ASSERT_EQ(plain.status, 200) << plain.body;
  // The ids are those of deleted tables. Without cascade there are none: T is kept and only loses
  // its catalog.
  EXPECT_EQ(plain.body, R"({"ids":[]})");
  for (const char* id : {"A", "B", "C", "D"}) EXPECT_EQ(Column("catalog", id, "id"), "<none>") << id;
  EXPECT_EQ(Column("dashboard", "d1", "catalog"), "");
  EXPECT_EQ(Column("table", "T", "catalog"), "");
  EXPECT_EQ(Column("table", "T2", "catalog"), "E");

  // a caller who may not delete a table of the subtree deletes nothing
  AddCatalog("F", "");
  AddCatalog("G", "F");
  tables[0].CatalogID = "G";
  // The plain delete emptied T's catalog, so it is filed again under G. Only that column is
  // written; T keeps its creator u2.
  ASSERT_TRUE(reldb::UpdateByIDAs(Db(), {}, project, json::Value("T"), tables[0], reldb::Columns::Only({"catalog"})));
  // T hangs on G, one level below the F being deleted. The permission has to be settled for the
  // whole subtree before the first row goes, or F, G or T would be found changed below.
  auto refused = Do("DELETE", "/catalog/F?cascade=true", u1);
  EXPECT_EQ(refused.status, 401) << refused.body;
  // This code is the bare 401, while a request without a token is answered with 100010002.
  EXPECT_EQ(refused.code(), 401);
  EXPECT_EQ(Column("catalog", "F", "id"), "F");
  EXPECT_EQ(Column("catalog", "G", "id"), "G");
  EXPECT_EQ(Column("table", "T", "catalog"), "G");

  auto cascade = Do("DELETE", "/catalog/F?cascade=true", root);
  ASSERT_EQ(cascade.status, 200) << cascade.body;
  EXPECT_EQ(cascade.body, R"({"ids":["T"]})");
  EXPECT_EQ(Column("table", "T", "id"), "<none>");
  EXPECT_EQ(Column("catalog", "G", "id"), "<none>");
  EXPECT_EQ(Column("table", "T2", "id"), "T2");
}

// The generator ends each test name with its store, such as "sqlite", instead of an index.
INSTANTIATE_TEST_SUITE_P(Dialects, CatalogHttp, ::testing::Values("sqlite", "postgres", "mariadb"),
                         [](const auto& i) { return i.param; });

}  // namespace
