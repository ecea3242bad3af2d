// Register operations, raw, M-Bus and VKT-7 exchanges against scripted meters.
#include "fake_meter.hpp"
#include "tcp_poller/modbus/registers.hpp"
#include "tcp_poller/modbus/transport.hpp"
#include "tcp_poller/test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

// The log target handed to each LogCapture below, whose lines the tests compare word for word.
constexpr auto target = "zav_server::tcp_poller::modbus";

// The io_context lives in the fixture, so it outlasts the connections that the test bodies create
// on it.
class Operations : public testing::Test {
protected:
    boost::asio::io_context io;
    // Waits for the script to end before looking at its failures; read earlier, the list could
    // still miss a mismatch.
    static void expect_played(const FakeMeter& meter) {
        EXPECT_TRUE(meter.wait_finished());
        EXPECT_THAT(meter.failures(), IsEmpty());
    }
    // Flattens the log into "description / error" strings, so that one ElementsAre checks the
    // number, order and outcome of the attempts. It dereferences the log, so start_exchange_log()
    // has to be called first.
    static std::vector<std::string> descriptions(const DeviceConnection& c) {
        std::vector<std::string> out;
        for (const auto& r : *c.exchange_log) out.push_back(r.description + (r.error ? " / " + *r.error : ""));
        return out;
    }
};

TEST_F(Operations, ARegisterReadIsRepeatedAfterATimeout) {
    // The checksum is spelled out here, so the request on the wire is checked against fixed bytes
    // and not against another CRC routine.
    const auto request = hex("05 03 00 00 00 0A C4 49");
    const auto answer = with_crc(hex("05 03 14 00 01 00 02 00 03 00 04 00 05 00 06 00 07 00 08 00 09 00 0A"));
    // The first request gets no answer, which makes the first attempt run into the 300 ms response
    // time; the second one is answered.
    FakeMeter meter(Script().expect(request).expect(request).send(answer));
    LogCapture log(target);
    auto c = connect(io, meter.port(), test_poll_config(300, 150), 5);
    c.start_exchange_log();
    const auto result = run(io, modbus_read_registers(c, RegisterKind::Holding, 0, 10));
    EXPECT_EQ(result.data.size(), 20u);
    // The returned record belongs to the attempt that succeeded, while the exchange log keeps the
    // failed one too.
    EXPECT_EQ(result.record.description, "Read holding registers 0x0000, count 10 (retry 2/3)");
    EXPECT_THAT(descriptions(c), ElementsAre("Read holding registers 0x0000, count 10 / Таймаут ответа: 300ms",
                                             "Read holding registers 0x0000, count 10 (retry 2/3)"));
    // The warning names the attempt about to start, so the first failure already says 2/3.
    EXPECT_THAT(log.lines("WARN"), ElementsAre("Ошибка чтения holding 0x0000: Таймаут ответа: 300ms, повтор 2/3"));
    expect_played(meter);
}

TEST_F(Operations, ARegisterReadGivesUpAfterItsAttemptsAndRepeatsCrcErrors) {
    const auto request = build_read_request(1, RegisterKind::Input, 0x0102, 1);
    auto damaged = with_crc(hex("01 04 02 12 34"));
    // Changes one data byte from 0x12 to 0x13 and leaves the address, function and byte count
    // intact, so the frame still has its proper length and fails on the checksum alone.
    damaged[3] ^= 0x01;
    FakeMeter meter(Script().expect(request).send(damaged).expect(request).send(damaged));
    LogCapture log(target);
    auto config = test_poll_config(300, 150);
    // Counts attempts in total, not repeats after the first: 2 means one read and one repeat.
    config.read_retries = 2;
    auto c = connect(io, meter.port(), config);
    c.start_exchange_log();
    const auto error = run_error(io, modbus_read_registers(c, RegisterKind::Input, 0x0102, 1));
    EXPECT_EQ(error.kind(), ModbusError::Kind::Crc);
    EXPECT_EQ(c.exchange_log->size(), 2u);
    EXPECT_EQ(c.exchange_log->back().description, "Read input registers 0x0102, count 1 (retry 2/2)");
    // Two attempts fail but a single warning appears, because the last failure has no repeat to
    // announce.
    EXPECT_EQ(log.lines("WARN").size(), 1u);
    expect_played(meter);
}

