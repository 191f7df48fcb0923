// The recycle bin's name checks on every dialect: a blank name, a name
// another item of the user holds (in the catalog for the second form), and
// the item itself, another user and another catalog, which do not clash.
#include "internal/app/model/model/m_media_library.h"

#include "internal/app/model/model/role_store_for_test.h"
#include "service/reldb/typed.h"

namespace nb::internal::app::model {
namespace {

namespace reldb = service::reldb;
namespace entitys = service::entitys;

class RecycledNames : public testing::Store {};

TEST_P(RecycledNames, BlankOrTakenNamesAreRefused) {
  auto m = *MediaLibraryRecycled::New(db);
  // no item was ever recycled: every name is free
  ASSERT_TRUE(m->CheckName(ctx, project, "u1", "x9", "a.png")) << "a project without recycled items";

  reldb::Layout layout = reldb::LayoutOf<entitys::MediaLibraryRecycled>();
  layout.push_back(entitys::Col("name"));
  layout.push_back(entitys::Col("catalog"));
  reldb::Rows items{{{"id", json::Value("x1")}, {"user", json::Value("u1")}, {"name", json::Value("a.png")},
                     {"catalog", json::Value("img")}}};
  auto put = db->Insert(ctx, project, "mediaLibraryRecycled", items, layout);
  ASSERT_TRUE(put) << put.error().Error();

  struct {
    const char* name;
    errors::Result<void> got;
    std::int64_t code;  // 0: accepted
    const char* message;
  } cases[] = {
      {"blank", m->CheckName(ctx, project, "u1", "x2", " \t"), 120010002, ""},
      {"blank in a catalog", m->CheckNameInCatalog(ctx, project, "u1", "img", "x2", ""), 120010002, ""},
      {"taken", m->CheckName(ctx, project, "u1", "x2", "a.png"), 120010003, "名称[a.png]已被占用"},
      {"taken in the catalog", m->CheckNameInCatalog(ctx, project, "u1", "img", "x2", "a.png"), 120010003,
       "名称[a.png]已被占用"},
      {"the item itself", m->CheckName(ctx, project, "u1", "x1", "a.png"), 0, ""},
      {"another user's", m->CheckName(ctx, project, "u2", "x2", "a.png"), 0, ""},
      {"another catalog", m->CheckNameInCatalog(ctx, project, "u1", "doc", "x2", "a.png"), 0, ""},
      {"another name", m->CheckNameInCatalog(ctx, project, "u1", "img", "x2", "b.png"), 0, ""},
  };
  for (const auto& c : cases) {
    if (c.code == 0) {
      EXPECT_TRUE(c.got) << c.name << ": " << c.got.error().Error();
      continue;
    }
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_EQ(c.got.error().StatusCode, 400) << c.name;
    EXPECT_EQ(c.got.error().Code, c.code) << c.name;
    EXPECT_EQ(c.got.error().Message, c.message) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, RecycledNames,
                         ::testing::Values(service::reldb::kSqlite, service::reldb::kPostgres,
                                           service::reldb::kMySQL),
                         testing::DialectName);

}  // namespace
}  // namespace nb::internal::app::model
