#include "json/node_stock.h"

namespace nb::json {

void NodeStock::Release() noexcept {
  while (head) {
    void* p = head;
    head = *static_cast<void**>(p);
    ::operator delete(p);
  }
  count = 0;
}

void BlockStock::Release() noexcept {
  for (void*& h : head)
    while (h) {
      void* p = h;
      h = *static_cast<void**>(p);
      ::operator delete(p);
    }
  bytes = 0;
}

bool TextStock::Widen(Shelf& sh) noexcept {
  const std::uint32_t room = sh.room ? sh.room * 2 : 64;
  auto* items = static_cast<std::string*>(::operator new(room * sizeof(std::string), std::nothrow));
  if (!items) return false;
  for (std::uint32_t i = 0; i < sh.count; ++i) {
    ::new (&items[i]) std::string(std::move(sh.items[i]));
    sh.items[i].~basic_string();
  }
  ::operator delete(sh.items);
  sh.items = items;
  sh.room = room;
  return true;
}

void TextStock::Release() noexcept {
  if (!shelves) return;
  for (unsigned c = 0; c < kClasses; ++c) {
    Shelf& sh = shelves[c];
    for (std::uint32_t i = 0; i < sh.count; ++i) sh.items[i].~basic_string();
    ::operator delete(sh.items);
    sh = Shelf{};
  }
  bytes = 0;
}

void TextStock::Close() noexcept {
  Release();
  delete[] shelves;
  shelves = nullptr;
  budget = 0;
}

void TextStock::Open(std::size_t bytes_kept) noexcept {
  if (!shelves) shelves = new (std::nothrow) Shelf[kClasses];
  budget = shelves ? bytes_kept : 0;
}

namespace {

constexpr bool kStocking = kStocksBlocks;

// 32,768 nodes of 120 bytes, 4 MiB at most: the members of a page of a
// thousand twenty-field rows.
constexpr std::uint32_t kStockedNodes = 32768;
// The same page's member blocks, rounded up to their classes.
constexpr std::size_t kStockedBlockBytes = 4 << 20;
// The same page's texts past a string's own buffer.
constexpr std::size_t kStockedTextBytes = 4 << 20;

// Releases the thread's stock when the thread ends; a node freed after it
// (by a later thread-local's destructor) finds the stock off.
struct StockEnd {
  ~StockEnd() {
    node_stock.limit = 0;
    node_stock.Release();
    block_stock.budget = 0;
    block_stock.Release();
    text_stock.Close();
  }
};

}  // namespace

void KeepFreedNodes(bool on) {
  if (!kStocking) return;
  if (on) {
    thread_local StockEnd end;
    node_stock.limit = kStockedNodes;
    block_stock.budget = kStockedBlockBytes;
    text_stock.Open(kStockedTextBytes);
  } else {
    node_stock.limit = 0;
    node_stock.Release();
    block_stock.budget = 0;
    block_stock.Release();
    text_stock.Close();
  }
}

}  // namespace nb::json
