// The live channel's bounds on what its clients hold: a client that takes nothing of what was
// sent to it is closed whatever frames it sends, a reply to a full queue never holds the reader
// or the message's room, and subscriptions are bounded per connection, per account and in sum,
// their bytes counted in the client budget.

#include "api/front/client_budget.hpp"
#include "api/ws/live_channel_fixture.hpp"

namespace zav::api {
namespace {

// A raw /ws peer (tools/hostile_client/live_channel.py's) with a 4 KiB receive buffer that never
// reads: port, token, that module's directory, then the kind. "pong": it prints OPEN, then sends
// an empty pong every 0.2 s for at most 15 s or until its socket fails. "commands": it prints OPEN, and once told sends each line of its input up to an
// empty one as a text frame, then prints SENT and waits to be told to end.
const std::string raw_peer = R"(
import sys, time
sys.path.insert(0, sys.argv[3])
from live_channel import frame, opened
s = opened(int(sys.argv[1]), sys.argv[2], rcvbuf=4096)
print("OPEN" if s else "REFUSED", flush=True)
if sys.argv[4] == "pong":
    end = time.monotonic() + 15
    try:
        while time.monotonic() < end:
            s.sendall(frame(True, 10))
            time.sleep(0.2)
    except OSError:
        pass
else:
    while line := sys.stdin.readline().rstrip("\n"):
        payload = line.encode()
        n = len(payload)
        head = bytes([0x81, 0x80 | n]) if n < 126 else bytes([0x81, 0x80 | 126]) + n.to_bytes(2, "big")
        s.sendall(head + b"\0\0\0\0" + payload)
    print("SENT", flush=True)
sys.stdin.readline()
)";

Child raw(std::uint16_t port, const std::string& token, const std::string& kind) {
    return Child({"/usr/bin/python3", "-c", raw_peer, std::to_string(port), token,
                  source_dir() + "/tools/hostile_client", kind});
}

// What the tests below hand the server: the subscriptions' ledger and the client budget, made
// before the fixture's server is.
struct Parts {
    std::shared_ptr<SubscriptionLedger> subscriptions;
    std::shared_ptr<front::ClientBudget> budget;
};

class LiveBounds : private Parts, public LiveChannel {
protected:
    // Two seconds for a client to take something; four devices a connection, six an account,
    // eight in all; a budget without allowances, so that every byte held shows in its open part.
    static constexpr std::chrono::seconds untaken{2};
    LiveBounds()
        : Parts{std::make_shared<SubscriptionLedger>(SubscriptionBounds{.connection = 4, .account = 6, .sum = 8}),
                std::make_shared<front::ClientBudget>(front::ClientBudget::Settings{
                    .capacity = 64 << 20, .open = 32 << 20, .account = 32 << 20, .allowance = 0})},
          LiveChannel(WsTimeouts{ws_idle_timeout, ws_message_deadline, untaken}, Parts::subscriptions, Parts::budget) {}

