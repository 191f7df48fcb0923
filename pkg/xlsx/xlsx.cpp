/*
 * Reads a workbook as a zip package and turns its cells into the text a spreadsheet would show.
 * Opening a Reader loads the sheet list, shared strings and number formats into Impl; Rows then
 * streams one sheet part through PartReader and XmlStream, and CellText and FormatNumber make each
 * cell's text. Parts share one Package, whose counters for inflated bytes, text and rows run on
 * across sheets and calls. Passing a limit gives an error that BoundOf can recognise. Open and
 * OpenBytes collect all rows into a Workbook on top of the same Reader.
 */
#include "pkg/xlsx/xlsx.h"

#include <zip.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "pkg/xlsx/xml_stream.h"

namespace nb::pkg::xlsx {

namespace {

// ---- the package ----

using detail::XmlStream;
using Event = XmlStream::Event;

// Key in an error's Data under which BoundError stores the bound and BoundOf finds it again.
constexpr std::string_view kBoundKey = "xlsxBound";

// Carries the bound as an integer beside the message, so callers can tell which limit was met
// without reading the text.
errors::ResponseError BoundError(Bound b, std::string text) {
  auto e = errors::New(text);
  e.Data = json::Value::Object({{std::string(kBoundKey), json::Value(static_cast<std::int64_t>(b))}});
  return e;
}

// "xl/worksheets/sheet1.xml" from a relationship target seen from "xl/".
std::string Resolve(std::string_view target) {
  // A leading slash means the package root, and zip entry names carry no such slash.
  if (!target.empty() && target.front() == '/') return std::string(target.substr(1));
  std::string base = "xl/";
  std::string t(target);
  // The base is only one level deep, so the first "../" already reaches the root: "../a/b.xml"
  // gives "a/b.xml", while "worksheets/sheet1.xml" gives "xl/worksheets/sheet1.xml".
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
// Counts in 400-year eras of 146097 days and in years that start on 1 March, which puts the leap
// day last. Day 0 becomes 719468: era 4, day 135080 of the era, year 369 of the era, day 306 of
// that year, hence month index 10 and 1 January. January and February belong to the next calendar
// year, so 1969 becomes 1970.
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

// A serial date split into calendar and clock fields, as FormatDate needs them.
struct Moment {
  Civil date;
  int hour = 0, minute = 0, second = 0, milli = 0;
  int weekday = 0;  // 0 Sunday
};

// Splits a serial (whole days, with the time as a fraction) after rounding to whole milliseconds,
// so that binary noise in the fraction cannot show up as a wrong second.
Moment MomentOf(double serial, bool date1904) {
  long long ms = std::llround(serial * 86400000.0);
  // Rounds down for negative values too, which keeps rest within 0 to 86399999: -1 ms is day -1
  // with 86399999 ms left.
  long long days = ms >= 0 ? ms / 86400000 : -((-ms + 86399999) / 86400000);
  long long rest = ms - days * 86400000;
  // Days since 1970-01-01: the 1900 system counts from 1899-12-30 (its
  // phantom 29 February 1900 makes serials below 61 a day early).
  long long unixDays;
  // Serial 1 gives 1900-01-01 and serial 61 gives 1900-03-01. In the 1904 system serial 0 is
  // 1904-01-01, which lies 24107 days before 1970.
  if (date1904)
    unixDays = days - 24107;
  else if (days < 61)
    unixDays = days - 25568;
  else
    unixDays = days - 25569;
  Moment m;
  m.date = FromDays(unixDays);
  // The remainder can be as low as -6, so 11 is added to keep it positive: day 0 gives 11 % 7 = 4,
  // Thursday, and day -1 gives 10 % 7 = 3, Wednesday.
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

// Scans left to right, and the order of the tests matters: quoted, escaped and bracketed text is
// taken out first, so its letters are not read as date letters. IsDateCode and FormatDate both
// rely on this split.
std::vector<Token> Tokens(std::string_view code) {
  std::vector<Token> out;
  auto lit = [&](std::string s) {
    // Neighbouring literals merge into one token.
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
      // A quote that is not closed runs to the end of the code.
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
      // Brackets holding only one repeated h, m or s, such as [h], are a time run. Other bracketed
      // text, such as [Red], is dropped, or the d in it would make a number code look like a date.
      if (!low.empty() && (low[0] == 'h' || low[0] == 'm' || low[0] == 's') &&
          low.find_first_not_of(low[0]) == std::string::npos)
        out.push_back({Token::Date, low});
      i = end + 1;
    } else if (code.substr(i, 5) == "AM/PM" || code.substr(i, 5) == "am/pm") {
      // Matched as a whole before the single letters, or the M of "AM" would be taken for a month.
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
      // A point followed by zeros is a fraction only right after a seconds run: "ss.00" gives the
      // run "ss" and the fraction "00". Elsewhere the point is literal text.
      std::size_t j = i + 1;
      while (j < code.size() && code[j] == '0') ++j;
      out.push_back({Token::Frac, std::string(j - i - 1, '0')});
      i = j;
    } else if (c == '_' || c == '*') {
      // Both marks take the next character with them. "_" leaves a blank of that character's
      // width, shown here as one space; "*" asks for filling, which plain text has no use for.
      if (c == '_') lit(" ");
      i += 2;
    } else {
      lit(std::string(1, c));
      ++i;
    }
  }
  return out;
}

// One unquoted date letter or AM/PM mark is enough: "0.00" is a number code, "mm:ss" a date code.
bool IsDateCode(std::string_view code) {
  for (const auto& t : Tokens(code))
    if (t.kind == Token::Date || t.kind == Token::AmPm) return true;
  return false;
}

// Pads with leading zeros up to width and puts a minus sign in front, outside the width: 7 with
// width 3 gives "007". Longer numbers are not cut.
std::string Pad(long long v, std::size_t width) {
  std::string s = std::to_string(v < 0 ? -v : v);
  if (s.size() < width) s.insert(0, width - s.size(), '0');
  return v < 0 ? "-" + s : s;
}

// Works in two passes: the first looks through all tokens for AM/PM and fractions, since these
// change how hours and seconds before them are shown; the second writes the tokens in order.
std::string FormatDate(double value, std::string_view code, bool date1904) {
  auto tokens = Tokens(code);
  bool twelve = false;
  for (const auto& t : tokens) twelve |= t.kind == Token::AmPm;
  Moment m = MomentOf(value, date1904);
  // A fraction shown after seconds keeps the milliseconds; else round them
  // into the seconds shown.
  bool frac = false;
  for (const auto& t : tokens) frac |= t.kind == Token::Frac;
  // Adds half a second and splits the serial anew, so the carry reaches every field: 23:59:59.600
  // becomes 00:00:00 of the next day, not second 60.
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
      // The milliseconds are cut, not rounded, to the places asked for, at most three: 256 ms
      // under "ss.00" shows ".25".
      out += "." + ms.substr(0, std::min<std::size_t>(t.text.size(), 3));
      continue;
    }
    const std::string& r = t.text;
    switch (r[0]) {
      case 'y':
        // One or two letters show the last two digits, more show the full year: 2024 is "24" or
        // "2024".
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
        // On the twelve-hour clock 0 and 12 both show as 12, and 13 shows as 1.
        if (twelve) h = h % 12 == 0 ? 12 : h % 12;
        out += r.size() >= 2 ? Pad(h, 2) : std::to_string(h);
        break;
      }
      case 's':
        out += r.size() >= 2 ? Pad(m.second, 2) : std::to_string(m.second);
        break;
      // Literals and AM/PM marks between the runs are passed over, so only the nearest date run on
      // each side decides. In "m/d/yy hh:mm" the first m is followed by d and is a month; the last
      // follows hh and is minutes.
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
          // Five letters show the month's initial only; four, or more than five, show the full
          // name.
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
  // Also catches negative zero, which would otherwise print as "-0".
  if (v == 0) return "0";
  if (std::fabs(v) < 1e15 && v == std::trunc(v)) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", v);
    return buf;
  }
  char buf[64];
  double a = std::fabs(v);
  if (a >= 1e-5 && a < 1e15) {
    // Fifteen digits hide binary noise: 0.1 + 0.2 is shown as 0.3.
    std::snprintf(buf, sizeof buf, "%.15g", v);
    std::string s = buf;
    if (s.find('e') == std::string::npos) return s;
  }
  std::snprintf(buf, sizeof buf, "%.15g", v);
  return buf;
}

// Walks from the last digit and inserts a comma after each third one unless no digit is left:
// "1234567" gives "1,234,567" and "123456" gives "123,456". Expects bare digits without sign or
// point; an empty string stays empty.
std::string Grouped(const std::string& digits) {
  std::string out;
  int n = 0;
  for (std::size_t i = digits.size(); i-- > 0;) {
    out.insert(out.begin(), digits[i]);
    if (++n % 3 == 0 && i > 0) out.insert(out.begin(), ',');
  }
  return out;
}

// Shows a number under one section of a code in two stages. The scan splits the section into
// prefix, placeholder run and suffix; then the run's shape gives the decimals, the grouping and
// whether an exponent is used. "$"#,##0.00 with 1234.5 has two decimals and grouping, and gives
// $1,234.50.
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
      // Literal text ends the run, and what follows goes to the suffix.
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
      // Colours and conditions in brackets show nothing. i stops on the closing bracket and the
      // loop steps over it.
      i = end == std::string_view::npos ? code.size() : end;
      continue;
    }
    if (c == '_' || c == '*') {
      if (c == '_') (done || inRun ? suffix : prefix) += ' ';
      ++i;
      continue;
    }
    // A comma belongs to the run only once digits have begun; before them it is a literal in the
    // prefix.
    bool placeholder = c == '0' || c == '#' || c == '?' || c == '.' || (c == ',' && (inRun || done));
    // E means an exponent only inside the run; elsewhere it is an ordinary letter.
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
    // The sign is also kept as literal text, so 0.256 under "0.00%" is scaled to 25.6 and shown as
    // "25.60%". A quoted % is taken as text above and does not scale.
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
  // A comma groups thousands only when a placeholder follows it: "#,##0" groups, "0," does not.
  bool group = intPart.find(',') != std::string::npos && intPart.find_last_of("0#?") > intPart.find(',');
  // The largest double has 309 digits before the point, which leaves room here for about 200
  // decimals; snprintf cuts the text beyond that.
  char buf[512];
  if (sci) {
    std::snprintf(buf, sizeof buf, "%.*E", decimals, value);
    std::string s = buf;  // 1.23E+04
    auto at = s.find('E');
    std::string exp = s.substr(at + 1);
    char sign = exp[0];
    // Exponents keep at least two digits, whatever number of them the C library prints.
    std::string digits = exp.substr(1);
    while (digits.size() > 2 && digits[0] == '0') digits.erase(0, 1);
    return prefix + s.substr(0, at) + "E" + sign + digits + suffix;
  }
  // Printed without its sign, so that grouping sees digits only; the sign is put back at the end.
  std::snprintf(buf, sizeof buf, "%.*f", decimals, std::fabs(value));
  std::string s = buf;
  std::string whole = s.substr(0, s.find('.'));
  std::string fraction = s.find('.') == std::string::npos ? "" : s.substr(s.find('.'));
  // "#" places drop a leading zero; "0" places keep it.
  if (whole == "0" && intPart.find('0') == std::string::npos) whole.clear();
  if (group) whole = Grouped(whole);
  // A value that rounds to zero loses its minus: -0.001 under "0.00" shows "0.00". Otherwise the
  // minus goes before the prefix, so -5 under "$"0 shows -$5.
  bool negative = value < 0 && s.find_first_not_of("0.") != std::string::npos;
  return (negative ? "-" : "") + prefix + whole + fraction + suffix;
}

