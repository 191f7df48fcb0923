#include "pkg/xlsx/xlsx.h"

#include <zip.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <pugixml.hpp>

namespace nb::pkg::xlsx {

namespace {

// ---- the package ----

struct Archive {
  zip_t* z = nullptr;
  zip_source_t* src = nullptr;  // owned by z once opened
  std::uint64_t inflated = 0;
  std::uint64_t limit = 0;
  ~Archive() {
    if (z) zip_discard(z);
  }
};

// The bytes of a part; nullopt when the package has no such part. Reading
// stops once the parts read so far pass the limit.
errors::Result<std::optional<std::string>> Part(Archive& a, const std::string& name) {
  zip_int64_t index = zip_name_locate(a.z, name.c_str(), 0);
  if (index < 0) return std::optional<std::string>{};
  zip_file_t* f = zip_fopen_index(a.z, static_cast<zip_uint64_t>(index), 0);
  if (!f) return errors::Err(errors::Errorf("读取工作簿[%s]失败:%s", name, zip_strerror(a.z)));
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> hold(f, zip_fclose);
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    zip_int64_t n = zip_fread(f, buf, sizeof buf);
    if (n < 0) return errors::Err(errors::Errorf("读取工作簿[%s]失败:%s", name, zip_file_strerror(f)));
    if (n == 0) break;
    a.inflated += static_cast<std::uint64_t>(n);
    if (a.inflated > a.limit)
      return errors::Err(errors::Errorf("工作簿解压后超过%d字节", static_cast<long long>(a.limit)));
    out.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

errors::Result<pugi::xml_document> ParsePart(Archive& a, const std::string& name, bool required) {
  pugi::xml_document doc;
  auto bytes = Part(a, name);
  if (!bytes) return errors::Err(bytes.error());
  if (!*bytes) {
    if (required) return errors::Err(errors::Errorf("工作簿缺少[%s]", name));
    return doc;
  }
  auto ok = doc.load_buffer((*bytes)->data(), (*bytes)->size(), pugi::parse_default | pugi::parse_ws_pcdata);
  if (!ok) return errors::Err(errors::Errorf("解析工作簿[%s]失败:%s", name, ok.description()));
  return doc;
}

// Element names may carry a namespace prefix; match on the local name.
std::string_view Local(const char* name) {
  std::string_view n(name);
  auto at = n.find(':');
  return at == std::string_view::npos ? n : n.substr(at + 1);
}
template <class F>
void Children(const pugi::xml_node& node, std::string_view name, F f) {
  for (auto c : node.children())
    if (c.type() == pugi::node_element && Local(c.name()) == name) f(c);
}
pugi::xml_node Child(const pugi::xml_node& node, std::string_view name) {
  for (auto c : node.children())
    if (c.type() == pugi::node_element && Local(c.name()) == name) return c;
  return {};
}
const char* Attr(const pugi::xml_node& node, std::string_view name) {
  for (auto a : node.attributes())
    if (Local(a.name()) == name) return a.value();
  return "";
}

// The text of a string item: its <t>, or the <t> of each run.
std::string ItemText(const pugi::xml_node& si) {
  if (auto t = Child(si, "t")) return t.text().get();
  std::string out;
  Children(si, "r", [&](const pugi::xml_node& r) {
    if (auto t = Child(r, "t")) out += t.text().get();
  });
  return out;
}

// "xl/worksheets/sheet1.xml" from a relationship target seen from "xl/".
std::string Resolve(std::string_view target) {
  if (!target.empty() && target.front() == '/') return std::string(target.substr(1));
  std::string base = "xl/";
  std::string t(target);
  while (t.rfind("../", 0) == 0) {
    t.erase(0, 3);
    base.clear();
  }
  return base + t;
}

// ---- dates ----

struct Civil {
  long long y;
  unsigned m, d;
};
Civil FromDays(long long z) {  // days since 1970-01-01
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long y = static_cast<long long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

struct Moment {
  Civil date;
  int hour = 0, minute = 0, second = 0, milli = 0;
  int weekday = 0;  // 0 Sunday
};

Moment MomentOf(double serial, bool date1904) {
  long long ms = std::llround(serial * 86400000.0);
  long long days = ms >= 0 ? ms / 86400000 : -((-ms + 86399999) / 86400000);
  long long rest = ms - days * 86400000;
  // Days since 1970-01-01: the 1900 system counts from 1899-12-30 (its
  // phantom 29 February 1900 makes serials below 61 a day early).
  long long unixDays;
  if (date1904)
    unixDays = days - 24107;
  else if (days < 61)
    unixDays = days - 25568;
  else
    unixDays = days - 25569;
  Moment m;
  m.date = FromDays(unixDays);
  m.weekday = static_cast<int>(((unixDays % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  m.hour = static_cast<int>(rest / 3600000);
  m.minute = static_cast<int>(rest / 60000 % 60);
  m.second = static_cast<int>(rest / 1000 % 60);
  m.milli = static_cast<int>(rest % 1000);
  return m;
}

const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                         "July",    "August",   "September", "October", "November", "December"};
const char* kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// One section of a format code into its tokens: runs of one date letter, a
// literal text, or "AM/PM"/"A/P".
struct Token {
  enum Kind { Lit, Date, AmPm, Frac } kind;
  std::string text;  // Lit: the text; Date: the run in lower case; Frac: the zeros
};

std::vector<Token> Tokens(std::string_view code) {
  std::vector<Token> out;
  auto lit = [&](std::string s) {
    if (!out.empty() && out.back().kind == Token::Lit)
      out.back().text += s;
    else
      out.push_back({Token::Lit, std::move(s)});
  };
  for (std::size_t i = 0; i < code.size();) {
    char c = code[i];
    char l = Lower(c);
    if (c == '"') {
      auto end = code.find('"', i + 1);
      if (end == std::string_view::npos) end = code.size();
      lit(std::string(code.substr(i + 1, end - i - 1)));
      i = end + 1;
    } else if (c == '\\' && i + 1 < code.size()) {
      lit(std::string(1, code[i + 1]));
      i += 2;
    } else if (c == '[') {
      auto end = code.find(']', i);
      if (end == std::string_view::npos) end = code.size() - 1;
      std::string inner(code.substr(i + 1, end - i - 1));
      std::string low;
      for (char ch : inner) low += Lower(ch);
      if (!low.empty() && (low[0] == 'h' || low[0] == 'm' || low[0] == 's') &&
          low.find_first_not_of(low[0]) == std::string::npos)
        out.push_back({Token::Date, low});
      i = end + 1;
    } else if (code.substr(i, 5) == "AM/PM" || code.substr(i, 5) == "am/pm") {
      out.push_back({Token::AmPm, "AM/PM"});
      i += 5;
    } else if (code.substr(i, 3) == "A/P" || code.substr(i, 3) == "a/p") {
      out.push_back({Token::AmPm, "A/P"});
      i += 3;
    } else if (l == 'y' || l == 'm' || l == 'd' || l == 'h' || l == 's') {
      std::size_t j = i;
      while (j < code.size() && Lower(code[j]) == l) ++j;
      out.push_back({Token::Date, std::string(j - i, l)});
      i = j;
    } else if (c == '.' && i + 1 < code.size() && code[i + 1] == '0' && !out.empty() &&
               out.back().kind == Token::Date && out.back().text[0] == 's') {
      std::size_t j = i + 1;
      while (j < code.size() && code[j] == '0') ++j;
      out.push_back({Token::Frac, std::string(j - i - 1, '0')});
      i = j;
    } else if (c == '_' || c == '*') {
      if (c == '_') lit(" ");
      i += 2;
    } else {
      lit(std::string(1, c));
      ++i;
    }
  }
  return out;
}

bool IsDateCode(std::string_view code) {
  for (const auto& t : Tokens(code))
    if (t.kind == Token::Date || t.kind == Token::AmPm) return true;
  return false;
}

std::string Pad(long long v, std::size_t width) {
  std::string s = std::to_string(v < 0 ? -v : v);
  if (s.size() < width) s.insert(0, width - s.size(), '0');
  return v < 0 ? "-" + s : s;
}

std::string FormatDate(double value, std::string_view code, bool date1904) {
  auto tokens = Tokens(code);
  bool twelve = false;
  for (const auto& t : tokens) twelve |= t.kind == Token::AmPm;
  Moment m = MomentOf(value, date1904);
  // A fraction shown after seconds keeps the milliseconds; else round them
  // into the seconds shown.
  bool frac = false;
  for (const auto& t : tokens) frac |= t.kind == Token::Frac;
  if (!frac && m.milli >= 500) m = MomentOf(value + 0.5 / 86400.0, date1904), m.milli = 0;
  std::string out;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    if (t.kind == Token::Lit) {
      out += t.text;
      continue;
    }
    if (t.kind == Token::AmPm) {
      bool pm = m.hour >= 12;
      out += t.text == "AM/PM" ? (pm ? "PM" : "AM") : (pm ? "P" : "A");
      continue;
    }
    if (t.kind == Token::Frac) {
      std::string ms = Pad(m.milli, 3);
      out += "." + ms.substr(0, std::min<std::size_t>(t.text.size(), 3));
      continue;
    }
    const std::string& r = t.text;
    switch (r[0]) {
      case 'y':
        out += r.size() <= 2 ? Pad(m.date.y % 100, 2) : Pad(m.date.y, 4);
        break;
      case 'd':
        if (r.size() == 1) out += std::to_string(m.date.d);
        else if (r.size() == 2) out += Pad(m.date.d, 2);
        else if (r.size() == 3) out += std::string(kDays[m.weekday]).substr(0, 3);
        else out += kDays[m.weekday];
        break;
      case 'h': {
        int h = m.hour;
        if (twelve) h = h % 12 == 0 ? 12 : h % 12;
        out += r.size() >= 2 ? Pad(h, 2) : std::to_string(h);
        break;
      }
      case 's':
        out += r.size() >= 2 ? Pad(m.second, 2) : std::to_string(m.second);
        break;
      case 'm': {
        // Minutes right after hours or right before seconds; else months.
        bool minute = false;
        for (std::size_t j = i; j-- > 0;)
          if (tokens[j].kind == Token::Date) {
            minute = tokens[j].text[0] == 'h';
            break;
          }
        for (std::size_t j = i + 1; !minute && j < tokens.size(); ++j)
          if (tokens[j].kind == Token::Date) {
            minute = tokens[j].text[0] == 's';
            break;
          }
        if (minute) {
          out += r.size() >= 2 ? Pad(m.minute, 2) : std::to_string(m.minute);
        } else if (r.size() == 1) {
          out += std::to_string(m.date.m);
        } else if (r.size() == 2) {
          out += Pad(m.date.m, 2);
        } else if (r.size() == 3) {
          out += std::string(kMonths[m.date.m - 1]).substr(0, 3);
        } else if (r.size() == 5) {
          out += kMonths[m.date.m - 1][0];
        } else {
          out += kMonths[m.date.m - 1];
        }
        break;
      }
    }
  }
  return out;
}

// ---- numbers ----

// The shortest text of a number as a general cell shows it (15 significant
// digits, no exponent for ordinary sizes).
std::string General(double v) {
  if (v == 0) return "0";
  if (std::fabs(v) < 1e15 && v == std::trunc(v)) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", v);
    return buf;
  }
  char buf[64];
  double a = std::fabs(v);
  if (a >= 1e-5 && a < 1e15) {
    std::snprintf(buf, sizeof buf, "%.15g", v);
    std::string s = buf;
    if (s.find('e') == std::string::npos) return s;
  }
  std::snprintf(buf, sizeof buf, "%.15g", v);
  return buf;
}

std::string Grouped(const std::string& digits) {
  std::string out;
  int n = 0;
  for (std::size_t i = digits.size(); i-- > 0;) {
    out.insert(out.begin(), digits[i]);
    if (++n % 3 == 0 && i > 0) out.insert(out.begin(), ',');
  }
  return out;
}

std::string FormatFixed(double value, std::string_view code) {
  // literal prefix, the placeholder run, literal suffix
  std::string prefix, suffix, run;
  bool inRun = false, done = false;
  bool percent = false, sci = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    if (c == '"') {
      auto end = code.find('"', i + 1);
      if (end == std::string_view::npos) end = code.size();
      (done || inRun ? suffix : prefix) += std::string(code.substr(i + 1, end - i - 1));
      if (inRun) done = true, inRun = false;
      i = end;
      continue;
    }
    if (c == '\\' && i + 1 < code.size()) {
      if (inRun) done = true, inRun = false;
      (done ? suffix : prefix) += code[++i];
      continue;
    }
    if (c == '[') {
      auto end = code.find(']', i);
      i = end == std::string_view::npos ? code.size() : end;
      continue;
    }
    if (c == '_' || c == '*') {
      if (c == '_') (done || inRun ? suffix : prefix) += ' ';
      ++i;
      continue;
    }
    bool placeholder = c == '0' || c == '#' || c == '?' || c == '.' || (c == ',' && (inRun || done));
    if ((c == 'E' || c == 'e') && inRun) {
      sci = true;
      run += 'E';
      // the exponent's sign and places belong to the run
      if (i + 1 < code.size() && (code[i + 1] == '+' || code[i + 1] == '-')) ++i;
      while (i + 1 < code.size() && (code[i + 1] == '0' || code[i + 1] == '#')) ++i;
      continue;
    }
    if (placeholder && !done) {
      inRun = true;
      run += c;
      continue;
    }
    if (inRun) done = true, inRun = false;
    if (c == '%') percent = true;
    (done ? suffix : prefix) += c;
  }
  // a section of literals only shows them
  if (run.empty()) return prefix + suffix;
  if (percent) value *= 100;
  std::size_t e = run.find('E');
  std::string mant = e == std::string::npos ? run : run.substr(0, e);
  std::size_t dot = mant.find('.');
  int decimals = 0;
  if (dot != std::string::npos)
    for (std::size_t i = dot + 1; i < mant.size(); ++i)
      if (mant[i] == '0' || mant[i] == '#' || mant[i] == '?') ++decimals;
  std::string intPart = dot == std::string::npos ? mant : mant.substr(0, dot);
  bool group = intPart.find(',') != std::string::npos && intPart.find_last_of("0#?") > intPart.find(',');
  char buf[512];
  if (sci) {
    std::snprintf(buf, sizeof buf, "%.*E", decimals, value);
    std::string s = buf;  // 1.23E+04
    auto at = s.find('E');
    std::string exp = s.substr(at + 1);
    char sign = exp[0];
    std::string digits = exp.substr(1);
    while (digits.size() > 2 && digits[0] == '0') digits.erase(0, 1);
    return prefix + s.substr(0, at) + "E" + sign + digits + suffix;
  }
  std::snprintf(buf, sizeof buf, "%.*f", decimals, std::fabs(value));
  std::string s = buf;
  std::string whole = s.substr(0, s.find('.'));
  std::string fraction = s.find('.') == std::string::npos ? "" : s.substr(s.find('.'));
  // "#" places drop a leading zero; "0" places keep it.
  if (whole == "0" && intPart.find('0') == std::string::npos) whole.clear();
  if (group) whole = Grouped(whole);
  bool negative = value < 0 && s.find_first_not_of("0.") != std::string::npos;
  return (negative ? "-" : "") + prefix + whole + fraction + suffix;
}

// The section of a code that shows the value (positive;negative;zero;text).
std::string_view Section(std::string_view code, double& value) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (code[i] == '"') quoted = !quoted;
    if (code[i] == '\\') ++i;
    else if (code[i] == ';' && !quoted) {
      parts.push_back(code.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(code.substr(start));
  if (value < 0 && parts.size() >= 2) {
    value = -value;
    return parts[1];
  }
  if (value == 0 && parts.size() >= 3) return parts[2];
  return parts[0];
}

// The cell styles' number-format codes, by style index.
struct Styles {
  std::vector<std::string> codes;
};

Styles ReadStyles(const pugi::xml_document& doc) {
  Styles s;
  std::map<int, std::string> custom;
  auto root = doc.document_element();
  if (auto fmts = Child(root, "numFmts"))
    Children(fmts, "numFmt", [&](const pugi::xml_node& f) {
      custom[std::atoi(Attr(f, "numFmtId"))] = Attr(f, "formatCode");
    });
  if (auto xfs = Child(root, "cellXfs"))
    Children(xfs, "xf", [&](const pugi::xml_node& xf) {
      int id = std::atoi(Attr(xf, "numFmtId"));
      auto it = custom.find(id);
      s.codes.push_back(it != custom.end() ? it->second : std::string(BuiltInFormat(id)));
    });
  return s;
}

errors::Result<Workbook> Read(Archive& a) {
  auto wb = ParsePart(a, "xl/workbook.xml", true);
  if (!wb) return errors::Err(wb.error());
  auto rels = ParsePart(a, "xl/_rels/workbook.xml.rels", true);
  if (!rels) return errors::Err(rels.error());
  auto sst = ParsePart(a, "xl/sharedStrings.xml", false);
  if (!sst) return errors::Err(sst.error());
  auto styles = ParsePart(a, "xl/styles.xml", false);
  if (!styles) return errors::Err(styles.error());

  std::vector<std::string> shared;
  if (auto root = sst->document_element())
    Children(root, "si", [&](const pugi::xml_node& si) { shared.push_back(ItemText(si)); });
  Styles st = ReadStyles(*styles);
  auto wroot = wb->document_element();
  bool date1904 = false;
  if (auto pr = Child(wroot, "workbookPr")) {
    std::string v = Attr(pr, "date1904");
    date1904 = v == "1" || v == "true";
  }
  std::map<std::string, std::string> targets;
  Children(rels->document_element(), "Relationship",
           [&](const pugi::xml_node& r) { targets[Attr(r, "Id")] = Resolve(Attr(r, "Target")); });

  Workbook out;
  std::vector<std::pair<std::string, std::string>> sheets;  // name, part
  if (auto list = Child(wroot, "sheets"))
    Children(list, "sheet", [&](const pugi::xml_node& s) {
      auto t = targets.find(Attr(s, "id"));
      if (t != targets.end()) sheets.emplace_back(Attr(s, "name"), t->second);
    });
  for (const auto& [name, part] : sheets) {
    auto doc = ParsePart(a, part, true);
    if (!doc) return errors::Err(doc.error());
    Sheet sheet;
    sheet.Name = name;
    auto data = Child(doc->document_element(), "sheetData");
    std::size_t next = 1;
    Children(data, "row", [&](const pugi::xml_node& r) {
      std::size_t number = next;
      if (long n = std::atol(Attr(r, "r")); n > 0) number = static_cast<std::size_t>(n);
      if (number > 1048576) return;  // past the sheet's last row
      if (sheet.Rows.size() < number) sheet.Rows.resize(number);
      next = number + 1;
      Row& row = sheet.Rows[number - 1];
      int col = 0;
      Children(r, "c", [&](const pugi::xml_node& c) {
        int at = ColumnOf(Attr(c, "r"));
        if (at < 0) at = col;
        if (at > 16383) return;
        col = at + 1;
        std::string type = Attr(c, "t");
        std::string text;
        if (type == "inlineStr") {
          if (auto is = Child(c, "is")) text = ItemText(is);
        } else {
          std::string v = Child(c, "v").text().get();
          if (type == "s") {
            std::size_t i = static_cast<std::size_t>(std::atol(v.c_str()));
            if (!v.empty() && i < shared.size()) text = shared[i];
          } else if (type == "b") {
            text = v == "1" ? "TRUE" : v.empty() ? "" : "FALSE";
          } else if (type == "str" || type == "e" || type == "d") {
            text = v;
          } else if (!v.empty()) {
            char* end = nullptr;
            double d = std::strtod(v.c_str(), &end);
            if (end && *end == '\0') {
              std::size_t s = static_cast<std::size_t>(std::atol(Attr(c, "s")));
              std::string code = s < st.codes.size() ? st.codes[s] : "";
              text = FormatNumber(d, code, date1904);
            } else {
              text = v;
            }
          }
        }
        if (text.empty()) return;
        if (row.size() < static_cast<std::size_t>(at) + 1) row.resize(static_cast<std::size_t>(at) + 1);
        row[static_cast<std::size_t>(at)] = std::move(text);
      });
    });
    out.Sheets.push_back(std::move(sheet));
  }
  return out;
}

}  // namespace

int ColumnOf(std::string_view ref) {
  int col = 0;
  std::size_t i = 0;
  for (; i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z')); ++i) {
    col = col * 26 + (Lower(ref[i]) - 'a' + 1);
    if (col > 1 << 20) return -1;
  }
  return i == 0 ? -1 : col - 1;
}

std::string_view BuiltInFormat(int id) {
  switch (id) {
    case 0: return "General";
    case 1: return "0";
    case 2: return "0.00";
    case 3: return "#,##0";
    case 4: return "#,##0.00";
    case 9: return "0%";
    case 10: return "0.00%";
    case 11: return "0.00E+00";
    case 12: return "# ?/?";
    case 13: return "# ?\?/??";
    case 14: return "mm-dd-yy";
    case 15: return "d-mmm-yy";
    case 16: return "d-mmm";
    case 17: return "mmm-yy";
    case 18: return "h:mm AM/PM";
    case 19: return "h:mm:ss AM/PM";
    case 20: return "hh:mm";
    case 21: return "hh:mm:ss";
    case 22: return "m/d/yy hh:mm";
    case 37: return "#,##0 ;(#,##0)";
    case 38: return "#,##0 ;[Red](#,##0)";
    case 39: return "#,##0.00;(#,##0.00)";
    case 40: return "#,##0.00;[Red](#,##0.00)";
    case 45: return "mm:ss";
    case 46: return "[h]:mm:ss";
    case 47: return "mmss.0";
    case 48: return "##0.0E+0";
    case 49: return "@";
    default: return "";
  }
}

std::string FormatNumber(double value, std::string_view code, bool date1904) {
  if (code.empty() || code == "General" || code == "@") return General(value);
  double v = value;
  std::string_view section = Section(code, v);
  if (section == "General" || section == "@") return General(v);
  if (IsDateCode(section)) {
    if (value < 0) return General(value);
    return FormatDate(value, section, date1904);
  }
  // fractions ("# ?/?") are shown as general numbers
  if (section.find('/') != std::string_view::npos) return General(value);
  return FormatFixed(v, section);
}

errors::Result<Workbook> Open(const std::string& path, const Limits& limits) {
  Archive a;
  a.limit = limits.MaxInflated;
  int err = 0;
  a.z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!a.z) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string why = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return errors::Err(errors::Errorf("打开工作簿失败:%s", why));
  }
  return Read(a);
}

errors::Result<Workbook> OpenBytes(std::string_view bytes, const Limits& limits) {
  Archive a;
  a.limit = limits.MaxInflated;
  zip_error_t ze;
  zip_error_init(&ze);
  a.src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &ze);
  if (!a.src) {
    std::string why = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return errors::Err(errors::Errorf("打开工作簿失败:%s", why));
  }
  a.z = zip_open_from_source(a.src, ZIP_RDONLY, &ze);
  if (!a.z) {
    zip_source_free(a.src);
    std::string why = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return errors::Err(errors::Errorf("打开工作簿失败:%s", why));
  }
  zip_error_fini(&ze);
  return Read(a);
}

}  // namespace nb::pkg::xlsx
