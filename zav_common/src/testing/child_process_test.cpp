// A program a test starts ends with everything it started in turn, also under a launcher
// that runs it as a child of its own (faketime), and also when it shrugs off SIGTERM; what
// ends is reaped, so not even a zombie is left.

#include "testing/child_process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace zav::shell {
namespace {

// Whether process `pid` runs (a zombie left for a parent that does not reap runs nothing).
bool runs(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return false;
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// Whether process `pid` is there at all, a zombie included.
bool exists(pid_t pid) { return ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0; }

// A shell that starts a sleeping grandchild, prints the grandchild's pid, then waits.
std::vector<std::string> with_grandchild(std::vector<std::string> prefix, const std::string& before = "") {
    prefix.insert(prefix.end(), {"/bin/sh", "-c", before + "sleep 600 & echo $!; wait"});
    return prefix;
}

TEST(ChildProcess, EndsItsWholeProcessGroup) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
    };
    const Case cases[] = {
        {"a shell's child", with_grandchild({})},
        {"under faketime", with_grandchild({"/usr/bin/faketime", "-f", "@2025-06-02 07:59:40"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.argv[0] == "/usr/bin/faketime" && ::access(c.argv[0].c_str(), X_OK) != 0) {
            ADD_FAILURE() << "faketime is not installed (scripts/setup --tests)";
            continue;
        }
        pid_t grandchild = 0;
        pid_t leader = 0;
        {
            ChildProcess child(c.argv);
            leader = child.pid();
            grandchild = std::stoi(child.read_line());
            ASSERT_TRUE(runs(grandchild));
            EXPECT_EQ(::getpgid(grandchild), leader) << "the group is the child's own";
            EXPECT_NE(::getpgid(leader), ::getpgrp()) << "not the test's group";
        }
        EXPECT_FALSE(exists(grandchild)) << "the grandchild outlived its holder, or was left unreaped";
        EXPECT_FALSE(process_group_runs(leader));
        // The clock library's wrapper, ended by a signal, keeps its objects: the holder removes them.
        for (const char* name : {"/dev/shm/faketime_shm_", "/dev/shm/sem.faketime_sem_"}) {
            EXPECT_NE(::access((name + std::to_string(leader)).c_str(), F_OK), 0) << name << " was left behind";
        }
    }
}

// A group that ignores SIGTERM gets SIGKILL once the grace time has passed.
TEST(ChildProcess, AGroupThatIgnoresTermIsKilled) {
    ChildProcess child(with_grandchild({}, "trap '' TERM; "));
    const pid_t grandchild = std::stoi(child.read_line());
    const auto started = std::chrono::steady_clock::now();
    end_process_group(child.pid(), std::chrono::milliseconds(300));
    EXPECT_FALSE(exists(grandchild));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300)) << "SIGTERM was ignored";
}

// A child's environment: this process's, with each change made in order, the later of two
// changes of one name holding (a launcher's defaults first, a test's own settings after).
TEST(ChildProcess, EnvironmentChangesInOrder) {
    ::setenv("ZAV_CHANGED_A", "before", 1);
    ::setenv("ZAV_CHANGED_B", "before", 1);
    const auto environment = changed_environment({{"ZAV_CHANGED_A", "default"},
                                                  {"ZAV_CHANGED_B", std::nullopt},
                                                  {"ZAV_CHANGED_C", "new"},
                                                  {"ZAV_CHANGED_A", "own"},
                                                  {"ZAV_CHANGED_C", std::nullopt}});
    std::vector<std::string> ours;
    for (const auto& entry : environment)
        if (entry.starts_with("ZAV_CHANGED_")) ours.push_back(entry);
    EXPECT_EQ(ours, std::vector<std::string>{"ZAV_CHANGED_A=own"});
    EXPECT_NE(std::find(environment.begin(), environment.end(), "PATH=" + std::string(::getenv("PATH"))),
              environment.end());
    ::unsetenv("ZAV_CHANGED_A");
    ::unsetenv("ZAV_CHANGED_B");
}

}  // namespace
}  // namespace zav::shell