// The section of a code that shows the value (positive;negative;zero;text).
std::string_view Section(std::string_view code, double& value) {
  // value is changed as well as read: when the negative section is chosen it is made positive,
  // because that section brings its own marks. -5 under "0;(0)" picks "(0)" with 5 and shows
  // "(5)". With a single section the value keeps its sign and FormatFixed adds the minus.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    // A semicolon inside quotes or after a backslash is text and does not end a section.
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

// ---- reading ----

// The opened package: the inflated bytes and the text budget are shared by
// every part read from it.
struct Package {
  // Owned here. PartReaders live within a single Walk or Rows call, so their files are closed
  // before the archive is discarded.
  zip_t* z = nullptr;
  Limits limits;
  // Summed over the parts and not reset, so a part that several sheets share counts again on each
  // reading.
  std::uint64_t inflated = 0;
  std::uint64_t text = 0;  // budget left
  // Counts over all sheets and all calls of Rows, including the empty rows put in for gaps.
  std::size_t rows = 0;    // rows handed out
  ~Package() {
    if (z) zip_discard(z);
  }

  errors::ResponseError TextBound() const {
    return BoundError(Bound::Text, errors::Sprintf("工作簿的文本超过%d字节", static_cast<long long>(limits.MaxText)));
  }
  // Takes n bytes of what the reader holds from the budget.
  errors::Result<void> Hold(std::uint64_t n) {
    // Tested before subtracting, since the unsigned budget would wrap round to a huge value.
    if (text < n) return errors::Err(TextBound());
    text -= n;
    return {};
  }
};

// One part being read: its inflating stream under the XML reader.
class PartReader {
 public:
  // The first callback captures this, so the object must stay at one address; OpenPart therefore
  // creates it on the heap. Members are set up in the order they are declared: xml_ gets name
  // before name_ moves it away, and Fill's use of pkg_ and name_ is valid only once construction
  // is complete.
  PartReader(Package& p, std::string name, zip_file_t* f)
      : file_(f, zip_fclose),
        xml_([this](char* buf, std::size_t n) { return Fill(buf, n); }, name, [&p] { return p.TextBound(); }),
        pkg_(p),
        name_(std::move(name)) {}
  XmlStream& Xml() { return xml_; }

 private:
  // Supplies the stream with inflated bytes; 0 means the end of the part. The total is checked at
  // each read, so it passes the limit by less than one buffer before the reading stops.
  errors::Result<std::size_t> Fill(char* buf, std::size_t n) {
    zip_int64_t got = zip_fread(file_.get(), buf, n);
    if (got < 0) return errors::Err(errors::Errorf("读取工作簿[%s]失败:%s", name_, zip_file_strerror(file_.get())));
    pkg_.inflated += static_cast<std::uint64_t>(got);
    if (pkg_.inflated > pkg_.limits.MaxInflated)
      return errors::Err(BoundError(
          Bound::Inflated, errors::Sprintf("工作簿解压后超过%d字节", static_cast<long long>(pkg_.limits.MaxInflated))));
    return static_cast<std::size_t>(got);
  }
  // Declared before xml_ so that it is destroyed after it: the stream reads from this file.
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file_;
  XmlStream xml_;
  Package& pkg_;
  std::string name_;
};

// The part's reader; nullptr when the package has no such part.
errors::Result<std::unique_ptr<PartReader>> OpenPart(Package& p, const std::string& name, bool required) {
  zip_int64_t index = zip_name_locate(p.z, name.c_str(), 0);
  if (index < 0) {
    if (required) return errors::Err(errors::Errorf("工作簿缺少[%s]", name));
    // A missing optional part is a success holding a null pointer, which Walk treats as nothing to
    // read.
    return std::unique_ptr<PartReader>();
  }
  zip_file_t* f = zip_fopen_index(p.z, static_cast<zip_uint64_t>(index), 0);
  if (!f) return errors::Err(errors::Errorf("读取工作簿[%s]失败:%s", name, zip_strerror(p.z)));
  return std::make_unique<PartReader>(p, name, f);
}

// Runs fn on every start and end tag of a part (no part: nothing).
template <class F>
errors::Result<void> Walk(Package& p, const std::string& name, bool required, F fn) {
  auto part = OpenPart(p, name, required);
  NB_TRY(part);
  if (!*part) return {};
  XmlStream& x = (*part)->Xml();
  for (;;) {
    auto ev = x.Next();
    NB_TRY(ev);
    if (*ev == Event::Eof) return {};
    // An error from fn ends the walk and goes to the caller unchanged.
    if (auto r = fn(x, *ev); !r) return r;
  }
}

bool IsTrue(std::string_view v) { return v == "1" || v == "true"; }

// Text that does not start with a number gives 0. The copy supplies the terminating zero that atol
// needs and a view may lack.
long Number(std::string_view v) { return std::atol(std::string(v).c_str()); }

// The text of a string item (<si> or <is>) that the stream is inside at
// depth base: its own <t>, else the <t> of each run.
class ItemText {
 public:
  // On a tag inside the item.
  void On(XmlStream& x, Event ev, std::size_t base, Package& p) {
    // base is the depth of the item element, so its own <t> is at base + 1 and the <t> of a run at
    // base + 2. The parent must be "r", which leaves out phonetic hints: they hold a <t> at the
    // same depth.
    if (x.Name() != "t") return;
    if (ev == Event::End) return x.Capture(nullptr, nullptr);
    if (x.Depth() == base + 1) {
      if (own_) return;  // only the first own text counts
      own_ = true;
      // Own text wins over runs, so what earlier runs collected is dropped.
      runs_.clear();
      x.Capture(&text_, &p.text);
    } else if (x.Depth() == base + 2 && x.Up(1) == "r" && !own_) {
      x.Capture(&runs_, &p.text);
    }
  }
  // Hands over the collected text and resets the state, so one ItemText can serve item after item.
  // The strings are cleared because a moved-from string has no defined content.
  std::string Take() {
    std::string out = own_ ? std::move(text_) : std::move(runs_);
    text_.clear();
    runs_.clear();
    own_ = false;
    return out;
  }

 private:
  bool own_ = false;
  std::string text_, runs_;
};

}  // namespace

