#pragma once
// What the meter benchmarks share: the CPU time of the calling thread and poll settings
// with generous time limits for loopback under load.

#include "config/config.hpp"

#include <ctime>

namespace zav::bench {

inline double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

inline config::PollConfig bench_config() {
    config::PollConfig c;
    c.connect_retries = 1;
    c.connect_timeout_ms = 5000;
    c.response_timeout_ms = 2000;
    c.assembly_timeout_ms = 500;
    c.read_retries = 1;
    return c;
}

}  // namespace zav::bench
