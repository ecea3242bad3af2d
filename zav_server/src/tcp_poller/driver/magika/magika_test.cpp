// The Magika driver against the Magika simulator (tools/meter_sim/magika) and, for the
// plain reads, against pymodbus. The decoding of texts, templates and records:
// magika_decoding_test.cpp.
#include "tcp_poller/driver/magika/magika.hpp"

#include "async/cancellation.hpp"
#include "magika/magika_simulator.hpp"
#include "tv7/tv7_simulator.hpp"
#include "tcp_poller/driver/session.hpp"
#include "tcp_poller/driver/support.hpp"
#include "tcp_poller/modbus/error.hpp"
#include "tcp_poller/modbus/registers.hpp"
#include "tcp_poller/pymodbus_slave.hpp"
#include "tcp_poller/test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <memory>

namespace zav::driver {
namespace {

using fake_meter::Bytes;
using fake_meter::hex;
using meter_sim::Fault;
using meter_sim::MagikaSimulator;
using modbus::ModbusError;
using records::DeviceType;
using records::PollDataType;
using tcp_poller::test_support::connect;
using tcp_poller::test_support::python_lines;
using tcp_poller::test_support::run;
using tcp_poller::test_support::run_error;
using tcp_poller::test_support::test_device;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Returns a pointer into `r`, so the reading must outlive its use. Null when no value has that
// name; cases that dereference the result at once rely on the value being there.
const records::RegisterValue* find(const records::Reading& r, std::string_view name) {
    for (const auto& v : r.values)
        if (v.name == name) return &v;
    return nullptr;
}

// Keeps the order of the reading, so a comparison with ElementsAre checks the order of the values
// as well as which ones are present.
std::vector<std::string> names(const records::Reading& r) {
    std::vector<std::string> out;
    for (const auto& v : r.values) out.push_back(v.name);
    return out;
}

// Requests of function 3 or 4 as (start, count).
using Read = std::pair<std::uint16_t, std::uint16_t>;
// Such a request is 8 bytes: slave, function, start, count (both high byte first) and a two-byte
// CRC. 01 03 03 EA 00 7D plus CRC gives (0x03EA, 125). Function 6 writes are also 8 bytes long,
// hence the check of the function. A repeated attempt is a request of its own and appears again.
std::vector<Read> reads(const std::vector<Bytes>& requests) {
    std::vector<Read> out;
    for (const auto& r : requests)
        if (r.size() == 8 && (r[1] == 3 || r[1] == 4))
            out.emplace_back(static_cast<std::uint16_t>(r[2] << 8 | r[3]),
                             static_cast<std::uint16_t>(r[4] << 8 | r[5]));
    return out;
}

// Matches the n-th (1-based) and later requests that `match` takes.
meter_sim::RequestMatch from_nth(meter_sim::RequestMatch match, std::size_t n) {
    // The counter is on the heap so that copies of the returned function go on counting together;
    // a counter captured by value would start separately in each copy.
    auto seen = std::make_shared<std::size_t>(0);
    // `match` is asked first, so requests it does not take leave the count alone. Repeated
    // attempts do count: with n = 5, the fifth matching request may be the second try of an
    // earlier read.
    return [match = std::move(match), n, seen](const Bytes& r) { return match(r) && ++*seen >= n; };
}

// Start register of both the template and the record reads. A longer block goes on at 0x03EA + 125
// = 0x0467 and then at 0x0467 + 125 = 0x04E4, the starts that the cases below expect.
constexpr std::uint16_t window = 0x03EA;

// The order of the members matters: they are destroyed in reverse, so the connection goes before
// its io_context, and the meter before the simulator it serves.
struct MagikaFixture : ::testing::Test {
    MagikaSimulator sim;
    std::unique_ptr<fake_meter::FakeMeter> meter = meter_sim::serve(sim);
    boost::asio::io_context io;
    // The limits of a meter that answers; a case whose meter goes silent shortens the answer's
    // limit for its own read (silent_limit), whose attempts wait it out.
    modbus::DeviceConnection connection = connect(io, meter->port(), tcp_poller::test_support::answered_poll_config());
    static constexpr std::chrono::milliseconds silent_limit{150};
    records::Device device = test_device(DeviceType::Magika);
    // Shared by every archive() call of a case. Once a case cancels it, later walks need a token
    // of their own.
    async::CancellationToken cancel;
    // Holds the driver's clock at one moment, so that a current reading's timestamp can be
    // compared exactly with driver_now().
    FixedDriverNow now{*DateTime::from_civil(2024, 10, 20, 12, 0)};

