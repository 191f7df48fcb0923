/*
 * Values are read out of JSON text by path without building a tree. GetPath splits the path at
 * unescaped dots, and Walk narrows a view of the document by one segment at a time, through
 * Elements for arrays and Member for objects, both of which rely on SkipValue to find where a
 * value ends. The views point into the caller's document, and the result is copied out verbatim,
 * apart from the counts and lists that "#" produces. A missing member or an index out of range
 * gives nullopt, which a "#" higher up turns into a skipped element.
 */
#include "service/flow/expr/jsonpath.h"

#include <charconv>
#include <cstdint>

namespace nb::service::flow::expr {

namespace {

constexpr int kMaxDepth = 600;  // documents come from the codec (512 levels)

bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Returns s.size() when nothing but whitespace is left, so callers check the bound before they
// read s[i].
std::size_t SkipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && Space(s[i])) ++i;
  return i;
}

// The end of the string starting at s[i] == '"' (just past its closing
// quote), or npos.
std::size_t SkipString(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    // The character after a backslash is stepped over, so an escaped quote does not end the
    // string. For "v\"q" the scan passes the quote at index 3, stops at the one at 5 and returns
    // 6.
    if (s[i] == '\\') ++i;
    else if (s[i] == '"') return i + 1;
  }
  return std::string_view::npos;
}

// The end of the value starting at s[i] (whitespace skipped by the caller),
// or npos when the text is not well formed there.
std::size_t SkipValue(std::string_view s, std::size_t i) {
  if (i >= s.size()) return std::string_view::npos;
  const char c = s[i];
  if (c == '"') return SkipString(s, i);
  if (c == '{' || c == '[') {
    int depth = 0;
    // A loop with a counter instead of recursion, so nesting costs no stack. Strings are skipped
    // whole, which keeps a bracket inside one, as in ["]"], out of the count.
    for (; i < s.size(); ++i) {
      const char d = s[i];
      if (d == '"') {
        i = SkipString(s, i);
        if (i == std::string_view::npos) return i;
        // SkipString returns the index after the quote and the loop adds one more; without the
        // step back, the closing bracket of ["a"] would be missed.
        --i;
      } else if (d == '{' || d == '[') {
        if (++depth > kMaxDepth) return std::string_view::npos;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return std::string_view::npos;
  }
  // Numbers, true, false and null run up to the next whitespace or punctuation; their text is not
  // checked. An empty run, as after the colon in {"a":}, gives npos.
  std::size_t j = i;
  while (j < s.size() && !Space(s[j]) && s[j] != ',' && s[j] != '}' && s[j] != ']' && s[j] != ':') ++j;
  return j == i ? std::string_view::npos : j;
}

// The text of a JSON string literal (escapes decoded; \u escapes as UTF-8).
std::string Unquote(std::string_view lit) {
  std::string out;
  // The bounds leave out the first and last characters, which are the literal's quotes.
  for (std::size_t i = 1; i + 1 < lit.size(); ++i) {
    char c = lit[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= lit.size() - 1) break;
    c = lit[i];
    switch (c) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'u': {
        if (i + 4 >= lit.size()) return out;
        auto hex = [&](std::size_t at) {
          std::uint32_t v = 0;
          for (std::size_t k = at; k < at + 4 && k < lit.size(); ++k) {
            const char h = lit[k];
            v <<= 4;
            if (h >= '0' && h <= '9') v |= static_cast<std::uint32_t>(h - '0');
            else if (h >= 'a' && h <= 'f') v |= static_cast<std::uint32_t>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') v |= static_cast<std::uint32_t>(h - 'A' + 10);
          }
          return v;
        };
        std::uint32_t cp = hex(i + 1);
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00 && i + 6 < lit.size() && lit[i + 1] == '\\' && lit[i + 2] == 'u') {
          const std::uint32_t lo = hex(i + 3);
          if (lo >= 0xDC00 && lo < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          }
        }
        // UTF-8 takes one to four bytes by the size of the code point, six bits in each byte after
        // the first. For example 0xE9 becomes 0xC3 0xA9.
        if (cp < 0x80) {
          out += static_cast<char>(cp);
        } else if (cp < 0x800) {
          out += static_cast<char>(0xC0 | (cp >> 6));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
          out += static_cast<char>(0xE0 | (cp >> 12));
          out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
          out += static_cast<char>(0xF0 | (cp >> 18));
          out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
          out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        }
        break;
      }
      default: out += c;  // \" \\ \/
    }
  }
  return out;
}

// An escaped wildcard does not count, so "a\*" is compared as the exact key "a*".
bool HasWildcard(std::string_view seg) {
  for (std::size_t i = 0; i < seg.size(); ++i) {
    if (seg[i] == '\\') ++i;
    else if (seg[i] == '*' || seg[i] == '?') return true;
  }
  return false;
}

// Turns "dot\.key" into "dot.key"; a lone backslash at the end is kept.
std::string Unescape(std::string_view seg) {
  std::string out;
  for (std::size_t i = 0; i < seg.size(); ++i) {
    if (seg[i] == '\\' && i + 1 < seg.size()) ++i;
    out += seg[i];
  }
  return out;
}

