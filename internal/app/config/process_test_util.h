#pragma once
// Helpers for tests of process-wide start-up state (the configuration is
// loaded once per process): each check runs in a fresh child process, and
// output written to a descriptor can be captured.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace nb::testutil {

// Runs body in a child process started afresh (the whole test is re-run up
// to this point there). body returns "" when every check held, else what failed.
#define NB_EXPECT_IN_CHILD(body)                                                       \
  do {                                                                                 \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                                    \
    EXPECT_EXIT(                                                                       \
        {                                                                              \
          std::string why_ = (body)();                                                 \
          std::fputs(why_.c_str(), stderr);                                            \
          std::fflush(nullptr);                                                        \
          std::_Exit(why_.empty() ? 0 : 2);                                            \
        },                                                                             \
        ::testing::ExitedWithCode(0), "");                                             \
  } while (0)

// What fn writes to the descriptor fd (1 or 2).
inline std::string Capture(int fd, const std::function<void()>& fn) {
  std::fflush(nullptr);
  char name[] = "/tmp/nb_capture_XXXXXX";
  int tmp = ::mkstemp(name);
  int saved = ::dup(fd);
  ::dup2(tmp, fd);
  fn();
  std::fflush(nullptr);
  ::dup2(saved, fd);
  ::close(saved);
  ::close(tmp);
  std::ifstream in(name);
  std::stringstream ss;
  ss << in.rdbuf();
  ::unlink(name);
  return ss.str();
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

// A folder named after the running test, shared by the test and its child processes.
class TestDir {
 public:
  TestDir() {
    path_ = std::filesystem::temp_directory_path() /
            ("nb_" + std::string(::testing::UnitTest::GetInstance()->current_test_suite()->name()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" + std::to_string(::getuid()));
    std::filesystem::create_directories(path_);
  }
  ~TestDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string Write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ / name) << text;
    return (path_ / name).string();
  }

 private:
  std::filesystem::path path_;
};

}  // namespace nb::testutil
