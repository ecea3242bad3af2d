// The TV7 driver against the TV7 simulator (tools/meter_sim/tv7).
#include "tcp_poller/driver/tv7/tv7.hpp"

#include "async/cancellation.hpp"
#include "sim_process.hpp"
#include "tcp_poller/driver/session.hpp"
#include "tcp_poller/driver/support.hpp"
#include "tcp_poller/modbus/error.hpp"
#include "tcp_poller/pymodbus_slave.hpp"
#include "tcp_poller/test_support.hpp"
#include "tv7/tv7_simulator.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>

namespace zav::driver {
namespace {

using fake_meter::Bytes;
using fake_meter::hex;
using fake_meter::with_crc;
using meter_sim::Fault;
using meter_sim::tv7_put_double;
using meter_sim::tv7_put_float;
using meter_sim::Tv7Simulator;
using modbus::ModbusError;
using records::DeviceType;
using records::PollDataType;
using tcp_poller::test_support::connect;
using tcp_poller::test_support::run;
using tcp_poller::test_support::run_error;
using tcp_poller::test_support::test_device;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Returns a pointer into the reading's own value list, so it stays valid only while that reading
// lives. The first match by name wins. An absent name gives null, which the totals test uses as
// its check; the tests that dereference the result at once rely on the value being there.
const records::RegisterValue* find(const records::Reading& r, std::string_view name) {
    for (const auto& v : r.values)
        if (v.name == name) return &v;
    return nullptr;
}

// Member order matters: the simulator is built before the meter that serves it, and the io context
// and meter before the connection that uses both. Destruction runs in reverse, so the connection
// goes first and the simulator last.
struct Tv7Fixture : ::testing::Test {
    Tv7Simulator sim;
    std::unique_ptr<fake_meter::FakeMeter> meter = meter_sim::serve(sim);
    boost::asio::io_context io;
    modbus::DeviceConnection connection = connect(io, meter->port());
    records::Device device = test_device(DeviceType::Tv7);
    async::CancellationToken cancel;
    // Pins the driver's clock for each test of the fixture. Walks without an end date stop here,
    // so the expected requests in the look-back tests are counted back from 16:10 on 05.03.2024.
    FixedDriverNow now{*DateTime::from_civil(2024, 3, 5, 16, 10)};