// Reads the leading letters as a base-26 number without a zero and makes it zero-based: "A1" is 0,
// "AA1" is 26, "XFD1" is 16383. No letters give -1.
int ColumnOf(std::string_view ref) {
  int col = 0;
  std::size_t i = 0;
  for (; i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z')); ++i) {
    col = col * 26 + (Lower(ref[i]) - 'a' + 1);
    // Stops long runs of letters before the int can overflow.
    if (col > 1 << 20) return -1;
  }
  return i == 0 ? -1 : col - 1;
}

// Formats that a workbook refers to by id alone. An id not listed gives "", which FormatNumber
// shows as a general number.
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

// Picks the section for the value first and then decides how to show it, since the sections of one
// code may differ in kind.
std::string FormatNumber(double value, std::string_view code, bool date1904) {
  if (code.empty() || code == "General" || code == "@") return General(value);
  double v = value;
  // Section may flip the sign of v, so value keeps the original for the cases below that show it
  // as stored.
  std::string_view section = Section(code, v);
  if (section == "General" || section == "@") return General(v);
  // Dates are tested before fractions because date codes such as "m/d/yy" also contain a slash.
  if (IsDateCode(section)) {
    if (value < 0) return General(value);
    return FormatDate(value, section, date1904);
  }
  // fractions ("# ?/?") are shown as general numbers
  if (section.find('/') != std::string_view::npos) return General(value);
  return FormatFixed(v, section);
}

