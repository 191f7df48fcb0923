/*
 * Hashes and checks passwords with Argon2id, and bounds how many hashes run at once. Start puts a
 * job in the queue or refuses it as busy, a thread in Loop runs its fn and then its then, and Run
 * wraps this into a blocking call. HashPassword and CheckPassword use Run, while CheckPasswordThen
 * uses Start and answers by callback. All of them share the one PasswordWork that Passwords()
 * creates on first use. Stored texts without the Argon2id prefix are compared directly and need no
 * job.
 */
#include "pkg/utils/password.h"

#include <sodium.h>

#include <algorithm>
#include <string>
#include <utility>

#include "pkg/utils/hash_memory.h"
#include "service/threads/threads.h"

namespace nb::pkg::utils {

namespace {

constexpr std::string_view kArgon2idPrefix = "$argon2id$";

bool Ready() {
  // A static local is initialized once even with several threads calling. sodium_init returns 1 if
  // it was already done, so only negative values are failures.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// Digests of both texts, so the comparison takes the same time whatever
// their lengths and contents.
bool SameText(std::string_view a, std::string_view b) {
  unsigned char da[crypto_generichash_BYTES], db[crypto_generichash_BYTES];
  crypto_generichash(da, sizeof da, reinterpret_cast<const unsigned char*>(a.data()), a.size(), nullptr, 0);
  crypto_generichash(db, sizeof db, reinterpret_cast<const unsigned char*>(b.data()), b.size(), nullptr, 0);
  return sodium_memcmp(da, db, sizeof da) == 0;
}

std::mutex work_mu;
// Never destroyed: a process that ends (or a child forked from it that
// exits) must not wait for threads the work no longer has.
std::shared_ptr<PasswordWork>& Held() {
  static auto* held = new std::shared_ptr<PasswordWork>();
  return *held;
}

}  // namespace

const errors::ResponseError ErrPasswordBusy =
    errors::NewResponse(503, kCodePasswordBusy, errors::EmptyData(), "%s", "密码校验繁忙,请稍后再试");

// fn is the costly part and counts as running; then reports the end and runs on the same thread
// after the place was given free.
struct PasswordWork::Job {
  std::function<void()> fn;
  std::function<void()> then;
};

PasswordWork::PasswordWork(std::size_t concurrent, std::size_t queue, std::chrono::milliseconds keep)
    : queue_(queue), keep_(keep) {
  if (concurrent == 0) concurrent = service::threads::UsableCPUs();
  threads_.reserve(concurrent);
  for (std::size_t i = 0; i < concurrent; ++i) threads_.emplace_back([this] { Loop(); });
}

// Jobs already accepted are still run, because Loop leaves only when the queue is empty. Must not
// run on one of its own threads, which would have to join itself.
PasswordWork::~PasswordWork() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

errors::Result<void> PasswordWork::Start(std::function<void()> fn, std::function<void()> then) {
  auto job = std::make_shared<Job>(Job{std::move(fn), std::move(then)});
  {
    std::lock_guard lk(mu_);
    // a job waits only behind busy threads, and only while the queue has room
    if (stop_ || running_ + waiting_.size() >= threads_.size() + queue_) return errors::Err(ErrPasswordBusy);
    waiting_.push_back(std::move(job));
  }
  wake_.notify_one();
  return {};
}

// Blocks until the job has ended, so fn may refer to the caller's locals. Calling it from within a
// job can wait forever if no other thread is free to take the new one.
errors::Result<void> PasswordWork::Run(std::function<void()> fn) {
  std::mutex mu;
  std::condition_variable ended;
  bool done = false;
  // Notifying under the lock keeps the waiter from returning, and destroying mu and ended, before
  // notify_all is finished. A refused Start returns here, with nothing to wait for.
  NB_TRY(Start(std::move(fn), [&] {
    std::lock_guard lk(mu);
    done = true;
    ended.notify_all();
  }));
  std::unique_lock lk(mu);
  ended.wait(lk, [&] { return done; });
  return {};
}

// Holds mu_ except while running a job or giving memory back. Nothing here catches exceptions, so
// one thrown by fn or then would end the process.
void PasswordWork::Loop() {
  KeepHashMemory();
  auto ready = [&] { return stop_ || !waiting_.empty(); };
  std::unique_lock lk(mu_);
  for (;;) {
    // a burst keeps each thread's hash memory; a thread idle for a while gives it back
    if (!wake_.wait_for(lk, keep_, ready)) {
      // Unmapping happens outside the lock so that it holds up no Start. A job that arrives
      // meanwhile is not missed, since the wait below tests the condition first.
      lk.unlock();
      ReleaseHashMemory();
      lk.lock();
      wake_.wait(lk, ready);
    }
    if (waiting_.empty()) break;  // stopping, nothing left
    auto job = std::move(waiting_.front());
    waiting_.pop_front();
    ++running_;
    lk.unlock();
    job->fn();
    // The job's place is free before its caller hears of its end: a caller
    // that answers at once and is sent the next job meets no full work.
    lk.lock();
    --running_;
    lk.unlock();
    // Called without mu_, so the callback may itself start the next job.
    job->then();
    // Frees the job, and whatever its functions captured, before the lock is taken again.
    job.reset();
    lk.lock();
  }
  lk.unlock();
  ReleaseHashMemory();
}

std::size_t PasswordWork::running() {
  std::lock_guard lk(mu_);
  return running_;
}

std::size_t PasswordWork::waiting() {
  std::lock_guard lk(mu_);
  return waiting_.size();
}

// Returns a shared owner, so a caller's work stays alive even if SetPasswordWork replaces it in
// the meantime.
std::shared_ptr<PasswordWork> Passwords() {
  std::lock_guard lk(work_mu);
  auto& work = Held();
  if (!work) {
    const std::size_t cores = service::threads::UsableCPUs();
    work = std::make_shared<PasswordWork>(cores, cores);
  }
  return work;
}

// old is declared outside the locked block so that a last reference is dropped after work_mu is
// free: the destructor joins threads, and their jobs may call Passwords(). Passing null makes the
// next Passwords() create a default one.
void SetPasswordWork(std::shared_ptr<PasswordWork> w) {
  std::shared_ptr<PasswordWork> old;
  {
    std::lock_guard lk(work_mu);
    old = std::exchange(Held(), std::move(w));
  }
}

errors::Result<std::string> HashPassword(std::string_view password) {
  if (!Ready()) return errors::Err(errors::New("密码模块初始化失败"));
  char out[crypto_pwhash_STRBYTES];
  int rc = -1;
  // Two failures are kept apart: a full queue returns the busy error from here, a failed hash is
  // seen in rc.
  NB_TRY(Passwords()->Run([&] {
    rc = crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                           crypto_pwhash_MEMLIMIT_INTERACTIVE);
  }));
  if (rc != 0) return errors::Err(errors::New("密码加密失败"));
  return std::string(out);
}

bool IsPasswordHash(std::string_view stored) {
  // The size must stay below the library's buffer size, which includes the terminating zero.
  return stored.size() < crypto_pwhash_STRBYTES && stored.substr(0, kArgon2idPrefix.size()) == kArgon2idPrefix;
}

errors::Result<bool> CheckPassword(std::string_view stored, std::string_view password) {
  // Empty input never matches, not even empty against empty. An uninitialized library also counts
  // as a mismatch, whereas HashPassword reports it.
  if (password.empty() || stored.empty() || !Ready()) return false;
  if (!IsPasswordHash(stored)) return SameText(stored, password);
  std::string text(stored);  // the library wants a terminated text
  bool ok = false;
  NB_TRY(Passwords()->Run([&] { ok = crypto_pwhash_str_verify(text.c_str(), password.data(), password.size()) == 0; }));
  return ok;
}

// Calls done exactly once: on the calling thread for the quick answers and when the work is full,
// otherwise on a hashing thread. done should therefore be short and must not assume a thread.
void CheckPasswordThen(std::string_view stored, std::string_view password,
                       std::function<void(errors::Result<bool>)> done) {
  if (password.empty() || stored.empty() || !Ready()) return done(false);
  if (!IsPasswordHash(stored)) return done(SameText(stored, password));
  struct Check {
    std::string text, password;
    bool ok = false;
    std::function<void(errors::Result<bool>)> done;
  };
  // Copies both texts, because the views may be gone by the time the job runs.
  auto check = std::make_shared<Check>(Check{std::string(stored), std::string(password), false, std::move(done)});
  auto started = Passwords()->Start(
      [check] {
        check->ok = crypto_pwhash_str_verify(check->text.c_str(), check->password.data(), check->password.size()) == 0;
      },
      [check] { check->done(check->ok); });
  // done was moved into check, not into the job, so it is still available after a refusal.
  if (!started) check->done(errors::Err(started.error()));
}

// Folds errors into false: a busy refusal looks the same as a wrong password. Use CheckPassword
// where the difference matters.
bool VerifyPassword(std::string_view stored, std::string_view password) {
  auto r = CheckPassword(stored, password);
  return r && *r;
}

bool PasswordNeedsRehash(std::string_view stored) {
  if (!IsPasswordHash(stored) || !Ready()) return true;
  std::string text(stored);
  // Nonzero covers both outdated limits and a text the library cannot read, so either leads to a
  // new hash.
  return crypto_pwhash_str_needs_rehash(text.c_str(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0;
}

}  // namespace nb::pkg::utils
