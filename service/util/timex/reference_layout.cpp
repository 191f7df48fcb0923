// Reading and writing the reference-moment layouts.

#include "service/util/timex/reference_layout.h"

#include <array>
#include <cctype>
#include <cstdint>
#include <optional>

namespace nb::service::util::timex {

namespace {

// ParseLayout and FormatLayout both switch on these kinds. A new kind needs a case in each,
// because a value without one falls through the switch and its layout text is silently skipped.
enum class Elem {
  Literal,
  LongYear,     // 2006
  Year,         // 06
  LongMonth,    // January
  Month,        // Jan
  NumMonth,     // 1
  ZeroMonth,    // 01
  LongWeekDay,  // Monday
  WeekDay,      // Mon
  Day,          // 2
  UnderDay,     // _2
  ZeroDay,      // 02
  Hour,         // 15
  Hour12,       // 3
  ZeroHour12,   // 03
  Minute,       // 4
  ZeroMinute,   // 04
  Second,       // 5
  ZeroSecond,   // 05
  PM,           // PM
  pm,           // pm
  TZ,           // MST
  NumTZ,        // -0700, -07:00, -07 (Z in place of "-": UTC written as Z)
  FracFixed,    // .000 or ,000
  FracTrim,     // .999 or ,999
};

// One step of a layout. text views the layout's own storage, so a Chunk must not outlive it, and
// its length tells the caller how far to advance.
struct Chunk {
  Elem elem = Elem::Literal;
  std::string_view text;  // the layout text of the element
  bool zulu = false;      // NumTZ written with Z
  bool colon = false;     // NumTZ with ":" between hours and minutes
  int zoneDigits = 4;     // NumTZ: 2 (-07) or 4 (-0700)
  // Number of 0s or 9s after the separator. Reading demands exactly this many digits for FracFixed
  // and ignores it for FracTrim; writing uses it as the number of digits to start from.
  int fracDigits = 0;
};

// A tail shorter than p compares unequal. at may equal the size but not exceed it, or substr
// throws.
bool StartsWith(std::string_view s, std::size_t at, std::string_view p) { return s.substr(at, p.size()) == p; }

// The element of the layout starting at position at; Literal with one byte
// when none starts there.
Chunk Next(std::string_view l, std::size_t at) {
  auto is = [&](std::string_view p) { return StartsWith(l, at, p); };
  auto mk = [&](Elem e, std::size_t n) { return Chunk{e, l.substr(at, n)}; };
  // Needs at to be inside the layout, which both callers ensure by their loop condition. Within a
  // case, the longer spelling is tested before any shorter one that begins it.
  switch (l[at]) {
    case 'J':
      // Tested before "Jan", which would otherwise match first and leave "uary" as literal text.
      if (is("January")) return mk(Elem::LongMonth, 7);
      if (is("Jan")) return mk(Elem::Month, 3);
      break;
    case 'M':
      if (is("Monday")) return mk(Elem::LongWeekDay, 6);
      if (is("Mon")) return mk(Elem::WeekDay, 3);
      if (is("MST")) return mk(Elem::TZ, 3);
      break;
    case '0':
      // Only 01 to 06 are elements; any other 0 is a literal. The second digit minus '1' indexes
      // the table, so "04" picks entry 3, ZeroMinute, and "06" picks the last, Year.
      if (at + 1 < l.size() && l[at + 1] >= '1' && l[at + 1] <= '6') {
        static constexpr std::array<Elem, 6> kZero = {Elem::ZeroMonth,  Elem::ZeroDay,    Elem::ZeroHour12,
                                                      Elem::ZeroMinute, Elem::ZeroSecond, Elem::Year};
        return mk(kZero[l[at + 1] - '1'], 2);
      }
      break;
    case '1':
      if (is("15")) return mk(Elem::Hour, 2);
      // No look at what follows: a "12" in a layout is a month and then a day, not a number.
      return mk(Elem::NumMonth, 1);
    case '2':
      // Taking all four digits at once keeps the trailing "06" from being read as a two-digit
      // year.
      if (is("2006")) return mk(Elem::LongYear, 4);
      return mk(Elem::Day, 1);
    case '_':
      if (is("_2")) return mk(Elem::UnderDay, 2);
      break;
    case '3':
      return mk(Elem::Hour12, 1);
    case '4':
      return mk(Elem::Minute, 1);
    case '5':
      return mk(Elem::Second, 1);
    case 'P':
      if (is("PM")) return mk(Elem::PM, 2);
      break;
    case 'p':
      if (is("pm")) return mk(Elem::pm, 2);
      break;
    case '-':
    case 'Z': {
      bool z = l[at] == 'Z';
      // The full forms come before the bare hours; with "-07" first, the ":00" would become
      // literal text.
      if (is(z ? "Z07:00" : "-07:00")) {
        Chunk c = mk(Elem::NumTZ, 6);
        c.zulu = z, c.colon = true;
        return c;
      }
      if (is(z ? "Z0700" : "-0700")) {
        Chunk c = mk(Elem::NumTZ, 5);
        c.zulu = z;
        return c;
      }
      if (is(z ? "Z07" : "-07")) {
        Chunk c = mk(Elem::NumTZ, 3);
        c.zulu = z, c.zoneDigits = 2;
        return c;
      }
      break;
    }
    case '.':
    case ',':
      if (at + 1 < l.size() && (l[at + 1] == '0' || l[at + 1] == '9')) {
        char d = l[at + 1];
        // Measures the run of one repeated digit. In "2006.01.02" the run after the first dot is a
        // single 0 followed by 1, so the dot stays a literal and "01" is then found as the month.
        std::size_t j = at + 1;
        while (j < l.size() && l[j] == d) ++j;
        // a run of digits followed by another digit is no fraction
        if (j < l.size() && std::isdigit(static_cast<unsigned char>(l[j]))) break;
        Chunk c = mk(d == '0' ? Elem::FracFixed : Elem::FracTrim, j - at);
        // Less one for the separator: ".000" spans four bytes and asks for three digits.
        c.fracDigits = static_cast<int>(j - at - 1);
        return c;
      }
      break;
    default:
      break;
  }
  // Literals go byte by byte, so a multi-byte character in a layout passes through as several
  // literals and still matches or prints unchanged.
  return mk(Elem::Literal, 1);
}

// In calendar order, so the index is the month number minus one. The short names are the first
// three letters of these and are not stored separately.
constexpr std::array<std::string_view, 12> kMonths = {"January", "February", "March",     "April",
                                                      "May",     "June",     "July",      "August",
                                                      "September", "October", "November", "December"};
constexpr std::array<std::string_view, 7> kDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                   "Thursday", "Friday", "Saturday"};

// A cursor over the text. at_ moves only past bytes that exist, so taking the rest never throws.
// Take and Name leave the position alone when they fail, but Digits may already have moved it, so
// a failed read of digits cannot be retried from the same place. The text must outlive the reader.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool Done() const { return at_ >= s_.size(); }
  std::string_view Rest() const { return s_.substr(at_); }
  // Exactly n digits (fixed) or 1..n digits.
  std::optional<int> Digits(int n, bool fixed) {
    int v = 0, got = 0;
    // Stops after n digits even if more follow: asked for two on "123", it reads 12 and leaves the
    // 3 for the next element.
    while (got < n && at_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[at_]))) {
      v = v * 10 + (s_[at_] - '0');
      ++at_, ++got;
    }
    if (got == 0 || (fixed && got != n)) return std::nullopt;
    return v;
  }
  bool Take(std::string_view p) {
    if (s_.substr(at_, p.size()) != p) return false;
    at_ += p.size();
    return true;
  }
  // The view points at the parameter, which lives until Take has compared it.
  bool TakeChar(char c) { return Take(std::string_view(&c, 1)); }
  // One of the names, in full or by its first three letters, any case.
  std::optional<int> Name(const std::string_view* names, int count, bool full) {
    for (int i = 0; i < count; ++i) {
      std::string_view n = full ? names[i] : names[i].substr(0, 3);
      std::string_view have = s_.substr(at_, n.size());
      // Too little text left for this name; skipping it also keeps have[k] in range below.
      if (have.size() != n.size()) continue;
      bool same = true;
      // The casts are needed because tolower is undefined for negative char values.
      for (std::size_t k = 0; k < n.size() && same; ++k)
        same = std::tolower(static_cast<unsigned char>(have[k])) == std::tolower(static_cast<unsigned char>(n[k]));
      if (same) {
        at_ += n.size();
        return i;
      }
    }
    return std::nullopt;
  }
  std::size_t Pos() const { return at_; }

 private:
  std::string_view s_;
  std::size_t at_ = 0;
};

