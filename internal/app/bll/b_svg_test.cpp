// Where archive entries of the symbol library may land, and that a symbol
// is never written over anything already there.

#include "internal/app/bll/b_svg.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace nb::internal::app::bll {
namespace {

namespace fs = std::filesystem;

// Builds a category "cat" next to a folder "outside" that nothing may be written to. The process
// id in the name keeps parallel test processes apart.
class SvgFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::temp_directory_path() / ("nb-svg-" + std::to_string(::getpid()));
    fs::remove_all(base);
    fs::create_directories(base / "cat" / "sub");
    fs::create_directories(base / "outside");
    // A link inside the category that leads out of it.
    fs::create_directory_symlink(base / "outside", base / "cat" / "away");
  }
  void TearDown() override { fs::remove_all(base); }
  fs::path base;
};

TEST_F(SvgFiles, EntriesStayInsideTheirCategory) {
  const std::string cat = (base / "cat").string();
  struct Case {
    const char* entry;
    bool inside;
  };
  // "away/a.svg" looks harmless as text and is refused only because its folder resolves to
  // "outside".
  const Case cases[] = {
      {"a.svg", true},          {"sub/a.svg", true},    {"sub\\a.svg", true},   {"./a.svg", true},
      {"../a.svg", false},      {"sub/../../a.svg", false}, {"..\\a.svg", false}, {"/etc/a.svg", false},
      {"away/a.svg", false},    {"", false},
  };
  for (const auto& c : cases) {
    auto p = EntryPath(cat, c.entry);
    EXPECT_EQ(bool(p), c.inside) << c.entry << (p ? " -> " + *p : " refused: " + p.error().Error());
    // The slash belongs to the prefix: without it a sibling such as "cat2" would pass as inside.
    if (p) { EXPECT_EQ(p->rfind(cat + "/", 0), 0u) << *p; }
  }
}

TEST_F(SvgFiles, ANewFileNeverReplacesWhatIsThere) {
  // Its target does not exist, so a test that follows links would call the name free.
  const fs::path dangling = base / "cat" / "dangling.svg";
  fs::create_symlink(base / "outside" / "target.svg", dangling);
  for (const fs::path& taken : {base / "cat" / "sub", dangling}) {
    auto r = WriteNewFile(taken.string(), "<svg/>");
    ASSERT_FALSE(r) << taken;
    EXPECT_EQ(r.error().Error(), "文件创建失败,文件存在") << taken;
  }
  EXPECT_FALSE(fs::exists(base / "outside" / "target.svg")) << "written through a link";
  ASSERT_TRUE(WriteNewFile((base / "cat" / "new.svg").string(), "<svg new/>"));
  std::ifstream in(base / "cat" / "new.svg");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "<svg new/>");
  // The first text was read back above; a second write to the same name has to be refused.
  EXPECT_FALSE(WriteNewFile((base / "cat" / "new.svg").string(), "<svg again/>"));
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(base / "cat")) ++files;
  // The four are "sub", "away", "dangling.svg" and "new.svg".
  EXPECT_EQ(files, 4u) << "no temporary file is left behind";
}

}  // namespace
}  // namespace nb::internal::app::bll
