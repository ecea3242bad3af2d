// Requests that need the database while it is stopped or frozen (SIGSTOP: a hung server, a
// partition) each answer their 500 within the database's operation deadline, however many
// arrive at once (100 long lists and 50 device lists); once the database is back, the next request succeeds on the same state.
// The bound is loose (a loaded machine is slow to run timers): a fault test, not a timing.

#include "api/test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace zav::api {
namespace {

using testing::ApiHarness;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using auth::Permission;

constexpr auto bound = db::limits::operation_deadline + 5s;

struct Answer {
    int status = 0;
    Clock::duration took{};
};

// Runs every request through the router at once on one I/O thread.
std::vector<Answer> call_at_once(ApiHarness& api, const std::vector<std::string>& targets, const std::string& token) {
    boost::asio::io_context io;
    std::vector<Answer> answers(targets.size());
    std::vector<Request> requests;
    for (const auto& target : targets) requests.push_back(ApiHarness::make_request(Method::get, target, token, {}, {}));
    const auto start = Clock::now();
    for (std::size_t i = 0; i < targets.size(); ++i) {
        boost::asio::co_spawn(
            io,
            [&api, &requests, &answers, i, start]() -> boost::asio::awaitable<void> {
                auto task = api.router().handle(requests[i]);
                const auto response = co_await std::move(task);
                answers[i] = Answer{static_cast<int>(response.status), Clock::now() - start};
            },
            boost::asio::detached);
    }
    io.run();
    return answers;
}

enum class Outage { stopped, frozen };

TEST(StalledDatabase, EveryRequestAnswers500WithinTheDeadlineAndTheNextOneAfterSucceeds) {
    for (const auto outage : {Outage::stopped, Outage::frozen}) {
        const char* name = outage == Outage::stopped ? "stopped" : "frozen";
        db::testing::OwnTestServer server;
        ApiHarness api("stalled", server.uri());
        const auto token = api.token({Permission::readings_read, Permission::devices_read, Permission::schedules_read,
                                      Permission::journal_read});
        const std::string readings = "/api/readings?device_id=" + Uuid::new_v4().to_string();
        ASSERT_EQ(api.call(Method::get, readings, token).status, 200) << name;

        // A caller the deadline misses fails the test rather than hanging it.
        std::mutex mutex;
        std::condition_variable_any wake;
        std::jthread watchdog([&](std::stop_token stop) {
            std::unique_lock lock(mutex);
            wake.wait_for(lock, stop, bound + 10s, [] { return false; });
            if (!stop.stop_requested()) server.thaw();
        });
        if (outage == Outage::stopped) {
            server.stop();
        } else {
            server.freeze();
        }
        // The long lists read a cursor, and the cursors that keep a database client are
        // bounded (half the pool): 100 of them at once wait for one another, and that wait
        // counts against the same deadline.
        const std::string lists[] = {readings, "/api/devices/" + Uuid::new_v4().to_string() + "/protocol-logs?limit=0",
                                     "/api/event-logs?limit=0"};
        std::vector<std::string> targets;
        for (int i = 0; i < 100; ++i) {
            targets.push_back(lists[i % 3]);
            if (i % 2) targets.push_back("/api/devices");
        }
        const auto answers = call_at_once(api, targets, token);
        watchdog.request_stop();
        watchdog.join();
        for (std::size_t i = 0; i < answers.size(); ++i) {
            EXPECT_EQ(answers[i].status, 500) << name << " " << targets[i];
            EXPECT_LT(answers[i].took, bound)
                << name << " " << targets[i] << " answered after "
                << std::chrono::duration_cast<std::chrono::milliseconds>(answers[i].took).count() << " ms";
        }

        if (outage == Outage::stopped) {
            server.restart();
        } else {
            server.thaw();
        }
        EXPECT_EQ(api.call(Method::get, readings, token).status, 200) << name;
        EXPECT_EQ(api.call(Method::get, "/api/devices", token).status, 200) << name;
    }
}

}  // namespace
}  // namespace zav::api
