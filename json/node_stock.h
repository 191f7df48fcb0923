#pragma once
// A decode builds a map node for every member and the end of a request frees
// them all again. A thread that opts in keeps a bounded stock of its freed
// nodes for the next ones, so the allocator's bins (and their consolidation
// on the next large allocation) never see most of them. A worker gives its
// stock back before it sleeps, so an idle process holds none.

#include <cstddef>
#include <cstdint>
#include <new>

namespace nb::json {

// Freed blocks of one size, linked through their first bytes. Trivially
// built and destroyed, so a thread's stock is a plain thread-local that
// every node's allocation reaches without a call.
struct NodeStock {
  void* head = nullptr;
  std::size_t size = 0;  // of the blocks kept
  std::uint32_t count = 0;
  std::uint32_t limit = 0;  // 0: keeps nothing

  // A kept block of size bytes, or nullptr.
  void* Take(std::size_t n) noexcept {
    if (!head || n != size) return nullptr;
    void* p = head;
    head = *static_cast<void**>(p);
    --count;
    return p;
  }
  // Keeps p, a block of n bytes from operator new; false when full, of
  // another size than the blocks kept, or too small to link.
  bool Give(void* p, std::size_t n) noexcept {
    if (count >= limit || n < sizeof(void*)) return false;
    if (count == 0) size = n;
    if (n != size) return false;
    *static_cast<void**>(p) = head;
    head = p;
    ++count;
    return true;
  }
  // Frees every kept block.
  void Release() noexcept;
};

inline thread_local NodeStock node_stock;

// Map nodes freed on this thread from now on are kept (on) or freed at once
// (off, which also releases the stock). A thread that turned it on releases
// its stock when it ends. Builds with AddressSanitizer never keep any, so
// every freed node stays visible to it.
void KeepFreedNodes(bool on);
// Frees this thread's stock; it keeps stocking if it did.
inline void ReleaseFreedNodes() { node_stock.Release(); }

// The allocator of map nodes: single nodes through this thread's stock,
// anything else (never asked by a map) straight from operator new.
template <class T>
struct NodeAllocator {
  using value_type = T;
  NodeAllocator() noexcept = default;
  template <class U>
  NodeAllocator(const NodeAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n == 1)
      if (void* p = node_stock.Take(sizeof(T))) return static_cast<T*>(p);
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n == 1 && node_stock.Give(p, sizeof(T))) return;
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const NodeAllocator<U>&) const noexcept { return true; }
};

}  // namespace nb::json
