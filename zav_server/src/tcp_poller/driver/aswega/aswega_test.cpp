// The Aswega SA-94 driver against the memory-image simulator, one conversation per row.
#include "tcp_poller/driver/aswega/aswega.hpp"

#include "aswega/aswega_sim.hpp"
#include "async/cancellation.hpp"
#include "tcp_poller/driver/support.hpp"
#include "tcp_poller/modbus/error.hpp"
#include "tcp_poller/test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace zav::driver {
namespace {

using fake_meter::hex;
using meter_sim::AswegaSimulator;
using tcp_poller::test_support::run;
using tcp_poller::test_support::run_error;

// Byte 0 is a binary exponent biased by 0x80; the top bit of byte 1 is the sign, and the remaining
// 23 bits follow a hidden leading one. For 88 48 00 00 the exponent is 8 and the mantissa 0xC8/256
// = 0.78125, so the value is 0.78125 * 256 = 200. In 82 80 00 00 the sign bit is set and the
// mantissa is 0.5, giving -0.5 * 4 = -2.
TEST(AswegaNumber, DecodesTheMetersFormat) {
    struct Case {
        const char* bytes;
        std::optional<float> value;
    };
    const Case cases[] = {
        {"88 48 00 00", 200.0f}, {"81 00 00 00", 1.0f}, {"82 80 00 00", -2.0f},
        {"00 00 00 00", 0.0f},   {"01 00 00 00", {}},   {"01 40 00 00", {}},  // infinity, NaN
        {"9F 6E 6B 28", {}},                                                  // 2.0e9
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const auto b = hex(c.bytes);
        // The span has a fixed extent of 4, so every byte string in the table must hold at least
        // four bytes. The comparison is exact: a decoder that rounds would fail here.
        EXPECT_EQ(aswega_decode(std::span<const std::uint8_t, 4>(b.data(), 4)), c.value);
    }
    // The simulator's own encoder agrees, up to the limit of 1.0e9.
    for (const float v : {1.0e9f, -1.0e9f, 3.14159f, 1.0e-30f, 200.0f}) {
        const auto b = AswegaSimulator::encode(v);
        EXPECT_EQ(aswega_decode(std::span<const std::uint8_t, 4>(b.data(), 4)), v);
    }
    // 2.0e9 is an ordinary finite float, so only the magnitude limit can turn it into nullopt.
    const auto big = AswegaSimulator::encode(2.0e9f);
    EXPECT_EQ(aswega_decode(std::span<const std::uint8_t, 4>(big.data(), 4)), std::nullopt);
    // The last byte of either form is the block's index, address / 128: 128 gives 01 and 256 gives
    // 02.
    EXPECT_EQ(aswega_frame(128, AswegaAddressing::TwoByte), hex("A0 01"));
    EXPECT_EQ(aswega_frame(256, AswegaAddressing::ThreeByte), hex("B7 40 02"));
}

// Members are destroyed in reverse order, so the connection goes before the io_context it was made
// on, and the server before the simulator it serves. Keep this order when adding fields.
struct Meter {
    AswegaSimulator sim;
    records::Device device = tcp_poller::test_support::test_device(records::DeviceType::Aswega);
    boost::asio::io_context io;
    std::unique_ptr<fake_meter::FakeMeter> server;
    std::optional<modbus::DeviceConnection> connection;
    // The answer limit: a silent meter's case waits it out; the others are answered on loopback
    // within milliseconds, and a busy machine's late answer must not read as a silent meter.
    std::uint64_t response_ms = 4000;
    // Set response_ms before this call, because the connection's configuration is built from it
    // here. The server has to come first, since the connection needs its port.
    void start() {
        server = meter_sim::serve(sim);
        connection.emplace(tcp_poller::test_support::connect(io, server->port(),
                                                             tcp_poller::test_support::test_poll_config(response_ms)));
    }
};

// The descriptions of the exchanges the meter answered on the connection.
std::vector<std::string> labels(const modbus::DeviceConnection& c) {
    // A request that got no answer leaves no entry here, so a row with a silent first attempt
    // expects only the labels of the retry.
    std::vector<std::string> out;
    for (const auto& e : tcp_poller::test_support::answered_exchanges(c)) out.push_back(e.description);
    return out;
}

TEST(AswegaCurrent, Conversations) {
    // An empty `exchanges` marks a row that must fail: lines[0] is then the exact error text and
    // `values` is not looked at.
    struct Case {
        const char* name;
        void (*set)(AswegaSimulator&);
        std::vector<std::string> exchanges;
        std::vector<std::string> lines;  // or {error}
        std::vector<std::string> values;
        bool silent = false;  // the meter stops answering: the case waits out a 400 ms limit
    };
    const std::vector<std::string> three{"SA-94 read block addr=0x0 (ThreeByte)",
                                         "SA-94 read block addr=0x80 (ThreeByte)",
                                         "SA-94 read block addr=0x100 (ThreeByte)"};
    const std::vector<std::string> two{"SA-94 read block addr=0x0 (TwoByte)", "SA-94 read block addr=0x80 (TwoByte)",
                                       "SA-94 read block addr=0x100 (TwoByte)"};
    // The 0xFF answer to the three-byte form is answered, then refused by the driver.
    std::vector<std::string> refused_then_two{"SA-94 read block addr=0x0 (ThreeByte)"};
    refused_then_two.insert(refused_then_two.end(), two.begin(), two.end());
    const Case cases[] = {
        {"three-byte meter, id 7",
         [](AswegaSimulator& s) { s.two_byte = false; },
         three,
         {"Прошивка: 'M451 - m7', адресация: ThreeByte", "Тип: M451 - m7 (id=7), вариант: SA-94/3",
          "Дата/время прибора: 2025-12-31 14:00:00", "  Тнар = 200.0000 ч", "  Q = -2.0000 Гкал",
          "Всего параметров: 4"},
         {"Тнар", "Q", "firmware", "device_type"}},
        {"two-byte meter answers 0xFF to the three-byte form, id 16",
         [](AswegaSimulator& s) {
             // With the simulator's `unknown` setting untouched, the refused form gets an answer,
             // so the expected list has four exchanges: one refused and three of the two-byte
             // form.
             s.three_byte = false;
             // The trailing blanks are padding that the driver must cut: the expected log shows
             // 'M461 - m2' without them.
             s.identify_as("M461 - m2   ");
         },
         refused_then_two,
         {"Прошивка: 'M461 - m2', адресация: TwoByte", "Тип: M461 - m2 (id=16), вариант: SA-94/3",
          "Дата/время прибора: 2025-12-31 14:00:00", "  Тнар = 200.0000 ч", "  Q = -2.0000 Гкал",
          "Всего параметров: 4"},
         {"Тнар", "Q", "firmware", "device_type"}},
        {"two-byte meter silent to the three-byte form",
         [](AswegaSimulator& s) {
             s.three_byte = false;
             s.unknown = AswegaSimulator::Unknown::silence;
         },
         two,
         {"Прошивка: 'M451 - m7', адресация: TwoByte", "Тип: M451 - m7 (id=7), вариант: SA-94/3",
          "Дата/время прибора: 2025-12-31 14:00:00", "  Тнар = 200.0000 ч", "  Q = -2.0000 Гкал",
          "Всего параметров: 4"},
         {"Тнар", "Q", "firmware", "device_type"}},
        {"undecodable Q, bad clock",
         [](AswegaSimulator& s) {
             // This replaces the -2.0 at offset 28 with the bytes of infinity. Q keeps a log line
             // with an error mark but yields no value, so the total falls from 4 to 3; the total
             // counts firmware and device_type as well.
             s.put_bytes(28, {0x01, 0x00, 0x00, 0x00});
             // 30 February does not exist, so the line with the meter's date is left out while the
             // poll itself still succeeds.
             s.set_clock(30, 2, 24, 10);
         },
         three,
         {"Прошивка: 'M451 - m7', адресация: ThreeByte", "Тип: M451 - m7 (id=7), вариант: SA-94/3",
          "  Тнар = 200.0000 ч", "  Q = <ошибка декодирования>", "Всего параметров: 3"},
         {"Тнар", "firmware", "device_type"}},
        {"set 2 with eleven values",
         [](AswegaSimulator& s) {
             // The leading blank belongs to the identification text and must survive into the log;
             // only blanks at the end are cut.
             s.identify_as(" 201 - 05");
             // Eight offsets give V1 to P1. With Тнар from the common setup and the two text
             // values the total is 8 + 1 + 2 = 11. Q is not in this parameter set, so the bytes at
             // offset 28 must not show up.
             for (std::size_t off : {12, 16, 20, 24, 32, 40, 48, 52}) s.put(off, 1.5f);
         },
         three,
         {"Прошивка: ' 201 - 05', адресация: ThreeByte", "Тип:  201 - 05 (id=2), вариант: SA-94/2",
          "Дата/время прибора: 2025-12-31 14:00:00", "  Тнар = 200.0000 ч", "  V1 = 1.5000 м³", "  V2 = 1.5000 м³",
          "  G1 = 1.5000 м³/ч", "  G2 = 1.5000 м³/ч", "  t1 = 1.5000 °C", "  t2 = 1.5000 °C", "  t3 = 1.5000 °C",
          "  P1 = 1.5000 кгс/см²", "Всего параметров: 11"},
         {"Тнар", "V1", "V2", "G1", "G2", "t1", "t2", "t3", "P1", "firmware", "device_type"}},
        {"M451 - x1 matches nothing",
         [](AswegaSimulator& s) { s.identify_as("M451 - x1"); },
         {},
         {"IO: SA-94: не удалось определить тип прибора по строке 'M451 - x1'"},
         {}},
        {"twelve blanks give an empty text",
         [](AswegaSimulator& s) { s.identify_as("            "); },
         {},
         {"IO: SA-94: не удалось определить тип прибора по строке ''"},
         {}},
        {"the two-byte retry fails too",
         [](AswegaSimulator& s) {
             s.two_byte = false;
             s.three_byte = false;
             // Neither form gets an answer, so the timeout of the retry reaches the caller. The
             // 400ms in its text is the limit the loop sets for silent rows.
             s.unknown = AswegaSimulator::Unknown::silence;
         },
         {},
         {"Таймаут ответа: 400ms"},
         {},
         true},
        {"block 256 cut short, then closed",
         [](AswegaSimulator& s) {
             // The predicate looks at the block index in the last request byte, so blocks 0 and 1
             // arrive whole and only the third is cut to 100 of its 128 bytes.
             s.inject(meter_sim::Fault::cut_close(100), [](const fake_meter::Bytes& r) { return r.back() == 2; });
         },
         {},
         {"Длина ответа: ожидалось 128, получено 100"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fixes the driver's clock for this row. The meter's own clock is set to another moment,
        // 2025-12-31 14:00, so the timestamp check below shows that a reading carries the poll
        // time and not the meter's.
        FixedDriverNow now(*DateTime::from_civil(2026, 1, 1));
        Meter m;
        if (c.silent) m.response_ms = 400;
        m.sim.identify_as("M451 - m7");
        m.sim.set_clock(31, 12, 25, 14);
        m.sim.put_bytes(56, {0x88, 0x48, 0x00, 0x00});
        m.sim.put_bytes(28, {0x82, 0x80, 0x00, 0x00});
        // Runs after the common defaults, so that a row can override them, and before start(), so
        // that the first request already meets the final state.
        c.set(m.sim);
        m.start();
        // The driver is a temporary that is gone before the operation runs. This works because
        // poll_current only forwards to a free function, and the returned awaitable refers to the
        // connection and the device, which live in `m`.
        auto op = AswegaDriver().poll_current(*m.connection, m.device);
        if (c.exchanges.empty()) {
            EXPECT_EQ(run_error(m.io, std::move(op)).what(), c.lines[0]);
            continue;
        }
        const auto result = run(m.io, std::move(op));
        EXPECT_EQ(labels(*m.connection), c.exchanges);
        EXPECT_EQ(result.log_lines, c.lines);
        // ASSERT and not EXPECT, because the next line indexes the first reading.
        ASSERT_EQ(result.readings.size(), 1u);
        const auto& r = result.readings[0];
        std::vector<std::string> names;
        for (const auto& v : r.values) names.push_back(v.name);
        EXPECT_EQ(names, c.values);
        EXPECT_EQ(r.timestamp, *DateTime::from_civil(2026, 1, 1));
        EXPECT_TRUE(r.status.is_ok());
        // Only answered exchanges count, so the first one shows the two-byte frame just in the row
        // whose three-byte request met silence. In the 0xFF row it is still the three-byte frame.
        EXPECT_EQ(tcp_poller::test_support::answered_exchanges(*m.connection).front().request,
                  c.exchanges == two ? hex("A0 00") : hex("B7 40 00"));
    }
}

// AswegaDriver names neither an archive read nor a walk, so the call falls through
// FunctionDriver::read_archive to the base refusal.
TEST(AswegaArchive, RefusedWithoutTraffic) {
    Meter m;
    m.start();
    async::CancellationToken cancel;
    const auto e =
        run_error(m.io,
                  AswegaDriver().read_archive(*m.connection, m.device,
                                              ArchiveRequest{records::PollDataType::Hourly, {}, {}, {}, {}}, cancel));
    EXPECT_STREQ(e.what(), "IO: Чтение архивов не поддерживается для данного типа прибора");
    // The meter is really connected, so an empty request list shows that the refusal came before
    // anything was sent.
    EXPECT_TRUE(m.sim.requests().empty());
}

}  // namespace
}  // namespace zav::driver
