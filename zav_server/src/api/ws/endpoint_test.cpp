// The live channel at /ws: the handshake's refusals in their order (through the router and
// over raw sockets), then whole connections driven by python3-websockets, an independent
// client: subscriptions, commands and their permissions, refusals, lag and token expiry (the
// keep-alive pings and the other clients are in peers_test.cpp).

#include "db/records.hpp"
#include "records/device.hpp"
#include "api/ws/live_channel_fixture.hpp"

namespace zav::api {
namespace {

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

// A connection follows at most its bound of devices (10,000 by default): a subscribe that would
// pass it is refused whole with an error notification; ids already followed do not count again.
TEST_F(LiveChannel, SubscriptionsHaveACap) {
    const std::string refusal =
        R"({"type":"notification","data":{"level":"error","message":"Слишком много подписок: не более 10000 приборов"}})";
    auto subscribe = [](const std::vector<std::string>& list) {
        std::string text = R"({"type":"subscribe","data":{"device_ids":[)";
        for (std::size_t i = 0; i < list.size(); ++i) text += (i ? ",\"" : "\"") + list[i] + "\"";
        return text + "]}}";
    };
    std::vector<std::string> full{kA.to_string()};
    while (full.size() < SubscriptionBounds{}.connection) full.push_back(Uuid::new_v4().to_string());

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

// poll_now goes through the operators' door: an id of no device gets an error reply and starts
// nothing; a device's poll is registered as an operator's (a stop or the device's deletion ends
// it) and queued as a regular poll.
TEST_F(LiveChannel, PollNowLooksTheDeviceUpFirstAndQueuesARegularPoll) {
    log::testing::LogCapture capture("zav_server::api::ws");
    records::Device device;
    device.id = kC;
    device.name = "Котельная";
    device.device_type = records::DeviceType::Karat307;
    device.enabled = true;
    api.run(db::insert_device(api.db(), device));
    {
        PyWs c;
        ASSERT_EQ(c.open(server.port(), admin), "OPEN");
        c.send(R"({"type":"poll_now","data":{"device_id":")" + kA.to_string() + R"("}})");
        EXPECT_EQ(c.next(), R"({"type":"notification","data":{"level":"error","message":"Прибор )" + kA.to_string() +
                                R"( не найден"}})");
        EXPECT_FALSE(api.poll_rx().try_recv()) << "an unknown device starts nothing";

        c.send(R"({"type":"poll_now","data":{"device_id":")" + kC.to_string() + R"("}})");
        c.sync();
        auto queued = api.poll_rx().try_recv();
        ASSERT_TRUE(queued && *queued);
        const auto* poll = std::get_if<tcp_poller::PollDevice>(&(*queued)->value);
        ASSERT_NE(poll, nullptr);
        EXPECT_EQ(poll->device_id, kC);
        EXPECT_FALSE(poll->data_types || poll->journal || poll->from || poll->to);
        ASSERT_TRUE(poll->asked_by);
        EXPECT_EQ(api.state().active_polls->stop_device(kC).size(), 1u) << "a stop reaches it";
        EXPECT_TRUE(poll->asked_by->cancel().is_cancelled());
        queued->reset();

        server.on_server_thread([&] { api.close_poll_channel(); });
        c.send(R"({"type":"poll_now","data":{"device_id":")" + kC.to_string() + R"("}})");
        c.sync();
    }
    wait_for_connections_to_end();
    EXPECT_EQ(capture.lines("ERROR"), std::vector<std::string>{"Ошибка отправки PollCommand: channel closed"});
    EXPECT_EQ(capture.lines("INFO")[1], "WS PollNow: " + kA.to_string());
    std::lock_guard lock(api.state().active_polls->mutex);
    EXPECT_TRUE(api.state().active_polls->polls.empty()) << "a poll the engine cannot take is withdrawn";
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

// A raw client of the live channel (tools/hostile_client/live_channel.py's): with N > 0 it
// sends one status request in N frames (its first byte, empty continuations, the rest); with 0,
// a text frame without FIN and then empty continuation frames until the server answers. Prints
// the first frame the server sends: its text, or "CLOSE code reason", or "EOF".
const std::string frames_client = R"(
import sys
sys.path.insert(0, sys.argv[4])
from live_channel import EMPTY_CONTINUATION, first_answer, frame, opened
port, token, frames = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
s = opened(port, token)
if frames:
    command = b'{"type":"get_scheduler_status"}'
    s.sendall(frame(False, 1, command[:1]) + EMPTY_CONTINUATION * (frames - 2) + frame(True, 0, command[1:]))
    answer, _ = first_answer(s)
else:
    s.sendall(frame(False, 1, b"x"))
    answer, _ = first_answer(s, EMPTY_CONTINUATION * 10000)
if answer is None:
    print("EOF")
elif answer[0] == 8:
    print("CLOSE %d %s" % (int.from_bytes(answer[1][:2], "big"), answer[1][2:].decode()))
else:
    print(answer[1].decode())
)";

