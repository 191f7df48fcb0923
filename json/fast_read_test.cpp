#include "json/fast_read.h"
#include "json/node_stock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace nb::json {
namespace {

std::string enc(const Value& v) {
  auto s = Marshal(v);
  return s ? *s : "unencodable: " + s.error().Error();
}

// The fast reader answers only for texts whose value it can give exactly; a
// reader that declined everything would pass the comparison below, so these
// pin which texts it takes and which it leaves to the complete reader.
TEST(FastRead, TakesOrdinaryTextsAndDeclinesTheRest) {
  const std::string deep_ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  const std::string too_deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  struct Case {
    std::string text;
    bool taken;
  } cases[] = {
      {R"({"b":[1,-2.5e3,true,null],"a":"x\u00e9\ud83d\ude00","c":{}})", true},
      {R"({"a":1,"a":{"b":2},"\u0061":[3]})", true},
      {"  [0, -0, -0.0, 1e-400, 18446744073709551615, -9223372036854775808]  ", true},
      {R"("a text longer than the short-string buffer, with \"escapes\"\n")", true},
      {deep_ok, true},
      {too_deep, false},
      {"18446744073709551616", false},
      {"-9223372036854775809", false},
      {"1e400", false},
      {"[1,]", false},
      {R"({"a":1}x)", false},
      {"\"\xff\"", false},
      {"\"\x01\"", false},
      {R"("\ud800")", false},
  };
  for (const auto& c : cases) {
    const std::string shown = testing::PrintToString(c.text.substr(0, 60));
    auto fast = FastParse(c.text);
    ASSERT_EQ(fast.has_value(), c.taken) << shown;
    auto full = CompleteParse(c.text);
    if (!c.taken) continue;
    ASSERT_TRUE(full) << shown << " " << full.error().Error();
    EXPECT_EQ(enc(*fast), enc(*full)) << shown;
    EXPECT_TRUE(*fast == *full) << shown;
  }
}

// Members are checked for order as they come, short keys a word at a time;
// pairs of keys that differ only in their last byte, their length, a NUL or
// a byte past ASCII, in both orders and repeated, come out as the complete
// reader sorts them.
TEST(FastRead, MembersComeOutSortedWhateverTheOrderOfTheirKeys) {
  const std::pair<const char*, const char*> pairs[] = {
      {"a", "b"},
      {"a", "ab"},
      {"", "a"},
      {"abcdefgh", "abcdefgi"},
      {"abcdefg", "abcdefgh"},
      {"abcdefgh", "abcdefgh0"},
      {"abcdefghi", "abcdefghj"},
      {"a\\u0000", "a"},
      {"a\\u0000b", "a\\u0001"},
      {"\\u00e9", "z"},
      {"\\u007f", "\\u0080"},
      {"k", "k"},
      {"field_1", "field_10"},
      {"field_19", "field_2"},
  };
  for (const auto& [x, y] : pairs)
    for (const auto& [first, second] : {std::pair{x, y}, std::pair{y, x}}) {
      const std::string text = std::string("{\"") + first + "\":1,\"" + second + "\":2,\"~\":3}";
      auto fast = FastParse(text);
      auto full = CompleteParse(text);
      ASSERT_TRUE(fast.has_value()) << text;
      ASSERT_TRUE(full) << text;
      EXPECT_EQ(enc(*fast), enc(*full)) << text;
      EXPECT_TRUE(*fast == *full) << text;
    }
}

// Texts and keys are copied in overlapping words, by length, and a text
// past a string's own buffer may reuse the characters of one freed before:
// every length across those paths keeps its bytes, the first time and when
// built again from what the first decode freed.
TEST(FastRead, TextsAndKeysOfEveryLengthKeepTheirBytes) {
  std::thread([] {
    KeepFreedNodes(true);  // as the server's workers do
    // Bytes that differ from their neighbours, so that a copy misplaced by
    // any amount shows.
    auto text = [](std::size_t n, std::size_t seed) {
      std::string t;
      for (std::size_t i = 0; i < n; ++i) t += static_cast<char>('a' + (i * 7 + seed) % 26);
      return t;
    };
    constexpr std::size_t kLengths = 100;
    std::string doc = "[";
    for (int round = 0; round < 2; ++round)
      for (std::size_t n = 0; n < kLengths; ++n) {
        if (doc.size() > 1) doc += ',';
        doc += "{\"" + text(n, 1) + "\":\"" + text(n, 2) + "\",\"~\":[\"" + text(n, 3) + "\"]}";
      }
    doc += "]";
    for (int pass = 0; pass < 3; ++pass) {
      SCOPED_TRACE("pass " + std::to_string(pass));
      auto v = FastParse(doc);
      ASSERT_TRUE(v.has_value());
      ASSERT_EQ(v->size(), 2 * kLengths);
      for (std::size_t i = 0; i < 2 * kLengths; ++i) {
        const std::size_t n = i % kLengths;
        const Map* row = (*v)[i].if_map();
        ASSERT_NE(row, nullptr);
        ASSERT_EQ(row->size(), 2u) << n;
        auto it = row->begin();
        EXPECT_EQ(it->first, text(n, 1)) << n;
        ASSERT_NE(it->second.if_string(), nullptr) << n;
        EXPECT_EQ(*it->second.if_string(), text(n, 2)) << n;
        EXPECT_EQ(row->rbegin()->second[std::size_t{0}], Value(text(n, 3))) << n;
      }
    }
    KeepFreedNodes(false);
  }).join();
}

// Random texts in the shapes that break readers: repeated keys (also spelled
// with escapes), escapes and multi-byte texts, numbers at and past the edges
// of 64 bits and of a double, nesting near the bound, and malformed variants
// of all of them.
class TextMaker {
 public:
  explicit TextMaker(std::uint64_t seed) : rng_(seed) {}

