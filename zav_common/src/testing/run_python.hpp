#pragma once
// Tests that check our output against Python's own implementations run Debian's python3
// on a script through this helper.

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "testing/run_command.hpp"

namespace zav::shell {

struct PythonRun {
    int status = -1;     // as pclose reports it; 0 when the script ended normally
    std::string output;  // standard output and standard error, trailing newlines removed
};

// Runs /usr/bin/python3 on `script`, with `args` appended to the command line as they stand.
inline PythonRun run_python_script(const std::string& script, const std::string& args = {}) {
    static int counter = 0;
    const auto path = std::filesystem::temp_directory_path() /
                      ("zav_py_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + ".py");
    std::ofstream(path) << script;
    const auto done = run_command("/usr/bin/python3 " + path.string() + " " + args + " 2>&1");
    std::filesystem::remove(path);
    PythonRun run;
    run.status = done.status;
    run.output = done.output;
    while (!run.output.empty() && run.output.back() == '\n') run.output.pop_back();
    return run;
}

}  // namespace zav::shell
