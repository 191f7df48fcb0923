/*
 * Holds SortedMembers to the behaviour of std::map by giving both the same operations and
 * comparing results and contents. Keys come from RandomKey, whose generators have fixed seeds, so
 * a failure at a given step comes back on the next run; ExpectSame then walks the two containers
 * side by side. Other tests take the key compare alone, building out of order, the two JSON
 * readers, copies of nested values, and the stock of freed blocks that a map's storage draws on.
 */
#include "json/sorted_members.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "json/fast_read.h"
#include "json/json.h"
#include "json/value.h"

namespace nb::json {
namespace {

using Ref = std::map<std::string, int, std::less<>>;
using Ints = SortedMembers<int>;

// Keys that share prefixes, differ past eight bytes, carry bytes above 0x7f
// (unsigned in the order) and include the empty key.
std::string RandomKey(std::mt19937& g) {
  // No zero byte is among these: the edit test also looks keys up through c_str(), which would cut
  // a key at its first zero. With six bytes to draw from, short keys repeat often, so edits also
  // meet keys already present.
  static const char kBytes[] = {'a', 'b', '_', '\x7f', '\x80', '\xff'};
  // The prefix is 14 bytes, longer than one 8-byte word, so two keys that carry it differ only
  // after KeyLess has found the first word equal.
  std::string k(g() % 3 == 0 ? "member_prefix_" : "");
  for (unsigned n = g() % 12; n > 0; --n) k += kBytes[g() % sizeof kBytes];
  return k;
}

void ExpectSame(const Ints& m, const Ref& ref, int step) {
  // Sizes are compared first because the loop advances r once per member of m and would run past
  // the end of a shorter ref.
  ASSERT_EQ(m.size(), ref.size()) << "step " << step;
  auto r = ref.begin();
  for (const auto& [k, v] : m) {
    ASSERT_EQ(k, r->first) << "step " << step;
    ASSERT_EQ(v, r->second) << "step " << step;
    ++r;
  }
}

TEST(SortedMembers, KeyOrderIsTheStringCompare) {
  // Neighbours here separate the paths of KeyLess. "abcdefgh\x80" and "abcdefghi" share 9 bytes of
  // length: the first word is equal, then the word at offset 1 is read and its last byte decides,
  // 0x80 against 0x69. "field_1" and "field_10" match over 7 bytes, so the length decides. Texts
  // with a zero byte need an explicit length, or the literal would end there.
  const std::vector<std::string> table = {"", "a", "ab", "b", "field_1", "field_10", "field_2",
                                          "abcdefgh", "abcdefgi", "abcdefgh\x80", "abcdefghi",
                                          "abcdefghijklmnoq", "abcdefghijklmnop", std::string("a\0b", 3),
                                          std::string("a\0", 2), "\x7f", "\x80", "\xff", "\xff\xff"};
  for (const auto& a : table)
    for (const auto& b : table) EXPECT_EQ(KeyLess(a, b), a < b) << testing::PrintToString(a) << " " << b;
  std::mt19937 g(7);
  for (int i = 0; i < 20000; ++i) {
    // Half the time b starts with a random cut of a, from nothing to all of it, which gives long
    // common prefixes that independent keys would rarely have.
    std::string a = RandomKey(g), b = g() % 2 ? a.substr(0, g() % (a.size() + 1)) + RandomKey(g) : RandomKey(g);
    ASSERT_EQ(KeyLess(a, b), a < b) << testing::PrintToString(a) << " " << testing::PrintToString(b);
  }
}

// Every operation answers as a std::map's does, and the members stay in its
// order.
TEST(SortedMembers, BehavesAsAStdMapUnderRandomEdits) {
  std::mt19937 g(11);
  Ints m;
  Ref ref;
  for (int step = 0; step < 6000; ++step) {
    const std::string k = RandomKey(g);
    const int v = static_cast<int>(g() % 1000);
    switch (g() % 12) {
      case 0: {
        auto [it, in] = m.emplace(k, v);
        auto [rit, rin] = ref.emplace(k, v);
        ASSERT_EQ(in, rin);
        ASSERT_EQ(it->second, rit->second);
        break;
      }
      case 1: {
        auto [it, in] = m.try_emplace(k, v);
        ASSERT_EQ(in, ref.try_emplace(k, v).second);
        ASSERT_EQ(it->first, k);
        break;
      }
      case 2: ASSERT_EQ(m.insert_or_assign(k, v).second, ref.insert_or_assign(k, v).second); break;
      case 3:
        // An absent key gets a value-initialized int, so both sides start from 0 before the
        // addition.
        m[k] += v;
        ref[k] += v;
        break;
      case 4: ASSERT_EQ(m.erase(k), ref.erase(k)); break;
      case 5: {
        auto it = m.find(k);
        auto rit = ref.find(k);
        ASSERT_EQ(it == m.end(), rit == ref.end());
        if (it != m.end()) {
          // The successor in ref is read before rit is erased, since the erase ends that iterator.
          ASSERT_EQ(m.erase(it) == m.end(), std::next(rit) == ref.end());
          ref.erase(rit);
        }
        break;
      }
      case 6: {
        auto lo = m.lower_bound(std::string_view(k));
        auto rlo = ref.lower_bound(std::string_view(k));
        ASSERT_EQ(lo == m.end(), rlo == ref.end());
        if (lo != m.end()) {
          ASSERT_EQ(lo->first, rlo->first);
        }
        auto up = m.upper_bound(k);
        auto rup = ref.upper_bound(k);
        ASSERT_EQ(up == m.end(), rup == ref.end());
        if (up != m.end()) {
          ASSERT_EQ(up->first, rup->first);
        }
        ASSERT_EQ(m.count(k), ref.count(k));
        ASSERT_EQ(m.contains(k.c_str()), ref.contains(k.c_str()));
        break;
      }
      case 7: {
        // a hint anywhere, right or wrong
        auto hint = m.begin() + static_cast<long>(m.empty() ? 0 : g() % (m.size() + 1));
        // A hint is taken only if the member before it sorts before k and the member at it does
        // not; otherwise a binary search finds the place. With members a and c, hint 0 for b fails
        // because a is before b, and the search gives 1.
        auto it = m.emplace_hint(hint, k, v);
        ASSERT_EQ(it->second, ref.emplace(k, v).first->second);
        break;
      }
      case 8: {
        auto hint = m.begin() + static_cast<long>(m.empty() ? 0 : g() % (m.size() + 1));
        m.insert_or_assign(hint, k, v);
        ref.insert_or_assign(k, v);
        break;
      }
      case 9: {
        // a member renamed through its node; an existing key keeps its own
        if (m.empty()) break;
        // The key is copied, as extract erases the member it would otherwise refer to.
        const std::string from = (m.begin() + static_cast<long>(g() % m.size()))->first;
        auto n = m.extract(from);
        auto rn = ref.extract(from);
        n.key() = rn.key() = k;
        auto r = m.insert(std::move(n));
        auto rr = ref.insert(std::move(rn));
        ASSERT_EQ(r.inserted, rr.inserted);
        ASSERT_EQ(r.position->second, rr.position->second);
        ASSERT_EQ(r.node.empty(), rr.node.empty());
        break;
      }
      case 10: {
        const bool at = m.contains(k);
        if (at) {
          ASSERT_EQ(m.at(k), ref.at(k));
        } else {
          EXPECT_THROW(m.at(k), std::out_of_range);
        }
        break;
      }
      default: {
        // The key k comes twice: the first value goes in if k is absent, and neither replaces a
        // value already there.
        std::vector<std::pair<std::string, int>> more = {{k, v}, {RandomKey(g), v + 1}, {k, v + 2}};
        m.insert(more.begin(), more.end());
        ref.insert(more.begin(), more.end());
      }
    }
    ExpectSame(m, ref, step);
  }
  Ints copy = m;
  EXPECT_TRUE(copy == m);
  if (!copy.empty()) {
    copy.begin()->second += 1;
    EXPECT_FALSE(copy == m);
  }
}

// Members met in any order are sorted once; of equal keys the last one met
// stays, where a map written from a list of pairs keeps the first, as a
// std::map does.
TEST(SortedMembers, BuildingInAnyOrderKeepsTheLastOfEqualKeysAndAListTheFirst) {
  std::mt19937 g(3);
  for (int round = 0; round < 200; ++round) {
    Ints built;
    Ref last, first;
    std::vector<std::pair<std::string, int>> pairs;
    for (unsigned n = g() % 40; n > 0; --n) {
      std::string k = RandomKey(g);
      int v = static_cast<int>(g() % 100);
      built.append_unordered(k, v);
      last.insert_or_assign(k, v);
      first.emplace(k, v);
      pairs.emplace_back(k, v);
    }
    built.restore_order();
    ExpectSame(built, last, round);
    // The range constructor sorts with order(false), so it is compared with first, which emplace
    // filled.
    ExpectSame(Ints(pairs.begin(), pairs.end()), first, round);
  }
  // The stable sort gives a=2, b=1, b=3, and the first b is kept.
  Ints listed = {{"b", 1}, {"a", 2}, {"b", 3}};
  ExpectSame(listed, Ref{{"a", 2}, {"b", 1}}, -1);
}

// Both readers sort the members of an object whose keys come in reverse, and
// keep the last of a repeated key.
TEST(SortedMembers, ObjectsOutOfOrderDecodeSortedInBothReaders) {
  const int n = 20000;
  std::string text = "{";
  for (int i = n - 1; i >= 0; --i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // The second k7 adds no member, so the size stays n and its value must be -1, not 7.
  text += "\"k7\":-1}";
  auto fast = FastParse(text);
  auto full = CompleteParse(text);
  ASSERT_TRUE(fast.has_value());
  ASSERT_TRUE(full) << full.error().Error();
  for (const Value* v : {&*fast, &*full}) {
    const Map& m = *v->if_map();
    ASSERT_EQ(m.size(), static_cast<std::size_t>(n));
    for (auto it = m.begin(); std::next(it) != m.end(); ++it) ASSERT_LT(it->first, std::next(it)->first);
    EXPECT_EQ((*v)["k7"], Value(-1.0));
    EXPECT_EQ((*v)["k19999"], Value(19999.0));
  }
  EXPECT_TRUE(*fast == *full);
}

// A copy of a map whose members hold maps and lists fills the copied members
// in place; a member moved by a later one would leave a copy half made.
TEST(SortedMembers, CopiesOfNestedMembersAreWhole) {
  Value v;
  for (int i = 0; i < 300; ++i) {
    Value inner;
    inner["n"] = Value(i);
    inner["list"] = Value::List({Value(i), Value::Object({{"deep", Value(std::to_string(i))}})});
    v["m" + std::to_string(i)] = std::move(inner);
  }
  Value copy = v;
  ASSERT_TRUE(copy == v);
  // Follows one path through map, list and map again, down to the text made from i = 123.
  EXPECT_EQ(*copy["m123"]["list"][1]["deep"].if_string(), "123");
}

TEST(SortedMembers, ABlockStockKeepsBlocksByClassWithinItsBudget) {
  EXPECT_EQ(BlockStock::ClassOf(1), 0u);
  EXPECT_EQ(BlockStock::ClassOf(64), 0u);
  EXPECT_EQ(BlockStock::ClassOf(65), 1u);
  EXPECT_EQ(BlockStock::ClassOf(1440), 5u);
  EXPECT_EQ(BlockStock::ClassOf(BlockStock::kLargest), BlockStock::kClasses - 1);
  BlockStock s;
  void* a = ::operator new(BlockStock::SizeOf(1));
  EXPECT_FALSE(s.Give(a, 1)) << "no budget: keeps nothing";
  // Once a is kept, only SizeOf(0) of the budget is left, too little for b of class 1. A refused
  // block stays with the caller, which is why b is deleted below.
  s.budget = BlockStock::SizeOf(1) + BlockStock::SizeOf(0);
  EXPECT_TRUE(s.Give(a, 1));
  void* b = ::operator new(BlockStock::SizeOf(1));
  EXPECT_FALSE(s.Give(b, 1)) << "past the budget";
  EXPECT_EQ(s.Take(0), nullptr) << "another class";
  EXPECT_EQ(s.Take(1), a);
  EXPECT_EQ(s.bytes, 0u);
  EXPECT_TRUE(s.Give(a, 1));
  s.Release();  // frees a
  EXPECT_EQ(s.Take(1), nullptr);
  ::operator delete(b);

  std::thread([] {
    KeepFreedNodes(true);
    const unsigned c = BlockStock::ClassOf(100 * sizeof(Map::value_type));
    {
      // The inner scope destroys the map, so its block has been given up before the head of the
      // class is read.
      Map dropped;
      dropped.reserve(100);
      dropped.emplace("a", Value(1));
    }
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(block_stock.head[c], nullptr) << "the sanitizer sees every freed block";
#else
    ASSERT_NE(block_stock.head[c], nullptr);
    // Read before the next map reserves, because that reserve takes the block off the head.
    void* kept = block_stock.head[c];
    Map again;
    again.reserve(90);  // the same class
    again.emplace("b", Value(2));
    EXPECT_EQ(static_cast<void*>(&*again.begin()), kept) << "the next map of the class takes it back";
    EXPECT_EQ(again.at("b"), Value(2));
#endif
    // The map named again still holds its block here and frees it at the end of the lambda, with
    // keeping already off.
    KeepFreedNodes(false);
    EXPECT_EQ(block_stock.bytes, 0u);
    { Map dropped = {{"x", Value(1)}}; }
    EXPECT_EQ(block_stock.bytes, 0u) << "off again: keeps nothing";
  }).join();
}

}  // namespace
}  // namespace nb::json