    // The gateway of the examples: version 0x12.0x05, one heating system with one flow
    // channel, winter from 15.09 at 5 °C and summer from 15.04 at 15 °C.
    void heating_meter() {
        // The meter is already serving the simulator at this point, so its state is changed under
        // its lock.
        sim.locked([&] {
            sim.set_version(0x12, 0x05);
            sim.set_systems(1, {0x1055});
            sim.set_model("MAGIKA-M");
            sim.set_float(0x0013, 8.5F);
            // The hex digits are the day and month as they are read: 0x1509 is logged as 15.09.
            sim.holding[0x001C] = 0x1509;
            sim.set_float(0x001D, 5.0F);
            sim.holding[0x001F] = 0x1504;
            sim.set_float(0x0020, 15.0F);
            sim.set_float(0x01BB, 1234.5F);
            sim.channels = {{5, "SN1234", 50, 12.5F, 0.25F}};
        });
    }

    // Bounds and limit left out stay empty in the request. The walk runs on the fixture's
    // connection and `cancel`, so changes a case makes to either one apply here.
    DriverPollResult archive(PollDataType type, std::optional<NaiveDateTime> from = {},
                             std::optional<NaiveDateTime> to = {}, std::optional<std::uint16_t> max = {}) {
        return run(io, magika_walk_archive(connection, device, ArchiveRequest{type, from, to, std::nullopt, max},
                                           cancel, {}));
    }
};

TEST_F(MagikaFixture, CurrentValuesOfAHeatingSystem) {
    heating_meter();
    const auto result = run(io, magika_read_current(connection, device));
    // One system owns three totals, so SV2 and SV3 are listed although they are zero; SV4 to SV10
    // are read too but left out. dt_min is zero because heating_meter() does not set it.
    EXPECT_THAT(
        result.log_lines,
        ElementsAre("Модель: MAGIKA-M", "Версия шлюза: 0x12.0x05 (2013+)", "Учётных систем: 1",
                    "  Система 1: Отопление (расход:1, темп:1, замкн +подп  raw=0x1055)",
                    "ХВ: зима=5.00°C (с 15.09), лето=15.00°C (с 15.04)",
                    "  Канал 1: электромагн. с реверсом (D=50, сер.=SN1234)",
                    "Значения: cur_thv=8.5000 °C, dt_min=0.0000 °C, winter_thv=5.0000 °C, "
                    "summer_thv=15.0000 °C, SV1=1234.5000 м³, SV2=0.0000 м³, SV3=0.0000 м³, flow_type_1=5.0000, "
                    "flow_diameter_1=50.0000 мм, flow_max_1=12.5000 м³/ч, flow_min_1=0.2500 м³/ч"));
    ASSERT_EQ(result.readings.size(), 1u);
    const auto& r = result.readings[0];
    EXPECT_EQ(r.data_type, PollDataType::Current);
    EXPECT_EQ(r.timestamp, driver_now());
    EXPECT_EQ(r.device_id, device.id);
    EXPECT_EQ(r.status, records::ReadingStatus{});
    EXPECT_EQ(find(r, "flow_max_1")->unit, "м³/ч");
    // 3 identification, 1 descriptor, 6 temperature, 10 totals and 6 channel requests.
    EXPECT_EQ(tcp_poller::test_support::answered_exchanges(connection).size(), 26u);
}

// Two systems own SV1 to SV6, which are kept even at zero. From SV7 on a total needs a magnitude
// that counts: SV7 is 0 and SV9 is too small, so both are dropped, while SV10 = -2 stays, so the
// sign does not matter.
TEST_F(MagikaFixture, VolumeTotalsPastTheSystemsShareOnlyWhenNotZero) {
    // A total is a float over two registers, so SVn starts at 0x01BB + 2 * (n - 1); SV8 is at
    // 0x01BB + 14 = 0x01C9.
    sim.locked([&] {
        sim.set_systems(2, {0x1000, 0x2000});
        sim.set_float(0x01BB + 2 * 7, 1.0F);   // SV8
        sim.set_float(0x01BB + 2 * 8, 1e-8F);  // SV9: below 2^-23
        sim.set_float(0x01BB + 2 * 9, -2.0F);  // SV10
    });
    // Unlike the reads in EssentialReadsEndThePoll, a refused total costs only its own value: SV3
    // is missing from the names below and the poll goes on.
    sim.inject(Fault::exception(2), meter_sim::reads_register(0x01BB + 2 * 2));  // SV3 fails: left out
    const auto result = run(io, magika_read_current(connection, device));
    EXPECT_THAT(names(result.readings[0]), ElementsAre("cur_thv", "dt_min", "winter_thv", "summer_thv", "SV1", "SV2",
                                                       "SV4", "SV5", "SV6", "SV8", "SV10"));
}

TEST_F(MagikaFixture, SystemCountAndChannels) {
    struct Case {
        std::uint16_t count;
        std::vector<std::uint16_t> descriptors;
        std::size_t systems;   // descriptor lines
        std::size_t channels;  // selections of 0x0259
    };
    // In these descriptors the two lowest bits give the flow channels: 0x0003 declares 3, so four
    // systems make 12, while 0x2004 declares none although bit 2 is set.
    const std::vector<Case> cases = {
        {9, {0x0001, 0x0001, 0x0001, 0x0001, 0x0001}, 5, 5},  // the count is limited to 5
        {4, {0x0003, 0x0003, 0x0003, 0x0003}, 4, 10},         // 12 channels declared, 10 read
        {2, {0x1050, 0x2004}, 2, 0},                          // no flow channels: no channel request
        {0, {}, 0, 0},                                        // no systems: no descriptor read either
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        // Ten channels are there in every case, so the number of selections follows from what the
        // driver decides and not from what the simulator has.
        sim.locked([&] {
            sim.set_systems(c.count, c.descriptors);
            sim.channels.assign(10, MagikaSimulator::Channel{1, "X", 20, 1.0F, 0.0F});
        });
        // The cases share one simulator; without this the requests of earlier cases would be
        // counted again.
        sim.clear_requests();
        const auto result = run(io, magika_read_current(connection, device));
        std::size_t lines = 0;
        for (const auto& l : result.log_lines) lines += l.starts_with("  Система ");
        EXPECT_EQ(lines, c.systems);
        std::size_t selections = 0;
        // A channel is selected by a single-register write (function 6) to 0x0259, so these writes
        // count the channels the driver went through, whether or not their reads succeeded.
        for (const auto& r : sim.requests()) selections += r[1] == 6 && r[2] == 0x02 && r[3] == 0x59;
        EXPECT_EQ(selections, c.channels);
        const auto all = reads(sim.requests());
        const bool descriptor_read =
            std::find_if(all.begin(), all.end(), [](auto p) { return p.first == 0x000B; }) != all.end();
        EXPECT_EQ(descriptor_read, c.count > 0);
        // Modbus does not allow a read of zero registers, so a count of zero systems must skip the
        // read instead of asking for nothing.
        for (const auto& [start, count] : all) EXPECT_GT(count, 0u) << start;
    }
}

// A channel's values are kept together or not at all. The match on 0x0264 passes over channel 1's
// read, the silence then uses up channel 2's three attempts, and channel 3 is answered again.
TEST_F(MagikaFixture, AFailedChannelLeavesTheOthers) {
    sim.locked([&] {
        sim.set_systems(3, {0x1001, 0x1001, 0x1001});
        sim.channels = {{1, "A1", 32, 1.0F, 0.1F}, {2, "B2", 40, 2.0F, 0.2F}, {3, "C3", 50, 3.0F, 0.3F}};
    });
    // Channel 2's last read (its minimum flow) goes unanswered on every attempt.
    sim.inject(Fault::silence(), from_nth(meter_sim::reads_register(0x0264), 2), 3);
    // Three silent attempts are waited out in full, here 3 × 150 ms = 450 ms.
    connection.response_timeout = silent_limit;
    const auto result = run(io, magika_read_current(connection, device));
    const auto& r = result.readings[0];
    EXPECT_TRUE(find(r, "flow_type_1") && find(r, "flow_min_3"));
    // flow_type_2 had been answered before the failure, yet it is dropped with the rest of its
    // channel.
    EXPECT_FALSE(find(r, "flow_type_2") || find(r, "flow_min_2"));
    EXPECT_THAT(result.log_lines, Contains("  Канал 1: электромагн. без реверса (D=32, сер.=A1)"));
    // A type without a text of its own is logged by its number; the reading still carries the
    // plain value 3.
    EXPECT_THAT(result.log_lines, Contains("  Канал 3: тип 3 (D=50, сер.=C3)"));
    EXPECT_THAT(result.log_lines, Not(Contains(StartsWith("  Канал 2"))));
    // Channel 2's five answered requests stay in the connection's log (the protocol log).
    EXPECT_EQ(tcp_poller::test_support::answered_exchanges(connection).size(), 3u + 1 + 6 + 10 + 6 + 6 + 5);
    EXPECT_DOUBLE_EQ(find(r, "flow_type_3")->value, 3);
}

// The version, the system descriptors, the winter temperature and the summer date have no
// fallback: when one of these reads fails on its last attempt, its error ends the poll and no
// reading is returned.
TEST_F(MagikaFixture, EssentialReadsEndThePoll) {
    struct Case {
        meter_sim::RequestMatch match;
        Fault fault;
        ModbusError::Kind kind;
    };
    // One data byte where a register needs two. The CRC is valid, so the frame gets past the
    // checksum and fails on its length.
    const Bytes short_version = fake_meter::with_crc(hex("01 03 01 12"));
    const std::vector<Case> cases = {
        {meter_sim::reads_register(0x0033), Fault::replace(short_version), ModbusError::Kind::Length},
        {meter_sim::reads_register(0x000B), Fault::exception(2), ModbusError::Kind::Exception},
        {meter_sim::reads_register(0x001D), Fault::replace(fake_meter::with_crc(hex("01 03 02 40 A0"))),
         ModbusError::Kind::Length},
        {meter_sim::reads_register(0x001F), Fault::exception(4), ModbusError::Kind::Exception},
    };
    heating_meter();
    for (const auto& c : cases) {
        sim.inject(c.fault, c.match, 3);  // each of the read's three attempts
        EXPECT_EQ(run_error(io, magika_read_current(connection, device)).kind(), c.kind);
        // A fault left over from this case would otherwise hit the next one and hide its own
        // error.
        sim.clear_faults();
    }
}

// An archive of `count` hourly records from 17.10.2024 05:00 with the example template.
void hourly_records(MagikaSimulator& sim, int count) {
    // Replaces the records already there, so a case ends up with exactly `count` of them.
    sim.locked([&] {
        // The fields stand in the order of the numbers in a record. The first character of each is
        // its type and the rest its name, so "8t@1" is logged as t@1.
        sim.hourly.template_text = "0Day 0Month 0Year 0Hour 8t@1 8t@2";
        sim.hourly.records.clear();
        // The integer division moves the day on at midnight: i = 18 is the 17th at 23:00, i = 19
        // the 18th at 00:00. The month stays 10, so the dates are valid up to 355 records (31.10
        // at 23:00). t@1 is 70 + i, which tells the records apart.
        for (int i = 0; i < count; ++i)
            sim.hourly.records.push_back({17.0 + (5 + i) / 24, 10.0, 24.0, double((5 + i) % 24), 70.0 + i, 40.0});
    });
}

TEST_F(MagikaFixture, HourlyWalkToTheEndOfTheArchive) {
    heating_meter();
    // Replaces the 0x12.0x05 of heating_meter(), which would add [WORKAROUND] to the archive's log
    // line.
    sim.locked([&] { sim.set_version(0x15, 0x05); });
    hourly_records(sim, 2);
    const auto result = archive(PollDataType::Hourly);
    EXPECT_THAT(result.log_lines,
                ElementsAre("Модель: MAGIKA-M", "Учётных систем: 1", "Архив: часовой, прошивка: 0x15.0x05",
                            "Шаблон: 6 полей [Day, Month, Year, Hour, t@1, t@2]",
                            "  #1: [17.10.2024 05:00] t@1=70.0000 °C, t@2=40.0000 °C",
                            "  #2: [17.10.2024 06:00] t@1=71.0000 °C, t@2=40.0000 °C",
                            "Пустая запись на позиции 3, прочитано 2 записей"));
    ASSERT_EQ(result.readings.size(), 2u);
    EXPECT_EQ(result.readings[1].timestamp, *DateTime::from_civil(2024, 10, 17, 6));
    EXPECT_EQ(result.readings[1].data_type, PollDataType::Hourly);
    EXPECT_EQ(result.readings[1].device_id, device.id);
    // 30 selects the hourly archive, 6 asks for the next record and 8 ends the walk. Two records
    // take three 6s, because only the empty third one shows that the archive is over.
    EXPECT_THAT(sim.commands(), ElementsAre(30, 6, 6, 6, 8));
    // The template in two reads (a read answer holds at most 125 registers), then one
    // read of 64 registers per record.
    const auto all = reads(sim.requests());
    // The first three reads are the identification. The template takes 125 + 3 = 128 registers,
    // that is 256 bytes.
    EXPECT_THAT(std::vector(all.begin() + 3, all.end()),
                ElementsAre(Read{window, 125}, Read{0x0467, 3}, Read{window, 64}, Read{window, 64}, Read{window, 64}));
    // 3 identification, select + 2 template reads, 3 × (next + read), end.
    EXPECT_EQ(tcp_poller::test_support::answered_exchanges(connection).size(), 3u + 3 + 6 + 1);
}

// A request for Archive is walked as daily and its readings are marked Daily. The daily record of
// 2 March is stamped 00:00, before the lower bound of 10:30, so the first result is 3 March. The
// upper bound is inclusive: 4 March 00:00 equals `to` and is kept.
TEST_F(MagikaFixture, DailyForArchiveSearchAndUpperBound) {
    sim.locked([&] {
        sim.daily.template_text = "aDay aMonth aYear eV";
        for (int d = 1; d <= 6; ++d) sim.daily.records.push_back({double(d), 3.0, 24.0, d * 1.25});
    });
    const auto result =
        archive(PollDataType::Archive, NaiveDateTime{2024, 3, 2, 10, 30, 0, 0}, NaiveDateTime{2024, 3, 4, 0, 0, 0, 0});
    ASSERT_EQ(result.readings.size(), 2u);  // 3 and 4 March: the search found the 3rd
    EXPECT_EQ(result.readings[0].timestamp, *DateTime::from_civil(2024, 3, 3));
    EXPECT_EQ(result.readings[0].data_type, PollDataType::Daily);
    EXPECT_DOUBLE_EQ(result.readings[1].values[0].value, 5.0);
    EXPECT_EQ(result.log_lines.back(), "  #2: [04.03.2024 00:00] V=5.0000 м³");
    // 20 selects the daily archive, 21 searches for the start, each 2 asks for the next record and
    // 4 ends the walk. The third 2 fetches 5 March, which lies past `to`; it ends the walk and is
    // not kept.
    EXPECT_THAT(sim.commands(), ElementsAre(20, 21, 2, 2, 2, 4));
    // Index 6 comes after three identification reads, the select command and two template reads.
    const auto search = sim.requests()[6];
    ASSERT_EQ(search.size(), 15u);
    // One write of three registers from 0x03E9 carries the command and the start together: 0x0015
    // is 21, then 02 03 is day and month, and 18 0A is year 24 and hour 10. The minutes of `from`
    // are not sent.
    EXPECT_EQ(std::vector(search.begin(), search.begin() + 13), hex("01 10 03 E9 00 03 06 00 15 02 03 18 0A"));
    // The CRC is worked out by a separate implementation, so that an error shared by the driver
    // and the simulator would still show. Modbus sends its low byte first.
    const auto crc = python_lines(
        "import crcmod.predefined\n"
        "c = crcmod.predefined.mkCrcFun('modbus')(bytes.fromhex('011003E900030600150203180A'))\n"
        "print(f'{c & 0xFF:02X} {c >> 8:02X}')\n");
    EXPECT_THAT(crc, ElementsAre(fake_meter::to_hex(Bytes(search.end() - 2, search.end()))));
    // The record past `to` was read: its exchanges are kept.
    EXPECT_EQ(tcp_poller::test_support::answered_exchanges(connection).size(), 3u + 3 + 1 + 3 * 2 + 1);
}

// A limit of 0 is a real limit and gives no readings, while one above the number of records
// changes nothing. In all three cases the last command is still the end command 8.
TEST_F(MagikaFixture, RecordLimits) {
    struct Case {
        std::optional<std::uint16_t> max;
        std::size_t readings;
    };
    hourly_records(sim, 5);
    for (const auto& c : {Case{0, 0}, Case{3, 3}, Case{5000, 5}}) {
        const auto result = archive(PollDataType::Hourly, NaiveDateTime{2024, 1, 1, 0, 0, 0, 0}, std::nullopt, c.max);
        EXPECT_EQ(result.readings.size(), c.readings);
        EXPECT_EQ(sim.commands().back(), 8);
    }
}

// The daily walk's own limit: with more valid records in range than 730, record 731 is
// never asked for, the end command follows record 730, and no stop message is written.
TEST_F(MagikaFixture, DailyWalkStopsAtSevenHundredThirtyRecords) {
    constexpr int available = 735;
    sim.locked([&] {
        sim.daily.template_text = "0Day 0Month 0Year 8V";
        for (int i = 0; i < available; ++i) {
            // Adding days to a sys_days gives real calendar dates across month and year ends. 2022
            // and 2023 have 365 days each, so record 730 (i = 729) is 31.12.2023 with the value
            // 100 + 729 = 829.
            const std::chrono::year_month_day day{std::chrono::sys_days(std::chrono::year(2022) / 1 / 1) +
                                                  std::chrono::days(i)};
            sim.daily.records.push_back({double(unsigned(day.day())), double(unsigned(day.month())),
                                         double(int(day.year()) - 2000), 100.0 + i});
        }
    });
    // The walk makes 730 next commands and 730 record reads, so even a short pause between
    // requests would add up.
    tcp_poller::test_support::without_pacing(connection);
    const auto result = archive(PollDataType::Daily);
    ASSERT_EQ(result.readings.size(), 730u);
    EXPECT_EQ(result.readings.back().timestamp, *DateTime::from_civil(2023, 12, 31));  // record 730
    EXPECT_EQ(result.log_lines.back(), "  #730: [31.12.2023 00:00] V=829.0000 м³");
    const auto commands = sim.commands();
    ASSERT_EQ(commands.size(), 1u + 730 + 1);
    EXPECT_EQ(commands.front(), 20);
    EXPECT_EQ(std::count(commands.begin(), commands.end(), 2), 730);
    EXPECT_EQ(commands.back(), 4);
    // The template's two reads, then one read per record.
    EXPECT_EQ(reads(sim.requests()).size(), 3u + 2 + 730);
}

TEST_F(MagikaFixture, EveryWalkEndsWithTheEndCommand) {
    // The reads at the window start are the template's first part, then one for each record.
    // Records 1 to 3 are therefore matches 2 to 4, and record 4 begins at match 5; the three
    // silences cover its three attempts.
    hourly_records(sim, 6);
    {
        // Record 4 times out on every attempt.
        sim.inject(Fault::silence(), from_nth(meter_sim::reads_register(window), 5), 3);
        connection.response_timeout = silent_limit;
        const auto result = archive(PollDataType::Hourly);
        // The next blocks use the same connection and expect answers, so the usual limit is put
        // back.
        connection.response_timeout = std::chrono::milliseconds(tcp_poller::test_support::answered_response_ms);
        EXPECT_EQ(result.readings.size(), 3u);
        EXPECT_THAT(result.log_lines.back(), StartsWith("Ошибка чтения записи 4: Таймаут ответа: "));
        EXPECT_THAT(result.log_lines.back(), EndsWith(", сохранено 3 записей"));
        EXPECT_THAT(sim.commands(), ElementsAre(30, 6, 6, 6, 6, 8));
    }
    {
        cancel.cancel();
        // The simulator's command list runs on from the block before; only what follows this
        // position belongs to the cancelled walk. That walk still selects the archive and ends it,
        // but asks for no record.
        const auto before = sim.commands().size();
        const auto result = archive(PollDataType::Hourly);
        EXPECT_THAT(result.readings, IsEmpty());
        EXPECT_EQ(result.log_lines.back(), "Опрос отменён, прочитано 0 записей");
        const auto commands = sim.commands();
        EXPECT_THAT(std::vector(commands.begin() + static_cast<std::ptrdiff_t>(before), commands.end()),
                    ElementsAre(30, 8));
    }
    {
        // A refused end command changes nothing.
        async::CancellationToken fresh;
        // Matches a single-register write whose low value byte is 8, the hourly end command. Of
        // the six records from 05:00 to 10:00, those at 09:00 and 10:00 are in range and must
        // survive the refusal.
        sim.inject(Fault::exception(4), [](const Bytes& r) { return r[1] == 6 && r[5] == 8; });
        const auto result =
            run(io, magika_walk_archive(connection, device,
                                        ArchiveRequest{PollDataType::Hourly, NaiveDateTime{2024, 10, 17, 9, 0, 0, 0},
                                                       std::nullopt, std::nullopt, std::nullopt},
                                        fresh, {}));
        EXPECT_EQ(result.readings.size(), 2u);
    }
}

TEST_F(MagikaFixture, RefusalsBeforeTheWalkSendNoEndCommand) {
    // Only hourly and daily (and archive, read as daily) exist: nothing is sent for the others.
    for (const auto type : {PollDataType::Monthly, PollDataType::Current, PollDataType::Events}) {
        const auto e =
            run_error(io,
                      magika_walk_archive(connection, device,
                                          ArchiveRequest{type, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                                          cancel, {}));
        EXPECT_EQ(e.io_kind(), modbus::IoKind::invalid_input);
        EXPECT_EQ(std::string(e.what()), fmt::format("IO: Тип данных {} не поддерживается Магика (только Hourly/Daily)",
                                                     records::poll_data_type_debug_name(type)));
    }
    EXPECT_THAT(sim.requests(), IsEmpty());
    // The type character 'b' is unknown, so the walk fails while reading the template, after the
    // select command but before any record.
    sim.locked([&] { sim.hourly.template_text = "0Day bX"; });
    EXPECT_STREQ(run_error(io, magika_walk_archive(connection, device,
                                                   ArchiveRequest{PollDataType::Hourly, std::nullopt, std::nullopt,
                                                                  std::nullopt, std::nullopt},
                                                   cancel, {}))
                     .what(),
                 "IO: Магика: неизвестный тип поля 'b'");
    sim.locked([&] { sim.hourly.template_text = "0Day 0Month 0Year"; });
    sim.inject(Fault::exception(2), meter_sim::writes_register(magika::command_register), 1);
    EXPECT_EQ(run_error(io, magika_walk_archive(connection, device,
                                                ArchiveRequest{PollDataType::Hourly, std::nullopt, std::nullopt,
                                                               std::nullopt, std::nullopt},
                                                cancel, {}))
                  .kind(),
              ModbusError::Kind::Exception);
    // One 30 from the unknown field type and one from the refused select. The refused command is
    // not tried again, and neither walk sends an 8.
    EXPECT_THAT(sim.commands(), ElementsAre(30, 30));
}

// Firmware 0x12.0x05 swaps the bytes of each word past byte 512 and the values pM and
// uM; the driver undoes both, and reads the 572-byte record in three requests.
TEST_F(MagikaFixture, WorkaroundFirmware) {
    // The four date fields take 1 byte each, pM and uM 4 each and the 70 type 9 values 8 each: 4 +
    // 8 + 560 = 572 bytes, or 286 registers, read as 125 + 125 + 36. Byte 512 falls inside a type
    // 9 value (bytes 508 to 515), so the swap begins in the middle of a number.
    std::string text = "0Day 0Month 0Year 0Hour 8pM 8uM";
    MagikaSimulator::Record record{17.0, 10.0, 24.0, 5.0, 1.5, 2.5};
    for (int i = 0; i < 70; ++i) {
        text += " 9x";
        record.push_back(1000.0 + i + 0.125);
    }
    // The template area holds 256 bytes; this text takes 31 + 70 * 3 = 241.
    ASSERT_LE(text.size(), 256u);
    // The second pass has the simulator answer in plain order under version 0x12.0x16. A driver
    // that applied the corrections there too would spoil correct values.
    for (const bool faulty : {true, false}) {
        SCOPED_TRACE(faulty);
        sim.locked([&] {
            sim.set_version(0x12, faulty ? 0x05 : 0x16);
            sim.workaround = faulty;
            sim.hourly.template_text = text;
            sim.hourly.records = {record};
        });
        sim.clear_requests();
        const auto result = archive(PollDataType::Hourly, NaiveDateTime{2024, 10, 17, 0, 0, 0, 0});
        EXPECT_EQ(result.log_lines[2],
                  faulty ? "Архив: часовой, прошивка: 0x12.0x05 [WORKAROUND]" : "Архив: часовой, прошивка: 0x12.0x16");
        ASSERT_EQ(result.readings.size(), 1u);
        const auto& r = result.readings[0];
        EXPECT_EQ(find(r, "pM")->value, 1.5);
        EXPECT_EQ(find(r, "uM")->unit, "т");
        EXPECT_EQ(find(r, "uM")->value, 2.5);
        // 70 values plus pM and uM; the date fields become the timestamp and are not values.
        ASSERT_EQ(r.values.size(), 72u);
        EXPECT_EQ(r.values.back().value, 1069.125);
        // The last six reads are the record and the empty one after it. The empty record is read
        // in full as well, before the walk ends.
        const auto all = reads(sim.requests());
        EXPECT_THAT(std::vector(all.end() - 6, all.end()),
                    ElementsAre(Read{window, 125}, Read{0x0467, 125}, Read{0x04E4, 36}, Read{window, 125},
                                Read{0x0467, 125}, Read{0x04E4, 36}));
    }
}

// A chunk answered short is the record read's error: the walk ends there with it, and
// nothing of the record is decoded.
TEST_F(MagikaFixture, AShortChunkEndsTheWalkWithItsError) {
    // The record is 4 + 40 * 8 = 324 bytes, more than the 250 of one read, so a second read would
    // follow if the first were accepted.
    std::string text = "0Day 0Month 0Year 0Hour";
    MagikaSimulator::Record record{17.0, 10.0, 24.0, 5.0};
    for (int i = 0; i < 40; ++i) {
        text += " 9x";
        record.push_back(double(i));
    }
    sim.locked([&] {
        sim.hourly.template_text = text;
        sim.hourly.records = {record};
    });
    // The record's first chunk answers 100 of its 250 bytes.
    Bytes frame{1, 3, 100};
    const Bytes data = sim.encode(sim.hourly, record, 100);
    frame.insert(frame.end(), data.begin(), data.end());
    // Match 1 is the template's first part and match 2 the record. The frame has a valid CRC and a
    // byte count that fits its data, so only the comparison with the 250 bytes asked for can
    // reject it.
    sim.inject(Fault::replace(fake_meter::with_crc(frame)), from_nth(meter_sim::reads_register(window), 2), 3);
    const auto result = archive(PollDataType::Hourly);
    EXPECT_THAT(result.readings, IsEmpty());
    EXPECT_THAT(result.log_lines,
                Contains("Ошибка чтения записи 1: Длина ответа: ожидалось 250, получено 100, сохранено 0 записей"));
    EXPECT_EQ(reads(sim.requests()).size(), 3u + 2 + 3);  // its three attempts, then no read
}

// pymodbus as the gateway: it cannot serve a 128-register read, which the driver therefore
// never makes; the current poll.
TEST(MagikaAgainstPymodbus, ReadsAStandardSlaveRefusesAndTheCurrentPoll) {
    // Register numbers and values are decimal: 51 holds 4613 = 0x1205, the version, and 11 holds
    // 4181 = 0x1055. Floats have their high word first: 443 and 444 hold 0x449A and 0x5000, which
    // is 1234.5.
    std::vector<std::string> items = {"h:51=4613",  "h:52=1",    "h:11=4181",  "h:802=1089",  "h:19=16648", "h:28=5385",
                                      "h:29=16544", "h:31=5380", "h:32=16752", "h:443=17562", "h:444=20480"};
    tcp_poller::test_support::PymodbusSlave slave(1, items);
    boost::asio::io_context io;
    auto c = slave.connect(io, 1);
    // 128 registers cannot be answered (the byte count is one byte): pymodbus drops the
    // request, and every attempt times out.
    EXPECT_EQ(run_error(io, modbus::modbus_read_registers(c, modbus::RegisterKind::Holding, window, 128)).kind(),
              ModbusError::Kind::Timeout);
    const auto result = run(io, magika_read_current(c, test_device(DeviceType::Magika)));
    // Stops the case here if there are fewer lines, since the range of five taken next would run
    // past the end.
    ASSERT_GE(result.log_lines.size(), 5u);
    EXPECT_THAT(std::vector(result.log_lines.begin(), result.log_lines.begin() + 5),
                ElementsAre("Модель: A", "Версия шлюза: 0x12.0x05 (2013+)", "Учётных систем: 1",
                            "  Система 1: Отопление (расход:1, темп:1, замкн +подп  raw=0x1055)",
                            "ХВ: зима=5.00°C (с 15.09), лето=15.00°C (с 15.04)"));
    EXPECT_EQ(find(result.readings[0], "cur_thv")->value, 8.5);
    EXPECT_EQ(find(result.readings[0], "SV1")->value, 1234.5);
}

// The simulators' plain reads as pymodbus's own client sees them.
TEST(MagikaAndTv7SimulatorsAgainstPymodbusClient, PlainReads) {
    // The two simulators have different slave numbers, 3 and 4, and the reads in the script must
    // use the matching number and port.
    MagikaSimulator magika(3);
    magika.set_version(0x12, 0x05);
    magika.set_float(0x0013, 8.5F);
    meter_sim::Tv7Simulator tv7(4);
    auto magika_meter = meter_sim::serve(magika);
    auto tv7_meter = meter_sim::serve(tv7);
    const auto lines = python_lines(fmt::format(
        "import subprocess\n"
        "def read(port, slave, start, count):\n"
        "    r = subprocess.run(['/usr/bin/python3', '{}/tools/modbus_peer/rtu_read.py', str(port), str(slave),\n"
        "                        str(start), str(count)], capture_output=True, text=True)\n"
        "    print(r.stdout.strip())\n"
        "read({}, 3, 0x0033, 1)\n"
        "read({}, 3, 0x0013, 2)\n"
        "read({}, 4, 0x0000, 7)\n",
        ZAV_SOURCE_DIR, magika_meter->port(), magika_meter->port(), tv7_meter->port()));
    // 41 08 00 00 is 8.5 as a big-endian float, high word first. The Tv7 line is 7 registers, 14
    // bytes, of what that simulator holds without any setup here.
    EXPECT_THAT(lines, ElementsAre("12 05", "41 08 00 00", "17 02 01 05 00 01 00 00 00 07 E2 40 00 01"));
}

}  // namespace
}  // namespace zav::driver
