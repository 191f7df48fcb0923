// The row request built from HTTP: the table segment decoded once more, the
// archive redirect's location, and the query text kept beside the query.
#include <gtest/gtest.h>

#include "internal/app/api/a_table_data.h"
#include "internal/app/model/entity/input_param.h"

namespace nb::internal::app::api {
namespace {

// Runs request helpers on fixed inputs and compares their results, with no server, token or
// database involved. Where a test loops over a table of cases, the failing input is printed beside
// the mismatch. The expected strings are exact, so a change in escaping, in the reading of a
// switch or in path dispatch shows up here.
TEST(RowRequest, TableSegmentIsDecodedOnceMore) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"pumps", "pumps"}, {"a+b", "a b"}, {"%2541", "%41"}, {"%41", "A"}, {"%e6%b3%b5", "泵"},
      {"bad%zz", nullptr}, {"cut%4", nullptr}, {"end%", nullptr},
  };
  // The segment gets one decoding pass: "%2541" becomes "%41" and does not go on to "A". A broken
  // escape such as "cut%4" refuses the whole name.
  for (const auto& c : cases) {
    auto got = DecodeTableSegment(c.in);
    if (!c.out) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Error().rfind("url解码工作表表名失败:", 0), 0u) << got.error().Error();
      continue;
    }
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.out);
  }
}

TEST(RowRequest, ArchiveLocationCarriesNoHeaderBreaks) {
  EXPECT_EQ(ArchiveLocation("pumps", "q"), "/rest/core/t/pumps/d?archive=true&query=q");
  EXPECT_EQ(ArchiveLocation("pumps", ""), "/rest/core/t/pumps/d?archive=true&query=");
  EXPECT_EQ(ArchiveLocation("a b/\r\n", R"({"x":1})"),
            "/rest/core/t/a%20b%2F%0D%0A/d?archive=true&query=%7B%22x%22%3A1%7D");
}

TEST(RowRequest, SwitchesAndQueryText) {
  entity::InputParam in;
  in.TableId = "pumps";
  // Near misses of "true", such as another case or a leading space, leave the plain table in use.
  for (const char* a : {"True", "1", "TRUE", " true", ""}) {
    in.Archive = a;
    EXPECT_EQ(in.RowTable(), "pumps") << a;
  }
  in.Archive = "true";
  EXPECT_EQ(in.RowTable(), "pumps_@archive");
  service::reldb::QueryOption q;
  q.Filter["kind"] = json::Value("b");
  q.Limit = 5;
  in.SetQuery(q);
  EXPECT_NE(in.QueryString.find(R"("filter":{"kind":"b"})"), std::string::npos) << in.QueryString;
  EXPECT_EQ(in.Query.Limit, 5);
}

TEST(RowRequest, PatchPathsGoToTheirOperation) {
  // The word counts even behind another segment, as in "/x/change/r1", but "/changes" is an
  // ordinary update.
  const std::pair<const char*, PatchRoute> cases[] = {
      {"/r1", PatchRoute::Update},
      {"/germany", PatchRoute::UpdateMany},  // "many" anywhere wins
      {"/many", PatchRoute::UpdateMany},
      {"/change/r1", PatchRoute::Change},
      {"/change/many", PatchRoute::UpdateMany},
      {"/changes", PatchRoute::Update},
      {"/x/change/r1", PatchRoute::Change},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(PatchRouteOf(path), want) << path;
}

}  // namespace
}  // namespace nb::internal::app::api
