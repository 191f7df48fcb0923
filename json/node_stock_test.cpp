#include "json/node_stock.h"

#include <gtest/gtest.h>

#include <string>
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

// A text of n characters whose string holds exactly its characters.
std::string TextOf(std::size_t n, char c) {
  std::string s(n, c);
  EXPECT_EQ(s.capacity(), n);
  return s;
}

TEST(TextStock, KeepsTextsByCapacityClassWithinItsBudgetAndGivesBackOnesLongEnough) {
  TextStock s;
  std::string nothing = TextOf(20, 'x');
  EXPECT_FALSE(s.Give(nothing)) << "closed: keeps nothing";
  EXPECT_EQ(nothing, std::string(20, 'x'));
  s.Open(3 * (32 + sizeof(std::string)));

  std::string short_text = "short";
  EXPECT_FALSE(s.Give(short_text)) << "in the string's own buffer: nothing to keep";
  std::string huge = TextOf(TextStock::kLongest + 1, 'h');
  EXPECT_FALSE(s.Give(huge)) << "past the longest class";
  EXPECT_EQ(huge.size(), TextStock::kLongest + 1);

  // Class 0 holds capacities 16 to 23, class 1 24 to 39.
  ASSERT_EQ(TextStock::ClassOf(16), 0u);
  ASSERT_EQ(TextStock::ClassOf(23), 0u);
  ASSERT_EQ(TextStock::ClassOf(24), 1u);
  ASSERT_EQ(TextStock::ClassOf(39), 1u);
  std::string a = TextOf(16, 'a'), b = TextOf(30, 'b'), c = TextOf(32, 'c'), d = TextOf(32, 'd');
  const char *a_chars = a.data(), *b_chars = b.data(), *c_chars = c.data();
  EXPECT_TRUE(s.Give(a));
  EXPECT_TRUE(a.empty());
  EXPECT_TRUE(s.Give(b));
  EXPECT_TRUE(s.Give(c));
  EXPECT_FALSE(s.Give(d)) << "past the budget";
  EXPECT_EQ(d, std::string(32, 'd'));

  // A length of class 0 longer than its top (capacity 16) takes from class 1,
  // whose every text is long enough; the last one given comes first.
  std::string got;
  ASSERT_TRUE(s.Take(20, got));
  EXPECT_EQ(got.data(), c_chars);
  EXPECT_TRUE(got.empty());
  EXPECT_GE(got.capacity(), 20u);
  std::string got2;
  ASSERT_TRUE(s.Take(16, got2));
  EXPECT_EQ(got2.data(), a_chars);
  std::string got3;
  EXPECT_FALSE(s.Take(40, got3)) << "class 2 and 3 hold nothing";
  EXPECT_FALSE(s.Take(15, got3)) << "a short text needs no stock";
  ASSERT_TRUE(s.Take(24, got3));
  EXPECT_EQ(got3.data(), b_chars);
  std::string got4;
  EXPECT_FALSE(s.Take(16, got4)) << "emptied";
  EXPECT_EQ(s.bytes, 0u);

  // Shelves grow past their first room; Release and Close free what is kept.
  s.Open(std::size_t{1} << 20);
  for (int i = 0; i < 200; ++i) {
    std::string t = TextOf(100, 't');
    ASSERT_TRUE(s.Give(t));
  }
  EXPECT_EQ(s.bytes, 200 * (100 + sizeof(std::string)));
  s.Release();
  EXPECT_EQ(s.bytes, 0u);
  std::string after = TextOf(100, 'r');
  EXPECT_TRUE(s.Give(after)) << "released, it still keeps what it is given";
  s.Close();
  std::string closed = TextOf(100, 'z');
  EXPECT_FALSE(s.Give(closed));
  EXPECT_EQ(s.bytes, 0u);
}

// The texts of values a thread frees are kept only while it opts in.
TEST(TextStock, AThreadKeepsTheTextsOfTheValuesItFreesOnlyWhileItOptsIn) {
  std::thread([] {
    { Value dropped(TextOf(40, 'v')); }
    EXPECT_EQ(text_stock.bytes, 0u) << "a thread that did not opt in keeps nothing";
    KeepFreedNodes(true);
    { Value dropped(TextOf(40, 'v')); }
    { Value dropped = Value::NumberText(TextOf(40, '1')); }
    { Value short_text(std::string("short")); }
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(text_stock.bytes, 0u) << "the sanitizer sees every freed text";
#else
    EXPECT_EQ(text_stock.bytes, 2 * (40 + sizeof(std::string)));
    Value v(TextOf(40, 'w'));
    v = Value(1);  // assigned over: its text is kept too
    EXPECT_EQ(text_stock.bytes, 3 * (40 + sizeof(std::string)));
    ReleaseFreedNodes();
    EXPECT_EQ(text_stock.bytes, 0u);
#endif
    KeepFreedNodes(false);
    { Value dropped(TextOf(40, 'v')); }
    EXPECT_EQ(text_stock.bytes, 0u) << "off: keeps nothing";
  }).join();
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
