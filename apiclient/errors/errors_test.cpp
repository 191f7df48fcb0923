/*
 * Checks which text an error record shows, and how call metadata is read and rebuilt.
 */
#include "apiclient/errors/errors.h"

#include <gtest/gtest.h>

#include "apiclient/metadata/metadata.h"

namespace nb::apiclient {
namespace {

TEST(PeerError, TextFollowsMessageThenCause) {
  EXPECT_EQ(errors::NewMsg("无法获取元数据").Error(), "无法获取元数据");
  EXPECT_EQ(errors::NewErrorMsg(nb::errors::New("cause"), "").Error(), "cause");
  EXPECT_EQ(errors::NewErrorMsg(nb::errors::New("cause"), "msg %d", 3).Error(), "msg 3");
}

TEST(Metadata, ReadsFirstValuesAndLowersKeys) {
  // Leaves incoming unset, which is an error, unlike a missing key, which reads as an empty
  // string.
  metadata::CallContext none;
  auto r = metadata::GetMetaData(none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Error(), "无法获取元数据");

  metadata::CallContext ctx;
  ctx.incoming = metadata::MD{{"authorization", "t1"}, {"authorization", "t2"}};
  auto md = metadata::GetMetaData(ctx);
  ASSERT_TRUE(md);
  EXPECT_EQ(md->Token, "t1");
  EXPECT_EQ(md->ProjectId, "");

  auto in = metadata::GetGrpcInContext(ctx, {{"X-Request-Project", "p1"}, {"Authorization", "t9"}});
  // Exactly two entries: the rebuilt context drops t1 and t2 instead of adding to them.
  ASSERT_EQ(in.incoming->size(), 2u);
  md = metadata::GetMetaData(in);
  ASSERT_TRUE(md);
  EXPECT_EQ(md->ProjectId, "p1");
  EXPECT_EQ(md->Token, "t9");
}

}  // namespace
}  // namespace nb::apiclient