// Glob match of key against the pattern (escapes literal), iterative.
bool Match(std::string_view pat, std::string_view key) {
  // starP is the latest "*" and starK the end of the key text it covers. On a mismatch that star
  // takes one more byte and matching resumes behind it. With "a*c" and "acbc", the first c matches
  // too early, so the star grows over "c" and then "b" until the last c fits. Matching is by
  // bytes, so "?" takes one byte of a multi-byte character.
  std::size_t p = 0, k = 0, starP = std::string_view::npos, starK = 0;
  while (k < key.size()) {
    if (p < pat.size() && pat[p] == '*') {
      starP = p++;
      starK = k;
      continue;
    }
    if (p < pat.size()) {
      char want = pat[p];
      std::size_t step = 1;
      bool any = want == '?';
      if (want == '\\' && p + 1 < pat.size()) {
        want = pat[p + 1];
        step = 2;
        any = false;
      }
      if (any || want == key[k]) {
        p += step;
        ++k;
        continue;
      }
    }
    if (starP != std::string_view::npos) {
      p = starP + 1;
      k = ++starK;
      continue;
    }
    return false;
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  // The key is used up, so what is left of the pattern may only be stars: "a*" matches "a", "a?"
  // does not.
  return p == pat.size();
}

bool Digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::string_view> Member(std::string_view doc, std::string_view seg) {
  std::size_t i = SkipSpace(doc, 0);
  if (i >= doc.size() || doc[i] != '{') return std::nullopt;
  const bool glob = HasWildcard(seg);
  const std::string exact = glob ? std::string() : Unescape(seg);
  i = SkipSpace(doc, i + 1);
  while (i < doc.size() && doc[i] == '"') {
    const std::size_t kEnd = SkipString(doc, i);
    if (kEnd == std::string_view::npos) return std::nullopt;
    const std::string key = Unquote(doc.substr(i, kEnd - i));
    i = SkipSpace(doc, kEnd);
    if (i >= doc.size() || doc[i] != ':') return std::nullopt;
    i = SkipSpace(doc, i + 1);
    // The end is needed for members that do not match as well, since it is how the scan gets to
    // the next key.
    const std::size_t vEnd = SkipValue(doc, i);
    if (vEnd == std::string_view::npos) return std::nullopt;
    // The first match in document order wins, both for a pattern that fits several keys and for a
    // repeated key.
    if (glob ? Match(seg, key) : key == exact) return doc.substr(i, vEnd - i);
    i = SkipSpace(doc, vEnd);
    if (i < doc.size() && doc[i] == ',') i = SkipSpace(doc, i + 1);
  }
  return std::nullopt;
}

// The elements of an array, or nullopt when doc is not one.
std::optional<std::vector<std::string_view>> Elements(std::string_view doc) {
  std::size_t i = SkipSpace(doc, 0);
  if (i >= doc.size() || doc[i] != '[') return std::nullopt;
  std::vector<std::string_view> out;
  // An empty array gives an empty list, not nullopt, so its "#" count is 0.
  i = SkipSpace(doc, i + 1);
  while (i < doc.size() && doc[i] != ']') {
    const std::size_t end = SkipValue(doc, i);
    if (end == std::string_view::npos) return std::nullopt;
    out.push_back(doc.substr(i, end - i));
    i = SkipSpace(doc, end);
    if (i < doc.size() && doc[i] == ',') i = SkipSpace(doc, i + 1);
  }
  return out;
}

std::optional<std::string> Walk(std::string_view doc, const std::vector<std::string>& segs, std::size_t at) {
  if (at == segs.size()) {
    const std::size_t i = SkipSpace(doc, 0);
    const std::size_t end = SkipValue(doc, i);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(doc.substr(i, end - i));
  }
  const std::string& seg = segs[at];
  // Arrays are tried first because "#" and indexes have a meaning only there; in an object both
  // are ordinary keys. A scalar falls through to Member, which returns nullopt.
  if (auto elems = Elements(doc)) {
    if (seg == "#") {
      if (at + 1 == segs.size()) return std::to_string(elems->size());
      std::string out = "[";
      bool first = true;
      for (auto e : *elems) {
        auto v = Walk(e, segs, at + 1);
        // Elements without the rest of the path are left out, with no null in their place: "#.x"
        // on [{"x":1},{"x":2},{"y":3}] gives [1,2].
        if (!v) continue;
        if (!first) out += ',';
        first = false;
        out += *v;
      }
      return out + "]";
    }
    std::size_t idx = 0;
    // Digits is checked first because from_chars would read 1 from "1x" and report success. Nine
    // digits at most keep the number well within range.
    if (!Digits(seg) || seg.size() > 9 ||
        std::from_chars(seg.data(), seg.data() + seg.size(), idx).ec != std::errc())
      return std::nullopt;
    if (idx >= elems->size()) return std::nullopt;
    return Walk((*elems)[idx], segs, at + 1);
  }
  auto m = Member(doc, seg);
  if (!m) return std::nullopt;
  return Walk(*m, segs, at + 1);
}

}  // namespace

std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> segs(1);
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '\\' && i + 1 < path.size()) {
      // The backslash stays in the segment so that Member can still tell "\*" from "*"; "a\.b.c"
      // becomes "a\.b" and "c".
      segs.back() += path[i];
      segs.back() += path[++i];
    } else if (path[i] == '.') {
      segs.emplace_back();
    } else {
      segs.back() += path[i];
    }
  }
  return segs;
}

std::optional<std::string> GetPath(std::string_view doc, std::string_view path) {
  // SplitPath returns one empty segment for an empty path, which would otherwise look up a member
  // whose key is "".
  if (path.empty()) return std::nullopt;
  return Walk(doc, SplitPath(path), 0);
}

}  // namespace nb::service::flow::expr
