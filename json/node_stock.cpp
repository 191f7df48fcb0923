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

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kStocking = false;
#else
constexpr bool kStocking = true;
#endif

// 32,768 nodes of 120 bytes, 4 MiB at most: the members of a page of a
// thousand twenty-field rows.
constexpr std::uint32_t kStockedNodes = 32768;

// Releases the thread's stock when the thread ends; a node freed after it
// (by a later thread-local's destructor) finds the stock off.
struct StockEnd {
  ~StockEnd() {
    node_stock.limit = 0;
    node_stock.Release();
  }
};

}  // namespace

void KeepFreedNodes(bool on) {
  if (!kStocking) return;
  if (on) {
    thread_local StockEnd end;
    node_stock.limit = kStockedNodes;
  } else {
    node_stock.limit = 0;
    node_stock.Release();
  }
}

}  // namespace nb::json
