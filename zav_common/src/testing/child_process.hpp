#pragma once
// Tests and load runs that talk to a helper program line by line (a scripted client, a fake
// peer, a browser's page server) start it through this helper: its standard input and output
// are on pipes, its standard error stays ours. When the object goes, the program's input is
// closed and the program ends with its whole process group (below).
//
// Every program a test starts leads a process group of its own, so that what it starts in
// turn (the program a launcher such as faketime runs) ends with it:
//   in the parent, before the fork:        adopt_orphans();
//   in the child, between fork and exec:  enter_own_process_group(parent);
//   in the parent, after the fork:         ::setpgid(pid, pid);
//   when the test is done with it:         end_process_group(pid);
// end_process_group sends SIGTERM to the group, SIGKILL to what is left of it after a grace
// time, reaps the leader and the members it left behind (adopted by the test process) and
// waits until no member of the group runs. A test process that dies without running its
// destructors still ends its direct children: they get SIGTERM when the thread that started
// them goes (tests start them from their main thread). A program started under the clock
// library leaves shared-memory objects once a signal ends it: their holder removes them
// (remove_clock_library_objects).

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace zav::shell {

// Makes the test process the parent of the orphans of its descendants (a launcher that ends
// before its own child), so that it can reap them: nothing is left, not even a zombie on a
// machine whose first process reaps nobody.
inline void adopt_orphans() noexcept { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

// In a forked child before exec: leads a group of its own and gets SIGTERM should the
// forking thread of `parent` end first. Only async-signal-safe calls.
inline void enter_own_process_group(pid_t parent) noexcept {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);  // the parent went before the death signal was set
}

// Whether a member of process group `group` is still running (a zombie that nobody reaps
// does not count: it runs nothing).
inline bool process_group_runs(pid_t group) {
    if (::kill(-group, 0) != 0 && errno == ESRCH) return false;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return true;
    bool runs = false;
    while (const dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        std::ifstream in(std::string("/proc/") + entry->d_name + "/stat");
        std::string stat;
        std::getline(in, stat);
        // pid (comm) state ppid pgrp ...: the name may hold blanks and parentheses.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long ppid = 0, pgrp = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
        if (pgrp == group && state != 'Z' && state != 'X') {
            runs = true;
            break;
        }
    }
    ::closedir(proc);
    return runs;
}

// Ends the process group led by our child `leader`: SIGTERM to every member, SIGKILL to
// those left after `grace`; reaps the leader and waits until no member runs.
inline void end_process_group(pid_t leader, std::chrono::milliseconds grace = std::chrono::seconds(5)) {
    if (leader <= 0) return;
    auto settle = [&](std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // Reaps the members of ours that have ended; 0 while one of ours still runs.
            int status = 0;
            pid_t reaped = 0;
            while ((reaped = ::waitpid(-leader, &status, WNOHANG)) > 0) {
            }
            if (reaped != 0 && !process_group_runs(leader)) return true;
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    };
    ::kill(-leader, SIGTERM);
    if (settle(grace)) return;
    ::kill(-leader, SIGKILL);
    settle(std::chrono::seconds(10));
}

// The clock library (libfaketime) keeps a shared-memory object and a semaphore named by the
// id of the process it starts in (its faketime wrapper, or the program it is preloaded into)
// and removes them only when that process exits by itself: never when a signal ends it, as
// tests end their programs. Removes those of the ended process `pid`.
inline void remove_clock_library_objects(pid_t pid) {
    const auto id = std::to_string(pid);
    ::unlink(("/dev/shm/faketime_shm_" + id).c_str());
    ::unlink(("/dev/shm/sem.faketime_sem_" + id).c_str());
}

// Strings as exec takes them (a command line, an environment): a null-ended array of
// pointers into them. Built before a fork: the child of a threaded process makes only
// async-signal-safe calls until it runs the program, since an allocation there may wait for
// ever on a lock of the allocator that another thread held at the fork (AddressSanitizer's
// allocator, unlike the C library's, is not released in the child).
class ExecStrings {
public:
    explicit ExecStrings(std::vector<std::string> strings) : strings_(std::move(strings)) {
        for (auto& s : strings_) pointers_.push_back(s.data());
        pointers_.push_back(nullptr);
    }
    ExecStrings(const ExecStrings&) = delete;  // the pointers point into this object's strings
    ExecStrings& operator=(const ExecStrings&) = delete;

    char* const* get() const { return pointers_.data(); }

private:
    std::vector<std::string> strings_;
    std::vector<char*> pointers_;
};

// This process's environment, "NAME=value" each, with `changes` made in order: a name with
// a value is set to it, a name without one is left out; of two changes of one name, the later
// holds.
inline std::vector<std::string> changed_environment(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
    std::vector<std::string> out;
    const auto changed_later = [&](std::string_view name, std::size_t after) {
        return std::any_of(changes.begin() + static_cast<std::ptrdiff_t>(after), changes.end(),
                           [&](const auto& change) { return change.first == name; });
    };
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (!changed_later(text.substr(0, text.find('=')), 0)) out.emplace_back(text);
    }
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const auto& [name, value] = changes[i];
        if (value && !changed_later(name, i + 1)) out.push_back(name + "=" + *value);
    }
    return out;
}

class ChildProcess {
public:
    // `argv[0]` is the program's path.
    explicit ChildProcess(std::vector<std::string> argv)
        : clock_library_(!argv.empty() && argv[0].find("faketime") != std::string::npos) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
        const ExecStrings args(std::move(argv));
        const pid_t parent = ::getpid();
        adopt_orphans();
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            enter_own_process_group(parent);
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[0]);
            ::close(in[1]);
            ::close(out[0]);
            ::close(out[1]);
            ::execv(args.get()[0], args.get());
            std::_Exit(127);
        }
        ::setpgid(pid_, pid_);  // also here: the group exists before either side goes on
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() {
        ::close(to_);
        ::close(from_);
        end_process_group(pid_);
        if (clock_library_ && pid_ > 0) remove_clock_library_objects(pid_);
    }

    pid_t pid() const { return pid_; }

    bool write_line(const std::string& line) {
        const std::string text = line + "\n";
        return ::write(to_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    // The next line of its output without the line end; "no answer" when none has come within
    // `timeout`, "ended" at the end of its output.
    std::string read_line(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        for (;;) {
            if (auto end = pending_.find('\n'); end != std::string::npos) {
                auto line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return line;
            }
            pollfd p{from_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return "no answer";
            char chunk[65536];
            const auto n = ::read(from_, chunk, sizeof chunk);
            if (n <= 0) return "ended";
            pending_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    bool clock_library_;  // started through the clock library's wrapper
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string pending_;
};

}  // namespace zav::shell
