/*
 * Fills printf-style message formats from a list of type-erased arguments. SprintfArgs walks the
 * format once, copies plain text through, and for each verb turns the next argument into text,
 * mostly through value_text, then hands it to pad when a width was given. Mistakes in a format
 * never fail the call: they show up in the output as "%!..." markers. The arguments hold views and
 * pointers rather than copies, so the values they refer to must stay alive until the call returns.
 */
#include "errors/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "errors/errors.h"
#include "json/text.h"

namespace nb::errors {

std::string FormatFloatV(double f, int bits) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[64];
  std::to_chars_result r;
  double a = std::fabs(f);
  bool exp = a != 0 && (a < 1e-4 || a >= 1e21);
  auto fmt = exp ? std::chars_format::scientific : std::chars_format::fixed;
  // The narrowing matters for the digits: the shortest text that identifies a float is shorter
  // than the one for the same value held as a double.
  if (bits == 32)
    r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(f), fmt);
  else
    r = std::to_chars(buf, buf + sizeof buf, f, fmt);
  return std::string(buf, r.ptr);
}

namespace {

std::string value_text(const FmtArg& a, bool plus) {
  switch (a.t) {
    case FmtArg::T::Str: return std::string(a.s);
    case FmtArg::T::Int: return std::to_string(a.i);
    case FmtArg::T::Uint: return std::to_string(a.u);
    case FmtArg::T::Float: return FormatFloatV(a.f);
    case FmtArg::T::Bool: return a.b ? "true" : "false";
    case FmtArg::T::Value: return a.show(*a.v);
    case FmtArg::T::Error: return plus ? a.e->Detail() : a.e->Error();
    case FmtArg::T::Null: return "<nil>";
  }
  return "";
}

// A text already at or over the width comes back whole; padding never cuts. Zeros are used only on
// the left, since trailing zeros would change a number.
std::string pad(std::string s, int width, bool left, bool zero) {
  // width counts characters; count UTF-8 code points
  int n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so "é" (two bytes) counts as
  // one and gets four spaces at width 5.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  if (width <= n) return s;
  std::string fill(static_cast<std::size_t>(width - n), zero && !left ? '0' : ' ');
  if (left) return s + fill;
  // Zeros go between the sign and the digits: "-7" at width 4 becomes "-007", not "00-7".
  if (zero && !s.empty() && (s[0] == '-' || s[0] == '+')) return s.substr(0, 1) + fill + s.substr(1);
  return fill + s;
}

}  // namespace

