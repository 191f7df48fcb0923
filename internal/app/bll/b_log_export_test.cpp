// The cells of an exported log: names taken in their order, the object
// name's fallback that differs between workbook and PDF, the change text
// without markup.
#include "internal/app/bll/b_log_export.h"

#include <gtest/gtest.h>

#include "json/json.h"

namespace nb::internal::app::bll {
namespace {

namespace entitys = service::entitys;

// Uses EXPECT because a fatal assertion cannot stand in a function that returns a value; a text
// that does not parse is reported and the test goes on with what was read.
entitys::LogSchema Log(const std::string& text) {
  entitys::LogSchema l;
  EXPECT_TRUE(json::Unmarshal(text, l)) << text;
  return l;
}

// Each case is exported twice, as workbook and as PDF: a dashboard edit gives the object "D" in
// the workbook and "空" in the PDF, while a dashboard share gives "D" in both.
TEST(LogExportRows, NamesFallBackInOrderAndTheChangeTextLosesItsMarkup) {
  struct Case {
    const char* what;
    const char* log;
    std::vector<std::string> workbook, pdf;  // operator, content, object, change
  } cases[] = {
      {"no user, no names", R"({"type":"用户登录"})", {"", "空", "空", ""}, {"", "空", "空", ""}},
      {"a dashboard edit", R"({"type":"编辑画面","dashboard":{"id":"d","name":"D"}})", {"", "D", "D", ""},
       {"", "D", "空", ""}},
      {"a dashboard share", R"({"type":"分享画面","dashboard":{"id":"d","name":"D"},"user":{"id":"u","name":"U"}})",
       {"U", "D", "D", ""}, {"U", "D", "D", ""}},
      {"data before old data before the row", R"({"type":"x","data":{"name":"a"},"oldData":{"name":"b"},"tableData":{"name":"c"}})",
       {"", "a", "a", ""}, {"", "a", "a", ""}},
      {"a row change names the row by ext", R"({"type":"工作表记录修改","ext":{"name":"R"},"oldData":{"name":"o"}})",
       {"", "o", "R", ""}, {"", "o", "R", ""}},
      {"a table change without its table", R"({"type":"工作表修改","table":{"id":"t","title":"T"},"oldData":{"name":"o"}})",
       {"", "o", "T", ""}, {"", "o", "T", ""}},
      {"tags and no-break spaces", R"({"type":"x","diff":"<p class=\"a\">改\n了</p>\u00a0"})", {"", "空", "空", "改\n了"},
       {"", "空", "空", "改\n了"}},
      {"a no-break space inside", R"({"type":"x","diff":" a\u00a0b "})", {"", "空", "空", "a b"}, {"", "空", "空", "a b"}},
  };
  for (const auto& c : cases) {
    auto l = Log(c.log);
    for (bool workbook : {true, false}) {
      auto row = ExportRow(l, workbook);
      // The cells are indexed up to 6 below, so a shorter row has to stop the test here.
      ASSERT_EQ(row.size(), 7u);
      const auto& want = workbook ? c.workbook : c.pdf;
      // Compares cells 1, 4, 5 and 6, in the order the Case comment gives; cells 0, 2 and 3 are
      // left out.
      EXPECT_EQ((std::vector<std::string>{row[1], row[4], row[5], row[6]}), want)
          << c.what << (workbook ? " (workbook)" : " (pdf)");
    }
  }
}

TEST(LogExportRows, APdfWithoutItsFontIsAnErrorNotAFile) {
  auto pdf = LogPDF({{"t", "u", "x", "a", "b", "c", "d"}}, "/nonexistent/microsoft.ttf");
  ASSERT_FALSE(pdf);
  EXPECT_NE(pdf.error().Error().find("microsoft.ttf"), std::string::npos) << pdf.error().Error();
  // No rows at all is still valid input: the workbook comes back as a file, not as an error.
  auto book = LogWorkbook({});
  ASSERT_TRUE(book) << book.error().Error();
  EXPECT_TRUE(book->starts_with("PK")) << "an xlsx is a zip archive";
}

}  // namespace
}  // namespace nb::internal::app::bll