// What Load gathers once and Rows then reads for each sheet.
struct Reader::Impl {
  Package pkg;
  std::vector<std::string> names;  // of the sheets
  // The part of each sheet, at the same index as its name. Several sheets may name the same part.
  std::vector<std::string> parts;
  // In file order, as cells of type "s" refer to an entry by its index.
  std::vector<std::string> shared;
  std::map<int, std::string> custom;  // number formats by id
  std::vector<int> xfs;               // number format id by style index
  bool date1904 = false;

  // The workbook's own formats come before the built-in ones, so a file can redefine a built-in
  // id. An unknown style gives "", shown as general.
  std::string Code(std::size_t style) const {
    if (style >= xfs.size()) return "";
    auto it = custom.find(xfs[style]);
    return it != custom.end() ? it->second : std::string(BuiltInFormat(xfs[style]));
  }

  // Runs once before the Reader exists. The sheet list comes first because only the relationships
  // it names are kept. The workbook and its relationships must be present; shared strings and
  // styles may be missing.
  errors::Result<void> Load() {
    // The sheets in workbook order, at most as many as the bound.
    std::vector<std::pair<std::string, std::string>> listed;  // name, relationship id
    auto wb = Walk(pkg, "xl/workbook.xml", true, [&](XmlStream& x, Event ev) -> errors::Result<void> {
      if (ev != Event::Start) return {};
      if (x.Depth() == 2 && x.Name() == "workbookPr") date1904 = IsTrue(x.Attr("date1904"));
      if (x.Depth() == 3 && x.Name() == "sheet" && x.Up(1) == "sheets") {
        // Checked before adding, so exactly MaxSheets entries pass and the list cannot grow beyond
        // that.
        if (listed.size() >= pkg.limits.MaxSheets)
          return errors::Err(BoundError(
              Bound::Sheets, errors::Sprintf("工作簿的工作表超过%d个", static_cast<long long>(pkg.limits.MaxSheets))));
        listed.emplace_back(std::string(x.Attr("name")), std::string(x.Attr("id")));
      }
      return {};
    });
    if (!wb) return wb;
    std::map<std::string, std::string> targets;
    // Creates an empty target for each id in use. Relationships with other ids find no entry below
    // and are not stored.
    for (const auto& l : listed) targets[l.second];
    auto rels = Walk(pkg, "xl/_rels/workbook.xml.rels", true, [&](XmlStream& x, Event ev) -> errors::Result<void> {
      if (ev != Event::Start || x.Depth() != 2 || x.Name() != "Relationship") return {};
      if (auto it = targets.find(std::string(x.Attr("Id"))); it != targets.end()) it->second = Resolve(x.Attr("Target"));
      return {};
    });
    if (!rels) return rels;
    for (auto& [name, id] : listed) {
      const std::string& part = targets[id];
      if (part.empty()) continue;  // a sheet without its part is left out
      names.push_back(std::move(name));
      parts.push_back(part);
    }

    ItemText item;
    auto sst = Walk(pkg, "xl/sharedStrings.xml", false, [&](XmlStream& x, Event ev) -> errors::Result<void> {
      // Up(Depth() - 2) is the element at depth 2, so this takes any tag inside an <si>, however
      // deep.
      if (x.Depth() >= 3 && x.Up(x.Depth() - 2) == "si") item.On(x, ev, 2, pkg);
      if (ev == Event::End && x.Depth() == 2 && x.Name() == "si") {
        // The text was charged as it was captured; this charges the string object, so that a long
        // list of empty items uses up the budget as well.
        if (auto r = pkg.Hold(sizeof(std::string)); !r) return r;
        // Added even when empty, or the indexes in the cells would point at the wrong strings.
        shared.push_back(item.Take());
      }
      return {};
    });
    if (!sst) return sst;

    auto styles = Walk(pkg, "xl/styles.xml", false, [&](XmlStream& x, Event ev) -> errors::Result<void> {
      if (ev != Event::Start || x.Depth() != 3) return {};
      if (x.Name() == "numFmt" && x.Up(1) == "numFmts") {
        std::string_view code = x.Attr("formatCode");
        if (auto r = pkg.Hold(code.size() + sizeof(std::string) + sizeof(int)); !r) return r;
        custom[static_cast<int>(Number(x.Attr("numFmtId")))] = std::string(code);
      } else if (x.Name() == "xf" && x.Up(1) == "cellXfs") {
        // Only the entries of cellXfs count, since a cell's style is an index into that list; <xf>
        // elements under other parents would shift it.
        if (auto r = pkg.Hold(sizeof(int)); !r) return r;
        xfs.push_back(static_cast<int>(Number(x.Attr("numFmtId"))));
      }
      return {};
    });
    return styles;
  }

