// The live channel at /ws: the handshake's refusals in their order (through the router and
// over raw sockets), then whole connections driven by python3-websockets, an independent
// client: subscriptions, commands and their permissions, refusals, lag, token expiry, and the
// keep-alive pings (with a one-second idle time).

#include "api/test_support.hpp"
#include "api/ws/endpoint.hpp"
#include "api/ws/messages.hpp"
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
namespace {

using namespace live;

using auth::Permission;
using testing::ApiHarness;
using testing::LoopbackServer;

const Uuid kA = Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
const Uuid kB = Uuid::parse("9f1c2b3a-4d5e-4f60-8172-a3b4c5d6e7f8");
const Uuid kC = Uuid::parse("00112233-4455-4677-8899-aabbccddeeff");

std::string source_dir() {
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

std::string notification_json(const std::string& text) {
    return R"({"type":"notification","data":{"level":"info","message":")" + text + R"("}})";
}
std::string status_json(const Uuid& id) {
    return R"({"type":"device_status","data":{"device_id":")" + id.to_string() +
           R"(","online":true,"last_error":null}})";
}

class LiveChannel : public ::testing::Test {
protected:
    LiveChannel() : LiveChannel(std::nullopt) {}
    // With `timeouts`, the server routes /ws alone, upgraded with them.
    explicit LiveChannel(std::optional<WsTimeouts> timeouts)
        : server{timeouts ? ws_router(api.state(), *timeouts) : api.router_ptr()} {}

