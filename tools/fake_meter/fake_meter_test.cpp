// The fake meter's request-handler mode, seen from a plain blocking client: framing of
// requests that arrive in pieces or together, and every kind of answer plan.
#include "fake_meter.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>

#include <thread>

namespace zav::fake_meter {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

// A blocking client with reads that give up after a time limit.
class Client {
public:
    explicit Client(std::uint16_t port) : socket_(io_) {
        socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
        socket_.set_option(tcp::no_delay(true));
    }
    void send(const Bytes& bytes) { asio::write(socket_, asio::buffer(bytes)); }
    // Whatever arrives within `limit` after the first byte, up to `count` bytes; a
    // closed or reset connection ends the read (`ended` tells which).
    Bytes read(std::size_t count, std::chrono::milliseconds limit = 1000ms) {
        Bytes got;
        const auto until = std::chrono::steady_clock::now() + limit;
        while (got.size() < count) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{socket_.native_handle(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            std::uint8_t buf[512];
            boost::system::error_code ec;
            const auto n =
                socket_.read_some(asio::buffer(buf, std::min<std::size_t>(sizeof buf, count - got.size())), ec);
            if (ec) {
                ended = ec;
                break;
            }
            got.insert(got.end(), buf, buf + n);
        }
        return got;
    }
    boost::system::error_code ended;

private:
    asio::io_context io_;
    tcp::socket socket_;
};

const Bytes kRead = hex("01 03 00 00 00 02 C4 0B");
const Bytes kAnswer = hex("01 03 04 00 01 00 02 2A 32");

TEST(FakeMeterHandler, CutsRequestsThatArriveInPiecesOrTogether) {
    auto meter = FakeMeter::with_handler([](const Request& r) { return Answer::bytes(Bytes{r.bytes[1]}); });
    Client client(meter->port());
    const Bytes write_none = hex("01 10 3F FF 00 00 00 2D 41");    // function 16, no registers
    const Bytes write_one = hex("01 10 3F FD 00 00 01 04 F8 8E");  // function 16, one data byte
    client.send(Bytes(kRead.begin(), kRead.begin() + 3));
    std::this_thread::sleep_for(30ms);
    client.send(Bytes(kRead.begin() + 3, kRead.end()));
    EXPECT_EQ(client.read(1), Bytes{0x03});
    Bytes together = write_none;
    together.insert(together.end(), write_one.begin(), write_one.end());
    client.send(together);
    EXPECT_EQ(client.read(2), (Bytes{0x10, 0x10}));
    const auto requests = meter->requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].bytes, kRead);
    EXPECT_EQ(requests[1].bytes, write_none);
    EXPECT_EQ(requests[2].bytes, write_one);
    EXPECT_EQ(requests[2].index, 2u);
}

TEST(FakeMeterHandler, PlaysAnswerPlans) {
    // What the client reads within `window`, and what comes `late`, well past it: a split
    // answer's pieces 20 ms apart once missed a window of 150 ms at load 30.
    constexpr auto window = 1s;
    constexpr auto late = 4s;
    struct Case {
        const char* name;
        Answer plan;
        Bytes expected;           // what the client reads within the window
        std::size_t pieces_sent;  // write events of the meter
        bool ends = false;        // the connection ends after the plan
    };
    Bytes extra = kAnswer;
    extra.push_back(0xEE);
    const Case cases[] = {
        {"whole", Answer::bytes(kAnswer), kAnswer, 1},
        {"split", Answer::split(kAnswer, {3, 4}, 20ms), kAnswer, 3},
        {"extra byte", Answer::bytes(kAnswer).then(Bytes{0xEE}), extra, 2},
        {"late bytes", Answer::bytes(kAnswer).then(Bytes{0xEE}, late), kAnswer, 1},
        {"late answer", Answer::bytes(kAnswer).after(late), {}, 0},
        {"silence", Answer::silence(), {}, 0},
        {"close", Answer::silence().then_close(), {}, 0, true},
        {"answer then reset", Answer::bytes(kAnswer).then_reset(), kAnswer, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto meter = FakeMeter::with_handler([&](const Request&) { return c.plan; });
        Client client(meter->port());
        client.send(kRead);
        EXPECT_EQ(client.read(kAnswer.size() + 1, window), c.expected);
        // The meter notes a piece once its write completes, which may come a moment after
        // the client has read it.
        std::size_t sent = 0;
        for (int i = 0; i < 50; ++i) {
            sent = 0;
            for (const auto& e : meter->events()) sent += e.kind == FakeMeter::Event::Kind::sent;
            if (sent >= c.pieces_sent) break;
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(sent, c.pieces_sent);
        if (c.ends) {
            client.read(1, 500ms);
            EXPECT_TRUE(client.ended);
        }
    }
}

TEST(FakeMeterHandler, LateAnswerArrivesAfterItsPauseAndTheNextRequestWaits) {
    int calls = 0;
    auto meter = FakeMeter::with_handler(
        [&](const Request&) { return ++calls == 1 ? Answer::bytes(Bytes{1}).after(300ms) : Answer::bytes(Bytes{2}); });
    Client client(meter->port());
    client.send(kRead);
    EXPECT_EQ(client.read(1, 100ms), Bytes{});         // the client gives up
    client.send(kRead);                                // and asks again
    EXPECT_EQ(client.read(2, 1000ms), (Bytes{1, 2}));  // the late answer comes first
}

TEST(FakeMeterHandler, CustomFramerAndFailingHandler) {
    // One-byte requests; a handler that throws is a failure and closes the connection.
    auto meter = FakeMeter::with_handler(
        [](const Request& r) -> Answer {
            if (r.bytes[0] == 0xFF) throw std::runtime_error("boom");
            return Answer::bytes(Bytes{static_cast<std::uint8_t>(r.bytes[0] + 1)});
        },
        [](std::span<const std::uint8_t> b) -> std::optional<std::size_t> {
            if (b.empty()) return std::nullopt;
            return 1;
        });
    Client client(meter->port());
    client.send(Bytes{1, 2, 0xFF});
    EXPECT_EQ(client.read(3, 300ms), (Bytes{2, 3}));
    EXPECT_TRUE(client.ended);
    EXPECT_THAT(meter->failures(), ElementsAre(::testing::HasSubstr("boom")));
}

TEST(FakeMeterHandler, ModbusRequestLengths) {
    struct Case {
        const char* bytes;
        std::optional<std::size_t> length;
    };
    const Case cases[] = {
        {"01", std::nullopt},
        {"01 03 00 00 00 02 C4", std::nullopt},
        {"01 03 00 00 00 02 C4 0B 01", 8},
        {"01 10 3F FF 00 00", std::nullopt},
        {"01 10 3F FF 00 00 00 2D", std::nullopt},
        {"01 10 3F FF 00 00 00 2D 41", 9},
        {"01 10 00 60 00 02 04 07 0F 03 18 C4 0A", 13},
        {"01 11 C0 2C", 4},
    };
    for (const auto& c : cases) EXPECT_EQ(modbus_request_length(hex(c.bytes)), c.length) << c.bytes;
}

}  // namespace
}  // namespace zav::fake_meter
