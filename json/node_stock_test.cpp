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

// n members in one block, as a decode builds them.
Map Members(int n) {
  Map m;
  m.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) m.emplace("member " + std::to_string(i), Value(i));
  return m;
}

// What a thread keeps is the member blocks of the maps it frees (a map's
// members live in one block; no map allocates single nodes any more).
TEST(NodeStock, AThreadKeepsTheMemberBlocksItFreesOnlyWhileItOptsIn) {
  std::thread([] {
    { Map dropped = Members(100); }
    EXPECT_EQ(block_stock.bytes, 0u) << "a thread that did not opt in keeps nothing";

    KeepFreedNodes(true);
    { Map dropped = Members(100); }
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(block_stock.bytes, 0u) << "the sanitizer sees every freed block";
#else
    const unsigned c = BlockStock::ClassOf(100 * sizeof(Map::value_type));
    ASSERT_EQ(c, BlockStock::ClassOf(90 * sizeof(Map::value_type))) << "the fixture's two maps share a class";
    EXPECT_EQ(block_stock.bytes, BlockStock::SizeOf(c));
    {
      // The next map of the class takes it back, and keeps its members intact.
      Map again = Members(90);
      EXPECT_EQ(block_stock.bytes, 0u);
      EXPECT_EQ(again.at("member 89"), Value(89));
    }
    EXPECT_EQ(block_stock.bytes, BlockStock::SizeOf(c));
    ReleaseFreedNodes();
    EXPECT_EQ(block_stock.bytes, 0u);
    { Map dropped = Members(10); }
    EXPECT_GT(block_stock.bytes, 0u) << "released, it still keeps what it frees";
#endif
    KeepFreedNodes(false);
    EXPECT_EQ(block_stock.bytes, 0u);
    { Map dropped = Members(10); }
    EXPECT_EQ(block_stock.bytes, 0u) << "off: keeps nothing";
  }).join();
}

TEST(NodeStock, NodesBuiltOnOneThreadAndFreedOnAnotherStayWhole) {
  // A value travels between threads (a body read on one worker, dropped on
  // another): the blocks of one thread's maps may end in another's stock.
  std::vector<Value> built;
  std::thread([&] {
    KeepFreedNodes(true);
    // Blocks within the stock's largest class.
    for (int i = 0; i < 4; ++i) built.emplace_back(Members(100));
    { Map dropped = Members(60); }  // this thread's stock now holds blocks
  }).join();                         // ... and frees them as it ends
  std::thread([&] {
    KeepFreedNodes(true);
    built.pop_back();  // kept here, from the other thread's allocations
    Value v = Members(100);
    ASSERT_EQ(v.size(), 100u);
    EXPECT_EQ(v["member 99"], Value(99));
    built.clear();
  }).join();
}

}  // namespace
}  // namespace nb::json
