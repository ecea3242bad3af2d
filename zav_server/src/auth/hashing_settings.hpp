#pragma once
// The bounds of the password hashing pool (auth/password.hpp), light enough for the process's
// bounds (server/process_bounds.hpp) to hold them.

#include <chrono>
#include <cstddef>

namespace zav::async {
class FairPool;
}

namespace zav::auth {

// The threads that hash passwords, with their places and turns (async/fair_pool.hpp).
using HashingPool = async::FairPool;

// The places one client address holds at most in the hashing pool.
inline constexpr std::size_t hashing_places_per_client = 16;
// The places of all addresses together, for each of the pool's threads: about what a thread
// hashes within `hashing_wait_most` (40 hashes of 0.25 s), so that a full queue is worked through
// within the deadline rather than dropped at it; 32 places at 1 thread, 256 at 8.
inline constexpr std::size_t hashing_places_per_thread = 32;
// How long a hash waits for its turn at most: a login that no thread took in this time is
// answered 503 with Retry-After and its connection closed, so that a flood's queue does not
// outlast it by more than this.
inline constexpr std::chrono::milliseconds hashing_wait_most{10'000};

// The hashing pool's bounds; the defaults are the constants above.
struct HashingSettings {
    // Its threads; 0: half the usable cores, at least one, at most 8.
    unsigned threads = 0;
    std::size_t per_client = hashing_places_per_client;
    std::size_t per_thread = hashing_places_per_thread;
    std::chrono::milliseconds wait_most = hashing_wait_most;
};

}  // namespace zav::auth
