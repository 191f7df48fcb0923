// The workbook reader against workbooks written at test time by the
// workbook writer library: shown texts by number format, shared and inline
// strings, gaps, sheet order and the inflation bound; and against packages
// put together part by part: the XML forms a writer may use, and hostile
// workbooks that claim far more than they hold.
#include "pkg/xlsx/xlsx.h"
#include "pkg/xlsx/workbook_for_test.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace nb::pkg::xlsx {
namespace {

// Gives each test a workbook path of its own: the process id keeps parallel runs apart, the test
// name the tests of one process. Write closes the file, so it has to come before Read.
class Written : public ::testing::Test {
 protected:
  void SetUp() override {
    path = (std::filesystem::temp_directory_path() /
            ("xlsx_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".xlsx"))
               .string();
  }
  void TearDown() override { std::filesystem::remove(path); }
  // Writes a workbook; fill gets the workbook (constant memory: inline strings).
  void Write(const std::function<void(lxw_workbook*)>& fill, bool inlineStrings = false) {
    lxw_workbook_options opt{};
    // In constant-memory mode the library writes a row out once a later one begins, so fill must
    // write its rows in ascending order; cells of an earlier row would be dropped.
    opt.constant_memory = inlineStrings ? LXW_TRUE : LXW_FALSE;
    lxw_workbook* wb = workbook_new_opt(path.c_str(), &opt);
    ASSERT_TRUE(wb);
    fill(wb);
    ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);
  }
  // A workbook that does not open marks the test failed but still returns, as an empty Workbook,
  // so callers assert the sheet count before they index into it.
  Workbook Read(const Limits& limits = {}) {
    auto wb = Open(path, limits);
    EXPECT_TRUE(wb) << wb.error().Error();
    return wb ? *wb : Workbook{};
  }
  std::string path;
};

// Sections split by ";" serve positive, negative and zero values: -5 takes "(0.00)", whose
// brackets stand in for the sign, and 0 takes the third section, "zero".
TEST(FormatNumber, ShownTextByFormatCode) {
  struct Case {
    double v;
    const char* code;
    const char* want;
  };
  // In a date code "mm" is the month, but minutes next to hours or seconds. The day fraction
  // 0.588298611 is 50828.99999 seconds, so it has to be rounded to 50829 to show 14:07:09. Serials
  // 59 and 61 lie around day 60, the 29 February 1900 that the 1900 date system counts though it
  // did not exist; 61 is therefore 1 March.
  const Case cases[] = {
      {12, "General", "12"},
      {12.5, "General", "12.5"},
      {0.1 + 0.2, "General", "0.3"},
      {-3, "", "-3"},
      {12.5, "0.00", "12.50"},
      {12.345, "0.0", "12.3"},
      {1234567.891, "#,##0.00", "1,234,567.89"},
      {1234567, "#,##0", "1,234,567"},
      {0.256, "0%", "26%"},
      {0.256, "0.00%", "25.60%"},
      {12345.678, "0.00E+00", "1.23E+04"},
      {-5, "0.00;(0.00)", "(5.00)"},
      {0, "0.00;-0.00;\"zero\"", "zero"},
      {42, "\"No. \"0", "No. 42"},
      {45356.588298611, "yyyy-mm-dd hh:mm:ss", "2024-03-05 14:07:09"},
      {45356, "yyyy/m/d", "2024/3/5"},
      {45356, "mm-dd-yy", "03-05-24"},
      {45356, "d-mmm-yy", "5-Mar-24"},
      {45356, "dddd, mmmm d", "Tuesday, March 5"},
      {0.5, "h:mm AM/PM", "12:00 PM"},
      {0.75, "hh:mm", "18:00"},
      {45356.5, "yyyy\"年\"m\"月\"d\"日\"", "2024年3月5日"},
      {59, "yyyy-mm-dd", "1900-02-28"},
      {61, "yyyy-mm-dd", "1900-03-01"},
      {0, "yyyy-mm-dd", "1899-12-31"},
      {1.5, "[h]:mm", "12:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatNumber(c.v, c.code), c.want) << c.v << " " << c.code;
  EXPECT_EQ(FormatNumber(0, "yyyy-mm-dd", true), "1904-01-01");
}

TEST(FormatNumber, BuiltInCodesAndColumns) {
  EXPECT_EQ(BuiltInFormat(14), "mm-dd-yy");
  EXPECT_EQ(BuiltInFormat(49), "@");
  EXPECT_EQ(BuiltInFormat(999), "");
  EXPECT_EQ(ColumnOf("A1"), 0);
  EXPECT_EQ(ColumnOf("Z9"), 25);
  // Letters count in base 26 with A as 1: AA is 1 * 26 + 1 = 27, less one for the 0-based column.
  EXPECT_EQ(ColumnOf("AA3"), 26);
  EXPECT_EQ(ColumnOf("12"), -1);
}

TEST_F(Written, CellsShowTheirFormattedText) {
  // Both passes write the same cells to the same path and must read alike, though the texts come
  // once from the shared string table and once from the cells themselves.
  for (bool inlineStrings : {false, true}) {
    Write(
        [](lxw_workbook* wb) {
          lxw_worksheet* ws = workbook_add_worksheet(wb, "data");
          lxw_format* money = workbook_add_format(wb);
          format_set_num_format(money, "#,##0.00");
          lxw_format* when = workbook_add_format(wb);
          format_set_num_format(when, "yyyy-mm-dd hh:mm:ss");
          lxw_format* builtin = workbook_add_format(wb);
          format_set_num_format_index(builtin, 14);
          worksheet_write_string(ws, 0, 0, "caption", nullptr);
          worksheet_write_string(ws, 1, 0, " 名称 ", nullptr);
          worksheet_write_string(ws, 1, 1, "amount", nullptr);
          worksheet_write_number(ws, 2, 0, 12, nullptr);
          worksheet_write_number(ws, 2, 1, 1234.5, money);
          lxw_datetime dt = {2024, 3, 5, 14, 7, 9.0};
          worksheet_write_datetime(ws, 2, 2, &dt, when);
          worksheet_write_datetime(ws, 2, 3, &dt, builtin);
          worksheet_write_boolean(ws, 2, 4, 1, nullptr);
          worksheet_write_boolean(ws, 2, 5, 0, nullptr);
          // row 4 left out, row 5 only in column C
          worksheet_write_string(ws, 4, 2, "late", nullptr);
          // a row whose only cell is blank holds no cells
          worksheet_write_blank(ws, 5, 1, money);
          worksheet_write_string(ws, 6, 0, "after", nullptr);
        },
        inlineStrings);
    Workbook wb = Read();
    ASSERT_EQ(wb.Sheets.size(), 1u);
    const auto& rows = wb.Sheets[0].Rows;
    ASSERT_EQ(rows.size(), 7u) << inlineStrings;
    EXPECT_EQ(rows[0], Row{"caption"});
    EXPECT_EQ(rows[1], (Row{" 名称 ", "amount"})) << "texts are shown untrimmed";
    EXPECT_EQ(rows[2], (Row{"12", "1,234.50", "2024-03-05 14:07:09", "03-05-24", "TRUE", "FALSE"}));
    EXPECT_TRUE(rows[3].empty());
    EXPECT_EQ(rows[4], (Row{"", "", "late"}));
    EXPECT_TRUE(rows[5].empty());
    EXPECT_EQ(rows[6], Row{"after"});
  }
}

TEST_F(Written, SheetsInWorkbookOrder) {
  Write([](lxw_workbook* wb) {
    // This order is neither ascending nor descending, so a reader that sorted sheets by name would
    // fail the checks.
    for (const char* name : {"zeta", "alpha", "mid"}) {
      lxw_worksheet* ws = workbook_add_worksheet(wb, name);
      worksheet_write_string(ws, 0, 0, name, nullptr);
    }
  });
  Workbook wb = Read();
  ASSERT_EQ(wb.Sheets.size(), 3u);
  EXPECT_EQ(wb.Sheets[0].Name, "zeta");
  EXPECT_EQ(wb.Sheets[1].Rows[0][0], "alpha");
  EXPECT_EQ(wb.Sheets[2].Name, "mid");
}

TEST_F(Written, InflationPastTheBoundAndNonWorkbooksFail) {
  Write([](lxw_workbook* wb) {
    lxw_worksheet* ws = workbook_add_worksheet(wb, nullptr);
    // Repeated text packs small but inflates well past 20000 bytes: 2000 rows at even 40 bytes of
    // XML each make 80000.
    for (int r = 0; r < 2000; ++r) worksheet_write_string(ws, r, 0, "a fairly repetitive text", nullptr);
  });
  auto fine = Open(path);
  ASSERT_TRUE(fine) << fine.error().Error();
  EXPECT_EQ(fine->Sheets[0].Rows.size(), 2000u);
  auto bounded = Open(path, Limits{.MaxInflated = 20000});
  ASSERT_FALSE(bounded);
  EXPECT_NE(bounded.error().Error().find("超过"), std::string::npos) << bounded.error().Error();

  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before Open reads it.
  std::ofstream(path, std::ios::trunc) << "not a workbook";
  EXPECT_FALSE(Open(path));
  EXPECT_FALSE(OpenBytes("PK\x03\x04 broken"));
  EXPECT_FALSE(Open(path + ".missing"));
}


using testing::Book;
using testing::Repeat;

TEST(Parts, TheXmlFormsOfWritersReadAsTheyShow) {
  // Text runs are joined while phonetic text is left out, and &#x4E2D; and &#25991; give 中文. In
  // the last string the CDATA section ends at the first "]]>", so of the four brackets the first
  // two are content.
  std::string shared =
      "<si><t>plain</t></si>"
      "<si><r><t>rich </t></r><r><rPr><b/></rPr><t>text</t></r><rPh><t>phonetic</t></rPh></si>"
      "<si><t xml:space=\"preserve\"> a&lt;b&amp;c &#x4E2D;&#25991; &unknown; </t></si>"
      "<si><t><![CDATA[<raw> & ]]]]><!-- a comment -->line\r\nnext</t></si>";
  // B2 and rows 4 and 5 are left out and must show as "" and as empty rows. Row 6 gives B6 before
  // A6, so cells are placed by reference, not by order of arrival.
  std::string data =
      "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c></row>"
      "<row r=\"2\"><c r=\"A2\" t=\"s\"><v>2</v></c><c r=\"C2\" t=\"s\"><v>3</v></c></row>"
      // no "r" on the row or its cells: the next positions
      "<row><c t=\"inlineStr\"><is><t>in</t></is></c><c t=\"b\"><v>1</v></c><c t=\"str\"><f>A1</f><v>calc</v></c></row>"
      "<row r=\"6\" spans=\"1:2\"><c r=\"B6\"><v>2.5</v></c><c r=\"A6\" s=\"0\"/></row>";
  auto wb = OpenBytes(Book(1, data, shared));
  ASSERT_TRUE(wb) << wb.error().Error();
  const auto& rows = wb->Sheets[0].Rows;
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0], (Row{"plain", "rich text"}));
  EXPECT_EQ(rows[1], (Row{" a<b&c 中文 &unknown; ", "", "<raw> & ]]line\nnext"}));
  EXPECT_EQ(rows[2], (Row{"in", "TRUE", "calc"}));
  EXPECT_TRUE(rows[3].empty());
  EXPECT_TRUE(rows[4].empty());
  EXPECT_EQ(rows[5], (Row{"", "2.5"}));

  // Broken documents fail; they are never read in part as if whole.
  for (const std::string& bad : {std::string("<row r=\"1\"><c><v>1</v></row>"), std::string("<row r=\"1\"><c"),
                                 std::string("<row r=\"3\"/><row r=\"2\"/>"),
                                 "<row r=\"1\"><c r=\"A1\" t=\"" + std::string(70000, 'x') + "\"/></row>"}) {
    auto r = OpenBytes(Book(1, bad));
    EXPECT_FALSE(r) << bad.substr(0, 40);
    if (!r) {
      // The inputs are a wrong end tag, an unfinished cell tag, a row number going backwards and a
      // tag of over 70000 bytes where 65536 are allowed. None of these is a matter of Limits, so
      // the error must carry no bound.
      EXPECT_FALSE(BoundOf(r.error())) << r.error().Error();
    }
  }
}

TEST(Parts, RowsStreamUntilTheReaderStops) {
  std::string data = Repeat(20000, [](int i) {
    return "<row r=\"" + std::to_string(i) + "\"><c r=\"A" + std::to_string(i) + "\"><v>" + std::to_string(i) +
           "</v></c></row>";
  });
  // Kept in a variable because the reader goes on using these bytes in Rows after OpenBytes has
  // returned.
  std::string bytes = Book(2, data);
  // Each sheet holds 20000 rows, past the 15000 allowed, yet opening succeeds: rows are counted as
  // they are handed out.
  auto reader = Reader::OpenBytes(bytes, Limits{.MaxRows = 15000});
  ASSERT_TRUE(reader) << reader.error().Error();
  EXPECT_EQ((*reader)->Sheets(), (std::vector<std::string>{"s0", "s1"}));
  std::vector<std::size_t> seen;
  auto r = (*reader)->Rows(0, [&](std::size_t index, Row& row) {
    EXPECT_EQ(row, Row{std::to_string(index + 1)});
    seen.push_back(index);
    return seen.size() < 3;
  });
  ASSERT_TRUE(r) << r.error().Error();
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1, 2}));
  // The rows of all sheets count together: the second sheet passes the bound.
  std::size_t second = 0;
  r = (*reader)->Rows(1, [&](std::size_t, Row&) { return ++second, true; });
  ASSERT_FALSE(r);
  EXPECT_EQ(BoundOf(r.error()), Bound::Rows) << r.error().Error();
  // The first sheet used 3 of the 15000 rows, the one that stopped it included, so 14997 remain
  // and the next row fails before fn sees it.
  EXPECT_EQ(second, 15000u - 3);
}

