// The cells of an exported log: names taken in their order, the object
// name's fallback that differs between workbook and PDF, the change text
// without markup.
#include "internal/app/bll/logs/b_log_export.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "json/json.h"

namespace nb::internal::app::bll {
namespace {

namespace entitys = service::entitys;

// A text that doesn't parse is reported but doesn't stop the test, which goes on with whatever the
// log holds by then.
entitys::LogSchema Log(const std::string& text) {
  entitys::LogSchema l;
  EXPECT_TRUE(json::Unmarshal(text, l)) << text;
  return l;
}

// Each log is turned into a row both ways, and cells 1, 4, 5 and 6 are compared; time and address
// are left out. The dashboard edit is the case where the two ways differ.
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
      // Has to stop the test on a short row, since the cells are read by index up to 6 below.
      ASSERT_EQ(row.size(), 7u);
      const auto& want = workbook ? c.workbook : c.pdf;
      EXPECT_EQ((std::vector<std::string>{row[1], row[4], row[5], row[6]}), want)
          << c.what << (workbook ? " (workbook)" : " (pdf)");
    }
  }
}

// LogPDF checks the font path before it creates a document, and its error names that path. The
// workbook needs no font, and an empty list of rows still gives one with its headers.
TEST(LogExportRows, APdfWithoutItsFontIsAnErrorNotAFile) {
  auto pdf = LogPDF({{"t", "u", "x", "a", "b", "c", "d"}}, "/nonexistent/microsoft.ttf");
  ASSERT_FALSE(pdf);
  EXPECT_NE(pdf.error().Error().find("microsoft.ttf"), std::string::npos) << pdf.error().Error();
  auto book = LogWorkbook({});
  ASSERT_TRUE(book) << book.error().Error();
  EXPECT_TRUE(book->starts_with("PK")) << "an xlsx is a zip archive";
}

// The dark pixels of a PDF's first page rendered in grey at 100 dpi.
std::size_t Ink(const std::string& pdf) {
  namespace fs = std::filesystem;
  // The process id keeps test processes that run at the same time out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / ("nb_pdf_ink_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The stream is a temporary that closes at the end of this statement, so the whole file is on
  // disk before pdftoppm opens it.
  std::ofstream(dir / "in.pdf", std::ios::binary) << pdf;
  const std::string cmd = "pdftoppm -q -gray -r 100 -f 1 -l 1 -singlefile " + (dir / "in.pdf").string() + " " +
                          (dir / "out").string();
  EXPECT_EQ(std::system(cmd.c_str()), 0) << "pdftoppm (poppler-utils) failed";
  std::ifstream in(dir / "out.pgm", std::ios::binary);
  std::string magic;
  int w = 0, h = 0, max = 0;
  in >> magic >> w >> h >> max;
  // Takes the single white space byte between the header and the pixels. Skipping white space
  // freely could swallow pixels whose value happens to be a space or a line break.
  in.get();
  // Filled with white, so pixels that can't be read don't count as dark. If the image is missing,
  // the size stays 0 by 0 and the result is 0.
  std::string pixels(static_cast<std::size_t>(w) * h, '\xff');
  in.read(pixels.data(), static_cast<std::streamsize>(pixels.size()));
  fs::remove_all(dir);
  std::size_t dark = 0;
  for (unsigned char p : pixels) dark += p < 128;
  return dark;
}

// Glyphs the CJK font builds from parts (the first four) drew nothing once
// the embedded face lost the parts; a plain glyph is the control.
TEST(LogExportRows, EveryGlyphOfACellIsDrawnIncludingThoseBuiltFromParts) {
  const std::string font = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";
  ASSERT_TRUE(std::filesystem::exists(font)) << "fonts-wqy-microhei is not installed";
  auto blank = LogPDF({{"", "", "", "", "", "", ""}}, font);
  ASSERT_TRUE(blank) << blank.error().Error();
  // The ink of the lines and the headers, which each PDF below has too. One glyph in a cell
  // doesn't change the row's height, so any surplus comes from that glyph.
  const std::size_t base = Ink(*blank);
  ASSERT_GT(base, 0u) << "the table's lines are drawn";
  for (const char* glyph : {"操", "作", "时", "间", "甲"}) {
    auto pdf = LogPDF({{glyph, "", "", "", "", "", ""}}, font);
    ASSERT_TRUE(pdf) << pdf.error().Error();
    EXPECT_GT(Ink(*pdf), base + 20) << glyph << " is drawn blank";
  }
}

}  // namespace
}  // namespace nb::internal::app::bll