std::string SprintfArgs(std::string_view format, const std::vector<FmtArg>& args) {
  std::string out;
  out.reserve(format.size() + 16);
  std::size_t ai = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (++i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    bool plus = false, left = false, zero = false, sharp = false, space = false;
    // A '0' here is a flag, and the width loop starts after the flags: "%05d" gives zero = true
    // and width = 5.
    for (; i < format.size(); ++i) {
      char f = format[i];
      if (f == '+') plus = true;
      else if (f == '-') left = true;
      else if (f == '0') zero = true;
      else if (f == '#') sharp = true;
      else if (f == ' ') space = true;
      else break;
    }
    (void)space;
    // -1 means not given. This keeps "%.f", which has precision 0, apart from "%f", which falls
    // back to 6.
    int width = -1, prec = -1;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      width = (width < 0 ? 0 : width) * 10 + (format[i] - '0');
      ++i;
    }
    if (i < format.size() && format[i] == '.') {
      ++i;
      prec = 0;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        prec = prec * 10 + (format[i] - '0');
        ++i;
      }
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[i];
    // Handled before the argument list is looked at, so "%%" uses up no argument.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (ai >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    // The argument is consumed before the verb is examined, so an unknown or mismatched verb still
    // leaves later verbs lined up with their own arguments.
    const FmtArg& a = args[ai++];
    std::string s;
    switch (verb) {
      case 'v':
      case 's':
        s = value_text(a, plus && verb == 'v');
        if (verb == 's' && prec >= 0 && a.t == FmtArg::T::Str) s = s.substr(0, static_cast<std::size_t>(prec));
        break;
      case 'q': s = text::Quote(value_text(a, false)); break;
      case 'd':
        if (a.t == FmtArg::T::Int) s = std::to_string(a.i);
        else if (a.t == FmtArg::T::Uint) s = std::to_string(a.u);
        else s = std::string("%!d(") + value_text(a, false) + ")";
        if (plus && a.t != FmtArg::T::Str && !s.empty() && s[0] != '-') s = "+" + s;
        break;
      case 't': s = a.t == FmtArg::T::Bool ? (a.b ? "true" : "false") : "%!t(" + value_text(a, false) + ")"; break;
      case 'f':
      case 'F':
      case 'e':
      case 'g': {
        double f = a.t == FmtArg::T::Float ? a.f
                   : a.t == FmtArg::T::Int ? static_cast<double>(a.i)
                   : a.t == FmtArg::T::Uint ? static_cast<double>(a.u)
                                            : NAN;
        if (a.t != FmtArg::T::Float && a.t != FmtArg::T::Int && a.t != FmtArg::T::Uint) {
          s = std::string("%!") + verb + "(" + value_text(a, false) + ")";
          break;
        }
        if (verb == 'g' && prec < 0) {
          s = FormatFloatV(f);
        } else {
          char fmtbuf[16];
          // The C format is built first, for example "%.2f" for "%.2f" and "%.6e" for a bare "%e".
          // The largest double in "%.6f" takes 317 characters with its sign, which fits the
          // buffer; snprintf cuts longer results.
          std::snprintf(fmtbuf, sizeof fmtbuf, "%%.%d%c", prec < 0 ? 6 : prec, verb == 'F' ? 'f' : verb);
          char buf[512];
          std::snprintf(buf, sizeof buf, fmtbuf, f);
          s = buf;
        }
        if (plus && f >= 0) s = "+" + s;
        break;
      }
      case 'x':
      case 'X': {
        char buf[64];
        if (a.t == FmtArg::T::Int || a.t == FmtArg::T::Uint) {
          std::snprintf(buf, sizeof buf, verb == 'x' ? "%llx" : "%llX",
                        static_cast<unsigned long long>(a.t == FmtArg::T::Int ? static_cast<std::uint64_t>(a.i) : a.u));
          s = buf;
          // Replaces the two's complement digits written above with a sign and a magnitude: -255
          // becomes "-ff".
          if (a.t == FmtArg::T::Int && a.i < 0) {
            std::snprintf(buf, sizeof buf, verb == 'x' ? "-%llx" : "-%llX", static_cast<unsigned long long>(-a.i));
            s = buf;
          }
        } else {
          std::string t = value_text(a, false);
          // Each byte gives two hex digits, so "az" becomes "617a". The unsigned type keeps bytes
          // above 0x7F from being sign-extended into "ffffff..".
          for (unsigned char ch : t) {
            std::snprintf(buf, sizeof buf, verb == 'x' ? "%02x" : "%02X", ch);
            s += buf;
          }
        }
        if (sharp) s = (verb == 'x' ? "0x" : "0X") + s;
        break;
      }
      case 'c':
        if (a.t == FmtArg::T::Int || a.t == FmtArg::T::Uint) {
          // Encodes the code point as one to four UTF-8 bytes by its size: 0xE9 takes the two-byte
          // branch and becomes C3 A9.
          auto cp = static_cast<std::uint32_t>(a.t == FmtArg::T::Int ? a.i : static_cast<std::int64_t>(a.u));
          if (cp < 0x80) s += static_cast<char>(cp);
          else if (cp < 0x800) { s += static_cast<char>(0xC0 | cp >> 6); s += static_cast<char>(0x80 | (cp & 0x3F)); }
          else if (cp < 0x10000) { s += static_cast<char>(0xE0 | cp >> 12); s += static_cast<char>(0x80 | (cp >> 6 & 0x3F)); s += static_cast<char>(0x80 | (cp & 0x3F)); }
          else { s += static_cast<char>(0xF0 | cp >> 18); s += static_cast<char>(0x80 | (cp >> 12 & 0x3F)); s += static_cast<char>(0x80 | (cp >> 6 & 0x3F)); s += static_cast<char>(0x80 | (cp & 0x3F)); }
        }
        break;
      default:
        s = std::string("%!") + verb + "(" + value_text(a, false) + ")";
    }
    out += width >= 0 ? pad(std::move(s), width, left, zero) : s;
  }
  // Arguments no verb asked for are appended, so one left over with the value 5 shows as "%!(EXTRA
  // 5)".
  if (ai < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = ai; k < args.size(); ++k) {
      if (k > ai) out += ", ";
      out += value_text(args[k], false);
    }
    out += ")";
  }
  return out;
}

}  // namespace nb::errors
