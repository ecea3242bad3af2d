#include "system/cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace zav::system {

unsigned usable_cpus() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
    // An affinity wider than the set can hold: the machine's count, which it then covers.
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace zav::system
