#pragma once
// Tests that check our output against Python's own implementations run Debian's python3
// on a script through this helper.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

#include "testing/run_command.hpp"

namespace zav::shell {

struct PythonRun {
    int status = -1;     // as pclose reports it; 0 when the script ended normally
    std::string output;  // standard output (and standard error unless kept apart), trailing newlines removed
    std::string errors;  // standard error when kept apart
};

enum class PythonErrors { merged, apart };

// Runs /usr/bin/python3 on `script`, with `args` appended to the command line as they stand.
// Standard error joins the output unless kept apart, as an oracle's lines must be when a
// warning on standard error would otherwise stand among them.
inline PythonRun run_python_script(const std::string& script, const std::string& args = {},
                                   PythonErrors errors = PythonErrors::merged) {
    static std::atomic<int> counter = 0;
    const auto base = std::filesystem::temp_directory_path() /
                      ("zav_py_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    const auto path = base.string() + ".py";
    const auto error_path = base.string() + ".err";
    std::ofstream(path) << script;
    const auto redirect = errors == PythonErrors::merged ? std::string(" 2>&1") : " 2>" + error_path;
    const auto done = run_command("/usr/bin/python3 " + path + " " + args + redirect);
    std::filesystem::remove(path);
    PythonRun run;
    run.status = done.status;
    run.output = done.output;
    while (!run.output.empty() && run.output.back() == '\n') run.output.pop_back();
    if (errors == PythonErrors::apart) {
        std::ifstream in(error_path);
        run.errors.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        std::filesystem::remove(error_path);
    }
    return run;
}

}  // namespace zav::shell
