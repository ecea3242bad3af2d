#include "tcp_poller/modbus/transport.hpp"

#include "fake_meter.hpp"
#include "tcp_poller/modbus/crc.hpp"
#include "tcp_poller/modbus/registers.hpp"
#include "tcp_poller/modbus/stream.hpp"
#include "tcp_poller/test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace zav::modbus {
namespace {

using namespace std::chrono_literals;
using fake_meter::FakeMeter;
using fake_meter::hex;
using fake_meter::Script;
using fake_meter::with_crc;
using tcp_poller::test_support::connect;
using tcp_poller::test_support::LogCapture;
using tcp_poller::test_support::run;
using tcp_poller::test_support::run_error;
using tcp_poller::test_support::test_poll_config;
using testing::ElementsAre;
using testing::IsEmpty;
using Clock = std::chrono::steady_clock;

constexpr auto target = "zav_server::tcp_poller::modbus";

// Read of 2 holding registers from 0 at slave 1, and a good answer to it.
const Bytes read2 = hex("01 03 00 00 00 02 C4 0B");
const Bytes answer2 = with_crc(hex("01 03 04 00 0A 00 14"));

class Exchange : public testing::Test {
protected:
    boost::asio::io_context io;

    Answer transact(DeviceConnection& c, const Bytes& request, std::size_t expected_len,
                    std::string description = "test") {
        return run(io, modbus_transact(c, request, expected_len, std::move(description)));
    }
    ModbusError transact_error(DeviceConnection& c, const Bytes& request, std::size_t expected_len) {
        return run_error(io, modbus_transact(c, request, expected_len, "test"));
    }
    static void expect_played(const FakeMeter& meter) {
        EXPECT_TRUE(meter.wait_finished());
        EXPECT_THAT(meter.failures(), IsEmpty());
    }
};

TEST_F(Exchange, SendsTheFrameAndReturnsTheDataWithItsRecord) {
    FakeMeter meter(Script().expect(read2).send(answer2));
    LogCapture log(target);
    auto c = connect(io, meter.port());
    c.start_exchange_log();
    const auto answer = transact(c, read2, 4, "Read holding registers 0x0000, count 2");
    EXPECT_EQ(answer.data, hex("00 0A 00 14"));
    EXPECT_EQ(answer.record.request, read2);
    EXPECT_EQ(answer.record.response, answer2);
    EXPECT_EQ(answer.record.description, "Read holding registers 0x0000, count 2");
    EXPECT_EQ(answer.record.error, std::nullopt);
    EXPECT_GT(answer.record.duration, 0ns);
    ASSERT_TRUE(c.exchange_log);
    EXPECT_THAT(*c.exchange_log, ElementsAre(answer.record));
    EXPECT_EQ(c.last_exchange, answer.record);
    EXPECT_FALSE(c.long_drain_pending);
    EXPECT_THAT(log.lines("DEBUG"), ElementsAre("Modbus TX: [01, 03, 00, 00, 00, 02, C4, 0B]",
                                                "Modbus RX: [01, 03, 04, 00, 0A, 00, 14, " +
                                                    fmt::format("{:02X}, {:02X}]", answer2[7], answer2[8])));
    expect_played(meter);
}

TEST_F(Exchange, AssemblesAnAnswerArrivingInPiecesWithinTheAssemblyTime) {
    // Response limit 300 ms, assembly 400 ms: the last piece comes 550 ms after the
    // request, later than the first limit but within 400 ms of the piece before it.
    FakeMeter meter(Script().expect(read2).delay(200ms).send_split(answer2, {3, 3}, 350ms));
    auto c = connect(io, meter.port(), test_poll_config(300, 400));
    const auto answer = transact(c, read2, 4);
    EXPECT_EQ(answer.record.response, answer2);
    EXPECT_GE(answer.record.duration, 500ms);
    expect_played(meter);
}

TEST_F(Exchange, APieceLaterThanTheAssemblyTimeIsNotWaitedFor) {
    // 3 bytes, then nothing within the 150 ms assembly time: too short to judge. The rest
    // comes 3 s later, ten times the 300 ms the stage lasts: an exchange that waited for it
    // would have its bytes, or reach the cap of 810 ms and end in a time-out.
    FakeMeter meter(Script().expect(read2).send_split(answer2, {3}, 3000ms));
    auto c = connect(io, meter.port(), test_poll_config(300, 150));
    c.start_exchange_log();
    const auto error = transact_error(c, read2, 4);
    EXPECT_EQ(error.kind(), ModbusError::Kind::ShortResponse);
    EXPECT_STREQ(error.what(), "Некорректный ответ: недостаточно данных");
    ASSERT_EQ(c.exchange_log->size(), 1u);
    EXPECT_EQ(c.exchange_log->front().response, hex("01 03 04"));
    EXPECT_EQ(c.exchange_log->front().error, "Некорректный ответ: недостаточно данных");
    EXPECT_TRUE(c.long_drain_pending);
}

TEST_F(Exchange, AMeterDrippingBytesIsCutOffAtTheCapWithATimeout) {
    // Ten registers, one byte every 150 ms: each byte comes within the 700 ms assembly time
    // (with room for a meter that a busy machine makes late), so only the cap ends the
    // stage: 300 + 700 ms, and 40 ms for each of the 25 bytes of the answer, 2 s in all,
    // where the whole answer would take 3.6 s: the time-out with a part of the answer shows
    // that the cap ended the stage, however late a busy machine runs it.
    const Bytes read10 = with_crc(hex("01 03 00 00 00 0A"));
    Bytes answer10 = hex("01 03 14");
    answer10.resize(23, 0x11);
    answer10 = with_crc(answer10);
    FakeMeter meter(Script().expect(read10).send_split(answer10, std::vector<std::size_t>(24, 1), 150ms));
    auto c = connect(io, meter.port(), test_poll_config(300, 700));
    c.start_exchange_log();
    const auto start = Clock::now();
    const auto error = transact_error(c, read10, 20);
    const auto took = Clock::now() - start;
    EXPECT_EQ(error.kind(), ModbusError::Kind::Timeout);
    EXPECT_STREQ(error.what(), "Таймаут ответа: 300ms");
    EXPECT_GE(took, 2000ms);
    ASSERT_EQ(c.exchange_log->size(), 1u);
    EXPECT_EQ(c.exchange_log->front().error, "Таймаут ответа: 300ms");
    EXPECT_FALSE(c.exchange_log->front().response.empty()) << "the bytes that came are kept in the record";
    EXPECT_LT(c.exchange_log->front().response.size(), answer10.size()) << "the stage waited for the whole answer";
    EXPECT_TRUE(c.long_drain_pending);
}

TEST_F(Exchange, SilenceIsATimeoutAndTheLateAnswerIsDrainedBeforeTheNextRequest) {
    // The answer to the first request comes 30 ms after the 300 ms limit; the next
    // exchange throws it away in its long drain and then gets its own answer.
    FakeMeter meter(Script().expect(read2).delay(330ms).send(answer2).expect(read2).send(answer2));
    LogCapture log(target);
    auto c = connect(io, meter.port(), test_poll_config(300, 150));
    c.start_exchange_log();
    const auto error = transact_error(c, read2, 4);
    EXPECT_EQ(error.kind(), ModbusError::Kind::Timeout);
    EXPECT_STREQ(error.what(), "Таймаут ответа: 300ms");
    EXPECT_TRUE(c.long_drain_pending);
    ASSERT_EQ(c.exchange_log->size(), 1u);
    EXPECT_THAT(c.exchange_log->front().response, IsEmpty());
    EXPECT_EQ(c.exchange_log->front().error, "Таймаут ответа: 300ms");
    EXPECT_GE(c.exchange_log->front().duration, 300ms);

    const auto answer = transact(c, read2, 4);
    EXPECT_EQ(answer.data, hex("00 0A 00 14"));
    EXPECT_FALSE(c.long_drain_pending);
    EXPECT_THAT(log.lines("DEBUG"), testing::Contains("Modbus drain: выброшено 9 запоздавших байт из RX-буфера"));
    expect_played(meter);
}

TEST_F(Exchange, ALongDrainEndsAfterItsWindowOnATalkativeLink) {
    // After a time-out the meter keeps sending a byte every 10 ms for 3 s, ten times the
    // drain's window and the answer's read: the drain gives up after 200 ms and the request
    // goes out while the meter still talks. A drain that waited for quiet would send it
    // after the meter's last byte, and no answer would come.
    constexpr int talk = 300;
    Script script;
    script.expect(read2).delay(350ms);
    for (int i = 0; i < talk; ++i) script.send(hex("AA")).delay(10ms);
    FakeMeter meter(std::move(script));
    LogCapture log(target);
    auto c = connect(io, meter.port(), test_poll_config(300, 150));
    EXPECT_EQ(transact_error(c, read2, 4).kind(), ModbusError::Kind::Timeout);
    const auto start = Clock::now();
    // The answer is nine AA bytes of the stream: not a frame.
    EXPECT_EQ(transact_error(c, read2, 4).kind(), ModbusError::Kind::Crc);
    EXPECT_GE(Clock::now() - start, 200ms);
    EXPECT_LT(meter.events().size(), std::size_t{1 + talk}) << "the exchange waited for the meter's last byte";
    const auto debug = log.lines("DEBUG");
    EXPECT_EQ(std::count_if(debug.begin(), debug.end(),
                            [](const auto& l) { return l.starts_with("Modbus drain: выброшено "); }),
              1);
}

TEST_F(Exchange, ADrainStopsOnceMoreThan16384BytesWereThrownAway) {
    FakeMeter meter(Script().expect(read2).delay(350ms).send(Bytes(20000, 0xAA)).expect_any(8));
    LogCapture log(target);
    auto c = connect(io, meter.port(), test_poll_config(300, 150));
    EXPECT_EQ(transact_error(c, read2, 4).kind(), ModbusError::Kind::Timeout);
    (void)transact_error(c, read2, 4);
    std::size_t drained = 0;
    for (const auto& line : log.lines("DEBUG")) {
        if (line.starts_with("Modbus drain: выброшено "))
            drained = std::stoul(line.substr(std::string("Modbus drain: выброшено ").size()));
    }
    EXPECT_GT(drained, 16384u);
    EXPECT_LT(drained, 20000u);
    EXPECT_TRUE(meter.wait_finished());
}

TEST_F(Exchange, APeerThatClosesWithoutAnsweringIsATimeoutAtOnce) {
    FakeMeter meter(Script().expect(read2).close());
    // A response time of 30 s: an exchange that waited for it instead of the link's end shows
    // past a third of it, far more than a busy machine adds to the end of a link.
    auto c = connect(io, meter.port(), test_poll_config(30000, 150));
    const auto start = Clock::now();
    const auto error = transact_error(c, read2, 4);
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_EQ(error.kind(), ModbusError::Kind::Timeout);
    EXPECT_STREQ(error.what(), "Таймаут ответа: 30s");
    EXPECT_TRUE(c.long_drain_pending);
}

TEST_F(Exchange, ExchangesOnOneLinkAreAtLeast100msApartAndTheFirstIsNotDelayed) {
    FakeMeter meter(Script().expect(read2).send(answer2).expect(read2).send(answer2).expect(read2).send(answer2));
    auto c = connect(io, meter.port());
    EXPECT_FALSE(c.last_exchange_at);  // nothing to pace the first exchange from
    transact(c, read2, 4);
    ASSERT_TRUE(c.last_exchange_at);
    // Pretend the last exchange ended 40 ms ago: the next waits the remaining 60 ms.
    *c.last_exchange_at = Clock::now() - 40ms;
    const auto start = Clock::now();
    transact(c, read2, 4);
    EXPECT_GE(Clock::now() - start, 60ms);
    transact(c, read2, 4);
    expect_played(meter);
    // Between the meter's second answer and the third request lie at least 100 ms.
    const auto events = meter.events();
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[3].kind, FakeMeter::Event::Kind::sent);
    EXPECT_GE(events[4].at - events[3].at, 100ms);
}