    static std::shared_ptr<Router> ws_router(server::AppState& state, WsTimeouts timeouts) {
        auto router = std::make_shared<Router>(state);
        router->get("/ws", [timeouts](server::AppState& s, Request& r) { return ws_upgrade(s, r, timeouts); });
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

struct HandshakeCase {
    const char* name;
    Method method;
    unsigned version;
    Headers headers;
    std::string query;
    unsigned status;
    std::string body;  // exact, or its beginning when it ends in "..."
};

std::vector<HandshakeCase> handshake_cases(const std::string& token, const std::string& expired) {
    const Headers good{{"Connection", "Upgrade"},
                       {"Upgrade", "websocket"},
                       {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                       {"Sec-WebSocket-Version", "13"}};
    auto without = [&](std::string_view name) {
        Headers h;
        for (const auto& kv : good) {
            if (kv.first != name) h.push_back(kv);
        }
        return h;
    };
    auto with = [&](std::string_view name, std::string value) {
        auto h = without(name);
        h.emplace_back(std::string(name), std::move(value));
        return h;
    };
    const std::string q = "?token=" + token;
    return {
        {"HEAD reaches the handler", Method::head, 11, good, q, 405, ""},
        {"no Connection", Method::get, 11, without("Connection"), q, 400,
         "Connection header did not include 'upgrade'"},
        {"Connection without upgrade", Method::get, 11, with("Connection", "keep-alive"), q, 400,
         "Connection header did not include 'upgrade'"},
        {"Upgrade of another protocol", Method::get, 11, with("Upgrade", "h2c"), q, 400,
         "`Upgrade` header did not include 'websocket'"},
        {"no key", Method::get, 11, without("Sec-WebSocket-Key"), q, 400, "`Sec-WebSocket-Key` header missing"},
        {"version 8", Method::get, 11, with("Sec-WebSocket-Version", "8"), q, 400,
         "`Sec-WebSocket-Version` header did not include '13'"},
        {"no version", Method::get, 11, without("Sec-WebSocket-Version"), q, 400,
         "`Sec-WebSocket-Version` header did not include '13'"},
        {"HTTP/1.0", Method::get, 10, good, q, 426,
         "WebSocket request couldn't be upgraded since no upgrade state was present"},
        {"the checks come before the token", Method::get, 11, without("Upgrade"), "", 400,
         "`Upgrade` header did not include 'websocket'"},
        {"no token", Method::get, 11, good, "", 400, "Failed to deserialize query string: ..."},
        {"a bad token", Method::get, 11, good, "?token=abc", 401, R"({"error":...)"},
        {"an expired token", Method::get, 11, good, "?token=" + expired, 401,
         R"({"error":"ExpiredSignature","code":"token_expired"})"},
    };
}

void expect_body(const std::string& body, const std::string& expected) {
    if (expected.ends_with("...")) {
        EXPECT_TRUE(body.starts_with(expected.substr(0, expected.size() - 3))) << body;
    } else {
        EXPECT_EQ(body, expected);
    }
}

std::string expired_token() {
    auto claims = auth::testing::test_claims({});
    claims.iat -= 7200;
    claims.exp -= 7200;
    return auth::sign_token(auth::SigningKey(testing::test_jwt_secret), claims);
}

TEST_F(LiveChannel, HandshakeChecksInOrderThroughTheRouter) {
    for (const auto& c : handshake_cases(admin, expired_token())) {
        SCOPED_TRACE(c.name);
        auto request = ApiHarness::make_request(c.method, "/ws" + c.query, {}, {}, c.headers);
        request.version = c.version;
        const auto response = api.run(api.router().handle(request));
        EXPECT_EQ(response.status, c.status);
        EXPECT_FALSE(response.upgrade);
        if (c.method != Method::head) expect_body(response.body, c.body);
    }
    // Values compare case-insensitively; Connection is a list of tokens.
    for (const auto& [connection, upgrade] :
         {std::pair{"keep-alive, Upgrade", "WebSocket"}, std::pair{"UPGRADE", "websocket"}}) {
        auto request = ApiHarness::make_request(Method::get, "/ws?token=" + admin, {}, {},
                                                {{"connection", connection},
                                                 {"upgrade", upgrade},
                                                 {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                                 {"sec-websocket-version", "13"}});
        const auto response = api.run(api.router().handle(request));
        EXPECT_TRUE(response.upgrade) << connection << " / " << upgrade << ": " << response.status << " "
                                      << response.body;
    }
    // Other methods never reach the handler.
    const auto post = api.call(Method::post, "/ws?token=" + admin);
    EXPECT_EQ(post.status, 405u);
    EXPECT_EQ(post.header("Allow").value_or(""), "GET,HEAD");
}

TEST_F(LiveChannel, HandshakeChecksOverRawSockets) {
    // The same requests written by hand on a socket: Beast's own refusals never show.
    std::string requests = "[";
    const auto cases = handshake_cases(admin, expired_token());
    for (const auto& c : cases) {
        std::string text = std::string(c.method == Method::head ? "HEAD" : "GET") + " /ws" + c.query + " HTTP/1." +
                           (c.version == 10 ? "0" : "1") + "\\r\\nHost: 127.0.0.1\\r\\n";
        for (const auto& [name, value] : c.headers) text += name + ": " + value + "\\r\\n";
        requests += (requests.size() > 1 ? ",\"" : "\"") + text + "\\r\\n\"";
    }
    requests += "]";
    const auto run = zav::shell::run_python_script(R"(
import socket, sys, json
for request in json.loads(sys.argv[2]):
    s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
    s.sendall(request.encode())
    s.shutdown(socket.SHUT_WR)
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    print(head.split(b"\r\n")[0].decode().split(" ")[1], body.decode())
)",
                                                   std::to_string(server.port()) + " '" + requests + "'");
    ASSERT_EQ(run.status, 0) << run.output;
    std::istringstream lines(run.output);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        EXPECT_EQ(line.substr(0, 3), std::to_string(c.status));
        if (c.method != Method::head) expect_body(line.substr(4), c.body);
    }
}

// ---- connections ----

TEST_F(LiveChannel, SubscriptionsChooseTheDeviceEvents) {
    PyWs c;
    ASSERT_EQ(c.open(server.port(), admin), "OPEN");
    c.sync();
    device_status(kA);
    notify("один");
    EXPECT_EQ(c.next(), notification_json("один")) << "no device event without a subscription";

    // A list with one bad id is refused whole: nothing of it applies.
    c.send(R"({"type":"subscribe","data":{"device_ids":)" + ids({kA.to_string(), "nope"}) + "}}");
    c.sync();
    device_status(kA);
    notify("два");
    EXPECT_EQ(c.next(), notification_json("два"));

    c.send(R"({"type":"subscribe","data":{"device_ids":)" + ids({kA.to_string(), kB.to_string(), kA.to_string()}) +
           "}}");
    c.send(R"({"type":"unsubscribe","data":{"device_ids":)" + ids({kB.to_string(), kC.to_string()}) + "}}");
    c.sync();
    device_status(kB);
    device_status(kA);
    publish({PollProgress{kA, kC, StepChanged{PollStep::identifying}}});
    publish({PollProgress{kB, kC, StepChanged{PollStep::identifying}}});
    notify("три");
    EXPECT_EQ(c.next(), status_json(kA));
    EXPECT_EQ(c.next(), R"({"type":"poll_progress","data":{"device_id":")" + kA.to_string() + R"(","session_id":")" +
                            kC.to_string() + R"(","event":{"kind":"step_changed","payload":"identifying"}}})");
    EXPECT_EQ(c.next(), notification_json("три"));
}

