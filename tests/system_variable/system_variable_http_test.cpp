// System variables through the running server: typing, the checks that run
// before any write, the operation log and the announcement of each user
// write, and the callers that write nothing.

#include <regex>

#include "tests/support/core_http.h"
#include "tests/support/workbook.h"
#include "pkg/xlsx/xlsx.h"

namespace {

namespace json = nb::json;
namespace mqt = nb::service::mq::testing;
using nb::tests::Reply;

// Compact JSON text, used both to compare whole values and to explain a failure; "?" stands for a
// value that could not be marshalled.
std::string Text(const json::Value& v) { return json::MarshalValue(v).value_or("?"); }

// Runs each test against a server and its store, once per database dialect. Both kinds of
// announcement land in one inbox, and seen marks how many of them a test has already checked.
// Announced() reads the next two after that mark, so a test that uses it must call it once for
// each successful user write, in the order of the writes.
class SystemVariableHttp : public nb::tests::CoreHttpTest {
 protected:
  bool SharesCore() const override { return true; }
  void SetUp() override { Start("sv"); }
  // Log announcements and variable announcements, in one inbox.
  void BeforeStart() override {
    // "+" is the MQTT wildcard for one topic level, so the last level may be any id. Both
    // subscriptions share one handler, which lets Announced() wait for a single count.
    ASSERT_TRUE(broker.mq->Consume({}, {"logHandle", project, "+"}, -1, both.Handler()));
    ASSERT_TRUE(broker.mq->Consume({}, {"systemvariable", project, "+"}, -1, both.Handler()));
  }
  std::size_t Rows() { return store->Rows("system_variable").size(); }
  Reply Post(const std::string& body, const std::string& token) { return Do("POST", "/systemVariable", body, token); }
  std::string Create(const std::string& body) {
    // Checked with EXPECT, since ASSERT cannot be used in a function that returns a value. A
    // refused create therefore comes back as "" and shows up again in the caller's checks.
    auto r = Post(body, rootToken);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["InsertedID"].get_string().value_or("");
  }
  // The two announcements of a user write: the log and the variable.
  std::pair<json::Value, json::Value> Announced(const std::string& id) {
    EXPECT_TRUE(both.WaitFor(seen + 2)) << "no announcements of " << id;
    auto got = both.Got();
    // After a timeout there may be fewer than two new entries; two null values are returned
    // instead of reading past the end, and seen stays where it was.
    if (got.size() < seen + 2) return {};
    auto log = got[seen], var = got[seen + 1];
    seen += 2;
    // Sent in this order, but two topics may reach a subscriber either way.
    if (log.parts.size() == 3 && log.parts[0] == "systemvariable") std::swap(log, var);
    // The size is tested first so that an odd topic fails the check instead of indexing an empty
    // list.
    EXPECT_EQ(log.parts.size() == 3 ? log.parts[0] : "", "logHandle") << log.topic;
    EXPECT_EQ(var.topic, "systemvariable/" + project + "/" + id);
    auto l = json::Parse(log.payload), v = json::Parse(var.payload);
    EXPECT_TRUE(l && v) << log.payload << " " << var.payload;
    // Only a parsed payload is dereferenced; the other becomes a null value, and the caller's
    // field checks fail on it.
    return {l ? *l : json::Value(), v ? *v : json::Value()};
  }
  // Uploads a one-sheet workbook of these rows (a header first).
  Reply Upload(const std::string& path, std::vector<std::vector<std::string>> rows, const std::string& token) {
    // rows is a copy, so the caller's table stays as it was. The header takes sheet row 1, which
    // puts the first data row at row 2.
    rows.insert(rows.begin(), {"系统变量名称", "系统变量编号", "系统变量类型", "系统变量值"});
    return UploadBytes(path, nb::tests::Workbook(rows, dir / "upload.xlsx"), token);
  }
  Reply UploadBytes(const std::string& path, const std::string& bytes, const std::string& token) {
    const std::string b = "nbBoundary7";
    // The line break before the closing boundary belongs to the delimiter, not to the file, so the
    // workbook's bytes arrive unchanged. The file name holds a directory step, so each upload also
    // tries a name that is not a plain one.
    std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"../v.xlsx\"\r\n" +
                       "Content-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n--" + b + "--\r\n";
    return Do("POST", "/systemVariable/" + path, body, token, {"Content-Type: multipart/form-data; boundary=" + b});
  }
  std::size_t Staged() {
    std::error_code ec;
    auto d = dir / "fileServer" / "excel";
    // No folder counts as nothing staged: a run in which no upload has created it gives 0, not an
    // exception.
    if (!std::filesystem::exists(d, ec)) return 0;
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(d), {}));
  }
  mqt::Inbox both;
  // Index in both of the first announcement not yet checked; after one checked create it is 2.
  std::size_t seen = 0;
};

