// Device data points, workbook imports and the retention of rows through the
// running server on SQLite, PostgreSQL and MariaDB, with Redis and a broker.

#include <gtest/gtest.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "service/entitys/user.h"
#include "service/reldb/typed.h"
#include "tests/support/core_http.h"
#include "tests/support/workbook.h"
#include "tests/support/eventually.h"

namespace nb::tests {
namespace {

// Gives the JSON text of a value, so an expectation compares type as well as content: the string
// stop-write reads with its quotes, the number 15 without. A value that cannot be marshalled gives
// "?", which no expectation here accepts.
std::string Text(const json::Value& v) { return json::Marshal(v).value_or("?"); }

class RetentionHttp : public CoreHttpTest {
 protected:
  bool SharesCore() const override { return true; }
  void SetUp() override { Start("tret"); }
  // Creates a table definition as root. The ASSERT only leaves this helper: a refused definition
  // marks the test as failed, but the test body goes on to its next line.
  void Define(const std::string& body) {
    auto r = Do("POST", "/t/schema", body, rootToken);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Inserts one row through the database client, past the server's own create route. Whatever
  // belongs beside the row must be seeded as well, as the archive test does with the asset record
  // rec1.
  void Seed(const std::string& table, const std::string& doc) {
    service::reldb::Rows rows{Obj(doc)};
    auto r = Db().Insert({}, project, table, rows, {});
    ASSERT_TRUE(r) << r.error().Error();
  }
  // Uploads a workbook as root. Both switches are passed as the text "true" or "false": notSkip is
  // a segment of the path, replaceAll a query parameter.
  Reply Import(const std::string& table, const std::string& bytes, const std::string& notSkip,
               const std::string& replaceAll) {
    const std::string b = "nbBoundary7";
    // A multipart body needs CRLF line ends, an empty line between the part's headers and its
    // bytes, and two more dashes after the last boundary. The boundary must not occur in the
    // workbook's bytes, or the part would end early.
    std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"rows.xlsx\"\r\n" +
                       "Content-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n--" + b + "--\r\n";
    return Do("POST", "/t/" + table + "/d/import/excel/" + notSkip + "/x?replaceAll=" + replaceAll, body, rootToken,
              {"Content-Type: multipart/form-data; boundary=" + b});
  }
  // A user who is neither root nor an administrator.
  void PlainUser(const std::string& id) {
    // InsertAs takes a list, so the one user travels in a vector of one element. Id and name are
    // the same, which lets the tests refer to him by one word.
    std::vector<service::entitys::User> users(1);
    users[0].ID = id;
    users[0].Name = id;
    users[0].Password = "stored-hash";
    auto r = service::reldb::InsertAs(Db(), {}, project, users);
    ASSERT_TRUE(r) << r.error().Error();
  }
};

// Row p1 is seeded with a name only, so the two points and the command it answers with come from
// the table's definition.
TEST_P(RetentionHttp, DataPointsOfADeviceRow) {
  Define(R"({"id":"pump","title":"泵","function":["device"],
            "device":{"settings":{"interval":5,"network":{}},"tags":[{"id":"flow","name":"Flow"},{"id":"temp"}],
                      "commands":[{"name":"stop","type":"write"}]},
            "schema":{"properties":{"name":{"type":"string","title":"名称"}}}})");
  Seed("pump", R"({"id":"p1","name":"one"})");
  auto r = Do("GET", "/t/pump/d/tag/p1", "", rootToken);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("count"), "2");
  // The definition gives an interval of 5 and no timeout for the point; the expected 15 is three
  // times that interval.
  EXPECT_EQ(Text(r.json()[0]["timeout"]), "15") << r.body;
  // A row that does not exist is no error on this route: it answers 200 with an empty list, and
  // the count header still says 0.
  auto none = Do("GET", "/t/pump/d/tag/nosuch", "", rootToken);
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.body, "[]");
  EXPECT_EQ(none.header("count"), "0");
  auto cmds = Do("GET", "/t/pump/d/command/p1", "", rootToken);
  ASSERT_EQ(cmds.status, 200) << cmds.body;
  // The command is defined without an id. The answer makes one from its name and type: "stop" and
  // "write" give "stop-write".
  EXPECT_EQ(Text(cmds.json()[0]["id"]), R"("stop-write")") << cmds.body;
  // The request for many rows answers an object keyed by row id. An id without a row keeps its key
  // with an empty list, so a caller finds an entry for what he asked.
  auto many = Do("POST", "/t/pump/d/tags", R"(["p1","nosuch"])", rootToken);
  ASSERT_EQ(many.status, 200) << many.body;
  EXPECT_EQ(many.json()["p1"].size(), 2u) << many.body;
  EXPECT_EQ(Text(many.json()["nosuch"]), "[]");
  // An empty token stands for a caller who is not logged in.
  EXPECT_EQ(Do("GET", "/t/pump/d/tag/p1", "", "").status, 401);
}