TEST_F(Exchange, AnExceptionAnswerWithItsCrcIsTheDeviceException) {
    FakeMeter meter(Script().expect(read2).send(with_crc(hex("01 83 02"))));
    auto c = connect(io, meter.port());
    const auto error = transact_error(c, read2, 4);
    EXPECT_EQ(error.kind(), ModbusError::Kind::Exception);
    EXPECT_EQ(error.function(), 0x03);
    EXPECT_EQ(error.code(), 0x02);
    EXPECT_STREQ(error.what(), "Modbus exception: function 0x03, code 0x02");
    EXPECT_FALSE(c.long_drain_pending);
    EXPECT_EQ(c.last_exchange->response, with_crc(hex("01 83 02")));
}

TEST_F(Exchange, ADamagedFrameWithTheExceptionBitIsACrcError) {
    auto damaged = with_crc(hex("01 83 02"));
    damaged[4] ^= 0xFF;
    FakeMeter meter(Script().expect(read2).send(damaged));
    auto c = connect(io, meter.port());
    const auto error = transact_error(c, read2, 4);
    EXPECT_EQ(error.kind(), ModbusError::Kind::Crc);
    const auto computed = crc16_modbus(hex("01 83 02"));
    EXPECT_EQ(error.expected(), computed);
    EXPECT_EQ(error.what(),
              fmt::format("CRC: ожидалось 0x{:04X}, получено 0x{:04X}", computed, damaged[3] | (damaged[4] << 8)));
    EXPECT_TRUE(c.long_drain_pending);
}

