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

namespace {

constexpr bool kStocking = kStocksBlocks;

// 32,768 nodes of 120 bytes, 4 MiB at most: the members of a page of a
// thousand twenty-field rows.
constexpr std::uint32_t kStockedNodes = 32768;
// The same page's member blocks, rounded up to their classes.
constexpr std::size_t kStockedBlockBytes = 4 << 20;

// Releases the thread's stock when the thread ends; a node freed after it
// (by a later thread-local's destructor) finds the stock off.
struct StockEnd {
  ~StockEnd() {
    node_stock.limit = 0;
    node_stock.Release();
    block_stock.budget = 0;
    block_stock.Release();
  }
};

}  // namespace

void KeepFreedNodes(bool on) {
  if (!kStocking) return;
  if (on) {
    thread_local StockEnd end;
    node_stock.limit = kStockedNodes;
    block_stock.budget = kStockedBlockBytes;
  } else {
    node_stock.limit = 0;
    node_stock.Release();
    block_stock.budget = 0;
    block_stock.Release();
  }
}

}  // namespace nb::json