TEST_P(SystemVariableHttp, ACreateIsTypedStoredLoggedAndAnnounced) {
  const std::string id = Create(R"({"name":"n1","uid":"u1","type":"number","value":1000000})");
  // An id the server makes itself is 24 lower-case hex digits; regex_match has to cover the whole
  // text, so a longer id fails as well.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{24}"))) << id;
  auto [log, var] = Announced(id);
  EXPECT_EQ(log["logHandleType"].get_string().value_or(""), "systemVariable") << Text(log);
  EXPECT_EQ(log["logHandleAction"].get_string().value_or(""), "add");
  // There is no state before a create, so the old data is an empty object, not null or absent.
  EXPECT_EQ(Text(log["oldData"]), "{}");
  auto stored = store->Rows("log");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["systemVariable"].get_string().value_or(""), id) << Text(json::Value(stored[0]));
  EXPECT_EQ(stored[0]["user"].get_string().value_or(""), kRoot);
  EXPECT_EQ(var["uid"].get_string().value_or(""), "u1") << Text(var);
  EXPECT_EQ(var["id"].get_string().value_or(""), id);

  auto rows = store->Rows("system_variable");
  ASSERT_EQ(rows.size(), 1u);
  // The column holds numbers as text, and the two creates stand on either side of the change to an
  // exponent: 1000000 is stored as "1e+06", 100000 as "100000". The GET further down must still
  // give the number 1e6.
  EXPECT_EQ(rows[0]["value"].get_string().value_or(""), "1e+06");
  // The two announcements of this create are left unread. An Announced() call added below would
  // get them first, not those of a later write.
  EXPECT_EQ(Create(R"({"name":"n2","uid":"u2","type":"number","value":100000})").size(), 24u);
  EXPECT_EQ(store->Rows("system_variable", "uid = 'u2'")[0]["value"].get_string().value_or(""), "100000");

  auto got = Do("GET", "/systemVariable/" + id, "", rootToken);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.json()["value"].get_number().value_or(0), 1e6) << got.body;
  // Any fraction of a second is accepted, but the time must end in a zone, either an offset or
  // "Z".
  EXPECT_TRUE(std::regex_match(got.json()["createTime"].get_string().value_or(""),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d.*([+-]\d\d:\d\d|Z))")))
      << got.body;

  // a list shows id, name, uid and type unless the query projects more
  auto list = Do("GET", "/systemVariable", "", rootToken);
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_EQ(list.json().size(), 2u) << list.body;
  EXPECT_FALSE(list.json()[0].contains("value")) << list.body;
  EXPECT_TRUE(list.json()[0].contains("type")) << list.body;
  auto projected = Do("GET", "/systemVariable?query=" + nb::tests::Escape(R"({"project":{"value":1},"withCount":true})"),
                      "", rootToken);
  ASSERT_EQ(projected.status, 200) << projected.body;
  EXPECT_TRUE(projected.json()[0].contains("value")) << projected.body;
  // The count comes in a header because the query asked for it with withCount; the body stays a
  // plain list.
  EXPECT_EQ(projected.header("count"), "2");
}