// The steps build on each other: the first import leaves rows c1 and c2 in T, the repeat collides
// with them, and the update at the end needs c1 still in place.
TEST_P(RetentionHttp, WorkbookImportTwice) {
  Define(R"({"id":"T","title":"T","schema":{"properties":{"code":{"type":"string","title":"编号","unique":true},
            "name":{"type":"string","title":"名称"}}}})");
  // The first sheet row is a heading, the second holds the titles that match the properties'
  // titles, and the data start in the third. Two data rows therefore give a successCount of 2.
  std::string bytes = Workbook({{"T rows"}, {"编号", "名称"}, {"c1", "one"}, {"c2", "two"}}, dir / "upload.xlsx");
  auto r = Import("T", bytes, "false", "false");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"failCount":0,"failList":[],"status":"数据导入完成","successCount":2})");
  auto rows = store->Rows("T");
  ASSERT_EQ(rows.size(), 2u);
  // Each imported row must have exactly one asset record pointing at it. Quote and P supply the
  // dialect's own quoting and placeholder, so the same condition runs on all three databases.
  for (auto& row : rows)
    EXPECT_EQ(store->Rows("table_record", store->Quote("tableData") + " = " + store->P(1), {row["id"]}).size(), 1u);
  // The logs are waited for, since they need not have arrived when the import answers.
  EXPECT_TRUE(logs.WaitFor(2)) << "one operation log per row";
  // The same codes meet the unique property, and notSkip is false, so both rows fail. The request
  // itself still answers 200; the failures are told by failCount and by the entries of failList.
  auto again = Import("T", bytes, "false", "false");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Text(again.json()["failCount"]), "2") << again.body;
  EXPECT_TRUE(again.json()["failList"][0].contains("importStatus")) << again.body;

  // a bad date in the last row of a replace-all changes nothing
  Define(R"({"id":"D","title":"D","schema":{"properties":{"day":{"type":"string","title":"日期","format":"date"}}}})");
  Seed("D", R"({"id":"keep"})");
  // A good date stands before the bad one, so the refusal has to cover the whole workbook: a good
  // row stored beside "keep" would make two rows instead of one.
  auto bad = Import("D", Workbook({{"x"}, {"日期"}, {"2024-03-05"}, {"not a date"}}, dir / "upload.xlsx"), "false", "true");
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(bad.code(), 120210005) << bad.body;
  ASSERT_EQ(store->Rows("D").size(), 1u);
  // notSkip: the stored row of the unique value is updated, its id kept
  auto id = store->Rows("T", store->Quote("code") + " = " + store->P(1), {json::Value("c1")})[0]["id"];
  auto up = Import("T", Workbook({{"x"}, {"编号", "名称"}, {"c1", "renamed"}}, dir / "upload.xlsx"), "true", "false");
  ASSERT_EQ(up.status, 200) << up.body;
  auto now = store->Rows("T", store->Quote("code") + " = " + store->P(1), {json::Value("c1")});
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(json::ToDisplayString(now[0]["name"]), "renamed");
  EXPECT_EQ(json::ToDisplayString(now[0]["id"]), json::ToDisplayString(id));
}

