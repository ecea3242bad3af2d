#pragma once
// The live channel at /ws served in-process with the whole router (LiveChannel), and a
// python3-websockets client driven line by line (PyWs): shared by the endpoint's tests.

#include "api/test_support.hpp"
#include "api/ws/endpoint.hpp"
#include "api/ws/messages.hpp"
#include "api/ws/subscriptions.hpp"
#include "log/log_capture.hpp"
#include "tcp_poller/poll_command.hpp"
#include "testing/child_process.hpp"
#include "testing/run_python.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zav::api {

using namespace live;

using auth::Permission;
using testing::ApiHarness;
using testing::LoopbackServer;

const Uuid kA = Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
const Uuid kB = Uuid::parse("9f1c2b3a-4d5e-4f60-8172-a3b4c5d6e7f8");
const Uuid kC = Uuid::parse("00112233-4455-4677-8899-aabbccddeeff");

inline std::string source_dir() {
    const char* dir = std::getenv("ZAV_SOURCE_DIR");
    return dir ? dir : ZAV_SOURCE_DIR;
}

using Child = zav::shell::ChildProcess;

// tools/ws_client/ws_client.py: one command line in, one line out.
class PyWs {
public:
    std::string ask(const std::string& line) {
        if (!child_.write_line(line)) return "write failed";
        return child_.read_line();
    }
    std::string open(std::uint16_t port, const std::string& token) {
        return ask("open ws://127.0.0.1:" + std::to_string(port) + "/ws?token=" + token);
    }
    void send(const std::string& text) { EXPECT_EQ(ask("send " + text), "SENT") << text; }
    // The next message's text, "TIMEOUT" or "CLOSED code reason".
    std::string next(double seconds = 10) {
        auto got = ask("recv " + std::to_string(seconds));
        return got.starts_with("MSG ") ? got.substr(4) : got;
    }
    // Skips messages until one contains `part`; gives it, or the last answer when none came.
    std::string until(const std::string& part, int limit = 50) {
        std::string got;
        for (int i = 0; i < limit; ++i) {
            got = next();
            if (got.find(part) != std::string::npos || got == "TIMEOUT" || got.starts_with("CLOSED")) return got;
        }
        return got;
    }
    // Every command sent before has been carried out once the status reply is here.
    void sync() {
        send(R"({"type":"get_scheduler_status"})");
        EXPECT_NE(until(R"("type":"scheduler_status")"), "TIMEOUT");
    }

private:
    Child child_{{"/usr/bin/python3", source_dir() + "/tools/ws_client/ws_client.py"}};
};

inline std::string notification_json(const std::string& text) {
    return R"({"type":"notification","data":{"level":"info","message":")" + text + R"("}})";
}
inline std::string status_json(const Uuid& id) {
    return R"({"type":"device_status","data":{"device_id":")" + id.to_string() +
           R"(","online":true,"last_error":null}})";
}

class LiveChannel : public ::testing::Test {
protected:
    LiveChannel() : LiveChannel(std::nullopt) {}
    // With `timeouts`, the server routes /ws alone, upgraded with them.
    explicit LiveChannel(std::optional<WsTimeouts> timeouts)
        : server{timeouts ? ws_router(api.state(), *timeouts) : api.router_ptr()} {}
    // The server routes /ws alone, upgraded with `timeouts`, counting subscriptions in
    // `subscriptions` and serving within `budget`.
    LiveChannel(WsTimeouts timeouts, std::shared_ptr<SubscriptionLedger> subscriptions,
                std::shared_ptr<front::ClientBudget> budget)
        : server{ws_router(api.state(), timeouts, std::move(subscriptions)), ServerLimits{}, 1,
                 std::chrono::seconds(10), std::move(budget)} {}

    // The route /ws alone, upgraded with `timeouts` and counting subscriptions in `subscriptions`.
    static std::shared_ptr<Router> ws_router(
        server::AppState& state, WsTimeouts timeouts,
        std::shared_ptr<SubscriptionLedger> subscriptions = std::make_shared<SubscriptionLedger>()) {
        auto router = std::make_shared<Router>(state);
        router->get("/ws", [timeouts, subscriptions](server::AppState& s, Request& r) {
            return ws_upgrade(s, r, subscriptions, timeouts);
        });
        return router;
    }

    // The clients are gone; the server's I/O thread stops only once their connections have
    // ended, so that no connection is torn down half-way with the I/O context.
    void TearDown() override {
        wait_for_connections_to_end();
        server.on_server_thread([] {});
    }
    // Also before a test reads the lines a connection logs as it ends.
    void wait_for_connections_to_end() { EXPECT_TRUE(wait_for_connections(0)) << "a connection outlived its client"; }
    // Whether `count` connections hold a receiver of the live events within 10 s (each takes
    // its own once the handshake has been answered).
    bool wait_for_connections(std::size_t count) {
        for (int i = 0; i < 200 && api.state().events.receiver_count() != count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return api.state().events.receiver_count() == count;
    }

    void publish(WsServerMessage message) {
        api.state().events.send(std::make_shared<const WsServerMessage>(std::move(message)));
    }
    void notify(const std::string& text) { publish({Notification{scheduler::LogLevel::info, text}}); }
    void device_status(const Uuid& id) { publish({DeviceStatus{id, true, std::nullopt}}); }
    std::string ids(std::initializer_list<std::string> list) {
        std::string out;
        for (const auto& id : list) out += (out.empty() ? "\"" : ",\"") + id + "\"";
        return "[" + out + "]";
    }

    ApiHarness api{"ws"};
    LoopbackServer server;
    std::string admin = api.admin_token();
};

// ---- the handshake ----

inline void expect_body(const std::string& body, const std::string& expected) {
    if (expected.ends_with("...")) {
        EXPECT_TRUE(body.starts_with(expected.substr(0, expected.size() - 3))) << body;
    } else {
        EXPECT_EQ(body, expected);
    }
}

inline std::string expired_token() {
    auto claims = auth::testing::test_claims({});
    claims.iat -= 7200;
    claims.exp -= 7200;
    return auth::sign_token(auth::SigningKey(testing::test_jwt_secret), claims);
}

}  // namespace zav::api