  // Streams the sheet and hands over each row at its end tag, numbered from 0, filling left-out
  // rows with empty ones so that no number is skipped. fn may take the row's content, and
  // returning false ends the reading without an error.
  errors::Result<void> Rows(std::size_t sheet, const std::function<bool(std::size_t, Row&)>& fn) {
    const std::string& name = names[sheet];
    const Limits& lim = pkg.limits;
    std::size_t next = 1;  // the number the next row takes without one of its own
    Row row;
    bool inRow = false, skipRow = false, stop = false;
    // The cell being read.
    std::string type, value, cellText;
    std::size_t style = 0;
    int col = 0, at = 0;
    ItemText item;

    // Hands out one row, counted against the bound.
    // Hands out row number next, counted against the bound.
    auto give = [&](Row& r) -> errors::Result<void> {
      if (pkg.rows >= lim.MaxRows)
        return errors::Err(BoundError(
            Bound::Rows, errors::Sprintf("工作簿的行数超过%d行", static_cast<long long>(lim.MaxRows))));
      ++pkg.rows;
      if (!fn(next - 1, r)) stop = true;
      ++next;
      return {};
    };
    auto part = OpenPart(pkg, parts[sheet], true);
    NB_TRY(part);
    XmlStream& x = (*part)->Xml();
    while (!stop) {
      auto ev = x.Next();
      NB_TRY(ev);
      if (*ev == Event::Eof) break;
      const std::size_t d = x.Depth();
      // Takes only what lies inside sheetData at depth 2: rows are at depth 3, cells at 4, values
      // and inline strings at 5.
      if (d < 3 || x.Up(d - 2) != "sheetData") continue;
      if (d == 3) {
        if (x.Name() != "row") continue;
        if (*ev == Event::Start) {
          std::size_t number = next;
          // A missing or zero number leaves the row at the one after the last.
          if (long n = Number(x.Attr("r")); n > 0) number = static_cast<std::size_t>(n);
          // Numbers must rise, since rows already handed out cannot be revised; a repeated number
          // fails too.
          if (number < next)
            return errors::Err(errors::Errorf("解析工作簿[%s]失败:第%d行在前一行之后", parts[sheet],
                                              static_cast<long long>(number)));
          skipRow = number > 1048576;  // past the sheet's last row
          // inRow is still false here, so the cells and the end tag of this row are passed over
          // and next does not move.
          if (skipRow) continue;
          // Checked before the gap is filled: otherwise a lone row 1048576 would first hand out
          // empty rows up to the limit.
          if (number > lim.MaxRows)
            return errors::Err(BoundError(Bound::Rows, errors::Sprintf("工作表[%s]的第%d行超过行数上限%d", name,
                                                                       static_cast<long long>(number),
                                                                       static_cast<long long>(lim.MaxRows))));
          // The rows the sheet leaves out, empty.
          while (next < number && !stop) {
            // A fresh row for each gap, because fn may have changed the last one.
            Row gap;
            if (auto r = give(gap); !r) return r;
          }
          inRow = true;
          // fn may have moved the content out, so the row is brought back to a known empty state
          // before it is reused.
          row.clear();
          col = 0;
        } else if (inRow) {
          inRow = false;
          if (auto r = give(row); !r) return r;
        }
        continue;
      }
      if (!inRow || skipRow) continue;
      if (d == 4) {
        if (x.Name() != "c") continue;
        if (*ev == Event::Start) {
          at = ColumnOf(x.Attr("r"));
          // A cell without a usable reference follows the one before it: after B2 (column 1) it
          // gets column 2.
          if (at < 0) at = col;
          col = at + 1;
          type = std::string(x.Attr("t"));
          style = static_cast<std::size_t>(Number(x.Attr("s")));
          value.clear();
          cellText.clear();
          continue;
        }
        std::string text = CellText(type, value, cellText, style);
        // Comes before the column check, so an empty cell, for instance one that only has a style,
        // neither widens the row nor meets the limit.
        if (text.empty()) continue;
        if (static_cast<std::size_t>(at) >= lim.MaxColumns)
          return errors::Err(BoundError(Bound::Columns, errors::Sprintf("工作表[%s]第%d行的单元格超过列数上限%d", name,
                                                                        static_cast<long long>(next),
                                                                        static_cast<long long>(lim.MaxColumns))));
        // Each use copies the shared string, so each is charged: 1 MiB used 1,000 times would hold
        // about 1 GiB though stored once. Values and inline strings were charged when captured.
        if (type == "s")
          if (auto r = pkg.Hold(text.size()); !r) return r;
        // Columns left out in between become empty strings. A cell that steps back to an earlier
        // column does not shrink the row, and a repeated one replaces the text.
        if (row.size() < static_cast<std::size_t>(at) + 1) row.resize(static_cast<std::size_t>(at) + 1);
        row[static_cast<std::size_t>(at)] = std::move(text);
        continue;
      }
      // Inside a cell: its value, or its inline string.
      if (d == 5 && x.Name() == "v") {
        // The raw value is charged to the text budget while it is captured.
        if (*ev == Event::Start) x.Capture(&value, &pkg.text);
        else x.Capture(nullptr, nullptr);
      } else if (d >= 6 && x.Up(d - 5) == "is") {
        item.On(x, *ev, 5, pkg);
      } else if (d == 5 && x.Name() == "is" && *ev == Event::End) {
        cellText = item.Take();
      }
    }
    return {};
  }

