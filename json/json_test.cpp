/*
 * Pins the JSON codec and the Value type beneath it, down to exact output bytes and error
 * messages. Tables of cases send values or texts through Marshal, Parse, ToValue or Read and
 * compare the result with a literal, or with what a second route through the codec gives, so the
 * different writers and the check without text stay in step. The helpers enc, decoded, nested and
 * built make inputs and comparable texts. Further tests drive Value directly through copies,
 * moves, lookups and comparison, and the last one covers a scan of raw JSON text for long values.
 */
#include "json/json.h"
#include "json/scan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <tuple>

namespace nb::json {
namespace {

// A failed encoding is recorded as a non-fatal failure with the codec's message, and an empty
// string is returned, so the caller's own comparison still runs and no error result is
// dereferenced.
std::string enc(const Value& v) {
  auto s = Marshal(v);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Error());
  return s ? *s : "";
}

// The number cases sit on both sides of the switch to exponent form: 1e20 is written with all its
// digits while 1e21 becomes 1e+21, and 0.000001 stays decimal while 0.0000001 becomes 1e-7. The
// largest 64-bit unsigned integer keeps every digit because integers are not written through a
// double. U+2028 is escaped although it is valid UTF-8, whereas the Chinese letters pass as they
// are.
TEST(JsonEncode, ScalarsAndEscapes) {
  struct Case {
    Value v;
    std::string want;
  } cases[] = {
      {Value(), "null"},
      {Value(true), "true"},
      {Value(std::int8_t{-5}), "-5"},
      {Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Value(2.5), "2.5"},
      {Value(100.0), "100"},
      {Value(1e21), "1e+21"},
      {Value(1e20), "100000000000000000000"},
      {Value(0.000001), "0.000001"},
      {Value(0.0000001), "1e-7"},
      {Value(0.1f), "0.1"},  // a 32-bit float is written with its own shortest form
      {Value("<a href='x'>&</a>"), "\"\\u003ca href='x'\\u003e\\u0026\\u003c/a\\u003e\""},
      {Value("line\nquote\"back\\"), "\"line\\nquote\\\"back\\\\\""},
      {Value(std::string("\x01")), "\"\\u0001\""},
      {Value("汉字"), "\"汉字\""},
      {Value(std::string("bad\xff")), "\"bad\\ufffd\""},
      {Value("\u2028"), "\"\\u2028\""},
      {Value::NumberText("12.50"), "12.50"},
  };
  for (const auto& c : cases) EXPECT_EQ(enc(c.v), c.want);
}

// The UTF-8 check of texts (the store's and the reply's) refuses what the
// JSON writer would have to replace.
TEST(JsonEncode, ValidUTF8RefusesEveryMalformedForm) {
  // Each text is given as raw bytes with the verdict expected of it. The accepted forms cover
  // every sequence length from one to four bytes and the highest code point; the refused ones each
  // break a different rule.
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9\xe6\xb1\x89\xf0\x9f\x98\x80", true},  // two, three and four bytes
      {"\xf4\x8f\xbf\xbf", true},                        // U+10FFFF
      {"\xc0\x80", false},                                 // overlong
      {"\xe0\x80\x80", false},                            // overlong
      {"\xed\xa0\x80", false},                            // a surrogate
      {"\xf4\x90\x80\x80", false},                       // past U+10FFFF
      {"\xe6\xb1", false},                                 // cut short
      {"\x80", false},                                     // a lone continuation
      {"\xf5\x80\x80\x80", false},
  };
  for (const auto& c : cases)
    for (std::size_t pad : {0, 7, 100}) {
      // The sequence is tried at offsets 0, 7 and 100. Padding also changes what follows it: the
      // cut-short "\xe6\xb1" ends the text when pad is 0 but runs into a 'z' otherwise, and both
      // must be refused. The accepted forms must likewise stay accepted wherever they start.
      const std::string text = std::string(pad, 'a') + c.text + std::string(pad, 'z');
      EXPECT_EQ(ValidUTF8(text), c.valid) << "case " << c.text.size() << " bytes, padded " << pad;
    }
}

// Keys sort by byte and not by alphabet, so "B" (0x42) comes before "a" (0x61). Object and
// Document are different kinds, as are List and DocList, yet the text does not show which one it
// came from.
TEST(JsonEncode, MapsSortedAndNested) {
  Value v = Value::Object({{"b", Value(1.0)}, {"a", Value::List({Value("x"), Value()})}, {"B", Value(false)}});
  EXPECT_EQ(enc(v), R"({"B":false,"a":["x",null],"b":1})");
  EXPECT_EQ(enc(Value::Document({{"z", Value::DocList({})}})), R"({"z":[]})");
  EXPECT_EQ(enc(Value::Object()), "{}");
}

