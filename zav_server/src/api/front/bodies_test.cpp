// Request bodies as the front reads them: whatever parts they arrive in, the handler gets them
// byte for byte (with a declared length, chunked, and up to the limit of a route that reads
// what fits), into the room the client budget gave them, which they never pass.

#include "api/front/framing.hpp"
#include "api/front/input.hpp"
#include "api/front/front_test_fixture.hpp"

#include <random>

namespace zav::api {
namespace {

// Bytes of every value, in an order of their own.
std::string bytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (auto& b : out) b = static_cast<char>(random());
    return out;
}

// `body` as chunks of the sizes in `sizes`, in turn, and the last chunk.
std::string chunked(std::string_view body, const std::vector<std::size_t>& sizes) {
    std::string out;
    for (std::size_t at = 0, i = 0; at < body.size(); ++i) {
        const auto part = body.substr(at, sizes[i % sizes.size()]);
        out += fmt::format("{:x}\r\n", part.size()) + std::string(part) + "\r\n";
        at += part.size();
    }
    return out + "0\r\n\r\n";
}

TEST_F(HttpFront, ABodyArrivingInPartsIsReassembledByteForByte) {
    const auto large = bytes(1'500'000, 39);  // many times the first room, under the 2 MiB limit
    const auto small = bytes(200, 40);        // over the 64 bytes the import route reads
    const std::vector<std::size_t> parts = {1, 2, 7, 4095, 4096, 4097, 65535, 65536, 65537, 300'000};
    const struct {
        std::string name;
        std::string head;
        std::string sent;  // after the head
        std::string echoed;
    } cases[] = {
        {"declared length", "PUT /api/devices/1 HTTP/1.1\r\nContent-Length: 1500000\r\n", large,
         "/api/devices/1|1|" + large},
        {"chunked", "PUT /api/devices/2 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n", chunked(large, {3, 70'000, 1}),
         "/api/devices/2|2|" + large},
        {"what fits of a longer one", "POST /api/devices/import-xls HTTP/1.1\r\nContent-Length: 200\r\n", small,
         "/api/devices/import-xls|-|" + small.substr(0, 64) + "|too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(port_);
        client.send(c.head + "Host: x\r\nConnection: close\r\n\r\n");
        // In parts of many sizes, each sent once the one before has had time to arrive alone.
        for (std::size_t at = 0, i = 0; at < c.sent.size() && !client.closed; at += parts[i++ % parts.size()]) {
            client.send(std::string_view(c.sent).substr(at, parts[i % parts.size()]));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        const auto replies = parse_replies(client.read_until_closed(std::chrono::seconds(30)), {false});
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].status, 200u);
        EXPECT_TRUE(replies[0].body == c.echoed) << replies[0].body.size() << " bytes echoed";
    }
}

// Sends `sent` in pieces until the server answers (an endless line is sent until then); what the
// server wrote until it closed.
std::string send_until_answered(RawClient& client, std::string_view sent) {
    constexpr std::size_t piece = 16 * 1024;
    std::string raw;
    for (std::size_t at = 0; at < sent.size() && raw.empty() && !client.closed; at += piece) {
        client.send(sent.substr(at, piece));
        raw += client.read_until_closed(std::chrono::milliseconds(1));
    }
    return raw + client.read_until_closed(std::chrono::seconds(20));
}

// `count` trailer fields, each a line.
std::string fields(std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += fmt::format("X-F{}: {}\r\n", i, i);
    return out;
}

// The lines of refusals counted over the whole test after the first of each cause.
class HttpFrontChunks : public HttpFront {
protected:
    HttpFrontChunks() { limits_.log_interval = std::chrono::minutes(10); }
};

TEST_F(HttpFrontChunks, LinesAndTrailersPastTheirLimitsAreRefusedAndShortOnesRead) {
    zav::log::testing::LogCapture server_log("zav_server::api::server");
    const std::string endless(4 * 1024 * 1024, 'e');  // more than the server reads before it answers
    const struct {
        std::string name;
        std::string sent;  // the chunked body
        unsigned status;
        std::string echoed;  // on 200
    } cases[] = {
        {"short extensions and a two-field trailer",
         "3;a=b\r\nabc\r\n2;x;y=\"q r\"\r\nde\r\n0;end\r\nX-One: 1\r\nX-Two: 2\r\n\r\n", 200, "abcde"},
        {"a trailer of as many fields as a head", "1\r\nz\r\n0\r\n" + fields(100) + "\r\n", 200, "z"},
        {"an extension of 4,000 bytes", "1;" + std::string(4000, 'e') + "\r\nz\r\n0\r\n\r\n", 200, "z"},
        {"an endless extension", "1;" + endless, 400, ""},
        {"an endless extension of the last chunk", "1\r\nz\r\n0;" + endless, 400, ""},
        {"an endless size", std::string(endless.size(), 'f'), 400, ""},
        {"an endless size of zeros", std::string(endless.size(), '0'), 400, ""},
        {"a long extension whole at once", "1;" + std::string(5000, 'e') + "\r\nz\r\n0\r\n\r\n", 400, ""},
        // Its size's digits count as its extensions do: 4,001 of them, 4,000 bytes of extensions.
        {"a line of 8,003 bytes whole at once",
         std::string(4000, '0') + "1;" + std::string(3999, 'e') + "\r\nz\r\n0\r\n\r\n", 400, ""},
        {"an endless trailer", "1\r\nz\r\n0\r\nX-T: " + endless, 431, ""},
        {"a trailer of more fields than a head", "1\r\nz\r\n0\r\n" + fields(101) + "\r\n", 431, ""},
        {"a trailer of one long field, whole", "0\r\nX-T: " + std::string(17000, 't') + "\r\n\r\n", 431, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(port_);
        client.send(
            "PUT /api/devices/1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n");
        const auto replies = parse_replies(send_until_answered(client, c.sent), {false});
        EXPECT_TRUE(client.closed);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].status, c.status) << replies[0].body;
        if (c.status == 200) {
            EXPECT_EQ(replies[0].body, "/api/devices/1|1|" + c.echoed);
        }
    }
    // Each cause has its line (the first of an interval; the rest are counted).
    const std::vector<std::string> logged = {
        "Запрос PUT /api/devices/1 отклонён (400): строка размера фрагмента тела длиннее 4096 байт",
        "Запрос PUT /api/devices/1 отклонён (431): завершающие поля тела больше 16384 байт или 100 полей"};
    EXPECT_EQ(server_log.lines("WARN"), logged);
}

// The read buffer holds no memory that its room does not stand for: it grows only with its room
// taken first, writing never grows it, and its room goes with it.
TEST(ReadBuffer, GrowsOnlyWithinTheRoomItHolds) {
    asio::io_context io;
    front::ClientBudget budget({.capacity = 64 * 1024, .open = 64 * 1024});
    {
        front::ClientShare share(budget, io.get_executor(), -1);
        front::InputBuffer input(share);
        auto& buffer = input.buffer();
        EXPECT_THROW(buffer.prepare(1), std::length_error);
        ASSERT_TRUE(input.try_grow(4096));
        EXPECT_EQ(buffer.capacity(), 4096u);
        EXPECT_EQ(buffer.room().size(), 4096u);
        buffer.commit(asio::buffer_copy(buffer.prepare(4096), asio::buffer(std::string(4096, 'x'))));
        EXPECT_THROW(buffer.prepare(1), std::length_error);  // full: more needs more room first
        ASSERT_TRUE(input.try_grow(8192));
        EXPECT_EQ(buffer.capacity(), 8192u);
        EXPECT_EQ(budget.taken(), 8192u);
        // Past what the budget has: neither its room nor its memory grows.
        EXPECT_FALSE(input.try_grow(128 * 1024));
        EXPECT_EQ(buffer.capacity(), 8192u);
        EXPECT_EQ(budget.taken(), 8192u);
        buffer.consume(4000);
        input.trim(64);  // it holds more: kept as it is
        EXPECT_EQ(buffer.capacity(), 8192u);
        input.trim(4096);  // its memory and its room in one step
        EXPECT_EQ(buffer.capacity(), 4096u);
        EXPECT_EQ(std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()),
                  std::string(96, 'x'));
        EXPECT_EQ(budget.taken(), 4096u);
        buffer = {};
        EXPECT_EQ(budget.taken(), 0u);
    }
}

TEST(BodyRoom, IsWhatTheBudgetGaveTakenOnceAndNeverPassed) {
    const struct {
        std::string name;
        std::string head;
        std::string body;  // as sent
        std::size_t most;  // the room given: the route's limit
        std::size_t room;  // the body's room once it began
        bool fits;         // read whole, or refused at the room's end
    } cases[] = {
        {"declared", "Content-Length: 500\r\n", std::string(500, 'd'), 2048, 500, true},
        {"chunked", "Transfer-Encoding: chunked\r\n", chunked(std::string(900, 'c'), {100, 7}), 1000, 1000, true},
        {"chunked past its room", "Transfer-Encoding: chunked\r\n", chunked(std::string(1200, 'c'), {300}), 1000, 1000,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        front::Parser parser;
        const std::string message = "POST /x HTTP/1.1\r\nHost: x\r\n" + c.head + "\r\n" + c.body;
        boost::system::error_code ec;
        auto at = parser.put(asio::buffer(message), ec);  // the head
        ASSERT_FALSE(ec);
        parser.get().body().most = c.most;
        parser.eager(true);
        // The body a few bytes at a time, as it may come.
        while (at < message.size() && !ec && !parser.is_done()) {
            at += parser.put(asio::buffer(message.data() + at, std::min<std::size_t>(37, message.size() - at)), ec);
            if (ec == beast::http::error::need_more) ec = {};
            ASSERT_EQ(parser.get().body().text.capacity(), c.room);
        }
        EXPECT_EQ(parser.is_done(), c.fits) << ec.message();
        if (!c.fits) {
            EXPECT_EQ(ec, beast::http::error::body_limit);
        }
    }
}

}  // namespace
}  // namespace zav::api
