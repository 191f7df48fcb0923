// Rows whose fields carry their own meaning, through the running server on
// SQLite, PostgreSQL and MariaDB: creation and change times, time fields in
// a layout of their own, the change notice of a repeated value, and the
// department tables that keep the rows they see.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/core_http.h"

namespace {

namespace json = nb::json;
namespace mqt = nb::service::mq::testing;
using nb::tests::support::Escape;

constexpr const char* kNotice =
    R"({"tableId":"","tableDataId":null,"fields":{},"time":0,"inputMap":null,"custom":{"isCustom":true},)"
    R"("mapping":null,"source":"","onlineType":"","fieldTypes":null})";

std::string Text(const json::Value& v) { return json::Marshal(v).value_or("?"); }

class RowFieldsHttp : public nb::tests::CoreHttpTest {
 protected:
  bool SharesCore() const override { return true; }
  void SetUp() override {
    Start("tfld");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(broker.mq->Consume({}, {"data", project, "#"}, -1, notices.Handler()));
  }
  void Define(const std::string& body) {
    auto r = Do("POST", "/t/schema", body, rootToken);
    ASSERT_EQ(r.status, 200) << body << " " << r.body;
  }
  nb::tests::support::Reply Write(const std::string& method, const std::string& path, const std::string& body) {
    return Do(method, "/t/" + path, body, rootToken);
  }
  nb::tests::support::Reply List(const std::string& table, const std::string& query) {
    return Do("GET", "/t/" + table + "/d?query=" + Escape(query), "", rootToken);
  }
  std::vector<std::string> IdsOf(const nb::tests::support::Reply& r) {
    std::vector<std::string> out;
    json::Value v = r.json();
    if (const json::Array* a = v.if_list())
      for (const auto& row : *a) out.push_back(row["id"].get_string().value_or("?"));
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string Cell(const std::string& table, const std::string& id, const std::string& column) {
    auto rows = store->Rows(table, store->Quote("id") + " = " + store->P(1), {json::Value(id)});
    if (rows.empty()) return "?";
    return json::ToDisplayString(rows[0][column]);
  }
  // The change notices of row id received so far.
  std::size_t Notices(const std::string& table, const std::string& id) {
    std::size_t n = 0;
    for (auto& m : notices.Got())
      if (m.topic == "data/" + project + "/" + table + "/" + id && m.payload == kNotice) ++n;
    return n;
  }
  mqt::Inbox notices;
};

using V = std::vector<std::string>;

TEST_P(RowFieldsHttp, CreationAndChangeTimesAreWrittenByTheRowWrites) {
  Define(R"({"id":"D12","title":"D12","schema":{"properties":{"name":{"type":"string"},
      "created":{"type":"string","title":"建立","dateType":"createTime"},
      "changed":{"type":"string","title":"变更","dateType":"modifyTime"}}}})");
  auto cols = store->Columns("D12");
  EXPECT_TRUE(cols.count("created") && cols.count("changed")) << "the row table names them by their keys";
  EXPECT_FALSE(cols.count("createTime") || cols.count("modifyTime"));

  auto made = Write("POST", "D12/d", R"({"id":"r1","name":"a"})");
  ASSERT_EQ(made.status, 200) << made.body;
  auto got = Write("GET", "D12/d/r1", "");
  ASSERT_EQ(got.status, 200) << got.body;
  std::string created = got.json()["created"].get_string().value_or("");
  EXPECT_GE(created.size(), 19u) << got.body;
  EXPECT_TRUE(got.json()["changed"].is_null() || !got.json().contains("changed")) << got.body;

  auto patched = Write("PATCH", "D12/d/r1", R"({"name":"b"})");
  ASSERT_EQ(patched.status, 200) << patched.body;
  got = Write("GET", "D12/d/r1", "");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.json()["name"].get_string().value_or(""), "b");
  EXPECT_EQ(got.json()["created"].get_string().value_or(""), created) << "a change keeps the creation time";
  EXPECT_GE(got.json()["changed"].get_string().value_or("").size(), 19u) << got.body;
  EXPECT_NE(Cell("D12", "r1", "changed"), "null");

  auto put = Write("PUT", "D12/d/r1", R"({"name":"c"})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_NE(Cell("D12", "r1", "changed"), "null");
}

