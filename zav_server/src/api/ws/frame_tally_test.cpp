// The frames of a live message counted in the client's bytes: data frames of one message and
// the control frames among them count, control frames between messages do not, payloads of
// every length form are passed over, and a head split across reads counts once.

#include "api/ws/frame_tally.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zav::api {
namespace {

using Bytes = std::vector<std::uint8_t>;

enum Op : std::uint8_t { cont = 0x0, text = 0x1, ping = 0x9 };

// A client's frame (masked) with `length` payload bytes of 0x81, which would read as a frame
// head were the payload not passed over.
Bytes frame(bool fin, Op op, std::uint64_t length) {
    Bytes out{static_cast<std::uint8_t>((fin ? 0x80 : 0) | op)};
    if (length < 126) {
        out.push_back(static_cast<std::uint8_t>(0x80 | length));
    } else if (length <= 0xffff) {
        out.push_back(0x80 | 126);
        for (int shift = 8; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(length >> shift));
    } else {
        out.push_back(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(length >> shift));
    }
    out.insert(out.end(), {1, 2, 3, 4});  // the mask
    out.insert(out.end(), length, 0x81);
    return out;
}

Bytes repeat(const Bytes& bytes, int times) {
    Bytes out;
    for (int i = 0; i < times; ++i) out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Case {
    std::string name;
    Bytes bytes;
    bool within;  // of a limit of 4 frames a message
};

TEST(FrameTally, CountsTheFramesOfEachMessage) {
    const auto empty_cont = frame(false, cont, 0);
    const Case cases[] = {
        {"many messages of one frame", repeat(frame(true, text, 5), 50), true},
        {"messages of four frames each",
         repeat(frame(false, text, 3) + repeat(frame(false, cont, 1), 2) + frame(true, cont, 0), 10), true},
        {"a message of five frames", frame(false, text, 3) + repeat(frame(false, cont, 1), 3) + frame(true, cont, 0),
         false},
        {"endless empty continuations", frame(false, text, 2) + repeat(empty_cont, 100), false},
        {"pings between messages", repeat(frame(true, ping, 4), 100) + frame(true, text, 2), true},
        {"pings inside a message", frame(false, text, 2) + repeat(frame(true, ping, 0), 3) + frame(true, cont, 2),
         false},
        {"payloads of the 16- and 64-bit length forms",
         repeat(frame(false, text, 200) + frame(false, cont, 70'000) + frame(false, cont, 126) +
                    frame(true, cont, 65'536),
                2),
         true},
    };
    for (const auto& c : cases) {
        for (const std::size_t piece : {c.bytes.size(), std::size_t{1}, std::size_t{7}}) {
            SCOPED_TRACE(c.name + ", read in pieces of " + std::to_string(piece));
            FrameTally tally(4);
            bool within = true;
            for (std::size_t at = 0; at < c.bytes.size(); at += piece) {
                const auto n = std::min(piece, c.bytes.size() - at);
                within = tally.take({c.bytes.data() + at, n});
            }
            EXPECT_EQ(within, c.within);
            EXPECT_EQ(tally.exceeded(), !c.within);
        }
    }
}

TEST(FrameTally, StaysExceeded) {
    FrameTally tally(1);
    EXPECT_FALSE(tally.take(frame(false, text, 0) + frame(true, cont, 0)));
    EXPECT_FALSE(tally.take(frame(true, text, 1)));
}

}  // namespace
}  // namespace zav::api
