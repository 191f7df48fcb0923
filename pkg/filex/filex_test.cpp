#include "pkg/filex/filex.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace nb::pkg::filex {
namespace {

namespace fs = std::filesystem;

class FilexTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "filex_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    std::ofstream(root_ / "file") << "keep";
    fs::create_directory(root_ / "dir");
    fs::create_directory_symlink(root_ / "dir", root_ / "link_to_dir");
    fs::create_symlink(root_ / "nowhere", root_ / "dangling");
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(root_ / "locked", fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }
  std::string P(const std::string& rel) const { return (root_ / rel).string(); }
  fs::path root_;
};

TEST_F(FilexTest, IsDirAndFileIsExisted) {
  struct Case {
    std::string path;
    bool is_dir;
    bool existed;
  } cases[] = {
      {P("dir"), true, true},
      {P("file"), false, true},
      {P("missing"), false, false},
      {P("link_to_dir"), true, true},   // links are followed
      {P("dangling"), false, false},    // its target does not exist
      {P("file/below"), false, true},   // not a directory: a failure other than "does not exist"
      {P("missing/below"), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsDir(c.path), c.is_dir) << c.path;
    EXPECT_EQ(FileIsExisted(c.path), c.existed) << c.path;
  }
}

// A path inside a directory without search permission: its status cannot be
// read. Root reads everything, so the check then runs as an unprivileged user
// in a child process.
TEST_F(FilexTest, PathBehindADirectoryWithoutSearchPermission) {
  fs::create_directories(root_ / "locked" / "inner");
  fs::permissions(root_, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(root_ / "locked", fs::perms::owner_read | fs::perms::owner_write);
  const std::string inner = P("locked/inner");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    struct stat st {};
    if (::stat(inner.c_str(), &st) == 0) ::_exit(4);  // the permission check did not take effect
    const int code = (FileIsExisted(inner) ? 0 : 1) | (IsDir(inner) ? 2 : 0);
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: reported missing, 2: reported a directory, 3/4: set-up failed";
}

TEST_F(FilexTest, MakeDirCreatesEveryMissingParent) {
  const std::string deep = P("a/b/c");
  ASSERT_TRUE(MakeDir(deep).has_value());
  EXPECT_TRUE(IsDir(P("a")));
  EXPECT_TRUE(IsDir(P("a/b")));
  EXPECT_TRUE(IsDir(deep));
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0777 & ~mask);
  // Again: already there.
  EXPECT_TRUE(MakeDir(deep).has_value());
  EXPECT_TRUE(MakeDir(P("x//y/")).has_value());
  EXPECT_TRUE(IsDir(P("x/y")));
}

TEST_F(FilexTest, MakeDirLeavesAnExistingFile) {
  ASSERT_TRUE(MakeDir(P("file")).has_value());
  EXPECT_FALSE(IsDir(P("file")));
  std::ifstream in(P("file"));
  std::string text;
  in >> text;
  EXPECT_EQ(text, "keep");
}

TEST_F(FilexTest, MakeDirFailureIsReturned) {
  // The process file system refuses new directories, also to root.
  auto r = MakeDir("/proc/filex_test_dir/sub");
  ASSERT_FALSE(r.has_value());
  // named by the folder that failed, without the folders above it
  EXPECT_EQ(r.error().Error().rfind("mkdir filex_test_dir: ", 0), 0u) << r.error().Error();
  EXPECT_FALSE(MakeDir("").has_value());
}

}  // namespace
}  // namespace nb::pkg::filex
