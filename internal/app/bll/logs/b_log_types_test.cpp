// The log type selection of retention plans as a plain list.
#include "internal/app/bll/logs/b_log_types.h"

#include <gtest/gtest.h>

#include "json/json.h"

namespace nb::internal::app::bll {
namespace {

// A text that does not parse becomes the text "unparsed", which GetTypes would return as a type
// and no case wants, so a mistyped case fails.
json::Value J(const char* text) { return json::Parse(text).value_or(json::Value("unparsed")); }

TEST(LogTypes, ASelectionNamesItsTypesOrAll) {
  struct Case {
    const char* what;
    json::Value selection;
    LogTypes want;
  };
  // An empty want means every type. The object's "x" holds a bare text instead of a list, so it
  // adds nothing, while the empty text stays, as GetTypes leaves dropping to SortAndTrimEmpty.
  const Case cases[] = {
      {"one text", json::Value("用户登录"), {"用户登录"}},
      {"all", json::Value("全部"), {}},
      {"the empty text", json::Value(""), {""}},
      {"all inside a list", J(R"(["表增加","全部","表删除"])"), {}},
      {"a list in its order", J(R"(["表删除","表增加","表删除"])"), {"表删除", "表增加", "表删除"}},
      {"members that are no text", J(R"(["表删除",5,null])"), {"表删除"}},
      {"an object of lists", J(R"({"表":["表增加"],"x":"表删除"})"), {"表增加"}},
      {"all inside an object", J(R"({"表":["表增加"],"角色":["全部"]})"), {}},
      {"nothing", json::Value(), {}},
      {"a number", json::Value(5), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(GetTypes(c.selection), c.want) << c.what;
}

TEST(LogTypes, SortedWithAllFirstAndNoEmptyTexts) {
  // In UTF-8 "全部" sorts after "a" by bytes, so its first place comes from the special rule.
  LogTypes t{"b", "", "全部", "a", ""};
  SortAndTrimEmpty(t);
  EXPECT_EQ(t, (LogTypes{"全部", "a", "b"}));
  LogTypes empties{"", ""};
  SortAndTrimEmpty(empties);
  EXPECT_TRUE(empties.empty());
}

}  // namespace
}  // namespace nb::internal::app::bll
