#pragma once
// Tests and load runs that talk to a helper program line by line (a scripted client, a fake
// peer, a browser's page server) start it through this helper: its standard input and output
// are on pipes, its standard error stays ours. When the object goes, the program's input is
// closed and, unless it has ended by then, it gets SIGTERM.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace zav::shell {

class ChildProcess {
public:
    // `argv[0]` is the program's path.
    explicit ChildProcess(std::vector<std::string> argv) {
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
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            std::_Exit(127);
        }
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
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, &status, 0);
        }
    }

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
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string pending_;
};

}  // namespace zav::shell
