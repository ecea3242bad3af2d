// Events coalesced by windows: the first of a window by themselves, the rest counted and handed
// over once, whether the next window's first event or the owner takes the count.

#include "time/windowed_count.hpp"

#include <gtest/gtest.h>

namespace zav {
namespace {

using namespace std::chrono_literals;
using Clock = WindowedCount::Clock;

TEST(WindowedCount, TheFirstOfAWindowGoAloneAndTheRestAreCountedUntilItEnds) {
    const auto t0 = Clock::now();
    WindowedCount events(5s, 2);
    EXPECT_TRUE(events.ended(t0));  // none begun
    for (auto at : {t0, t0 + 1s}) EXPECT_TRUE(events.note(at).alone);
    for (auto at : {t0 + 2s, t0 + 3s, t0 + 4s}) {
        const auto verdict = events.note(at);
        EXPECT_FALSE(verdict.alone);
        EXPECT_EQ(verdict.ended_count, 0u);
    }
    EXPECT_EQ(events.counted(), 3u);
    EXPECT_FALSE(events.ended(t0 + 4s));
    EXPECT_EQ(events.end(), t0 + 5s);
    // The first event past the window begins the next and hands over the last one's count.
    const auto next = events.note(t0 + 5s);
    EXPECT_TRUE(next.alone);
    EXPECT_EQ(next.ended_count, 3u);
    EXPECT_EQ(events.counted(), 0u);
    EXPECT_TRUE(events.note(t0 + 6s).alone);
    EXPECT_FALSE(events.note(t0 + 6s).alone);
    // Taken by the owner, a count is not handed over again.
    EXPECT_EQ(events.take(), 1u);
    EXPECT_EQ(events.note(t0 + 11s).ended_count, 0u);
}

TEST(WindowedCount, AZeroWindowLetsEveryEventAlone) {
    const auto t0 = Clock::now();
    WindowedCount events(0s, 1);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(events.note(t0).alone);
    EXPECT_EQ(events.counted(), 0u);
}

}  // namespace
}  // namespace zav
