// The asset records through the running server: the built `core` on
// SQLite, PostgreSQL and MariaDB, reached with a real HTTP client; what it
// stored read back with plain SQL, its scheduler reloads received on the
// broker.

#include <gtest/gtest.h>
#include <xlsxwriter.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service/entitys/table.h"
#include "service/entitys/user.h"
#include "service/reldb/client.h"
#include "service/reldb/typed.h"
#include "tests/support/core_http.h"
#include "tests/support/eventually.h"

namespace {

namespace json = nb::json;
namespace reldb = nb::service::reldb;
namespace entitys = nb::service::entitys;
namespace mqt = nb::service::mq::testing;

// Gives the JSON text of a value for comparison, or "?" when it cannot be marshalled. Strings keep
// their quotes, so the text "5" and the number 5 differ.
std::string Text(const json::Value& v) { return json::MarshalValue(v).value_or("?"); }

// Tests write through the HTTP routes and check with plain SQL through store, so a wrong answer
// and a wrong row are caught separately. Create, Root and Stored are the short forms of those two
// roads.
class RecordsHttp : public nb::tests::CoreHttpTest {
 protected:
  // A fatal failure inside Start only returns from Start, so it is asked for here; without the
  // check the next line would use a broker that may not be there.
  void SetUp() override {
    Start("trec");
    if (HasFatalFailure()) return;
    // The subscription is in place before a test makes its first write, so no reload it causes can
    // be missed. The project in the topic keeps out messages for other projects.
    ASSERT_TRUE(broker.mq->Consume({}, {"cronTask", project, "all"}, -1, reloads.Handler()));
  }

  // Posts a table definition as root; the body is printed on failure because the tests define
  // tables from text.
  void Define(const std::string& body) {
    auto r = Do("POST", "/t/schema", body, rootToken);
    ASSERT_EQ(r.status, 200) << body << " " << r.body;
  }
  // The device table T (its own points, one scheduled computed point) with
  // rows R1 and R2.
  void DeviceTable() {
    Define(R"({"id":"T","title":"T","function":["device","computed","warning"],
        "device":{"tags":[{"id":"p","name":"P"}]},
        "computed":{"tags":[{"id":"c0","name":"C0","startTime":{"hms":"01:00:00"}}]},
        "schema":{"properties":{"name":{"type":"string"}}}})");
    // The rows are made through the server, and each is named after its id. The warning-rule test
    // relies on that: R2 is listed there under the name R2.
    for (const char* id : {"R1", "R2"}) {
      auto r = Do("POST", "/t/T/d", std::string(R"({"id":")") + id + R"(","name":")" + id + "\"}", rootToken);
      ASSERT_EQ(r.status, 200) << r.body;
    }
    // the rows' own records are gone: the tests give them theirs
    ASSERT_TRUE(store->Exec("DELETE FROM " + store->Table("table_record")));
  }
  nb::tests::support::Reply Root(const std::string& method, const std::string& path, const std::string& body = "") {
    return Do(method, "/t/record" + path, body, rootToken);
  }
  // Posts a record as root and returns its id. It uses EXPECT because a fatal assertion cannot
  // stand in a function that returns a value; after a failure the id may be empty and the test
  // goes on.
  std::string Create(const std::string& body) {
    auto r = Root("POST", "", body);
    EXPECT_EQ(r.status, 200) << body << " " << r.body;
    return r.json()["InsertedID"].get_string().value_or("");
  }
  std::vector<json::Map> Records() { return store->Rows("table_record"); }
  // Reads one column of a record from the database itself, past the server's decoding and masking.
  // "?" means that no record has this id, which tests use to show that none was written.
  std::string Stored(const std::string& id, const std::string& column) {
    auto rows = store->Rows("table_record", store->Quote("id") + " = " + store->P(1), {json::Value(id)});
    if (rows.empty()) return "?";
    return json::ToDisplayString(rows[0][column]);
  }
  // Stores a user narrowed to certain rows. The setting is JSON text that pairs a table with the
  // rows selected for him; the tests pass R1 of T.
  void AddUser(const std::string& id, const std::string& tableDataSetting) {
    std::vector<entitys::User> u(1);
    u[0].ID = id;
    u[0].Name = id;
    u[0].OnlyNode = true;
    u[0].TableDataSetting = tableDataSetting;
    ASSERT_TRUE(reldb::InsertAs(Db(), {}, project, u));
  }

