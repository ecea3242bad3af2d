#pragma once
// What the meter benchmarks share: the CPU time of the calling thread, the process's
// resident memory sampled while a run goes on, and poll settings with generous time
// limits for loopback under load.

#include "config/config.hpp"
#include "testing/child_process.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zav::bench {

inline double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CPU time of the whole process (every thread), user and system.
inline double process_cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// Resident memory of this process, bytes.
inline std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The highest resident memory seen every 5 ms from construction until stop() (or the end
// of its life), and the resident memory when it was made.
class RssSampler {
public:
    RssSampler()
        : before_(resident_bytes()), peak_(before_), thread_([this] {
              while (running_) {
                  const auto now = resident_bytes();
                  if (now > peak_) peak_ = now;
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
          }) {}
    RssSampler(const RssSampler&) = delete;
    RssSampler& operator=(const RssSampler&) = delete;
    ~RssSampler() { stop(); }

    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
        peak_ = std::max(peak_.load(), resident_bytes());
    }
    std::size_t before() const { return before_; }
    std::size_t peak() const { return peak_; }
    // The rise above the starting point, bytes.
    std::size_t growth() const { return peak_ - before_; }

private:
    std::size_t before_;
    std::atomic<std::size_t> peak_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

// A helper process of a load run (fake meters, a fake peer, the clients' process), read line by
// line; the run cannot go on without its lines, however long they take.
class ChildProcess : public shell::ChildProcess {
public:
    using shell::ChildProcess::ChildProcess;
    // The next line of its output; throws when the output ends first.
    std::string read_line() {
        auto line = shell::ChildProcess::read_line(std::chrono::hours(24));
        if (line == "ended" || line == "no answer")
            throw std::runtime_error("the helper process ended before it was ready");
        return line;
    }
};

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
