// A chunk line or a trailer at its limit, and one byte past it, gets one verdict however its bytes
// arrive: whole, a byte at a time, or split in two at every position. The parser and its
// ChunkLimits are driven as the front's read of a body drives them: what the parser leaves of
// each read is kept and given again with the next read's bytes, and scanned meanwhile.

#include "api/front/chunk_limits.hpp"
#include "api/front/front_test_fixture.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <string>
#include <vector>

namespace zav::api::front {
namespace {

// What the front makes of a chunked body: read, or refused for its line (400) or its trailer
// (431); or another parse error (a malformed body), named.
struct Verdict {
    std::string what;
    std::size_t most_kept = 0;  // the most bytes the parser left waiting for more at once
};

// Reads `body` (chunked) given in reads of the sizes `next_read` returns, as the front's read of
// a body does (read_message): each read's bytes after what the last left, given to the parser,
// what it leaves scanned for the limits, and the trailer looked at once the body is in.
Verdict read_chunked(std::string_view body, const std::function<std::size_t(std::size_t at)>& next_read) {
    static const ServerLimits limits;
    Parser parser;
    const std::string head = "PUT /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    error_code ec;
    parser.put(asio::buffer(head), ec);
    EXPECT_TRUE(parser.is_header_done()) << ec.message();
    parser.get().body().most = 1024;
    parser.eager(true);
    ChunkLimits chunks;
    chunks.watch(parser, limits);
    Verdict out;
    std::string kept;
    for (std::size_t at = 0; at < body.size() && !ec;) {
        const auto n = std::min(next_read(at), body.size() - at);
        kept.append(body.substr(at, n));
        at += n;
        chunks.giving(asio::buffer(kept));
        std::size_t taken = 0;
        const bool settled = parse_some(asio::buffer(kept), parser, Until::message, ec, nullptr, taken);
        kept.erase(0, taken);
        if (settled || chunks.past(parser, kept, ec)) break;
        out.most_kept = std::max(out.most_kept, kept.size());
    }
    if (!ec && parser.is_done()) chunks.past_trailer(parser);
    switch (chunks.excess()) {
        case ChunkExcess::line: out.what = "400"; break;
        case ChunkExcess::trailer: out.what = "431"; break;
        case ChunkExcess::none: out.what = ec ? ec.message() : parser.is_done() ? "read" : "unfinished"; break;
    }
    return out;
}

// A chunk line of `bytes` (counted as the front counts it: its size, its extensions, its line end
// and that of the chunk before it), in the place `where` names.
std::string body_with_line(std::size_t bytes, std::string_view where) {
    if (where == "first chunk") return "1;" + std::string(bytes - 4, 'e') + "\r\nz\r\n0\r\n\r\n";
    if (where == "later chunk") return "1\r\nz\r\n1;" + std::string(bytes - 6, 'e') + "\r\nz\r\n0\r\n\r\n";
    return "1\r\nz\r\n0;" + std::string(bytes - 6, 'e') + "\r\n\r\n";  // the last chunk's
}

// A trailer of `bytes` as sent (its field lines with their line ends) in `lines` lines.
std::string body_with_trailer(std::size_t bytes, std::size_t lines) {
    std::string trailer;
    for (std::size_t i = 1; i < lines; ++i) trailer += fmt::format("X-F{:03}: f\r\n", i);  // 11 bytes each
    trailer += "X-T: " + std::string(bytes - trailer.size() - 7, 't') + "\r\n";
    return "1\r\nz\r\n0\r\n" + trailer + "\r\n";
}

TEST(ChunkLimits, ALineOrTrailerAtItsLimitHasOneVerdictHoweverItsBytesArrive) {
    const ServerLimits limits;
    ASSERT_EQ(chunk_line_bytes, 4096u);
    ASSERT_EQ(limits.head_bytes, 16384u);
    ASSERT_EQ(limits.head_fields, 100u);
    const struct {
        std::string name;
        std::string body;
        std::string verdict;
    } cases[] = {
        {"a first chunk's line of 4,096 bytes", body_with_line(4096, "first chunk"), "read"},
        {"a first chunk's line of 4,097 bytes", body_with_line(4097, "first chunk"), "400"},
        {"a later chunk's line of 4,096 bytes", body_with_line(4096, "later chunk"), "read"},
        {"a later chunk's line of 4,097 bytes", body_with_line(4097, "later chunk"), "400"},
        {"the last chunk's line of 4,096 bytes", body_with_line(4096, "last chunk"), "read"},
        {"the last chunk's line of 4,097 bytes", body_with_line(4097, "last chunk"), "400"},
        {"a trailer of 16,384 bytes", body_with_trailer(16384, 3), "read"},
        {"a trailer of 16,385 bytes", body_with_trailer(16385, 3), "431"},
        {"a trailer of 100 lines", body_with_trailer(1300, 100), "read"},
        {"a trailer of 101 lines", body_with_trailer(1300, 101), "431"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto size = c.body.size();
        const auto whole = read_chunked(c.body, [&](std::size_t) { return size; });
        EXPECT_EQ(whole.what, c.verdict);
        const auto trickled = read_chunked(c.body, [](std::size_t) { return std::size_t{1}; });
        EXPECT_EQ(trickled.what, c.verdict);
        // A chunk's line not yet whole fits the room a chunked body keeps for it: it never waits for
        // more (the last chunk's is kept with its trailer, which takes room as a head does).
        if (c.name.find("chunk's line") != std::string::npos && c.name.find("last") == std::string::npos) {
            EXPECT_LT(trickled.most_kept, chunk_line_bytes);
        }
        for (std::size_t split = 1; split < size; ++split) {
            const auto verdict = read_chunked(c.body, [&](std::size_t at) { return at == 0 ? split : size; });
            if (verdict.what != c.verdict) {
                ADD_FAILURE() << "split after byte " << split << " of " << size << ": " << verdict.what;
                break;
            }
        }
    }
}

using HttpFront = api::HttpFront;
using api::RawClient;

// The same over a socket, for the requests' answers: whole, and trickled so that the server's
// reads end at the limit (in pieces of 512 bytes, then byte by byte over the last 8 bytes of the
// line or trailer, each once the one before has had time to arrive alone).
TEST_F(HttpFront, ALineOrTrailerAtItsLimitIsAnsweredAlikeWholeOrTrickled) {
    const struct {
        std::string name;
        std::string body;
        std::size_t end;  // where the line or trailer ends in it
        unsigned status;
    } cases[] = {
        {"a line of 4,096 bytes", body_with_line(4096, "later chunk"), 6 + 4094, 200},
        {"a line of 4,097 bytes", body_with_line(4097, "later chunk"), 6 + 4095, 400},
        {"a trailer of 16,384 bytes", body_with_trailer(16384, 3), 9 + 16384 + 2, 200},
        {"a trailer of 16,385 bytes", body_with_trailer(16385, 3), 9 + 16385 + 2, 431},
    };
    for (const auto& c : cases) {
        for (const bool trickled : {false, true}) {
            SCOPED_TRACE(c.name + (trickled ? ", trickled" : ", whole"));
            RawClient client(port_);
            client.send(
                "PUT /api/devices/1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n");
            const std::string_view body = c.body;
            for (std::size_t at = 0; at < body.size() && !client.closed;) {
                const auto piece = !trickled        ? body.size()
                                   : at + 8 < c.end ? std::min<std::size_t>(512, c.end - 8 - at)
                                                    : 1;
                client.send(body.substr(at, piece));
                at += piece;
                if (trickled) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            const auto replies = api::parse_replies(client.read_until_closed(std::chrono::seconds(20)), {false});
            ASSERT_EQ(replies.size(), 1u);
            EXPECT_EQ(replies[0].status, c.status) << replies[0].body;
        }
    }
}

}  // namespace
}  // namespace zav::api::front
