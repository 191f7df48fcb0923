// The workbook import against a real SQLite store, with workbooks written at
// test time: counts and failures, the checks before any write, replace-all
// in one transaction, updates of clashing rows, the temporary file.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/app/bll/rows/b_row_import.h"
#include "internal/app/bll/rows/b_row_writes.h"
#include "internal/app/bll/rows/b_table_data_tag_test_support.h"
#include "json/json.h"

namespace nb::internal::app::bll {
namespace {

using testsupport::Obj;
using testsupport::Text;
using Cells = std::vector<std::vector<std::string>>;

// A workbook of one sheet per entry; "" leaves the cell out.
std::string Workbook(const std::vector<Cells>& sheets, const std::string& tag) {
  // The process id keeps parallel test processes apart and the tag keeps the workbooks of one
  // process apart, so no call reads a file that another is still writing.
  std::string path = (std::filesystem::temp_directory_path() / ("imp_" + std::to_string(::getpid()) + tag + ".xlsx")).string();
  lxw_workbook* wb = workbook_new(path.c_str());
  for (const auto& rows : sheets) {
    lxw_worksheet* ws = workbook_add_worksheet(wb, nullptr);
    // Cells go in as strings, so a number or date reaches the import as the text given here. An
    // empty inner list writes no cell at all, which leaves a gap in the sheet at that row.
    for (std::size_t r = 0; r < rows.size(); ++r)
      for (std::size_t c = 0; c < rows[r].size(); ++c)
        if (!rows[r][c].empty())
          worksheet_write_string(ws, static_cast<lxw_row_t>(r), static_cast<lxw_col_t>(c), rows[r][c].c_str(), nullptr);
  }
  // Closing is what writes the file to disk and frees the workbook, so it has to come before the
  // read below.
  EXPECT_EQ(workbook_close(wb), LXW_NO_ERROR);
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  std::filesystem::remove(path);
  return bytes.str();
}

// Drives the importer through the same models the fixture reads with, so Stored shows what an
// import has just committed.
class Import : public testsupport::DeviceStore {
 protected:
  void SetUp() override {
    DeviceStore::SetUp();
    // A fatal assertion in the base SetUp only returns from that function. Without this check the
    // importer would be built on a store that was never opened.
    if (HasFatalFailure()) return;
    importer = *RowImport::New({.Writes = logic,
                                .Bulk = bulk,
                                .TableSchemaModel = defs,
                                .TableDataModel = rows,
                                .Context = context,
                                .Clock = service::clock::System()});
    // The columns cover one rule each: code is unique, name is required, n is stored as a double
    // while m, with no dbType, takes whole numbers, and kind maps its titles to values by
    // position, 甲 to a and 乙 to b.
    Definition(R"({"id":"T","title":"T","schema":{"properties":{)"
               R"("code":{"type":"string","title":"编号","unique":true},)"
               R"("name":{"type":"string","title":"名称","need":true},)"
               R"("n":{"type":"number","title":"数量","dbType":"Double"},)"
               R"("m":{"type":"number","title":"个数"},)"
               R"("on":{"type":"boolean","title":"启用"},)"
               R"("day":{"type":"string","title":"日期","format":"date"},)"
               R"("kind":{"type":"string","title":"类型","fieldType":"select","enum1":["a","b"],"enum_title1":["甲","乙"]}}}})");
  }
  // Runs one import and hands back its raw result, so that a test can inspect a refusal as well as
  // the counts. The two switches are texts, as they arrive in a request.
  errors::Result<json::Map> Run(const std::vector<Cells>& sheets, const std::string& notSkip = "false",
                                const std::string& replaceAll = "false", const std::string& name = "rows.xlsx",
                                const std::string& user = "root", const std::string& table = "T") {
    entity::InputParam in;
    in.ProjectID = project;
    in.UserID = user;
    in.RemoteAddr = "10.0.0.1";
    in.TableId = table;
    in.NotSkip = notSkip;
    in.ReplaceAll = replaceAll;
    in.File = Workbook(sheets, std::to_string(++n));
    in.FileName = name;
    // The user is set on a copy of the caller as well as in the input. Both must name the same
    // person, and the fixture's own caller stays as it was for the next run.
    Caller c = caller;
    c.UserID = user;
    return importer->ImportExcel(c, in);
  }
  // Sheet row 1 is a heading, row 2 holds the column titles and data starts at row 3. The last
  // title belongs to no column, 丙 names no value of kind, and the two dates use different
  // separators; none of these makes a row fail.
  static Cells Basic() {
    return {{"rows of T"},
            {"编号", "名称", "数量", "启用", "类型", "日期", "其他"},
            {"c1", "one", "12", "是", "乙", "2024-03-05", "ignored"},
            {"c2", "two", "12.5", "FALSE", "丙", "2024/03/06"}};
  }
  std::vector<json::Map> Rows() { return Stored("T", "{}"); }
  // A stored boolean (SQLite keeps it as a number).
  static bool Truth(const json::Map& row, const char* key, bool want) {
    // A missing key answers false whichever value is wanted, so a row that lost its boolean cannot
    // pass as a stored false.
    auto it = row.find(key);
    if (it == row.end()) return false;
    std::string t = Text(it->second);
    return want ? (t == "true" || t == "1") : (t == "false" || t == "0");
  }
  int n = 0;
  std::shared_ptr<RowImport> importer;
};

TEST_P(Import, RowsWithTheirRecordsThenTheSameRowsFail) {
  auto r = Run({Basic()});
  ASSERT_TRUE(r) << r.error().Error();
  // Text yields the JSON form, hence the quotes inside the expected strings and their absence
  // around the numbers.
  EXPECT_EQ(Text((*r)["status"]), R"("数据导入完成")");
  EXPECT_EQ(Text((*r)["successCount"]), "2");
  EXPECT_EQ(Text((*r)["failCount"]), "0");
  EXPECT_EQ(Text((*r)["failList"]), "[]");
  auto rows = Stored("T", R"({"code":"c1"})");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(Text(rows[0].at("name")), R"("one")");
  EXPECT_TRUE(Truth(rows[0], "on", true));
  // 乙 is the second title, so the second value of enum1 is stored instead of the text in the cell.
  EXPECT_EQ(Text(rows[0].at("kind")), R"("b")");
  auto two = Stored("T", R"({"code":"c2"})");
  ASSERT_EQ(two.size(), 1u);
  EXPECT_TRUE(Truth(two[0], "on", false));
  EXPECT_TRUE(!two[0].count("kind") || two[0].at("kind").is_null()) << "a title that names no value leaves the field out";
  // The id is already JSON text with its quotes and can be spliced into the filter as it stands.
  // Exactly one record per row shows that the import writes the record beside the row.
  for (const auto& row : Rows())
    EXPECT_EQ(Stored("table_record", R"({"tableData":)" + Text(row.at("id")) + "}").size(), 1u);

  // Both codes are stored now and notSkip is false. The clashes are reported row by row while the
  // import as a whole still succeeds.
  auto again = Run({Basic()});
  ASSERT_TRUE(again) << again.error().Error();
  EXPECT_EQ(Text((*again)["successCount"]), "0");
  EXPECT_EQ(Text((*again)["failCount"]), "2");
  const json::Value& fail = (*again)["failList"];
  ASSERT_EQ(fail.size(), 2u);
  EXPECT_EQ(Text(fail[0]["importStatus"]), R"("唯一字段[code]值已存在")");
  EXPECT_EQ(Text(fail[0]["code"]), R"("c1")");
  EXPECT_FALSE(fail[0].contains("id")) << "the rows as read";
  EXPECT_EQ(Rows().size(), 2u);
}

TEST_P(Import, NotSkipUpdatesTheStoredRowOfAUniqueValue) {
  ASSERT_TRUE(Run({Basic()}));
  auto before = Stored("T", R"({"code":"c1"})");
  ASSERT_EQ(before.size(), 1u);
  // This workbook has just two of the columns and one of the stored codes, so the checks below can
  // tell an update of c1 from an insert and from a change to c2.
  auto r = Run({{{"x"}, {"编号", "名称"}, {"c1", "renamed"}}}, "true");
  ASSERT_TRUE(r) << r.error().Error();
  EXPECT_EQ(Text((*r)["successCount"]), "1");
  auto after = Stored("T", R"({"code":"c1"})");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(Text(after[0].at("name")), R"("renamed")");
  EXPECT_EQ(Text(after[0].at("id")), Text(before[0].at("id"))) << "the id stays";
  EXPECT_EQ(Text(Stored("T", R"({"code":"c2"})")[0].at("name")), R"("two")");
  EXPECT_EQ(Rows().size(), 2u);
}

// Uniqueness holds among the rows of the workbook too: the first c1 is stored, the second is
// listed as failed, and c3 after it still goes in, giving two successes out of three.
TEST_P(Import, RepeatsInsideOneWorkbookRejectTheLaterRow) {
  auto r = Run({{{"x"}, {"编号", "名称"}, {"c1", "one"}, {"c1", "again"}, {"c3", "three"}}});
  ASSERT_TRUE(r) << r.error().Error();
  EXPECT_EQ(Text((*r)["successCount"]), "2");
  ASSERT_EQ((*r)["failList"].size(), 1u);
  EXPECT_EQ(Text((*r)["failList"][0]["name"]), R"("again")");
  EXPECT_EQ(Text((*r)["failList"][0]["importStatus"]), R"("唯一字段[code]值已存在")");
}

TEST_P(Import, BadCellsStopBeforeAnyWrite) {
  struct Case {
    const char* name;
    std::vector<Cells> sheets;
    std::int64_t code;
    const char* where = "";  // the place the error text names
    bool asRowWrite = false;  // answered as the row write answers, whole text in where
  };
  const std::vector<Case> cases = {
      {"title twice", {{{"x"}, {"编号", "名称", "编号"}, {"c9", "n"}}}, 120210022, "第3列"},
      {"required blank", {{{"x"}, {"编号", "名称"}, {"c8", "ok"}, {"c9", " "}}}, 120210023, "第4行"},
      {"double column", {{{"x"}, {"名称", "数量"}, {"a", "1"}, {"b", "12,5"}}}, 120210012},
      {"bad date", {{{"x"}, {"名称", "日期"}, {"a", "2024-03-05"}, {"b", "yesterday"}}}, 120050006},
      // the row write's own refusal, in its code and words, with the line
      {"fraction in an integer column", {{{"x"}, {"名称", "个数"}, {"a", "1"}, {"b", "12.5"}}}, 120210013,
       "第4行: [m]的值[12.5]不是整数", true},
  };
  // Two rows are stored beforehand, so that both an early insert and an early delete would show in
  // the count of 2.
  ASSERT_TRUE(Run({Basic()}));
  for (const auto& c : cases) {
    // With replaceAll the old rows would be deleted first, so the run with "true" proves that the
    // cells are checked before that delete.
    for (const char* replace : {"false", "true"}) {
      auto r = Run(c.sheets, "false", replace);
      ASSERT_FALSE(r) << c.name;
      if (c.asRowWrite) {
        EXPECT_EQ(r.error().Code, c.code) << c.name << ": " << r.error().Error();
        EXPECT_EQ(r.error().Error(), c.where) << c.name;
        EXPECT_EQ(Rows().size(), 2u) << c.name << " replaceAll " << replace << ": the table is unchanged";
        continue;
      }
      // Most refusals come wrapped: the outer code says the workbook was not accepted, and the
      // specific code sits in the wrapped response.
      EXPECT_EQ(r.error().Code, 120210005) << c.name;
      const errors::ResponseError* cause = r.error().ERR ? r.error().ERR->response.get() : nullptr;
      ASSERT_TRUE(cause) << c.name;
      EXPECT_EQ(cause->Code, c.code) << c.name << ": " << r.error().Error();
      // A case without a place leaves where empty, and an empty text is found at position 0, so
      // this line then checks nothing.
      EXPECT_NE(r.error().Error().find(c.where), std::string::npos) << c.name << ": " << r.error().Error();
      EXPECT_EQ(Rows().size(), 2u) << c.name << " replaceAll " << replace << ": the table is unchanged";
    }
  }
  // the refusal names the sheet row of the cell
  auto late = Run({{{"x"}, {"名称", "个数"}, {"a", "1"}, {"b", "2"}, {"c", "12.5"}}});
  ASSERT_FALSE(late);
  ASSERT_TRUE(late.error().Data);
  EXPECT_EQ(Text(*late.error().Data), R"({"index":5,"key":"m"})");
  EXPECT_EQ(late.error().Code, 120210013);
  EXPECT_EQ(late.error().Error(), "第5行: [m]的值[12.5]不是整数");
  // the row write answers the same value in the same code and words
  entity::InputParam post;
  post.ProjectID = project;
  post.UserID = "root";
  post.TableId = "T";
  post.Doc = Obj(R"({"id":"p1","name":"c","m":12.5})");
  Caller rootCaller = caller;
  rootCaller.UserID = "root";
  // A single create with the same 12.5 must be refused alike. The line prefix is the one
  // difference the comparison below allows, which ties the two paths to one wording.
  auto row = logic->Create(rootCaller, post);
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error().Code, 120210013);
  EXPECT_EQ("第5行: " + row.error().Error(), late.error().Error());
  EXPECT_EQ(Rows().size(), 2u);
  auto dup = Run({{{"x"}, {"名称", "名称"}}});
  ASSERT_FALSE(dup);
  // Titles are checked even when no data row follows. The index here counts columns from 1, so the
  // second 名称 is 2.
  EXPECT_EQ(Text(*dup.error().ERR->response->Data), R"({"index":2})");
}

TEST_P(Import, ReplaceAllSwapsTheRowsInOneGo) {
  ASSERT_TRUE(Run({Basic()}));
  // Each sheet brings its own heading and titles. The second has no code column, so its row is
  // stored without the unique value.
  auto r = Run({{{"x"}, {"编号", "名称"}, {"c1", "fresh"}}, {{"y"}, {"名称"}, {"second sheet"}}}, "false", "true");
  ASSERT_TRUE(r) << r.error().Error();
  EXPECT_EQ(Text((*r)["successCount"]), "2");
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(Stored("T", R"({"code":"c1"})").size(), 1u);
  EXPECT_EQ(Stored("T", R"({"name":"second sheet"})").size(), 1u);
  // The first import left two records as well, so keeping them would give four here.
  EXPECT_EQ(Stored("table_record").size(), 2u) << "the old rows' records went with them";
}

TEST_P(Import, ANarrowedReplaceAllDeletesOnlyTheRowsItsEditRuleAdmits) {
  // u1 may edit only the rows he created: his replace-all removes m1 and
  // keeps root's k8 and k9, and stores the workbook's row
  AddUser("u1");
  Definition(R"({"id":"own","title":"own","permission":{"edit":{"permissionLimit":["self"]}},)"
             R"("schema":{"properties":{"name":{"type":"string","title":"名称"},)"
             R"("creator":{"type":"object","relateTo":"User","title":"创建人"}}}})");
  AddRows("own", {R"({"id":"k8","name":"a","creator":"root"})", R"({"id":"k9","name":"b","creator":"root"})",
                  R"({"id":"m1","name":"c","creator":"u1"})"});
  auto r = Run({{{"x"}, {"名称"}, {"fresh"}}}, "false", "true", "rows.xlsx", "u1", "own");
  ASSERT_TRUE(r) << r.error().Error();
  EXPECT_EQ(Text((*r)["successCount"]), "1");
  EXPECT_EQ(Text((*r)["failCount"]), "0");
  std::vector<std::string> ids;
  // Asking for the three old ids keeps the imported row out of the answer, since its id is not
  // known in advance. The ids are sorted because the query asks for no order.
  for (const auto& row : Stored("own", R"({"id":{"$in":["k8","k9","m1"]}})")) ids.push_back(Text(row.at("id")));
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{R"("k8")", R"("k9")"}));
  auto fresh = Stored("own", R"({"name":"fresh"})");
  ASSERT_EQ(fresh.size(), 1u);
  // The workbook has no creator column, so the value comes from the importing user. The sum below
  // is then two kept rows plus this one.
  EXPECT_EQ(Text(fresh[0].at("creator")), R"("u1")");
  EXPECT_EQ(Stored("own").size(), 3u);
  // root's replace-all is not narrowed
  auto all = Run({{{"x"}, {"名称"}, {"only"}}}, "false", "true", "rows.xlsx", "root", "own");
  ASSERT_TRUE(all) << all.error().Error();
  ASSERT_EQ(Stored("own").size(), 1u);
  EXPECT_EQ(Stored("own", R"({"name":"only"})").size(), 1u);
}

