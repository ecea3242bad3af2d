/*
 * Builds the expected requests and canned answers of a Modbus dialogue and queues them on a fake
 * meter, so a driver can be tested without hardware. The frame helpers put address 1 in front and
 * the CRC behind, steps pair a request with its answer, and add() turns the steps into a script.
 * The meter plays them in the order they were added, so a test has to list them in the order the
 * driver asks. The fixture supplies the io context, device, connection and fixed clock around such
 * a script.
 */
#pragma once
// Tests only: the frames of a TSRV-026/042 exchange, the seven context exchanges a scripted
// meter plays, and the fixture (Tsrv042) that connects to such a meter.

#include "fake_meter.hpp"
#include "tcp_poller/driver/support.hpp"
#include "tcp_poller/driver/tsrv/vzlet_tsrv042/kinds.hpp"
#include "tcp_poller/test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace zav::driver::tsrv042::test {

using fake_meter::FakeMeter;
using fake_meter::hex;
using fake_meter::Script;
using fake_meter::with_crc;
using records::DeviceType;
using tcp_poller::test_support::one_attempt_config;
using tcp_poller::test_support::test_device;
using ::testing::IsEmpty;
using Bytes = std::vector<std::uint8_t>;

// The left operand is taken by value, so the arguments stay unchanged. Bytes is a std::vector, so
// argument lookup does not search this namespace: a caller elsewhere needs a using for it.
inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline NaiveDateTime at(std::int32_t y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0, unsigned s = 0) {
    return NaiveDateTime{y, mo, d, h, mi, s, 0};
}

// ---- Frames ----

inline Bytes read_request(std::uint8_t function, std::uint16_t start, std::uint16_t count) {
    return with_crc(Bytes{0x01, function, static_cast<std::uint8_t>(start >> 8), static_cast<std::uint8_t>(start),
                          static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count)});
}

// The length is a single byte, so data must not exceed 255 bytes.
inline Bytes counted_answer(std::uint8_t function, const Bytes& data) {
    Bytes frame{0x01, function, static_cast<std::uint8_t>(data.size())};
    frame.insert(frame.end(), data.begin(), data.end());
    return with_crc(frame);
}

// A Modbus exception sets the top bit of the function: 0x03 is answered as 01 83 02 and the CRC.
inline Bytes exception_answer(std::uint8_t function) {
    return with_crc(Bytes{0x01, static_cast<std::uint8_t>(function | 0x80), 0x02});
}

inline Bytes by_time(std::uint16_t archive, const NaiveDateTime& t) {
    Bytes frame{0x01, 0x41};
    const auto data = time_request(archive, t);
    frame.insert(frame.end(), data.begin(), data.end());
    return with_crc(frame);
}

inline Bytes by_index(std::uint16_t archive, std::uint16_t index) {
    Bytes frame{0x01, 0x41};
    const auto data = index_request(archive, index);
    frame.insert(frame.end(), data.begin(), data.end());
    return with_crc(frame);
}

// One exchange: the request and the meter's answer (none: silence).
struct Step {
    Bytes request;
    std::optional<Bytes> answer;
};

// A step without an answer still expects its request but sends nothing, which is how a silent
// meter is scripted.
inline void add(Script& s, const std::vector<Step>& steps) {
    for (const auto& step : steps) {
        s.expect(step.request);
        if (step.answer) s.send(*step.answer);
    }
}

// The seven context exchanges; an absent answer is an exception answer (a failure
// that is not repeated).
struct ContextAnswers {
    // Each register answer below must hold two bytes per register asked in context_steps(): units
    // is 14 bytes for 7 registers, contract 6 bytes for 3.
    std::optional<Bytes> identity = Bytes{0xD0, 0xA2, 0xD0, 0xA1, 0xD0, 0xA0, 0xD0, 0x92, 0x2D, 0x30, 0x34, 0x32};
    std::optional<Bytes> serial = hex("00 01 E2 40");
    std::optional<Bytes> units = hex("00 01 00 00 00 01 00 00 00 00 00 01 00 00");
    std::optional<Bytes> contract = hex("00 01 00 17 00 05");
    std::optional<Bytes> season = hex("00 01");
    std::optional<Bytes> battery = hex("44 9C 40 00");
    std::optional<Bytes> clock = hex("65 00 00 00");
};

// The order of the steps is part of the expectation. Identity is written out by hand because its
// request carries no start or count, so reg does not fit it.
inline std::vector<Step> context_steps(const ContextAnswers& a = {}) {
    auto reg = [](std::uint8_t fn, std::uint16_t start, std::uint16_t count, const std::optional<Bytes>& data) {
        return Step{read_request(fn, start, count), data ? counted_answer(fn, *data) : exception_answer(fn)};
    };
    return {
        Step{hex("01 11 C0 2C"), a.identity ? counted_answer(0x11, *a.identity) : exception_answer(0x11)},
        reg(4, 0x8002, 2, a.serial),
        reg(3, 0x005E, 7, a.units),
        reg(3, 0x007C, 3, a.contract),
        reg(4, 0x0000, 1, a.season),
        reg(4, 0xC150, 2, a.battery),
        reg(4, 0x8000, 2, a.clock),
    };
}

inline ContextAnswers all_failing() {
    // Every member needs its own nullopt here: one left out would take its default initializer and
    // answer successfully.
    return {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
}

class Tsrv042 : public ::testing::Test {
protected:
    boost::asio::io_context io;
    records::Device device = named_device();

    static records::Device named_device() {
        auto d = test_device(DeviceType::VzletTsrv042);
        d.name = "Котельная 1";
        return d;
    }
    // One attempt per read, `response_ms` per answer: by default the limit of a meter that
    // answers; a case of a silent or late meter gives its own.
    modbus::DeviceConnection connect(const FakeMeter& meter,
                                     std::uint64_t response_ms = tcp_poller::test_support::answered_response_ms) {
        return tcp_poller::test_support::connect(io, meter.port(), one_attempt_config(response_ms, 150));
    }
    // Waits for the script before looking at the failures. Both checks are EXPECT, so an
    // unfinished script still gets its failures printed.
    static void expect_played(const FakeMeter& meter) {
        EXPECT_TRUE(meter.wait_finished());
        EXPECT_THAT(meter.failures(), IsEmpty());
    }
    // In UTC: 20161 whole days reach 14.03.2025 and the remaining 68400 seconds make 19:00.
    FixedDriverNow now{DateTime::from_unix(1741978800)};  // 14.03.2025 19:00
};

}  // namespace zav::driver::tsrv042::test