// One boolean variable, n1 with code u1, is stored first. Each case then breaks a single rule,
// either with a new n2/u2 or against that variable, and the end of the test compares the store,
// the log and the inbox with how they stood before the cases.
TEST_P(SystemVariableHttp, ARefusedWriteStoresLogsAndAnnouncesNothing) {
  const std::string id = Create(R"({"name":"n1","uid":"u1","type":"boolean","value":true})");
  // Takes the create's own two announcements, so that seen equals the inbox size when the cases
  // begin.
  Announced(id);
  // A code of 0, like an empty field or message, means that this part of the reply is not
  // compared; the 401 cases check the status alone.
  struct Case {
    const char* what;
    std::string method, path, body, token;
    int status;
    std::int64_t code;
    std::string field, message;  // message: when not empty
  } cases[] = {
      {"a code with a blank", "POST", "", R"({"name":"n2","uid":"u 2","type":"number","value":1})", rootToken, 400,
       120140008, "uid", ""},
      {"a code with a parenthesis", "POST", "", R"x({"name":"n2","uid":"u(2)","type":"number","value":1})x", rootToken,
       400, 120140008, "uid", ""},
      {"a boolean as the number 1", "POST", "", R"({"name":"n2","uid":"u2","type":"boolean","value":1})", rootToken,
       400, 120140009, "", "存入值类型错误 传入值不是布尔类型"},
      {"no value", "POST", "", R"({"name":"n2","uid":"u2","type":"string"})", rootToken, 400, 120140004, "value", ""},
      {"no type", "POST", "", R"({"name":"n2","uid":"u2","value":"x"})", rootToken, 400, 120140002, "type", ""},
      {"an id in use", "POST", "", R"({"id":")" + id + R"(","name":"n2","uid":"u2","type":"string","value":"x"})",
       rootToken, 400, 120010005, "id", ""},
      {"a name in use", "POST", "", R"({"name":"n1","uid":"u2","type":"string","value":"x"})", rootToken, 400,
       120010003, "name", ""},
      {"a code in use", "POST", "", R"({"name":"n2","uid":"u1","type":"string","value":"x"})", rootToken, 400,
       120010010, "uid", ""},
      {"no token", "POST", "", R"({"name":"n2","uid":"u2","type":"string","value":"x"})", "", 401, 0, "", ""},
      {"a token of another project", "POST", "", R"({"name":"n2","uid":"u2","type":"string","value":"x"})",
       Token(kRoot, "elsewhere"), 401, 0, "", ""},
      {"an update of an unknown id", "PATCH", "/nope", R"({"value":false})", rootToken, 400, 100030002, "", ""},
      {"a replace of an unknown id", "PUT", "/nope", R"({"uid":"u9","type":"boolean","value":false})", rootToken, 400,
       100030002, "", ""},
      {"a delete of an unknown id", "DELETE", "/nope", "", rootToken, 400, 100030002, "", ""},
      {"an update typed by the stored type", "PATCH", "/" + id, R"({"value":"yes"})", rootToken, 400, 120140009, "",
       "存入值类型错误 传入值不是布尔类型"},
      {"an update with a blank name", "PATCH", "/" + id, R"({"name":"  "})", rootToken, 400, 120010002, "name", ""},
      {"a replace without code", "PUT", "/" + id, R"({"name":"n1","type":"boolean","value":false})", rootToken, 400,
       120140003, "uid", ""},
      {"an update without token", "PATCH", "/" + id, R"({"value":false})", "", 401, 0, "", ""},
      {"a delete without token", "DELETE", "/" + id, "", "", 401, 0, "", ""},
  };
  const auto before = store->Rows("system_variable");
  for (const auto& c : cases) {
    auto r = Do(c.method, "/systemVariable" + c.path, c.body, c.token);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (c.code) { EXPECT_EQ(r.code(), c.code) << c.what << ": " << r.body; }
    // The reply has a member named after the field at fault, so the key is looked for and its text
    // is left open.
    if (!c.field.empty()) { EXPECT_TRUE(r.json().contains(c.field)) << c.what << ": " << r.body; }
    if (!c.message.empty()) { EXPECT_EQ(r.message(), c.message) << c.what; }
  }
  // The whole row is compared as text, so a refused PATCH or PUT that had changed a single column
  // would show. The count below makes sure that row 0 is the only one.
  EXPECT_EQ(Text(json::Value(store->Rows("system_variable")[0])), Text(json::Value(before[0])));
  EXPECT_EQ(Rows(), 1u);
  EXPECT_EQ(store->Rows("log").size(), 1u) << "only the create was logged";
  EXPECT_EQ(both.Got().size(), seen) << "a refused write was announced";

  // Reading an unknown id is not an error: it gives 200 and an empty object, where PATCH, PUT and
  // DELETE on the same id gave 400 above.
  auto unknown = Do("GET", "/systemVariable/nope", "", rootToken);
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, "{}");
}