  // The shown text of a cell of type t with its value and inline text.
  std::string CellText(const std::string& t, const std::string& v, std::string& inlineText, std::size_t style) const {
    // Moves the text out; the caller clears it at the next cell.
    if (t == "inlineStr") return std::move(inlineText);
    if (t == "s") {
      std::size_t i = static_cast<std::size_t>(std::atol(v.c_str()));
      // An empty value is tested separately because atol would read it as index 0. A negative
      // index turns into a huge unsigned one and, like any index past the end, gives empty text.
      return !v.empty() && i < shared.size() ? shared[i] : std::string();
    }
    if (t == "b") return v == "1" ? "TRUE" : v.empty() ? "" : "FALSE";
    // These types already hold the text to show, so no number format applies.
    if (t == "str" || t == "e" || t == "d") return v;
    if (v.empty()) return {};
    char* end = nullptr;
    double num = std::strtod(v.c_str(), &end);
    // Only a value that is a number to its last character is formatted; otherwise the raw text is
    // shown.
    if (end && *end == '\0') return FormatNumber(num, Code(style), date1904);
    return v;
  }
};

namespace {

errors::Result<std::unique_ptr<Reader::Impl>> Opened(zip_t* z, const Limits& limits) {
  auto impl = std::make_unique<Reader::Impl>();
  // The archive is handed to impl before anything can fail, so an error from Load still closes it
  // through Package's destructor.
  impl->pkg.z = z;
  impl->pkg.limits = limits;
  impl->pkg.text = limits.MaxText;
  NB_TRY(impl->Load());
  return impl;
}

}  // namespace

