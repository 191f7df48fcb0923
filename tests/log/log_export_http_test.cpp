// The log export through the running server: a workbook of what the caller
// may see, a PDF whose text reads back, the export's own log, and an error
// reply (no file) when the PDF font is missing.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include "pkg/xlsx/xlsx.h"
#include "tests/support/core_http.h"

namespace {

namespace json = nb::json;
namespace fs = std::filesystem;
using nb::tests::Escape;

// The test needs this system font; BeforeStart stops with a clear message where the file is
// absent.
constexpr const char* kFont = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";

class LogExportHttp : public nb::tests::CoreHttpTest {
 protected:
  void SetUp() override { Start("logexport"); }
  // The server reads the font relative to its working folder.
  void BeforeStart() override {
    ASSERT_TRUE(fs::exists(kFont)) << "fonts-wqy-microhei is not installed";
    fs::create_directories(dir / "configs");
    // A link, not a copy: the test later removes it to take the font away from the server, and the
    // system's own file stays untouched.
    fs::create_symlink(kFont, dir / "configs" / "microsoft.ttf");
  }
  std::string Post(const std::string& body) {
    auto r = Do("POST", "/log", body, rootToken);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["InsertedID"].get_string().value_or("");
  }
  // Goes through a file and the external pdftotext, whose "-" argument sends the text to the pipe.
  // If the pipe cannot be opened the result is empty, and the searches in the test then fail.
  std::string PdfText(const std::string& bytes) {
    const fs::path pdf = dir / "out.pdf";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before pdftotext opens it.
    std::ofstream(pdf, std::ios::binary) << bytes;
    std::string out;
    // in drawing order, so that a cell's wrapped lines follow each other
    FILE* p = ::popen(("pdftotext -q -raw " + pdf.string() + " -").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << "pdftotext (poppler-utils) failed";
    std::erase_if(out, [](char c) { return c == '\n' || c == ' '; });
    return out;
  }
};

TEST_P(LogExportHttp, TheSelectedLogsDownloadAsAWorkbookOrAPdfAndTheExportIsLogged) {
  Post(R"({"type":"分享画面","dashboard":{"id":"d1"},"data":{"name":"甲"},"diff":"<b>改 了</b>\u00a0","remoteAddr":"10.1.1.1"})");
  Post(R"({"type":"用户登录","data":{"name":"乙"},"diff":"a\u00a0b"})");
  // The sort fixes which log is row 1 and which row 2: 分 (U+5206) comes before 用 (U+7528). The
  // type filter also keeps the workbook export's own log out of the PDF that follows.
  const std::string query = R"({"filter":{"type":{"$in":["分享画面","用户登录"]}},"sort":{"type":1}})";

  auto xlsx = Do("GET", "/log/export/excel?query=" + Escape(query), "", rootToken);
  ASSERT_EQ(xlsx.status, 200) << xlsx.body.substr(0, 200);
  EXPECT_TRUE(std::regex_match(xlsx.header("content-disposition"),
                               std::regex(R"(attachment; filename=\d{8}-\d{6}\.xlsx)")))
      << xlsx.header("content-disposition");
  EXPECT_EQ(xlsx.header("content-type"), "application/octet-stream");
  auto book = nb::pkg::xlsx::Reader::OpenBytes(xlsx.body);
  ASSERT_TRUE(book) << book.error().Error();
  ASSERT_EQ((*book)->Sheets(), std::vector<std::string>{"Sheet1"});
  std::vector<std::vector<std::string>> rows;
  ASSERT_TRUE((*book)->Rows(0, [&](std::size_t, nb::pkg::xlsx::Row& r) {
    rows.push_back(r);
    return true;
  }));
  // One heading row and the two selected logs.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"操作时间", "操作人", "操作类型", "操作IP", "内容", "操作对象", "操作内容"}));
  ASSERT_EQ(rows[1].size(), 7u) << ::testing::PrintToString(rows[1]) << ::testing::PrintToString(rows[2]);
  EXPECT_EQ(rows[1][2], "分享画面");
  EXPECT_EQ(rows[1][3], "10.1.1.1");
  EXPECT_EQ(rows[1][4], "甲");
  EXPECT_EQ(rows[1][6], "改 了") << "tags and trailing no-break spaces go";
  EXPECT_EQ(rows[2][6], "a b") << "a no-break space inside becomes a plain one";
  EXPECT_EQ(rows[2][5], "乙") << "the workbook's object name falls back to the content name";

  auto pdf = Do("GET", "/log/export/pdf?query=" + Escape(query), "", rootToken);
  ASSERT_EQ(pdf.status, 200) << pdf.body.substr(0, 200);
  EXPECT_TRUE(pdf.header("content-disposition").ends_with(".pdf"));
  ASSERT_TRUE(pdf.body.starts_with("%PDF-")) << pdf.body.substr(0, 20);
  auto text = PdfText(pdf.body);
  for (const char* seen : {"操作时间", "操作内容", "分享画面", "用户登录", "10.1.1.1"})
    EXPECT_NE(text.find(seen), std::string::npos) << seen << " not in:\n" << text;

  // the export's own logs (the workbook's, the PDF's), as the exporting user
  auto done = store->Rows("log");
  std::size_t exports = 0;
  for (auto& r : done)
    if (r["type"].get_string().value_or("") == "导出操作日志") {
      ++exports;
      EXPECT_EQ(r["message"].get_string().value_or(""), "操作日志导出完成！");
      EXPECT_EQ(r["user"].get_string().value_or(""), kRoot);
    }
  EXPECT_EQ(exports, 2u);

  // without its font the PDF fails: an error reply, and a log that says so
  fs::remove(dir / "configs" / "microsoft.ttf");
  auto broken = Do("GET", "/log/export/pdf", "", rootToken);
  EXPECT_EQ(broken.status, 400) << broken.body.substr(0, 200);
  EXPECT_NE(broken.body.find("microsoft.ttf"), std::string::npos) << broken.body.substr(0, 200);
  std::size_t failed = 0;
  for (auto& r : store->Rows("log"))
    if (r["message"].get_string().value_or("").starts_with("操作日志导出pdf失败,")) ++failed;
  EXPECT_EQ(failed, 1u);
  EXPECT_EQ(Do("GET", "/log/export/excel", "", "").status, 401);
}

INSTANTIATE_TEST_SUITE_P(Dialects, LogExportHttp, ::testing::Values("sqlite", "postgres", "mariadb"));

}  // namespace