// One variable goes through create, update, replace and delete, with the values 12, 13 and "s".
// After each change the log must carry the value before it and the variable's announcement the
// value after it, so the steps depend on each other and cannot be reordered alone.
TEST_P(SystemVariableHttp, ChangesLogTheStateBeforeThemAndOnlyServicesGoUnlogged) {
  const std::string id = Create(R"({"name":"n1","uid":"u1","type":"number","value":12})");
  Announced(id);

  // a value alone keeps name and code and is typed by the stored type
  auto patched = Do("PATCH", "/systemVariable/" + id, R"({"value":13})", rootToken);
  ASSERT_EQ(patched.status, 200) << patched.body;
  auto [log, var] = Announced(id);
  EXPECT_EQ(log["logHandleAction"].get_string().value_or(""), "edit") << Text(log);
  // The log entry holds the state the update found, 12, while the variable's announcement already
  // carries 13.
  EXPECT_EQ(log["oldData"]["value"].get_number().value_or(0), 12) << Text(log);
  EXPECT_EQ(var["value"].get_number().value_or(0), 13) << Text(var);
  // The request named no type, so this one was filled in from the stored variable.
  EXPECT_EQ(var["type"].get_string().value_or(""), "number") << Text(var);
  auto row = store->Rows("system_variable")[0];
  EXPECT_EQ(row["name"].get_string().value_or(""), "n1");
  // A number in the announcement but text in the column, as with every stored value.
  EXPECT_EQ(row["value"].get_string().value_or(""), "13");

  // a user token that calls itself a service is still a user: logged
  auto replaced = Do("PUT", "/systemVariable/" + id, R"({"uid":"u1","type":"string","value":"s"})", Token("u7"),
                     {"Request-Type: service"});
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  auto [log2, var2] = Announced(id);
  EXPECT_EQ(log2["oldData"]["value"].get_number().value_or(0), 13) << Text(log2);
  // The log holds several rows by now, so the row is found by the id in the announcement. at(0)
  // throws when there is none, which fails the test instead of reading past the end.
  EXPECT_EQ(store->Rows("log", "id = '" + log2["id"].get_string().value_or("") + "'").at(0)["user"].get_string().value_or(""),
            "u7");
  EXPECT_EQ(var2["value"].get_string().value_or(""), "s");
  // The "?" default tells a column without text from one that holds "". PUT replaces the whole
  // variable, so the missing name empties it, where the PATCH above kept "n1".
  EXPECT_EQ(store->Rows("system_variable")[0]["name"].get_string().value_or("?"), "") << "a replace without name";

  auto deleted = Do("DELETE", "/systemVariable/" + id, "", rootToken);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  auto [log3, var3] = Announced(id);
  EXPECT_EQ(log3["logHandleAction"].get_string().value_or(""), "delete") << Text(log3);
  // A deleted variable is announced with its last value, the "s" of the replace.
  EXPECT_EQ(var3["value"].get_string().value_or(""), "s") << Text(var3);
  EXPECT_EQ(Rows(), 0u);
  // One log row for each of the four writes: create, update, replace and delete.
  EXPECT_EQ(store->Rows("log").size(), 4u);
}

