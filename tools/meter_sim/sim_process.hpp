#pragma once
// Tests: the standalone simulator process. Starts `meter_sim` with the arguments (and
// --fixed-dates unless the test asks for the present: the archives on the model's fixed
// dates), reads the port it listens on, gives the following output lines, and stops it
// with SIGTERM.

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace zav::meter_sim {

// Which archive dates the process serves.
enum class SimDates { fixed, present };

class SimProcess {
public:
    SimProcess(const char* program, const std::vector<std::string>& args, SimDates dates = SimDates::fixed) {
        int out[2];
        if (::pipe(out) != 0) return;
        std::vector<std::string> all{program};
        all.insert(all.end(), args.begin(), args.end());
        if (dates == SimDates::fixed) all.push_back("--fixed-dates");
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::execv(program, argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        lines_ = ::fdopen(out[0], "r");
        if (const auto first = line()) std::sscanf(first->c_str(), "port %u", &port_);
    }
    ~SimProcess() {
        if (pid_ > 0 && !stopped_) stop();
        if (lines_) std::fclose(lines_);
    }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // 0 when the process did not start listening.
    std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }

    // The next output line with its newline; nullopt at the end of the output.
    std::optional<std::string> line() {
        char buffer[512] = {};
        if (!lines_ || !std::fgets(buffer, sizeof buffer, lines_)) return std::nullopt;
        return std::string(buffer);
    }

    // SIGTERM; true when the process then ended with status 0.
    bool stop() {
        stopped_ = true;
        if (pid_ <= 0) return false;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    pid_t pid_ = -1;
    FILE* lines_ = nullptr;
    unsigned port_ = 0;
    bool stopped_ = false;
};

}  // namespace zav::meter_sim
