#include "log/log_capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// Tests of threaded code capture a target while the code's own threads go on logging to it,
// so a capture must begin and end safely under their feet and see whole events only.
TEST(LogCapture, BeginsAndEndsWhileOtherThreadsLogToTheTarget) {
    constexpr std::string_view target = "zav_common::log_capture_test";
    const auto own_level = zav::log::target(target).level();
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&, t] {
            auto& log = zav::log::target(target);
            for (int i = 0; !stop.load(); ++i) {
                log.trace("writer {} line {}", t, i);
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
    }
    for (int round = 0; round < 100; ++round) {
        zav::log::testing::LogCapture capture(target);
        zav::log::target(target).warn("round {}", round);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(capture.lines("WARN"), std::vector<std::string>{"round " + std::to_string(round)});
        for (const auto& line : capture.lines("TRACE")) ASSERT_TRUE(line.starts_with("writer ")) << line;
    }
    stop = true;
    for (auto& writer : writers) writer.join();

    // Once its capture has ended, a target writes at its own level again.
    EXPECT_EQ(zav::log::target(target).level(), own_level);
}

TEST(LogCapture, TwoCapturesOfOneTargetBothSeeItsEvents) {
    constexpr std::string_view target = "zav_common::log_capture_test::two";
    zav::log::testing::LogCapture outer(target);
    {
        zav::log::testing::LogCapture inner(target);
        zav::log::target(target).info("обе");
        EXPECT_EQ(inner.lines(), std::vector<std::string>{"INFO обе"});
    }
    zav::log::target(target).info("только внешняя");
    EXPECT_EQ(outer.lines(), (std::vector<std::string>{"INFO обе", "INFO только внешняя"}));
}

}  // namespace