  // A workbook of named sheets of text cells, sent as the property update
  // of T with the form values given (no "prop": none sent).
  using Sheets = std::vector<std::pair<std::string, std::vector<std::vector<std::string>>>>;
  nb::tests::support::Reply UpdateProps(const Sheets& sheets, const std::vector<std::pair<std::string, std::string>>& form,
                                        const std::string& token) {
    auto path = dir / "props.xlsx";
    // The library writes the file when the workbook is closed, so the file may be read back only
    // after workbook_close has reported success. Closing also frees the workbook and its sheets.
    lxw_workbook* wb = workbook_new(path.c_str());
    for (const auto& [name, rows] : sheets) {
      lxw_worksheet* ws = workbook_add_worksheet(wb, name.c_str());
      for (std::size_t r = 0; r < rows.size(); ++r)
        for (std::size_t c = 0; c < rows[r].size(); ++c)
          worksheet_write_string(ws, static_cast<lxw_row_t>(r), static_cast<lxw_col_t>(c), rows[r][c].c_str(), nullptr);
    }
    EXPECT_EQ(workbook_close(wb), LXW_NO_ERROR);
    // Binary mode keeps the bytes of the workbook as they are, without any translation of line
    // ends.
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    const std::string b = "nbBoundary9";
    std::string body;
    // Each form value is a part of its own, and all of them come before the file. With an empty
    // form the body holds the file alone.
    for (const auto& [k, v] : form)
      body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
    // The client's file name carries directory steps on purpose: a test that counts the stored
    // uploads also covers a name that is not a plain one.
    body += "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"../../up.xlsx\"\r\n" +
            "Content-Type: application/octet-stream\r\n\r\n" + bytes.str() + "\r\n--" + b + "--\r\n";
    // The table id in the path decodes to "T" with a space on either side, and the tests expect it
    // to be taken as T.
    return Do("POST", "/t/record/update/excel/prop/%20T%20", body, token,
              {"Content-Type: multipart/form-data; boundary=" + b});
  }
  // Counts what is left in the directory of stored uploads. A directory that was never made counts
  // as 0, which has to be asked first, since iterating over a missing one would throw.
  std::size_t Uploads() {
    std::error_code ec;
    auto d = dir / "fileServer" / "excel";
    if (!std::filesystem::exists(d, ec)) return 0;
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(d), {}));
  }

  // Collects the scheduler reloads of this project. DeviceTable and the first record of a row are
  // expected to add nothing, so the tests count from zero.
  mqt::Inbox reloads;
};

// A row has at most one record. A create for a row that already has one therefore works as a merge
// and answers the id of the existing record.
TEST_P(RecordsHttp, CreateInsertsTheRowsRecordAndMergesIntoItAfterwards) {
  DeviceTable();
  std::string first = Create(R"({"tableInfo":"T","tableData":"R1","device":{"driver":"d","tags":[]}})");
  // Without an id in the body the server makes one of 24 lower-case hexadecimal digits.
  ASSERT_EQ(first.size(), 24u) << first;
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
  // a second create for the row changes its record, whatever id it sends
  EXPECT_EQ(Create(R"({"id":"x","tableInfo":"T","tableData":"R1","device.driver":"e"})"), first);
  // The dotted key "device.driver" reaches into the feature: the driver turns from "d" to "e",
  // while the empty tags list of the first create stays. Sending a whole "device" object would not
  // show this.
  auto got = Root("GET", "/" + first);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.json()["device"]["driver"].get_string().value_or(""), "e") << got.body;
  EXPECT_EQ(Text(got.json()["device"]["tags"]), "[]") << got.body;
  EXPECT_EQ(got.json()["tableData"]["id"].get_string().value_or(""), "R1") << "the row is embedded";
  EXPECT_EQ(got.json()["tableInfo"]["id"].get_string().value_or(""), "T") << "the definition is embedded";
  EXPECT_EQ(Records().size(), 1u);
  // an object names its id; a given text id is the record's id
  EXPECT_EQ(Create(R"({"id":"own","tableInfo":{"id":"T","title":"T"},"tableData":"R2"})"), "own");
  // The table was sent as an object, but the column holds its plain id; the embedding seen above
  // happens on reading.
  EXPECT_EQ(Stored("own", "tableInfo"), "T");
}

