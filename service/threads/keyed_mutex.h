#pragma once
// Mutual exclusion per key: a check that a name is free and the write that
// takes it run under one hold of the name's key, so that two requests never
// both find the name free. A thread that holds a key and asks for it again
// (an update that turns into a create) gets a hold that leaves the key to
// the outer one, instead of waiting on itself. A hold may carry a further
// release (of the same key held elsewhere, in a store shared by processes).

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <map>
#include <string>
#include <thread>

namespace nb::service::threads {

class KeyedMutex {
 public:
  // Releases its key when it goes.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& o) noexcept : owner_(o.owner_), key_(std::move(o.key_)), also_(std::move(o.also_)) {
      o.owner_ = nullptr;
      o.also_ = nullptr;
    }
    Hold& operator=(Hold&& o) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { Release(); }
    void Release();
    // True for the outer hold of its key (false for one asked again by the
    // thread that holds the key, and for an empty hold).
    bool owns() const { return owner_ != nullptr; }
    const std::string& key() const { return key_; }
    // Runs release first when this hold lets go of its key.
    void Also(std::function<void()> release) { also_ = std::move(release); }

   private:
    friend class KeyedMutex;
    Hold(KeyedMutex* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    KeyedMutex* owner_ = nullptr;
    std::string key_;
    std::function<void()> also_;
  };

  // Waits until no other thread holds key, then holds it.
  Hold Lock(std::string key);
  // Holds key when nobody holds it, this thread included; else nothing.
  std::optional<Hold> TryLock(std::string key);

 private:
  void Unlock(const std::string& key);

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::thread::id, std::less<>> held_;
};

}  // namespace nb::service::threads
