#pragma once
// Threads that cannot be joined where they are let go of: one still inside
// work a stop gave up waiting for, or one that ends itself from its own
// callback. They are never detached: a process-long joiner joins them in
// the order they were handed over, so their state is released once each
// returns. Meant for these rare cases, not for routine work.

#include <cstddef>
#include <thread>

namespace nb::service::threads {

// Hands t to the joiner; a thread that is not joinable is ignored.
void Keep(std::thread t);

// Threads handed over and not yet joined.
std::size_t Kept();

// Blocks until every thread handed over so far has been joined.
void Drain();

// The CPUs the calling thread may run on (a process started under taskset or
// in a CPU set gets fewer than the machine has), at least 1. Pools sized
// "per core" count these: the machine's count would put threads of several
// cores on each allowed one.
unsigned UsableCPUs();

}  // namespace nb::service::threads