// The two records are the state that every refused request is measured against at the end; r2
// carries a warning so that a change to it would show.
TEST_P(RecordsHttp, RefusedWritesAnswerTheirCodesAndWriteNothing) {
  DeviceTable();
  std::string r1 = Create(R"({"tableInfo":"T","tableData":"R1"})");
  std::string r2 = Create(R"({"tableInfo":"T","tableData":"R2","warning":{"a":1}})");
  // One request and what it must answer. The status alone is not enough, as many refusals share
  // 400; the code tells which rule refused.
  struct Case {
    std::string method, path, body, token;
    long status;
    std::int64_t code;
  };
  // The empty token of a caller who is not logged in.
  const std::string none;
  // Some cases differ by little. A missing tableInfo and one sent as null have different codes.
  // Moving r2 to R1 is refused because r1 already belongs to that row. The broken body without a
  // token answers 401 and not the parse error, so the caller is checked before the body.
  const std::vector<Case> cases{
      {"POST", "", R"({"tableData":"R1"})", rootToken, 400, 120220001},
      {"POST", "", R"({"tableInfo":"T"})", rootToken, 400, 120220002},
      {"POST", "", R"({"tableInfo":null,"tableData":"R1"})", rootToken, 400, 120220016},
      {"PUT", "/" + r2, R"({"tableInfo":"T","tableData":"R1","warning":{"b":2}})", rootToken, 400, 120220031},
      {"PATCH", "/" + r2, R"({"tableInfo":"T","tableData":" "})", rootToken, 400, 120220017},
      {"PATCH", "/nosuch", R"({"warning":{"b":2}})", rootToken, 400, 100030002},
      {"DELETE", "/nosuch", "", rootToken, 400, 100030002},
      {"PATCH", "/" + r2, R"({"warning":{"b":2}})", none, 401, 100010002},
      {"PATCH", "/" + r2, R"({"warning":)", rootToken, 400, 100020001},
      {"POST", "", R"({"tableInfo":)", none, 401, 100010002},
      {"DELETE", "/" + r2, "", none, 401, 100010002},
  };
  for (const auto& k : cases) {
    auto r = Do(k.method, "/t/record" + k.path, k.body, k.token);
    EXPECT_EQ(r.status, k.status) << k.method << " " << k.path << " " << k.body << " " << r.body;
    EXPECT_EQ(r.code(), k.code) << k.method << " " << k.path << " " << k.body << " " << r.body;
  }
  // No case added or removed a record, and r2 still has its warning and its row although several
  // cases aimed at both.
  EXPECT_EQ(Records().size(), 2u);
  EXPECT_EQ(Stored(r2, "warning"), R"({"a":1})");
  EXPECT_EQ(Stored(r2, "tableData"), "R2");
  EXPECT_NE(r1, r2);
}