TEST_P(RowFieldsHttp, CustomLayoutsFilterAndGroupInTheirOwnForm) {
  Define(R"({"id":"ev","title":"ev","schema":{"properties":{"name":{"type":"string"},
      "day":{"type":"string","format":"custom","layout":"2006/01/02"}}}})");
  for (const char* doc : {R"({"id":"e1","name":"a","day":"2024/03/04"})", R"({"id":"e2","name":"b","day":"2024/03/04"})",
                          R"({"id":"e3","name":"c","day":"2024/05/06"})"}) {
    auto r = Write("POST", "ev/d", doc);
    ASSERT_EQ(r.status, 200) << doc << " " << r.body;
  }
  struct Case {
    const char* filter;
    V ids;
  };
  for (const auto& c : {Case{R"({"day":{"$eq":"2024/03/04"}})", V{"e1", "e2"}},
                        Case{R"({"day":{"$gt":"2024/03/04"}})", V{"e3"}},
                        Case{R"({"day":{"$gte":"2024/01/01","$lt":"2024/05/01"}})", V{"e1", "e2"}},
                        Case{R"({"day":"2024/05/06"})", V{"e3"}}}) {
    auto r = List("ev", std::string(R"({"filter":)") + c.filter + "}");
    ASSERT_EQ(r.status, 200) << c.filter << " " << r.body;
    EXPECT_EQ(IdsOf(r), c.ids) << c.filter << " " << r.body << " stored " << Cell("ev", "e1", "day");
  }
  // a text that names no time matches nothing, the same on every store
  for (const char* f : {R"({"day":"not a day"})", R"({"day":{"$eq":"soon"}})", R"({"day":{"$in":["later"]}})"}) {
    auto r = List("ev", std::string(R"({"filter":)") + f + "}");
    ASSERT_EQ(r.status, 200) << f << " " << r.body;
    EXPECT_EQ(r.body, "[]") << f;
  }

  auto g = List("ev", R"({"groupBy":{"d":"$day"},"groupFields":{"n":{"$sum":1}},"sort":{"d":1}})");
  ASSERT_EQ(g.status, 200) << g.body;
  std::vector<std::string> groups;
  json::Value grouped = g.json();
  ASSERT_TRUE(grouped.if_list()) << g.body;
  for (const auto& o : *grouped.if_list()) groups.push_back(Text(o["d"]) + "=" + Text(o["n"]));
  std::sort(groups.begin(), groups.end());
  EXPECT_EQ(groups, (V{R"("2024/03/04"=2)", R"("2024/05/06"=1)"})) << g.body;
}

TEST_P(RowFieldsHttp, TheStoredValueAgainNoticesForNumbersAndTimesOnly) {
  Define(R"({"id":"nt","title":"nt","schema":{"properties":{"name":{"type":"string"},
      "n":{"type":"number","dbType":"Int"},"f":{"type":"number","dbType":"Double"},"ok":{"type":"boolean"},
      "day":{"type":"string","format":"date"}}}})");
  ASSERT_EQ(Write("POST", "nt/d", R"({"id":"r1","name":"a","n":5,"f":2.5,"ok":true,"day":"2024-03-04"})").status,
            200);
  struct Case {
    const char* doc;
    bool notice;
  };
  std::size_t seen = 0;
  for (const auto& c : {Case{R"({"name":"a"})", false}, Case{R"({"ok":true})", false}, Case{R"({"f":2.5})", false},
                        Case{R"({"n":5})", true},
                        Case{R"({"day":"2024-03-04"})", true}, Case{R"({"name":"z"})", true}}) {
    auto r = Write("PATCH", "nt/d/r1", c.doc);
    ASSERT_EQ(r.status, 200) << c.doc << " " << r.body;
    if (c.notice) ++seen;
    // a notice that is due arrives; one that is not would arrive before the
    // next due one, which the count then shows
    if (c.notice) {
      EXPECT_TRUE(mqt::Eventually([&] { return Notices("nt", "r1") >= seen; }, std::chrono::seconds(10))) << c.doc;
    }
  }
  EXPECT_EQ(Notices("nt", "r1"), seen);
}

