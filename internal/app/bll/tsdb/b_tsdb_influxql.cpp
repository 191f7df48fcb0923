/*
 * Checks the pieces of query text a client may send (conditions, select items, group, order,
 * fill), refuses what does not fit a narrow grammar, and supplies the parts for building
 * statements: escaping, joining, reading and writing time bounds. Conditions go through Lex into
 * tokens and then through Parser; the check does not rewrite them, so the caller goes on with its
 * own text. Apart from that, PeriodWindows and CalendarBuckets cut a time range into adjoining
 * windows, and FillLabels reshapes a merged result to one row per month label. No state is kept
 * between calls except compiled regular expressions.
 */
#include "internal/app/bll/tsdb/detail/b_tsdb_influxql.h"

#include <cctype>
#include <optional>
#include <regex>

#include "errors/format.h"
#include "internal/app/bll/tsdb/b_tsdb.h"
#include "pkg/utils/time.h"
#include "service/util/timex/timex.h"
#include "json/text.h"

namespace nb::internal::app::bll::influxql {

namespace timex = service::util::timex;

namespace {

errors::ResponseError Refused(std::string_view key, std::string_view why) {
  return errors::New400Response(kCodeTsdbClientText, kMsgTsdbClientText, std::string(key), std::string(why));
}

// Bytes from 0x80 up count as letters, so UTF-8 names pass without being decoded. Digits count
// too, which is why Lex tests for a number before it tries a word.
bool IdentByte(unsigned char ch) { return std::isalnum(ch) || ch == '_' || ch >= 0x80; }

enum class Tok { LParen, RParen, Ident, Str, Num, Dur, Regex, Op, And, Or, Now, Plus, Minus };

struct Token {
  Tok kind;
  std::string text;
};

// The comparison is exact, so 5M is refused where 5m passes. "µ" is two bytes in UTF-8; Lex
// gathers bytes from 0x80 up into the unit so that it arrives here whole.
bool DurationUnit(std::string_view u) {
  for (auto x : {"ns", "u", "µ", "ms", "s", "m", "h", "d", "w"})
    if (u == x) return true;
  return false;
}

// Turns the text into tokens for Parser and refuses the first character that fits no branch. What
// a token means depends on the dialect: a backquoted name exists only for Taos, a regular
// expression only for Influx. A blank text gives an empty list, which Parser::Run refuses.
errors::Result<std::vector<Token>> Lex(std::string_view key, std::string_view s, Dialect d) {
  std::vector<Token> out;
  std::size_t i = 0;
  // Expects i on the opening quote and leaves it just behind the closing one. The body is stored
  // without its quotes but with escapes and doubled quotes as written, so it is fit for checking
  // and messages, not as the decoded value.
  auto quoted = [&](char q, Tok kind) -> errors::Result<void> {
    std::size_t j = i + 1;
    std::string body;
    // CQL doubles a quote and knows no backslash escapes; backquoted
    // TDengine names hold no escapes either
    const bool doubled = d == Dialect::Cql || q == '`';
    while (j < s.size()) {
      if (s[j] == q) {
        // In CQL 'it''s' is one string. Where quotes are not doubled, the same text becomes two
        // string tokens, and the parser refuses the second as left over.
        if (doubled && j + 1 < s.size() && s[j + 1] == q) {
          body += s.substr(j, 2);
          j += 2;
          continue;
        }
        break;
      }
      if (!doubled && s[j] == '\\' && j + 1 < s.size()) {
        body += s.substr(j, 2);
        j += 2;
        continue;
      }
      if (static_cast<unsigned char>(s[j]) < 0x20) return errors::Err(Refused(key, "含有控制字符"));
      body.push_back(s[j++]);
    }
    if (j >= s.size()) return errors::Err(Refused(key, "引号或正则表达式没有结束"));
    out.push_back({kind, body});
    i = j + 1;
    return {};
  };
  while (i < s.size()) {
    unsigned char ch = static_cast<unsigned char>(s[i]);
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') {
      ++i;
      continue;
    }
    if (ch == '(' || ch == ')') {
      out.push_back({ch == '(' ? Tok::LParen : Tok::RParen, std::string(1, static_cast<char>(ch))});
      ++i;
      continue;
    }
    if (ch == '\'') {
      NB_TRY(quoted('\'', Tok::Str));
      continue;
    }
    if (ch == '"') {
      NB_TRY(quoted('"', Tok::Ident));
      continue;
    }
    if (ch == '/' && d == Dialect::Influx) {
      NB_TRY(quoted('/', Tok::Regex));
      continue;
    }
    if (ch == '`' && d == Dialect::Taos) {
      NB_TRY(quoted('`', Tok::Ident));
      continue;
    }
    // 5 and .5 are numbers and 5m is a duration. 1.5h is refused because durations must be whole,
    // and 3e5 because "e" is read as an unknown unit. 1h30m splits into two durations, which the
    // parser does not accept side by side.
    if (std::isdigit(ch) || (ch == '.' && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
      std::size_t j = i;
      while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
      if (j < s.size() && s[j] == '.') {
        ++j;
        while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
      }
      std::size_t k = j;
      while (k < s.size() && (std::isalpha(static_cast<unsigned char>(s[k])) || static_cast<unsigned char>(s[k]) >= 0x80))
        ++k;
      std::string unit(s.substr(j, k - j));
      if (unit.empty()) {
        out.push_back({Tok::Num, std::string(s.substr(i, j - i))});
      } else {
        if (!DurationUnit(unit) || s.substr(i, j - i).find('.') != std::string_view::npos)
          return errors::Err(Refused(key, "不能识别的数字或时长 " + std::string(s.substr(i, k - i))));
        out.push_back({Tok::Dur, std::string(s.substr(i, k - i))});
      }
      i = k;
      continue;
    }
    if (IdentByte(ch) && !std::isdigit(ch)) {
      std::size_t j = i;
      while (j < s.size() && IdentByte(static_cast<unsigned char>(s[j]))) ++j;
      std::string word(s.substr(i, j - i));
      std::string lower = word;
      // Keywords are found in any letter case, but only as bare words: a quoted "and" has already
      // become an identifier above. A column called now therefore has to be quoted.
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == "and") {
        out.push_back({Tok::And, word});
      } else if (lower == "or") {
        if (d == Dialect::Cql) return errors::Err(Refused(key, "CQL 条件不支持 or"));
        out.push_back({Tok::Or, word});
      } else if (lower == "now") {
        // Blanks may stand before and inside the parentheses, so "now ( )" gives the same token as
        // "now()". Outside Taos a bare now is refused.
        std::size_t k = j;
        while (k < s.size() && s[k] == ' ') ++k;
        if (k + 1 < s.size() && s[k] == '(') {
          std::size_t m = k + 1;
          while (m < s.size() && s[m] == ' ') ++m;
          if (m < s.size() && s[m] == ')') {
            out.push_back({Tok::Now, "now()"});
            i = m + 1;
            continue;
          }
        }
        if (d == Dialect::Taos) {  // TDengine writes now without parentheses
          out.push_back({Tok::Now, "now"});
          i = j;
          continue;
        }
        return errors::Err(Refused(key, "now 之后应为 ()"));
      } else {
        out.push_back({Tok::Ident, word});
      }
      i = j;
      continue;
    }
    // operators
    auto two = s.substr(i, 2);
    if ((two == "=~" || two == "!~") && d != Dialect::Influx)
      return errors::Err(Refused(key, "不允许的运算符 " + std::string(two)));
    // Two-character operators have to be tried before the single ones, or <= would be split into <
    // and =. A lone ! matches neither list and is refused at the end of the loop.
    if (two == "!=" || two == "<>" || two == "<=" || two == ">=" || two == "=~" || two == "!~") {
      out.push_back({Tok::Op, std::string(two)});
      i += 2;
      continue;
    }
    if (ch == '=' || ch == '<' || ch == '>') {
      out.push_back({Tok::Op, std::string(1, static_cast<char>(ch))});
      ++i;
      continue;
    }
    // The sign is a token of its own, because it may open a negative number (-5) or shift now()
    // (now() - 1h); only the parser knows which of the two it is.
    if (ch == '+' || ch == '-') {
      out.push_back({ch == '+' ? Tok::Plus : Tok::Minus, std::string(1, static_cast<char>(ch))});
      ++i;
      continue;
    }
    // Semicolons, commas and asterisks outside quotes end up here, so a condition cannot close its
    // statement or start another one.
    return errors::Err(Refused(key, "不允许的字符 " + std::string(1, static_cast<char>(ch))));
  }
  return out;
}

// expr := term ((and|or) term)* ; term := "(" expr ")" | lhs op rhs
class Parser {
 public:
  // Tokens are held by reference, so the vector has to outlive the parser.
  Parser(std::string_view key, const std::vector<Token>& t) : key_(key), t_(t) {}
  errors::Result<void> Run(bool* topOr) {
    if (t_.empty()) return errors::Err(Refused(key_, "条件为空"));
    if (auto r = expr(0, topOr); !r) return r;
    // expr returns at the first token that is neither and nor or, so without this check "a = 1 b =
    // 2" would pass on the strength of its first half.
    if (i_ != t_.size()) return errors::Err(Refused(key_, "多余的内容 " + t_[i_].text));
    return {};
  }

