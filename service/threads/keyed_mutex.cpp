/*
 * Keeps a map from each held key to its holding thread under one mutex; Lock and TryLock add the
 * entry, and Hold::Release takes it out again through Unlock.
 */
#include "service/threads/keyed_mutex.h"

#include <utility>

namespace nb::service::threads {

KeyedMutex::Hold& KeyedMutex::Hold::operator=(Hold&& o) noexcept {
  if (this != &o) {
    Release();
    owner_ = o.owner_;
    key_ = std::move(o.key_);
    also_ = std::move(o.also_);
    o.owner_ = nullptr;
    o.also_ = nullptr;
  }
  return *this;
}

void KeyedMutex::Hold::Release() {
  // Emptied before it is called, so a second Release does not run it again. The key is still held
  // while it runs.
  if (also_) std::exchange(also_, nullptr)();
  if (owner_) owner_->Unlock(key_);
  owner_ = nullptr;
}

KeyedMutex::Hold KeyedMutex::Lock(std::string key) {
  const auto me = std::this_thread::get_id();
  std::unique_lock lk(mu_);
  if (auto it = held_.find(key); it != held_.end() && it->second == me) return Hold();
  cv_.wait(lk, [&] { return !held_.contains(key); });
  held_.emplace(key, me);
  return Hold(this, std::move(key));
}

std::optional<KeyedMutex::Hold> KeyedMutex::TryLock(std::string key) {
  std::lock_guard lk(mu_);
  if (held_.contains(key)) return std::nullopt;
  held_.emplace(key, std::this_thread::get_id());
  return Hold(this, std::move(key));
}

void KeyedMutex::Unlock(const std::string& key) {
  {
    std::lock_guard lk(mu_);
    held_.erase(key);
  }
  // Waiters for different keys share cv_, so waking just one could pick a thread whose key is
  // still held.
  cv_.notify_all();
}

}  // namespace nb::service::threads