// Settings come first: create, name conflict, refused caller, list. The second half runs an
// archive by hand and takes the row back; it goes by the filter in its query and not by the
// setting a1.
TEST_P(RetentionHttp, ArchiveSettingsInstantArchiveAndRestore) {
  Define(R"({"id":"T","title":"T","schema":{"properties":{"name":{"type":"string","title":"名称"}}}})");
  auto made = Do("POST", "/tabledataarchive", R"({"name":"a1","table":"T","interval":30,"query":{}})", rootToken);
  ASSERT_EQ(made.status, 200) << made.body;
  std::string id = made.json()["InsertedID"].get_string().value_or("");
  // No id was sent, so the server makes one of 24 characters; the deletes at the end use it.
  EXPECT_EQ(id.size(), 24u) << made.body;
  // A name already in use is refused with the message given twice: as the general message and
  // under the key of the offending field, "name".
  auto again = Do("POST", "/tabledataarchive", R"({"name":"a1","table":"T","interval":30,"query":{}})", rootToken);
  EXPECT_EQ(again.status, 400) << again.body;
  EXPECT_EQ(again.code(), 120010003);
  EXPECT_EQ(again.message(), "名称[a1]已被占用");
  EXPECT_EQ(again.json()["name"].get_string().value_or(""), "名称[a1]已被占用") << again.body;
  PlainUser("plain");
  auto refused = Do("POST", "/tabledataarchive", R"({"name":"a2"})", Token("plain"));
  EXPECT_EQ(refused.status, 401) << refused.body;
  EXPECT_EQ(refused.message(), "无访问权限");
  auto list = Do("GET", "/tabledataarchive", "", rootToken);
  ASSERT_EQ(list.status, 200) << list.body;
  // One setting is left, so neither the repeated name nor the plain user's attempt stored
  // anything.
  EXPECT_EQ(list.header("count"), "1");

  Seed("T", R"({"id":"r1","name":"one"})");
  Seed("T", R"({"id":"r2","name":"two"})");
  // The record is tied to r1 by tableInfo and tableData. Row r2 gets none, which is why the
  // archive of records holds one entry later on.
  Seed("table_record", R"({"id":"rec1","tableInfo":"T","tableData":"r1"})");
  auto started = std::chrono::steady_clock::now();
  // The filter's "table" key names the work table and the other keys choose its rows, here r1
  // alone. The JSON has to be escaped to travel in the query string.
  auto instant = Do("GET", "/tabledataarchive/instantArchive?query=" +
                               Escape(R"({"filter":{"table":"T","id":{"$in":["r1"]}}})"),
                    "", rootToken);
  // The request is expected to take at least three seconds. The steady clock is used because a
  // change of the system time cannot shorten or lengthen what it measures.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  ASSERT_EQ(instant.status, 200) << instant.body;
  EXPECT_EQ(instant.body, R"("归档工作表记录归档数据指令下发成功")");
  // The answer only says that the order was sent, so the archive table is polled. The ASSERT
  // matters: the next line reads the first row and needs one to be there.
  ASSERT_TRUE(Eventually([&] { return store->Rows("T_@archive").size() == 1; }));
  EXPECT_EQ(json::ToDisplayString(store->Rows("T_@archive")[0]["id"]), "r1");
  EXPECT_EQ(store->Rows("table_record_archive").size(), 1u);
  // The live table is polled on its own, as the archived copy may be visible before the original
  // row is gone.
  EXPECT_TRUE(Eventually([&] { return store->Rows("T").size() == 1; }));


  auto restored = Do("POST", "/tabledataarchive/restore", R"({"tableId":"T","id":"r1"})", rootToken);
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(restored.body, R"({"status":"OK"})");
  // A restore needs no polling: the row is expected in the live table, and gone from the archive,
  // as soon as the answer is there.
  EXPECT_EQ(store->Rows("T").size(), 2u);
  EXPECT_TRUE(store->Rows("T_@archive").empty());
  auto noTable = Do("POST", "/tabledataarchive/restore", R"({"id":"r1"})", rootToken);
  EXPECT_EQ(noTable.code(), 120150001) << noTable.body;
  EXPECT_EQ(Do("DELETE", "/tabledataarchive/" + id, "", rootToken).status, 200);
  // Deleting the same id again answers the code for a missing resource, so the first delete really
  // removed the setting.
  EXPECT_EQ(Do("DELETE", "/tabledataarchive/" + id, "", rootToken).code(), 100030002);
}