// The reverse of BoundError. Errors without the key, or with something other than an integer under
// it, give nullopt.
std::optional<Bound> BoundOf(const errors::ResponseError& err) {
  if (!err.Data || !err.Data->if_map()) return std::nullopt;
  const auto& m = *err.Data->if_map();
  auto it = m.find(kBoundKey);
  if (it == m.end()) return std::nullopt;
  const std::int64_t* n = it->second.if_int();
  if (!n) return std::nullopt;
  return static_cast<Bound>(*n);
}

Reader::Reader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying impl_ needs the complete Impl type.
Reader::~Reader() = default;

const std::vector<std::string>& Reader::Sheets() const { return impl_->names; }

errors::Result<void> Reader::Rows(std::size_t sheet, const std::function<bool(std::size_t, Row&)>& fn) {
  // The index counts from 0, the message from 1.
  if (sheet >= impl_->names.size()) return errors::Err(errors::Errorf("工作簿没有第%d个工作表", static_cast<long long>(sheet + 1)));
  return impl_->Rows(sheet, fn);
}

errors::Result<std::unique_ptr<Reader>> Reader::Open(const std::string& path, const Limits& limits) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!z) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string why = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return errors::Err(errors::Errorf("打开工作簿失败:%s", why));
  }
  auto impl = Opened(z, limits);
  NB_TRY(impl);
  return std::unique_ptr<Reader>(new Reader(std::move(*impl)));
}

