#pragma once
// Mutual exclusion per key: a check that a name is free and the write that
// takes it run under one hold of the name's key, so that two requests never
// both find the name free.

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

namespace nb::service::threads {

class KeyedMutex {
 public:
  // Releases its key when it goes.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& o) noexcept : owner_(o.owner_), key_(std::move(o.key_)) { o.owner_ = nullptr; }
    Hold& operator=(Hold&& o) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { Release(); }
    void Release();

   private:
    friend class KeyedMutex;
    Hold(KeyedMutex* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    KeyedMutex* owner_ = nullptr;
    std::string key_;
  };

  // Waits until no other hold of key remains, then holds it.
  Hold Lock(std::string key);

 private:
  void Unlock(const std::string& key);

  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string, std::less<>> held_;
};

}  // namespace nb::service::threads
