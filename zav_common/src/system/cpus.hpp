#pragma once
// How many processors this process may run on.

namespace zav::system {

// The processors in the calling thread's CPU affinity (what `taskset` and container CPU
// sets allow), not those of the machine; at least 1. Thread pools size themselves by it,
// so that a server pinned to 2 of 8 cores runs 2 threads of each pool, not 8.
unsigned usable_cpus() noexcept;

}  // namespace zav::system