TEST_F(LiveChannel, AMessageOfTooManyFramesClosesTheConnection) {
    log::testing::LogCapture capture("zav_server::api::ws");
    const auto port = std::to_string(server.port());
    const auto frames = std::to_string(ws_message_frames);
    struct Case {
        std::string frames;
        std::string answer;  // its beginning
    };
    const Case cases[] = {
        {frames, R"({"type":"scheduler_status")"},
        {std::to_string(ws_message_frames + 1), "CLOSE 1009 too many frames"},
        {"0", "CLOSE 1009 too many frames"},  // empty continuations without end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frames + " frames");
        const auto run = zav::shell::run_python_script(frames_client, port + " " + admin + " " + c.frames + " " +
                                                                          source_dir() + "/tools/hostile_client");
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_TRUE(run.output.starts_with(c.answer)) << run.output;
    }
    wait_for_connections_to_end();
    EXPECT_EQ(capture.lines("WARN"),
              std::vector<std::string>(2, "WebSocket-подключение закрыто: сообщение больше чем из 1024 кадров"));
}

// What a client got of notifications "<i> zzz..." until the one numbered `last`: how many, and
// whether the last came.
std::pair<int, bool> large_received(PyWs& c, int last) {
    int count = 0;
    for (;;) {
        const auto got = c.next();
        if (!got.starts_with(R"({"type":"notification")")) return {count, false};
        ++count;
        if (got.find("\"message\":\"" + std::to_string(last) + " ") != std::string::npos) return {count, true};
    }
}

TEST_F(LiveChannel, TheLiveEventsKeptAreBoundedInBytes) {
    log::testing::LogCapture capture("zav_server::api::ws");
    PyWs c;
    ASSERT_EQ(c.open(server.port(), admin), "OPEN");
    c.sync();
    // 200 of 64 KiB, 12.5 MiB, at once: fewer than the 256 kept by count, more than the 8 MiB
    // kept by weight.
    server.on_server_thread([&] {
        const std::string large(64 * 1024, 'z');
        for (int i = 0; i < 200; ++i) notify(std::to_string(i) + " " + large);
    });
    const auto [count, last_came] = large_received(c, 199);
    EXPECT_TRUE(last_came);
    EXPECT_LE(count, 128) << "8 MiB of 64 KiB events";
    const auto warnings = capture.lines("WARN");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0],
              "WS broadcast: пропущено " + std::to_string(200 - count) + " сообщений (клиент не успевает)");
}