TEST_P(RecordsHttp, ReadsDecodeFeaturesAndCarryTheCallersFocus) {
  DeviceTable();
  std::string id = Create(R"({"tableInfo":"T","tableData":"R1"})");
  // The feature is sent as an array and must come back as one, not as the text it is stored as.
  ASSERT_EQ(Root("PUT", "/" + id, R"({"tableInfo":"T","tableData":"R1","warning":[1,2]})").status, 200);
  auto got = Root("GET", "/" + id);
  EXPECT_EQ(Text(got.json()["warning"]), "[1,2]") << got.body;
  EXPECT_EQ(Text(got.json()["focus"]), "false") << got.body;
  // A bare number does not come back as a number: 5 is read as the string "5", unlike the array
  // before it.
  ASSERT_EQ(Root("PATCH", "/" + id, R"({"warning":5})").status, 200);
  EXPECT_EQ(Text(Root("GET", "/" + id).json()["warning"]), R"("5")");
  // the path id beats the body's, and a PUT of an unknown id inserts it
  ASSERT_EQ(Root("PUT", "/fresh", R"({"id":"other","tableInfo":"T","tableData":"R2"})").status, 200);
  EXPECT_EQ(Stored("fresh", "tableData"), "R2");
  // The "?" says that no record was made under the id in the body.
  EXPECT_EQ(Stored("other", "tableData"), "?");

  // the row's creator follows it once the flag is set
  ASSERT_TRUE(store->Exec("UPDATE " + store->Table("table_data_focus") + " SET " + store->Quote("focus") + " = " +
                              store->P(1) + " WHERE " + store->Quote("tableDataId") + " = " + store->P(2),
                          {json::Value(true), json::Value("R1")}));
  // The statement above is an UPDATE, so it needs a focus entry for R1 to exist already; without
  // one nothing would change and this would still read false.
  EXPECT_EQ(Text(Root("GET", "/" + id).json()["focus"]), "true");
  // An unknown id answers an empty object, and a deleted record reads the same way.
  EXPECT_EQ(Root("GET", "/nosuch").body, "{}");
  ASSERT_EQ(Root("DELETE", "/" + id).status, 200);
  EXPECT_EQ(Root("GET", "/" + id).body, "{}");
}

// User u1 is given R1 only. The test goes through reading, masking, refused writes and last a
// write of his own, in that order, because the last step sends back what the first one read.
TEST_P(RecordsHttp, NarrowedCallersReadAndWriteOnlyTheRecordsOfTheirRows) {
  DeviceTable();
  AddUser("u1", R"([{"table":{"id":"T","title":"T"},"selectRecord":[{"id":"R1","name":""}]}])");
  std::string u1 = Token("u1");
  std::string mine = Create(R"({"tableInfo":"T","tableData":"R1","device":{"driver":"d","password":"s3",
      "tags":[{"id":"a","name":"A","password":"k1"}]}})");
  std::string other = Create(R"({"tableInfo":"T","tableData":"R2","warning":{"a":1}})");

  // A record outside his rows reads like one that does not exist, so the answer does not tell him
  // that it is there.
  EXPECT_EQ(Do("GET", "/t/record/" + other, "", u1).body, "{}");
  auto seen = Do("GET", "/t/record/" + mine, "", u1);
  ASSERT_EQ(seen.status, 200) << seen.body;
  // Secrets are masked for him at both levels, in the device and inside each of its points; root
  // reads the stored text.
  EXPECT_EQ(seen.json()["device"]["password"].get_string().value_or(""), "******") << seen.body;
  EXPECT_EQ(seen.json()["device"]["tags"][0]["password"].get_string().value_or(""), "******") << seen.body;
  EXPECT_EQ(Root("GET", "/" + mine).json()["device"]["password"].get_string().value_or(""), "s3");

  // every write road refuses the record of a row he may not edit
  struct Case {
    std::string method, path, body;
  };
  // The POST is a write to a foreign record as well, since a create for R2 would merge into the
  // record it has. The last case starts from his own record but points it at R3, a row not
  // selected for him.
  for (const auto& k : std::vector<Case>{{"PATCH", "/" + other, R"({"warning":{"b":2}})"},
                                         {"PUT", "/" + other, R"({"tableInfo":"T","tableData":"R2","warning":{}})"},
                                         {"DELETE", "/" + other, ""},
                                         {"POST", "", R"({"tableInfo":"T","tableData":"R2","warning":{"c":3}})"},
                                         {"PUT", "/" + mine, R"({"tableInfo":"T","tableData":"R3"})"}}) {
    auto r = Do(k.method, "/t/record" + k.path, k.body, u1);
    EXPECT_EQ(r.status, 401) << k.method << " " << k.path << " " << r.body;
    EXPECT_EQ(r.message(), "无访问权限") << r.body;
  }
  // The stored columns are read with SQL, so this shows that the refusals came before any write.
  EXPECT_EQ(Stored(other, "warning"), R"({"a":1})");
  EXPECT_EQ(Stored(mine, "tableData"), "R1");
  EXPECT_EQ(Records().size(), 2u);

  // the mask sent back keeps the stored secrets
  std::string back = seen.body;
  // The body sent is exactly what he read: masks in place of the secrets, and the row and table as
  // embedded objects.
  auto r = Do("PUT", "/t/record/" + mine, back, u1);
  ASSERT_EQ(r.status, 200) << r.body;
  // Root reads without masks, so this shows that both secrets survived; a mask taken literally
  // would appear here as "******".
  auto root = Root("GET", "/" + mine).json();
  EXPECT_EQ(root["device"]["password"].get_string().value_or(""), "s3");
  EXPECT_EQ(root["device"]["tags"][0]["password"].get_string().value_or(""), "k1");
  EXPECT_EQ(Stored(mine, "device").find("******"), std::string::npos);
}

