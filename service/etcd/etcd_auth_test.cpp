// Login against an etcd server with authentication enabled. The shared test
// server runs without authentication (switching it on would lock out every
// other test), so this test runs a private etcd of its own in a temporary
// folder and stops it again.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "service/etcd/etcd.h"
#include "service/etcd/lease_for_test.h"

extern char** environ;

namespace nb::service::etcd {
namespace {

using namespace std::chrono_literals;

// Binds to port 0 so that the kernel picks an unused port, reads the choice back, and closes the
// socket so that etcd can bind the port itself.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class EtcdAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place with the name it chose.
    char tmpl[] = "/tmp/nb-etcd-auth-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const int port = FreePort(), peer = FreePort();
    endpoint_ = "127.0.0.1:" + std::to_string(port);
    const std::string client_url = "http://" + endpoint_;
    const std::string peer_url = "http://127.0.0.1:" + std::to_string(peer);
    std::vector<std::string> args = {"etcd",
                                     "--name=auth",
                                     "--data-dir=" + dir_ + "/data",
                                     "--listen-client-urls=" + client_url,
                                     "--advertise-client-urls=" + client_url,
                                     "--listen-peer-urls=" + peer_url,
                                     "--initial-advertise-peer-urls=" + peer_url,
                                     "--initial-cluster=auth=" + peer_url};
    // The pointers refer to the strings in args, so args must not change or go away before the
    // spawn. The list ends with a null pointer, as exec-style calls require.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string log = dir_ + "/etcd.log";
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Must follow the open above: stderr is made a copy of stdout, which by then is the log file.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // Returns the error number directly instead of setting errno, hence the comparison of rc with
    // 0.
    int rc = ::posix_spawnp(&pid_, "etcd", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ASSERT_EQ(rc, 0) << "cannot start etcd (is it installed?)";

    // Wait for it, then create root with its role and switch authentication on.
    auto probe = NewConn({endpoint_}, 30, "", "");
    ASSERT_TRUE(probe.has_value()) << probe.error().Error();
    const std::string ctl = "ETCDCTL_API=3 etcdctl --endpoints=" + endpoint_ + " ";
    // The order matters: etcd refuses to enable authentication without a root user holding the
    // root role, and once it is enabled these commands, sent without credentials, would be
    // refused.
    for (const char* cmd : {"user add root:rootpw", "role add root", "user grant-role root root", "auth enable"}) {
      ASSERT_EQ(std::system((ctl + cmd + " >>" + dir_ + "/ctl.log 2>&1").c_str()), 0) << cmd;
    }
  }
  // Also runs when an assertion in SetUp failed, so pid_ and dir_ are checked first. Waiting for
  // the process before deleting the folder keeps etcd from writing into it during the removal.
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string dir_, endpoint_;
  pid_t pid_ = -1;
};

TEST_F(EtcdAuthTest, LoginSendsTokenAndBadCredentialsFail) {
  auto c = NewConn({endpoint_}, 10, "root", "rootpw");
  ASSERT_TRUE(c.has_value()) << c.error().Error();
  ASSERT_TRUE((*c)->Put("/auth/k", "v").has_value());
  auto got = (*c)->Get("/auth/k");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->value, "v");
  // A TTL of 5 s makes the keeper renew about every 5000 / 3 = 1666 ms, so the test need not wait
  // long for a renewal.
  auto lease = (*c)->Grant(5);
  ASSERT_TRUE(lease.has_value());
  auto keeper = (*c)->KeepAlive(*lease);
  ASSERT_TRUE(keeper.has_value());
  // A renewal gets through with the login token.
  EXPECT_TRUE(testing::Renewed(**c, *lease, 1));
  EXPECT_TRUE((*keeper)->Alive());

  auto wrong = NewConn({endpoint_}, 10, "root", "not-the-password");
  ASSERT_FALSE(wrong.has_value());
  // The operation name in the message shows that the login failed, not the dial.
  EXPECT_NE(wrong.error().Error().find("authenticate"), std::string::npos) << wrong.error().Error();

  // Without credentials the dial succeeds but the server refuses the requests.
  auto anon = NewConn({endpoint_}, 10, "", "");
  // An empty user name makes Connect skip the login, so no token goes out with the requests and
  // the refusal first shows on the read.
  ASSERT_TRUE(anon.has_value());
  EXPECT_FALSE((*anon)->Get("/auth/k").has_value());
}

}  // namespace
}  // namespace nb::service::etcd