TEST_F(Exchange, AWriteEchoIsCompleteAtEightBytes) {
    const auto request = with_crc(hex("01 06 12 34 00 FF"));
    // The echo is followed 3 s later by a stray byte, which must not be waited for: an exchange
    // that read on past the echo would end at the 10 s response time with the byte in its answer.
    FakeMeter meter(Script().expect(request).send(request).delay(3000ms).send(hex("00")));
    auto c = connect(io, meter.port(), test_poll_config(10000, 1000));
    const auto answer = transact(c, request, 4);
    EXPECT_EQ(answer.record.response, request) << "the exchange read on past the echo";
    EXPECT_EQ(answer.data, hex("12 34 00 FF"));
}

TEST_F(Exchange, AResetLinkIsAnIoErrorRecordedWithoutBytes) {
    FakeMeter meter(Script().expect(read2).send(hex("01 03")).delay(50ms).reset());
    auto c = connect(io, meter.port(), test_poll_config(2000, 1000));
    c.start_exchange_log();
    const auto error = transact_error(c, read2, 4);
    EXPECT_EQ(error.kind(), ModbusError::Kind::Io);
    EXPECT_STREQ(error.what(), "IO: Connection reset by peer");
    ASSERT_EQ(c.exchange_log->size(), 1u);
    EXPECT_THAT(c.exchange_log->front().response, IsEmpty());
    EXPECT_FALSE(c.long_drain_pending);
    EXPECT_TRUE(c.last_exchange_at);
}