 private:
  const Token* peek() const { return i_ < t_.size() ? &t_[i_] : nullptr; }
  // Runs of and/or are handled by the loop and only parentheses recurse, so the limit on depth
  // bounds the stack: 64 nested parentheses pass, the 65th is refused. Precedence between and and
  // or is not modelled, since only the form is checked.
  errors::Result<void> expr(int depth, bool* topOr) {
    if (depth > 64) return errors::Err(Refused(key_, "括号嵌套过深"));
    for (;;) {
      if (auto r = term(depth, topOr); !r) return r;
      const Token* n = peek();
      if (!n || (n->kind != Tok::And && n->kind != Tok::Or)) return {};
      // "a = 1 or b = 2" sets the flag, "(a = 1 or b = 2) and c = 3" does not. The caller can thus
      // tell when adding a further "and" would bind to the last part alone.
      if (n->kind == Tok::Or && depth == 0 && topOr) *topOr = true;
      ++i_;
    }
  }
  errors::Result<void> term(int depth, bool* topOr) {
    const Token* n = peek();
    if (!n) return errors::Err(Refused(key_, "条件不完整"));
    if (n->kind == Tok::LParen) {
      ++i_;
      if (auto r = expr(depth + 1, topOr); !r) return r;
      n = peek();
      if (!n || n->kind != Tok::RParen) return errors::Err(Refused(key_, "括号不匹配"));
      ++i_;
      return {};
    }
    // The left side has to be a name, so a comparison of constants such as 1 = 1 is refused.
    if (n->kind != Tok::Ident) return errors::Err(Refused(key_, "比较的左边应为字段名或 time: " + n->text));
    ++i_;
    const Token* op = peek();
    if (!op || op->kind != Tok::Op) return errors::Err(Refused(key_, "缺少比较运算符"));
    ++i_;
    bool regexOp = op->text == "=~" || op->text == "!~";
    const Token* v = peek();
    if (!v) return errors::Err(Refused(key_, "比较的右边为空"));
    // The pairing is strict both ways: =~ and !~ need a regular expression, and one after any
    // other operator falls to the default branch below.
    if (regexOp) {
      if (v->kind != Tok::Regex) return errors::Err(Refused(key_, op->text + " 的右边应为正则表达式"));
      ++i_;
      return {};
    }
    switch (v->kind) {
      case Tok::Str:
      case Tok::Num:
      case Tok::Dur:
        ++i_;
        return {};
      case Tok::Minus: {
        ++i_;
        const Token* num = peek();
        if (!num || (num->kind != Tok::Num && num->kind != Tok::Dur))
          return errors::Err(Refused(key_, "负号之后应为数字"));
        ++i_;
        return {};
      }
      // Takes at most one shift. In "now() - 1h + 5m" the + stays unread, and Run refuses it as
      // left over.
      case Tok::Now: {
        ++i_;
        const Token* pm = peek();
        if (pm && (pm->kind == Tok::Plus || pm->kind == Tok::Minus)) {
          ++i_;
          const Token* d = peek();
          if (!d || d->kind != Tok::Dur) return errors::Err(Refused(key_, "now() 之后应加减时长"));
          ++i_;
        }
        return {};
      }
      // A bare or double-quoted name on the right arrives here, so fields cannot be compared with
      // each other, nor with the words true and false.
      default:
        return errors::Err(Refused(key_, "比较的右边应为文本、数字、时长或 now(): " + v->text));
    }
  }
  std::string key_;
  const std::vector<Token>& t_;
  std::size_t i_ = 0;
};

// The strict form is for function names and allows letters, digits, underscores and bytes from
// 0x80 up. The loose form, for ids and aliases, also allows the characters - . and : within names.
bool SafeBareID(std::string_view s, bool strict) {
  if (s.empty()) return false;
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '_' || ch >= 0x80) continue;
    if (!strict && (ch == '-' || ch == '.' || ch == ':')) continue;
    return false;
  }
  return true;
}