    // Runs one walk to its end with no record callback, so the tests read the records and log
    // lines from the returned result. An omitted bound stays empty and leaves the choice of range
    // to the driver.
    DriverPollResult archive(PollDataType type, std::optional<NaiveDateTime> from = {},
                             std::optional<NaiveDateTime> to = {}, std::optional<std::uint16_t> max = {}) {
        return run(io,
                   tv7_walk_archive(connection, device, ArchiveRequest{type, from, to, std::nullopt, max}, cancel, {}));
    }
    // Bytes 0 to 7 of every archive request written (function 16), in order.
    std::vector<Bytes> requests_written() {
        // A function-16 frame starts with address, function, two bytes of start register, two of
        // register count and one byte count, so the data begins at byte 7. In the requests
        // expected below, data bytes 0, 1 and 2 are month, day and year, byte 3 equals the month,
        // 4 and 5 are minute and hour, and 6 is the archive kind.
        std::vector<Bytes> writes;
        for (const auto& r : sim.requests())
            if (r[1] == 0x10) writes.emplace_back(r.begin() + 7, r.begin() + 15);
        return writes;
    }
};

// Builds an answer for the block at 0x0DD4 in which everything not set here reads as zero. The
// buffer is two bytes longer than the 218 the driver expects from this block, so the read is
// always covered.
Bytes instantaneous() {
    Bytes b(220, 0);
    const Bytes clock{3, 5, 14, 24, 0, 30};  // month, day, hour, year, second, minute
    std::copy(clock.begin(), clock.end(), b.begin());
    // 71.25 is exact in binary, so printing one decimal is a true tie and gives 71.2, as the log
    // line below expects. Rounding half up would give 71.3.
    tv7_put_float(b, 6, 71.25F);  // t_1: a tie that rounds to even
    tv7_put_float(b, 30, 0.6F);   // P_1
    // 0x05 sets bits 0 and 2, so one byte yields two texts. This checks that the texts are joined
    // in bit order.
    b[170] = 0x05;                // pipe 1: t<min, sensor fault
    // Modbus registers travel high byte first, so the odd offset 183 is the low byte of the
    // register that starts at 182.
    b[183] = 0x02;                // events: mains lost
    return b;
}

TEST_F(Tv7Fixture, CurrentValuesWithFlagsAndFailedTotals) {
    sim.locked([&] { sim.set_holding_bytes(0x0DD4, instantaneous()); });
    // Four refusals outlast the three attempts a read makes, so the totals block at 0x0D54 can't
    // succeed on a retry. The identification and instantaneous reads are left alone.
    sim.inject(Fault::exception(2), meter_sim::reads_register(0x0D54), 4);
    const auto result = run(io, tv7_read_current(connection, device));
    // The full list in order: flags are logged only for pipe 1, which has some set, and the
    // refused totals add an error line instead of ending the poll.
    EXPECT_THAT(result.log_lines,
                ElementsAre("ТВ7: серийный 123456, модель 7, прошивка 1.05, тип 0x1702",
                            "  Дата/время прибора: 05.03.2024 14:30:00", "  НС труба 1: t<min, неисправность датчика t",
                            "  События: отсутствие сетевого питания",
                            "  Температуры: t1=71.2°C, t2=0.0°C, t3=0.0°C, "
                            "t4=0.0°C, t5=0.0°C, t6=0.0°C",
                            "  Текущие итоговые: ошибка (Modbus exception: function 0x03, code 0x02)"));
    ASSERT_EQ(result.readings.size(), 1u);
    const auto& r = result.readings[0];
    // 65 values is what a poll gives without its totals; the 148-byte case in the next test
    // arrives at the same number.
    EXPECT_EQ(r.values.size(), 6u + 59u);
    // The status comes from the flags set in the instantaneous block. Failed totals alone leave
    // the status at its default, as the next test shows.
    EXPECT_EQ(r.status, records::ReadingStatus::device_error("Есть нештатные ситуации"));
    // The stored value joins the texts with "; " while the log line uses a comma. A pipe without
    // flags still gets a value, with the text "нет".
    EXPECT_EQ(find(r, "hc_pipe_1")->text_value, "t<min; неисправность датчика t");
    EXPECT_EQ(find(r, "hc_pipe_2")->text_value, "нет");
    EXPECT_EQ(find(r, "sw_version")->text_value, "1.05");
    // The raw value keeps the whole register: high byte 0x01 is the major number and low byte 0x05
    // the minor, printed with two digits as 1.05.
    EXPECT_EQ(find(r, "sw_version")->raw_value, 0x0105u);
    EXPECT_FLOAT_EQ(find(r, "P_1")->value, 0.6F);
    // Identification and instantaneous values are the two exchanges; the refused totals read is
    // not counted.
    EXPECT_EQ(tcp_poller::test_support::answered_exchanges(connection).size(), 2u);
    EXPECT_EQ(r.timestamp, driver_now());
}

// The whole totals block is decoded; one shorter than asked is the block's error, and the
// poll goes on without its values.
TEST_F(Tv7Fixture, TotalsAreDecodedWholeOrNotAtAll) {
    struct Case {
        std::size_t bytes;
        std::size_t values;
        const char* line;
    };
    // 222 bytes are 111 registers. A whole block adds 12 + 22 = 34 values to the 65, 99 in all;
    // these are the same two groups a totals archive record yields. A block of 148 bytes adds
    // none, even though it reaches past the fields set below.
    for (const auto& c : {Case{222, 65u + 2 * 6 + 11 * 2,
                               "  Итого ТВ1: dM=12.2500 т, Qтв=0.0000 Гкал, Q12=0.0000 "
                               "Гкал, Qр=0.0000 Гкал"},
                          Case{148, 65u, "  Текущие итоговые: ошибка (Длина ответа: ожидалось 222, получено 148)"}}) {
        SCOPED_TRACE(c.bytes);
        // The 222-byte answer succeeds at the first attempt and leaves two of its three faults
        // queued. Without this call they would answer the next case in place of the short frame.
        sim.clear_faults();
        Bytes totals(c.bytes, 0);
        tv7_put_double(totals, 6, 1234.5);
        // Offset 102 is 6 + 12 × 8: twelve doubles fit between the one at byte 6 and this one,
        // which comes out as dM of the first heat system.
        tv7_put_double(totals, 102, 12.25);
        // The byte count and checksum match the data, so the short frame is valid in itself. Its
        // length can be found wrong only by comparing it with what was asked.
        Bytes frame{1, 3, static_cast<std::uint8_t>(c.bytes)};
        frame.insert(frame.end(), totals.begin(), totals.end());
        sim.inject(Fault::replace(with_crc(frame)), meter_sim::reads_register(0x0D54),
                   3);  // each of the read's three attempts
        const auto result = run(io, tv7_read_current(connection, device));
        const auto& r = result.readings[0];
        EXPECT_EQ(r.values.size(), c.values);
        EXPECT_THAT(result.log_lines, Contains(c.line));
        // The name must appear with the full block and be absent with the short one, which shows
        // that no part of a short block is decoded.
        EXPECT_EQ(find(r, "V_total_ТВ1_pipe_1") != nullptr, c.bytes == 222);
        EXPECT_EQ(r.status, records::ReadingStatus{});
    }
}

// Unlike the totals, identification at 0x0000 and the instantaneous block at 0x0DD4 are required:
// a short answer to either ends the poll with a length error. Each case is one byte short.
TEST_F(Tv7Fixture, ShortAnswersFailThePoll) {
    struct Case {
        std::uint16_t start;
        std::size_t bytes;
        std::size_t expected;
    };
    for (const auto& c : {Case{0x0000, 13, 14}, Case{0x0DD4, 217, 218}}) {
        Bytes frame{1, 3, static_cast<std::uint8_t>(c.bytes)};
        frame.resize(3 + c.bytes, 0);
        // No clearing is needed between the cases: the failing read uses up all three answers, so
        // the second case gets a normal identification before it reaches its own block.
        sim.inject(Fault::replace(with_crc(frame)), meter_sim::reads_register(c.start),
                   3);  // each of the read's three attempts
        const auto e = run_error(io, tv7_read_current(connection, device));
        EXPECT_EQ(e.kind(), ModbusError::Kind::Length);
        EXPECT_EQ(e.expected(), c.expected);
        EXPECT_EQ(e.received(), c.bytes);
    }
}

// Lays out a dated archive record. Its first four bytes are month, day, hour and year since 2000,
// an order that differs from the request, where the year is the third byte. The float at byte 4 is
// the first pipe's temperature, and byte 173 holds the flags of pipe 2.
Bytes dated_record(unsigned month, unsigned day, unsigned hour, unsigned year2000, std::uint8_t pipe2_flags = 0) {
    Bytes b(206, 0);
    b[0] = static_cast<std::uint8_t>(month);
    b[1] = static_cast<std::uint8_t>(day);
    b[2] = static_cast<std::uint8_t>(hour);
    b[3] = static_cast<std::uint8_t>(year2000);
    tv7_put_float(b, 4, 70.5F);
    b[173] = pipe2_flags;
    return b;
}

TEST_F(Tv7Fixture, HourlyWalkRequestsSkipsMissingAndStampsRecordTime) {
    sim.locked([&] {
        // The counts go in the order hourly, daily, monthly, totals. The driver reads them before
        // it walks and logs the one for the archive asked for.
        sim.set_counts(100, 0, 0, 0);
        // The key is kind, year, month, day and hour, with kind 0 for hourly. Hour 15 is left out
        // on purpose, so the walk meets a gap between two records.
        sim.dated[{0, 2024, 3, 5, 14}] = dated_record(3, 5, 14, 24);
        sim.dated[{0, 2024, 3, 5, 16}] = dated_record(3, 5, 16, 24, 0x04);
        return 0;
    });
    // Steps of one hour from 14:00 give 14:00, 15:00 and 16:00; 17:00 lies past the end at 16:30
    // and is not asked for.
    const auto result =
        archive(PollDataType::Hourly, CivilDateTime{2024, 3, 5, 14, 0, 0}, CivilDateTime{2024, 3, 5, 16, 30, 0});
    const auto requests = sim.requests();
    ASSERT_GE(requests.size(), 3u);
    // Request 0 is the archive info read, so this is the first write: 7 registers (14 bytes) to
    // 0x0062. The data reads month 3, day 5, year 0x18 = 24, month again, minute 0, hour 0x0E = 14
    // and kind 0, then zeros; the last two bytes are the checksum.
    EXPECT_EQ(requests[1], hex("01 10 00 62 00 07 0E 03 05 18 03 00 0E 00 00 00 00 00 00 00 00 D6 CB"));
    EXPECT_THAT(result.log_lines,
                ElementsAre("ТВ7: чтение часовой архива", "  Макс. записей: 100, текущий индекс: 0",
                            "  Запись: 05.03.2024 14:00", "  Нет данных за 05.03.2024 15:00 (код ошибки устройства)",
                            "  Запись: 05.03.2024 16:00", "    НС труба 2: неисправность датчика t",
                            "  Прочитано записей: 2"));
    ASSERT_EQ(result.readings.size(), 2u);
    // The readings close up over the missing hour: index 1 is 16:00, not 15:00.
    EXPECT_EQ(result.readings[0].timestamp, *DateTime::from_civil(2024, 3, 5, 14));
    EXPECT_EQ(result.readings[0].status, records::ReadingStatus{});
    EXPECT_EQ(result.readings[1].status, records::ReadingStatus::device_error("Есть нештатные ситуации"));
    EXPECT_DOUBLE_EQ(find(result.readings[0], "t_ТВ1_pipe_1")->value, 70.5);
    EXPECT_EQ(result.readings[0].values.size(), 24u + 20u + 9u);
    // info read, then write + read per step; the failed read of 15:00 is not returned
    EXPECT_EQ(tcp_poller::test_support::answered_exchanges(connection).size(), 1u + 2 + 1 + 2);
}

// The first request keeps the given 15 January 10:30. Later ones move to day 1 and minute 0 but
// keep the hour, so they ask for 10:00 on 1 February and 1 March. The end is inclusive, since the
// last step equals it. No records are stored, and the walk still goes on through each gap.
TEST_F(Tv7Fixture, MonthlyStepsToTheFirstOfTheNextMonth) {
    sim.locked([&] { sim.set_counts(0, 0, 12, 0); });
    archive(PollDataType::Monthly, CivilDateTime{2024, 1, 15, 10, 30, 0}, CivilDateTime{2024, 3, 1, 10, 0, 0});
    EXPECT_THAT(requests_written(), ElementsAre(hex("01 0F 18 01 1E 0A 02 00"), hex("02 01 18 02 00 0A 02 00"),
                                                hex("03 01 18 03 00 0A 02 00")));
}

// The look-back bound is the monthly step (31 days) times the archive's count, which
// passes what nanoseconds hold from 3444 records on: the walk keeps its range all the same.
TEST_F(Tv7Fixture, MonthlyWalkOfALargeArchiveKeepsItsRange) {
    // 3443 × 31 = 106,733 days still fits in a signed 64-bit count of nanoseconds, which holds
    // about 106,751 days; 3444 × 31 = 106,764 does not. The cases sit on both sides of that edge,
    // and 65535 is the largest count a register can carry.
    for (const std::uint16_t count : {3442, 3443, 3444, 65535}) {
        SCOPED_TRACE(count);
        sim.clear_requests();
        sim.locked([&] { sim.set_counts(0, 0, count, 0); });
        archive(PollDataType::Monthly, CivilDateTime{2024, 1, 15, 10, 30, 0}, CivilDateTime{2024, 3, 1, 10, 0, 0});
        EXPECT_THAT(requests_written(), ElementsAre(hex("01 0F 18 01 1E 0A 02 00"), hex("02 01 18 02 00 0A 02 00"),
                                                    hex("03 01 18 03 00 0A 02 00")));

        // Without from: a year back from the fixed now (05.03.2024 16:10), one record asked.
        sim.clear_requests();
        archive(PollDataType::Monthly, std::nullopt, std::nullopt, std::uint16_t{1});
        const auto writes = requests_written();
        ASSERT_FALSE(writes.empty());
        // The year back is 365 days. Since 29 February 2024 lies in between, the start is 6 March
        // 2023 (03 06 17), not 5 March, and it keeps the time 16:10 (0A 10).
        EXPECT_EQ(writes.front(), hex("03 06 17 03 0A 10 02 00"));
    }
}

// The start in 1970 is far beyond what three records can cover, so the walk begins three hourly
// steps before its end. With no end given that is the fixed now: 16:10 back to 13:10, both ends
// included, makes four requests.
TEST_F(Tv7Fixture, WalkWithoutFromIsBoundedByTheArchiveSize) {
    sim.locked([&] { sim.set_counts(3, 0, 0, 0); });
    const auto result = archive(PollDataType::Hourly, CivilDateTime{1970, 1, 1, 0, 0, 0});
    std::size_t writes = 0;
    for (const auto& r : sim.requests()) writes += r[1] == 0x10;
    EXPECT_EQ(writes, 4u);  // 13:10, 14:10, 15:10, 16:10 of the fixed now
    EXPECT_THAT(result.readings, IsEmpty());
}

// Without max_records a walk keeps at most 500 records, however many the archive holds
// and the range spans: the 501st hour is never asked for.
TEST_F(Tv7Fixture, WalkKeepsFiveHundredRecordsWithoutAMaximum) {
    // Hour i falls on day 1 + i / 24 at i % 24, so 600 hours fill 1 to 25 January without leaving
    // the month. The count of 600 also keeps the look-back bound from cutting the start of the
    // range.
    sim.locked([&] {
        sim.set_counts(600, 0, 0, 0);
        for (unsigned i = 0; i < 600; ++i)
            sim.dated[{0, 2024, 1, 1 + i / 24, i % 24}] = dated_record(1, 1 + i / 24, i % 24, 24);
    });
    // Each record costs a write and a read, so this walk makes about a thousand exchanges.
    tcp_poller::test_support::without_pacing(connection);
    // The range is the 600 hours the archive holds (01.01 00:00 to 25.01 23:00).
    const auto result =
        archive(PollDataType::Hourly, CivilDateTime{2024, 1, 1, 0, 0, 0}, CivilDateTime{2024, 1, 25, 23, 0, 0});
    ASSERT_EQ(result.readings.size(), 500u);
    // 499 = 20 × 24 + 19, which is 19:00 on 21 January.
    EXPECT_EQ(result.readings.back().timestamp, *DateTime::from_civil(2024, 1, 21, 19));  // hour 499
    EXPECT_EQ(result.log_lines.back(), "  Прочитано записей: 500");
    std::size_t writes = 0;
    for (const auto& r : sim.requests()) writes += r[1] == 0x10;
    EXPECT_EQ(writes, 500u);
    // The last write is hour 499 itself: day 0x15 = 21, hour 0x13 = 19. The limit is therefore
    // checked before the next request goes out, not after.
    EXPECT_EQ(sim.last_request(), hex("01 15 18 01 00 13 00 00 00 00 00 00 00 00"));
}

// A totals archive is walked by index from 0, and the first record without data ends it. A dated
// walk instead logs the gap and continues.
TEST_F(Tv7Fixture, TotalsWalkEndsAtTheFirstMissingRecord) {
    sim.locked([&] {
        sim.set_counts(0, 0, 0, 10);
        Bytes rec(192, 0);
        rec[0] = 1;
        rec[1] = 1;
        rec[3] = 24;
        // Offset 100 is 4 + 12 × 8: the four date bytes and room for twelve doubles come before dM
        // of the first heat system.
        tv7_put_double(rec, 100, 5.5);
        sim.totals[0] = rec;
        // The meter answers this record normally; 0xFF in the year byte is what marks it as empty.
        // Record 0 was stored as a copy and keeps its year 24.
        rec[3] = 0xFF;
        sim.totals[1] = rec;
        return 0;
    });
    // Ten records are announced, yet the walk stops after index 1 and never asks for the other
    // eight.
    const auto result = archive(PollDataType::Integral);
    EXPECT_THAT(result.log_lines, ElementsAre("ТВ7: чтение итоговый архива", "  Макс. записей: 10, текущий индекс: 0",
                                              "  Запись итоги: 01.01.2024 00:00",
                                              "    ТВ1: dM=5.5000 т, Qтв=0.0000 Гкал, Q12=0.0000 Гкал",
                                              "    ТВ2: dM=0.0000 т, Qтв=0.0000 Гкал, Q12=0.0000 Гкал",
                                              "  Запись #1: нет данных", "  Прочитано записей: 1"));
    ASSERT_EQ(result.readings.size(), 1u);
    EXPECT_EQ(result.readings[0].data_type, PollDataType::Integral);
    EXPECT_EQ(result.readings[0].values.size(), 12u + 22u);
}

TEST_F(Tv7Fixture, EmptyShortAndRefusedArchives) {
    // An empty archive is a normal result: the walk ends after the info read with a log line and
    // no error.
    sim.locked([&] { sim.set_counts(0, 0, 0, 0); });
    EXPECT_THAT(archive(PollDataType::Daily).log_lines,
                ElementsAre("ТВ7: чтение суточный архива", "  Макс. записей: 0, текущий индекс: 0", "  Архив пуст"));

    Bytes info(10, 0);
    Bytes frame{1, 3, 10};
    frame.insert(frame.end(), info.begin(), info.end());
    // The info block should hold 38 bytes (19 registers). A shorter one fails the whole walk,
    // because the record counts that bound it come from there.
    sim.inject(Fault::replace(with_crc(frame)), meter_sim::reads_register(0x0A94),
               3);  // each of the read's three attempts
    const auto short_block =
        run_error(io, tv7_walk_archive(connection, device, ArchiveRequest{PollDataType::Daily, {}, {}, {}, {}}, cancel,
                                       {}));
    EXPECT_EQ(short_block.kind(), ModbusError::Kind::Length);
    EXPECT_EQ(short_block.expected(), 38u);
    EXPECT_EQ(short_block.received(), 10u);

    // Drops the earlier traffic so that the empty list at the end proves the unsupported type was
    // refused before anything was sent to the meter.
    sim.clear_requests();
    const auto refused =
        run_error(io, tv7_walk_archive(connection, device, ArchiveRequest{PollDataType::Events, {}, {}, {}, {}}, cancel,
                                       {}));
    EXPECT_EQ(refused.kind(), ModbusError::Kind::Io);
    EXPECT_EQ(refused.io_kind(), modbus::IoKind::unsupported);
    EXPECT_EQ(refused.io_text(), "ТВ7: тип архива Events не поддерживается");
    EXPECT_THAT(sim.requests(), IsEmpty());
}

// Checks that the registry hands out this driver for the device type. The capability count must be
// changed here when the driver gains or loses a function.
TEST(Tv7Driver, ServesItsDeviceTypeWithItsCapabilities) {
    const auto& d = get_driver(DeviceType::Tv7);
    EXPECT_NE(dynamic_cast<const Tv7Driver*>(&d), nullptr);
    EXPECT_EQ(d.capabilities().size(), 7u);
}

// pymodbus as the meter, its registers laid out by Python's struct (floats low word
// first); the archive request goes to it as a function-16 write.
TEST(Tv7AgainstPymodbus, CurrentValuesAndADatedRecord) {
    // The script packs each block into big-endian registers. A float has its halves swapped: 71.25
    // is 42 8E 80 00 and goes out as 80 00 42 8E. The serial follows the same rule: 123456 =
    // 0x0001E240 is sent as E240, then 0001. Registers equal to zero are not printed, so the slave
    // has to answer zero for them.
    const auto items = tcp_poller::test_support::python_lines(R"(import struct
regs = {}
def put(address, data):
    for i in range(0, len(data) - 1, 2):
        regs[address + i // 2] = struct.unpack('>H', data[i:i + 2])[0]
def tv7_float(v):
    b = struct.pack('>f', v)
    return b[2:4] + b[0:2]
put(0x0000, bytes([0x17, 0x02, 0x01, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x07]) + struct.pack('>HH', 123456 & 0xFFFF, 123456 >> 16))
inst = bytearray(220)
inst[0:6] = bytes([3, 5, 14, 24, 0, 30])
inst[6:10] = tv7_float(71.25)
put(0x0DD4, bytes(inst))
info = bytearray(38)
struct.pack_into('>H', info, 0, 24)
put(0x0A94, bytes(info))
record = bytearray(206)
record[0:4] = bytes([3, 5, 15, 24])
record[4:8] = tv7_float(65.5)
put(0x0AB4, bytes(record))
for address, value in sorted(regs.items()):
    if value:
        print(f'h:{address}={value}')
)");
    ASSERT_FALSE(items.empty());
    tcp_poller::test_support::PymodbusSlave slave(1, items);
    boost::asio::io_context io;
    auto c = slave.connect(io, 1);
    const auto device = test_device(DeviceType::Tv7);
    const auto current = run(io, tv7_read_current(c, device));
    ASSERT_FALSE(current.log_lines.empty());
    EXPECT_EQ(current.log_lines[0], "ТВ7: серийный 123456, модель 7, прошивка 1.05, тип 0x1702");
    EXPECT_EQ(current.log_lines[1], "  Дата/время прибора: 05.03.2024 14:30:00");
    EXPECT_EQ(find(current.readings[0], "t_1")->value, 71.25);

    const async::CancellationToken cancel;
    // The same hour as start and end gives a single step. The slave's record block is fixed and
    // does not follow the request, so a longer range would meet the 15:00 record again.
    const NaiveDateTime at{2024, 3, 5, 15, 0, 0, 0};
    const auto archive =
        run(io, tv7_walk_archive(c, device, ArchiveRequest{PollDataType::Hourly, at, at, std::nullopt, std::nullopt},
                                 cancel, {}));
    ASSERT_EQ(archive.readings.size(), 1u);
    EXPECT_EQ(archive.readings[0].timestamp, *DateTime::from_civil(2024, 3, 5, 15));
    EXPECT_EQ(find(archive.readings[0], "t_ТВ1_pipe_1")->value, 65.5);
}

// The standalone simulator process, set up by a state file and settings given after it.
TEST(Tv7SimProcess, ServesAMeterFromAStateFileAndSettings) {
    // mkstemp writes the chosen name over the X characters, so this must be a writable array that
    // ends in six of them.
    char path[] = "/tmp/tv7_stateXXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string state =
        "# a TV7\nserial=654321\nmodel=9\nfirmware=0x0210\nstart=2024-03-01\nhourly=48\nmissing=2024-03-01T05\n"
        "totals=5\n";
    ASSERT_EQ(::write(fd, state.data(), state.size()), static_cast<ssize_t>(state.size()));
    ::close(fd);
    // Settings apply in the order given, so those after the state file override it. The second
    // pipe_flags entry, 0x04, is the sensor fault of pipe 2.
    meter_sim::SimProcess process(ZAV_METER_SIM, {"tv7", "--state", path, "--set", "pipe_flags=0,0x04", "--set",
                                                  "no_data=0x85", "--set", "totals=2"});
    ::unlink(path);
    // Port 0 means the simulator never began to listen. The file is already unlinked here, so the
    // process must have read it by the time the constructor returns.
    ASSERT_NE(process.port(), 0);
    boost::asio::io_context io;
    auto c = connect(io, process.port());
    const auto device = test_device(DeviceType::Tv7);
    const auto current = run(io, tv7_read_current(c, device));
    // Firmware 0x0210 prints as 2.16, not 2.10: the low byte 0x10 is shown as the decimal number
    // 16.
    EXPECT_THAT(current.log_lines,
                ElementsAre("ТВ7: серийный 654321, модель 9, прошивка 2.16, тип 0x1702",
                            "  Дата/время прибора: 05.03.2024 14:30:00", "  НС труба 2: неисправность датчика t",
                            "  Температуры: t1=70.5°C, t2=40.2°C, t3=0.0°C, t4=0.0°C, t5=0.0°C, t6=0.0°C",
                            "  Итого ТВ1: dM=12.2500 т, Qтв=0.0000 Гкал, Q12=0.0000 Гкал, Qр=0.0000 Гкал",
                            "  Итого ТВ2: dM=0.0000 т, Qтв=0.0000 Гкал, Q12=0.0000 Гкал, Qр=0.0000 Гкал"));
    EXPECT_EQ(current.readings.at(0).status, records::ReadingStatus::device_error("Есть нештатные ситуации"));

    const async::CancellationToken cancel;
    // The hour taken out answers the exception code set after the state file.
    const auto hourly =
        run(io, tv7_walk_archive(c, device,
                                 ArchiveRequest{PollDataType::Hourly, NaiveDateTime{2024, 3, 1, 3, 0, 0, 0},
                                                NaiveDateTime{2024, 3, 1, 6, 0, 0, 0}, std::nullopt, std::nullopt},
                                 cancel, {}));
    EXPECT_THAT(hourly.log_lines, ElementsAre("ТВ7: чтение часовой архива", "  Макс. записей: 48, текущий индекс: 0",
                                              "  Запись: 01.03.2024 03:00", "  Запись: 01.03.2024 04:00",
                                              "  Нет данных за 01.03.2024 05:00 (код ошибки устройства)",
                                              "  Запись: 01.03.2024 06:00", "  Прочитано записей: 3"));
    ASSERT_EQ(hourly.readings.size(), 3u);
    EXPECT_DOUBLE_EQ(find(hourly.readings[1], "t_ТВ1_pipe_1")->value, 72.0);
    // Index 2 is 06:00, because the missing 05:00 leaves no reading behind.
    EXPECT_DOUBLE_EQ(find(hourly.readings[2], "V_ТВ1_pipe_1")->value, 106.0);

    // totals=2 given with --set wins over the file's 5: the walk takes two records.
    const auto totals = run(io, tv7_walk_archive(c, device,
                                                 ArchiveRequest{PollDataType::Integral, std::nullopt, std::nullopt,
                                                                std::nullopt, std::nullopt},
                                                 cancel, {}));
    ASSERT_EQ(totals.readings.size(), 2u);
    // The totals records start at the configured 1 March and index 1 is dated one day later.
    EXPECT_EQ(totals.readings[1].timestamp, *DateTime::from_civil(2024, 3, 2));
    EXPECT_DOUBLE_EQ(find(totals.readings[1], "V_ТВ1_pipe_1")->value, 1001.0);
    EXPECT_TRUE(process.stop());

    // A setting the meter cannot hold stops the process before it listens.
    for (const char* bad : {"start=2024-02-30", "pipe_flags=1,2,3,4,5,6,7", "missing=2024-03-01T24", "model=256"}) {
        SCOPED_TRACE(bad);
        meter_sim::SimProcess refused(ZAV_METER_SIM, {"tv7", "--set", bad});
        EXPECT_EQ(refused.port(), 0);
        // A process that refused its settings also reports failure from stop, in contrast to the
        // clean stop of the first one above.
        EXPECT_FALSE(refused.stop());
    }
}

}  // namespace
}  // namespace zav::driver