TEST(JsonEncode, SpecialKinds) {
  auto id = ObjectID::FromHex("0123456789abcdef01234567");
  ASSERT_TRUE(id);
  EXPECT_EQ(enc(Value(*id)), "\"0123456789abcdef01234567\"");
  // The instant is 07:08:09 UTC plus half a second; the offset of 8 * 3600 seconds moves only the
  // displayed clock, giving 15:08:09.5+08:00. The fraction is cut to the digits it needs.
  Time t{1683356889LL * 1'000'000'000LL + 500'000'000, 8 * 3600};
  EXPECT_EQ(enc(Value(t)), "\"2023-05-06T15:08:09.5+08:00\"");
  EXPECT_EQ((Time{1683356889LL * 1'000'000'000LL, 0}).RFC3339(), "2023-05-06T07:08:09Z");
  auto n = std::make_shared<Value>(Value(std::int32_t{7}));
  // A reference is transparent in the text: it is written as its target, and one without a target
  // as null. It never shows up as a level of nesting.
  EXPECT_EQ(enc(Value::Ref(n)), "7");
  EXPECT_EQ(enc(Value::Ref(nullptr)), "null");
}

// Every field of a time text at its edges: fractions without trailing
// zeros, offsets east and west with their minutes, the ends of the range a
// time holds.
TEST(JsonEncode, TimeTexts) {
  // nanos counts from 1970 in UTC and offset is seconds east of it. nano is the text with the
  // fraction, plain the text without it.
  struct Case {
    std::int64_t nanos;
    std::int32_t offset;
    const char* nano;
    const char* plain;
  };
  // Dropping the fraction must round towards the past, not towards zero: -1 nanosecond is 23:59:59
  // of 1969 in both texts, not midnight of 1970. In the INT64_MAX case the 14 hour offset carries
  // 23:47:16 on April 11 over into April 12. For -123:45 the clock goes back 5 days, 3 hours and
  // 45 minutes from midnight, to 20:15 on December 26.
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {1683356889123456789LL, 0, "2023-05-06T07:08:09.123456789Z", "2023-05-06T07:08:09Z"},
      {1683356889120000000LL, 5 * 3600 + 30 * 60, "2023-05-06T12:38:09.12+05:30", "2023-05-06T12:38:09+05:30"},
      {1683356889000000001LL, -(3 * 3600 + 30 * 60), "2023-05-06T03:38:09.000000001-03:30",
       "2023-05-06T03:38:09-03:30"},
      {-1, 0, "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59Z"},
      {INT64_MIN, 0, "1677-09-21T00:12:43.145224192Z", "1677-09-21T00:12:43Z"},
      {INT64_MAX, 14 * 3600, "2262-04-12T13:47:16.854775807+14:00", "2262-04-12T13:47:16+14:00"},
      // an offset of more than 99 hours is written in full
      {0, -(123 * 3600 + 45 * 60), "1969-12-26T20:15:00-123:45", "1969-12-26T20:15:00-123:45"},
  };
  for (const auto& c : cases) {
    Time t{c.nanos, c.offset};
    EXPECT_EQ(t.RFC3339Nano(), c.nano) << c.nanos;
    EXPECT_EQ(t.RFC3339(), c.plain) << c.nanos;
  }
}

// Times past the 64 bits of nanoseconds: every year of the calendar keeps
// its instant, its text and its order.
TEST(JsonEncode, TimesOfEveryYear) {
  // The cases must stay in ascending order, since each one is compared with the one before it.
  // They must also lie outside the range of 64-bit nanoseconds: 9246182400 seconds are about
  // 9.246e18 nanoseconds, just over the limit of about 9.223e18.
  struct Case {
    std::int64_t sec;
    std::int64_t nsec;
    const char* text;
  } const cases[] = {
      {-62135596800, 0, "0001-01-01T00:00:00Z"},
      {-59011459200, 500'000'000, "0100-01-01T00:00:00.5Z"},
      {-11676096000, 0, "1600-01-01T00:00:00Z"},
      {9246182400, 0, "2263-01-01T00:00:00Z"},
      {32472230400, 0, "2999-01-02T00:00:00Z"},
      {253402300799, 999'999'999, "9999-12-31T23:59:59.999999999Z"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const Time t = Time::FromUnix(c.sec, c.nsec, false);
    EXPECT_EQ(t.RFC3339Nano(), c.text);
    EXPECT_EQ(t.Unix(), c.sec);
    EXPECT_FALSE(t.FitsUnixNano()) << c.text;
    if (i > 0) { EXPECT_LT(Time::FromUnix(cases[i - 1].sec, cases[i - 1].nsec, false), t) << c.text; }
  }
  // nanoseconds carry into the seconds, either sign
  EXPECT_EQ(Time::FromUnix(10, -1, false), Time(9'999'999'999, 0));
  // 1,500,000,000 nanoseconds are one whole second, which moves into the seconds, and a rest of
  // 500,000,000. nsec therefore stays below one second whatever is passed in here.
  EXPECT_EQ(Time::FromUnix(10, 1'500'000'000, false).nsec, 500'000'000);
  EXPECT_EQ(Time(INT64_MIN, 0).UnixNano(), INT64_MIN);
  // UnixNano saturates when the instant does not fit: a date in 2999 gives INT64_MAX instead of
  // wrapping round to an unrelated, possibly negative, number. Callers that need to tell the two
  // apart ask FitsUnixNano first.
  EXPECT_EQ(Time::FromUnix(32472230400, 0, false).UnixNano(), INT64_MAX) << "the nearest value it holds";
}

// JSON has no text for NaN or the infinities, so encoding fails instead of writing something a
// reader would reject. The second check shows that one bad number inside a list fails the whole
// value.
TEST(JsonEncode, NaNFails) {
  auto r = Marshal(Value(std::nan("")));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Error().find("unsupported value"), std::string::npos);
  EXPECT_FALSE(Marshal(Value::List({Value(INFINITY)})));
}

// The check without text fails exactly where the text fails, with its words.
TEST(JsonEncode, CheckEncodesAgreesWithTheText) {
  auto chain = std::make_shared<Value>(Value(std::int32_t{3}));
  // The loop runs kMaxDepth + 1 times, so 513 references are stacked on the number here and the
  // case below adds one more. That is the chain of references the encoder refuses, as opposed to
  // the single reference it follows.
  for (std::size_t i = 0; i <= kMaxDepth; ++i) chain = std::make_shared<Value>(Value::Ref(chain));
  const std::vector<Value> cases = {
      Value(),
      Value(true),
      Value(std::int64_t{-7}),
      Value(std::uint64_t{18446744073709551615ull}),
      Value(1.5),
      Value(std::nan("")),
      Value(static_cast<float>(INFINITY)),
      Value(-INFINITY),
      Value(std::string("a\xff")),
      Value::NumberText("1 x"),
      Value(Time::FromUnixNano(1)),
      Value::Object({{"a", Value(1.0)}, {"b", Value::List({Value("x"), Value(std::nan(""))})}}),
      // the first failure in writing order is the one named
      Value::Object({{"a", Value(INFINITY)}, {"b", Value(std::nan(""))}}),
      Value::List({Value::Object({{"deep", Value::List({Value(2.0)})}})}),
      Value::Ref(chain),
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto text = Marshal(cases[i]);
    // The elements are plain Values, so overload resolution takes the non-template CheckEncodes.
    // What is tested is therefore the walk without a writer, not the CheckOnly form of Writer that
    // records go through.
    auto check = CheckEncodes(cases[i]);
    // This has to stop the test on a mismatch: the next line reads the error of check as soon as
    // text has failed, and there would be none if check had succeeded.
    ASSERT_EQ(text.has_value(), check.has_value()) << "case " << i;
    // Comparing the messages and not just the outcome pins which fault is found first. With an
    // infinity under "a" and a NaN under "b", both walks must name the infinity.
    if (!text) { EXPECT_EQ(check.error().Error(), text.error().Error()) << "case " << i; }
  }
}

// Equality of Values takes the kind into account, so comparing with Value(1.0) proves both the
// number and that it was decoded as a double; Value(1) as an integer would not be equal.
TEST(JsonDecode, NumbersBecomeDoubles) {
  auto v = Parse(R"({"i":1,"f":1.5,"neg":-3,"big":18446744073709551615,"s":"x","b":true,"n":null,"l":[1,{}]})");
  ASSERT_TRUE(v) << v.error().Error();
  EXPECT_EQ(v->kind(), Kind::Map);
  EXPECT_EQ(v->find("i")->kind(), Kind::Float64);
  EXPECT_EQ(*v->find("i"), Value(1.0));
  EXPECT_EQ(*v->find("neg"), Value(-3.0));
  EXPECT_EQ(v->find("big")->kind(), Kind::Float64);
  EXPECT_EQ(v->find("l")->kind(), Kind::List);
  EXPECT_EQ((*v->find("l"))[1].kind(), Kind::Map);
  EXPECT_TRUE(v->find("n")->is_null());
}

TEST(JsonDecode, UseNumberKeepsText) {
  auto v = Parse(R"([1, 2.50, -0.5e3])", {.use_number = true});
  ASSERT_TRUE(v);
  ASSERT_EQ(v->size(), 3u);
  EXPECT_EQ((*v)[0].kind(), Kind::NumberText);
  EXPECT_EQ((*v)[1], Value::NumberText("2.50"));
  EXPECT_EQ((*v)[2], Value::NumberText("-0.5e3"));
}

TEST(JsonDecode, ErrorsAndDuplicates) {
  // Beside unfinished and misspelled texts this covers a trailing comma, single quotes and a
  // second value after the first: "1 2" is not read as 1 with the rest ignored.
  for (const char* bad : {"", "{", "[1,]", "{'a':1}", "1 2", "nul"}) {
    EXPECT_FALSE(Parse(bad)) << bad;
  }
  auto v = Parse(R"({"a":1,"a":2})");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v->find("a"), Value(2.0));  // the last member wins
}

// What a decoded text becomes, as "<kind> <its encoding>", or "error: <message>".
std::string decoded(std::string_view text, bool use_number) {
  auto v = Parse(text, {.use_number = use_number});
  if (!v) return "error: " + v.error().Error();
  return std::string(KindName(v->kind())) + " " + enc(*v);
}

// The decoder's answer for each text: kinds, number rules (integers and
// doubles alike become 64-bit floats, -0 as an integer is +0, overflowing
// integers round, exponents out of range fail), member order and duplicates,
// and the exact messages, which reach clients inside request errors.
TEST(JsonDecode, TextsDecodeAsPinned) {
  // Columns count bytes from 1, not characters. A text that ends too early is reported one past
  // its last byte, so "{" gives column 2. In "\xed\xa0\x80" between quotes the second byte of the
  // sequence is the faulty one, which is column 3.
  const std::string p = "parse error at line 1, column ";
  // {"a":{"a":... open depth times.
  auto members = [](std::size_t depth) {
    // The objects are left open on purpose, at five bytes a level. With 512 levels they take 2560
    // bytes, the space is byte 2561 and the stray x byte 2562, which is the kMaxDepth * 5 + 2
    // expected below.
    std::string out;
    for (std::size_t i = 0; i < depth; ++i) out += R"({"a":)";
    return out;
  };
  struct Case {
    std::string text;
    std::string want;
    std::string want_number = "";  // with use_number; empty: the same as want
  } cases[] = {
      {"null", "null null"},
      {"true", "bool true"},
      {" \t\r\nfalse \t\r\n", "bool false"},
      {"0", "float64 0", "number 0"},
      {"-0", "float64 0", "number 0"},
      {"-0.0", "float64 -0", "number -0.0"},
      {"-1e-400", "float64 -0", "number -1e-400"},
      {"1e-400", "float64 0", "number 1e-400"},
      {"0e999999999999999999999", "float64 0", "number 0e999999999999999999999"},
      {"-1", "float64 -1", "number -1"},
      {"1.50", "float64 1.5", "number 1.50"},
      {"1E2", "float64 100", "number 1E2"},
      {"-1.25e+3", "float64 -1250", "number -1.25e+3"},
      {"1e-2", "float64 0.01", "number 1e-2"},
      {"0.1", "float64 0.1", "number 0.1"},
      {"123456789012345678", "float64 123456789012345680", "number 123456789012345678"},
      {"-9223372036854775808", "float64 -9223372036854775808", "number -9223372036854775808"},
      {"-9223372036854775809", "float64 -9223372036854775808", "number -9223372036854775809"},
      {"9223372036854775808", "float64 9223372036854775808", "number 9223372036854775808"},
      {"18446744073709551615", "float64 18446744073709551616", "number 18446744073709551615"},
      {"18446744073709551616", "float64 18446744073709551616", "number 18446744073709551616"},
      {"-123456789012345678901234567890", "float64 -1.2345678901234568e+29",
       "number -123456789012345678901234567890"},
      {"3.1415926535897932384626433832795028841971693993751", "float64 3.141592653589793",
       "number 3.1415926535897932384626433832795028841971693993751"},
      {"1.7976931348623157e308", "float64 1.7976931348623157e+308", "number 1.7976931348623157e308"},
      {"4.9e-324", "float64 5e-324", "number 4.9e-324"},
      {"2.2250738585072011e-308", "float64 2.225073858507201e-308", "number 2.2250738585072011e-308"},
      {"1e400", "error: number overflow parsing '1e400'"},
      {"[1,-1e400]", "error: number overflow parsing '-1e400'"},
      {R"("")", R"(string "")"},
      {R"("a\u00e9\ud83d\ude00汉")", R"(string "aé😀汉")"},
      {R"("\"\\\/\b\f\n\r\t")", R"(string "\"\\/\u0008\u000c\n\r\t")"},
      {R"("\u0000x")", R"(string "\u0000x")"},
      {"\"\x7f\"", "string \"\x7f\""},
      {R"({"b":1,"a":[true,null],"a":{"c":"d"}})", R"(map {"a":{"c":"d"},"b":1})"},
      {R"({"\u0061":1,"a":2})", R"(map {"a":2})"},
      {R"({"a":1,"\u0061":2})", R"(map {"a":2})"},
      {R"({"":null,"é":[],"\n":{}})", R"(map {"":null,"\n":{},"é":[]})"},
      {R"([1,[2.5,[-3]],{"x":{}},"s"])", R"(list [1,[2.5,[-3]],{"x":{}},"s"])"},
      {"", "error: " + p + "1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"   ", "error: " + p + "4: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"{", "error: " + p + "2: syntax error while parsing object key - unexpected end of input; expected string literal"},
      {"[1,2", "error: " + p + "5: syntax error while parsing array - unexpected end of input; expected ']'"},
      {R"({"a":)", "error: " + p + "6: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"[1,]", "error: " + p + "4: syntax error while parsing value - unexpected ']'; expected '[', '{', or a literal"},
      {"[}", "error: " + p + "2: syntax error while parsing value - unexpected '}'; expected '[', '{', or a literal"},
      {"[1 2]", "error: " + p + "4: syntax error while parsing array - unexpected number literal; expected ']'"},
      {"{'a':1}", "error: " + p + "2: syntax error while parsing object key - invalid literal; last read: '{''; expected string literal"},
      {R"({"a" 1})", "error: " + p + "6: syntax error while parsing object separator - unexpected number literal; expected ':'"},
      {R"({"a":1,})", "error: " + p + "8: syntax error while parsing object key - unexpected '}'; expected string literal"},
      {"{1:2}", "error: " + p + "2: syntax error while parsing object key - unexpected number literal; expected string literal"},
      {"1 2", "error: " + p + "3: syntax error while parsing value - unexpected number literal; expected end of input"},
      {"[1]]", "error: " + p + "4: syntax error while parsing value - unexpected ']'; expected end of input"},
      {R"({"a":1}x)", "error: " + p + "8: syntax error while parsing value - invalid literal; last read: '1}x'; expected end of input"},
      {"[1] [2]", "error: " + p + "5: syntax error while parsing value - unexpected '['; expected end of input"},
      {"nul", "error: " + p + "4: syntax error while parsing value - invalid literal; last read: 'nul'"},
      {"True", "error: " + p + "1: syntax error while parsing value - invalid literal; last read: 'T'"},
      {"NaN", "error: " + p + "1: syntax error while parsing value - invalid literal; last read: 'N'"},
      {"-Infinity", "error: " + p + "2: syntax error while parsing value - invalid number; expected digit after '-'; last read: '-I'"},
      {"/* c */ 1", "error: " + p + "1: syntax error while parsing value - invalid literal; last read: '/'"},
      {"01", "error: " + p + "2: syntax error while parsing value - unexpected number literal; expected end of input"},
      {"-01", "error: " + p + "3: syntax error while parsing value - unexpected number literal; expected end of input"},
      {"1.", "error: " + p + "3: syntax error while parsing value - invalid number; expected digit after '.'; last read: '1.'"},
      {".5", "error: " + p + "1: syntax error while parsing value - invalid literal; last read: '.'"},
      {"+1", "error: " + p + "1: syntax error while parsing value - invalid literal; last read: '+'"},
      {"1e+", "error: " + p + "4: syntax error while parsing value - invalid number; expected digit after exponent sign; last read: '1e+'"},
      {R"("abc)", "error: " + p + "5: syntax error while parsing value - invalid string: missing closing quote; last read: '\"abc'"},
      {R"("\x")", "error: " + p + "3: syntax error while parsing value - invalid string: forbidden character after backslash; last read: '\"\\x'"},
      {R"("\u12G4")", "error: " + p + "6: syntax error while parsing value - invalid string: '\\u' must be followed by 4 hex digits; last read: '\"\\u12G'"},
      {R"("\ud800")", "error: " + p + "8: syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF; last read: '\"\\ud800\"'"},
      {R"("\udc00")", "error: " + p + "7: syntax error while parsing value - invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF; last read: '\"\\udc00'"},
      {R"(["\ud800\u0041"])", "error: " + p + "14: syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF; last read: '\"\\ud800\\u0041'"},
      {"\"\x01\"", "error: " + p + "2: syntax error while parsing value - invalid string: control character U+0001 (SOH) must be escaped to \\u0001; last read: '\"<U+0001>'"},
      {"[\"\xff\"]", "error: " + p + "3: syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"\xff'"},
      {"\"\xc0\xaf\"", "error: " + p + "2: syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"\xc0'"},
      {"\"\xed\xa0\x80\"", "error: " + p + "3: syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"\xed\xa0'"},
      {"\"\xf4\x90\x80\x80\"", "error: " + p + "3: syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"\xf4\x90'"},
      {"\xff", "error: " + p + "1: syntax error while parsing value - invalid literal; last read: '\xff'"},
      {"\xEF\xBB\xBF{}", "error: json: invalid byte-order mark at the beginning of the value"},
      {std::string("[1,\0]", 5), "error: json: invalid NUL byte at offset 3"},
      // A syntax fault inside the bound is reported as such; past the bound
      // the depth is, even when the text would break later.
      // A fault inside the bound is reported as such; past the bound the
      // depth is, though the text would break later.
      {members(kMaxDepth) + " x", "error: " + p + std::to_string(kMaxDepth * 5 + 2) +
                                      ": syntax error while parsing value - invalid literal; last read: '\"a\": x'"},
      {members(kMaxDepth + 1) + " x", "error: json: objects and lists nest deeper than 512 levels"},
      {std::string(100'000, '['), "error: json: objects and lists nest deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    // Only the first 40 bytes go into a failure message, because some cases are thousands of bytes
    // long. PrintToString also makes control characters and broken UTF-8 readable.
    const std::string shown = testing::PrintToString(c.text.substr(0, 40));
    EXPECT_EQ(decoded(c.text, false), c.want) << shown;
    // Every text is decoded in both modes. Leaving want_number empty asserts that the mode makes
    // no difference, which is how the error cases pin the same message for both.
    EXPECT_EQ(decoded(c.text, true), c.want_number.empty() ? c.want : c.want_number) << shown;
  }
}

// Nesting of depth levels: "[[...]]", {"a":{"a":...}} or the two alternating.
std::string nested(std::size_t depth, char shape) {
  // Shape 'a' gives lists only, 'm' starts with a list and alternates, and anything else, here
  // 'o', gives objects only. For example nested(2, 'm') is [{"a":1}].
  std::string open, close;
  for (std::size_t i = 0; i < depth; ++i) {
    bool list = shape == 'a' || (shape == 'm' && i % 2 == 0);
    open += list ? "[" : "{\"a\":";
    close += list ? ']' : '}';
  }
  // The closing marks were collected in opening order, and the innermost container has to be
  // closed first, so they are appended in reverse.
  return open + "1" + std::string(close.rbegin(), close.rend());
}

// 512 levels pass and 513 fail for lists, objects and a mix of them, so both kinds of container
// count against the same limit. The 100,000 level cases must end in the ordinary error and not
// exhaust the stack.
TEST(JsonDecode, NestingIsLimited) {
  struct Case {
    char shape;
    std::size_t depth;
    bool ok;
  } cases[] = {
      {'a', kMaxDepth, true},       {'a', kMaxDepth + 1, false}, {'o', kMaxDepth, true},
      {'o', kMaxDepth + 1, false},  {'m', kMaxDepth, true},      {'m', kMaxDepth + 1, false},
      {'a', 100'000, false},        {'o', 100'000, false},
  };
  for (const auto& c : cases) {
    for (bool use_number : {false, true}) {
      auto v = Parse(nested(c.depth, c.shape), {.use_number = use_number});
      // A fatal check, since the lines after it read the error when c.ok is false and the value
      // when it is true; on a mismatch one of them would not be there.
      ASSERT_EQ(v.has_value(), c.ok) << c.shape << " " << c.depth;
      if (!c.ok) {
        EXPECT_NE(v.error().Error().find("deeper than 512"), std::string::npos) << v.error().Error();
        continue;
      }
      // What the parser accepts is written back unchanged.
      EXPECT_EQ(enc(*v), nested(c.depth, c.shape)) << c.shape;
    }
  }
  // Depth counts open containers, not how many there are side by side.
  std::string wide = "[" + nested(kMaxDepth - 1, 'm');
  // The outer list is one level, so each child may use the remaining 511. Together the 51 children
  // hold far more than 512 containers but never more than 512 are open at once, which must be
  // accepted. A counter that is not lowered when a container closes would fail here.
  for (int i = 0; i < 50; ++i) wide += "," + nested(kMaxDepth - 1, 'o');
  EXPECT_TRUE(Parse(wide + "]"));
}

TEST(JsonDecode, ByteOrderMarkAndNulAreMalformed) {
  struct Case {
    // The texts with a NUL are built with an explicit length, because the constructor from a plain
    // literal stops at the first NUL and would drop the very bytes under test. The length has to
    // be corrected when such a literal is edited: {"a":1} is 7 bytes, 8 with its NUL.
    std::string text;
    bool ok;
  } cases[] = {
      {"{\"a\":1}", true},
      {"{\"a\":1} \r\n\t", true},
      {" [1] ", true},
      {"\xEF\xBB\xBF{\"a\":1}", false},
      {std::string("{\"a\":1}\0", 8), false},
      {std::string("{\"a\":1}\0\0garbage", 16), false},
      {std::string("{\"a\":1}\n\0", 9), false},
      {std::string("{\"a\":\"x\0\"}", 10), false},
      {std::string("\0{}", 3), false},
      {"{\"a\":\"\xEF\xBB\xBF\"}", true},  // the same bytes inside a text are text
  };
  for (const auto& c : cases) EXPECT_EQ(Parse(c.text).has_value(), c.ok) << testing::PrintToString(c.text);
  Value into;
  // Unmarshal decodes through Parse, so it refuses the same bytes; the target is a Value, which
  // would accept whatever Parse returned.
  EXPECT_FALSE(Unmarshal(std::string("[]\0", 3), into));
}

TEST(JsonDecode, TypeErrorsNameTheTarget) {
  // Nothing is converted between types on reading: the text "7" does not become the integer 7, and
  // true does not become a text. The message gives the kind found and then the target.
  std::int64_t i = 0;
  auto r = Read(Value("7"), i);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Error(), "json: cannot unmarshal string into a 64-bit integer");
  std::string s;
  auto t = Read(Value(true), s);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Error(), "json: cannot unmarshal bool into a text");
}

// A value nested depth times, built by code, alternating lists and maps.
Value built(std::size_t depth) {
  Value v(std::int32_t{1});
  for (std::size_t i = 0; i < depth; ++i) {
    Value outer;
    // outer starts as null and takes its kind from the first use: indexing by a key makes it a
    // map, push_back makes it a list. Values are wrapped from the inside out, so an even depth
    // ends with a map outermost, as its last i is odd.
    if (i % 2) outer["k"] = std::move(v);
    else outer.push_back(std::move(v));
    v = std::move(outer);
  }
  return v;
}

TEST(Values, DeepValuesCopyCompareAndDieWithoutRecursion) {
  constexpr std::size_t kDeep = 100'000;
  // At 100,000 levels a copy, a comparison or a destructor that used one stack frame per level
  // could overflow the stack. The test therefore checks the results and, by finishing at all, that
  // these operations walk the value with their own storage.
  Value deep = built(kDeep);
  Value copy = deep;
  EXPECT_EQ(copy, deep);
  // The copy is its own: a change at the bottom is seen by equality.
  Value* p = &copy;
  // Walks down in the opposite order to built: the container made in step i - 1 is a list when i
  // is odd and a map otherwise. It starts at i = 100,000, a map, and ends at the number in the
  // middle.
  for (std::size_t i = kDeep; i > 0; --i) p = (i % 2) ? &(*p)[std::size_t{0}] : p->find("k");
  ASSERT_EQ(*p, Value(std::int32_t{1}));
  *p = Value(std::int32_t{2});
  EXPECT_NE(copy, deep);

  Value assigned = built(10);
  assigned = deep;  // copy-assigning over a value
  EXPECT_EQ(assigned, deep);
  assigned = std::move(copy);  // move-assigning over a deep value frees the old one
  // They differ because copy had its innermost number changed to 2 before it was moved here.
  EXPECT_NE(assigned, deep);
  assigned = Value();
  // Assigning a member over its own container keeps the member alive.
  Value outer = built(kDeep);
  outer = std::move(outer["k"]);
  // built(kDeep) has a map outermost, so the member taken out of it is a list. Seeing a list
  // proves the member survived the release of the container that owned it.
  EXPECT_TRUE(outer.is_list_kind());
  outer = Value(outer);

  // The encoder walks it without recursion; the parser refuses the text.
  auto text = Marshal(built(kDeep));
  ASSERT_TRUE(text) << text.error().Error();
  // One list and one map together take eight bytes: five for {"k": and one each for [, ] and }.
  // With 50,000 such pairs and the single digit in the middle the text is 400,001 bytes.
  EXPECT_EQ(text->size(), 1 + kDeep / 2 * 8);  // "[" "{"k":" pairs around the 1, closed again
  EXPECT_EQ(text->substr(0, 13), R"({"k":[{"k":[{)");
  EXPECT_FALSE(Parse(*text));
  auto limit = Marshal(built(kMaxDepth));
  ASSERT_TRUE(limit);
  auto back = Parse(*limit);
  ASSERT_TRUE(back) << back.error().Error();
  // The texts are compared and not the values, because the number went in as a 32-bit integer and
  // comes back as a double, which is a different kind and so not equal.
  EXPECT_EQ(enc(*back), *limit);

  // A long chain of references dies and is refused by the encoder the same way.
  auto target = std::make_shared<Value>(Value(std::int32_t{3}));
  for (int i = 0; i < 100'000; ++i) target = std::make_shared<Value>(Value::Ref(target));
  Value chain = Value::Ref(target);
  // Leaves chain as the only owner of the 100,000 links, so they are all released when it goes out
  // of scope. Without this line target would still hold them.
  target.reset();
  EXPECT_FALSE(Marshal(chain));
  EXPECT_EQ(chain, Value(chain));
}

TEST(JsonRoundTrip, TextStable) {
  const std::string text = R"({"a":[1,2.25,"x\u003cy"],"b":{"c":null,"d":true},"e":"汉"})";
  auto v = Parse(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(enc(*v), text);
}

TEST(JsonIndent, Layout) {
  // Two things must not be broken up: the empty object stays {} on one line, and the comma, colon
  // and brace inside the text "x,y:{" are content and cause no line break.
  auto s = MarshalIndent(*Parse(R"({"a":[1,{}],"b":"x,y:{"})"), "", " ");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "{\n \"a\": [\n  1,\n  {}\n ],\n \"b\": \"x,y:{\"\n}");
}

// A small record with both halves of the protocol, so Write and Read pick its own methods. Its
// members are written as name, then age, the reverse of sorted order, which lets a test tell a
// record's text from that of a map.
struct Rec {
  std::string Name;
  std::int64_t Age = 0;
  void MarshalJSON(Writer& w) const {
    w.BeginObject();
    w.Key("name");
    w.String(Name);
    w.Key("age");
    w.Int(Age);
    w.EndObject();
  }
  // A member that is absent leaves its field as it was, so reading into a used record merges
  // instead of resetting. name is read before age: if age has the wrong type, the error is
  // returned with Name already replaced.
  errors::Result<void> UnmarshalJSON(const Value& v) {
    if (!v.is_map_kind()) return errors::Err(errors::Plain("not an object"));
    if (auto p = v.find("name"))
      if (auto r = Read(*p, Name); !r) return r;
    if (auto p = v.find("age"))
      if (auto r = Read(*p, Age); !r) return r;
    return {};
  }
};

TEST(JsonRecords, DeclarationOrderAndCopy) {
  Rec r{"n<", 3};
  EXPECT_EQ(*Marshal(r), R"({"name":"n\u003c","age":3})");
  EXPECT_EQ(*Marshal(std::vector<Rec>{r}), R"([{"name":"n\u003c","age":3}])");
  Rec out;
  ASSERT_TRUE(CopyByJson(&out, &r));
  EXPECT_EQ(out.Name, "n<");
  EXPECT_EQ(out.Age, 3);
  Value as_value;
  ASSERT_TRUE(CopyByJson(&as_value, &r));
  // The copy into a Value goes through the same number rule as decoded text: Age is a 64-bit
  // integer in the record, but arrives as the double 3.0.
  EXPECT_EQ(*as_value.find("age"), Value(3.0));
}

// Building a Value directly must give what reading the written text gives:
// numbers as doubles, float32 as its shortest text reads back, invalid
// UTF-8 replaced, special kinds as their texts.
TEST(JsonRecords, ToValueMatchesTheTextRoundTrip) {
  Value deep = Value::Object({{"l", Value::List({Value(1), Value::Object({{"k", Value::List({})}}), Value::Object({})})}});
  // These are the values whose text reads back as something else. 1.1f is written as 1.1 and read
  // as the double nearest to 1.1, not as the float widened to about 1.10000002; the largest
  // unsigned integer becomes 2^64; ids and times become plain texts.
  const std::vector<Value> cases = {
      Value(),
      Value(true),
      Value(std::int64_t{-7}),
      Value(std::numeric_limits<std::uint64_t>::max()),
      Value(1.1f),
      Value(2.5),
      Value(std::string("a<b>&\"\n\x01")),
      Value(std::string("bad\xff\xfe utf8")),
      Value(std::string("nul\0inside", 11)),
      Value(*ObjectID::FromHex("641d3aab05587f4e04934334")),
      Value(Time::FromUnixNano(1700000000123456789)),
      Value::NumberText("12.50"),
      Value::List({}),
      Value::Object({}),
      deep,
  };
  for (const auto& c : cases) {
    auto direct = ToValue(c);
    ASSERT_TRUE(direct) << enc(c);
    auto via = Parse(enc(c));
    ASSERT_TRUE(via) << enc(c);
    EXPECT_EQ(*direct, *via) << enc(c);
  }
  Rec r{"n<", 3};
  auto rv = ToValue(std::vector<Rec>{r, r});
  ASSERT_TRUE(rv);
  // The record writes name before age, but a map holds its keys sorted, so the order of writing is
  // gone on both sides and the two values are equal.
  EXPECT_EQ(*rv, *Parse(*Marshal(std::vector<Rec>{r, r})));
  EXPECT_FALSE(ToValue(Value::List({Value(std::nan(""))})));
}

// The read-back writer gives in one pass the text of the Value the building
// writer makes: whole numbers as the doubles they read back as, float32 by
// its shortest text, invalid UTF-8 replaced, raw number texts read again.
TEST(JsonEncode, ReadBackWriterWritesTheTextOfTheBuiltValue) {
  // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold, so the read-back
  // form must write 9007199254740992. A writer that passed integers straight through would differ
  // from the built value here.
  const std::vector<Value> cases = {
      Value(std::int64_t{9007199254740993}),
      Value(std::numeric_limits<std::int64_t>::min()),
      Value(std::numeric_limits<std::uint64_t>::max()),
      Value(std::int64_t{-7}),
      Value(1.1f),
      Value(1e-7),
      Value(std::string("a<b>&\"\n\x01")),
      Value(std::string("bad\xff\xfe utf8")),
      Value(*ObjectID::FromHex("641d3aab05587f4e04934334")),
      Value(Time::FromUnixNano(1700000000123456789)),
      Value::NumberText("12.50"),
      Value::NumberText(""),
      Value::Object({{"b", Value(std::int64_t{1} << 60)}, {"a", Value::List({Value(2.5f), Value()})}}),
  };
  for (const auto& c : cases) {
    std::string direct;
    Writer w(direct, Writer::AsReadBack{});
    w.Value(c);
    ASSERT_FALSE(w.failed()) << enc(c);
    auto built = ToValue(c);
    ASSERT_TRUE(built) << enc(c);
    // direct was written in a single pass, while the other side first builds a Value and then
    // encodes it. Agreement means the shortcut can stand in for the two steps.
    EXPECT_EQ(direct, enc(*built)) << enc(c);
  }
  std::string out;
  Writer w(out, Writer::AsReadBack{});
  w.Raw("{\"a\":");
  EXPECT_TRUE(w.failed()) << "a raw text is read, so a broken one fails as the building writer's does";
}

// A map written as it stands is the text of the value holding it, in each
// writer's form: nested a little, deeper than the writer's first frames,
// empty, with lists, failing members and texts the read-back form replaces.
TEST(JsonEncode, AMapIsWrittenAsTheValueHoldingIt) {
  Value deep = Value::Object({{"leaf", Value(std::int64_t{1})}});
  // Each list holds a null in front of the nested value and each map a single key, so the walk
  // must put separators right on the way down and close twenty wrappers, alternately lists and
  // maps, on the way up.
  for (int i = 0; i < 20; ++i)
    deep = i % 2 ? Value::Object({{"k" + std::to_string(i), std::move(deep)}}) : Value::List({Value(), std::move(deep)});
  const std::vector<Map> cases = {
      {},
      {{"b", Value(std::int64_t{1} << 60)}, {"a", Value::List({Value(2.5f), Value()})}},
      {{"text", Value(std::string("bad\xff utf8 \"quoted\"\n"))}, {"time", Value(Time::FromUnixNano(1700000000123456789))}},
      {{"deep", deep}, {"after", Value(true)}, {"empty", Value::Object()}},
      {{"nan", Value(std::nan(""))}},
  };
  // the text, whether it failed and why
  auto written = [](bool readBack, const auto& write) {
    // The text lives in this call because the writer keeps a reference to it. The optional lets
    // the writer be constructed in either form, and the tuple takes copies, so nothing returned
    // refers to either of them.
    std::string out;
    std::optional<Writer> w;
    if (readBack) w.emplace(out, Writer::AsReadBack{});
    else w.emplace(out);
    write(*w);
    return std::tuple{out, w->failed(), w->error()};
  };
  for (const auto& m : cases) {
    const Value whole = Value::Object(m);
    for (bool readBack : {false, true}) {
      auto direct = written(readBack, [&](Writer& w) { w.Object(m); });
      auto held = written(readBack, [&](Writer& w) { w.Value(whole); });
      // The whole tuple is compared, so for the NaN case the two routes must also agree on the
      // text written before the failure and on the message, not only on having failed.
      EXPECT_EQ(direct, held) << std::get<0>(held) << (readBack ? " read back" : "");
    }
  }
}

TEST(JsonRecords, CopyByJsonErrors) {
  Rec* none = nullptr;
  const Rec* src_none = nullptr;
  // Both pointers are null here, which pins the order of the checks: dst is looked at first and is
  // the one named.
  auto e1 = CopyByJson(none, src_none);
  ASSERT_FALSE(e1);
  EXPECT_EQ(e1.error().Error(), "dst cannot be nil");
  Rec dst;
  auto e2 = CopyByJson(&dst, src_none);
  ASSERT_FALSE(e2);
  EXPECT_EQ(e2.error().Error(), "src cannot be nil");
  Value bad = Value::Object({{"age", Value("x")}});
  auto e3 = CopyByJson(&dst, &bad);
  ASSERT_FALSE(e3);
  // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
  // message comes from the failed read and is left open.
  EXPECT_EQ(e3.error().Error().rfind("unable to unmarshal into dst: ", 0), 0u);
  Value nan(std::nan(""));
  // The source fails while it is being turned into a Value, before anything is read into dst,
  // hence the other prefix.
  auto e4 = CopyByJson(&dst, &nan);
  ASSERT_FALSE(e4);
  EXPECT_EQ(e4.error().Error().rfind("unable to marshal src: ", 0), 0u);
}

TEST(ObjectIDs, FormAndUniqueness) {
  auto a = ObjectID::New(), b = ObjectID::New();
  EXPECT_NE(a, b);
  std::string h = a.Hex();
  ASSERT_EQ(h.size(), 24u);
  // Only lower-case digits are allowed in the output, since ids are compared and stored as text by
  // their Hex form in these tests, and FromHex must give the same form back.
  for (char c : h) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << h;
  EXPECT_EQ(ObjectID::FromHex(h)->Hex(), h);
  // 23 digits are one short; the next text has the right length of 24 but ends in g, so length and
  // digits are each checked by a case of their own.
  EXPECT_FALSE(ObjectID::FromHex("0123456789abcdef0123456"));
  EXPECT_FALSE(ObjectID::FromHex("0123456789abcdef0123456g"));
  // The id carries its creation time in whole seconds. The tolerance of 5 allows for the clock
  // moving on between making the id and reading the time.
  EXPECT_NEAR(static_cast<double>(a.Timestamp()), static_cast<double>(std::time(nullptr)), 5);
}

TEST(Values, MoveAssignmentTakesTheKindAndValueOfItsSource) {
  // every pair of a few kinds, the holder's old content scalar, text, empty
  // or holding values
  auto kinds = [] {
    // Returns a fresh set on each call, because the assignments under test overwrite their holder.
    // Empty and filled containers are both present: the old content has to be released in one case
    // and there is nothing to release in the other.
    std::vector<Value> out;
    out.emplace_back();
    out.emplace_back(std::int16_t{-7});
    out.emplace_back(2.5);
    out.emplace_back("a text long enough to live outside the value");
    out.push_back(Value::NumberText("12"));
    out.push_back(Value::Object({}));
    out.push_back(Value::Object({{"k", Value::List({Value("x")})}}));
    out.push_back(Value::StringList({"a", "b"}));
    out.push_back(Value::Ref(std::make_shared<Value>(std::int32_t{3})));
    return out;
  };
  const std::vector<Value> sources = kinds();
  for (std::size_t to = 0; to < sources.size(); ++to)
    for (std::size_t from = 0; from < sources.size(); ++from) {
      std::vector<Value> holders = kinds();
      // A copy is moved from, so sources[from] keeps its value for the comparisons below and for
      // the following rounds. With nine values this covers 81 pairs, including a value assigned
      // over one of its own kind.
      Value source = sources[from];
      holders[to] = std::move(source);
      EXPECT_EQ(holders[to].kind(), sources[from].kind()) << to << " <- " << from;
      // The text alone would not show a wrong kind, as an integer -7 and a double -7 are written
      // alike. The kind and the kind of the elements are therefore compared as well.
      EXPECT_EQ(holders[to].elem_kind(), sources[from].elem_kind()) << to << " <- " << from;
      EXPECT_EQ(enc(holders[to]), enc(sources[from])) << to << " <- " << from;
    }
}

// A copy is equal and of the same kind; a move takes the value and leaves
// its source of the same kind, holding no text, members or target (scalars
// keep theirs).
TEST(Values, CopiesAndMovesKeepEveryKind) {
  const auto id = ObjectID::New();
  const Value cases[] = {
      Value(),
      Value(false),
      Value(std::int8_t{-8}),
      Value(std::int32_t{-32}),
      Value(std::int64_t{-64}),
      Value(std::uint8_t{8}),
      Value(std::uint64_t{64}),
      Value(1.5f),
      Value(-2.25),
      Value("a text long enough to live outside the value"),
      Value::NumberText("123456789012345678901234567890"),
      Value(id),
      Value(Time{1'700'000'000'123'000'000, 3600}),
      Value::Object({{"a", Value::List({Value(1.0)})}}),
      Value::Document({{"d", Value("x")}}),
      Value::List({Value::Object({{"k", Value(true)}})}),
      Value::DocList({Value(1.0)}),
      Value::StringList({"a", "b"}),
      Value::Ref(std::make_shared<Value>(std::int16_t{16})),
      Value::Ref(nullptr),
  };
  for (const Value& c : cases) {
    const std::string shown = std::string(KindName(c.kind())) + " " + enc(c);
    Value source = c;
    ASSERT_TRUE(source == c) << shown;
    EXPECT_EQ(source.elem_kind(), c.elem_kind()) << shown;
    Value moved(std::move(source));
    EXPECT_TRUE(moved == c) << shown;
    // Reading source after the move is intended: Value promises more than the usual unspecified
    // state. The kind stays, so a moved-from list is an empty list and not null, and the branches
    // below check what is left in it.
    EXPECT_EQ(source.kind(), c.kind()) << shown;
    if (c.is_string() || c.kind() == Kind::NumberText) {
      EXPECT_EQ(*source.if_text(), "") << shown;
    } else if (c.is_map_kind() || c.is_list_kind()) {
      EXPECT_EQ(source.size(), 0u) << shown;
    } else if (c.kind() == Kind::Ref) {
      // if_ref gives access to the shared pointer itself, so the outer result is non-null for any
      // reference and the inner one shows whether a target is left.
      EXPECT_EQ(*source.if_ref(), nullptr) << shown;
    } else {
      // Scalars, ids and times own nothing that could be handed over, so moving them amounts to
      // copying and the source stays equal.
      EXPECT_TRUE(source == c) << shown;
    }
  }
}

TEST(Values, PointerAccessorsAnswerOnlyTheirKinds) {
  auto id = ObjectID::New();
  // has lists the letters in the order of the checks below, so a new accessor must be added at the
  // same place in both. Accessors answer by family and not by exact kind: int8 and int64 both give
  // i, float and double both give d. A string gives sx and a number text nx, as if_text serves
  // both.
  struct Case {
    Value v;
    const char* has;  // the accessors that answer, by letter
  } cases[] = {
      {Value(), ""},
      {Value(true), "b"},
      {Value(std::int8_t{-1}), "i"},
      {Value(std::int64_t{-1}), "i"},
      {Value(std::uint16_t{1}), "u"},
      {Value(1.5f), "d"},
      {Value(1.5), "d"},
      {Value("x"), "sx"},
      {Value::NumberText("12"), "nx"},
      {Value(id), "o"},
      {Value(Time{5, 0}), "t"},
      {Value::Object(), "m"},
      {Value::Document(), "m"},
      {Value::List(), "l"},
      {Value::DocList(), "l"},
      {Value::StringList({"a"}), "l"},
      {Value::Ref(nullptr), "r"},
  };
  for (const auto& c : cases) {
    const Value& v = c.v;
    std::string got;
    if (v.if_bool()) got += 'b';
    if (v.if_int()) got += 'i';
    if (v.if_uint()) got += 'u';
    if (v.if_double()) got += 'd';
    if (v.if_string()) got += 's';
    if (v.if_number_text()) got += 'n';
    if (v.if_text()) got += 'x';
    if (v.if_object_id()) got += 'o';
    if (v.if_time()) got += 't';
    if (v.if_map()) got += 'm';
    if (v.if_list()) got += 'l';
    if (v.if_ref()) got += 'r';
    EXPECT_EQ(got, c.has) << KindName(v.kind());
  }
  // The narrow integer is widened with its sign, so -1 stays -1 and does not turn into 255.
  EXPECT_EQ(*Value(std::int8_t{-1}).if_int(), -1);
  EXPECT_EQ(*Value::NumberText("12").if_number_text(), "12");
  // On a value that is not const the accessor points into the value itself, so appending through
  // it changes s without an assignment.
  Value s("a");
  *s.if_string() += "b";
  EXPECT_EQ(s, Value("ab"));
}

TEST(Values, IndexingNeverThrows) {
  const Value text("x");
  const Value list = Value::List({Value(1.0)});
  const Value map = Value::Object({{"a", Value(2.0)}});
  // Const lookups that miss give null.
  EXPECT_TRUE(text["a"].is_null());
  EXPECT_TRUE(text[std::size_t{0}].is_null());
  EXPECT_TRUE(list[1].is_null());
  EXPECT_TRUE(list["a"].is_null());
  EXPECT_TRUE(map["b"].is_null());
  EXPECT_TRUE(map[std::size_t{0}].is_null());
  EXPECT_EQ(map["a"], Value(2.0));
  EXPECT_EQ(list[0], Value(1.0));
  // at gives the address of the stored element, not of a copy, and a null pointer where there is
  // none. Unlike the index operator it lets a caller tell a missing element from one that is null.
  EXPECT_EQ(list.at(0), &list[0]);
  EXPECT_EQ(list.at(1), nullptr);
  EXPECT_EQ(map.at(0), nullptr);

  // Mutable lookups that cannot be served change nothing.
  Value t = text;
  // A text cannot become a map, so the assignment goes to a place outside t and is lost. Only null
  // grows when it is indexed.
  t["a"] = Value(1.0);
  EXPECT_EQ(t, text);
  Value l = list;
  // Writing past the end does not extend the list: it has one element, and index 5 is neither
  // created nor filled up to. push_back is the way to add.
  l[5] = Value(3.0);
  l["k"] = Value(3.0);
  EXPECT_EQ(l, list);
  EXPECT_TRUE(l[5].is_null()) << "a dropped write is not seen by the next lookup";
  // push_back reports through its result that nothing was added, where a dropped write through the
  // index operator leaves no sign.
  EXPECT_FALSE(t.push_back(Value(1.0)));
  EXPECT_EQ(t, text);
  Value m = map;
  EXPECT_FALSE(m.push_back(Value(1.0)));
  EXPECT_EQ(m, map);
  // Null grows into a map or a list, as before.
  Value grows;
  // Both levels are created on the way: grows turns into a map at "a", and the null member made
  // there turns into a map at "b".
  grows["a"]["b"] = Value(true);
  EXPECT_EQ(*Marshal(grows), R"({"a":{"b":true}})");
  Value grows_list;
  EXPECT_TRUE(grows_list.push_back(Value("x")));
  EXPECT_EQ(*Marshal(grows_list), R"(["x"])");
}

TEST(Values, EqualityKeepsKinds) {
  // Numbers of equal size but different kind are not equal, and the same goes for two empty
  // containers below. Expected values in these tests must therefore be built with the right kind.
  EXPECT_NE(Value(std::int64_t{1}), Value(1.0));
  EXPECT_NE(Value::Object(), Value::Document());
  EXPECT_EQ(Value::Object({{"a", Value::List({Value(1.0)})}}), Value::Object({{"a", Value::List({Value(1.0)})}}));
  EXPECT_NE(Value::StringList({"a"}), Value::List({Value("a")}));
  // value semantics: a copy never shares nested containers
  Value src = Value::Object({{"l", Value::List({Value(1.0)})}});
  Value cp = src;
  cp["l"].push_back(Value(2.0));
  // The copy's list has grown to two elements while the original still has one, so the nested list
  // was duplicated and not shared.
  EXPECT_EQ(src.find("l")->size(), 1u);
}

}  // namespace
}  // namespace nb::json

namespace nb::json {
namespace {

TEST(TextValueOver, NamesTheMemberOfTheFirstLongText) {
  const std::string big(20, 'x');
  // want has three outcomes: the name of the member holding the long text, an empty name when it
  // lies in no member, and nullopt when no text is over the limit. In [{"k":"v"}, long] the name
  // is empty and not k, because k ends with its object. In "ab\\" the last backslash is itself
  // escaped, so the quote after it does close the text.
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"a":"short","b":")" + big + R"("})", "b"},
      {R"({"a":"short"})", std::nullopt},
      {R"(")" + big + R"(")", ""},
      {R"([{"k":"v"},")" + big + R"("])", ""},
      {R"({"arr":[{"k":"v"},")" + big + R"("]})", "arr"},
      {R"({"o":{"k":"v"},"p":[1,")" + big + R"("]})", "p"},
      {R"({"deep":{"in":{"x":")" + big + R"("}}})", "x"},
      // a long key is no value; escaped quotes do not end a text
      {R"({")" + big + R"(":1})", std::nullopt},
      {R"({"e":"\"\"\"\"\"\"\"\"\"\"\"\""})", "e"},
      {R"({"e":"ab\\"})", std::nullopt},
      // exactly at the limit passes
      {R"({"a":")" + std::string(12, 'y') + R"("})", std::nullopt},
      {R"({"a":"unterminated)" + big, std::nullopt},
  };
  // The limit of 12 is inclusive: twelve letters pass, while big with its 20 is over. A text that
  // never closes is not reported, however long it is.
  for (const auto& c : cases) EXPECT_EQ(TextValueOver(c.text, 12), c.want) << c.text;
}

}  // namespace
}  // namespace nb::json
