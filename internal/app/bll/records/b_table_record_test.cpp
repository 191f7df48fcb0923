// The memory of the duplicated asset records already logged: one line per
// pair, bounded, and a pair forgotten is logged again.

#include "internal/app/bll/records/b_table_record.h"

#include <gtest/gtest.h>

#include <string>

namespace nb::internal::app::bll {
namespace {

TEST(DuplicateRecordsSaid, EachKeyOnceWithinTheBoundAndAgainOnceForgotten) {
  SaidOnce said(3);
  EXPECT_TRUE(said.First("a"));
  EXPECT_FALSE(said.First("a"));
  EXPECT_TRUE(said.First("b"));
  EXPECT_TRUE(said.First("c"));
  // a fourth key forgets the oldest
  EXPECT_TRUE(said.First("d"));
  EXPECT_EQ(said.Size(), 3u);
  EXPECT_FALSE(said.First("b"));
  EXPECT_FALSE(said.First("d"));
  EXPECT_TRUE(said.First("a")) << "the oldest was forgotten";
  EXPECT_EQ(said.Size(), 3u);
  // a forgotten key is new again; forgetting an unknown one changes nothing
  said.Forget("d");
  said.Forget("nosuch");
  EXPECT_EQ(said.Size(), 2u);
  EXPECT_TRUE(said.First("d"));
  for (int i = 0; i < 1000; ++i) said.First("k" + std::to_string(i));
  EXPECT_EQ(said.Size(), 3u);
}

}  // namespace
}  // namespace nb::internal::app::bll