// A connection follows at most ws_subscription_cap devices: a subscribe that would pass it
// is refused whole with an error notification; ids already followed do not count again.
TEST_F(LiveChannel, SubscriptionsHaveACap) {
    const std::string refusal = R"({"type":"notification","data":{"level":"error","message":")" +
                                std::string(ws_subscription_cap_text) + R"("}})";
    auto subscribe = [](const std::vector<std::string>& list) {
        std::string text = R"({"type":"subscribe","data":{"device_ids":[)";
        for (std::size_t i = 0; i < list.size(); ++i) text += (i ? ",\"" : "\"") + list[i] + "\"";
        return text + "]}}";
    };
    std::vector<std::string> full{kA.to_string()};
    while (full.size() < ws_subscription_cap) full.push_back(Uuid::new_v4().to_string());

    PyWs c;
    ASSERT_EQ(c.open(server.port(), admin), "OPEN");
    c.send(subscribe(full));
    c.sync();  // accepted without a word
    c.send(subscribe({kA.to_string(), full.back(), kA.to_string()}));
    c.sync();  // nothing new: still accepted
    c.send(subscribe({kA.to_string(), kB.to_string()}));
    EXPECT_EQ(c.next(), refusal);
    device_status(kB);
    device_status(kA);
    EXPECT_EQ(c.next(), status_json(kA)) << "the refused subscribe added nothing";

    c.send(R"({"type":"unsubscribe","data":{"device_ids":[")" + full.back() + R"("]}})");
    c.send(subscribe({kB.to_string(), kB.to_string()}));
    c.sync();
    device_status(kB);
    EXPECT_EQ(c.next(), status_json(kB)) << "room again after an unsubscribe";

    // One subscribe past the cap on its own is refused whole too.
    PyWs fresh;
    ASSERT_EQ(fresh.open(server.port(), admin), "OPEN");
    full.push_back(kB.to_string());
    fresh.send(subscribe(full));
    EXPECT_EQ(fresh.next(), refusal);
    device_status(kA);
    notify("после");
    EXPECT_EQ(fresh.next(), notification_json("после"));
}

TEST_F(LiveChannel, FramesThatAreNoCommandsChangeNothing) {
    PyWs c;
    ASSERT_EQ(c.open(server.port(), admin), "OPEN");
    for (const std::string text :
         {"not json", R"({"type":"launch"})", R"({"type":"Subscribe","data":{"device_ids":[]}})",
          R"({"type":"get_scheduler_status"} {})", R"({"type":"get_scheduler_status","data":{}})"}) {
        c.send(text);
    }
    EXPECT_EQ(c.ask("sendbin 0001ff"), "SENT");
    c.send(R"({"type":"get_scheduler_status"})");
    EXPECT_EQ(c.next(), R"({"type":"scheduler_status","data":{"state":"stopped","active_rules":0,"running_polls":0}})")
        << "the first answer is the status: nothing before it was taken as a command";
}

