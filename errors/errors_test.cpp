/*
 * Checks the error records from formatting to propagation. Tables compare Sprintf output, the
 * response constructors and the standard constants field by field. The helper tests then wrap
 * errors once or twice and check that identity, text and stacks survive along the chain of causes.
 * Two small functions, one calling the other, drive the propagation macros through success and
 * failure.
 */
#include "errors/errors.h"

#include <gtest/gtest.h>

namespace nb::errors {
namespace {

// Argument mismatches show up in the text instead of failing: a missing one gives %!s(MISSING), a
// surplus one %!(EXTRA 1). A JSON string prints bare while an object prints as JSON, and %v drops
// the fraction of 100.0 but switches to an exponent at 1e21.
TEST(Sprintf, Verbs) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("名称[%s]已被占用", "泵站"), "名称[泵站]已被占用"},
      {Sprintf("%d-%d", 7, -3), "7--3"},
      {Sprintf("%v %v %v", 1.5, true, std::string("x")), "1.5 true x"},
      {Sprintf("%v", 1e21), "1e+21"},
      {Sprintf("%v", 100.0), "100"},
      {Sprintf("%.2f", 3.14159), "3.14"},
      {Sprintf("%q", "a\"b"), "\"a\\\"b\""},
      {Sprintf("%5s|%-5s|%03d", "ab", "cd", 7), "   ab|cd   |007"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%s"), "%!s(MISSING)"},
      {Sprintf("x", 1), "x%!(EXTRA 1)"},
      {Sprintf("%x", 255), "ff"},
      {Sprintf("%t", false), "false"},
      {Sprintf("%s", json::Value::Object({{"a", json::Value(1.0)}})), "{\"a\":1}"},
      {Sprintf("%s", json::Value("plain")), "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Constructors, Table) {
  // A plain error serves as the cause, so rows that wrap it expect "boom" from Error() whatever
  // their own message is. The row with nullopt has no cause and expects its message "y" instead.
  auto cause = New("boom");
  struct Case {
    ResponseError e;
    std::int64_t status, code;
    std::string field, message, text;
    // has_data separates nullopt from an empty object: the two New400Response variants fill in an
    // empty object by themselves, the others pass on what they are given.
    bool has_data, has_cause;
  } cases[] = {
      {WrapResponseWithField(cause, 409, "f", 7, json::Value(json::Map{}), "m%d", 1), 409, 7, "f", "m1", "boom", true, true},
      {Wrap400ErrResponse(cause, 8, std::nullopt, "x"), 400, 8, "", "x", "boom", false, true},
      {Wrap400Response(cause, 9, "y %s", "z"), 400, 9, "", "y z", "boom", false, true},
      {Wrap400Response(std::nullopt, 9, "y"), 400, 9, "", "y", "y", false, false},
      {Wrap400ResponseWithField(cause, "name", 10, std::nullopt, "w"), 400, 10, "name", "w", "boom", false, true},
      {Wrap400Err(cause, 120010002), 400, 120010002, "", "", "boom", false, true},
      {Wrap400ErrWithField(cause, "g", 11), 400, 11, "g", "", "boom", false, true},
      {NewResponse(403, 12, std::nullopt, "n%s", "o"), 403, 12, "", "no", "no", false, true},
      {NewResponseWithField(404, "h", 13, std::nullopt, "p"), 404, 13, "h", "p", "p", false, true},
      {New400ErrResponse(14, std::nullopt, "q"), 400, 14, "", "q", "q", false, true},
      {New400ErrResponseWithField("i", 15, std::nullopt, "r"), 400, 15, "i", "r", "r", false, true},
      {New400Response(16, "s"), 400, 16, "", "s", "s", true, true},
      {New400ResponseWithField("j", 17, "t"), 400, 17, "j", "t", "t", true, true},
  };
  for (const auto& c : cases) {
    // Names the failing row by message and code, for example "y z/9", since all rows share the
    // same assertions.
    SCOPED_TRACE(c.message + "/" + std::to_string(c.code));
    EXPECT_EQ(c.e.StatusCode, c.status);
    EXPECT_EQ(c.e.Code, c.code);
    EXPECT_EQ(c.e.Field, c.field);
    EXPECT_EQ(c.e.Message, c.message);
    EXPECT_EQ(c.e.Error(), c.text);
    EXPECT_EQ(c.e.Data.has_value(), c.has_data);
    EXPECT_EQ(c.e.ERR != nullptr, c.has_cause);
    // Wrapping a plain cause must not make the wrapper plain, so each row still unwraps to a
    // response.
    EXPECT_NE(UnWrapResponse(c.e), nullptr);
  }
}

TEST(StandardValues, Table) {
  struct Case {
    // The reference ties each row to the global constant itself, not to a copy.
    const ResponseError& e;
    std::int64_t status, code;
    const char* msg;
    bool data;
  } cases[] = {
      {ErrBadRequest, 400, 400, "请求发生错误", true},
      {ErrInvalidParent, 400, 400, "无效的父级节点", true},
      {ErrNotAllowDeleteWithChild, 400, 400, "含有子级，不能删除", true},
      {ErrNotAllowDelete, 400, 400, "资源不允许删除", true},
      {ErrInvalidUserName, 400, 400, "无效的用户名", true},
      {ErrInvalidPassword, 400, 400, "无效的密码", true},
      {ErrInvalidUser, 400, 400, "无效的用户", true},
      {ErrUserDisable, 400, 400, "用户被禁用，请联系管理员", true},
      {ErrNoPerm, 401, 401, "无访问权限", false},
      {ErrInvalidToken, 401, 401, "令牌失效", false},
      {ErrNotToken, 401, 401, "未找到令牌", false},
      {ErrNotFound, 400, 100030002, "资源不存在", false},
      {ErrMethodNotAllow, 405, 405, "方法不被允许", false},
      {ErrTooManyRequests, 429, 429, "请求过于频繁", false},
      {ErrInternalServer, 500, 500, "服务器发生错误", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.StatusCode, c.status) << c.msg;
    EXPECT_EQ(c.e.Code, c.code) << c.msg;
    EXPECT_EQ(c.e.Message, c.msg);
    EXPECT_EQ(c.e.Error(), c.msg);
    EXPECT_EQ(c.e.Data.has_value(), c.data) << c.msg;
  }
  // The one standard value created with a stack; the others carry text causes without one.
  EXPECT_TRUE(ErrNotFound.ERR->stack.has_value());
}

// The constant must stay untouched when a field is added. The copy shares the constant's cause
// node, so Is() still recognises it, whereas a plain error comes back without the field.
TEST(Helpers, WrapFieldCopiesAndPlainStaysPlain) {
  auto f = WrapField(ErrNotFound, "name");
  EXPECT_EQ(f.Field, "name");
  EXPECT_TRUE(ErrNotFound.Field.empty());
  EXPECT_TRUE(Is(f, ErrNotFound));
  auto p = New("plain");
  EXPECT_EQ(UnWrapResponse(p), nullptr);
  EXPECT_TRUE(WrapField(p, "x").Field.empty());
}

TEST(Helpers, IsFollowsTheChain) {
  // Wrap400Err leaves the message empty and uses another code, so the outer record cannot match by
  // itself; Is() has to step to the wrapped copy, which shares ErrNotFound's cause node.
  auto wrapped = Wrap400Err(ErrNotFound, 120010002);
  EXPECT_TRUE(Is(wrapped, ErrNotFound));
  EXPECT_FALSE(Is(wrapped, ErrNoPerm));
  auto twice = Wrap400Response(wrapped, 5, "outer");
  EXPECT_TRUE(Is(twice, ErrNotFound));
  // Two links down lies the innermost text; "outer" is kept in Message and does not show here.
  EXPECT_EQ(twice.Error(), "资源不存在");
  // Each call to New allocates its own cause node, and plain errors are not compared by value, so
  // equal texts do not match.
  EXPECT_FALSE(Is(New("a"), New("a")));  // distinct plain errors are distinct values
}

TEST(Helpers, DetailCarriesStacks) {
  auto e = Wrap400Response(New("root cause"), 1, "m");
  std::string d = e.Detail();
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(d.rfind("root cause", 0), 0u);
  EXPECT_GT(d.size(), std::string("root cause").size());  // frames follow the text
}

// The propagation macros: a failure leaves the function with its error, a
// named Result keeps its own (it may be looked at again), a success goes on.
Result<int> Half(int n) {
  // Any nonzero remainder counts as odd, so negative odd numbers, whose remainder is -1, fail too.
  if (n % 2) return Err(New400Response(7, "odd"));
  return n / 2;
}

Result<int> Quarter(int n) {
  // The macro expands to several statements, so it needs a braced block around it. Its hidden
  // temporary is named after the source line, which lets two uses share a scope when they stand on
  // separate lines. The first use declares h, the second assigns to it after Half has read the old
  // value.
  NB_ASSIGN_OR_RETURN(int h, Half(n));
  NB_ASSIGN_OR_RETURN(h, Half(h));
  return h;
}

TEST(Propagation, TryAndAssignOrReturn) {
  ASSERT_TRUE(Quarter(12).has_value());
  // 12 becomes 6, then 3.
  EXPECT_EQ(*Quarter(12), 3);
  auto odd = Quarter(6);  // 6 -> 3, then odd
  ASSERT_FALSE(odd.has_value());
  // The code set in Half arrives unchanged, as the macro hands the error on without wrapping it.
  EXPECT_EQ(odd.error().Code, 7);

  const Result<int> named = Half(5);
  auto pass = [&]() -> Result<void> {
    // A named Result binds as an lvalue, so its error is copied out; the message checked on both r
    // and named below shows that nothing was moved away.
    NB_TRY(named);
    return {};
  };
  auto r = pass();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message, "odd");
  EXPECT_EQ(named.error().Message, "odd") << "a named Result keeps its error";
  auto ok = []() -> Result<void> {
    // Half(4) succeeds, so the macro drops the value 2 and control reaches the empty return.
    NB_TRY(Half(4));
    return {};
  };
  EXPECT_TRUE(ok().has_value());
}

}  // namespace
}  // namespace nb::errors