TEST_P(RetentionHttp, SettingsOfAProjectThatHasNoneYet) {
  // Archive and clean settings keep the same contract, so one body checks both routes. Note the
  // difference: reading an unknown id answers 200 with an empty object, while changing or deleting
  // it is an error.
  for (const std::string route : {"/tabledataarchive", "/tabledataclean"}) {
    auto none = Do("GET", route + "/s1", "", rootToken);
    ASSERT_EQ(none.status, 200) << route << " " << none.body;
    EXPECT_EQ(none.body, "{}");
    // a change or delete of a setting that does not exist is not found
    for (const char* method : {"PATCH", "DELETE"}) {
      auto gone = Do(method, route + "/s0", R"({"interval":2})", rootToken);
      EXPECT_EQ(gone.status, 400) << method << " " << route << " " << gone.body;
      EXPECT_EQ(gone.code(), 100030002) << gone.body;
      EXPECT_EQ(gone.message(), "资源不存在") << gone.body;
    }

    // the first replace makes the setting under its id
    auto put = Do("PUT", route + "/s1", R"({"name":"first","table":"T","interval":3})", rootToken);
    ASSERT_EQ(put.status, 200) << route << " " << put.body;
    EXPECT_EQ(put.body, R"({"status":"OK"})");
    auto got = Do("GET", route + "/s1", "", rootToken);
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.json()["name"].get_string().value_or(""), "first") << got.body;
    EXPECT_EQ(Text(got.json()["interval"]), "3") << got.body;
    auto list = Do("GET", route, "", rootToken);
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(list.header("count"), "1");
    // The PATCH sends the interval alone, and the read after it must show 4 in place of 3.
    EXPECT_EQ(Do("PATCH", route + "/s1", R"({"interval":4})", rootToken).status, 200);
    EXPECT_EQ(Text(Do("GET", route + "/s1", "", rootToken).json()["interval"]), "4");
    EXPECT_EQ(Do("DELETE", route + "/s1", "", rootToken).status, 200);
    EXPECT_EQ(Do("GET", route + "/s1", "", rootToken).body, "{}");
  }
}

