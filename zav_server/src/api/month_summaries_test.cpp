// The month's shared summary: one build and one text for the callers of a month, a fresh build
// past its time, months built apart and few kept, a failure shared and not kept; and the
// reading-status answer's place of its owner, held while its long text is sent in parts.

#include "api/answer_places.hpp"
#include "api/month_summaries.hpp"
#include "api/reading_status.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace zav::api {
namespace {

using namespace std::chrono_literals;

boost::asio::awaitable<void> pause(std::chrono::milliseconds d) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// Builds "year-month #n" (n counting every build) after a pause, so that callers that arrive
// meanwhile find it in progress; fails while `fail` holds.
struct FakeBuild {
    std::atomic<int> count{0};
    std::atomic<bool> fail{false};
    MonthSummaries::Build build() {
        return [this](std::int32_t year, std::uint32_t month) { return run(year, month); };
    }
    boost::asio::awaitable<std::string> run(std::int32_t year, std::uint32_t month) {
        const int n = ++count;
        co_await pause(20ms);
        if (fail) throw std::runtime_error("база недоступна");
        co_return fmt::format("{}-{} #{}", year, month, n);
    }
};

// Runs `task` to its end on a context of its own.
template <class T>
T run(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    return done.get();
}

// `callers` callers of one month at once, run to their end: their texts, or the failure of one.
std::vector<std::shared_ptr<const std::string>> at_once(MonthSummaries& summaries, std::size_t callers,
                                                        std::int32_t year, std::uint32_t month) {
    boost::asio::io_context io;
    std::vector<std::shared_ptr<const std::string>> texts(callers);
    std::exception_ptr failed;
    for (std::size_t i = 0; i < callers; ++i) {
        boost::asio::co_spawn(io, summaries.text(year, month),
                              [&, i](std::exception_ptr e, std::shared_ptr<const std::string> text) {
                                  if (e) failed = e;
                                  texts[i] = std::move(text);
                              });
    }
    io.run();
    if (failed) std::rethrow_exception(failed);
    return texts;
}

TEST(MonthSummaries, ManyCallersOfOneMonthShareOneBuildAndOneText) {
    FakeBuild fake;
    const auto summaries = MonthSummaries::make({.keep = 1h, .months = 4}, fake.build());
    const auto texts = at_once(*summaries, 16, 2024, 2);
    EXPECT_EQ(summaries->builds(), 1u);
    for (const auto& text : texts) {
        EXPECT_EQ(text.get(), texts[0].get());  // the one text, never a copy
        EXPECT_EQ(*text, "2024-2 #1");
    }
    // A caller within its time is given the same text without a build.
    EXPECT_EQ(run(summaries->text(2024, 2)).get(), texts[0].get());
    EXPECT_EQ(fake.count, 1);
}

TEST(MonthSummaries, ACallerPastTheKeepTimeGetsAFreshBuild) {
    FakeBuild fake;
    const auto summaries = MonthSummaries::make({.keep = 1ms, .months = 4}, fake.build());
    EXPECT_EQ(*run(summaries->text(2024, 2)), "2024-2 #1");
    run(pause(10ms));
    EXPECT_EQ(*run(summaries->text(2024, 2)), "2024-2 #2");
    EXPECT_EQ(summaries->builds(), 2u);
}

TEST(MonthSummaries, MonthsAreBuiltApartAndAtMostTheBoundKept) {
    FakeBuild fake;
    const auto summaries = MonthSummaries::make({.keep = 1h, .months = 2}, fake.build());
    EXPECT_EQ(*run(summaries->text(2024, 1)), "2024-1 #1");
    EXPECT_EQ(*run(summaries->text(2024, 2)), "2024-2 #2");
    EXPECT_EQ(*run(summaries->text(2023, 2)), "2023-2 #3");  // the same month of another year
    EXPECT_EQ(summaries->kept(), 2u);
    // The oldest built went; the newest are still served.
    EXPECT_EQ(*run(summaries->text(2023, 2)), "2023-2 #3");
    EXPECT_EQ(*run(summaries->text(2024, 2)), "2024-2 #2");
    EXPECT_EQ(*run(summaries->text(2024, 1)), "2024-1 #4");
    EXPECT_EQ(summaries->kept(), 2u);
    EXPECT_EQ(summaries->builds(), 4u);
}

TEST(MonthSummaries, AFailureReachesEveryWaiterAndIsNotKept) {
    FakeBuild fake;
    fake.fail = true;
    const auto summaries = MonthSummaries::make({.keep = 1h, .months = 4}, fake.build());
    EXPECT_THROW(at_once(*summaries, 4, 2024, 2), std::runtime_error);
    EXPECT_EQ(summaries->builds(), 1u);
    EXPECT_EQ(summaries->kept(), 0u);
    fake.fail = false;
    EXPECT_EQ(*run(summaries->text(2024, 2)), "2024-2 #2");
}

boost::asio::awaitable<Response> ask(MonthSummaries& summaries, AnswerPlaces& places, const Request& request) {
    auto query = Query<ReadingStatusQuery, refuse_reading_status_period>::read(request);
    co_return co_await get_reading_status(summaries, places, request, std::get<0>(std::move(query)));
}

boost::asio::awaitable<std::string> rest(Response& response) {
    std::string body = response.body;
    while (auto part = co_await response.stream()) {
        EXPECT_LE(part->size(), 64u * 1024);
        body += *part;
    }
    co_return body;
}

TEST(ReadingStatusAnswer, HoldsItsOwnersPlaceWhileItsLongTextIsSentInParts) {
    // Held by a shared pointer, as the process's are: a place keeps its places alive.
    const auto held =
        std::make_shared<AnswerPlaces>(AnswerPlaces::Settings{.running = 1, .waiting = 0, .patience = 10ms});
    AnswerPlaces& places = *held;
    const std::string long_text(200 * 1024 + 7, 'x');
    const auto summaries =
        MonthSummaries::make({}, [&long_text](std::int32_t, std::uint32_t) -> boost::asio::awaitable<std::string> {
            co_return long_text;
        });
    const auto summary_request = [](std::string address) {
        Request r;
        r.client_address = std::move(address);
        r.query = "year=2024&month=2";
        return r;
    };
    const auto request = summary_request("10.9.8.7");
    const auto owner = answer_owner(request);
    auto response = run(ask(*summaries, places, request));
    ASSERT_EQ(response.status, 200u);
    ASSERT_TRUE(response.stream);
    EXPECT_EQ(places.running(owner.key), 1u);
    // Its owner's next summary is refused as a list past its places.
    const auto refused = run(ask(*summaries, places, request));
    EXPECT_EQ(refused.status, 429u);
    EXPECT_EQ(refused.header("Retry-After"), "1");
    // Another owner's is answered, from the same text.
    const auto other = summary_request("10.9.9.9");
    auto answered = run(ask(*summaries, places, other));
    EXPECT_EQ(run(rest(answered)), long_text);
    EXPECT_EQ(run(rest(response)), long_text);
    EXPECT_EQ(summaries->builds(), 1u);
    // Sent: the place is given back once the answer goes.
    response = Response{};
    EXPECT_EQ(places.running(owner.key), 0u);
}

}  // namespace
}  // namespace zav::api