  std::string Next() {
    std::string t;
    if (pick(200) == 0) {
      t = deep();
    } else {
      ws(t);
      value(t, 0);
      ws(t);
    }
    if (pick(3) == 0) mutate(t);
    return t;
  }

 private:
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  template <std::size_t N>
  const char* any(const char* const (&items)[N]) {
    return items[pick(N)];
  }

  void ws(std::string& t) {
    static const char* const kSpace[] = {"", "", "", " ", "\n", "\t", "\r\n  "};
    t += any(kSpace);
  }

  void key(std::string& t) {
    static const char* const kKeys[] = {"a", "b", "\\u0061", "field_1", "field_10", "é", "\\u00e9", "",
                                        "\\n", "a\\u0000b", "\\ud83d\\ude00", "😀", "a key past the short buffer",
                                        "\\\"q\\\""};
    t += '"';
    t += any(kKeys);
    t += '"';
  }

  void text(std::string& t) {
    static const char* const kParts[] = {"x", "pump 7", "é", "汉", "😀", "\\\"", "\\\\", "\\/", "\\b\\f\\n\\r\\t",
                                         "\\u0041", "\\u00e9", "\\u2028", "\\ud83d\\ude00", "\\u0000", "\x7f",
                                         "<&>", "a longer run of plain letters"};
    t += '"';
    for (std::size_t n = pick(5); n > 0; --n) t += any(kParts);
    t += '"';
  }

  void number(std::string& t) {
    static const char* const kNumbers[] = {
        "0", "-0", "-0.0", "1", "-1", "1.5", "0.1", "1E2", "-1.25e+3", "1e-2", "1e22", "1e21", "0.000001",
        "123456789012345678", "9007199254740993", "9223372036854775807", "9223372036854775808",
        "-9223372036854775808", "-9223372036854775809", "18446744073709551615", "18446744073709551616",
        "123456789012345678901234567890", "3.1415926535897932384626433832795028841971693993751",
        "1.7976931348623157e308", "1.7976931348623159e308", "4.9e-324", "2e-324", "2.2250738585072011e-308",
        "1e-400", "-1e-400", "1e400", "-1e400", "0e999999999999999999999", "1e0000000000000000000001",
        "100000000000000000000000000000000000000e-30"};
    if (pick(3) == 0) {
      // Any 64-bit pattern, or a run of digits of any length.
      if (pick(2) == 0) t += "-";
      if (pick(3) > 0) {
        t += std::to_string(rng_() >> pick(64));
      } else {
        t += static_cast<char>('1' + pick(9));
        for (std::size_t n = pick(25); n > 0; --n) t += static_cast<char>('0' + pick(10));
      }
      if (pick(2) == 0) t += "." + std::to_string(rng_() % 100000);
      if (pick(4) == 0) t += "e" + std::to_string(static_cast<int>(pick(700)) - 350);
      return;
    }
    t += any(kNumbers);
  }