std::string Two(std::int64_t v) { return errors::Sprintf("%02d", v); }

std::string DateClock(const timex::Civil& c, char sep) {
  return errors::Sprintf("%04d-%02d-%02d", c.year, static_cast<std::int64_t>(c.month), static_cast<std::int64_t>(c.day)) +
         sep + errors::Sprintf("%02d:%02d:%02d", static_cast<std::int64_t>(c.hour), static_cast<std::int64_t>(c.minute),
                               static_cast<std::int64_t>(c.second));
}

}  // namespace

errors::Result<void> CheckCondition(std::string_view key, std::string_view text, bool* topLevelOr) {
  return CheckConditionIn(Dialect::Influx, key, text, topLevelOr);
}

// The flag is collected in a local and copied out only on success, so a refused text leaves
// *topLevelOr as it was.
errors::Result<void> CheckConditionIn(Dialect d, std::string_view key, std::string_view text, bool* topLevelOr) {
  auto toks = Lex(key, text, d);
  NB_TRY(toks);
  bool top = false;
  Parser p(key, *toks);
  if (auto r = p.Run(&top); !r) return r;
  if (topLevelOr) *topLevelOr = top;
  return {};
}

// A double quote anywhere in the text picks the road. Quoted text has to match kQuoted and is
// returned as given. Unquoted text has its parts checked by SafeBareID and gets its quotes here:
// t1 becomes "t1", mean(t1) becomes mean("t1").
errors::Result<std::string> SelectItem(std::string_view text) {
  const std::string t = nb::text::Trim(text);
  const bool quoted = t.find('"') != std::string::npos;
  // [func "("] id [")"] [AS alias]
  static const std::regex kPlain(R"re(^([^\s()"]+)(\s*\(\s*([^\s()"]+)\s*\))?(\s+(AS|as)\s+([^\s()"]+))?$)re");
  static const std::regex kQuoted(
      R"re(^(("[^"\\]+")|([A-Za-z_][A-Za-z0-9_]*)\s*\(\s*("[^"\\]+"|[A-Za-z_][A-Za-z0-9_]*)\s*\))(\s+(AS|as)\s+("[^"\\]+"|[A-Za-z_][A-Za-z0-9_]*))?$)re");
  std::smatch m;
  if (quoted) {
    if (!std::regex_match(t, m, kQuoted)) return errors::Err(Refused("fields", t));
    return std::string(text);
  }
  if (!std::regex_match(t, m, kPlain)) return errors::Err(Refused("fields", t));
  // Groups of kPlain: 1 is the id or function name, 3 the argument, 6 the alias; 2 and 4 tell
  // whether the parentheses and the alias are there at all.
  const std::string head = m[1], inner = m[3], alias = m[6];
  if (m[2].matched) {
    if (!SafeBareID(head, true) || !SafeBareID(inner, false)) return errors::Err(Refused("fields", t));
  } else if (!SafeBareID(head, false)) {
    return errors::Err(Refused("fields", t));
  }
  if (m[4].matched && !SafeBareID(alias, false)) return errors::Err(Refused("fields", t));
  std::string s(text);
  if (s.find('(') != std::string::npos) {
    std::string out;
    for (char ch : s) {
      if (ch == ')') out.push_back('"');
      out.push_back(ch);
      if (ch == '(') out.push_back('"');
    }
    return out;
  }
  return "\"" + s + "\"";
}

