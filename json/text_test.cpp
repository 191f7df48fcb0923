// The shared text helpers: ASCII-only trimming and letter case, joining and
// the two quoting forms.
#include "json/text.h"

#include <gtest/gtest.h>

namespace nb::text {
namespace {

TEST(Text, TrimRemovesEveryAsciiWhiteSpaceKindOnly) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {" \t\n\v\f\rx y\r\n\v\f\t ", "x y"},
      {"a", "a"},
      {"\x01" "a\x01", "\x01" "a\x01"},         // other control characters stay
      {"\xc2\xa0" "a\xc2\xa0", "\xc2\xa0" "a\xc2\xa0"},  // so does a no-break space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimView(c.in), c.out) << c.in;
    EXPECT_EQ(Trim(c.in), c.out) << c.in;
  }
}

TEST(Text, LetterCaseIsAsciiOnly) {
  EXPECT_EQ(ToLower("Content-Type 9Z"), "content-type 9z");
  EXPECT_EQ(ToUpper("get post-1"), "GET POST-1");
  EXPECT_EQ(ToLower("\xc3\x84" "B"), "\xc3\x84" "b");  // "ÄB": the multi-byte letter is left as it is
  EXPECT_TRUE(EqualFold("X-Request-Project", "x-request-PROJECT"));
  EXPECT_TRUE(EqualFold("", ""));
  EXPECT_FALSE(EqualFold("abc", "abd"));
  EXPECT_FALSE(EqualFold("abc", "ab"));
  EXPECT_FALSE(EqualFold("[", "{"));  // letters only: '[' and '{' differ by the case bit
  EXPECT_FALSE(EqualFold("\xc3\xa4", "\xc3\x84"));
}

TEST(Text, Join) {
  EXPECT_EQ(Join({}, ","), "");
  EXPECT_EQ(Join({"a"}, ","), "a");
  EXPECT_EQ(Join({"a", "", "c"}, ", "), "a, , c");
}

TEST(Text, EncloseDoublesTheQuote) {
  EXPECT_EQ(Enclose("", '"'), "\"\"");
  EXPECT_EQ(Enclose("name", '`'), "`name`");
  EXPECT_EQ(Enclose("a\"b", '"'), "\"a\"\"b\"");
  EXPECT_EQ(Enclose("it's", '\''), "'it''s'");
  EXPECT_EQ(Enclose("a`\"b", '`'), "`a``\"b`");  // other quotes stay single
}

TEST(Text, QuoteEscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(Quote(""), "\"\"");
  EXPECT_EQ(Quote("a \"b\" \\c"), R"("a \"b\" \\c")");
  EXPECT_EQ(Quote("\n\r\t\x01\x1b\x7f"), R"("\n\r\t\x01\x1b\x7f")");
  EXPECT_EQ(Quote("中文"), "\"中文\"");
  std::string out = "k=";
  AppendQuote(out, "v");
  EXPECT_EQ(out, "k=\"v\"");
}

}  // namespace
}  // namespace nb::text