TEST_F(LiveChannel, SchedulerCommandsReachEveryConnectionAndStatusOnlyTheAsker) {
    PyWs one, two;
    ASSERT_EQ(one.open(server.port(), admin), "OPEN");
    ASSERT_EQ(two.open(server.port(), admin), "OPEN");
    one.sync();
    two.sync();
    one.send(R"({"type":"pause_scheduler"})");
    for (auto* c : {&one, &two}) {
        EXPECT_NE(c->until("Планировщик приостановлен").find(R"("type":"scheduler_log")"), std::string::npos);
        EXPECT_EQ(c->until("scheduler_status"),
                  R"({"type":"scheduler_status","data":{"state":"paused","active_rules":0,"running_polls":0}})");
    }
    two.send(R"({"type":"get_scheduler_status"})");
    EXPECT_NE(two.next().find(R"("state":"paused")"), std::string::npos);
    EXPECT_EQ(one.next(0.5), "TIMEOUT") << "the status answer goes to the asker only";

    one.send(R"({"type":"start_scheduler"})");
    for (auto* c : {&one, &two}) {
        EXPECT_NE(c->until("Планировщик возобновлён"), "TIMEOUT");
        EXPECT_NE(c->until("scheduler_status").find(R"("state":"running")"), std::string::npos);
    }
    two.send(R"({"type":"stop_scheduler"})");
    for (auto* c : {&one, &two}) {
        EXPECT_NE(c->until("Планировщик остановлен"), "TIMEOUT");
        EXPECT_NE(c->until("scheduler_status").find(R"("state":"stopped")"), std::string::npos);
    }
    // A rule run by hand: its checks are journalled and reach everybody.
    one.send(R"({"type":"run_rule_now","data":{"rule_id":")" + kC.to_string() + R"("}})");
    for (auto* c : {&one, &two}) {
        const auto line = c->until("Правило не найдено");
        EXPECT_NE(line.find(R"("rule_id":")" + kC.to_string()), std::string::npos) << line;
        EXPECT_NE(line.find(R"("level":"error")"), std::string::npos) << line;
    }
}

TEST_F(LiveChannel, PollNowQueuesARegularPoll) {
    log::testing::LogCapture capture("zav_server::api::ws");
    {
        PyWs c;
        ASSERT_EQ(c.open(server.port(), admin), "OPEN");
        c.send(R"({"type":"poll_now","data":{"device_id":")" + kC.to_string() + R"("}})");
        c.sync();
        auto queued = api.poll_rx().try_recv();
        ASSERT_TRUE(queued && *queued);
        const auto* poll = std::get_if<tcp_poller::PollDevice>(&(*queued)->value);
        ASSERT_NE(poll, nullptr);
        EXPECT_EQ(poll->device_id, kC) << "no look-up: an unknown device is sent all the same";
        EXPECT_FALSE(poll->data_types || poll->journal || poll->from || poll->to);

        server.on_server_thread([&] { api.close_poll_channel(); });
        c.send(R"({"type":"poll_now","data":{"device_id":")" + kC.to_string() + R"("}})");
        c.sync();
    }
    wait_for_connections_to_end();
    EXPECT_EQ(capture.lines("ERROR"), std::vector<std::string>{"Ошибка отправки PollCommand: channel closed"});
    EXPECT_EQ(capture.lines("INFO")[1], "WS PollNow: " + kC.to_string());
}

TEST_F(LiveChannel, EachCommandNeedsItsPermission) {
    PyWs bare, other;
    ASSERT_EQ(bare.open(server.port(), api.token({})), "OPEN");
    ASSERT_EQ(other.open(server.port(), admin), "OPEN");
    other.sync();
    const std::string refusal = R"({"type":"notification","data":{"level":"error","message":"Недостаточно прав"}})";
    const std::pair<std::string, Permission> commands[] = {
        {R"({"type":"subscribe","data":{"device_ids":[]}})", Permission::readings_read},
        {R"({"type":"poll_now","data":{"device_id":")" + kA.to_string() + R"("}})", Permission::schedules_run},
        {R"({"type":"start_scheduler"})", Permission::scheduler_control},
        {R"({"type":"pause_scheduler"})", Permission::scheduler_control},
        {R"({"type":"stop_scheduler"})", Permission::scheduler_control},
        {R"({"type":"run_rule_now","data":{"rule_id":")" + kA.to_string() + R"("}})", Permission::schedules_run},
        {R"({"type":"get_scheduler_status"})", Permission::schedules_read},
    };
    for (const auto& [command, permission] : commands) {
        SCOPED_TRACE(command);
        bare.send(command);
        EXPECT_EQ(bare.next(), refusal);
    }
    bare.send(R"({"type":"unsubscribe","data":{"device_ids":[]}})");
    EXPECT_EQ(bare.next(0.5), "TIMEOUT") << "unsubscribe needs no permission and answers nothing";
    EXPECT_EQ(other.next(0.5), "TIMEOUT") << "nothing happened that others could see";
    EXPECT_FALSE(api.poll_rx().try_recv());

    // The access-denied entries are written in the background.
    std::vector<records::EventLog> entries;
    for (int i = 0; i < 100 && entries.size() < std::size(commands); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        entries = api.event_logs();
    }
    // In any order: each is written by a task of its own.
    std::multiset<std::string> denied, expected;
    for (const auto& entry : entries) {
        EXPECT_EQ(entry.action, records::EventAction::AccessDenied);
        denied.insert(entry.entity_id);
    }
    for (const auto& command : commands) expected.insert(std::string(auth::code(command.second)));
    EXPECT_EQ(denied, expected);
}

TEST_F(LiveChannel, ASlowClientIsToldWhatItMissedAndGoesOnWithTheOldestKept) {
    log::testing::LogCapture capture("zav_server::api::ws");
    {
        PyWs c;
        ASSERT_EQ(c.open(server.port(), admin), "OPEN");
        c.sync();
        // Published while the connection's thread is busy: it cannot keep up with 300.
        server.on_server_thread([&] {
            for (int i = 0; i < 300; ++i) notify("n" + std::to_string(i));
        });
        for (int i = 300 - 256; i < 300; ++i) ASSERT_EQ(c.next(), notification_json("n" + std::to_string(i)));
        EXPECT_EQ(capture.lines("WARN"),
                  std::vector<std::string>{"WS broadcast: пропущено 44 сообщений (клиент не успевает)"});
        notify("дальше");
        EXPECT_EQ(c.next(), notification_json("дальше"));
    }
}

TEST_F(LiveChannel, TheConnectionClosesWhenItsTokenExpires) {
    // Past its expiry, but inside the verifier's 60 s of leeway for two more seconds.
    auto claims = auth::testing::test_claims({Permission::schedules_read});
    claims.exp = claims.iat - 58;
    claims.iat = claims.exp - 3600;
    PyWs c;
    ASSERT_EQ(c.open(server.port(), auth::sign_token(auth::SigningKey(testing::test_jwt_secret), claims)), "OPEN");
    c.sync();
    EXPECT_EQ(c.next(15), "CLOSED 1008 token expired");
}

TEST_F(LiveChannel, NoLogLineCarriesTheToken) {
    log::testing::LogCapture trace("http::trace"), api_log("zav_server::api"), ws_log("zav_server::api::ws"),
        server_log("zav_server::api::server");
    {
        PyWs c;
        ASSERT_EQ(c.open(server.port(), admin), "OPEN");
        c.send(R"({"type":"subscribe","data":{"device_ids":[")" + kA.to_string() + R"("]}})");
        c.sync();
        EXPECT_EQ(c.ask("close"), "CLOSED 1000 ");
    }
    PyWs refused;
    EXPECT_EQ(refused.open(server.port(), admin + "x"), "REFUSED 401");
    for (int i = 0; i < 100 && ws_log.lines("INFO").size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ws_log.lines("INFO"),
              (std::vector<std::string>{"Новое WebSocket-подключение", "WebSocket-подключение закрыто"}));
    EXPECT_EQ(ws_log.lines("DEBUG"), std::vector<std::string>{"WS Subscribe: [" + kA.to_string() + "]"});
    std::size_t lines = 0;
    for (const auto* capture : {&trace, &api_log, &ws_log, &server_log}) {
        for (const auto& line : capture->lines()) {
            ++lines;
            EXPECT_EQ(line.find(admin.substr(admin.size() - 20)), std::string::npos) << line;
        }
    }
    EXPECT_GT(lines, 3u) << "the trace saw the requests";
}

// ---- keep-alive pings ----

// The live channel with a one-second idle time instead of a minute.
class KeepAlive : public LiveChannel {
protected:
    static constexpr std::chrono::seconds idle{1};
    KeepAlive() : LiveChannel(WsTimeouts{idle}) {}
};

TEST_F(KeepAlive, APeerThatAnswersNothingIsDropped) {
    log::testing::LogCapture capture("zav_server::api::ws");
    // A raw socket that completes the handshake, then neither reads nor answers until told;
    // then it reports the opcode of every frame it had been sent, and how the stream ended.
    Child peer({"/usr/bin/python3", "-c", R"(
import base64, os, socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
key = base64.b64encode(os.urandom(16)).decode()
s.sendall(("GET /ws?token=%s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (sys.argv[2], key)).encode())
head = b""
while not head.endswith(b"\r\n\r\n"):
    head += s.recv(1)
print(head.split(b"\r\n")[0].decode(), flush=True)
sys.stdin.readline()
data = b""
try:
    while chunk := s.recv(65536):
        data += chunk
    end = "EOF"
except ConnectionResetError:
    end = "RESET"
frames = []
while len(data) >= 2:
    length = data[1] & 0x7F
    frames.append(str(data[0] & 0x0F))
    data = data[2 + length:]
print(" ".join(frames + [end]), flush=True)
)",
                std::to_string(server.port()), admin});
    ASSERT_EQ(peer.read_line(), "HTTP/1.1 101 Switching Protocols");
    const auto opened = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_for_connections(1));
    wait_for_connections_to_end();
    // Pinged after one idle time, dropped when the next one passed without an answer.
    EXPECT_GT(std::chrono::steady_clock::now() - opened, idle) << "dropped before its ping could be answered";
    EXPECT_EQ(capture.lines("INFO"),
              (std::vector<std::string>{"Новое WebSocket-подключение", "WebSocket-подключение закрыто"}));
    peer.write_line("read");
    EXPECT_EQ(peer.read_line(), "9 EOF") << "one ping, then the end of the stream";
}

TEST_F(KeepAlive, ASilentClientWhoseLibraryAnswersPingsStays) {
    // The client sends no pings of its own (ws_client.py turns them off) and no frames: only
    // its library's pongs keep the connection, for three times as long as a silent peer lasts.
    PyWs c;
    ASSERT_EQ(c.open(server.port(), admin), "OPEN");
    EXPECT_EQ(c.next(std::chrono::duration<double>(6 * idle).count()), "TIMEOUT");
    EXPECT_EQ(api.state().events.receiver_count(), 1u);
    notify("ещё на связи");
    EXPECT_EQ(c.next(), notification_json("ещё на связи"));
}

// ---- other clients ----

TEST_F(LiveChannel, NodeWsClientIsServed) {
    const auto node_ws = source_dir() + "/tools/ws_node";
    if (!std::filesystem::exists(node_ws + "/node_modules/ws"))
        GTEST_SKIP() << "npm ws is not installed (scripts/setup)";
    Child node({"/usr/bin/node", node_ws + "/ws_once.js",
                "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws?token=" + admin,
                R"({"data":null,"type":"get_scheduler_status"})"});
    EXPECT_EQ(node.read_line(), "STATUS 101");
    EXPECT_EQ(node.read_line(),
              R"(MSG {"type":"scheduler_status","data":{"state":"stopped","active_rules":0,"running_polls":0}})");
}

TEST_F(LiveChannel, HeadlessBrowserIsServed) {
    if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed (scripts/setup)";
    const auto dir = std::filesystem::temp_directory_path() / ("zav_ws_browser_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto page = dir / "page.html";
    std::ofstream(page) << R"(<!doctype html><html><body><pre id="out">waiting</pre><script>
const ws = new WebSocket("ws://127.0.0.1:)"
                        << server.port() << "/ws?token=" << admin << R"(");
const report = (text) => { document.getElementById("out").textContent = text; fetch("/done"); };
ws.onopen = () => ws.send(JSON.stringify({type: "get_scheduler_status"}));
ws.onmessage = (e) => report(e.data);
ws.onerror = () => report("error");
</script><iframe src="/hold"></iframe></body></html>)";
    Child pages({"/usr/bin/python3", source_dir() + "/tools/ws_browser/page_server.py", "0", page.string()});
    const auto port = pages.read_line();
    const std::string command = "timeout 60 /usr/bin/chromium --headless --no-sandbox --disable-gpu --user-data-dir=" +
                                (dir / "profile").string() + " --dump-dom http://127.0.0.1:" + port + "/ 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string dom;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) dom.append(buffer, n);
    ::pclose(pipe);
    std::filesystem::remove_all(dir);
    EXPECT_NE(
        dom.find(
            R"(<pre id="out">{"type":"scheduler_status","data":{"state":"stopped","active_rules":0,"running_polls":0}}</pre>)"),
        std::string::npos)
        << dom;
}

}  // namespace
}  // namespace zav::api
