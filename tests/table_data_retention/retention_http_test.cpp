// Device data points, workbook imports and the retention of rows through the
// running server on SQLite, PostgreSQL and MariaDB, with Redis and a broker.

#include <gtest/gtest.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "service/entitys/user.h"
#include "service/reldb/typed.h"
#include "tests/support/core_http.h"
#include "tests/support/eventually.h"

namespace nb::tests {
namespace {

json::Map Obj(const std::string& text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v && v->if_map()) << text;
  return v && v->if_map() ? *v->if_map() : json::Map{};
}
std::string Text(const json::Value& v) { return json::Marshal(v).value_or("?"); }

// A one-sheet workbook of text cells, as its bytes.
std::string Workbook(const std::vector<std::vector<std::string>>& rows, const fs::path& dir) {
  std::string path = (dir / "upload.xlsx").string();
  lxw_workbook* wb = workbook_new(path.c_str());
  lxw_worksheet* ws = workbook_add_worksheet(wb, nullptr);
  for (std::size_t r = 0; r < rows.size(); ++r)
    for (std::size_t c = 0; c < rows[r].size(); ++c)
      worksheet_write_string(ws, static_cast<lxw_row_t>(r), static_cast<lxw_col_t>(c), rows[r][c].c_str(), nullptr);
  EXPECT_EQ(workbook_close(wb), LXW_NO_ERROR);
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

class RetentionHttp : public CoreHttpTest {
 protected:
  void SetUp() override { Start("tret"); }
  void Define(const std::string& body) {
    auto r = Do("POST", "/t/schema", body, rootToken);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  void Seed(const std::string& table, const std::string& doc) {
    auto db = service::reldb::NewDB(rel);
    ASSERT_TRUE(db) << db.error().Error();
    service::reldb::Rows rows{Obj(doc)};
    auto r = db->first->Insert({}, project, table, rows, {});
    db->second();
    ASSERT_TRUE(r) << r.error().Error();
  }
  Reply Import(const std::string& table, const std::string& bytes, const std::string& notSkip,
               const std::string& replaceAll) {
    const std::string b = "nbBoundary7";
    std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"rows.xlsx\"\r\n" +
                       "Content-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n--" + b + "--\r\n";
    return Do("POST", "/t/" + table + "/d/import/excel/" + notSkip + "/x?replaceAll=" + replaceAll, body, rootToken,
              {"Content-Type: multipart/form-data; boundary=" + b});
  }
  // Waits, up to a bound, until the condition holds.
  template <class F>
  bool Eventually(F f) {
    return nb::tests::Eventually(f, std::chrono::seconds(20));
  }
};

TEST_P(RetentionHttp, DataPointsOfADeviceRow) {
  Define(R"({"id":"pump","title":"泵","function":["device"],
            "device":{"settings":{"interval":5,"network":{}},"tags":[{"id":"flow","name":"Flow"},{"id":"temp"}],
                      "commands":[{"name":"stop","type":"write"}]},
            "schema":{"properties":{"name":{"type":"string","title":"名称"}}}})");
  Seed("pump", R"({"id":"p1","name":"one"})");
  auto r = Do("GET", "/t/pump/d/tag/p1", "", rootToken);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("count"), "2");
  EXPECT_EQ(Text(r.json()[0]["timeout"]), "15") << r.body;
  auto none = Do("GET", "/t/pump/d/tag/nosuch", "", rootToken);
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.body, "[]");
  EXPECT_EQ(none.header("count"), "0");
  auto cmds = Do("GET", "/t/pump/d/command/p1", "", rootToken);
  ASSERT_EQ(cmds.status, 200) << cmds.body;
  EXPECT_EQ(Text(cmds.json()[0]["id"]), R"("stop-write")") << cmds.body;
  auto many = Do("POST", "/t/pump/d/tags", R"(["p1","nosuch"])", rootToken);
  ASSERT_EQ(many.status, 200) << many.body;
  EXPECT_EQ(many.json()["p1"].size(), 2u) << many.body;
  EXPECT_EQ(Text(many.json()["nosuch"]), "[]");
  EXPECT_EQ(Do("GET", "/t/pump/d/tag/p1", "", "").status, 401);
}

