// The executable's command line, signal loop and exit status, seen from outside.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/app/local_servers_for_test.h"
#include "tests/support/core_bin.h"
#include "tests/support/eventually.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A forked server process with the read end of its output pipe. WaitFor and Wait both drain the
// pipe through pump while they poll, so a talkative child cannot block on a full pipe. text only
// grows, so checks made after the exit see the whole output.
struct Child {
  pid_t pid = -1;
  int out = -1;  // stdout and stderr together
  std::string text;

  // A child that cannot change directory or exec ends with 127, which differs from the 0 and 1 the
  // tests expect.
  static Child Start(const std::vector<std::string>& args, const fs::path& cwd,
                     const std::vector<std::string>& env = {}) {
    int p[2];
    if (pipe(p) != 0) std::abort();
    Child c;
    const std::string bin = nb::tests::CoreBin();
    c.pid = fork();
    if (c.pid == 0) {
      dup2(p[1], 1);
      dup2(p[1], 2);
      close(p[0]);
      close(p[1]);
      // _exit skips the exit handlers and stdio buffers inherited from the test process, which
      // exit would run and flush a second time.
      if (chdir(cwd.c_str()) != 0) _exit(127);
      // putenv keeps the pointer itself; the strings in env outlive it here because execv follows
      // in the same call.
      for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(bin.c_str()));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(bin.c_str(), argv.data());
      _exit(127);
    }
    // While the parent held this write end, the pipe could not reach end of file after the child's
    // exit.
    close(p[1]);
    c.out = p[0];
    // Lets the read loop in pump stop with an error once the pipe is empty instead of hanging
    // after the last byte.
    fcntl(c.out, F_SETFL, O_NONBLOCK);
    return c;
  }

  // Waits at most ms for output, then takes all there is; 0 only looks. End of file and an empty
  // pipe both end the loop.
  void pump(int ms) {
    pollfd pfd{out, POLLIN, 0};
    if (poll(&pfd, 1, ms) > 0) {
      char buf[4096];
      ssize_t n;
      while ((n = read(out, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Reads output until it contains needle or the time runs out.
  bool WaitFor(const std::string& needle, int seconds) {
    // Searches everything collected so far, so a needle printed before this call counts too.
    return nb::tests::Eventually(
        [&] {
          pump(0);
          return text.find(needle) != std::string::npos;
        },
        std::chrono::seconds(seconds), std::chrono::milliseconds(50));
  }
  // Waits for the exit status (-1 on timeout, after which the child is killed).
  int Wait(int seconds) {
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child runs and its pid once it is reaped.
    bool ended = nb::tests::Eventually(
        [&] {
          pump(0);
          return waitpid(pid, &status, WNOHANG) == pid;
        },
        std::chrono::seconds(seconds), std::chrono::milliseconds(50));
    if (ended) {
      // Fetches what the child wrote between the last pump and its exit.
      pump(0);
      // The reaped number may be reused by the system, so the destructor must not signal it.
      pid = -1;
      // Death by a signal becomes 128 plus its number: an unhandled SIGTERM (15) gives 143, not
      // the 0 of an orderly stop.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    pid = -1;
    return -1;
  }
  // Ends a child that is still running when a failed ASSERT leaves the test early.
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
  }
};

// Gives each test its own directory, named by process id and test name, which its children use as
// working directory.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("nb-proc-" + std::to_string(getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "configs");
  }
  void TearDown() override { fs::remove_all(dir); }
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // child starts. A second call replaces the content.
  void WriteConfig(const fs::path& p, const std::string& server_name = "core-test", const std::string& extra = "") {
    std::ofstream(p) << nb::internal::app::testing::LocalServersYaml(dir.string(), server_name, extra);
  }
  fs::path dir;
};

TEST_F(ProcessTest, VersionAndHelp) {
  auto c = Child::Start({"--version"}, dir);
  EXPECT_EQ(c.Wait(20), 0);
  EXPECT_NE(c.text.find("v4.0.24"), std::string::npos) << c.text;
  auto h = Child::Start({"--help"}, dir);
  EXPECT_EQ(h.Wait(20), 0);
  EXPECT_NE(h.text.find("Nimbrel平台核心服务"), std::string::npos) << h.text;
  EXPECT_NE(h.text.find("配置文件(.json,.yaml,.toml)"), std::string::npos) << h.text;
}

TEST_F(ProcessTest, ConfigPathOptions) {
  // Without the option the default path is read; both spellings select the same file.
  struct Case {
    std::vector<std::string> args;
    std::string path;
  } cases[] = {{{}, "./configs/config.yaml"}, {{"-c", "missing.yaml"}, "missing.yaml"},
               {{"--conf", "missing.yaml"}, "missing.yaml"}};
  // No configuration is written here, so every start fails and the output must name the path that
  // was tried.
  for (const auto& tc : cases) {
    auto c = Child::Start(tc.args, dir);
    EXPECT_EQ(c.Wait(20), 1) << c.text;  // a failed start ends with status 1
    EXPECT_NE(c.text.find(tc.path), std::string::npos) << c.text;
  }
}

TEST_F(ProcessTest, HangupIsIgnoredTermStops) {
  WriteConfig(dir / "configs" / "config.yaml");
  auto c = Child::Start({}, dir);
  // The signals are held from before this line, so none is lost to start-up.
  ASSERT_TRUE(c.WaitFor("服务启动", 30)) << c.text;
  kill(c.pid, SIGHUP);
  ASSERT_TRUE(c.WaitFor("接收到信号[hangup]", 30)) << c.text;
  int status = 0;
  EXPECT_EQ(waitpid(c.pid, &status, WNOHANG), 0) << "still running after SIGHUP";
  auto t0 = Clock::now();
  kill(c.pid, SIGTERM);
  int code = c.Wait(30);
  auto took = Clock::now() - t0;
  EXPECT_EQ(code, 0) << c.text;
  EXPECT_NE(c.text.find("接收到信号[terminated]"), std::string::npos) << c.text;
  EXPECT_NE(c.text.find("服务退出"), std::string::npos) << c.text;
  // Polling can only lengthen the measured time; the bound sits a little under the full second.
  EXPECT_GE(took, std::chrono::milliseconds(900));  // the one-second pause before exit
}

TEST_F(ProcessTest, InterruptAndQuitStopToo) {
  WriteConfig(dir / "configs" / "config.yaml");
  for (int sig : {SIGINT, SIGQUIT}) {
    auto c = Child::Start({}, dir);
    ASSERT_TRUE(c.WaitFor("服务启动", 30)) << c.text;
    kill(c.pid, sig);
    EXPECT_EQ(c.Wait(30), 0) << c.text;
    EXPECT_NE(c.text.find(sig == SIGINT ? "接收到信号[interrupt]" : "接收到信号[quit]"), std::string::npos) << c.text;
  }
}

TEST_F(ProcessTest, ServesAndRegistersThenDeregistersOnStop) {
  // The process id keeps entries of other runs from being counted.
  WriteConfig(dir / "configs" / "config.yaml", "core-proc-" + std::to_string(getpid()));
  auto c = Child::Start({}, dir);
  ASSERT_TRUE(c.WaitFor("服务启动", 60)) << c.text;
  std::string etcd = nb::internal::app::testing::EnvOr("NB_ETCD_ENDPOINT", "127.0.0.1:1");
  std::string key = "/microservices/core-proc-" + std::to_string(getpid()) + "/";
  // The key's closing slash keeps core-proc-12 from matching core-proc-123. A failed lookup also
  // gives false, so the earlier sighting is what gives the final false its meaning.
  auto count = [&] {
    std::string cmd = "ETCDCTL_API=3 etcdctl --endpoints=" + etcd + " get --prefix --keys-only " + key + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (p && fgets(buf, sizeof buf, p)) out += buf;
    if (p) pclose(p);
    return out.find(key) != std::string::npos;
  };
  bool seen = nb::tests::Eventually(
      [&] {
        c.pump(0);
        return count();
      },
      std::chrono::seconds(30), std::chrono::milliseconds(500));
  EXPECT_TRUE(seen) << "instance entry missing while running\n" << c.text;
  kill(c.pid, SIGTERM);
  // The single lookup after this has no retry: the entry must be gone by the time the process has
  // ended.
  EXPECT_EQ(c.Wait(40), 0) << c.text;
  EXPECT_FALSE(count()) << "instance entry left after stop";
  EXPECT_NE(c.text.find("服务退出"), std::string::npos);
}

TEST_F(ProcessTest, FailedStartUpsEndWithStatusOne) {
  struct Case {
    const char* name;
    std::string server_name, extra, want;
  } cases[] = {
      {"empty server name", "", "", "服务名为空"},
      {"etcd unreachable", "core-test", "  Etcd: {Endpoints: [127.0.0.1:1], DialTimeout: 2}\n", ""},
      {"store unreachable", "core-test",
       "  RelDB: {DBType: postgres, Postgres: {Host: 127.0.0.1, Port: 1, User: x, DBName: x}}\n", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    WriteConfig(dir / "configs" / "config.yaml", tc.server_name, tc.extra);
    auto c = Child::Start({}, dir);
    EXPECT_EQ(c.Wait(60), 1) << c.text;
    if (!tc.want.empty()) {
      EXPECT_NE(c.text.find(tc.want), std::string::npos) << c.text;
    }
    // The exit message belongs to a stop by signal, so a failed start must not print it.
    EXPECT_EQ(c.text.find("服务退出"), std::string::npos) << c.text;
  }
}

}  // namespace