// Puts the text, the layout and the reason in one message, such as: parsing time "2023-13-01" as
// "2006-01-02": month out of range.
errors::ResponseError Bad(std::string_view layout, std::string_view text, std::string_view what) {
  return errors::New("parsing time \"" + std::string(text) + "\" as \"" + std::string(layout) + "\": " +
                     std::string(what));
}

// month must be 1 to 12, as it indexes the table. Centuries are leap only when divisible by 400:
// February has 28 days in 1900 and 29 in 2000.
int DaysIn(std::int64_t year, int month) {
  static constexpr std::array<int, 12> kLen = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kLen[month - 1];
}

}  // namespace

// Walks the layout element by element and gathers fields in locals. They are combined only after
// the text is used up, because the layout may name day, month, year, hour and AM/PM in any order.
// The zone argument applies only when the text itself gave no offset.
errors::Result<json::Time> ParseLayout(std::string_view layout, std::string_view text, const Zone& zone) {
  // without date elements the day is 1970-01-01: a time holds instants of
  // 1678 to 2262 only
  std::int64_t year = 1970;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::int64_t nano = 0;
  // Unset means no AM/PM was read, which leaves the hour as it stands; false means AM.
  std::optional<bool> pm;
  // Unset is different from 0: a text that says UTC must not fall back to the zone argument.
  std::optional<std::int32_t> offset;
  Reader r(text);
  for (std::size_t at = 0; at < layout.size();) {
    Chunk c = Next(layout, at);
    // Moved on before the switch, since the seconds case looks at layout[at] to see what follows
    // it.
    at += c.text.size();
    std::optional<int> v;
    switch (c.elem) {
      case Elem::Literal:
        if (!r.Take(c.text)) return errors::Err(Bad(layout, text, "cannot parse \"" + std::string(r.Rest()) + "\""));
        continue;
      case Elem::LongYear:
        if (!(v = r.Digits(4, true))) return errors::Err(Bad(layout, text, "bad year"));
        year = *v;
        continue;
      case Elem::Year:
        if (!(v = r.Digits(2, true))) return errors::Err(Bad(layout, text, "bad year"));
        // 69 to 99 become 1969 to 1999, and 00 to 68 become 2000 to 2068.
        year = *v >= 69 ? 1900 + *v : 2000 + *v;
        continue;
      case Elem::LongMonth:
      case Elem::Month:
        if (!(v = r.Name(kMonths.data(), 12, c.elem == Elem::LongMonth)))
          return errors::Err(Bad(layout, text, "bad month"));
        // Name returns an index from zero.
        month = *v + 1;
        continue;
      case Elem::NumMonth:
      case Elem::ZeroMonth:
        // ZeroMonth insists on two digits; NumMonth takes "5" as well as "05". The day, minute,
        // second and 12-hour elements follow the same scheme.
        v = r.Digits(2, c.elem == Elem::ZeroMonth);
        if (!v || *v < 1 || *v > 12) return errors::Err(Bad(layout, text, "month out of range"));
        month = *v;
        continue;
      case Elem::LongWeekDay:
      case Elem::WeekDay:
        // The name must be a weekday but is then dropped; the date comes from the other elements
        // alone.
        if (!r.Name(kDays.data(), 7, c.elem == Elem::LongWeekDay))
          return errors::Err(Bad(layout, text, "bad day of week"));
        continue;
      case Elem::UnderDay:
        // The result is ignored because the blank is optional, so both " 5" and "15" are read.
        r.TakeChar(' ');
        [[fallthrough]];
      case Elem::Day:
      case Elem::ZeroDay:
        v = r.Digits(2, c.elem == Elem::ZeroDay);
        // A first bound only. The length of the month is checked at the end, when month and year
        // are known.
        if (!v || *v < 1 || *v > 31) return errors::Err(Bad(layout, text, "day out of range"));
        day = *v;
        continue;
      case Elem::Hour:
        v = r.Digits(2, false);
        if (!v || *v > 23) return errors::Err(Bad(layout, text, "hour out of range"));
        hour = *v;
        continue;
      case Elem::Hour12:
      case Elem::ZeroHour12:
        v = r.Digits(2, c.elem == Elem::ZeroHour12);
        // Both 0 and 12 pass here; AM/PM, if present, settles their meaning after the loop.
        if (!v || *v > 12) return errors::Err(Bad(layout, text, "hour out of range"));
        hour = *v;
        continue;
      case Elem::Minute:
      case Elem::ZeroMinute:
        v = r.Digits(2, c.elem == Elem::ZeroMinute);
        if (!v || *v > 59) return errors::Err(Bad(layout, text, "minute out of range"));
        minute = *v;
        continue;
      case Elem::Second:
      case Elem::ZeroSecond: {
        v = r.Digits(2, c.elem == Elem::ZeroSecond);
        if (!v || *v > 59) return errors::Err(Bad(layout, text, "second out of range"));
        second = *v;
        // a fraction the layout does not name is still read after seconds
        bool layoutFrac = at < layout.size() && (layout[at] == '.' || layout[at] == ',');
        std::string_view rest = r.Rest();
        // Skipped when the layout has its own separator next, otherwise the digits would be gone
        // before the fraction element reads them. With "05Z07:00" the text "09.25Z" adds
        // 200'000'000 and 50'000'000 here, then goes on at the Z.
        if (!layoutFrac && rest.size() > 1 && (rest[0] == '.' || rest[0] == ',') &&
            std::isdigit(static_cast<unsigned char>(rest[1]))) {
          r.TakeChar(rest[0]);
          // Value of the first decimal digit in nanoseconds. It reaches 0 after nine digits, so
          // further ones are consumed but add nothing.
          std::int64_t scale = 100'000'000;
          while (!r.Done() && std::isdigit(static_cast<unsigned char>(r.Rest()[0]))) {
            nano += (r.Rest()[0] - '0') * scale;
            scale /= 10;
            r.Take(r.Rest().substr(0, 1));
          }
        }
        continue;
      }
      case Elem::FracFixed:
      case Elem::FracTrim: {
        // Either separator is accepted, whichever one the layout uses.
        if (!r.TakeChar('.') && !r.TakeChar(',')) {
          if (c.elem == Elem::FracTrim) continue;  // trimmed zeros may be absent entirely
          return errors::Err(Bad(layout, text, "bad fractional second"));
        }
        int got = 0;
        std::int64_t scale = 100'000'000;
        while (!r.Done() && std::isdigit(static_cast<unsigned char>(r.Rest()[0]))) {
          if (got < 9) nano += (r.Rest()[0] - '0') * scale;
          scale /= 10;
          ++got;
          r.Take(r.Rest().substr(0, 1));
        }
        // FracFixed wants the exact count: ".000" reads ".123" but not ".12". FracTrim takes one
        // or more digits, however many 9s the layout has.
        if (c.elem == Elem::FracFixed ? got != c.fracDigits : got == 0)
          return errors::Err(Bad(layout, text, "bad fractional second"));
        continue;
      }
      case Elem::PM:
      case Elem::pm:
        // The letter case follows the layout. The hour is not adjusted yet, as it may come later
        // in the text.
        if (r.Take(c.elem == Elem::PM ? "PM" : "pm"))
          pm = true;
        else if (r.Take(c.elem == Elem::PM ? "AM" : "am"))
          pm = false;
        else
          return errors::Err(Bad(layout, text, "bad AM/PM"));
        continue;
      case Elem::TZ: {
        // an abbreviation of upper-case letters; only UTC and GMT have a
        // known offset, others read in the zone given
        std::size_t n = 0;
        std::string_view rest = r.Rest();
        while (n < rest.size() && std::isupper(static_cast<unsigned char>(rest[n]))) ++n;
        // There is no upper limit: the whole run of capitals counts as the abbreviation.
        if (n < 3) return errors::Err(Bad(layout, text, "bad zone"));
        if (rest.substr(0, n) == "UTC" || rest.substr(0, n) == "GMT") offset = 0;
        r.Take(rest.substr(0, n));
        continue;
      }
      case Elem::NumTZ: {
        // A layout with Z accepts both the letter and a numeric offset; one with "-" accepts only
        // the numeric form.
        if (c.zulu && r.TakeChar('Z')) {
          offset = 0;
          continue;
        }
        int sign = r.TakeChar('+') ? 1 : r.TakeChar('-') ? -1 : 0;
        if (sign == 0) return errors::Err(Bad(layout, text, "bad zone offset"));
        auto hh = r.Digits(2, true);
        // Starts at 0 rather than unset so that an hours-only offset passes the check on mm below.
        std::optional<int> mm = 0;
        if (hh && c.zoneDigits == 4) {
          if (c.colon && !r.TakeChar(':')) return errors::Err(Bad(layout, text, "bad zone offset"));
          mm = r.Digits(2, true);
        }
        if (!hh || !mm || *hh > 23 || *mm > 59) return errors::Err(Bad(layout, text, "bad zone offset"));
        // The sign covers the minutes too: "-05:30" gives -(18000 + 1800) = -19800.
        offset = sign * (*hh * 3600 + *mm * 60);
        continue;
      }
    }
  }
  // A text that merely begins with a match is refused.
  if (!r.Done()) return errors::Err(Bad(layout, text, "extra text \"" + std::string(r.Rest()) + "\""));
  if (pm) {
    if (hour > 12) return errors::Err(Bad(layout, text, "hour out of range"));
    if (*pm && hour < 12) hour += 12;
    if (!*pm && hour == 12) hour = 0;
  }
  // Done last because February depends on the year. The month is already known to be 1 to 12, as
  // DaysIn requires.
  if (day > DaysIn(year, month)) return errors::Err(Bad(layout, text, "day out of range"));
  if (!offset) return MakeTime(year, month, day, hour, minute, second, nano, zone);
  json::Time t = MakeTime(year, month, day, hour, minute, second, nano, Zone::UTC());
  // The fields were taken as UTC, so the offset is subtracted to get the true instant: 20:00 at
  // +08:00 less 28800 seconds is 12:00 UTC. Storing the offset next keeps the wall time the text
  // showed.
  t.sec -= *offset;
  t.offset_sec = *offset;
  return t;
}

