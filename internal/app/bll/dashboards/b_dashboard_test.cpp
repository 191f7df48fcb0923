// Who may make a dashboard; the re-keying of a copy's cells: which keys
// change, that mentions follow their keys only where they stand whole, and
// that a new key never meets another.

#include "internal/app/bll/dashboards/b_dashboard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nb::internal::app::bll {
namespace {

// Hands out the given digits in turn.
std::function<std::string()> Digits(std::vector<std::string> seq) {
  auto at = std::make_shared<std::size_t>(0);
  return [seq = std::move(seq), at] { return seq[(*at)++ % seq.size()]; };
}

TEST(DashboardMayCreate, NeedsAUserOrAnotherServicesCall) {
  struct Case {
    const char* what;
    std::string user, type;
    bool allowed;
  };
  for (const auto& k : {Case{"a user", "u1", "user", true}, Case{"another service", "", "service", true},
                        Case{"a service acting for a user", "u1", "service", true},
                        Case{"nobody", "", "user", false}}) {
    Caller c;
    c.UserID = k.user;
    c.RequestType = k.type;
    auto r = Dashboard::MayCreate(c);
    EXPECT_EQ(r.has_value(), k.allowed) << k.what;
    if (!r) {
      EXPECT_EQ(r.error().StatusCode, 401) << k.what;
      EXPECT_EQ(r.error().Code, 401) << k.what;
    }
  }
}

TEST(RekeyCells, ChangesCompoundKeysWhereTheyStandWhole) {
  struct Case {
    const char* what;
    std::string data;
    std::vector<std::string> draws;
    std::string want;
  };
  const Case cases[] = {
      {"root and plain keys stay", R"({"cells":{"root":{},"plain":{"x":"plain"}}})", {"aaaa"},
       R"({"cells":{"root":{},"plain":{"x":"plain"}}})"},
      // map order: node_a is drawn before node_ab
      {"a key inside a longer one is left there",
       R"({"cells":{"node_a":{"p":"root"},"node_ab":{"p":"node_a"}},"l":"node_ab,node_a,xnode_a,node_a1"})",
       {"1111", "2222"},
       R"({"cells":{"node_1111":{"p":"root"},"node_2222":{"p":"node_1111"}},"l":"node_2222,node_1111,xnode_a,node_a1"})"},
      {"three parts keep the first", R"({"cells":{"a_b_c":{}}})", {"0f0f"}, R"({"cells":{"a_0f0f":{}}})"},
      {"a draw meeting an existing key is drawn again", R"({"cells":{"n_1":{},"n_x":{}}})", {"1", "2", "3"},
       R"({"cells":{"n_2":{},"n_3":{}}})"},
      {"no cells object: unchanged", R"({"cells":[1],"a_b":1})", {"ffff"}, R"({"cells":[1],"a_b":1})"},
  };
  for (const auto& c : cases) {
    auto got = RekeyCells(c.data, Digits(c.draws));
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(*got, c.want) << c.what;
  }
  EXPECT_FALSE(RekeyCells("[1,2]", Digits({"a"}))) << "page content that is no object";
  EXPECT_FALSE(RekeyCells("{", Digits({"a"})));
}

}  // namespace
}  // namespace nb::internal::app::bll
