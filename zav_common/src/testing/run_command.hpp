#pragma once
// Tests that drive an outside program (Python, curl, the test database's start script) read its
// standard output through this helper.

#include <array>
#include <cstdio>
#include <string>

namespace zav::shell {

struct CommandRun {
    int status = -1;     // as pclose reports it; 0 when the program ended normally, -1 when it never ran
    std::string output;  // the bytes the program wrote, as they came
};

// Runs `command` through /bin/sh and collects its standard output (append " 2>&1" to the command
// to take standard error too).
inline CommandRun run_command(const std::string& command) {
    CommandRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return run;
    std::array<char, 4096> buffer{};
    while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) run.output.append(buffer.data(), n);
    run.status = ::pclose(pipe);
    return run;
}

// The output without its trailing line ends.
inline std::string trimmed_lines(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

}  // namespace zav::shell