// Splits the layout with the same Next as ParseLayout, so both agree on what is an element. It has
// no error path: bytes that form no element are copied as they are.
std::string FormatLayout(std::string_view layout, const json::Time& t) {
  Civil c = CivilOf(t);
  std::string out;
  // The sign is written before the padding and does not count toward the width, so -5 at width 4
  // gives "-0005". Longer numbers are not cut.
  auto num = [&](std::int64_t v, int width) {
    std::string d = std::to_string(v < 0 ? -v : v);
    if (v < 0) out += '-';
    if (static_cast<int>(d.size()) < width) out.append(width - d.size(), '0');
    out += d;
  };
  // Hours 0 and 12 both show as 12, and 15 shows as 3.
  int hour12 = c.hour % 12 == 0 ? 12 : c.hour % 12;
  // kDays starts on Sunday; the civil weekday is Monday 1 .. Sunday 7
  std::string_view weekday = kDays[c.weekday % 7];
  std::string_view month = kMonths[c.month - 1];
  for (std::size_t at = 0; at < layout.size();) {
    Chunk k = Next(layout, at);
    at += k.text.size();
    switch (k.elem) {
      case Elem::Literal: out += k.text; break;
      case Elem::LongYear: num(c.year, 4); break;
      case Elem::Year: num(c.year % 100, 2); break;
      case Elem::LongMonth: out += month; break;
      case Elem::Month: out += month.substr(0, 3); break;
      case Elem::NumMonth: num(c.month, 1); break;
      case Elem::ZeroMonth: num(c.month, 2); break;
      case Elem::LongWeekDay: out += weekday; break;
      case Elem::WeekDay: out += weekday.substr(0, 3); break;
      case Elem::Day: num(c.day, 1); break;
      case Elem::UnderDay:
        // Keeps the day two columns wide, with a blank in place of the zero.
        if (c.day < 10) out += ' ';
        num(c.day, 1);
        break;
      case Elem::ZeroDay: num(c.day, 2); break;
      case Elem::Hour: num(c.hour, 2); break;
      case Elem::Hour12: num(hour12, 1); break;
      case Elem::ZeroHour12: num(hour12, 2); break;
      case Elem::Minute: num(c.minute, 1); break;
      case Elem::ZeroMinute: num(c.minute, 2); break;
      case Elem::Second: num(c.second, 1); break;
      case Elem::ZeroSecond: num(c.second, 2); break;
      // Noon is PM and midnight is AM, matching the conversion in ParseLayout.
      case Elem::PM: out += c.hour >= 12 ? "PM" : "AM"; break;
      case Elem::pm: out += c.hour >= 12 ? "pm" : "am"; break;
      case Elem::TZ: {
        // no zone names are kept: the offset stands for it
        std::int32_t off = t.offset_sec;
        if (off == 0) {
          out += "UTC";
          break;
        }
        out += off < 0 ? '-' : '+';
        off = off < 0 ? -off : off;
        num(off / 3600, 2);
        // Minutes appear only when there are some: 28800 gives "+08" and 19800 gives "+0530".
        if (off % 3600) num(off % 3600 / 60, 2);
        break;
      }
      case Elem::NumTZ: {
        std::int32_t off = t.offset_sec;
        // Only the Z form shortens a zero offset; the "-" form writes it out as "+00:00" or
        // similar.
        if (k.zulu && off == 0) {
          out += 'Z';
          break;
        }
        out += off < 0 ? '-' : '+';
        // The sign is already out, so the magnitude is used from here; a negative value would make
        // num write a second sign.
        off = off < 0 ? -off : off;
        num(off / 3600, 2);
        if (k.zoneDigits == 4) {
          if (k.colon) out += ':';
          num(off % 3600 / 60, 2);
        }
        break;
      }
      case Elem::FracFixed:
      case Elem::FracTrim: {
        // Adding 1'000'000'000 forces ten digits and so keeps leading zeros: 5'000'000 becomes
        // "1005000000", and three digits after the leading 1 are "005". Extra digits are cut, not
        // rounded.
        std::string digits = std::to_string(1'000'000'000 + c.nanosecond).substr(1, k.fracDigits);
        if (k.elem == Elem::FracTrim) {
          while (!digits.empty() && digits.back() == '0') digits.pop_back();
          // Nothing is left of the fraction, so the separator is dropped as well.
          if (digits.empty()) break;
        }
        // Writes the dot or comma the layout used.
        out += k.text[0];
        out += digits;
        break;
      }
    }
  }
  return out;
}

}  // namespace nb::service::util::timex