TEST_P(RecordsHttp, ParallelCreatesOfOneRowKeepOneRecord) {
  DeviceTable();
  // The list has its full size before the threads start and each thread writes its own element
  // only, so no lock is needed. It is read after all have been joined.
  std::vector<std::string> ids(20);
  std::vector<std::thread> posts;
  for (std::size_t i = 0; i < ids.size(); ++i)
    posts.emplace_back([&, i] {
      // Every request differs in "n", so each has something to write. A failed one leaves its
      // answer body in the list, which then breaks the check for a single id and shows up in the
      // message.
      auto r = Root("POST", "", R"({"tableInfo":"T","tableData":"R1","warning":{"n":)" + std::to_string(i) + "}}");
      ids[i] = r.status == 200 ? r.json()["InsertedID"].get_string().value_or("") : r.body;
    });
  for (auto& t : posts) t.join();
  // All twenty answers must name the same record: one request inserts it and the others merge into
  // it.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u) << ids[0] << " " << ids[1];
  EXPECT_EQ(Records().size(), 1u);
}

// Point t1 asks to be shown in the table and t2 does not; only the first may turn into a property,
// whose key is "tags_" followed by the point's id.
TEST_P(RecordsHttp, ShownDataPointsBecomeColumnsOfTheWorkTable) {
  DeviceTable();
  std::string id = Create(R"({"tableInfo":"T","tableData":"R1","device":{"tags":[
      {"id":"t1","name":"N","showInTableSetting":{"showInTable":true}},{"id":"t2","name":"M"}]}})");
  auto def = Do("GET", "/t/schema/T", "", rootToken);
  ASSERT_EQ(def.status, 200) << def.body;
  json::Value d = def.json();
  EXPECT_EQ(d["defaultProperties"]["tags_t1"]["title"].get_string().value_or(""), "N") << def.body;
  EXPECT_EQ(d["defaultProperties"]["tags_t1"]["key"].get_string().value_or(""), "tags_t1");
  EXPECT_FALSE(d["defaultProperties"].contains("tags_t2"));
  // The published layout and the draft both have to carry the new column. The form and the list
  // fields are searched as text, so the check does not depend on how they are nested; the column
  // must not become required.
  for (const char* layout : {"schema", "draft"}) {
    EXPECT_NE(Text(d[layout]["form"]).find("tags_t1"), std::string::npos) << layout << def.body;
    EXPECT_NE(Text(d[layout]["listFields"]).find("tags_t1"), std::string::npos) << layout;
    EXPECT_EQ(Text(d[layout]["required"]).find("tags_t1"), std::string::npos) << layout;
    EXPECT_TRUE(d[layout]["properties"].contains("tags_t1")) << layout;
  }
  EXPECT_TRUE(d["schema"]["properties"].contains("name")) << "the table's own fields stay";
  // hidden again through a dotted key of the merge
  Create(R"({"tableInfo":"T","tableData":"R1","device.tags.0.showInTableSetting.showInTable":false})");
  // The 0 in the dotted key is the position in the list, so it reached t1. The definition is read
  // anew, because d still holds the earlier answer.
  d = Do("GET", "/t/schema/T", "", rootToken).json();
  EXPECT_FALSE(d["defaultProperties"].contains("tags_t1")) << Text(d);
  for (const char* layout : {"schema", "draft"}) {
    EXPECT_FALSE(d[layout]["properties"].contains("tags_t1")) << layout;
    EXPECT_EQ(Text(d[layout]["form"]).find("tags_t1"), std::string::npos) << layout;
  }
  // Changing the point at position 0 must leave the one at position 1 complete.
  EXPECT_EQ(Text(Root("GET", "/" + id).json()["device"]["tags"][1]["name"]), R"("M")");
}

