#include "system/cpus.hpp"

#include <gtest/gtest.h>

#include <sched.h>

#include <thread>

namespace {

// Runs in a thread of its own, whose affinity the test narrows without touching the process's.
TEST(UsableCpus, FollowsTheAffinityNotTheMachine) {
    std::thread([] {
        cpu_set_t all;
        ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
        EXPECT_EQ(zav::system::usable_cpus(), static_cast<unsigned>(CPU_COUNT(&all)));
        int first = 0;
        while (!CPU_ISSET(first, &all)) ++first;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
        EXPECT_EQ(zav::system::usable_cpus(), 1u);
    }).join();
}

}  // namespace
