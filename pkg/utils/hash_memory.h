#pragma once
// Argon2 (libsodium's) maps its working memory, 64 MiB for a login's hash,
// before every hash and unmaps it after. Each map and unmap takes the lock
// of the whole address space: under a burst of logins, those of a dozen
// hashing threads held up every other thread of the server (a page fault, a
// heap growth) for seconds. A thread that marks itself here keeps that
// mapping from one hash to the next, without mapping it in at once, until it
// gives it back. libsodium is linked statically with its mmap and munmap
// calls routed through this file.

#include <cstddef>

namespace nb::pkg::utils {

// From now on this thread keeps the memory of its hashes between them.
void KeepHashMemory();
// Gives back what this thread keeps (unless a hash is using it now).
void ReleaseHashMemory();

// Bytes kept now over all threads, and the mappings made for them so far.
std::size_t HashMemoryKept();
std::size_t HashMemoryMaps();

}  // namespace nb::pkg::utils