// Only a changed start time of a computed point may reach the scheduler, so the test mixes merges
// that touch a schedule with one that does not.
TEST_P(RecordsHttp, AChangedScheduleOfAComputedPointReloadsTheScheduler) {
  DeviceTable();
  Create(R"({"tableInfo":"T","tableData":"R1","computed":{"tags":[{"id":"c1","name":"C1","startTime":{"hms":"02:00:00"}},
      {"id":"c2","name":"C2"}]}})");
  // the first record of a row is no merge, and a point without schedule
  // changes no schedule: nothing to reload
  Create(R"({"tableInfo":"T","tableData":"R1","computed.tags.1.name":"C2b"})");
  // Position 0 is c1, the point with a schedule: its start moves from two to three o'clock.
  Create(R"({"tableInfo":"T","tableData":"R1","computed.tags.0.startTime.hms":"03:00:00"})");
  ASSERT_TRUE(reloads.WaitFor(1)) << "the changed start reloads";
  // messages of one connection arrive in order: one more merge that
  // reloads shows that the name change published nothing
  Create(R"({"tableInfo":"T","tableData":"R1","computed.tags.0.startTime.hms":"04:00:00"})");
  ASSERT_TRUE(reloads.WaitFor(2));
  auto got = reloads.Got();
  EXPECT_EQ(got.size(), 2u);
  // The message has no content: its arrival alone is the signal.
  for (const auto& m : got) EXPECT_EQ(m.payload, "");
}