// Two of the four registers asked: the read fails with Length, each attempt recorded with its
// answer and asked again as after a CRC error; the next read on the link goes on. A caller
// that names the fewest bytes it decodes gets an answer that holds them.
TEST_F(Operations, ARegisterAnswerShorterThanAskedIsALengthErrorAskedAgain) {
    const auto request = build_read_request(1, RegisterKind::Holding, 0x0010, 4);
    // A well-formed frame with a valid CRC: its byte count 4 agrees with its data, and only the
    // four registers asked for, 8 bytes, make it too short.
    const auto short_answer = with_crc(hex("01 03 04 00 01 00 02"));
    FakeMeter meter(Script()
                        .expect(request)
                        .send(short_answer)
                        .expect(request)
                        .send(short_answer)
                        .expect(request)
                        .send(short_answer));
    LogCapture log(target);
    auto config = test_poll_config(300, 150);
    config.read_retries = 2;
    auto c = connect(io, meter.port(), config);
    c.start_exchange_log();
    const auto error = run_error(io, modbus_read_registers(c, RegisterKind::Holding, 0x0010, 4));
    EXPECT_EQ(error.kind(), ModbusError::Kind::Length);
    EXPECT_STREQ(error.what(), "Длина ответа: ожидалось 8, получено 4");
    EXPECT_THAT(
        descriptions(c),
        ElementsAre("Read holding registers 0x0010, count 4 / Длина ответа: ожидалось 8, получено 4",
                    "Read holding registers 0x0010, count 4 (retry 2/2) / Длина ответа: ожидалось 8, получено 4"));
    // The record keeps the whole frame, header and CRC included, even though the read failed.
    EXPECT_EQ(c.exchange_log->back().response, short_answer);
    EXPECT_THAT(log.lines("WARN"),
                ElementsAre("Ошибка чтения holding 0x0010: Длина ответа: ожидалось 8, получено 4, повтор 2/2"));
    // The last argument lowers the accepted minimum from 8 bytes to 4, so the same short frame now
    // succeeds on the first attempt.
    const auto taken = run(io, modbus_read_registers(c, RegisterKind::Holding, 0x0010, 4, 4));
    EXPECT_EQ(taken.data, hex("00 01 00 02"));
    expect_played(meter);
}

TEST_F(Operations, AnExceptionIsNotRepeatedAndZeroRetriesMeanOneAttempt) {
    const auto request = build_read_request(1, RegisterKind::Holding, 0, 2);
    // One script for each connection: the first answers with an exception, the second takes the
    // request and stays silent. Function byte 0x83 is 0x03 with bit 7 set, and the error reports
    // 0x03.
    FakeMeter meter(
        std::vector<Script>{Script().expect(request).send(with_crc(hex("01 83 02"))), Script().expect(request)});
    auto c = connect(io, meter.port());
    c.start_exchange_log();
    EXPECT_STREQ(run_error(io, modbus_read_registers(c, RegisterKind::Holding, 0, 2)).what(),
                 "Modbus exception: function 0x03, code 0x02");
    EXPECT_EQ(c.exchange_log->size(), 1u);

    auto config = test_poll_config(200, 100);
    // Zero must still send the request once; taken literally as a number of attempts, it would
    // read nothing at all.
    config.read_retries = 0;
    auto c2 = connect(io, meter.port(), config);
    c2.start_exchange_log();
    EXPECT_EQ(run_error(io, modbus_read_registers(c2, RegisterKind::Holding, 0, 2)).kind(), ModbusError::Kind::Timeout);
    EXPECT_EQ(c2.exchange_log->size(), 1u);
    EXPECT_EQ(c2.exchange_log->front().description, "Read holding registers 0x0000, count 2");
    expect_played(meter);
}

TEST_F(Operations, WritesAndRawFunctionsSendTheirFrames) {
    const auto write_one = with_crc(hex("01 06 00 10 00 FF"));
    // The register count 2 and the byte count 4 are both derived from the four data bytes passed
    // to the write.
    const auto write_many = with_crc(hex("01 10 01 00 00 02 04 DE AD BE EF"));
    const auto raw = with_crc(hex("01 41"));
    FakeMeter meter(Script()
                        .expect(write_one)
                        .send(with_crc(hex("01 06 00 10 12 34")))  // a different value echoed: still success
                        .expect(write_many)
                        .send(with_crc(hex("01 10 01 00 00 02")))
                        .expect(raw)
                        .send(with_crc(hex("01 41 02 AB CD"))));
    auto c = connect(io, meter.port());
    EXPECT_EQ(run(io, modbus_write_register(c, 0x0010, 0x00FF)).description, "Write register 0x0010 = 0x00FF");
    EXPECT_EQ(run(io, modbus_write_registers(c, 0x0100, hex("DE AD BE EF"))).description,
              "Write 2 registers at 0x0100");
    // The data comes back without address, function, byte count and CRC, so 01 41 02 AB CD and its
    // checksum yield AB CD.
    const auto answer = run(io, modbus_raw_function(c, 0x41, {}, 2));
    EXPECT_EQ(answer.data, hex("AB CD"));
    EXPECT_EQ(answer.record.description, "Raw function 0x41, payload 0 bytes");
    // Address, function and two CRC bytes; an empty payload adds nothing.
    EXPECT_EQ(answer.record.request.size(), 4u);
    expect_played(meter);
}

