#include "pkg/utils/password.h"

#include <gtest/gtest.h>

#include <sodium.h>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "pkg/utils/hash_memory.h"
#include "tests/support/eventually.h"

namespace nb::pkg::utils {
namespace {

TEST(Password, HashVerifiesOnlyItsOwnPassword) {
  auto h = HashPassword("abcd1234");
  ASSERT_TRUE(h) << h.error().Error();
  EXPECT_EQ(h->rfind("$argon2id$", 0), 0u) << *h;
  EXPECT_TRUE(IsPasswordHash(*h));
  EXPECT_TRUE(VerifyPassword(*h, "abcd1234"));
  EXPECT_FALSE(VerifyPassword(*h, "abcd12345"));
  EXPECT_FALSE(VerifyPassword(*h, ""));
  // The stored hash itself is no password.
  EXPECT_FALSE(VerifyPassword(*h, *h));
  EXPECT_FALSE(PasswordNeedsRehash(*h));
  // Two hashes of one password differ (own salt each).
  auto again = HashPassword("abcd1234");
  ASSERT_TRUE(again);
  EXPECT_NE(*h, *again);
}

TEST(Password, StoredValuesThatAreNoHash) {
  // Data from an older store: compared as it stands, then due for a rehash.
  EXPECT_TRUE(VerifyPassword("plain-old", "plain-old"));
  EXPECT_FALSE(VerifyPassword("plain-old", "plain-ol"));
  EXPECT_FALSE(VerifyPassword("plain-old", "plain-old "));
  EXPECT_FALSE(VerifyPassword("", ""));
  EXPECT_TRUE(PasswordNeedsRehash("plain-old"));
  EXPECT_FALSE(IsPasswordHash("plain-old"));
  // A mangled hash text matches nothing, not even itself.
  EXPECT_FALSE(VerifyPassword("$argon2id$v=19$broken", "$argon2id$v=19$broken"));
}

TEST(Password, HashOfOtherLimitsIsDueForRehash) {
  ASSERT_GE(sodium_init(), 0);
  char out[crypto_pwhash_STRBYTES];
  ASSERT_EQ(crypto_pwhash_str(out, "pw", 2, crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN), 0);
  EXPECT_TRUE(VerifyPassword(out, "pw"));
  EXPECT_TRUE(PasswordNeedsRehash(out));
}

// Hashes and verifies run on the password work: at most its bound at once,
// a bounded number waiting, and one past both refused at once with 503.
TEST(PasswordWork, RunsItsBoundAtOnceQueuesFewAndRefusesTheRest) {
  const auto hash = HashPassword("abcd1234");
  ASSERT_TRUE(hash) << hash.error().Error();
  auto work = std::make_shared<PasswordWork>(2, 1);
  SetPasswordWork(work);
  std::latch release(1);
  std::atomic<int> inside{0}, peak{0};
  auto hold = [&] {
    const int now = ++inside;
    for (int p = peak; now > p && !peak.compare_exchange_weak(p, now);) {
    }
    release.wait();
    --inside;
  };
  std::vector<std::thread> held;
  std::vector<errors::Result<void>> heldRuns(2);
  for (int i = 0; i < 2; ++i) held.emplace_back([&, i] { heldRuns[i] = work->Run(hold); });
  ASSERT_TRUE(nb::tests::Eventually([&] { return work->running() == 2; }));
  // the third waits for a thread
  errors::Result<bool> queued;
  std::thread third([&] { queued = CheckPassword(*hash, "abcd1234"); });
  ASSERT_TRUE(nb::tests::Eventually([&] { return work->waiting() == 1; }));
  // the fourth, a verify or a hash, is refused at once
  auto refused = CheckPassword(*hash, "abcd1234");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().StatusCode, 503);
  EXPECT_EQ(refused.error().Code, kCodePasswordBusy);
  auto refusedHash = HashPassword("other");
  ASSERT_FALSE(refusedHash);
  EXPECT_EQ(refusedHash.error().Code, kCodePasswordBusy);
  // a refusal is no wrong password where only a match counts
  EXPECT_FALSE(VerifyPassword(*hash, "abcd1234"));
  // a stored value that is no hash costs no work: compared at once
  auto plain = CheckPassword("plain", "plain");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(*plain);
  EXPECT_EQ(work->running(), 2u);
  EXPECT_EQ(work->waiting(), 1u);

