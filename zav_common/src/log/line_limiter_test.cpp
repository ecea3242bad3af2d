// The limiter of the log lines any client can cause: the first of a cause in an interval at
// once, the rest as one count when the interval has passed, nothing lost, also across threads.

#include "log/line_limiter.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace zav::log {
namespace {

using namespace std::chrono_literals;
using Clock = LineLimiter::Clock;

// What the summaries wrote: "KIND CAUSE +COUNT EXAMPLE".
std::mutex written_mutex;
std::vector<std::string> written;

void drops(std::uint64_t count, std::chrono::milliseconds, std::string_view cause, std::string_view example) {
    std::lock_guard lock(written_mutex);
    written.push_back(fmt::format("drops {} +{} {}", cause, count, example));
}
void refusals(std::uint64_t count, std::chrono::milliseconds, std::string_view cause, std::string_view example) {
    std::lock_guard lock(written_mutex);
    written.push_back(fmt::format("refusals {} +{} {}", cause, count, example));
}

class Lines : public ::testing::Test {
protected:
    void SetUp() override { written.clear(); }
    const Clock::time_point t0 = Clock::now();
};

TEST_F(Lines, TheFirstOfAnIntervalIsWrittenAndTheRestCountedTillItEnds) {
    LineLimiter lines(10s);
    EXPECT_TRUE(lines.admit(drops, "reset", "POST /a", t0));
    EXPECT_FALSE(lines.admit(drops, "reset", "POST /b", t0 + 1s));
    EXPECT_FALSE(lines.admit(drops, "reset", "POST /c", t0 + 9s));
    // Other causes and other kinds of line have intervals of their own.
    EXPECT_TRUE(lines.admit(drops, "408", "PUT /d", t0 + 2s));
    EXPECT_TRUE(lines.admit(refusals, "reset", "", t0 + 2s));
    EXPECT_FALSE(lines.admit(refusals, "reset", "", t0 + 3s));

    // Nothing is due before the first interval holding a count ends; then its count is.
    EXPECT_EQ(lines.flush(t0 + 5s), t0 + 10s);
    EXPECT_TRUE(written.empty());
    EXPECT_EQ(lines.flush(t0 + 10s), t0 + 12s);
    EXPECT_EQ(written, std::vector<std::string>{"drops reset +2 POST /b"});
    EXPECT_EQ(lines.flush(t0 + 12s), Clock::time_point::max());
    EXPECT_EQ(written, (std::vector<std::string>{"drops reset +2 POST /b", "refusals reset +1 "}));

    // After its interval, a cause's next line is written at once again.
    EXPECT_TRUE(lines.admit(drops, "reset", "POST /e", t0 + 13s));
    EXPECT_TRUE(lines.admit(drops, "408", "PUT /f", t0 + 13s));
}

TEST_F(Lines, ACountOwedWhenTheNextIntervalBeginsIsWrittenBeforeItsFirstLine) {
    LineLimiter lines(10s);
    EXPECT_TRUE(lines.admit(drops, "reset", "POST /a", t0));
    EXPECT_FALSE(lines.admit(drops, "reset", "POST /b", t0 + 1s));
    // No flush came in between.
    EXPECT_TRUE(lines.admit(drops, "reset", "POST /c", t0 + 11s));
    EXPECT_EQ(written, std::vector<std::string>{"drops reset +1 POST /b"});
    EXPECT_FALSE(lines.admit(drops, "reset", "POST /d", t0 + 12s));
}

TEST_F(Lines, EveryCountOwedIsWrittenAtTheEnd) {
    {
        LineLimiter lines(10s);
        EXPECT_TRUE(lines.admit(drops, "reset", "POST /a", t0));
        for (int i = 0; i < 5; ++i) EXPECT_FALSE(lines.admit(drops, "reset", "POST /b", t0 + 1s));
    }
    EXPECT_EQ(written, std::vector<std::string>{"drops reset +5 POST /b"});
}

TEST_F(Lines, AZeroIntervalWritesEveryLine) {
    LineLimiter lines(0ms);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(lines.admit(drops, "reset", "POST /a", t0));
    EXPECT_EQ(lines.flush(t0), Clock::time_point::max());
    EXPECT_TRUE(written.empty());
}

TEST_F(Lines, LinesFromManyThreadsAreWrittenOrCountedOnce) {
    constexpr int threads = 8, each = 20'000;
    const char* causes[] = {"reset", "408", "evicted"};
    std::atomic<int> began_counting{0};
    std::atomic<int> admitted{0};
    {
        LineLimiter lines(1ms, [&] { ++began_counting; });  // called from the admitting threads
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                for (int i = 0; i < each; ++i) {
                    if (lines.admit(drops, causes[(t + i) % 3], "POST /api/auth/login")) ++admitted;
                    if (i % 1000 == 0) lines.flush();
                }
            });
        }
        for (auto& w : workers) w.join();
    }
    std::uint64_t counted = 0;
    for (const auto& line : written) {
        const auto plus = line.find(" +");
        counted += std::stoull(line.substr(plus + 2));
    }
    EXPECT_EQ(admitted + counted, std::uint64_t{threads} * each);
    EXPECT_GT(began_counting, 0);
}

}  // namespace
}  // namespace zav::log
