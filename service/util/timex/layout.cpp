// Reading time texts with a pattern, and the pattern derived from a sample.

#include <cctype>
#include <optional>
#include <vector>

#include "service/util/timex/civil.h"
#include "service/util/timex/timex.h"

namespace nb::service::util::timex {

namespace {

// Doubled names take exactly two digits (YYYY four), single letters one or two. Case matters: MM
// is the month and mm the minute.
enum class Field { Literal, YYYY, YY, MM, M, DD, D, H, mm, m, ss, s, Frac };

struct Token {
  Field field = Field::Literal;
  // For a field this is the braced name, used only in error messages; for a literal it is what the
  // text must match.
  std::string text;  // literal text, or the field as written
  int digits = 0;    // for Frac
};

std::optional<Token> field_token(std::string_view name) {
  static const std::pair<std::string_view, Field> kNames[] = {
      {"YYYY", Field::YYYY}, {"YY", Field::YY}, {"MM", Field::MM}, {"M", Field::M},   {"DD", Field::DD},
      {"D", Field::D},       {"H", Field::H},   {"mm", Field::mm}, {"m", Field::m},   {"ss", Field::ss},
      {"s", Field::s},
  };
  for (const auto& [n, f] : kNames) {
    if (name == n) return Token{f, "{" + std::string(name) + "}", 0};
  }
  // A point and one to six digits give the number of fraction digits, so ".3" means three. ".0" is
  // no field and falls through to nullopt.
  if (name.size() >= 2 && name.size() <= 7 && name[0] == '.') {
    int n = 0;
    for (char c : name.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    if (n > 0) return Token{Field::Frac, "{" + std::string(name) + "}", n};
  }
  return std::nullopt;
}

// Splits the pattern into fields and literal runs. It cannot fail: a brace that does not open a
// known field is kept as literal text.
std::vector<Token> tokenize(std::string_view pattern) {
  std::vector<Token> out;
  auto literal = [&out](char c) {
    // Neighbouring literal characters join one token, so skip_literal sees a run of blanks as a
    // whole.
    if (out.empty() || out.back().field != Field::Literal) out.push_back(Token{});
    out.back().text += c;
  };
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{') {
      const auto close = pattern.find('}', i + 1);
      if (close != std::string_view::npos) {
        if (auto t = field_token(pattern.substr(i + 1, close - i - 1))) {
          out.push_back(std::move(*t));
          // Stops on the closing brace; the loop's own increment then steps past it.
          i = close;
          continue;
        }
      }
    }
    // Only this one character becomes literal and scanning resumes right after it, so "{x{YYYY}"
    // still yields the field YYYY after the literal "{x".
    literal(pattern[i]);
  }
  return out;
}

bool is_digit(std::string_view s, std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

std::string_view cut_space(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

// Matches the literal prefix at the start of value; a blank (or run of
// blanks) in the prefix matches one or more blanks, or the end of the text.
bool skip_literal(std::string_view& value, std::string_view prefix) {
  while (!prefix.empty()) {
    if (prefix.front() == ' ') {
      // An empty value passes, which lets a blank in the pattern match the end of the text.
      if (!value.empty() && value.front() != ' ') return false;
      prefix = cut_space(prefix);
      value = cut_space(value);
      continue;
    }
    if (value.empty() || value.front() != prefix.front()) return false;
    // Matched characters are removed from the caller's view even if a later one fails, so the
    // error message shows the text from the point of mismatch.
    value.remove_prefix(1);
    prefix.remove_prefix(1);
  }
  return true;
}

// n digits exactly, or one digit and a second one when it follows.
std::optional<int> take_number(std::string_view& value, int exact, bool one_or_two) {
  std::size_t n = 0;
  // exact is ignored in this mode: "7:05" gives 7 and "17:05" gives 17. On failure value stays
  // untouched.
  if (one_or_two) {
    if (!is_digit(value, 0)) return std::nullopt;
    n = is_digit(value, 1) ? 2 : 1;
  } else {
    for (int k = 0; k < exact; ++k) {
      if (!is_digit(value, static_cast<std::size_t>(k))) return std::nullopt;
    }
    n = static_cast<std::size_t>(exact);
  }
  int v = 0;
  for (std::size_t k = 0; k < n; ++k) v = v * 10 + (value[k] - '0');
  value.remove_prefix(n);
  return v;
}

// Nanoseconds of the digits after the point (digits past the ninth are read
// and dropped).
std::int64_t nanos_of(std::string_view digits) {
  std::int64_t ns = 0;
  std::size_t k = 0;
  for (; k < digits.size() && k < 9; ++k) ns = ns * 10 + (digits[k] - '0');
  // Pads to nine digits: "25" is 25 after the first loop and 250000000 after seven more
  // multiplications.
  for (; k < 9; ++k) ns *= 10;
  return ns;
}

bool comma_or_point(char c) { return c == '.' || c == ','; }

}  // namespace

errors::Result<json::Time> ConvertStringToTime(std::string_view pattern, std::string_view text, const Zone& zone) {
  const std::vector<Token> tokens = tokenize(pattern);
  std::string_view value = text;
  // Fields the pattern lacks keep these values, so "{YYYY}-{MM}" gives midnight on the first of
  // the month.
  std::int64_t year = 0;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::int64_t nanos = 0;

  // Captures value by reference, so the message quotes what is still unread when the failure
  // happens.
  auto cannot_parse = [&](const Token& t) {
    return errors::Err(errors::Plain(errors::Sprintf("parsing time %q as %q: cannot parse %q as %q", text, pattern,
                                                     value, t.text)));
  };
  auto out_of_range = [&](std::string_view what) {
    return errors::Err(errors::Plain(errors::Sprintf("parsing time %q: %s out of range", text, what)));
  };

  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    std::optional<int> n;
    // Every case either returns an error or moves on to the next token, and value always starts at
    // the first unread character.
    switch (t.field) {
      case Field::Literal:
        if (!skip_literal(value, t.text)) return cannot_parse(t);
        continue;
      case Field::YYYY:
        if (!(n = take_number(value, 4, false))) return cannot_parse(t);
        year = *n;
        continue;
      case Field::YY:
        if (!(n = take_number(value, 2, false))) return cannot_parse(t);
        // Two-digit years turn at 69: "69" is 1969 and "68" is 2068.
        year = *n >= 69 ? 1900 + *n : 2000 + *n;
        continue;
      case Field::MM:
      case Field::M:
        if (!(n = take_number(value, 2, t.field == Field::M))) return cannot_parse(t);
        if (*n < 1 || *n > 12) return out_of_range("month");
        month = *n;
        continue;
      case Field::DD:
      case Field::D:
        if (!(n = take_number(value, 2, t.field == Field::D))) return cannot_parse(t);
        // Only a rough limit, since the month and year may come later in the pattern; the real
        // length of the month is checked after the loop.
        if (*n < 1 || *n > 31) return out_of_range("day");
        day = *n;
        continue;
      case Field::H:
        if (!(n = take_number(value, 2, true))) return cannot_parse(t);
        if (*n > 23) return out_of_range("hour");
        hour = *n;
        continue;
      case Field::mm:
      case Field::m:
        if (!(n = take_number(value, 2, t.field == Field::m))) return cannot_parse(t);
        if (*n > 59) return out_of_range("minute");
        minute = *n;
        continue;
      case Field::ss:
      case Field::s: {
        if (!(n = take_number(value, 2, t.field == Field::s))) return cannot_parse(t);
        if (*n > 59) return out_of_range("second");
        second = *n;
        // A fraction written after the seconds is read even when the
        // pattern has no fraction field, unless one comes later.
        if (value.size() >= 2 && comma_or_point(value[0]) && is_digit(value, 1)) {
          bool frac_later = false;
          for (std::size_t k = i + 1; k < tokens.size(); ++k) {
            // Only the next field counts, with literals skipped. If it is a fraction, the digits
            // are left for it; otherwise "05.123" is read here as 5 seconds and 123000000
            // nanoseconds.
            if (tokens[k].field != Field::Literal) {
              frac_later = tokens[k].field == Field::Frac;
              break;
            }
          }
          if (!frac_later) {
            // Starts behind the point or comma, so e ends as the length of the separator plus its
            // digits.
            std::size_t e = 1;
            while (is_digit(value, e)) ++e;
            nanos = nanos_of(value.substr(1, e - 1));
            value.remove_prefix(e);
          }
        }
        continue;
      }
      case Field::Frac: {
        const auto want = static_cast<std::size_t>(t.digits);
        if (value.empty() || !comma_or_point(value[0])) return cannot_parse(t);
        // Exactly this many digits are taken. With "{.3}" at the end of the pattern, ".1234"
        // leaves "4" behind, which is then reported as extra text.
        for (std::size_t k = 1; k <= want; ++k) {
          if (!is_digit(value, k)) return cannot_parse(t);
        }
        nanos = nanos_of(value.substr(1, want));
        value.remove_prefix(want + 1);
        continue;
      }
    }
  }
  if (!value.empty()) {
    return errors::Err(errors::Plain(errors::Sprintf("parsing time %q: extra text: %q", text, value)));
  }
  // Must wait until all fields are read, because the day may precede the month and year, as in
  // "{DD}.{MM}.{YYYY}".
  if (day > json::DaysInMonth(year, month)) return out_of_range("day");

  detail::Wide wall = 0, ns = 0;
  detail::WallOf(year, month, day, hour, minute, second, nanos, wall, ns);
  json::Time out;
  if (!detail::ToTime(wall, ns, zone, out)) return out_of_range("year");
  return out;
}

// Derives a pattern from the text, reads the text with it, then applies the zone.
// ConvertStringToTime treats an offset in the pattern as plain literal text, so the shift has to
// be made here.
errors::Result<json::Time> ReadTimeText(std::string_view text, const Zone& zone) {
  const std::string pattern = FormatTimeFormat(text);
  // The zone the pattern ends in, as FormatTimeFormat copies it from the text.
  std::optional<std::int32_t> offset;
  const std::string_view tail = pattern.size() >= 6 ? std::string_view(pattern).substr(pattern.size() - 6) : "";
  if (!pattern.empty() && pattern.back() == 'Z') {
    offset = 0;
  } else if (tail.size() == 6 && (tail[0] == '+' || tail[0] == '-') && std::isdigit(static_cast<unsigned char>(tail[1])) &&
             std::isdigit(static_cast<unsigned char>(tail[2])) && tail[3] == ':' &&
             std::isdigit(static_cast<unsigned char>(tail[4])) && std::isdigit(static_cast<unsigned char>(tail[5]))) {
    // For "+08:00" this is 8 * 60 + 0 = 480 minutes, and the offset becomes 28800 seconds.
    const int minutes = ((tail[1] - '0') * 10 + (tail[2] - '0')) * 60 + (tail[4] - '0') * 10 + (tail[5] - '0');
    offset = (tail[0] == '-' ? -1 : 1) * minutes * 60;
  }
  // With an offset the clock fields are read as UTC, so that the caller's zone does not shift them
  // as well.
  auto t = ConvertStringToTime(pattern, text, offset ? Zone::UTC() : zone);
  // the reader's own account names its pattern language; the caller's
  // client sees the text it sent
  if (!t) return errors::Err(errors::Plain(errors::Sprintf("时间[%s]格式错误", text)));
  if (!offset) return t;
  // Subtracting the offset gives the true instant: 12:00:00+08:00 is read as 12:00 UTC and becomes
  // 04:00 UTC. The result is still shown in the caller's zone.
  return zone.ViewUnix(t->sec - *offset, t->nsec);
}

// Chooses by length and by the presence of "T" and "Z" without checking the other characters; a
// text that does not fit its pattern fails when it is read.
std::string FormatTimeFormat(std::string_view sample) {
  const std::size_t len = sample.size();
  if (len == 4) return "{YYYY}";
  if (len == 7) return "{YYYY}-{MM}";
  if (len == 10) return "{YYYY}-{MM}-{DD}";
  std::string out = sample.find('T') != std::string_view::npos ? "{YYYY}-{MM}-{DD}T{H}:{mm}:{ss}"
                                                                : "{YYYY}-{MM}-{DD} {H}:{mm}:{ss}";
  // A text of 19 characters gets no suffix in either branch, and ReadTimeText then uses the
  // caller's zone.
  if (sample.find('Z') == std::string_view::npos) {
    if (len == 25) {
      // Date and time fill the first 19 characters, so the offset is the remaining six.
      out += sample.substr(19, 6);
    } else if (len >= 27) {
      // 26 is 19 for date and time, one for the point and six for the offset:
      // "2024-05-01T12:00:00.123+08:00" has 29 characters and gives "{.3}".
      out += "{." + std::to_string(len - 26) + "}";
      out += sample.substr(len - 6);
    }
  } else {
    if (len == 20) {
      out += "Z";
    } else if (len >= 22) {
      // Here 21 is 19 plus the point and the "Z", so a text of 24 characters has three fraction
      // digits.
      out += "{." + std::to_string(len - 21) + "}Z";
    }
  }
  return out;
}

}  // namespace nb::service::util::timex
