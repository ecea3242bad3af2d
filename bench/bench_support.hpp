#pragma once
// What the meter benchmarks share: the CPU time of the calling thread, the process's
// resident memory sampled while a run goes on, and poll settings with generous time
// limits for loopback under load.

#include "config/config.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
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
    RssSampler() : before_(resident_bytes()), peak_(before_), thread_([this] {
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

// A helper process of a load run (fake meters, a fake peer): started with its output
// on a pipe, from which the caller reads the lines it prints on start-up. It is ended
// when this object goes: its input is closed, then it gets SIGTERM.
class ChildProcess {
public:
    explicit ChildProcess(std::vector<std::string> args) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[0]);
            ::close(in[1]);
            ::close(out[0]);
            ::close(out[1]);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            std::_Exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_child_ = in[1];
        from_child_ = out[0];
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() {
        ::close(to_child_);
        ::close(from_child_);
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }

    // The next line of its output without the line end; throws when the output ends first.
    std::string read_line() {
        std::string line;
        char c = 0;
        while (::read(from_child_, &c, 1) == 1) {
            if (c == '\n') return line;
            line += c;
        }
        throw std::runtime_error("the helper process ended before it was ready: " + line);
    }

private:
    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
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