  release.count_down();
  for (auto& t : held) t.join();
  third.join();
  for (const auto& r : heldRuns) EXPECT_TRUE(r);
  ASSERT_TRUE(queued) << queued.error().Error();
  EXPECT_TRUE(*queued);
  EXPECT_EQ(peak.load(), 2);
  // with room again, verifies run
  auto after = CheckPassword(*hash, "wrong");
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
  SetPasswordWork(nullptr);
}

// Many verifies at once through a work of three threads and a long queue:
// never more than three run together, and each gets its own answer.
TEST(PasswordWork, ManyVerifiesNeverExceedTheBound) {
  auto work = std::make_shared<PasswordWork>(3, 64);
  std::atomic<int> inside{0}, peak{0}, runs{0};
  std::vector<std::thread> callers;
  std::vector<errors::Result<void>> results(24);
  for (int i = 0; i < 24; ++i) {
    callers.emplace_back([&, i] {
      results[i] = work->Run([&] {
        const int now = ++inside;
        for (int p = peak; now > p && !peak.compare_exchange_weak(p, now);) {
        }
        // a verify's own work, with its 64 MiB
        char out[crypto_pwhash_STRBYTES];
        EXPECT_EQ(crypto_pwhash_str(out, "pw", 2, crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                    crypto_pwhash_MEMLIMIT_INTERACTIVE), 0);
        ++runs;
        --inside;
      });
    });
  }
  for (auto& t : callers) t.join();
  for (const auto& r : results) EXPECT_TRUE(r);
  EXPECT_EQ(runs.load(), 24);
  EXPECT_LE(peak.load(), 3);
  EXPECT_GE(peak.load(), 1);
}

// A verify that does not wait: the caller's thread goes on while the work
// verifies; its answer comes on a thread of the work, a refusal (or a value
// that needs no verify) at once on the caller's.
TEST(PasswordWork, ACheckThatDoesNotWaitAnswersOnTheWork) {
  const auto hash = HashPassword("abcd1234");
  ASSERT_TRUE(hash) << hash.error().Error();
  auto work = std::make_shared<PasswordWork>(1, 0);
  SetPasswordWork(work);
  std::latch release(1), held(1);
  ASSERT_TRUE(work->Start([&] { held.count_down(); release.wait(); }, [] {}));
  held.wait();
  // every thread busy, no queue: refused, answered here
  const auto caller = std::this_thread::get_id();
  std::optional<errors::Result<bool>> refused;
  std::thread::id refusedOn;
  CheckPasswordThen(*hash, "abcd1234", [&](errors::Result<bool> r) {
    refused = std::move(r);
    refusedOn = std::this_thread::get_id();
  });
  ASSERT_TRUE(refused.has_value());
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().Code, kCodePasswordBusy);
  EXPECT_EQ(refusedOn, caller);
  // no hash stored: compared here
  std::optional<errors::Result<bool>> plain;
  CheckPasswordThen("plain", "plain", [&](errors::Result<bool> r) { plain = std::move(r); });
  ASSERT_TRUE(plain.has_value() && *plain);
  EXPECT_TRUE(**plain);
  release.count_down();
  ASSERT_TRUE(nb::tests::Eventually([&] { return work->running() == 0; }));
  // a job's place is free before its caller hears of its end: a caller that
  // starts the next one at once is not refused
  std::promise<errors::Result<void>> next;
  ASSERT_TRUE(work->Start([] {}, [&] { next.set_value(work->Start([] {}, [] {})); }));
  auto followed = next.get_future().get();
  EXPECT_TRUE(followed) << followed.error().Error();
  ASSERT_TRUE(nb::tests::Eventually([&] { return work->running() == 0 && work->waiting() == 0; }));

  struct Answer {
    std::mutex mu;
    std::vector<std::pair<bool, std::thread::id>> got;
  } answers;
  for (const char* pw : {"abcd1234", "wrong"}) {
    // one thread, no queue: the second starts once the first has ended
    ASSERT_TRUE(nb::tests::Eventually([&] { return work->running() == 0 && work->waiting() == 0; }));
    CheckPasswordThen(*hash, pw, [&](errors::Result<bool> r) {
      ASSERT_TRUE(r) << r.error().Error();
      std::lock_guard lk(answers.mu);
      answers.got.emplace_back(*r, std::this_thread::get_id());
    });
  }
  ASSERT_TRUE(nb::tests::Eventually([&] {
    std::lock_guard lk(answers.mu);
    return answers.got.size() == 2;
  }));
  std::lock_guard lk(answers.mu);
  EXPECT_TRUE(answers.got[0].first);
  EXPECT_FALSE(answers.got[1].first);
  for (const auto& [ok, on] : answers.got) EXPECT_NE(on, caller);
  SetPasswordWork(nullptr);
}

// A thread of the work maps its hash memory once for a run of hashes (a map
// and unmap per hash held up the whole process under a burst of logins),
// hashes stay right in reused memory, and an idle thread gives it back.
TEST(PasswordWork, AThreadKeepsItsHashMemoryThroughABurstAndGivesItBackWhenIdle) {
  auto work = std::make_shared<PasswordWork>(1, 8, std::chrono::milliseconds(200));
  SetPasswordWork(work);
  const std::size_t maps_before = HashMemoryMaps();
  std::vector<std::string> hashes;
  for (int i = 0; i < 3; ++i) {
    auto h = HashPassword("pw" + std::to_string(i));
    ASSERT_TRUE(h);
    hashes.push_back(*h);
  }
  auto verifies = [](const std::string& hash, const std::string& password) {
    auto r = CheckPassword(hash, password);
    return r && *r;
  };
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(verifies(hashes[i], "pw" + std::to_string(i)));
    EXPECT_FALSE(verifies(hashes[i], "pw" + std::to_string(i + 1)));
  }
  EXPECT_EQ(HashMemoryMaps() - maps_before, 1u);
  EXPECT_GE(HashMemoryKept(), std::size_t{crypto_pwhash_MEMLIMIT_INTERACTIVE});
  EXPECT_TRUE(nb::tests::Eventually([] { return HashMemoryKept() == 0; }, std::chrono::seconds(10)));
  // the next hash maps again, and its memory is given back as well
  ASSERT_TRUE(HashPassword("again"));
  EXPECT_EQ(HashMemoryMaps() - maps_before, 2u);
  // a work that ends gives back what its threads keep
  SetPasswordWork(nullptr);
  work.reset();
  EXPECT_EQ(HashMemoryKept(), 0u);
}

// A thread that did not mark itself maps and unmaps as the library asks.
TEST(HashMemory, UnmarkedThreadsKeepNothing) {
  const std::size_t maps_before = HashMemoryMaps();
  std::thread([] {
    char out[crypto_pwhash_STRBYTES];
    EXPECT_EQ(crypto_pwhash_str(out, "pw", 2, crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE), 0);
    EXPECT_EQ(crypto_pwhash_str_verify(out, "pw", 2), 0);
  }).join();
  EXPECT_EQ(HashMemoryMaps(), maps_before);
}

}  // namespace
}  // namespace nb::pkg::utils