TEST_P(RecordsHttp, AWorkbookUpdatesOneListOfTheRecordsOfItsSheets) {
  DeviceTable();
  std::string r1 = Create(R"({"tableInfo":"T","tableData":"R1","device":{"driver":"d","tags":[{"id":"old","name":"Old"}]}})");
  // The first row holds the titles and each further row is one point. The same points serve
  // several sheets, so differences in the results come from the sheets' names.
  const std::vector<std::vector<std::string>> points{{"标识", "名称"}, {"a1", "A1"}, {"b1", "B1"}};
  // Maps each title in the sheet to a property name and a type, so the row "a1", "A1" becomes
  // {"id":"a1","name":"A1"}.
  const std::string cols = R"([{"title":"标识","name":"id","type":"string"},{"title":"名称","name":"name","type":"string"}])";

  // The form names no list to update, so the request is refused before any sheet counts.
  auto noProp = UpdateProps({{"R1", points}}, {}, rootToken);
  EXPECT_EQ(noProp.status, 400) << noProp.body;
  EXPECT_EQ(noProp.code(), 120030001) << noProp.body;

  // a digits-only point id in the third sheet refuses the whole workbook
  auto refused = UpdateProps({{"R1", points}, {"R2", points}, {"zz", {{"标识", "名称"}, {"123", "N"}}}},
                             {{"prop", "device.tags"}, {"columns", cols}}, rootToken);
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(refused.code(), 120210005) << refused.body;
  // Rows are counted with the title row as the first, so the only data row of the sheet is row 2.
  EXPECT_NE(refused.body.find("第2行"), std::string::npos) << refused.body;
  // The sheets R1 and R2 are valid and come first in the workbook; R2 has no record yet, so saving
  // sheet by sheet would have left a second one here.
  EXPECT_EQ(Records().size(), 1u) << "nothing saved";
  EXPECT_EQ(Stored(r1, "device"), R"({"driver":"d","tags":[{"id":"old","name":"Old"}]})");
  EXPECT_TRUE(reloads.Got().empty());

  // A sheet's name says which row it is for. No row is called zz, so that sheet becomes an entry
  // of failList while the other two are saved: unlike a bad cell, an unknown row does not stop the
  // workbook.
  auto done = UpdateProps({{"R1", points}, {"R2", points}, {"zz", points}},
                          {{"prop", "device.tags"}, {"index", "id"}, {"columns", cols}}, rootToken);
  ASSERT_EQ(done.status, 200) << done.body;
  json::Value a = done.json();
  EXPECT_EQ(a["status"].get_string().value_or(""), "数据修改完成");
  // The counts are of sheets, not of points: two sheets with two points each make 2.
  EXPECT_EQ(a["successCount"].get_int().value_or(-1), 2) << done.body;
  EXPECT_EQ(a["failCount"].get_int().value_or(-1), 1) << done.body;
  EXPECT_EQ(a["failList"][0]["reason"].get_string().value_or(""), "查询资产(zz)结果为空") << done.body;
  ASSERT_TRUE(reloads.WaitFor(1));
  // Two records were written, yet the whole workbook causes a single reload.
  EXPECT_EQ(reloads.Got().size(), 1u);
  EXPECT_EQ(Uploads(), 0u) << "the stored upload is removed";
  // merged by the index: the stored point stays, the sheet's follow
  auto got = Root("GET", "/" + r1).json();
  EXPECT_EQ(Text(got["device"]["tags"]), R"([{"id":"old","name":"Old"},{"id":"a1","name":"A1"},{"id":"b1","name":"B1"}])");
  EXPECT_EQ(got["device"]["driver"].get_string().value_or(""), "d");
  // R2 had no record: it gets one holding the list as its feature
  auto rows = store->Rows("table_record", store->Quote("tableData") + " = " + store->P(1), {json::Value("R2")});
  ASSERT_EQ(rows.size(), 1u);
  // The column is compared as stored text, so the new record holds the list and nothing else in
  // this feature.
  EXPECT_EQ(json::ToDisplayString(rows[0]["device"]), R"({"tags":[{"id":"a1","name":"A1"},{"id":"b1","name":"B1"}]})");

  // a narrowed caller (here the table's creator, seeing R1 only) writes
  // none of the rows he may not see: their sheets are refused entries
  AddUser("u1", R"([{"table":{"id":"T","title":"T"},"selectRecord":[{"id":"R1","name":""}]}])");
  // The statement has no WHERE, so every table definition gets u1 as its creator.
  ASSERT_TRUE(store->Exec("UPDATE " + store->Table("table") + " SET " + store->Quote("creator") + " = " + store->P(1),
                          {json::Value("u1")}));
  // The point z9 occurs in the sheet for R2 alone, which makes it a marker: finding it in the
  // stored record of R2 would mean that the refused sheet was written.
  auto narrowed = UpdateProps({{"R1", points}, {"R2", {{"标识", "名称"}, {"z9", "Z"}}}},
                              {{"prop", "device.tags"}, {"columns", cols}}, Token("u1"));
  ASSERT_EQ(narrowed.status, 200) << narrowed.body;
  EXPECT_EQ(narrowed.json()["successCount"].get_int().value_or(-1), 1) << narrowed.body;
  EXPECT_EQ(narrowed.json()["failList"][0]["reason"].get_string().value_or(""), "查询资产(R2)结果为空") << narrowed.body;
  rows = store->Rows("table_record", store->Quote("tableData") + " = " + store->P(1), {json::Value("R2")});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(json::ToDisplayString(rows[0]["device"]).find("z9"), std::string::npos);
}

