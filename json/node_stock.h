#pragma once
// A decode builds a map node for every member and the end of a request frees
// them all again. A thread that opts in keeps a bounded stock of its freed
// nodes for the next ones, so the allocator's bins (and their consolidation
// on the next large allocation) never see most of them. A worker gives its
// stock back before it sleeps, so an idle process holds none.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>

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

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kStocksBlocks = false;
#else
inline constexpr bool kStocksBlocks = true;
#endif

// Freed member blocks of maps, by size class (64 << c bytes), within one
// budget of bytes. A decode builds one block per object, of as many sizes as
// objects have members: a class per power of two serves them all, at the
// cost of the rounding.
struct BlockStock {
  static constexpr unsigned kClasses = 8;
  static constexpr std::size_t kLargest = std::size_t{64} << (kClasses - 1);  // 8 KiB
  void* head[kClasses] = {};
  std::size_t bytes = 0;   // kept
  std::size_t budget = 0;  // 0: keeps nothing

  // The class of a block of n bytes, n <= kLargest.
  static unsigned ClassOf(std::size_t n) noexcept {
    return n <= 64 ? 0 : static_cast<unsigned>(std::bit_width(n - 1)) - 6;
  }
  static std::size_t SizeOf(unsigned c) noexcept { return std::size_t{64} << c; }
  void* Take(unsigned c) noexcept {
    void* p = head[c];
    if (!p) return nullptr;
    head[c] = *static_cast<void**>(p);
    bytes -= SizeOf(c);
    return p;
  }
  bool Give(void* p, unsigned c) noexcept {
    if (bytes + SizeOf(c) > budget) return false;
    *static_cast<void**>(p) = head[c];
    head[c] = p;
    bytes += SizeOf(c);
    return true;
  }
  void Release() noexcept;
};

inline thread_local BlockStock block_stock;

// Freed texts of values whose characters live on the heap (past a string's
// own buffer), by capacity class, within one budget of bytes; a decode's
// texts take them back. A decode builds a text for most members and the end
// of a request frees them all: this keeps that churn out of the allocator,
// whose small-block lists are long chains of cache misses. A class spans 16
// bytes of capacity, the allocator's step, so a text reused for another of
// its class holds no more memory than a new one would.
struct TextStock {
  static constexpr std::size_t kClasses = 64;
  static constexpr std::size_t kShortest = 16;                  // past a string's own buffer
  static constexpr std::size_t kLongest = 16 * kClasses + 7;  // the top of the last class
  // The texts kept of one class, last freed on top.
  struct Shelf {
    std::string* items = nullptr;  // room strings, count of them alive
    std::uint32_t count = 0;
    std::uint32_t room = 0;
  };
  Shelf* shelves = nullptr;  // kClasses of them while the thread keeps texts
  std::size_t bytes = 0;     // kept: the capacities and the strings holding them
  std::size_t budget = 0;

  // The class of a capacity or length c, kShortest <= c <= kLongest:
  // capacities 16k+8 to 16k+23 are class k (16 to 23 class 0).
  static unsigned ClassOf(std::size_t c) noexcept { return static_cast<unsigned>((c + 8) / 16 - 1); }
  // Keeps s's characters (leaving s empty); false when the thread keeps no
  // texts, s is short or too long, or the budget is spent.
  bool Give(std::string& s) noexcept {
    const std::size_t c = s.capacity();
    // (the budget is 0 while there are no shelves)
    if (c - kShortest > kLongest - kShortest || bytes + Cost(c) > budget) return false;
    Shelf& sh = shelves[ClassOf(c)];
    if (sh.count == sh.room && !Widen(sh)) return false;
    ::new (&sh.items[sh.count++]) std::string(std::move(s));
    bytes += Cost(c);
    return true;
  }
  // Sets out, an empty string, to a kept text of capacity n or more (empty,
  // to be filled); false when none of n's class or the next one is kept.
  bool Take(std::size_t n, std::string& out) noexcept {
    return TakeInto(n, [&out](std::string&& kept) noexcept {
      out = std::move(kept);
      out.clear();
    });
  }
  // Take for a text that is to live in a value: moves a kept text of
  // capacity n or more (its old characters still in it) into
  // place(std::string&&), which builds the value around it. What place
  // throws passes on, the text freed.
  template <class Place>
  bool TakeInto(std::size_t n, Place&& place) noexcept(noexcept(place(std::string()))) {
    // (nothing is kept while there are no shelves)
    if (n - kShortest > kLongest - kShortest || bytes == 0) return false;
    const unsigned c = ClassOf(n);
    // The class's top may be a little short (its capacity is any of the
    // class); every text of the next class is long enough.
    Shelf* s = &shelves[c];
    if (s->count == 0 || s->items[s->count - 1].capacity() < n) {
      if (c + 1 >= kClasses || shelves[c + 1].count == 0) return false;
      s = &shelves[c + 1];
    }
    std::string& top = s->items[--s->count];
    bytes -= Cost(top.capacity());
    struct End {
      std::string& top;
      ~End() { top.~basic_string(); }
    } end{top};
    place(std::move(top));
    return true;
  }
  // Frees every kept text (and the room for them); the shelves stay while
  // the thread keeps texts.
  void Release() noexcept;
  // Frees every kept text and the shelves: the thread keeps no texts.
  void Close() noexcept;
  // Makes the shelves: the thread keeps texts from now on.
  void Open(std::size_t bytes_kept) noexcept;

 private:
  static std::size_t Cost(std::size_t capacity) noexcept { return capacity + sizeof(std::string); }
  // Doubles the room of a full shelf; false when that memory is not there.
  static bool Widen(Shelf& sh) noexcept;
};

inline thread_local TextStock text_stock;

// Map nodes, member blocks and value texts freed on this thread from now on
// are kept (on) or freed at once (off, which also releases the stock). A
// thread that turned it on releases its stock when it ends. Builds with
// AddressSanitizer never keep any, so every freed node stays visible to it.
void KeepFreedNodes(bool on);
// Frees this thread's stock; it keeps stocking if it did.
inline void ReleaseFreedNodes() {
  node_stock.Release();
  block_stock.Release();
  text_stock.Release();
}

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

// The allocator of map member blocks: blocks up to BlockStock::kLargest
// bytes are of their class's size and go through this thread's stock (where
// blocks are never stocked, exactly the size asked).
template <class T>
struct BlockAllocator {
  using value_type = T;
  BlockAllocator() noexcept = default;
  template <class U>
  BlockAllocator(const BlockAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (kStocksBlocks && bytes <= BlockStock::kLargest) {
      const unsigned c = BlockStock::ClassOf(bytes);
      if (void* p = block_stock.Take(c)) return static_cast<T*>(p);
      return static_cast<T*>(::operator new(BlockStock::SizeOf(c)));
    }
    return static_cast<T*>(::operator new(bytes));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (kStocksBlocks && bytes <= BlockStock::kLargest && block_stock.Give(p, BlockStock::ClassOf(bytes))) return;
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const BlockAllocator<U>&) const noexcept { return true; }
};

}  // namespace nb::json