TEST_P(Import, ARowWithoutCellsEndsTheWorkbook) {
  // The empty third entry leaves sheet row 4 without cells. Reading stops there for the whole
  // workbook: the row after the gap and the second sheet are both left out, and one row counts as
  // success.
  auto r = Run({{{"x"}, {"名称"}, {"a"}, {}, {"after the gap"}}, {{"y"}, {"名称"}, {"next sheet"}}});
  ASSERT_TRUE(r) << r.error().Error();
  EXPECT_EQ(Text((*r)["successCount"]), "1");
  ASSERT_EQ(Rows().size(), 1u);
}

TEST_P(Import, TheUploadLandsInsideItsFolderAndIsRemoved) {
  namespace fs = std::filesystem;
  // The name carries parent folders. The import must succeed without creating a file at that
  // relative path, and nothing under that name may remain in the upload folder.
  auto r = Run({Basic()}, "false", "false", "../../etc/evil.xlsx");
  ASSERT_TRUE(r) << r.error().Error();
  EXPECT_FALSE(fs::exists("../../etc/evil.xlsx"));
  // The folder itself outlives the import. Asserting this first keeps the directory iteration
  // below from throwing on a missing path.
  ASSERT_TRUE(fs::exists("fileServer/excel"));
  for (const auto& e : fs::directory_iterator("fileServer/excel"))
    EXPECT_EQ(e.path().filename().string().find("evil.xlsx"), std::string::npos) << e.path();
  // a failing import removes it too
  ASSERT_FALSE(Run({{{"x"}, {"名称", "名称"}}}, "false", "false", "evil.xlsx"));
  for (const auto& e : fs::directory_iterator("fileServer/excel"))
    EXPECT_EQ(e.path().filename().string().find("evil.xlsx"), std::string::npos) << e.path();
}

// Each test above runs once per dialect, so an expectation must not lean on how one database
// stores a value; Truth exists for that reason.
INSTANTIATE_TEST_SUITE_P(Dialects, Import,
                         testing::Values(service::reldb::kSqlite, service::reldb::kPostgres, service::reldb::kMySQL),
                         model::testing::DialectName);

}  // namespace
}  // namespace nb::internal::app::bll