TEST_F(LiveChannel, AClientThatDoesNotReadHoldsAQueueBoundedInBytes) {
    log::testing::LogCapture capture("zav_server::api::ws");
    PyWs c;
    ASSERT_EQ(c.open(server.port(), admin), "OPEN");
    c.sync();
    // 700 of 64 KiB while the client reads none, 32 at a time (within what the live events keep)
    // with a pause for the forwarder to take them: by count the 512 texts queued, the 256
    // events kept and the sockets' buffers would take all 700. By weight the queue holds
    // 4 MiB, and with the 8 MiB of events kept and the sockets' buffers (a few MiB on loopback)
    // far fewer than 512 reach the client, the newest last.
    for (int from = 0; from < 700; from += 32) {
        server.on_server_thread([&, from] {
            const std::string large(64 * 1024, 'z');
            for (int i = from; i < std::min(from + 32, 700); ++i) notify(std::to_string(i) + " " + large);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto [count, last_came] = large_received(c, 699);
    EXPECT_TRUE(last_came);
    EXPECT_LT(count, 512);
    EXPECT_FALSE(capture.lines("WARN").empty()) << "the client was told it lagged";
}

TEST_F(LiveChannel, SilentClientsShareOneCopyOfEachEventWhileAReaderGetsThemAll) {
    const auto& texts = *api.state().bounds.live_texts;
    const auto before = texts.bytes();
    // Seven raw sockets that complete the handshake and then read nothing (4 KiB receive
    // buffers), until told to close; and a client that reads: the eight live channels one
    // account may have (ClientShares::live_per_owner).
    constexpr int silent = 7;
    Child peers({"/usr/bin/python3", "-c", R"(
import sys
sys.path.insert(0, sys.argv[4])
from live_channel import opened
sockets = [opened(int(sys.argv[1]), sys.argv[2], rcvbuf=4096) for _ in range(int(sys.argv[3]))]
print("OPEN" if all(sockets) else "REFUSED", flush=True)
sys.stdin.readline()
)",
                 std::to_string(server.port()), admin, std::to_string(silent), source_dir() + "/tools/hostile_client"});
    ASSERT_EQ(peers.read_line(), "OPEN");
    PyWs reader;
    ASSERT_EQ(reader.open(server.port(), admin), "OPEN");
    reader.sync();
    ASSERT_TRUE(wait_for_connections(silent + 1));
    // 40 of 32 KiB: within every bound of a connection and of the events kept. Each silent
    // connection's socket takes a few of them (its send buffer is bounded); the rest stay queued.
    constexpr int events = 40;
    constexpr std::size_t size = 32 * 1024;
    server.on_server_thread([&] {
        for (int i = 0; i < events; ++i) notify(std::to_string(i) + " " + std::string(size, 'z'));
    });
    const auto [count, last_came] = large_received(reader, events - 1);
    EXPECT_EQ(count, events) << "the reader gets every event";
    EXPECT_TRUE(last_came);
    // One copy: at most the 40 texts, although nine connections queued them.
    constexpr std::size_t one_copy = events * (size + 1024);
    const auto held = [&] { return texts.bytes() - before; };
    for (int i = 0; i < 100 && held() < 20 * size; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GE(held(), 20 * size) << "the silent connections hold what their sockets did not take";
    EXPECT_LE(held(), one_copy);
    EXPECT_LE(texts.count(), static_cast<std::size_t>(events));
    peers.write_line("close");
    ASSERT_TRUE(wait_for_connections(1));
    for (int i = 0; i < 100 && held() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(held(), 0u) << "the texts went with the last queue that held them";
}

TEST_F(LiveChannel, TheConnectionClosesWhenItsTokenExpires) {
    // Past its expiry, but inside the verifier's 60 s of leeway for two more seconds; for
    // more where a busy machine took them all before the connection opened and answered.
    PyWs c;
    const std::string status = R"("type":"scheduler_status")";
    std::int64_t left = 2;
    for (;; left *= 2) {
        auto claims = auth::testing::test_claims({Permission::schedules_read});
        claims.exp = claims.iat - static_cast<std::uint64_t>(auth::expiry_leeway_secs - left);
        claims.iat = claims.exp - 3600;
        const auto opened = c.open(server.port(), auth::sign_token(auth::SigningKey(testing::test_jwt_secret), claims));
        ASSERT_TRUE(opened == "OPEN" || opened == "REFUSED 401") << opened << ": refused only as expired";
        if (opened == "OPEN" && c.ask(R"(send {"type":"get_scheduler_status"})") == "SENT" &&
            c.until(status).find(status) != std::string::npos) {
            break;
        }
        ASSERT_LT(left, 32) << "not opened and answered within " << left << " s of signing";
    }
    EXPECT_EQ(c.next(static_cast<double>(left + 15)), "CLOSED 1008 token expired");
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

}  // namespace
}  // namespace zav::api
