// The walk itself, on trees held in memory: order, repeats, cycles, depth.
#include "internal/app/model/model/depts/m_dept_walk.h"

#include <gtest/gtest.h>

#include <map>

namespace nb::internal::app::model {
namespace {

// Children per parent, in the order a store would give them; counts reads.
struct Tree {
  std::map<std::string, std::vector<std::string>> kids;
  int reads = 0;
  void Link(const std::string& child, const std::string& parent) { kids[parent].push_back(child); }
  ChildReader Reader() {
    return [this](const std::vector<std::string>& parents, std::vector<std::vector<std::string>>& children) {
      ++reads;
      children.clear();
      for (const auto& p : parents) children.push_back(kids.contains(p) ? kids[p] : std::vector<std::string>{});
      return errors::Result<void>{};
    };
  }
};

// One walk per given id; all of them at once must list the same.
std::vector<std::string> Walk(Tree& t, std::vector<std::string> given) {
  Visited v(given);
  for (const auto& id : given) EXPECT_TRUE(WalkBelow(v, id, t.Reader()));
  Visited together(given);
  EXPECT_TRUE(WalkBelow(together, given, t.Reader()));
  EXPECT_EQ(together.List(), v.List()) << ::testing::PrintToString(given);
  return v.Take();
}

TEST(DeptWalk, OrderRepeatsAndCycles) {
  Tree t;
  // A -> A1 -> A11, A -> A2; B -> B1; C <-> D; S is its own parent.
  t.Link("A1", "A");
  t.Link("A2", "A");
  t.Link("A11", "A1");
  t.Link("B1", "B");
  t.Link("D", "C");
  t.Link("C", "D");
  t.Link("S", "S");
  t.Link("S1", "S");
  using V = std::vector<std::string>;
  struct Case {
    V given, want;
  } cases[] = {
      {{}, {}},
      {{"nobody"}, {"nobody"}},
      {{"A"}, {"A", "A1", "A11", "A2"}},  // depth first, pre-order
      {{"A", "A"}, {"A", "A", "A1", "A11", "A2"}},
      {{"A", "A1"}, {"A", "A1", "A2", "A11"}},  // a listed node is not descended from A
      {{"A1", "A"}, {"A1", "A", "A11", "A2"}},
      {{"C"}, {"C", "D"}},
      {{"D", "C"}, {"D", "C"}},
      {{"S"}, {"S", "S1"}},
      {{"B", "A2"}, {"B", "A2", "B1"}},
      {{"A11", "A", "A1", "B", "A"}, {"A11", "A", "A1", "B", "A", "A2", "B1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Walk(t, c.given), c.want) << ::testing::PrintToString(c.given);
}

TEST(DeptWalk, DeepChainEndsWithOneReadPerLevel) {
  Tree t;
  constexpr int kDepth = 100000;
  std::vector<std::string> want{"n0"};
  for (int i = 1; i < kDepth; ++i) {
    t.Link("n" + std::to_string(i), "n" + std::to_string(i - 1));
    want.push_back("n" + std::to_string(i));
  }
  t.Link("n0", "n" + std::to_string(kDepth - 1));  // and a cycle back to the top
  Visited v({"n0"});
  ASSERT_TRUE(WalkBelow(v, "n0", t.Reader()));
  EXPECT_EQ(v.List(), want);
  EXPECT_EQ(t.reads, kDepth);  // the last level meets only the cycle back to n0
}

TEST(DeptWalk, ReadFailureEndsTheWalk) {
  Visited v({"A"});
  auto r = WalkBelow(v, "A", [](const std::vector<std::string>&, std::vector<std::vector<std::string>>&) {
    return errors::Result<void>(errors::Err(errors::New("down")));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Error(), "down");
  EXPECT_EQ(v.List(), std::vector<std::string>{"A"});
}

}  // namespace
}  // namespace nb::internal::app::model