// Accepts one grouping only, either time(...) or a single tag name; a list with commas is refused.
// In time(1d, -8h) the second part is a shift, which may be negative but takes no calendar units
// such as mo, q or y.
errors::Result<void> CheckGroup(std::string_view text) {
  static const std::regex kTime(
      R"(^\s*time\s*\(\s*\d+(ns|u|ms|s|m|h|d|w|mo|y|q|n)\s*(,\s*-?\d+(ns|u|ms|s|m|h|d|w)\s*)?\)\s*$)");
  static const std::regex kTag(R"(^\s*("[^"\\]+"|[A-Za-z0-9_]+)\s*$)");
  std::string t(text);
  if (std::regex_match(t, kTime) || (t.find("time") == std::string::npos && std::regex_match(t, kTag)) ||
      std::regex_match(t, std::regex(R"(^\s*time\s*$)")))
    return {};
  if (std::regex_match(t, kTag)) return {};
  return errors::Err(Refused("group", t));
}

// Only time can be ordered by, and the direction has to be wholly lower or wholly upper case:
// "time DESC" passes, "time Desc" does not.
errors::Result<void> CheckOrder(std::string_view text) {
  static const std::regex kOrder(R"(^\s*time(\s+(asc|desc|ASC|DESC))?\s*$)");
  if (std::regex_match(std::string(text), kOrder)) return {};
  return errors::Err(Refused("order", text));
}