TEST_P(SystemVariableHttp, AWorkbookIsCheckedWholeBeforeItsFirstSave) {
  // Columns in the order of Upload()'s header: name, code, type, value.
  const std::vector<std::vector<std::string>> tpl = {{"系统变量名称1", "系统变量编号1", "number", "2"},
                                                     {"系统变量名称2", "系统变量编号2", "number", "2"},
                                                     {"系统变量名称3", "系统变量编号3", "number", "4"}};
  // The last part of the path says what happens to a row whose code is already stored: "false"
  // reports it as failed, "true" updates the variable.
  auto first = Upload("import/excel/false", tpl, rootToken);
  ASSERT_EQ(first.status, 200) << first.body;
  // Compared as text, so this also fixes the reply's members: one more or one fewer fails it.
  EXPECT_EQ(Text(first.json()), R"({"failCount":0,"failList":[],"status":"数据导入完成","successCount":3})");
  // An imported variable takes its code as its id, unlike a create through POST without an id, so
  // the checks below can look rows up by id.
  auto rows = store->Rows("system_variable", "id = '系统变量编号3'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["uid"].get_string().value_or(""), "系统变量编号3");
  EXPECT_EQ(rows[0]["value"].get_string().value_or(""), "4");
  EXPECT_EQ(store->Rows("log").size(), 3u) << "each saved row is logged as a single create";

  auto again = Upload("import/excel/false", tpl, rootToken);
  ASSERT_EQ(again.status, 200) << again.body;
  // The default of -1 keeps a missing count from passing as the expected 0.
  EXPECT_EQ(again.json()["successCount"].get_int().value_or(-1), 0) << again.body;
  EXPECT_EQ(again.json()["failCount"].get_int().value_or(-1), 3);
  // A duplicate code is a failure of its row, not of the upload: the status stays 200, and entry 2
  // of the list belongs to the third row.
  EXPECT_EQ(again.json()["failList"][2]["importStatus"].get_string().value_or(""), "系统变量编号已存在") << again.body;
  auto update = Upload("import/excel/true", {{"系统变量名称1", "系统变量编号1", "number", "9"}}, rootToken);
  ASSERT_EQ(update.status, 200) << update.body;
  EXPECT_EQ(update.json()["successCount"].get_int().value_or(-1), 1) << update.body;
  // Was "2" after the first import.
  EXPECT_EQ(store->Rows("system_variable", "id = '系统变量编号1'")[0]["value"].get_string().value_or(""), "9");

  // each refusal stops the upload before any row is saved, also the good rows above it
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> rows;
    std::int64_t code, index;
  } cases[] = {
      {"a boolean given as 1", {{"n4", "u4", "number", "5"}, {"n5", "u5", "boolean", "1"}}, 120140009, 3},
      {"a name without code", {{"n4", "u4", "number", "5"}, {"n5", "", "number", "1"}}, 120140005, 3},
      {"a code without type", {{"n4", "u4", "number", "5"}, {"n5", "u5", "", "1"}}, 120140006, 3},
      {"one code twice", {{"n4", "u4", "number", "5"}, {"n5", "u4", "number", "1"}}, 120140007, 3},
      {"a code with a blank", {{"n4", "u4", "number", "5"}, {"n5", "u 5", "number", "1"}}, 120140008, 3},
      {"one name twice", {{"n4", "u4", "number", "5"}, {"n4", "u5", "number", "1"}}, 120010003, 3},
      {"a name the store holds", {{"n4", "u4", "number", "5"}, {"系统变量名称2", "u5", "number", "1"}}, 120010003, 3},
      {"a changed value of the wrong type", {{"n4", "u4", "number", "5"}, {"x", "系统变量编号2", "boolean", "1"}},
       120140009, 3},
  };
  // Taken after the accepted uploads above, so any later difference comes from a refused one.
  const auto before = Rows();
  const auto logs = store->Rows("log").size();
  for (const auto& c : cases) {
    for (const char* path : {"import/excel/true", "update/excel"}) {
      // the bulk update reads rows alike, and types the rows whose code it finds
      if (std::string(path) == "update/excel" && c.code != 120140007 && c.rows[1][1] != "系统变量编号2") continue;
      // For update/excel only the repeated code and the wrongly typed change of 系统变量编号2 get this
      // far, so the eight cases make ten uploads.
      auto r = Upload(path, c.rows, rootToken);
      EXPECT_EQ(r.status, 400) << c.what << " " << path << ": " << r.body;
      EXPECT_EQ(r.code(), c.code) << c.what << " " << path << ": " << r.body;
      // the row is named where the code's text has room for it
      if (c.code >= 120140005 && c.code <= 120140007) {
        // Looks for "第3行" in the message. The other codes are checked by number alone.
        EXPECT_NE(r.message().find("第" + std::to_string(c.index) + "行"), std::string::npos) << c.what << ": " << r.body;
      }
    }
  }
  auto refused = Upload("import/excel/true", {{"n4", "u4", "number", "5"}}, "");
  EXPECT_EQ(refused.status, 401) << refused.body;
  // Each case carried the valid row n4/u4 ahead of the bad one; had rows been saved while they
  // were being checked, the count would have grown.
  EXPECT_EQ(Rows(), before);
  EXPECT_EQ(store->Rows("log").size(), logs) << "a refused upload logged";
  // Covers the accepted uploads as well as the refused ones.
  EXPECT_EQ(Staged(), 0u) << "an upload's copy outlived its request";

  // An unknown code does not refuse a bulk update: the known row is changed, and the other is
  // reported in failList with a 200. That differs from the cases above, where one bad row stopped
  // everything.
  auto changed = Upload("update/excel", {{"x", "系统变量编号2", "number", "7"}, {"y", "nope", "number", "1"}}, rootToken);
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.json()["status"].get_string().value_or(""), "数据修改完成");
  EXPECT_EQ(changed.json()["successCount"].get_int().value_or(-1), 1) << changed.body;
  EXPECT_EQ(changed.json()["failList"][0]["reason"].get_string().value_or(""), "查询系统变量(nope)结果为空");
  auto two = store->Rows("system_variable", "id = '系统变量编号2'");
  EXPECT_EQ(two[0]["value"].get_string().value_or(""), "7");
  // The name column is applied as well as the value, so the variable found by its code is now
  // called "x".
  EXPECT_EQ(two[0]["name"].get_string().value_or(""), "x");
}