// Workbooks of a few kilobytes that list, number or repeat far more than
// they hold: each fails on its bound when it meets it, having handed out
// next to nothing.
TEST(Parts, HostileWorkbooksStopAtTheirBound) {
  struct Case {
    std::string name, bytes;
    Limits limits;
    Bound want;
  };
  std::vector<Case> cases;
  for (auto& h : testing::HostileWorkbooks()) cases.push_back({h.name, std::move(h.bytes), {}, h.bound});
  const std::string megabyte(1 << 20, 'm');
  // 40 sheets would already pass the default bound of 32, so MaxSheets is raised to let row number
  // 1048576 meet MaxRows (100000) instead.
  cases.push_back({"the last row numbered", Book(40, "<row r=\"1048576\"/>"), {.MaxSheets = 64}, Bound::Rows});
  cases.push_back({"shared strings past the text held",
                   Book(1, "", Repeat(5, [&](int) { return "<si><t>" + megabyte + "</t></si>"; })),
                   {.MaxText = 4 << 20},
                   Bound::Text});
  for (const auto& k : cases) {
    EXPECT_LT(k.bytes.size(), 64u << 10) << k.name;
    std::size_t rows = 0;
    auto reader = Reader::OpenBytes(k.bytes, k.limits);
    errors::OptErr failed;
    // A bound may be met while the lists are read or only in the rows, so the failures of both
    // stages end up in failed.
    if (!reader) {
      failed = reader.error();
    } else {
      for (std::size_t i = 0; i < (*reader)->Sheets().size() && !failed; ++i)
        if (auto r = (*reader)->Rows(i, [&](std::size_t, Row&) { return ++rows, true; }); !r) failed = r.error();
    }
    ASSERT_TRUE(failed) << k.name;
    EXPECT_EQ(BoundOf(*failed), k.want) << k.name << ": " << failed->Error();
    EXPECT_LT(rows, 100u) << k.name;
  }
  // Within the bounds the same forms read.
  auto fine = OpenBytes(Book(2, "<row r=\"3\"><c r=\"J3\" t=\"s\"><v>0</v></c></row>", "<si><t>ok</t></si>"));
  ASSERT_TRUE(fine) << fine.error().Error();
  EXPECT_EQ(fine->Sheets[1].Rows.size(), 3u);
  EXPECT_EQ(fine->Sheets[1].Rows[2].back(), "ok");
}

}  // namespace
}  // namespace nb::pkg::xlsx