// Rows older than a day move with their asset records and come back.
TEST_P(RetentionHttp, ArchiveRestoreArchiveKeepsRowsAndRecordsTogether) {
  Define(R"({"id":"T","title":"T","function":["extra"],"extra":{},
            "schema":{"properties":{"name":{"type":"string","title":"名称"}}}})");
  // This fragment is spliced into the documents of r1 and r2. Row r3 goes without it and so falls
  // outside the filter on the creation time used below.
  const char* old = R"("createTime_default":"2020-01-02T03:04:05+08:00")";
  for (const std::string& doc : {std::string(R"({"id":"r1","name":"one",)") + old + R"(,"_settings":{"extra":{"k":1}}})",
                                std::string(R"({"id":"r2","name":"two",)") + old + R"(,"_settings":{"extra":{"k":2}}})",
                                std::string(R"({"id":"r3","name":"new","_settings":{"extra":{"k":3}}})")}) {
    // The rows go through the server and not through Seed, because its create route also makes the
    // asset record of each row and puts the "_settings" features into it.
    auto r = Do("POST", "/t/T/d", doc, rootToken);
    ASSERT_EQ(r.status, 200) << doc << " " << r.body;
  }
  // One column of a table, sorted, so that comparisons do not depend on the order in which a
  // database returns its rows.
  auto ids = [&](const std::string& table, const char* column) {
    std::vector<std::string> out;
    for (auto& row : store->Rows(table)) out.push_back(json::ToDisplayString(row[column]));
    std::sort(out.begin(), out.end());
    return out;
  };
  auto recordIDs = [&](const std::string& table) {
    std::map<std::string, std::string> out;  // row id -> record id
    for (auto& row : store->Rows(table)) out[json::ToDisplayString(row["tableData"])] = json::ToDisplayString(row["id"]);
    return out;
  };
  using V = std::vector<std::string>;
  // The record ids are noted before anything moves. Every later check compares with them, which
  // shows that records are moved and not made anew.
  auto before = recordIDs("table_record");
  ASSERT_EQ(before.size(), 3u);

  auto archive = [&](const std::string& filter) {
    auto r = Do("GET", "/tabledataarchive/instantArchive?query=" + Escape(R"({"filter":)" + filter + "}"), "",
                rootToken);
    ASSERT_EQ(r.status, 200) << r.body;
  };
  // after the archive: r1 and r2 in the archive with the records they had
  auto archived = [&] {
    EXPECT_EQ(ids("T", "id"), V{"r3"});
    EXPECT_EQ(ids("T_@archive", "id"), (V{"r1", "r2"}));
    auto live = recordIDs("table_record"), kept = recordIDs("table_record_archive");
    EXPECT_EQ(live, (std::map<std::string, std::string>{{"r3", before["r3"]}}));
    EXPECT_EQ(kept, (std::map<std::string, std::string>{{"r1", before["r1"]}, {"r2", before["r2"]}}));
    auto r1 = store->Rows("table_record_archive", store->Quote("tableData") + " = " + store->P(1), {json::Value("r1")});
    ASSERT_EQ(r1.size(), 1u);
    EXPECT_EQ(json::ToDisplayString(r1[0]["extra"]), R"({"k":1})");
  };
  // The limit of 2021 lies after the 2020 creation time of r1 and r2, so these two match and r3
  // stays.
  archive(R"({"table":"T","createTime_default":{"$lt":"2021-01-01 00:00:00"}})");
  ASSERT_TRUE(Eventually([&] { return store->Rows("T").size() == 1; })) << "the run moves the old rows";
  archived();

  auto restored = Do("POST", "/tabledataarchive/restore", R"({"tableId":"T","id":"r1"})", rootToken);
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(ids("T", "id"), (V{"r1", "r3"}));
  EXPECT_EQ(ids("T_@archive", "id"), V{"r2"});
  // Only the record of the restored row moves back, under its old id; that of r2 stays in the
  // archive.
  EXPECT_EQ(recordIDs("table_record"),
            (std::map<std::string, std::string>{{"r1", before["r1"]}, {"r3", before["r3"]}}));
  EXPECT_EQ(recordIDs("table_record_archive"), (std::map<std::string, std::string>{{"r2", before["r2"]}}));
  EXPECT_EQ(json::ToDisplayString(store->Rows("T", store->Quote("id") + " = " + store->P(1), {json::Value("r1")})[0]["name"]),
            "one");
  // the row is no longer archived: a second restore changes nothing
  auto twice = Do("POST", "/tabledataarchive/restore", R"({"tableId":"T","id":"r1"})", rootToken);
  EXPECT_EQ(twice.status, 400) << twice.body;
  EXPECT_EQ(ids("T", "id"), (V{"r1", "r3"}));
  EXPECT_EQ(recordIDs("table_record").size(), 2u);

  // the restored row counts its age from the archiving; it goes again by id
  archive(R"({"table":"T","id":"r1"})");
  ASSERT_TRUE(Eventually([&] { return store->Rows("T").size() == 1; }));
  archived();
}

