/*
 * Turns the logs a query finds into one file of seven text columns and records the attempt as a
 * further log. Export runs the query, ExportRow flattens each log into plain strings, and
 * LogWorkbook or LogPDF renders those rows without knowing of logs. Columns are matched by
 * position alone: headers, cell error texts, PDF column spans and the cells of ExportRow must keep
 * the same order and count. Errors come back as results, and Export writes its own log before it
 * passes the result on.
 */
#include "internal/app/bll/logs/b_log_export.h"

#include <hpdf.h>
#include <hpdf_font.h>
#include <hpdf_fontdef.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <re2/re2.h>

#include "internal/app/bll/logs/b_log.h"
#include "internal/app/module/require.h"
#include "logger/logger.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;
namespace fs = std::filesystem;

namespace {

constexpr std::array<const char*, 7> kHeaders{"操作时间", "操作人", "操作类型", "操作IP", "内容", "操作对象", "操作内容"};
constexpr std::array<const char*, 7> kCellErrors{"写入操作时间错误:%+v", "写入操作人错误:%+v", "写入操作类型错误:%+v",
                                                 "写入操作IP错误:%+v",   "写入内容错误:%+v",   "写入操作对象错误:%+v",
                                                 "写入操作内容错误:%+v"};

// Empty stands alike for a value that is no map, a missing name and a name that is no text, so
// callers try their next source on empty alone.
std::string NameIn(const json::Value& v) {
  const json::Value* n = v.is_map_kind() ? v.find("name") : nullptr;
  const std::string* s = n ? n->if_string() : nullptr;
  return s ? *s : std::string();
}

bool OneOf(const std::string& t, std::initializer_list<const char*> list) {
  for (const char* s : list)
    if (t == s) return true;
  return false;
}

// Tags removed, white space trimmed (the no-break space too), the no-break
// spaces inside turned into plain ones.
std::string CleanDiff(std::string s) {
  // (?s) lets the dot match line breaks, so a tag spread over lines goes too; the lazy match stops
  // at the first closing bracket and spares the text between tags.
  static const RE2 tags(R"((?s)<.+?>)");
  RE2::GlobalReplace(&s, tags, "");
  const std::string nbsp = "\xC2\xA0";
  auto blank = [&](std::size_t at) -> std::size_t {
    if (at < s.size() && std::isspace(static_cast<unsigned char>(s[at]))) return 1;
    if (s.compare(at, 2, nbsp) == 0) return 2;
    if (s.compare(at, 3, "\xE3\x80\x80") == 0) return 3;  // ideographic space
    return 0;
  };
  std::size_t from = 0;
  while (std::size_t n = blank(from)) from += n;
  s.erase(0, from);
  for (;;) {
    bool cut = false;
    // The start of the last white space isn't known, so each length is tried and a cut needs white
    // space of exactly n bytes at the end. For a text ending in C2 A0, n = 1 sees A0 alone and
    // fails in the default C locale, then n = 2 removes both bytes.
    for (std::size_t n : {1, 2, 3})
      if (s.size() >= n && blank(s.size() - n) == n) {
        s.erase(s.size() - n);
        cut = true;
        break;
      }
    if (!cut) break;
  }
  for (std::size_t at = s.find(nbsp); at != std::string::npos; at = s.find(nbsp, at)) s.replace(at, 2, " ");
  return s;
}

std::string ContentName(const entitys::LogSchema& l) {
  for (const json::Value* v : {&l.Data, &l.OldData, &l.TableData})
    if (auto n = NameIn(*v); !n.empty()) return n;
  if (l.Table && !l.Table->Title.empty()) return l.Table->Title;
  if (l.Dashboard && !l.Dashboard->Name.empty()) return l.Dashboard->Name;
  if (auto n = NameIn(l.Ext); !n.empty()) return n;
  return "空";
}

std::string ObjectName(const entitys::LogSchema& l, bool workbook) {
  std::string out;
  // True when the log carries the object its type speaks of, even one with an empty name. Such a
  // nameless object skips the ContentName fallback and goes on to the names in Data and OldData.
  bool named = false;
  const std::string& t = l.Type;
  if (OneOf(t, {"事件修改", "事件增加", "事件删除"})) {
    named = l.Event != nullptr;
    if (named) out = l.Event->Name;
  } else if (OneOf(t, {"分享画面", "新增普通画面", "新增模型画面", "新增资产画面", "编辑普通画面", "编辑模型画面",
                       "编辑资产画面", "删除普通画面", "删除模型画面", "删除资产画面", "新增工作表画面",
                       "编辑工作表画面", "删除工作表画面"})) {
    named = l.Dashboard != nullptr;
    if (named) out = l.Dashboard->Name;
  } else if (OneOf(t, {"工作表增加", "工作表修改", "工作表删除"})) {
    named = l.Table != nullptr;
    if (named) out = l.Table->Title;
  } else if (OneOf(t, {"工作表记录增加", "工作表记录修改", "工作表记录删除"})) {
    const json::Value* n = l.Ext.is_map_kind() ? l.Ext.find("name") : nullptr;
    named = n && n->is_string();
    if (named) out = *n->if_string();
  }
  // ContentName never gives an empty text, so a workbook stops here. The type 编辑画面 is in none of
  // the lists: with only a dashboard named D, a workbook shows D and a PDF ends at the
  // placeholder.
  if (!named) out = workbook ? ContentName(l) : std::string();
  if (out.empty()) out = NameIn(l.Data);
  if (out.empty()) out = NameIn(l.OldData);
  if (out.empty()) out = "空";
  return out;
}

// A temporary file only this process may read, removed when it goes.
struct TempFile {
  std::string path;
  TempFile() {
    std::string pattern = (fs::temp_directory_path() / "nb-logs-XXXXXX").string();
    int fd = ::mkstemp(pattern.data());  // created 0600
    if (fd >= 0) {
      ::close(fd);
      path = pattern;
    }
  }
  ~TempFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// Code points of a UTF-8 text, each as its bytes.
std::vector<std::string> Glyphs(const std::string& s) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    // The lead byte tells the length: 操 is E6 93 8D, and E6 >> 4 is 14, so three bytes are taken.
    // A byte that can't lead counts as one, which keeps the loop moving.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

struct PDFErrors {
  HPDF_STATUS code = HPDF_OK, detail = 0;
};
// Returns to the library, so the calls after an error still run. The first error is kept because
// later ones may merely follow from it.
void OnPDFError(HPDF_STATUS code, HPDF_STATUS detail, void* data) {
  auto* e = static_cast<PDFErrors*>(data);
  if (e->code == HPDF_OK) {
    e->code = code;
    e->detail = detail;
  }
}

// The code point of one UTF-8 sequence (as Glyphs cuts them); 0 when broken.
std::uint32_t CodePoint(const std::string& g) {
  if (g.empty()) return 0;
  const auto* b = reinterpret_cast<const unsigned char*>(g.data());
  if (g.size() == 1) return b[0];
  // The mask drops the length bits of the lead byte; each further byte adds six bits. E6 93 8D has
  // the mask 0F and gives 6, then 0x193, then 0x64CD.
  std::uint32_t cp = b[0] & (0xff >> (g.size() + 1));
  for (std::size_t i = 1; i < g.size(); ++i) {
    if ((b[i] & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b[i] & 0x3f);
  }
  return cp;
}

// The PDF library keeps only the glyphs it saw drawn in the embedded face,
// and marks the parts of a composed glyph too late for parts with a lower
// glyph number: such glyphs (many CJK ones) came out blank. The parts of
// every drawn glyph are marked here, from the face's own glyph table,
// before the document is saved.
void KeepGlyphParts(HPDF_Font font, const std::string& fontFile, const std::set<std::uint32_t>& codePoints) {
  // These casts reach into the library's internal structures, so the libharu headers used here
  // must match the linked library.
  auto* attr = font ? static_cast<HPDF_FontAttr>(font->attr) : nullptr;
  HPDF_FontDef def = attr ? attr->fontdef : nullptr;
  if (!def || def->type != HPDF_FONTDEF_TYPE_TRUETYPE) return;
  auto* tt = static_cast<HPDF_TTFontDefAttr>(def->attr);
  if (!tt || !tt->glyph_tbl.offsets || !tt->glyph_tbl.flgs) return;
  std::ifstream in(fontFile, std::ios::binary);
  if (!in) return;
  auto u16 = [](const unsigned char* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); };
  std::vector<std::uint16_t> todo;
  for (auto cp : codePoints)
    if (cp > 0 && cp <= 0xffff) todo.push_back(HPDF_TTFontDef_GetGlyphid(def, static_cast<HPDF_UINT16>(cp)));
  std::set<std::uint16_t> seen;
  while (!todo.empty()) {
    const std::uint16_t gid = todo.back();
    todo.pop_back();
    // A part may itself be composed, so parts join the same work list; the seen set ends the walk
    // even if parts refer to one another. The range test keeps gid + 1 inside the offsets, which
    // hold one entry more than there are glyphs.
    if (gid >= tt->num_glyphs || !seen.insert(gid).second) continue;
    tt->glyph_tbl.flgs[gid] = 1;
    const std::uint32_t at = tt->glyph_tbl.offsets[gid], end = tt->glyph_tbl.offsets[gid + 1];
    if (end <= at + 10) continue;  // empty, or too short to name parts
    std::string data(end - at, '\0');
    in.seekg(static_cast<std::streamoff>(tt->glyph_tbl.base_offset) + at);
    if (!in.read(data.data(), static_cast<std::streamsize>(data.size()))) {
      // After a failed read the stream would refuse later seeks and reads as well, so its state is
      // reset before the next glyph.
      in.clear();
      continue;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    if (static_cast<std::int16_t>(u16(p)) >= 0) continue;  // a simple glyph: no parts
    // a composed glyph: flags, part, its offsets and its transform, per part
    constexpr std::uint16_t kWords = 0x0001, kScale = 0x0008, kMore = 0x0020, kXYScale = 0x0040, kTwoByTwo = 0x0080;
    for (std::size_t i = 10; i + 4 <= data.size();) {
      const std::uint16_t flags = u16(p + i), part = u16(p + i + 2);
      todo.push_back(part);
      // Steps over one part record: flags 0x0029 (words, scale, more) take 4 + 4 + 2 = 10 bytes,
      // so the record after the first starts at 20.
      i += 4 + ((flags & kWords) ? 4 : 2);
      i += (flags & kScale) ? 2 : (flags & kXYScale) ? 4 : (flags & kTwoByTwo) ? 8 : 0;
      if (!(flags & kMore)) break;
    }
  }
}

}  // namespace

std::vector<std::string> ExportRow(const entitys::LogSchema& l, bool workbook) {
  return {l.Time,  l.User ? l.User->Name : std::string(), l.Type, l.RemoteAddr, ContentName(l),
          ObjectName(l, workbook), CleanDiff(l.Diff)};
}

errors::Result<std::string> LogWorkbook(const std::vector<std::vector<std::string>>& rows) {
  TempFile tmp;
  if (tmp.path.empty()) return errors::Err(errors::Plain("读取文件错误:no temporary file"));
  lxw_workbook* wb = workbook_new(tmp.path.c_str());
  if (!wb) return errors::Err(errors::Plain("读取文件错误:workbook not created"));
  lxw_worksheet* ws = workbook_add_worksheet(wb, nullptr);
  // workbook_close also frees the workbook, so an early exit goes through here, but nothing may
  // call this after the final close below.
  auto fail = [&](const std::string& text) {
    workbook_close(wb);
    return errors::Err(errors::Plain(text));
  };
  for (lxw_col_t c = 0; c < kHeaders.size(); ++c)
    if (auto e = worksheet_write_string(ws, 0, c, kHeaders[c], nullptr); e != LXW_NO_ERROR)
      return fail(errors::Sprintf("设置列名错误:%+v", std::string(lxw_strerror(e))));
  // Data starts at sheet row 1, under the headers. Cells past the seventh are dropped, which also
  // keeps kCellErrors[c] in range.
  for (std::size_t r = 0; r < rows.size(); ++r)
    for (lxw_col_t c = 0; c < rows[r].size() && c < kHeaders.size(); ++c)
      if (auto e = worksheet_write_string(ws, static_cast<lxw_row_t>(r + 1), c, rows[r][c].c_str(), nullptr);
          e != LXW_NO_ERROR)
        return fail(errors::Sprintf(kCellErrors[c], std::string(lxw_strerror(e))));
  if (auto e = workbook_close(wb); e != LXW_NO_ERROR)
    return errors::Err(errors::Plain(errors::Sprintf("读取文件错误:%+v", std::string(lxw_strerror(e)))));
  std::ifstream in(tmp.path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (!in) return errors::Err(errors::Plain("读取文件错误:the workbook cannot be read"));
  return bytes.str();
}

// Lays the table out by hand: wrap cuts cells into lines, drawRow places them and newPage opens
// pages, all sharing the current position. The header row is drawn once, not on each page.
errors::Result<std::string> LogPDF(const std::vector<std::vector<std::string>>& rows, const std::string& fontFile) {
  if (!fs::is_regular_file(fontFile))
    return errors::Err(errors::Plain(errors::Sprintf("字体文件[%s]不存在", fontFile)));
  PDFErrors err;
  HPDF_Doc pdf = HPDF_New(OnPDFError, &err);
  if (!pdf) return errors::Err(errors::Plain("PDF文档创建失败"));
  // Declared after err and so destroyed before it: the error handler's data still exists while the
  // document is freed.
  struct Free {
    HPDF_Doc d;
    ~Free() { HPDF_Free(d); }
  } free_{pdf};
  auto failed = [&](const char* what) {
    return errors::Err(errors::Plain(errors::Sprintf("%s: error 0x%x, detail %d", std::string(what),
                                                     static_cast<std::int64_t>(err.code),
                                                     static_cast<std::int64_t>(err.detail))));
  };
  HPDF_UseUTFEncodings(pdf);
  HPDF_SetCurrentEncoder(pdf, "UTF-8");
  // a collection's first face; a single TrueType file as it is
  const char* name = HPDF_LoadTTFontFromFile2(pdf, fontFile.c_str(), 0, HPDF_TRUE);
  if (!name) {
    // Drops the error of the collection loader. OnPDFError keeps the first one, so without this
    // reset the check before saving would fail a document whose font loaded on the second try.
    err = {};
    name = HPDF_LoadTTFontFromFile(pdf, fontFile.c_str(), HPDF_TRUE);
  }
  if (!name) return failed("字体文件读取失败");
  HPDF_Font font = HPDF_GetFont(pdf, name, "UTF-8");
  if (!font) return failed("字体读取失败");

  // 10 column units over 415 points; the last column spans four.
  constexpr float kWidth = 415, kUnit = kWidth / 10, kLine = 14, kTop = 40, kBottom = 40;
  // The spans add up to ten units of 41.5 points. Less the padding, a narrow column leaves 36.5
  // points, three glyphs of 10 points each, and the last column 161, sixteen of them.
  constexpr std::array<int, 7> kSpans{1, 1, 1, 1, 1, 1, 4};
  constexpr float kPadLeft = 4, kPadTop = 4, kPadRight = 1;
  HPDF_Page page = nullptr;
  // PDF coordinates grow upwards from the lower left corner, so y, the top edge of the next row,
  // falls as rows are drawn.
  float pageH = 0, left = 0, y = 0;
  auto newPage = [&] {
    page = HPDF_AddPage(pdf);
    HPDF_Page_SetSize(page, HPDF_PAGE_SIZE_A4, HPDF_PAGE_PORTRAIT);
    pageH = HPDF_Page_GetHeight(page);
    left = (HPDF_Page_GetWidth(page) - kWidth) / 2;
    y = pageH - kTop;
  };
  // the lines of a text wrapped to a width at a size
  auto wrap = [&](const std::string& text, float width, float size) {
    std::vector<std::string> lines(1);
    float used = 0;
    for (const auto& g : Glyphs(text)) {
      if (g == "\n") {
        lines.emplace_back();
        used = 0;
        continue;
      }
      float w = HPDF_Font_TextWidth(font, reinterpret_cast<const HPDF_BYTE*>(g.data()), g.size()).width * size / 1000;
      // A glyph wider than the column stays alone on its line; without the test for an empty line
      // it would push a blank one ahead of it.
      if (used + w > width && !lines.back().empty()) {
        lines.emplace_back();
        used = 0;
      }
      lines.back() += g;
      used += w;
    }
    return lines;
  };
  auto drawRow = [&](const std::vector<std::string>& cells, float size) {
    std::vector<std::vector<std::string>> lines;
    std::size_t most = 1;
    for (std::size_t c = 0; c < kSpans.size(); ++c) {
      lines.push_back(wrap(c < cells.size() ? cells[c] : std::string(), kSpans[c] * kUnit - kPadLeft - kPadRight, size));
      most = std::max(most, lines.back().size());
    }
    // a row longer than a page goes on over the next pages
    for (std::size_t first = 0; first < most;) {
      if (!page || y - kPadTop - kLine < kBottom) newPage();
      // A fresh A4 page starts near y = 802, so 802 - 40 - 4 leaves 758 points, or 54 lines of 14:
      // a row of 60 lines puts 54 there and 6 on the next page. Taking at least one line makes the
      // loop end.
      std::size_t fit = std::max<std::size_t>(1, static_cast<std::size_t>((y - kBottom - kPadTop) / kLine));
      std::size_t n = std::min(fit, most - first);
      const float h = kPadTop + n * kLine;
      float x = left;
      HPDF_Page_SetLineWidth(page, 0.5);
      for (std::size_t c = 0; c < kSpans.size(); ++c) {
        const float w = kSpans[c] * kUnit;
        // The box is stroked before the text begins, because path operators aren't allowed inside
        // a text object.
        HPDF_Page_Rectangle(page, x, y - h, w, h);
        HPDF_Page_Stroke(page);
        HPDF_Page_BeginText(page);
        HPDF_Page_SetFontAndSize(page, font, size);
        for (std::size_t i = 0; i < n && first + i < lines[c].size(); ++i)
          HPDF_Page_TextOut(page, x + kPadLeft, y - kPadTop - (i + 1) * kLine + 3, lines[c][first + i].c_str());
        HPDF_Page_EndText(page);
        x += w;
      }
      y -= h;
      first += n;
      if (first < most) page = nullptr;
    }
  };
  drawRow(std::vector<std::string>(kHeaders.begin(), kHeaders.end()), 12);
  for (const auto& r : rows) drawRow(r, 10);
  std::set<std::uint32_t> drawn;
  for (const char* h : kHeaders)
    for (const auto& g : Glyphs(h)) drawn.insert(CodePoint(g));
  for (const auto& r : rows)
    for (const auto& cell : r)
      for (const auto& g : Glyphs(cell)) drawn.insert(CodePoint(g));
  KeepGlyphParts(font, fontFile, drawn);
  // The drawing calls above are not checked one by one; an error in any of them shows here through
  // the handler's record.
  if (err.code != HPDF_OK) return failed("生成PDF失败");
  if (HPDF_SaveToStream(pdf) != HPDF_OK) return failed("生成PDF失败");
  HPDF_UINT32 size = HPDF_GetStreamSize(pdf);
  std::string out(size, '\0');
  // Goes in as the room in the buffer and comes out as the bytes read. A status other than OK is a
  // failure only when nothing was read.
  HPDF_UINT32 got = size;
  if (HPDF_ReadFromStream(pdf, reinterpret_cast<HPDF_BYTE*>(out.data()), &got) != HPDF_OK && got == 0)
    return failed("生成PDF失败");
  out.resize(got);
  return out;
}

errors::Result<std::shared_ptr<LogExport>> LogExport::New(Deps d) {
  NB_TRY(module::Check("bll::LogExport", {module::Required("LogBll", d.LogBll), module::Required("Clock", d.Clock)}));
  return std::shared_ptr<LogExport>(new LogExport(std::move(d)));
}

errors::Result<LogExport::File> LogExport::Export(const Caller& in, const std::string& kind,
                                                  service::reldb::QueryOption query) {
  const bool workbook = kind == "excel";
  // a list without projection reads the ids alone: the file asks for what
  // its columns show
  if (query.Project.empty())
    for (const char* k : {"time", "user", "type", "remoteAddr", "data", "oldData", "diff", "ext", "table", "tableData",
                          "dashboard", "event"})
      query.Project[k] = json::Value(1);
  // The error macros return from the enclosing function. Inside this lambda they leave only the
  // lambda, so a failed query or rendering still reaches the log written below.
  auto file = [&]() -> errors::Result<File> {
    NB_ASSIGN_OR_RETURN(auto page, d_.LogBll->Query(in, query));
    logger::WithContext(in.Ctx).Debugf("响应数据数量为:%+v", static_cast<std::int64_t>(page.Logs.size()));
    std::vector<std::vector<std::string>> rows;
    rows.reserve(page.Logs.size());
    for (const auto& l : page.Logs) rows.push_back(ExportRow(l, workbook));
    File f;
    std::time_t now = std::chrono::system_clock::to_time_t(d_.Clock->Now());
    std::tm lt{};
    localtime_r(&now, &lt);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &lt);
    f.Name = std::string(stamp) + (workbook ? ".xlsx" : ".pdf");
    NB_ASSIGN_OR_RETURN(f.Bytes, workbook ? LogWorkbook(rows) : LogPDF(rows, d_.FontFile));
    return f;
  }();
  // the export's own log, whatever came of it
  entitys::LogSchema log;
  log.Type = "导出操作日志";
  log.Message = file ? "操作日志导出完成！" : "操作日志导出pdf失败," + file.error().Error();
  log.RemoteAddr = in.RemoteAddr;
  log.User = std::make_shared<entitys::UserSchema>();
  log.User->ID = in.UserID;
  // When this log can't be written, that is only reported to the program's logger; the caller
  // still gets the file or its error.
  if (auto r = d_.LogBll->Create(in, log); !r)
    logger::WithContext(in.Ctx).Errorf("项目[%s]操作日志导出失败:%s", in.ProjectID, r.error().Error());
  return file;
}

}  // namespace nb::internal::app::bll
