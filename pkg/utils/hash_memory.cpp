/*
 * Stands between a statically linked library and the system's mmap and munmap, and lends each
 * marked thread one kept mapping again and again. A fitting request takes the thread's block or
 * makes it, and the matching unmap only marks it as free. All other calls pass straight through.
 * The block is thread-local and needs no lock; only the two counters are shared, as atomics.
 */
#include "pkg/utils/hash_memory.h"

#include <sys/mman.h>
#include <sys/types.h>

#include <atomic>

// The linker's --wrap option binds these names to the real calls and sends the library's calls to
// the __wrap_ functions below.
extern "C" void* __real_mmap(void* addr, std::size_t len, int prot, int flags, int fd, off_t off);
extern "C" int __real_munmap(void* addr, std::size_t len);

namespace nb::pkg::utils {

namespace {

// Smaller mappings are not a hash's working memory.
constexpr std::size_t kLeast = 1u << 20;

struct Kept {
  bool on = false;
  void* base = nullptr;
  std::size_t size = 0;
  bool lent = false;
  ~Kept();
};
thread_local Kept kept;

std::atomic<std::size_t> kept_bytes{0};
std::atomic<std::size_t> maps{0};

void Drop(Kept& k) {
  if (!k.base) return;
  __real_munmap(k.base, k.size);
  kept_bytes -= k.size;
  k.base = nullptr;
  k.size = 0;
}

// Runs at thread exit, so a thread that ends without a release does not leak its block.
Kept::~Kept() { Drop(*this); }

}  // namespace

void KeepHashMemory() { kept.on = true; }

void ReleaseHashMemory() {
  if (!kept.lent) Drop(kept);
}

std::size_t HashMemoryKept() { return kept_bytes.load(); }
std::size_t HashMemoryMaps() { return maps.load(); }

}  // namespace nb::pkg::utils

using nb::pkg::utils::kept;

extern "C" void* __wrap_mmap(void* addr, std::size_t len, int prot, int flags, int fd, off_t off) {
  auto& k = kept;
  // While the block is lent, a second request of the same thread gets a real mapping of its own.
  const bool hash_memory = k.on && !k.lent && !addr && fd == -1 && (flags & MAP_ANONYMOUS) &&
                           (flags & MAP_PRIVATE) && !(flags & MAP_FIXED) && prot == (PROT_READ | PROT_WRITE) &&
                           len >= nb::pkg::utils::kLeast;
  if (!hash_memory) return __real_mmap(addr, len, prot, flags, fd, off);
  // A larger block serves a smaller request as it is; a smaller one is replaced, never grown.
  if (k.base && k.size < len) nb::pkg::utils::Drop(k);
  if (!k.base) {
    // pages come in as the hash touches them, not all at once under the lock
    void* p = __real_mmap(nullptr, len, prot, flags & ~MAP_POPULATE, -1, 0);
    if (p == MAP_FAILED) return p;
    k.base = p;
    k.size = len;
    nb::pkg::utils::kept_bytes += len;
    ++nb::pkg::utils::maps;
  }
  k.lent = true;
  return k.base;
}

extern "C" int __wrap_munmap(void* addr, std::size_t len) {
  auto& k = kept;
  if (k.lent && addr == k.base) {
    k.lent = false;
    return 0;
  }
  return __real_munmap(addr, len);
}
