// The bare Argon2id verify that bench/login_rate.sh compares logins with:
// THREADS threads verify one stored hash for SECONDS, through the same
// password work and library the core uses.
//
//   password_verify_rate THREADS SECONDS
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "pkg/utils/password.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s THREADS SECONDS\n", argv[0]);
    return 2;
  }
  const int threads = std::atoi(argv[1]);
  const double seconds = std::atof(argv[2]);
  if (threads <= 0 || seconds <= 0) return 2;
  namespace pu = nb::pkg::utils;
  pu::SetPasswordWork(std::make_shared<pu::PasswordWork>(threads, threads));
  auto hash = pu::HashPassword("bench-password");
  if (!hash) return 1;
  std::atomic<long> done{0}, wrong{0};
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; ++i)
    ts.emplace_back([&] {
      while (std::chrono::steady_clock::now() < end) {
        auto ok = pu::CheckPassword(*hash, "bench-password");
        ++(ok && *ok ? done : wrong);
      }
    });
  for (auto& t : ts) t.join();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("verifies %ld wrong %ld seconds %.2f rate %.2f\n", done.load(), wrong.load(), took, done / took);
  return wrong ? 1 : 0;
}