TEST_F(Exchange, AFailedWriteRegistersNothingAndDoesNotCountForPacing) {
    FakeMeter meter(Script{});
    auto c = connect(io, meter.port());
    c.start_exchange_log();
    c.stream().socket().shutdown(boost::asio::socket_base::shutdown_send);
    const auto error = transact_error(c, read2, 4);
    EXPECT_EQ(error.kind(), ModbusError::Kind::Io);
    EXPECT_STREQ(error.what(), "IO: Broken pipe");
    EXPECT_THAT(*c.exchange_log, IsEmpty());
    EXPECT_FALSE(c.last_exchange);
    EXPECT_FALSE(c.last_exchange_at);
}

TEST_F(Exchange, AZeroResponseTimeFailsRightAfterTheWrite) {
    FakeMeter meter(Script().expect(read2).send(answer2));
    auto c = connect(io, meter.port(), test_poll_config(0, 150));
    c.start_exchange_log();
    const auto error = transact_error(c, read2, 4);
    EXPECT_STREQ(error.what(), "Таймаут ответа: 0ns");
    EXPECT_EQ(c.exchange_log->size(), 1u);
    expect_played(meter);
}

// parse_modbus_response on its own: the judgement of a received answer.
struct ParseCase {
    const char* name;
    Bytes answer;
    std::size_t expected_len;
    std::optional<Bytes> data;         // success
    std::optional<std::string> error;  // failure text
};

