// Requests that need the database while it is stopped or frozen (SIGSTOP: a hung server, a
// partition) each answer their 500 within the database's operation deadline, however many
// arrive at once (100 long lists and 50 device lists); once the database is back, the next request succeeds on the same state.
// The bound is loose (a loaded machine is slow to run timers): a fault test, not a timing.
// Each such 500 is the route's own answer, and the server log says why, once.

#include "api/test_support.hpp"
#include "log/log_capture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

namespace zav::api {
namespace {

using testing::ApiHarness;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using auth::Permission;
using zav::log::testing::LogCapture;

constexpr auto bound = db::limits::operation_deadline + 5s;

struct Answer {
    int status = 0;
    Clock::duration took{};
};

// Runs every request through the router at once on one I/O thread, each of an account of its
// own (one account's list answers at once are bounded: api/answer_places.hpp) carrying
// `permissions`.
std::vector<Answer> call_at_once(ApiHarness& api, const std::vector<std::string>& targets,
                                 const std::vector<auth::Permission>& permissions) {
    boost::asio::io_context io;
    std::vector<Answer> answers(targets.size());
    std::vector<Request> requests;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const auto token =
            api.token(permissions, "Тестовая роль", fmt::format("{:08x}-2222-4333-8444-555555555555", i));
        requests.push_back(ApiHarness::make_request(Method::get, targets[i], token, {}, {}));
    }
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
        const std::vector<auth::Permission> permissions{Permission::readings_read, Permission::devices_read,
                                                        Permission::schedules_read, Permission::journal_read};
        const auto token = api.token(permissions);
        const std::string readings = "/api/readings?device_id=" + Uuid::new_v4().to_string();
        ASSERT_EQ(api.call(Method::get, readings, token).status, 200) << name;

        // A caller the deadline misses fails the test rather than hanging it.
        db::testing::Watchdog watchdog(server, bound + 10s);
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
        const auto answers = call_at_once(api, targets, permissions);
        watchdog.stop();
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

// The database stopped: each route answers 500 in its own form, and one line at error on the
// route's log target says why, naming the method and the route; no other line repeats the cause.
TEST(StoppedDatabase, EachFailureIsAnsweredInTheRoutesFormAndItsCauseLoggedOnce) {
    db::testing::OwnTestServer server;
    ApiHarness api("stopped_log", server.uri());
    const auto token = api.token({Permission::readings_read, Permission::devices_read});
    server.stop();
    struct Case {
        Method method;
        std::string target;
        std::string body;
        std::string log_target;
        std::string line_start;  // the context, then the cause
        std::string line_end;    // the method and the route
        std::string answer;
        std::string content_type;
    };
    const std::vector<Case> cases{
        {Method::get, "/api/devices", "", "zav_server::api::catalogue",
         "Ошибка обработки приборов: ", " (GET /api/devices)", "", ""},
        {Method::get, "/api/readings?device_id=" + Uuid::new_v4().to_string(), "", "zav_server::api::readings",
         "Ошибка получения показаний: ", " (GET /api/readings)", "", ""},
        {Method::post, "/api/auth/login", R"({"username":"admin","password":"admin-password"})",
         "zav_server::api::auth", "DB error: ", " (POST /api/auth/login)",
         R"({"error":"Ошибка сервера","code":"server_error"})", "application/json"},
    };
    for (const auto& c : cases) {
        LogCapture route_log(c.log_target), api_log("zav_server::api"), db_log("zav_server::db"),
            server_log("zav_server::api::server");
        const auto reply = api.call(c.method, c.target, c.method == Method::get ? token : "", c.body);
        EXPECT_EQ(reply.status, 500u) << c.target;
        EXPECT_EQ(reply.body, c.answer) << c.target;
        EXPECT_EQ(reply.content_type, c.content_type) << c.target;

        const auto errors = route_log.lines("ERROR");
        ASSERT_EQ(errors.size(), 1u) << c.target << ::testing::PrintToString(route_log.lines());
        const auto& line = errors[0];
        ASSERT_TRUE(line.starts_with(c.line_start)) << line;
        ASSERT_TRUE(line.ends_with(c.line_end)) << line;
        const auto cause = line.substr(c.line_start.size(), line.size() - c.line_start.size() - c.line_end.size());
        EXPECT_GT(cause.size(), 5u) << line;
        std::size_t mentions = 0;
        for (const auto* capture : {&route_log, &api_log, &db_log, &server_log}) {
            for (const auto& message : capture->messages()) mentions += message.find(cause) != std::string::npos;
        }
        EXPECT_EQ(mentions, 1u) << c.target << " " << cause;
    }
}

// A device posted while the database is frozen past the deadline: the request answers 500 at its
// deadline, its insert (begun before the freeze showed) lands once the database is back, and
// its audit entry is stored after it all the same.
TEST(StalledDatabase, ARecordStoredAfterItsRequestsDeadlineHasItsAuditEntry) {
    db::testing::OwnTestServer server;
    ApiHarness api("stalled_audit", server.uri());
    const auto token = api.token({Permission::devices_create, Permission::devices_read});
    const std::string id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    const std::string body =
        R"({"id":")" + id +
        R"(","name":"ВКТ-7 #1","device_type":"vkt7","resource_type":"heating",)"
        R"("connection":{"client":{"host":"10.0.0.5","port":4001}},"modbus_address":1,)"
        R"("enabled":true,"created_at":"2026-03-01T00:00:00Z","updated_at":"2026-03-01T00:00:00Z",)"
        R"("metadata":{}})";
    auto request = ApiHarness::make_request(Method::post, "/api/devices", token, body, {});
    // A thaw that never comes fails the test rather than hanging it.
    db::testing::Watchdog watchdog(server, bound + 20s);
    server.freeze();
    boost::asio::io_context io;
    std::optional<Answer> answer;
    const auto start = Clock::now();
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            auto task = api.router().handle(request);
            const auto response = co_await std::move(task);
            answer = Answer{static_cast<int>(response.status), Clock::now() - start};
            server.thaw();
        },
        boost::asio::detached);
    // Runs until the request's change and its entry have ended too.
    io.run();
    watchdog.stop();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 500);
    EXPECT_GE(answer->took, db::limits::operation_deadline) << "answered before the deadline: the freeze missed it";

    EXPECT_EQ(api.call(Method::get, "/api/devices/" + id, token).status, 200) << "stored once the database was back";
    const auto entries = api.event_logs();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].action, records::EventAction::Create);
    EXPECT_EQ(entries[0].entity_type, records::EntityType::Device);
    EXPECT_EQ(entries[0].entity_id, id);
}

}  // namespace
}  // namespace zav::api
