#include "json/node_stock.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "json/value.h"

namespace nb::json {
namespace {

TEST(NodeStock, KeepsBlocksOfOneSizeUpToItsLimitAndGivesThemBackLastFirst) {
  NodeStock s;
  s.limit = 3;
  std::vector<void*> blocks;
  for (int i = 0; i < 4; ++i) blocks.push_back(::operator new(64));
  EXPECT_TRUE(s.Give(blocks[0], 64));
  EXPECT_TRUE(s.Give(blocks[1], 64));
  void* other = ::operator new(96);
  EXPECT_FALSE(s.Give(other, 96)) << "a block of another size than those kept";
  ::operator delete(other);
  EXPECT_TRUE(s.Give(blocks[2], 64));
  EXPECT_FALSE(s.Give(blocks[3], 64)) << "past the limit";
  ::operator delete(blocks[3]);
  EXPECT_EQ(s.count, 3u);

  EXPECT_EQ(s.Take(96), nullptr);
  EXPECT_EQ(s.Take(64), blocks[2]);
  EXPECT_EQ(s.Take(64), blocks[1]);
  EXPECT_EQ(s.count, 1u);
  ::operator delete(blocks[2]);
  ::operator delete(blocks[1]);
  s.Release();  // frees blocks[0]
  EXPECT_EQ(s.count, 0u);
  EXPECT_EQ(s.Take(64), nullptr);

  // Emptied, it keeps whatever size comes next.
  void* b = ::operator new(96);
  EXPECT_TRUE(s.Give(b, 96));
  EXPECT_EQ(s.Take(96), b);
  ::operator delete(b);
  NodeStock none;  // no limit set: keeps nothing
  void* c = ::operator new(64);
  EXPECT_FALSE(none.Give(c, 64));
  ::operator delete(c);
}

Map Members(int n) {
  Map m;
  for (int i = 0; i < n; ++i) m.emplace("member " + std::to_string(i), Value(i));
  return m;
}

TEST(NodeStock, AThreadKeepsTheNodesItFreesOnlyWhileItOptsIn) {
  std::thread([] {
    { Map dropped = Members(100); }
    EXPECT_EQ(node_stock.count, 0u) << "a thread that did not opt in keeps nothing";

    KeepFreedNodes(true);
    { Map dropped = Members(100); }
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(node_stock.count, 0u) << "the sanitizer sees every freed node";
#else
    EXPECT_EQ(node_stock.count, 100u);
    // The next map takes them back, and keeps its members intact.
    Map again = Members(60);
    EXPECT_EQ(node_stock.count, 40u);
    EXPECT_EQ(again.at("member 59"), Value(59));
#endif
    ReleaseFreedNodes();
    EXPECT_EQ(node_stock.count, 0u);
    { Map dropped = Members(10); }
    KeepFreedNodes(false);
    EXPECT_EQ(node_stock.count, 0u);
    { Map dropped = Members(10); }
    EXPECT_EQ(node_stock.count, 0u);
  }).join();
}

TEST(NodeStock, NodesBuiltOnOneThreadAndFreedOnAnotherStayWhole) {
  // A value travels between threads (a body read on one worker, dropped on
  // another): the nodes of one thread's map may end in another's stock.
  std::vector<Value> built;
  std::thread([&] {
    KeepFreedNodes(true);
    for (int i = 0; i < 4; ++i) built.emplace_back(Members(500));
    { Map dropped = Members(300); }  // this thread's stock now holds nodes
  }).join();                         // ... and frees them as it ends
  std::thread([&] {
    KeepFreedNodes(true);
    built.pop_back();  // kept here, from the other thread's allocations
    Value v = Members(500);
    ASSERT_EQ(v.size(), 500u);
    EXPECT_EQ(v["member 499"], Value(499));
    built.clear();
  }).join();
}

}  // namespace
}  // namespace nb::json