// A raw-function answer is complete by its own byte count, whatever minimum the caller
// gave: an identity asked with minimum 0 that arrives in pieces is assembled whole, a
// record longer than its minimum is not cut, and a shorter one ends at once.
TEST_F(Operations, ARawFunctionAnswerIsCompleteByItsByteCount) {
    // Either data or error is set, and that choice decides whether the exchange below must succeed
    // or throw.
    struct Case {
        const char* name;
        std::uint8_t function;
        Bytes answer;
        std::vector<std::size_t> pieces;
        std::size_t minimum;
        std::optional<Bytes> data;  // expected data, or
        const char* error;          // the expected error text
    };
    // The second case is cut after 11 bytes on purpose: 3 header bytes, the minimum of 6 and 2 CRC
    // bytes also make 11, so a reader that trusted the minimum would stop there and lose data. In
    // the third, the byte count 2 completes the frame at 7 bytes, and the shortage is reported
    // without waiting for more.
    const std::vector<Case> cases{
        {"identity_in_pieces",
         0x11,
         with_crc(hex("01 11 08 D0 A2 D0 A1 2D 30 34 32")),
         {5, 3},
         0,
         hex("D0 A2 D0 A1 2D 30 34 32"),
         nullptr},
        {"record_longer_than_minimum",
         0x41,
         with_crc(hex("01 41 0A 00 01 02 03 04 05 06 07 08 09")),
         {11},
         6,
         hex("00 01 02 03 04 05 06 07 08 09"),
         nullptr},
        {"record_shorter_than_minimum",
         0x41,
         with_crc(hex("01 41 02 AA BB")),
         {},
         6,
         std::nullopt,
         "Длина ответа: ожидалось 6, получено 2"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const auto request = with_crc(Bytes{0x01, k.function});
        FakeMeter meter(Script().expect(request).send_split(k.answer, k.pieces, 60ms));
        // The assembly time is well above the gap between the pieces, the response time
        // far above the whole exchange: ending early shows in the result, waiting for the
        // 30 s response time past a third of it, far more than a busy machine adds.
        auto c = connect(io, meter.port(), test_poll_config(30000, 400));
        const auto start = Clock::now();
        if (k.data) {
            EXPECT_EQ(run(io, modbus_raw_function(c, k.function, {}, k.minimum)).data, *k.data);
        } else {
            EXPECT_STREQ(run_error(io, modbus_raw_function(c, k.function, {}, k.minimum)).what(), k.error);
        }
        EXPECT_LT(Clock::now() - start, 10s);
        expect_played(meter);
    }
}

TEST_F(Operations, AWriteThatCannotBeFramedSendsNothing) {
    // An empty script expects no request, so expect_played at the end also shows that nothing was
    // sent.
    FakeMeter meter(Script{});
    auto c = connect(io, meter.port());
    c.start_exchange_log();
    // Three bytes do not make whole registers.
    const auto error = run_error(io, modbus_write_registers(c, 0, Bytes(3, 0)));
    EXPECT_EQ(error.kind(), ModbusError::Kind::Io);
    EXPECT_EQ(error.io_kind(), IoKind::invalid_input);
    // 256 bytes are whole registers, but the write frame has a single byte for its data count,
    // which ends at 255.
    EXPECT_EQ(run_error(io, modbus_write_registers(c, 0, Bytes(256, 0))).io_kind(), IoKind::invalid_input);
    // Both refusals come before an exchange is recorded, so the log stays empty too.
    EXPECT_THAT(*c.exchange_log, IsEmpty());
    expect_played(meter);
}

TEST_F(Operations, TheFakeSlaveKeepsWrittenRegistersAndRefusesAnInconsistentWrite) {
    fake_meter::RegisterBank bank;
    // Has to match the slave number given to connect() below.
    bank.slave = 3;
    const auto slave = FakeMeter::modbus_slave(bank);
    auto c = connect(io, slave->port(), test_poll_config(), 3);
    run(io, modbus_write_registers(c, 0x0010, hex("DE AD BE EF")));
    run(io, modbus_write_register(c, 0x0012, 0x0102));
    // Registers 0x0010 and 0x0011 come from the first write and 0x0012 from the second, so one
    // read covers both kinds of write.
    EXPECT_EQ(run(io, modbus_read_registers(c, RegisterKind::Holding, 0x0010, 3)).data, hex("DE AD BE EF 01 02"));
    // Register count 100 with 4 data bytes: the slave refuses it instead of reading past the frame.
    EXPECT_STREQ(run_error(io, modbus_raw_function(c, 16, hex("00 00 00 64 04 01 02 03 04"), 4)).what(),
                 "Modbus exception: function 0x10, code 0x03");
    // Two writes, one read and the refused write: an exception counts as an answer.
    EXPECT_EQ(slave->requests_answered(), 4u);
}

// Raw exchange: exact length, deadline never moved, end of stream is a length error.
TEST_F(Operations, ARawAnswerIsCutToItsLength) {
    const auto request = hex("AA 55 01");
    Bytes answer(18);
    // Each byte equals its position, so lost, repeated or shifted bytes show in the comparison.
    for (std::size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<std::uint8_t>(i);
    // The answer is 18 bytes in pieces of 10 and 8, while the exchange asks for 16. The end
    // therefore falls inside the second piece, and both joining and cutting are exercised.
    FakeMeter meter(Script().expect(request).send_split(answer, {10}, 50ms).expect(request).send(hex("01 02")));
    LogCapture log(target);
    auto c = connect(io, meter.port());
    const auto first = run(io, raw_exchange(c, request, 16, "raw 1"));
    EXPECT_EQ(first.data, Bytes(answer.begin(), answer.begin() + 16));
    // A raw answer has no header or CRC to strip, so the recorded response and the returned data
    // are the same bytes.
    EXPECT_EQ(first.record.response, first.data);
    // The two extra bytes came in the same read and are gone: the next drain sees nothing.
    const auto second = run(io, raw_exchange(c, request, 2, "raw 2"));
    EXPECT_EQ(second.data, hex("01 02"));
    for (const auto& line : log.lines("DEBUG")) EXPECT_FALSE(line.starts_with("Modbus drain")) << line;
    EXPECT_THAT(log.lines("DEBUG"), testing::Contains("RAW_NO_CRC RX (2 bytes): [01, 02]"));
    EXPECT_THAT(log.lines("DEBUG"), testing::Contains("RAW_NO_CRC TX: [AA, 55, 01]"));
    expect_played(meter);
}

TEST_F(Operations, ARawAnswerCutShortByTheMeterIsALengthError) {
    const auto request = hex("AA 55 01");
    FakeMeter meter(Script().expect(request).send(Bytes(10, 0x11)).close());
    auto c = connect(io, meter.port());
    c.start_exchange_log();
    const auto error = run_error(io, raw_exchange(c, request, 16, "raw"));
    EXPECT_STREQ(error.what(), "Длина ответа: ожидалось 16, получено 10");
    // The meter ended the link itself, so no late remainder can arrive and no long drain is
    // requested.
    EXPECT_FALSE(c.long_drain_pending);
    // The ten bytes that did arrive are not recorded; the error text alone tells how many there
    // were.
    EXPECT_THAT(c.exchange_log->front().response, IsEmpty());
}

TEST_F(Operations, ARawAnswerMustBeWholeWithinTheResponseTime) {
    // Pieces keep coming, but the deadline counts from the write and never moves.
    const auto request = hex("AA 55 01");
    // Four pieces of 4 bytes with 150 ms between them put the last at about 450 ms, after the 300
    // ms deadline. The assembly time of 1000 ms is longer than that, so it cannot be what ends the
    // read.
    FakeMeter meter(Script().expect(request).send_split(Bytes(16, 0x22), {4, 4, 4}, 150ms));
    auto c = connect(io, meter.port(), test_poll_config(300, 1000));
    const auto start = Clock::now();
    const auto error = run_error(io, raw_exchange(c, request, 16, "raw"));
    const auto elapsed = Clock::now() - start;
    EXPECT_STREQ(error.what(), "Таймаут ответа: 300ms");
    EXPECT_GE(elapsed, 300ms);
    // After a timeout the rest of the answer may still be on its way and could be taken for the
    // next one, so the flag must be set.
    EXPECT_TRUE(c.long_drain_pending);
}

TEST_F(Operations, ARawExchangeOfNoAnswerReadsNothing) {
    FakeMeter meter(Script().expect(hex("01")));
    auto c = connect(io, meter.port());
    c.start_exchange_log();
    // With length 0 the exchange ends once the request is written. It still leaves a record,
    // without an error, although the meter never answers.
    const auto answer = run(io, raw_exchange(c, hex("01"), 0, "ping"));
    EXPECT_THAT(answer.data, IsEmpty());
    EXPECT_EQ(c.exchange_log->size(), 1u);
    EXPECT_EQ(c.exchange_log->front().error, std::nullopt);
    expect_played(meter);
}

// M-Bus.
struct MbusCase {
    // Each case sets exactly one of frame and error, and the test uses that to tell expected
    // success from expected failure.
    const char* name;
    Script meter_side;
    std::optional<Bytes> frame;
    std::optional<std::string> error;
};

class Mbus : public testing::TestWithParam<MbusCase> {};

// The fourth byte is the checksum, the low byte of the sum of the two before it: 0x5B + 0xFE =
// 0x159, so 0x59.
const Bytes req_ud2 = hex("10 5B FE 59 16");

// The first byte decides the length: E5 stands alone, 10 starts a frame of 5 bytes, and 68 takes
// its length from the next byte plus 6, so 68 03 makes 9. Another start byte is an error.
TEST_P(Mbus, SizesTheAnswerByItsFirstBytes) {
    const auto& c = GetParam();
    boost::asio::io_context io;
    FakeMeter meter(c.meter_side);
    auto conn = connect(io, meter.port(), test_poll_config(30000, 150));
    conn.start_exchange_log();
    const auto start = Clock::now();
    try {
        const auto answer = run(io, mbus_exchange(conn, req_ud2, "СКС-3: REQ_UD2"));
        ASSERT_TRUE(c.frame) << "succeeded";
        EXPECT_EQ(answer.data, *c.frame);
        EXPECT_EQ(answer.record.response, *c.frame);
    } catch (const ModbusError& e) {
        ASSERT_TRUE(c.error) << e.what();
        EXPECT_EQ(e.what(), *c.error);
        ASSERT_EQ(conn.exchange_log->size(), 1u);
        // A failed M-Bus exchange records no response, even when part of a frame had arrived.
        EXPECT_THAT(conn.exchange_log->front().response, IsEmpty());
        EXPECT_EQ(conn.exchange_log->front().error, *c.error);
    }
    // Nothing here waits for the 30 s limit: each answer ends by its length or the link's end
    // (a wait for the limit shows past a third of it, far more than a busy machine adds).
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_FALSE(conn.long_drain_pending);
}

// Surplus bytes are cut off in the acknowledgement and in the long frame sent in pieces, whose
// first piece of 2 bytes also splits the header. The unchecked frame has disagreeing length bytes
// and zeros where the second 68, the checksum and the end byte belong, yet comes back whole: the
// exchange sizes frames and leaves their content alone. A link closed before the first byte is
// reported as a timeout whose 30s is the configured limit, not time spent waiting. Once a start
// byte has arrived, closing gives an I/O error instead.
INSTANTIATE_TEST_SUITE_P(
    Frames, Mbus,
    testing::Values(
        MbusCase{"ack_with_extra_bytes", Script().expect(req_ud2).send(hex("E5 E5 10")), hex("E5"), std::nullopt},
        MbusCase{"short_frame", Script().expect(req_ud2).send(hex("10 08 FE 06 16")), hex("10 08 FE 06 16"),
                 std::nullopt},
        MbusCase{"long_frame_in_pieces_cut_to_length",
                 Script().expect(req_ud2).send_split(hex("68 03 03 68 08 01 72 7B 16 AA"), {2, 5, 3}, 30ms),
                 hex("68 03 03 68 08 01 72 7B 16"), std::nullopt},
        MbusCase{"long_frame_unchecked", Script().expect(req_ud2).send(hex("68 03 04 00 08 01 72 00 00")),
                 hex("68 03 04 00 08 01 72 00 00"), std::nullopt},
        MbusCase{"closed_without_answer", Script().expect(req_ud2).close(), std::nullopt, "Таймаут ответа: 30s"},
        MbusCase{"closed_in_header", Script().expect(req_ud2).send(hex("68 0A")).close(), std::nullopt,
                 "IO: M-Bus: неполный заголовок long frame"},
        MbusCase{"closed_in_body", Script().expect(req_ud2).send(hex("68 03 03 68 53")).close(), std::nullopt,
                 "IO: M-Bus: получено 5 байт, ожидалось 9"},
        MbusCase{"unknown_start", Script().expect(req_ud2).send(hex("5A 00")), std::nullopt,
                 "IO: M-Bus: неизвестный стартовый байт 0x5A"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Operations, AnMbusAnswerMustBeWholeWithinTheResponseTime) {
    // The first piece holds the complete 4-byte header, so the size of 9 is known, but the body
    // comes 400 ms later, beyond the 300 ms limit.
    FakeMeter meter(Script().expect(req_ud2).send_split(hex("68 03 03 68 08 01 72 7B 16"), {4, 5}, 400ms));
    LogCapture log(target);
    auto c = connect(io, meter.port(), test_poll_config(300, 1000));
    EXPECT_STREQ(run_error(io, mbus_exchange(c, req_ud2, "x")).what(), "Таймаут ответа: 300ms");
    // Unlike the raw exchange, an M-Bus timeout does not request a long drain.
    EXPECT_FALSE(c.long_drain_pending);
    // The partial frame leaves no receive line in the log.
    EXPECT_THAT(log.lines("DEBUG"), ElementsAre("MBUS TX: [10, 5B, FE, 59, 16]"));
}

// VKT-7.
struct Vkt7Case {
    const char* name;
    Bytes answer;
    std::size_t expected_len;
    std::optional<std::string> error;
};

class Vkt7 : public testing::TestWithParam<Vkt7Case> {};

TEST_P(Vkt7, CompletesAndChecksTheWholeFrame) {
    const auto& c = GetParam();
    boost::asio::io_context io;
    // The same function 3 request opens every case; the scripted answer may carry another
    // function, since completion is judged from the answer and the expected length.
    const auto request = with_crc(hex("01 03 00 00 00 05"));
    FakeMeter meter(Script().expect(request).send(c.answer));
    // An answer cut short is judged at the response time; a complete one ends before it.
    auto conn = connect(io, meter.port(), test_poll_config(c.error ? 2000 : 30000, 200));
    conn.start_exchange_log();
    const auto start = Clock::now();
    try {
        const auto answer = run(io, modbus_transact_vkt7(conn, request, c.expected_len, "ВКТ-7"));
        EXPECT_FALSE(c.error) << "succeeded";
        EXPECT_EQ(answer.data, c.answer);
    } catch (const ModbusError& e) {
        ASSERT_TRUE(c.error) << e.what();
        EXPECT_EQ(e.what(), *c.error);
        // A frame that fails its CRC is still recorded as received, which M-Bus failures are not.
        EXPECT_EQ(conn.exchange_log->front().response, c.answer);
    }
    // A complete answer ends the exchange at once, long before the 30 s limit (a wait for it
    // shows past a third of it, far more than a busy machine adds).
    if (!c.error) {
        EXPECT_LT(Clock::now() - start, 10s);
    }
}

// Byte count 0x0A makes the frame 3 + 10 + 2 = 15 bytes long.
Bytes fn3_answer() { return with_crc(hex("01 03 0A 00 01 00 02 00 03 00 04 00 05")); }
// Takes its copy by value and shortens it; n must not exceed the size, or resize would append
// zeros.
Bytes first_bytes(Bytes b, std::size_t n) {
    b.resize(n);
    return b;
}

// The expected length 100 is deliberately wrong for the exception and function 3 answers: they
// must end by their own layout, at 5 and 15 bytes. The function 16 answer ends at the 8 bytes
// given, and a lone byte is accepted without a CRC. An exception frame is returned as data here,
// where a register read throws. The answer cut to 01 03 0A 00 01 00 has its last two bytes taken
// as the CRC, low byte first, hence the received 0x0001.
INSTANTIATE_TEST_SUITE_P(
    Frames, Vkt7,
    testing::Values(Vkt7Case{"exception_is_returned", with_crc(hex("01 83 02")), 100, std::nullopt},
                    Vkt7Case{"function_3_by_byte_count", fn3_answer(), 100, std::nullopt},
                    Vkt7Case{"function_16_by_expected_length", with_crc(hex("01 10 00 00 00 02")), 8, std::nullopt},
                    Vkt7Case{"single_byte_unchecked", hex("06"), 1, std::nullopt},
                    Vkt7Case{"cut_short_is_judged_by_crc", first_bytes(fn3_answer(), 6), 100,
                             "CRC: ожидалось 0x78F7, получено 0x0001"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zav::modbus
