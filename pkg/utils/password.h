#pragma once
// The one place passwords and generated secrets are hashed and checked:
// Argon2id hashes in libsodium's text form (interactive limits). A stored
// value that is no such hash (data from an older store) is compared in
// constant time, and the caller rehashes it after a successful check.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "errors/errors.h"

namespace nb::pkg::utils {

// Each hash and each verify takes 64 MiB of working memory and a core for
// tens of milliseconds: a burst of logins with wrong passwords would take the
// process's memory and every request worker. So they run on threads of
// their own, a bounded number at once, and a bounded number wait for them;
// one past both is refused at once (503).
inline constexpr std::int64_t kCodePasswordBusy = 100030005;
extern const errors::ResponseError ErrPasswordBusy;

class PasswordWork {
 public:
  // concurrent: jobs at once (0: one per core); queue: jobs waiting beyond
  // them; keep: how long an idle thread keeps its hash memory for the next.
  PasswordWork(std::size_t concurrent, std::size_t queue,
               std::chrono::milliseconds keep = std::chrono::seconds(1));
  ~PasswordWork();
  PasswordWork(const PasswordWork&) = delete;
  PasswordWork& operator=(const PasswordWork&) = delete;

  // Runs job on one of the work's threads and waits for its end; refused
  // with ErrPasswordBusy, without running, when every thread is busy and
  // the queue is full.
  errors::Result<void> Run(std::function<void()> job);
  // Run without waiting: job, then then, run on one of the work's threads,
  // so the caller's thread is free meanwhile. Refused as Run is, and then
  // neither runs. Jobs taken are run even when the work stops.
  errors::Result<void> Start(std::function<void()> job, std::function<void()> then);

  std::size_t concurrent() const { return threads_.size(); }
  std::size_t queue() const { return queue_; }
  // Jobs running and waiting now.
  std::size_t running();
  std::size_t waiting();

 private:
  struct Job;
  void Loop();

  const std::size_t queue_;
  const std::chrono::milliseconds keep_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> waiting_;
  std::size_t running_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// The work every hash and verify of this module goes through. Configured
// once at start-up, before requests are served; until then one thread per
// core and as many waiting.
std::shared_ptr<PasswordWork> Passwords();
void SetPasswordWork(std::shared_ptr<PasswordWork> work);

// The Argon2id hash text of password ("$argon2id$..."), made on the
// password work; fails when the library cannot allocate its working memory,
// or with ErrPasswordBusy.
errors::Result<std::string> HashPassword(std::string_view password);

// True when stored is a hash text of this module (any Argon2id limits).
bool IsPasswordHash(std::string_view stored);

// True when password is the one stored: verified against the hash, or, for a
// stored value that is no hash, equal to it (constant time). An empty
// password never matches, and a hash text given as the password matches
// only the password it was made from, never itself. A hash is verified on
// the password work (ErrPasswordBusy when it is full).
errors::Result<bool> CheckPassword(std::string_view stored, std::string_view password);
// CheckPassword without waiting for the verify: done gets its result, on a
// thread of the password work, or on this thread when no verify is needed
// or the work refused it.
void CheckPasswordThen(std::string_view stored, std::string_view password,
                       std::function<void(errors::Result<bool>)> done);

// CheckPassword where a refusal of the work counts as no match (checks of
// what was stored; a request answers the refusal through CheckPassword).
bool VerifyPassword(std::string_view stored, std::string_view password);

// True when stored should be replaced by a fresh hash after a successful
// check: it is no hash, or one made with other limits.
bool PasswordNeedsRehash(std::string_view stored);

}  // namespace nb::pkg::utils
