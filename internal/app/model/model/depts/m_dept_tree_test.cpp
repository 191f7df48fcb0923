// The tree walks beside the department walk: the catalog tree beside the department tree, and
// the rows of a department-type table through its parent-link property.
#include "internal/app/model/model/depts/m_dept_walk.h"

#include "internal/app/model/model/role_store_for_test.h"
#include "service/entitys/catalog.h"

namespace nb::internal::app::model {
namespace {

namespace entitys = service::entitys;
namespace reldb = service::reldb;
using V = std::vector<std::string>;

// Builds the least a definition needs for the link lookup: an id and a schema holding only
// "properties". Text that does not parse fails the test and leaves the schema unset.
entitys::TableSchema Def(const std::string& id, const std::string& properties) {
  entitys::TableSchema def;
  def.ID = id;
  auto p = json::Parse(properties);
  EXPECT_TRUE(p) << properties;
  if (p) def.Schema = json::Value(json::Map{{"properties", *p}});
  return def;
}

TEST(DeptTableLinkKey, TheRelationToTheTableItself) {
  // A property counts only if it is an object or array whose relation names "T", the definition's
  // own id. The numeric relateTo 5 is no text, so relate.id decides; an id of 7, a property that
  // is no map and a properties list all give "".
  struct Case {
    const char* properties;
    const char* key;
  } cases[] = {
      {R"({"up":{"type":"object","relateTo":"T"}})", "up"},
      {R"({"up":{"type":"array","relate":{"id":"T"}}})", "up"},
      {R"({"up":{"type":"array","relateTo":"Other","relate":{"id":"T"}}})", ""},  // a text relateTo decides
      {R"({"up":{"type":"array","relateTo":5,"relate":{"id":"T"}}})", "up"},
      {R"({"up":{"type":"string","relateTo":"T"}})", ""},
      {R"({"up":{"type":"object","relate":{"id":7}}})", ""},
      {R"({"up":"T"})", ""},
      {R"([])", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DeptTableLinkKey(Def("T", c.properties)), c.key) << c.properties;
  // A definition without any schema has no link either.
  entitys::TableSchema bare;
  bare.ID = "T";
  EXPECT_EQ(DeptTableLinkKey(bare), "");
}

// Adds nothing to the store fixture; it gives these tests a suite of their own to instantiate per
// dialect.
class DeptWalkLogicTest : public testing::Store {};

TEST_P(DeptWalkLogicTest, CatalogAndDepartmentTreesOnly) {
  // Three folders in one chain: c1 over c2 over c3.
  std::vector<entitys::Catalog> folders(3);
  folders[0].ID = "c1";
  folders[1].ID = "c2";
  folders[1].Parent = "c1";
  folders[2].ID = "c3";
  folders[2].Parent = "c2";
  for (auto& f : folders) f.Name = f.ID;
  ASSERT_TRUE(reldb::InsertAs(*db, ctx, project, folders));
  Visited v({"c1"});
  ASSERT_TRUE(RecursionFindTreeOps(ctx, v, "c1", *db, "parent", project, "catalog"));
  EXPECT_EQ(v.List(), (V{"c1", "c2", "c3"}));
  // Neither call reads anything: "role" is not a walked table and "owner" is not the link key. c2
  // lies below c1 in "catalog", so a walk would have added it.
  Visited other({"c1"});
  ASSERT_TRUE(RecursionFindTreeOps(ctx, other, "c1", *db, "parent", project, "role"));
  ASSERT_TRUE(RecursionFindTreeOps(ctx, other, "c1", *db, "owner", project, "catalog"));
  EXPECT_EQ(other.List(), V{"c1"});
}

TEST_P(DeptWalkLogicTest, RowsOfADepartmentTypeTable) {
  // The link is a plain column here; only the definition below declares it as a relation.
  reldb::Layout layout{entitys::Col("id").Primary(), entitys::Col("up")};
  reldb::Rows rows;
  for (auto [id, up] : std::initializer_list<std::pair<const char*, const char*>>{
           {"r1", ""}, {"r2", "r1"}, {"r3", "r2"}, {"r4", "r1"}, {"x", "y"}, {"y", "x"}})
    rows.push_back({{"id", json::Value(id)}, {"up", json::Value(up)}});
  ASSERT_TRUE(db->Insert(ctx, project, "T", rows, layout));
  auto def = Def("T", R"({"up":{"type":"object","relateTo":"T"},"name":{"type":"string"}})");
  // Starts are walked one after the other. For {"r2", "r1"}, r2 adds r3; then r1 finds r2 already
  // met and adds only r4. From "x" the cycle ends after "y".
  struct Case {
    V given, want;
  } cases[] = {
      {{"r1"}, {"r1", "r2", "r3", "r4"}},
      {{"r2", "r1"}, {"r2", "r1", "r3", "r4"}},
      {{"x"}, {"x", "y"}},
      {{"none"}, {"none"}},
  };
  for (const auto& c : cases) {
    auto got = RecursionFindAssetByDeptTable(ctx, project, *db, c.given, def);
    ASSERT_TRUE(got) << got.error().Error();
    EXPECT_EQ(*got, c.want) << ::testing::PrintToString(c.given);
  }
  // Without a parent link only the given rows.
  auto flat = RecursionFindAssetByDeptTable(ctx, project, *db, {"r1"}, Def("T", R"({"name":{"type":"string"}})"));
  ASSERT_TRUE(flat);
  EXPECT_EQ(*flat, V{"r1"});
}

INSTANTIATE_TEST_SUITE_P(Dialects, DeptWalkLogicTest,
                         ::testing::Values(service::reldb::kSqlite, service::reldb::kPostgres,
                                           service::reldb::kMySQL),
                         testing::DialectName);

}  // namespace
}  // namespace nb::internal::app::model