class Parse : public testing::TestWithParam<ParseCase> {};

TEST_P(Parse, JudgesTheAnswer) {
    const auto& c = GetParam();
    try {
        const auto data = parse_modbus_response(c.answer, c.expected_len);
        ASSERT_TRUE(c.data) << "succeeded with " << fake_meter::to_hex(data);
        EXPECT_EQ(data, *c.data);
    } catch (const ModbusError& e) {
        ASSERT_TRUE(c.error) << "failed with " << e.what();
        EXPECT_EQ(e.what(), *c.error);
    }
}

Bytes bad_crc(Bytes frame) {
    frame = with_crc(std::move(frame));
    frame.back() ^= 0x01;
    return frame;
}

std::string crc_text(const Bytes& frame) {
    return fmt::format("CRC: ожидалось 0x{:04X}, получено 0x{:04X}",
                       crc16_modbus(std::span(frame).first(frame.size() - 2)),
                       frame[frame.size() - 2] | (frame[frame.size() - 1] << 8));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, Parse,
    testing::Values(
        ParseCase{"four_bytes_are_too_short", hex("01 03 02 00"), 2, std::nullopt,
                  "Некорректный ответ: недостаточно данных"},
        ParseCase{"registers", with_crc(hex("01 03 04 01 02 03 04")), 4, hex("01 02 03 04"), std::nullopt},
        ParseCase{"fewer_registers_than_asked_are_refused", with_crc(hex("01 04 02 01 02")), 4, std::nullopt,
                  "Длина ответа: ожидалось 4, получено 2"},
        ParseCase{"byte_count_beyond_the_frame", with_crc(hex("01 03 08 01 02 03 04")), 4, std::nullopt,
                  "Некорректный ответ: недостаточно данных"},
        ParseCase{"byte_count_255", with_crc(hex("01 03 FF 01 02")), 2, std::nullopt,
                  "Некорректный ответ: недостаточно данных"},
        ParseCase{"exception", with_crc(hex("01 84 0B")), 4, std::nullopt,
                  "Modbus exception: function 0x04, code 0x0B"},
        ParseCase{"damaged_exception", bad_crc(hex("01 83 02")), 4, std::nullopt, crc_text(bad_crc(hex("01 83 02")))},
        ParseCase{"damaged_registers", bad_crc(hex("01 03 02 00 01")), 2, std::nullopt,
                  crc_text(bad_crc(hex("01 03 02 00 01")))},
        ParseCase{"echo_of_16", with_crc(hex("01 10 00 10 00 02")), 4, hex("00 10 00 02"), std::nullopt},
        ParseCase{"raw_function_short_data", with_crc(hex("01 41 02 AA BB")), 6, std::nullopt,
                  "Длина ответа: ожидалось 6, получено 2"},
        ParseCase{"raw_function_counted", with_crc(hex("01 41 03 AA BB CC")), 3, hex("AA BB CC"), std::nullopt},
        // A count larger than the frame: everything between function byte and CRC.
        ParseCase{"raw_function_uncounted", with_crc(hex("01 41 09 AA")), 2, hex("09 AA"), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Fewer bytes than the caller needs are refused, for either register function; between
// what it needs and what it asked for they are taken after a warning.
TEST(Parse, AShortRegisterAnswerIsRefusedBelowWhatTheCallerNeeds) {
    for (const char* answer : {"01 03 04 01 02 03 04", "01 04 04 01 02 03 04"}) {
        try {
            parse_modbus_response(with_crc(hex(answer)), 8);
            ADD_FAILURE() << answer;
        } catch (const ModbusError& e) {
            EXPECT_EQ(e.kind(), ModbusError::Kind::Length);
            EXPECT_STREQ(e.what(), "Длина ответа: ожидалось 8, получено 4");
        }
    }
    EXPECT_THROW(parse_modbus_response(with_crc(hex("01 03 04 01 02 03 04")), 8, 6), ModbusError);
    LogCapture log(target);
    EXPECT_EQ(parse_modbus_response(with_crc(hex("01 03 04 01 02 03 04")), 8, 4), hex("01 02 03 04"));
    EXPECT_THAT(log.lines("WARN"), ElementsAre("Прибор вернул 4 байт, ожидалось 8 (fn=0x03)"));
}

TEST(Errors, DisplayTexts) {
    EXPECT_STREQ(ModbusError::crc(0x1A2B, 0xFF).what(), "CRC: ожидалось 0x1A2B, получено 0x00FF");
    EXPECT_STREQ(ModbusError::exception(3, 2).what(), "Modbus exception: function 0x03, code 0x02");
    EXPECT_STREQ(ModbusError::timeout(5000ms).what(), "Таймаут ответа: 5s");
    EXPECT_STREQ(ModbusError::timeout(1500ms).what(), "Таймаут ответа: 1.5s");
    EXPECT_STREQ(ModbusError::timeout(800ms).what(), "Таймаут ответа: 800ms");
    EXPECT_STREQ(ModbusError::length(6, 2).what(), "Длина ответа: ожидалось 6, получено 2");
    EXPECT_STREQ(ModbusError::io(IoKind::unsupported, "нет").what(), "IO: нет");
    EXPECT_EQ(ModbusError::io(IoKind::unsupported, "нет").io_text(), "нет");
}

TEST(Crc, MatchesTheKnownFrames) {
    EXPECT_EQ(crc16_modbus(hex("01 03 00 00 00 0A")), 0xCDC5);  // sent as C5 CD
    EXPECT_EQ(crc16_modbus(hex("")), 0xFFFF);
    EXPECT_EQ(crc16_modbus(hex("31 32 33 34 35 36 37 38 39")), 0x4B37);  // the published check value
}

TEST(Crc, AgreesWithAnIndependentImplementation) {
    // Frames of every length from 0 to 300 bytes with varied contents, checked by
    // python3-crcmod's predefined CRC-16/MODBUS.
    std::vector<Bytes> frames;
    std::uint32_t seed = 12345;
    for (std::size_t len = 0; len <= 300; len += 7) {
        Bytes frame(len);
        for (auto& b : frame) {
            seed = seed * 1103515245 + 12345;
            b = static_cast<std::uint8_t>(seed >> 16);
        }
        frames.push_back(std::move(frame));
    }
    // The frames as Python literals in the script; one check value per line back.
    std::string script = "import crcmod.predefined\nf = crcmod.predefined.mkCrcFun('modbus')\nfor frame in [\n";
    for (const auto& f : frames) script += "    '" + fake_meter::to_hex(f) + "',\n";
    script += "]:\n    print('%04X' % f(bytes.fromhex(frame)))\n";
    const auto run = zav::shell::run_python_script(script, {}, zav::shell::PythonErrors::apart);
    ASSERT_EQ(run.status, 0) << "python3-crcmod is needed (scripts/setup --tests): " << run.errors;
    std::vector<std::string> theirs;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) theirs.push_back(line);
    ASSERT_EQ(theirs.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(fmt::format("{:04X}", crc16_modbus(frames[i])), theirs[i]) << fake_meter::to_hex(frames[i]);
    }
}

}  // namespace
}  // namespace zav::modbus