// The white and black lists of a warning-rule workbook name the rows they
// list, by id and name; ids without a row go.
TEST_P(RecordsHttp, AWarningRuleWorkbookNamesTheRowsOfItsLists) {
  DeviceTable();
  // R1 gets a name that differs from its id. That way the expected "First" can only come from the
  // row itself and not from the id in the cell.
  ASSERT_TRUE(store->Exec("UPDATE " + store->Table("T") + " SET " + store->Quote("name") + " = " + store->P(1) +
                              " WHERE " + store->Quote("id") + " = " + store->P(2),
                          {json::Value("First"), json::Value("R1")}));
  // (the kind column as an object keeps its text: no warning-kind service here)
  const std::string cols =
      R"([{"title":"报警规则名称","name":"warningname","type":"string"},{"title":"报警类别","name":"type","type":"object"},)"
      R"({"title":"报警级别","name":"level","type":"string"},{"title":"报警描述","name":"description","type":"string"},)"
      R"({"title":"报警逻辑","name":"logic","type":"string"},{"title":"白名单资产","name":"whiteList","type":"array"},)"
      R"({"title":"黑名单资产","name":"blackList","type":"array"}])";
  // The titles stand in the same order as the cells of the data row below, since a cell belongs to
  // the title above it.
  const std::vector<std::string> titles{"报警规则名称", "报警类别", "报警级别", "报警描述", "报警逻辑", "白名单资产", "黑名单资产"};
  // The sheet named R2 puts the rule into the record of R2. The cell "R1,zz" is split at the
  // comma; zz has no row and drops out, so the white list ends up with one entry.
  auto done = UpdateProps({{"R2", {titles, {"w1", "k", "高", "d", R"({"a":1})", "R1,zz", "R2"}}}},
                          {{"prop", "warning.rules"}, {"columns", cols}}, rootToken);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.json()["successCount"].get_int().value_or(-1), 1) << done.body;
  auto rows = store->Rows("table_record", store->Quote("tableData") + " = " + store->P(1), {json::Value("R2")});
  ASSERT_EQ(rows.size(), 1u);
  // The column comes back as text and has to be parsed before a rule can be picked out. The ASSERT
  // after it guards the dereference that follows.
  auto warning = json::Parse(json::ToDisplayString(rows[0]["warning"]));
  ASSERT_TRUE(warning) << json::ToDisplayString(rows[0]["warning"]);
  const json::Value rule = (*warning)["rules"][0];
  // Each entry is built from the row found: its id, its current name, and a uid equal to the id.
  EXPECT_EQ(Text(rule["whiteList"]), R"([{"id":"R1","name":"First","uid":"R1"}])") << Text(*warning);
  EXPECT_EQ(Text(rule["blackList"]), R"([{"id":"R2","name":"R2","uid":"R2"}])") << Text(*warning);
}

// The last argument names each run after its dialect, where the default would be a number. Such
// names must be unique and hold only letters, digits and underscores, which a new dialect has to
// respect.
INSTANTIATE_TEST_SUITE_P(Dialects, RecordsHttp, ::testing::Values("sqlite", "postgres", "mariadb"),
                         [](const auto& i) { return std::string(i.param); });

}  // namespace