// A caller who may edit only his own rows archives, restores and cleans
// only those, whatever his filter names.
TEST_P(RetentionHttp, ANarrowedCallerMovesOnlyHisOwnRows) {
  // The edit permission is limited to "self", and ownership is read from the creator property,
  // which relates to a user.
  Define(R"({"id":"own","title":"own","permission":{"edit":{"permissionLimit":["self"]}},)"
         R"("schema":{"properties":{"name":{"type":"string","title":"名称"},)"
         R"("creator":{"type":"object","title":"创建人","relateTo":"User"}}}})");
  PlainUser("u2");
  // Seed writes the creator as given, so two rows belong to u2 and one to root without any of them
  // logging in to create it.
  for (const char* row : {R"({"id":"m1","creator":"u2"})", R"({"id":"m2","creator":"u2"})",
                          R"({"id":"o1","creator":"root"})"})
    Seed("own", row);
  auto ids = [&](const std::string& table) {
    std::vector<std::string> out;
    for (auto& row : store->Rows(table)) out.push_back(json::ToDisplayString(row["id"]));
    std::sort(out.begin(), out.end());
    return out;
  };
  using V = std::vector<std::string>;
  const std::string u2 = Token("u2");
  // The filter names the table and no rows. Root would move all three with it; for u2 only m1 and
  // m2 may arrive in the archive.
  auto run = Do("GET", "/tabledataarchive/instantArchive?query=" + Escape(R"({"filter":{"table":"own"}})"), "", u2);
  ASSERT_EQ(run.status, 200) << run.body;
  ASSERT_TRUE(Eventually([&] { return ids("own_@archive").size() == 2; }));
  EXPECT_EQ(ids("own_@archive"), (V{"m1", "m2"}));
  EXPECT_EQ(ids("own"), V{"o1"});

  // Root archives his own row too, so the archive now holds rows of both owners for the restore
  // and clean checks that follow.
  auto rootRun = Do("GET", "/tabledataarchive/instantArchive?query=" + Escape(R"({"filter":{"table":"own","id":"o1"}})"),
                    "", rootToken);
  ASSERT_EQ(rootRun.status, 200) << rootRun.body;
  ASSERT_TRUE(Eventually([&] { return ids("own").empty(); }));
  auto refused = Do("POST", "/tabledataarchive/restore", R"({"tableId":"own","id":"o1"})", u2);
  EXPECT_EQ(refused.status, 401) << refused.body;
  EXPECT_EQ(refused.message(), "无访问权限");
  EXPECT_EQ(ids("own_@archive"), (V{"m1", "m2", "o1"}));
  auto mine = Do("POST", "/tabledataarchive/restore", R"({"tableId":"own","id":"m1"})", u2);
  ASSERT_EQ(mine.status, 200) << mine.body;
  EXPECT_EQ(ids("own"), V{"m1"});

  // the clean of archived rows leaves root's
  auto clean = Do("GET", "/tabledataclean/instantDelete?query=" + Escape(R"({"filter":{"table":"own","hasArchive":true}})"),
                  "", u2);
  ASSERT_EQ(clean.status, 200) << clean.body;
  // By now m1 is live again and m2 still archived. The clean with hasArchive has to take both, so
  // the condition waits for the live table to be empty and for a single row in the archive.
  ASSERT_TRUE(Eventually([&] { return ids("own").empty() && ids("own_@archive").size() == 1; }));
  EXPECT_EQ(ids("own_@archive"), V{"o1"});
}

// Every test above runs once for each of the three dialects.
INSTANTIATE_TEST_SUITE_P(Dialects, RetentionHttp, ::testing::Values("sqlite", "postgres", "mariadb"));

}  // namespace
}  // namespace nb::tests