TEST_P(SystemVariableHttp, TheTemplatesAndTheExportAreWorkbooksThatLeaveNoFileBehind) {
  auto tpl = Do("GET", "/systemVariable/import/excel/template", "", rootToken);
  ASSERT_EQ(tpl.status, 200) << tpl.body;
  EXPECT_EQ(tpl.header("content-disposition"),
            "attachment; filename=%E7%B3%BB%E7%BB%9F%E5%8F%98%E9%87%8F%E6%89%B9%E9%87%8F%E5%AF%BC%E5%85%A5%E6%A8%A1%E6%9D%BF.xlsx");
  // The token is required for a template too, though it shows no stored data.
  EXPECT_EQ(Do("GET", "/systemVariable/update/excel/template", "", "").status, 401);
  // the template as it comes imports three variables, then none
  auto first = UploadBytes("import/excel/false", tpl.body, rootToken);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json()["successCount"].get_int().value_or(-1), 3) << first.body;
  auto again = UploadBytes("import/excel/false", tpl.body, rootToken);
  EXPECT_EQ(again.json()["failCount"].get_int().value_or(-1), 3) << again.body;
  // The same bytes that just failed three times succeed three times once updating is allowed.
  EXPECT_EQ(UploadBytes("import/excel/true", tpl.body, rootToken).json()["successCount"].get_int().value_or(-1), 3);

  // Chosen because this value is stored as "1e+06": the export has to turn it back into "1000000".
  Create(R"({"name":"big","uid":"big","type":"number","value":1000000})");
  // The filter leaves one variable, and projecting value adds the value column to the export.
  auto exported = Do("GET", "/systemVariable?format=xls&query=" +
                                nb::tests::Escape(R"({"project":{"value":1},"filter":{"uid":"big"}})"),
                     "", rootToken);
  ASSERT_EQ(exported.status, 200) << exported.body;
  auto wb = nb::pkg::xlsx::Reader::OpenBytes(exported.body);
  ASSERT_TRUE(wb) << wb.error().Error();
  std::vector<nb::pkg::xlsx::Row> rows;
  ASSERT_TRUE((*wb)->Rows(0, [&](std::size_t, nb::pkg::xlsx::Row& r) {
    rows.push_back(r);
    return true;
  }));
  ASSERT_EQ(rows.size(), 2u);
  // The export has no type column, so its sheet is not the four-column layout that Upload() sends.
  // The extra parentheses keep the commas in the braces from splitting the macro's arguments.
  EXPECT_EQ(rows[0], (nb::pkg::xlsx::Row{"系统变量名称", "系统变量编号", "系统变量值"}));
  EXPECT_EQ(rows[1], (nb::pkg::xlsx::Row{"big", "big", "1000000"}));

  Create(R"({"name":"flag","uid":"flag","type":"boolean","value":true})");
  // Without a filter the new boolean is among the exported rows, and that one row makes the whole
  // export fail.
  auto refused = Do("GET", "/systemVariable?format=xls&query=" + nb::tests::Escape(R"({"project":{"value":1}})"), "",
                    rootToken);
  EXPECT_NE(refused.status, 200) << "a boolean has no cell of the export";
  EXPECT_NE(refused.body.find("该字段不是数字"), std::string::npos) << refused.body;
  // Checked last, so it covers the template downloads, the three uploads, the good export and the
  // failed one.
  EXPECT_EQ(Staged(), 0u);
}

// Runs every test above once per database and ends its name with the dialect, as in
// Dialects/SystemVariableHttp.<test>/sqlite, so a single database can be picked with a test
// filter.
INSTANTIATE_TEST_SUITE_P(Dialects, SystemVariableHttp, ::testing::Values("sqlite", "postgres", "mysql"),
                         [](const auto& i) { return i.param; });

}  // namespace
