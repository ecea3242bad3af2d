#pragma once
// Tests only: the lines a Python oracle prints. Apart from test_support.hpp because the
// runner's namespace zav::testing hides ::testing from tests that name it unqualified.

#include "testing/run_python.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace zav::tcp_poller::test_support {

// Runs `script` with Debian's /usr/bin/python3 (an independent oracle) and returns the
// lines it printed; a failed run is a test failure. The script's output is closed by an
// end mark, so that its trailing empty lines survive the runner's trimming.
inline std::vector<std::string> python_lines(const std::string& script) {
    constexpr std::string_view end_mark = "-- end of the oracle's output --";
    const auto run = zav::testing::run_python_script(script + "\nprint(\"" + std::string(end_mark) + "\")\n");
    EXPECT_EQ(run.status, 0) << run.output;
    std::vector<std::string> lines;
    std::string_view rest = run.output;
    if (!rest.ends_with(end_mark)) {
        ADD_FAILURE() << "python3 ended early:\n" << run.output;
        return lines;
    }
    rest.remove_suffix(end_mark.size());
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        lines.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    return lines;
}

}  // namespace zav::tcp_poller::test_support