errors::Result<std::unique_ptr<Reader>> Reader::OpenBytes(std::string_view bytes, const Limits& limits) {
  zip_error_t ze;
  zip_error_init(&ze);
  // The 0 tells libzip not to free the buffer. It is not copied either, so bytes must stay valid
  // as long as the Reader is used.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &ze);
  if (!src) {
    std::string why = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return errors::Err(errors::Errorf("打开工作簿失败:%s", why));
  }
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &ze);
  if (!z) {
    // The archive takes over the source only when opening succeeds; after a failure it is still
    // ours to free.
    zip_source_free(src);
    std::string why = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return errors::Err(errors::Errorf("打开工作簿失败:%s", why));
  }
  zip_error_fini(&ze);
  auto impl = Opened(z, limits);
  NB_TRY(impl);
  return std::unique_ptr<Reader>(new Reader(std::move(*impl)));
}

namespace {

// Reads each sheet to its end and returns either the whole workbook or the first error, without
// partial results. The Reader is gone afterwards, so the bytes given to OpenBytes are needed only
// during that call.
errors::Result<Workbook> Collect(errors::Result<std::unique_ptr<Reader>> r) {
  NB_TRY(r);
  Reader& reader = **r;
  Workbook out;
  for (std::size_t i = 0; i < reader.Sheets().size(); ++i) {
    Sheet sheet;
    sheet.Name = reader.Sheets()[i];
    auto rows = reader.Rows(i, [&](std::size_t, Row& row) {
      // Gaps arrive as empty rows, so a row's index in the sheet is its row number minus one.
      sheet.Rows.push_back(std::move(row));
      return true;
    });
    NB_TRY(rows);
    out.Sheets.push_back(std::move(sheet));
  }
  return out;
}

}  // namespace

errors::Result<Workbook> Open(const std::string& path, const Limits& limits) {
  return Collect(Reader::Open(path, limits));
}

errors::Result<Workbook> OpenBytes(std::string_view bytes, const Limits& limits) {
  return Collect(Reader::OpenBytes(bytes, limits));
}

}  // namespace nb::pkg::xlsx