// A number needs a digit before its point, so -1.5 passes and .5 is refused.
errors::Result<void> CheckFill(std::string_view text) {
  static const std::regex kFill(R"(^\s*(null|none|previous|linear|-?\d+(\.\d+)?)\s*$)");
  if (std::regex_match(std::string(text), kFill)) return {};
  return errors::Err(Refused("fill", text));
}

// For text between double quotes: a"b becomes a\"b. The backslash is escaped as well, or one at
// the end of the text would swallow the closing quote.
std::string EscapeIdentifier(std::string_view s) {
  std::string out;
  for (char ch : s) {
    if (ch == '"' || ch == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  return out;
}

// The same for text between single quotes: it's becomes it\'s.
std::string EscapeLiteral(std::string_view s) {
  std::string out;
  for (char ch : s) {
    if (ch == '\'' || ch == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  return out;
}

// A tablename that is text wins over tableId, even when it is empty; a value of another type is
// passed over. An empty result means that neither key holds a text.
std::string TableOfItem(const json::Map& item) {
  if (auto it = item.find("tablename"); it != item.end() && it->second.if_string()) return *it->second.if_string();
  if (auto it = item.find("tableId"); it != item.end() && it->second.if_string()) return *it->second.if_string();
  return "";
}

// The index counts from 0 and the client is told a number from 1, so index 1 is reported as 2,
// both in the message and in the data.
errors::ResponseError FieldNotText(std::size_t index) {
  const auto n = static_cast<std::int64_t>(index + 1);
  return errors::New400ErrResponse(kCodeTsdbField, json::Value(json::Map{{"index", n}}), kMsgTsdbField, n);
}

// The slash is in the list because it delimits a regular expression in the query: d/1 becomes
// d\/1. Bytes outside the list, UTF-8 included, pass unchanged.
std::string EscapeRegex(std::string_view s) {
  std::string out;
  for (char ch : s) {
    if (std::string_view("\\.+*?()|[]{}^$/-").find(ch) != std::string_view::npos) out.push_back('\\');
    out.push_back(ch);
  }
  return out;
}

// The first entry holds the columns and the second the measurement; the other eleven follow in
// array order, and an empty one only leaves an extra blank. The measurement is put between quotes
// as it is, so EscapeIdentifier has to be applied beforehand.
std::string Statement(const std::array<std::string, 13>& s) {
  std::string out = "select " + s[0] + " from \"" + s[1] + "\"";
  for (std::size_t i = 2; i < s.size(); ++i) out += " " + s[i];
  out += ";";
  return out;
}

// The way a bound is written decides both the pattern and the zone it is read in: a text with T
// and Z is UTC, a plain one is in the local zone. The tests go from narrow to wide, because the
// fractional form also satisfies the test for plain UTC.
errors::Result<json::Time> ReadBound(std::string_view text, BoundForm* form) {
  std::string t(text);
  BoundForm f;
  std::string pattern;
  timex::Zone zone = timex::Zone::Local();
  if (t.find('+') != std::string::npos && t.size() >= 6) {
    f.kind = BoundForm::Offset;
    pattern = "{YYYY}-{MM}-{DD}T{H}:{mm}:{ss}" + t.substr(t.size() - 6);
  } else if (t.find('Z') != std::string::npos && t.find('T') != std::string::npos &&
             t.find('.') != std::string::npos) {
    auto dot = t.find('.'), z = t.find('Z');
    // The digits between point and Z are counted (.123Z gives 3) because the pattern needs their
    // exact number and WriteBound later writes as many.
    int digits = z > dot ? static_cast<int>(z - dot - 1) : 0;
    if (digits < 1 || digits > 3)
      return errors::Err(errors::Wrap400Err(errors::Errorf("parsing time %s: fraction of %d digits", t,
                                                           static_cast<std::int64_t>(digits)),
                                            kCodeTsdbTimeParse));
    f.kind = BoundForm::UTCFrac;
    f.frac = digits;
    pattern = "{YYYY}-{MM}-{DD}T{H}:{mm}:{ss}{." + std::to_string(digits) + "}Z";
    zone = timex::Zone::UTC();
  } else if (t.find('Z') != std::string::npos && t.find('T') != std::string::npos) {
    f.kind = BoundForm::UTC;
    pattern = "{YYYY}-{MM}-{DD}T{H}:{mm}:{ss}Z";
    zone = timex::Zone::UTC();
  } else {
    for (auto& ch : t)
      if (ch == 'T') ch = ' ';
    std::erase(t, 'Z');
    pattern = "{YYYY}-{MM}-{DD} {H}:{mm}:{ss}";
  }
  auto tm = timex::ConvertStringToTime(pattern, t, zone);
  if (!tm) return errors::Err(errors::Wrap400Err(tm.error(), kCodeTsdbTimeParse));
  // A plain bound leaves *form untouched, so a form stored by an earlier call stays; the caller
  // has to pass in an initialized one.
  if (form && f.kind != BoundForm::Plain) *form = f;
  return *tm;
}

std::string WriteBound(const json::Time& t, const BoundForm& form) {
  auto c = timex::CivilOf(timex::GetUTCTimeNow(t));
  switch (form.kind) {
    case BoundForm::Plain:
      return DateClock(c, ' ');
    case BoundForm::UTCFrac: {
      // Padded to nine digits before the cut, so that leading zeros survive: 5000000 ns with three
      // digits gives 005. The rest is cut off, not rounded.
      std::string frac = errors::Sprintf("%09d", static_cast<std::int64_t>(c.nanosecond)).substr(0, form.frac);
      return DateClock(c, 'T') + "." + frac + "Z";
    }
    default:
      return DateClock(c, 'T') + "Z";
  }
}

// Writes the time with its own offset and drops the fraction. The sign is taken off before
// dividing, so that hours and minutes come out positive: 19800 seconds gives +05:30.
std::string RFC3339Own(const json::Time& t) {
  auto c = timex::CivilOf(t);
  std::string out = DateClock(c, 'T');
  if (t.offset_sec == 0) return out + "Z";
  std::int64_t off = t.offset_sec;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + sign + Two(off / 3600) + ":" + Two(off / 60 % 60);
}

// The instant stays the same and only the offset changes, so 16:00 UTC is written as 00:00 of the
// next day with +08:00.
std::string ChinaClockMillis(const json::Time& t) {
  json::Time cn{t.UnixNano(), 8 * 3600};
  auto c = timex::CivilOf(cn);
  return DateClock(c, 'T') + errors::Sprintf(".%03d", static_cast<std::int64_t>(c.nanosecond / 1'000'000)) + "+08:00";
}

namespace {
// Takes what follows the first operator found, up to the end of the text, so where should hold a
// single comparison: time >= '2023-05-01T00:00:00Z' gives 2023-05-01T00:00:00Z. If neither
// operator occurs, *out is left alone.
bool BoundAfter(std::string_view where, const char* const* ops, std::string* out) {
  for (int k = 0; k < 2; ++k) {
    auto p = where.find(ops[k]);
    if (p == std::string_view::npos) continue;
    std::string rest(where.substr(p + std::string_view(ops[k]).size()));
    std::erase(rest, '\'');
    *out = nb::text::Trim(rest);
    return true;
  }
  return false;
}
}  // namespace

bool LowerBoundText(std::string_view where, std::string* out) {
  // The longer operator comes first; with > in front, the bound of a >= comparison would begin
  // with the = sign. The same holds for <= below.
  static const char* const kOps[] = {">=", ">"};
  return BoundAfter(where, kOps, out);
}

bool UpperBoundText(std::string_view where, std::string* out) {
  static const char* const kOps[] = {"<=", "<"};
  return BoundAfter(where, kOps, out);
}

errors::Result<std::vector<Window>> PeriodWindows(const std::string& type, const json::Value& settings,
                                                  const json::Time& lower, const json::Time& upper, std::size_t max) {
  static const char* const kTypes[] = {"minute", "hour", "day", "week", "month", "year"};
  // Unknown types are refused here because the chain in the loop below treats whatever is left
  // over as "year".
  if (std::find(std::begin(kTypes), std::end(kTypes), type) == std::end(kTypes))
    return errors::Err(errors::New400Response(kCodeTsdbWindows, kMsgTsdbWindows, "type " + type));
  auto s0 = nb::pkg::utils::GetSpecificStartTime(type, settings, lower);
  if (!s0) return errors::Err(errors::Wrap400Err(s0.error(), kCodeTsdbPeriodStart));
  json::Time start, next;
  // A first start before the lower bound is stepped on, so the windows begin with the following
  // period. The steps carry separate codes, which tell from the error where it failed.
  if (s0->Unix() < lower.Unix()) {
    auto st = nb::pkg::utils::GetSpecificTime(type, settings, *s0);
    if (!st) return errors::Err(errors::Wrap400Err(st.error(), kCodeTsdbPeriodNextBefore));
    auto nx = nb::pkg::utils::GetSpecificTime(type, settings, *st);
    if (!nx) return errors::Err(errors::Wrap400Err(nx.error(), kCodeTsdbPeriodSecond));
    start = *st;
    next = *nx;
  } else {
    auto nx = nb::pkg::utils::GetSpecificTime(type, settings, *s0);
    if (!nx) return errors::Err(errors::Wrap400Err(nx.error(), kCodeTsdbPeriodNext));
    start = *s0;
    next = *nx;
  }
  std::vector<Window> out;
  bool first = true;
  json::Time prevEnd;
  while (start.Unix() < upper.Unix()) {
    // The settings shape the first window only; later ones are stepped on from the previous end by
    // one period, so the windows adjoin without gaps.
    if (!first) {
      if (type == "minute") next = nb::pkg::utils::GetFutureMinuteTime(prevEnd, 1);
      else if (type == "hour") next = nb::pkg::utils::GetFutureHourTime(prevEnd, 1);
      else if (type == "day") next = nb::pkg::utils::GetFutureDayTime(prevEnd, 1);
      else if (type == "week") next = nb::pkg::utils::GetFutureDayTime(prevEnd, 7);
      else if (type == "month") next = nb::pkg::utils::GetFutureMonthTime(prevEnd, 1);
      else next = nb::pkg::utils::GetFutureYearTime(prevEnd, 1);
    }
    first = false;
    json::Time end = upper.UnixNano() < next.UnixNano() ? upper : next;
    // Without this check, settings that give an end at or before the start would keep the loop
    // running until the cap is reached.
    if (end.UnixNano() <= start.UnixNano())  // the settings never advance
      return errors::Err(errors::New400Response(kCodeTsdbWindows, kMsgTsdbWindows, "周期不前进"));
    out.push_back({start, end});
    // Checked after the push, so exactly max windows pass and one more is refused.
    if (out.size() > max)
      return errors::Err(errors::New400Response(kCodeTsdbWindows, kMsgTsdbWindows,
                                                errors::Sprintf("周期数超过%d", static_cast<std::int64_t>(max))));
    prevEnd = end;
    start = end;
  }
  return out;
}

errors::Result<std::vector<Window>> CalendarBuckets(const std::string& unit, std::int64_t n, const json::Time& lower,
                                                    const json::Time& upper, std::size_t max) {
  if (n <= 0)
    return errors::Err(errors::New400Response(kCodeTsdbWindows, kMsgTsdbWindows, "时间分组数量必须大于0"));
  if (unit != "mo" && unit != "y" && unit != "q")
    return errors::Err(errors::New400Response(kCodeTsdbWindows, kMsgTsdbWindows, "时间分组单位 " + unit));
  auto endOf = [&](const json::Time& start, bool firstBucket) -> json::Time {
    // the first bucket reads the lower bound in its own zone, later ones
    // the month in which they start at UTC+8
    const json::Time cn{start.UnixNano(), 8 * 3600};
    const json::Time& ref = firstBucket ? start : cn;
    if (unit == "y") {
      auto e = nb::pkg::utils::GetFutureYearTimeUTC(ref, n);
      // If the computed end does not lie after the start, it is stepped again from that end, so
      // the first bucket is not empty or reversed.
      if (firstBucket && e.UnixNano() <= start.UnixNano()) e = nb::pkg::utils::GetFutureYearTimeUTC(e, n + 1);
      return e;
    }
    if (unit == "mo") {
      auto e = nb::pkg::utils::GetFutureMonthTimeUTC(ref, n);
      if (firstBucket && e.UnixNano() <= start.UnixNano()) e = nb::pkg::utils::GetFutureMonthTimeUTC(e, n + 1);
      return e;
    }
    int m = timex::CivilOf(cn).month;
    // (m - 1) % 3 is the number of months already gone in the quarter. A start in May with n = 1
    // gives 3 - 1 = 2 months, which leads to July, the start of the next quarter.
    return nb::pkg::utils::GetFutureMonthTimeUTC(cn, 3 * n - ((m - 1) % 3));
  };
  std::vector<Window> out;
  json::Time start = lower;
  bool first = true;
  while (start.Unix() < upper.Unix()) {
    json::Time end = endOf(start, first);
    first = false;
    // An end on the same day as the upper bound is replaced by it, so no sliver of less than a day
    // is left as a last bucket.
    if (upper.UnixNano() < end.UnixNano() || nb::pkg::utils::IsSameDay(upper, end)) end = upper;
    if (end.UnixNano() <= start.UnixNano()) break;
    out.push_back({start, end});
    if (out.size() > max)
      return errors::Err(errors::New400Response(kCodeTsdbWindows, kMsgTsdbWindows,
                                                errors::Sprintf("周期数超过%d", static_cast<std::int64_t>(max))));
    start = end;
  }
  return out;
}


// Rebuilds the rows of the first series so that there is one per label, in the order of the
// labels, each label written as year-month such as 2023-02. Rows whose month is not among the
// labels are dropped, and of several in one month the first is kept. Other series are not touched.
errors::Result<void> FillLabels(json::Value& merged, const std::vector<std::string>& labels) {
  json::Value* series = merged.find("series");
  if (series && series->if_list() && !series->if_list()->empty()) {
    json::Value& first = (*series->if_list())[0];
    std::vector<std::string> cols;
    if (const auto* cl = first.find("columns"); cl && cl->if_list())
      for (const auto& x : *cl->if_list()) cols.push_back(x.get_string().value_or(""));
    std::optional<std::size_t> tcol;
    // The names are tried in this order, so "time" wins over "ts" wherever the columns stand. With
    // no such column no row can be matched, and the labels get rows of nulls.
    for (const char* name : {"time", "ts", "_wstart"})
      if (!tcol)
        for (std::size_t i = 0; i < cols.size(); ++i)
          if (cols[i] == name) {
            tcol = i;
            break;
          }
    const json::Array* rows = first.find("values") ? first.find("values")->if_list() : nullptr;
    json::Array filled;
    for (const auto& label : labels) {
      const json::Array* found = nullptr;
      std::string foundText;
      if (tcol && rows)
        for (const auto& r : *rows) {
          const auto* cells = r.if_list();
          if (!cells || *tcol >= cells->size()) continue;
          const auto* t = (*cells)[*tcol].if_string();
          if (!t) continue;
          auto tm = timex::ConvertStringToTime(timex::FormatTimeFormat(*t), *t, timex::Zone::Local());
          if (!tm) return errors::Err(errors::Errorf("时间补空时转换错误:%+v", tm.error().Error()));
          auto cv = timex::CivilOf(*tm);
          if (errors::Sprintf("%04d-%02d", cv.year, static_cast<std::int64_t>(cv.month)) == label) {
            found = cells;
            foundText = *t;
            break;
          }
        }
      json::Array row;
      if (found) {
        row.emplace_back(foundText);
        if (found->size() == cols.size())
          for (std::size_t i = 0; i < found->size(); ++i)
            if (i != *tcol) row.push_back((*found)[i]);
      } else {
        // A label without a row gets the first day of its month, read in the local zone and
        // written at +08:00, then nulls up to the number of columns.
        auto day = timex::ConvertStringToTime("{YYYY}-{MM}", label, timex::Zone::Local());
        if (!day) return errors::Err(errors::Errorf("时间补空时转换错误:%+v", day.error().Error()));
        row.emplace_back(ChinaClockMillis(*day));
        while (row.size() < cols.size()) row.emplace_back(nullptr);
      }
      filled.emplace_back(std::move(row));
    }
    // Assigned only now, because rows and found point into the old list while the loop is running.
    first["values"] = std::move(filled);
  }
  return {};
}

}  // namespace nb::internal::app::bll::influxql