// "org" keeps the settings of its departments, "bare" has no column for
// them; the rows of "pumps" name departments of both.
TEST_P(RowFieldsHttp, DepartmentTablesKeepTheRowsTheySeeInTheColumnsTheyHave) {
  Define(R"({"id":"org","title":"org","function":["dataAuth"],"schema":{"properties":{"name":{"type":"string"},
      "tableSetting":{"type":"array"},"tableDataSetting":{"type":"array"},
      "users":{"type":"array","relateTo":"User"}}}})");
  Define(R"({"id":"bare","title":"bare","function":["dataAuth"],"schema":{"properties":{"name":{"type":"string"}}}})");
  Define(R"({"id":"pumps","title":"泵","schema":{"properties":{"name":{"type":"string"},
      "org":{"type":"array","relate":{"id":"org"}},"bare":{"type":"array","relate":{"id":"bare"}}}}})");
  ASSERT_EQ(Write("POST", "org/d", R"({"id":"d1","name":"one"})").status, 200);
  ASSERT_EQ(Write("POST", "bare/d", R"({"id":"b1","name":"plain"})").status, 200);

  // a row joins its departments: the one with the column lists it, the
  // one without stays as it is and the write succeeds
  auto p1 = Write("POST", "pumps/d", R"({"id":"p1","name":"P1","org":[{"id":"d1"}],"bare":[{"id":"b1"}]})");
  ASSERT_EQ(p1.status, 200) << p1.body;
  auto settings = json::Parse(Cell("org", "d1", "tableDataSetting"));
  ASSERT_TRUE(settings) << Cell("org", "d1", "tableDataSetting");
  EXPECT_EQ(Text((*settings)[0]["table"]["id"]), R"("pumps")");
  EXPECT_EQ(Text((*settings)[0]["selectRecord"]), R"([{"id":"p1","name":"P1"}])");
  auto p2 = Write("POST", "pumps/d", R"({"id":"p2","name":"P2","bare":[{"id":"b1"}]})");
  ASSERT_EQ(p2.status, 200) << p2.body;
  EXPECT_EQ(Cell("pumps", "p2", "bare"), R"(["b1"])");
  // and leaves one
  auto left = Write("PATCH", "pumps/d/p1", R"({"org":[]})");
  ASSERT_EQ(left.status, 200) << left.body;
  EXPECT_EQ(Cell("org", "d1", "tableDataSetting"), "[]");

  // a department grants a whole table and gets a member: the rows of the
  // table name it, its member is linked
  auto grant = Write("PATCH", "org/d/d1", R"({"tableSetting":[{"id":"pumps"}],"users":[{"id":"u1"}]})");
  ASSERT_EQ(grant.status, 200) << grant.body;
  EXPECT_EQ(Cell("pumps", "p1", "org"), R"(["d1"])");
  EXPECT_EQ(Cell("pumps", "p2", "org"), R"(["d1"])");
  auto links = store->Rows("user_dept", store->Quote("departmentId") + " = " + store->P(1), {json::Value("d1")});
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(json::ToDisplayString(links[0]["userId"]), "u1");
  auto withdraw = Write("PATCH", "org/d/d1", R"({"tableSetting":[]})");
  ASSERT_EQ(withdraw.status, 200) << withdraw.body;
  EXPECT_EQ(Cell("pumps", "p1", "org"), "[]");

  // a replace keeps both directions as well: the row rejoins d1; d1, sent
  // with the whole table and without members, grants it and has none
  ASSERT_EQ(Write("PUT", "pumps/d/p1", R"({"name":"P1","org":[{"id":"d1"}],"bare":[{"id":"b1"}]})").status, 200);
  settings = json::Parse(Cell("org", "d1", "tableDataSetting"));
  ASSERT_TRUE(settings) << Cell("org", "d1", "tableDataSetting");
  EXPECT_EQ(Text((*settings)[0]["selectRecord"]), R"([{"id":"p1","name":"P1"}])");
  auto replaced = Write("PUT", "org/d/d1", R"({"name":"one","tableSetting":[{"id":"pumps"}]})");
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_EQ(Cell("pumps", "p2", "org"), R"(["d1"])");
  EXPECT_TRUE(store->Rows("user_dept", store->Quote("departmentId") + " = " + store->P(1), {json::Value("d1")}).empty());

  // settings sent to a department without their columns grant nothing
  auto bare = Write("PATCH", "bare/d/b1", R"({"name":"still","tableSetting":[{"id":"pumps"}],"users":[{"id":"u1"}]})");
  ASSERT_EQ(bare.status, 200) << bare.body;
  EXPECT_EQ(Cell("bare", "b1", "name"), "still");
  EXPECT_EQ(Cell("pumps", "p1", "bare"), R"(["b1"])");
  EXPECT_TRUE(store->Rows("user_dept", store->Quote("departmentId") + " = " + store->P(1), {json::Value("b1")}).empty());

  // settings that cannot be read refuse the write before anything is stored
  for (const char* doc : {R"({"id":"d2","name":"two","users":"not json"})", R"({"id":"d2","tableSetting":"[oops"})"}) {
    auto bad = Write("POST", "org/d", doc);
    EXPECT_EQ(bad.status, 400) << doc << " " << bad.body;
    EXPECT_EQ(Cell("org", "d2", "id"), "?") << doc;
  }
  auto badPatch = Write("PATCH", "org/d/d1", R"({"name":"renamed","users":"not json"})");
  EXPECT_EQ(badPatch.status, 400) << badPatch.body;
  EXPECT_EQ(Cell("org", "d1", "name"), "one");

  // the delete of the table the departments name passes the one without
  // the columns
  ASSERT_EQ(Write("PATCH", "org/d/d1", R"({"tableSetting":[{"id":"pumps"},{"id":"other"}]})").status, 200);
  auto del = Do("DELETE", "/t/schema/pumps", "", rootToken);
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(Cell("org", "d1", "tableSetting"), R"([{"id":"other"}])");
}

INSTANTIATE_TEST_SUITE_P(Dialects, RowFieldsHttp, ::testing::Values("sqlite", "postgres", "mariadb"));

}  // namespace