  void value(std::string& t, std::size_t depth) {
    const std::size_t kind = depth >= 6 ? 2 + pick(4) : pick(6);
    switch (kind) {
      case 0: {
        t += '{';
        for (std::size_t n = pick(6), i = 0; i < n; ++i) {
          if (i > 0) t += ',';
          ws(t);
          key(t);
          ws(t);
          t += ':';
          ws(t);
          value(t, depth + 1);
        }
        t += '}';
        break;
      }
      case 1: {
        t += '[';
        for (std::size_t n = pick(6), i = 0; i < n; ++i) {
          if (i > 0) t += ',';
          ws(t);
          value(t, depth + 1);
        }
        t += ']';
        break;
      }
      case 2: text(t); break;
      case 3: number(t); break;
      default: {
        static const char* const kLiterals[] = {"true", "false", "null"};
        t += any(kLiterals);
      }
    }
  }

  // Lists and objects nested a few levels either side of the bound.
  std::string deep() {
    const std::size_t depth = kMaxDepth - 3 + pick(6);
    std::string open, close;
    for (std::size_t i = 0; i < depth; ++i) {
      const bool list = pick(2) == 0;
      open += list ? "[" : "{\"a\":";
      close += list ? ']' : '}';
    }
    std::string inner;
    value(inner, 6);
    return open + inner + std::string(close.rbegin(), close.rend());
  }

  void mutate(std::string& t) {
    static const char* const kJunk[] = {",", "]", "}", "[", "{", "\"", "\\", ":", "x", "0", "-", ".", "e",
                                        " ", "\x01", "\xff", "\xc3", "\xed\xa0\x80", "\\u", "\\ud800", "\0"};
    const std::size_t at = t.empty() ? 0 : pick(t.size());
    switch (pick(5)) {
      case 0: t.erase(at, 1); break;
      case 1: {
        const char* junk = any(kJunk);
        t.insert(at, junk, *junk ? std::strlen(junk) : 1);
        break;
      }
      case 2: t.resize(at); break;
      case 3: t += any(kJunk); break;
      default: t.insert(at, t.substr(at, pick(8))); break;
    }
  }

  std::mt19937_64 rng_;
};

// The fast reader never changes what Parse answers: whenever it gives a
// value, the complete reader gives the same one, kinds and encoding alike.
// Run with --gtest_random_seed=N for other texts than the default ones.
TEST(FastRead, AgreesWithTheCompleteReaderOnRandomTexts) {
  const int flag_seed = GTEST_FLAG_GET(random_seed);
  const std::uint32_t seed = flag_seed != 0 ? static_cast<std::uint32_t>(flag_seed) : 20261217u;
  SCOPED_TRACE("seed " + std::to_string(seed));
  TextMaker maker(seed);
  std::size_t taken = 0, refused = 0;
  for (int i = 0; i < 20'000; ++i) {
    const std::string t = maker.Next();
    auto fast = FastParse(t);
    auto full = CompleteParse(t);
    if (!full) ++refused;
    if (!fast) continue;
    ++taken;
    const std::string shown = testing::PrintToString(t.substr(0, 200));
    ASSERT_TRUE(full) << shown << " " << full.error().Error();
    ASSERT_EQ(enc(*fast), enc(*full)) << shown;
    ASSERT_TRUE(*fast == *full) << shown;
  }
  // The texts reach both sides of the comparison.
  EXPECT_GT(taken, 5'000u);
  EXPECT_GT(refused, 2'000u);
}

}  // namespace
}  // namespace nb::json