TEST_P(RetentionHttp, WorkbookImportTwice) {
  Define(R"({"id":"T","title":"T","schema":{"properties":{"code":{"type":"string","title":"编号","unique":true},
            "name":{"type":"string","title":"名称"}}}})");
  std::string bytes = Workbook({{"T rows"}, {"编号", "名称"}, {"c1", "one"}, {"c2", "two"}}, dir);
  auto r = Import("T", bytes, "false", "false");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"failCount":0,"failList":[],"status":"数据导入完成","successCount":2})");
  auto rows = store->Rows("T");
  ASSERT_EQ(rows.size(), 2u);
  for (auto& row : rows)
    EXPECT_EQ(store->Rows("table_record", store->Quote("tableData") + " = " + store->P(1), {row["id"]}).size(), 1u);
  EXPECT_TRUE(logs.WaitFor(2)) << "one operation log per row";
  auto again = Import("T", bytes, "false", "false");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Text(again.json()["failCount"]), "2") << again.body;
  EXPECT_TRUE(again.json()["failList"][0].contains("importStatus")) << again.body;

  // a bad date in the last row of a replace-all changes nothing
  Define(R"({"id":"D","title":"D","schema":{"properties":{"day":{"type":"string","title":"日期","format":"date"}}}})");
  Seed("D", R"({"id":"keep"})");
  auto bad = Import("D", Workbook({{"x"}, {"日期"}, {"2024-03-05"}, {"not a date"}}, dir), "false", "true");
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(bad.code(), 120210005) << bad.body;
  ASSERT_EQ(store->Rows("D").size(), 1u);
  // notSkip: the stored row of the unique value is updated, its id kept
  auto id = store->Rows("T", store->Quote("code") + " = " + store->P(1), {json::Value("c1")})[0]["id"];
  auto up = Import("T", Workbook({{"x"}, {"编号", "名称"}, {"c1", "renamed"}}, dir), "true", "false");
  ASSERT_EQ(up.status, 200) << up.body;
  auto now = store->Rows("T", store->Quote("code") + " = " + store->P(1), {json::Value("c1")});
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(json::ToDisplayString(now[0]["name"]), "renamed");
  EXPECT_EQ(json::ToDisplayString(now[0]["id"]), json::ToDisplayString(id));
}

TEST_P(RetentionHttp, ArchiveSettingsInstantArchiveAndRestore) {
  Define(R"({"id":"T","title":"T","schema":{"properties":{"name":{"type":"string","title":"名称"}}}})");
  auto made = Do("POST", "/tabledataarchive", R"({"name":"a1","table":"T","interval":30,"query":{}})", rootToken);
  ASSERT_EQ(made.status, 200) << made.body;
  std::string id = made.json()["InsertedID"].get_string().value_or("");
  EXPECT_EQ(id.size(), 24u) << made.body;
  auto again = Do("POST", "/tabledataarchive", R"({"name":"a1","table":"T","interval":30,"query":{}})", rootToken);
  EXPECT_EQ(again.status, 400) << again.body;
  EXPECT_EQ(again.code(), 120010003);
  EXPECT_EQ(again.message(), "名称[a1]已被占用");
  EXPECT_EQ(again.json()["name"].get_string().value_or(""), "名称[a1]已被占用") << again.body;
  {
    auto db = service::reldb::NewDB(rel);
    ASSERT_TRUE(db) << db.error().Error();
    std::vector<service::entitys::User> users(1);
    users[0].ID = "plain";
    users[0].Name = "plain";
    users[0].Password = "stored-hash";
    auto r = service::reldb::InsertAs(*db->first, {}, project, users);
    db->second();
    ASSERT_TRUE(r) << r.error().Error();
  }
  auto refused = Do("POST", "/tabledataarchive", R"({"name":"a2"})", Token("plain"));
  EXPECT_EQ(refused.status, 401) << refused.body;
  EXPECT_EQ(refused.message(), "无访问权限");
  auto list = Do("GET", "/tabledataarchive", "", rootToken);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.header("count"), "1");

  Seed("T", R"({"id":"r1","name":"one"})");
  Seed("T", R"({"id":"r2","name":"two"})");
  Seed("table_record", R"({"id":"rec1","tableInfo":"T","tableData":"r1"})");
  auto started = std::chrono::steady_clock::now();
  auto instant = Do("GET", "/tabledataarchive/instantArchive?query=" +
                               Escape(R"({"filter":{"table":"T","id":{"$in":["r1"]}}})"),
                    "", rootToken);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  ASSERT_EQ(instant.status, 200) << instant.body;
  EXPECT_EQ(instant.body, R"("归档工作表记录归档数据指令下发成功")");
  ASSERT_TRUE(Eventually([&] { return store->Rows("T_@archive").size() == 1; }));
  EXPECT_EQ(json::ToDisplayString(store->Rows("T_@archive")[0]["id"]), "r1");
  EXPECT_EQ(store->Rows("table_record_archive").size(), 1u);
  EXPECT_TRUE(Eventually([&] { return store->Rows("T").size() == 1; }));


  auto restored = Do("POST", "/tabledataarchive/restore", R"({"tableId":"T","id":"r1"})", rootToken);
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(restored.body, R"({"status":"OK"})");
  EXPECT_EQ(store->Rows("T").size(), 2u);
  EXPECT_TRUE(store->Rows("T_@archive").empty());
  auto noTable = Do("POST", "/tabledataarchive/restore", R"({"id":"r1"})", rootToken);
  EXPECT_EQ(noTable.code(), 120150001) << noTable.body;
  EXPECT_EQ(Do("DELETE", "/tabledataarchive/" + id, "", rootToken).status, 200);
  EXPECT_EQ(Do("DELETE", "/tabledataarchive/" + id, "", rootToken).code(), 100030002);
}

INSTANTIATE_TEST_SUITE_P(Dialects, RetentionHttp, ::testing::Values("sqlite", "postgres", "mariadb"));

}  // namespace
}  // namespace nb::tests