    SubscriptionLedger& ledger() { return *Parts::subscriptions; }
    std::size_t open_taken() { return Parts::budget->taken(front::Part::open); }
    // Waits up to 10 s for `holds`.
    template <class Holds>
    static bool soon(Holds holds) {
        for (int i = 0; i < 200 && !holds(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return holds();
    }
    // Notifications of 32 KiB: far more than a socket of a client that does not read takes.
    void large_notifications(int count) {
        server.on_server_thread([&] {
            for (int i = 0; i < count; ++i) notify(std::to_string(i) + " " + std::string(32 * 1024, 'z'));
        });
    }
    std::string subscribe(int from, int count) {
        std::string list;
        for (int i = from; i < from + count; ++i)
            list += (list.empty() ? "\"" : ",\"") +
                    Uuid::parse(fmt::format("00000000-0000-4000-8000-{:012}", i)).to_string() + "\"";
        return R"({"type":"subscribe","data":{"device_ids":[)" + list + "]}}";
    }
};

TEST_F(LiveBounds, AClientThatTakesNothingIsClosedWhateverItSendsAndAReaderStays) {
    log::testing::LogCapture capture("zav_server::api::ws");
    auto ponger = raw(server.port(), admin, "pong");
    ASSERT_EQ(ponger.read_line(), "OPEN");
    PyWs reader;
    ASSERT_EQ(reader.open(server.port(), admin), "OPEN");
    ASSERT_TRUE(wait_for_connections(2));
    // Nothing waits for either: twice the time without taking anything closes neither.
    std::this_thread::sleep_for(2 * untaken);
    EXPECT_EQ(api.state().events.receiver_count(), 2u) << "nothing was queued for them";

    constexpr int events = 16;  // 512 KiB: past the silent socket's buffers, within its queue
    large_notifications(events);
    for (int i = 0; i < events; ++i) ASSERT_TRUE(reader.next().starts_with(R"({"type":"notification")"));
    ASSERT_TRUE(wait_for_connections(1)) << "its pongs kept it";
    EXPECT_EQ(capture.lines("WARN"),
              std::vector<std::string>{
                  "WebSocket-подключение закрыто: клиент не принял ничего из отправленного ему за 2 с"});
    reader.sync();
    ponger.write_line("end");
}

TEST_F(LiveBounds, AReplyToAFullQueueHoldsNeitherTheReaderNorTheMessagesRoom) {
    // Subscribes, but may not ask for the scheduler's status: each such request is refused.
    const auto token = api.token({Permission::readings_read});
    auto peer = raw(server.port(), token, "commands");
    ASSERT_EQ(peer.read_line(), "OPEN");
    ASSERT_TRUE(wait_for_connections(1));
    // 4.5 MiB for a client that reads nothing: its queue (4 MiB) is full.
    large_notifications(144);
    // Twenty refused commands of 5 KB (each past one piece: it takes a message's room), whose
    // replies find the queue full, and then a subscribe.
    const std::string refused = R"({"type":"get_scheduler_status","pad":")" + std::string(5000, 'x') + "\"}";
    for (int i = 0; i < 20; ++i) peer.write_line(refused);
    peer.write_line(subscribe(0, 3));
    peer.write_line("");
    ASSERT_EQ(peer.read_line(), "SENT");
    EXPECT_TRUE(soon([&] { return ledger().held() == 3; })) << "the reader waited for its own client";
    EXPECT_TRUE(soon([&] { return open_taken() == 3 * sizeof(Uuid); }))
        << open_taken() << " bytes held: the messages' room did not come back";
    peer.write_line("end");
}

TEST_F(LiveBounds, SubscriptionsAreBoundedPerConnectionPerAccountAndInSumAndCounted) {
    const auto token = [&](const std::string& account) {
        return api.token({Permission::readings_read, Permission::schedules_read}, "Тестовая роль", account);
    };
    const auto refusal = [](const std::string& text) {
        return R"({"type":"notification","data":{"level":"error","message":")" + text + R"("}})";
    };
    PyWs a1, a2, b;
    ASSERT_EQ(a1.open(server.port(), token("a")), "OPEN");
    ASSERT_EQ(a2.open(server.port(), token("a")), "OPEN");
    ASSERT_EQ(b.open(server.port(), token("b")), "OPEN");
    struct Case {
        PyWs* client;
        int from, count;
        std::string refused;  // empty: accepted
    };
    const Case cases[] = {
        {&a1, 0, 5, "Слишком много подписок: не более 4 приборов"},
        {&a1, 0, 4, ""},
        {&a2, 2, 3, "Слишком много подписок учётной записи: не более 6 приборов на все её подключения"},
        {&a2, 2, 2, ""},  // its own two: the account follows six in all
        {&b, 10, 3, "Слишком много подписок на сервере: не более 8 приборов на все подключения"},
        {&b, 10, 2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " +" + std::to_string(c.count));
        c.client->send(subscribe(c.from, c.count));
        if (c.refused.empty()) {
            c.client->sync();
        } else {
            EXPECT_EQ(c.client->next(), refusal(c.refused));
        }
    }
    EXPECT_EQ(ledger().held(), 8u);
    EXPECT_EQ(ledger().held_by("a"), 6u);
    EXPECT_EQ(open_taken(), 8 * sizeof(Uuid)) << "each id's 16 bytes held in the budget";

    a1.send(R"({"type":"unsubscribe","data":{"device_ids":[")" +
            Uuid::parse("00000000-0000-4000-8000-000000000000").to_string() + R"("]}})");
    a1.sync();
    EXPECT_EQ(ledger().held_by("a"), 5u);
    EXPECT_EQ(open_taken(), 7 * sizeof(Uuid));
    b.send(subscribe(20, 1));
    b.sync();
    EXPECT_EQ(ledger().held(), 8u) << "room again once one went";

    EXPECT_EQ(a1.ask("close"), "CLOSED 1000 ");
    EXPECT_EQ(a2.ask("close"), "CLOSED 1000 ");
    EXPECT_EQ(b.ask("close"), "CLOSED 1000 ");
    wait_for_connections_to_end();
    EXPECT_TRUE(soon([&] { return ledger().held() == 0 && open_taken() == 0; })) << "given back as they went";
}

}  // namespace
}  // namespace zav::api
