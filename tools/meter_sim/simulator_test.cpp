// The simulator skeleton: the Modbus slave base, fault injection and the standalone
// process, through the server's own Modbus transport.
#include "simulator.hpp"

#include "sim_process.hpp"
#include "tv7/tv7_simulator.hpp"

#include "tcp_poller/driver/driver.hpp"
#include "tcp_poller/gaps.hpp"
#include "tcp_poller/modbus/registers.hpp"
#include "tcp_poller/test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace zav::meter_sim {
namespace {

using fake_meter::hex;
using modbus::ModbusError;
using modbus::RegisterKind;
using tcp_poller::test_support::connect;
using tcp_poller::test_support::run;
using tcp_poller::test_support::run_error;
using namespace std::chrono_literals;

std::unique_ptr<ModbusSimulator> bank() {
    auto sim = std::make_unique<ModbusSimulator>(1);
    sim->set_holding_bytes(0x0100, hex("11 22 33 44"));
    return sim;
}

TEST(ModbusSimulator, AnswersReadsAndWritesFromItsRegisters) {
    auto sim = bank();
    auto meter = serve(*sim);
    boost::asio::io_context io;
    auto conn = connect(io, meter->port());
    auto read = run(io, modbus::modbus_read_registers(conn, RegisterKind::Holding, 0x0100, 2));
    EXPECT_EQ(read.data, hex("11 22 33 44"));
    run(io, modbus::modbus_write_registers(conn, 0x0200, hex("AB CD")));
    run(io, modbus::modbus_write_register(conn, 0x0201, 0x1234));
    EXPECT_EQ(sim->locked([&] { return sim->holding.at(0x0200); }), 0xABCD);
    EXPECT_EQ(sim->locked([&] { return sim->holding.at(0x0201); }), 0x1234);
    auto err = run_error(io, modbus::modbus_read_registers(conn, RegisterKind::Holding, 0, 126));
    EXPECT_STREQ(err.what(), "Modbus exception: function 0x03, code 0x03");
    EXPECT_EQ(sim->requests().size(), 4u);
    EXPECT_EQ(sim->requests()[0], hex("01 03 01 00 00 02 C5 F7"));
}

TEST(ModbusSimulator, FaultsApplyToTheMatchingRequestsOnly) {
    struct Case {
        const char* name;
        Fault fault;
        const char* error;  // the transport's error; empty when the read succeeds
    };
    const Case cases[] = {
        {"silence", Fault::silence(), "Таймаут ответа: 200ms"},
        {"late beyond the limit", Fault::late(450ms), "Таймаут ответа: 200ms"},
        {"late within the limit", Fault::late(50ms), ""},
        {"exception", Fault::exception(2), "Modbus exception: function 0x03, code 0x02"},
        {"split", Fault::split({2, 3}, 30ms), ""},
        {"replace", Fault::replace(fake_meter::with_crc(hex("01 03 04 00 00 00 00"))), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sim = bank();
        sim->inject(c.fault, reads_register(0x0100));
        auto meter = serve(*sim);
        boost::asio::io_context io;
        auto config = tcp_poller::test_support::test_poll_config(200, 100);
        config.read_retries = 1;
        auto conn = connect(io, meter->port(), config);
        // Other registers are never touched by the fault.
        EXPECT_NO_THROW(run(io, modbus::modbus_read_registers(conn, RegisterKind::Holding, 0x0101, 1)));
        if (*c.error) {
            EXPECT_STREQ(run_error(io, modbus::modbus_read_registers(conn, RegisterKind::Holding, 0x0100, 2)).what(),
                         c.error);
        } else {
            EXPECT_NO_THROW(run(io, modbus::modbus_read_registers(conn, RegisterKind::Holding, 0x0100, 2)));
        }
        // Played once: the next read is answered normally (after a late answer has drained).
        std::this_thread::sleep_for(500ms);
        auto conn2 = connect(io, meter->port(), config);
        EXPECT_EQ(run(io, modbus::modbus_read_registers(conn2, RegisterKind::Holding, 0x0100, 2)).data,
                  hex("11 22 33 44"));
    }
}

TEST(ModbusSimulator, TruncateCloseExtraAndRequestNumbers) {
    auto sim = bank();
    const Bytes answer = fake_meter::with_crc(hex("01 03 04 11 22 33 44"));
    EXPECT_EQ(sim->handle(hex("01 03 01 00 00 02 C5 F7")).joined(), answer);
    sim->inject(Fault::truncate(5), request_number(1));
    sim->inject(Fault::extra(hex("EE")), {}, 2);
    // Request 0 after injection is the next one: the extra byte.
    Bytes with_extra = answer;
    with_extra.push_back(0xEE);
    EXPECT_EQ(sim->handle(hex("01 03 01 00 00 02 C5 F7")).joined(), with_extra);
    EXPECT_EQ(sim->handle(hex("01 03 01 00 00 02 C5 F7")).joined(), Bytes(answer.begin(), answer.begin() + 5));
    EXPECT_EQ(sim->handle(hex("01 03 01 00 00 02 C5 F7")).joined(), with_extra);
    EXPECT_EQ(sim->handle(hex("01 03 01 00 00 02 C5 F7")).joined(), answer);
    sim->inject(Fault::close());
    const auto closing = sim->handle(hex("01 03 01 00 00 02 C5 F7"));
    EXPECT_TRUE(closing.silent());
    EXPECT_EQ(closing.end(), Answer::End::close);
    // A wrong CRC or another address: no answer.
    EXPECT_TRUE(sim->handle(hex("01 03 01 00 00 02 C5 F8")).silent());
    EXPECT_TRUE(sim->handle(fake_meter::with_crc(hex("02 03 01 00 00 02"))).silent());
    EXPECT_EQ(sim->handle(fake_meter::with_crc(hex("01 2B 0E 01 00"))).joined(), fake_meter::with_crc(hex("01 AB 01")));
}

// The standalone process: start it, read its port, send one request, stop it.
TEST(MeterSimProcess, ServesEveryRegisteredModel) {
    struct Case {
        std::vector<std::string> args;
        const char* request;
        const char* answer;
    };
    const Case cases[] = {
        {{"modbus", "--address", "7", "--set", "0x0708=0x0133"}, "07 03 07 08 00 01 04 DA", "07 03 02 01 33 71 C1"},
        {{"karat307", "--set", "model=308"}, "01 03 07 08 00 01 04 BC", "01 03 02 34 01 6F 44"},
        {{"vkt7", "--address", "2"}, "02 10 3F FF 00 00 00 1E 41", "02 90 00 BC 00"},
        {{"tv7"}, "01 03 00 00 00 01 84 0A", "01 03 02 17 02 36 75"},
        {{"magika", "--set", "version=0x1205"}, "01 03 00 33 00 01 74 05", "01 03 02 12 05 74 E7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        SimProcess process(ZAV_METER_SIM, c.args);
        const auto port = process.port();
        ASSERT_NE(port, 0);
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket socket(io);
        socket.connect({boost::asio::ip::address_v4::loopback(), port});
        const auto request = hex(c.request);
        boost::asio::write(socket, boost::asio::buffer(request));
        Bytes answer(hex(c.answer).size());
        boost::asio::read(socket, boost::asio::buffer(answer));
        EXPECT_EQ(fake_meter::to_hex(answer), c.answer);
        EXPECT_EQ(process.line(), std::string("<- ") + c.request + "\n");
        EXPECT_EQ(process.line(), std::string("-> ") + c.answer + "\n");
        EXPECT_TRUE(process.stop());
    }
    SimProcess unknown(ZAV_METER_SIM, {"no_such_meter"});
    EXPECT_EQ(unknown.port(), 0);
    EXPECT_EQ(unknown.line(), std::nullopt);
    EXPECT_FALSE(unknown.stop());
}

// The standalone process gives a model its clock: the TV7's archives end at its hour, day
// and month, also across a year's end, and its clock shows it; a given `start` keeps the
// fixed dates, and a model made without a clock (the tests') keeps them too.
TEST(MeterSimPresent, Tv7ArchivesEndAtThePresentHour) {
    using namespace std::chrono;
    using Key = Tv7Simulator::DateKey;
    Options o;
    const sys_seconds at = sys_days{year(2027) / 1 / 1} + hours(0) + minutes(30) + seconds(7);
    o.clock = [at] { return at; };
    o.settings = {{"hourly", "3"}, {"daily", "2"}, {"monthly", "2"}, {"totals", "2"}};
    auto sim = make_tv7_simulator(o);
    std::vector<Key> keys;
    for (const auto& [key, record] : sim->dated) keys.push_back(key);
    EXPECT_THAT(keys, ::testing::ElementsAre(Key{0, 2026, 12, 31, 22}, Key{0, 2026, 12, 31, 23}, Key{0, 2027, 1, 1, 0},
                                             Key{1, 2026, 12, 31, 0}, Key{1, 2027, 1, 1, 0}, Key{2, 2026, 12, 1, 0},
                                             Key{2, 2027, 1, 1, 0}));
    ASSERT_EQ(sim->totals.size(), 2u);
    EXPECT_EQ(Bytes(sim->totals.at(1).begin(), sim->totals.at(1).begin() + 4), (Bytes{1, 1, 0, 27}));
    // The clock: month and day, hour and year − 2000, seconds and minutes.
    EXPECT_EQ(sim->holding.at(0x0DD4), 0x0101);
    EXPECT_EQ(sim->holding.at(0x0DD5), 0x001B);
    EXPECT_EQ(sim->holding.at(0x0DD6), 0x071E);

    o.settings["start"] = "2024-03-01";
    EXPECT_EQ(make_tv7_simulator(o)->dated.begin()->first, (Key{0, 2024, 3, 1, 0}));
    o.clock = {};
    o.settings.erase("start");
    const auto fixed = make_tv7_simulator(o);
    EXPECT_EQ(fixed->dated.begin()->first, (Key{0, 2024, 3, 1, 0}));
    EXPECT_EQ(fixed->holding.at(0x0DD4), 0x0305);
}

// The meter's clock runs: a TV7 following a clock that a test moves answers each clock read
// with the clock's reading, and as an hour, day, month and year begin, each archive gains
// that one's record and its count in the info block; the records it had stay as they were.
TEST(MeterSimPresent, Tv7ClockAndArchivesFollowTheClock) {
    using namespace std::chrono;
    using Key = Tv7Simulator::DateKey;
    sys_seconds now = sys_days{year(2026) / 12 / 31} + hours(23) + minutes(58) + seconds(30);
    Options o;
    o.clock = [&now] { return now; };
    o.settings = {{"hourly", "2"}, {"daily", "1"}, {"monthly", "1"}, {"totals", "1"}};
    auto sim = make_tv7_simulator(o);
    // The clock's registers (month, day; hour, year − 2000; seconds, minutes) and the counts.
    const auto clock_answer = [&] {
        return fake_meter::to_hex(sim->handle(fake_meter::with_crc(hex("01 03 0D D4 00 03"))).joined());
    };
    const auto keys = [&] {
        return sim->locked([&] {
            std::vector<Key> all;
            for (const auto& [key, record] : sim->dated) all.push_back(key);
            return all;
        });
    };
    EXPECT_EQ(clock_answer(), fake_meter::to_hex(fake_meter::with_crc(hex("01 03 06 0C 1F 17 1A 1E 3A"))));
    EXPECT_THAT(keys(), ::testing::ElementsAre(Key{0, 2026, 12, 31, 22}, Key{0, 2026, 12, 31, 23},
                                               Key{1, 2026, 12, 31, 0}, Key{2, 2026, 12, 1, 0}));
    const Bytes hour_22 = sim->locked([&] { return sim->dated.at(Key{0, 2026, 12, 31, 22}); });

    now += minutes(3) + seconds(10);  // 01.01.2027 00:01:40
    EXPECT_EQ(clock_answer(), fake_meter::to_hex(fake_meter::with_crc(hex("01 03 06 01 01 00 1B 28 01"))));
    EXPECT_THAT(keys(), ::testing::ElementsAre(Key{0, 2026, 12, 31, 22}, Key{0, 2026, 12, 31, 23},
                                               Key{0, 2027, 1, 1, 0}, Key{1, 2026, 12, 31, 0}, Key{1, 2027, 1, 1, 0},
                                               Key{2, 2026, 12, 1, 0}, Key{2, 2027, 1, 1, 0}));
    EXPECT_EQ(sim->locked([&] { return sim->dated.at(Key{0, 2026, 12, 31, 22}); }), hour_22);
    // The counts in the info block: hourly, daily, monthly and totals records.
    EXPECT_EQ(sim->locked([&] {
        return std::vector<int>{sim->holding.at(0x0A94), sim->holding.at(0x0A9B), sim->holding.at(0x0A9F),
                                sim->holding.at(0x0AA3)};
    }),
              (std::vector<int>{3, 2, 2, 2}));
    EXPECT_EQ(sim->locked([&] { return sim->totals.size(); }), 2u);
}

// Every standalone model with dated archives, following a clock that the test moves, through
// its own driver: the archive ends at the clock's hour (the VKT-7's daily one at its day), and
// two hours (a day) on it ends at the new one, with the record it ended at before unchanged;
// then a model whose driver reads its clock with the current values shows the clock's reading.
TEST(MeterSimPresent, EachModelsArchiveAndClockFollowTheClock) {
    using records::DeviceType;
    using records::PollDataType;
    struct Case {
        const char* model;
        DeviceType type;
        std::uint8_t address;
        std::optional<PollDataType> kind;  // none: no dated archive
        const char* clock_line;            // the current read's line with the clock (strftime form); none: no clock
    };
    const Case cases[] = {
        {"aswega", DeviceType::Aswega, 1, std::nullopt, "Дата/время прибора: %Y-%m-%d %H:00:00"},
        {"tv7", DeviceType::Tv7, 1, PollDataType::Hourly, "Дата/время прибора: %d.%m.%Y %H:%M:%S"},
        {"magika", DeviceType::Magika, 1, PollDataType::Hourly, nullptr},
        {"karat307", DeviceType::Karat307, 1, PollDataType::Hourly, nullptr},
        {"km5", DeviceType::Km5, 1, PollDataType::Hourly, "Дата/время прибора: %d.%m.%Y %H:%M:%S"},
        {"sks3", DeviceType::Sks3, 5, PollDataType::Hourly, "datetime=%d.%m.%Y %H:%M"},
        {"vkt7", DeviceType::Vkt7, 1, PollDataType::Daily, nullptr},
        {"vzlet_tsrv042", DeviceType::VzletTsrv042, 1, PollDataType::Hourly, "Время прибора: %d.%m.%Y %H:%M:%S"},
        {"vzlet_tsrv024", DeviceType::VzletTsrv024, 1, PollDataType::Hourly, nullptr},
        {"vzlet_tsrv043", DeviceType::VzletTsrv043, 1, PollDataType::Hourly, nullptr},
        {"vzlet_tsrv03x", DeviceType::VzletTsrv03x, 1, PollDataType::Hourly, nullptr},
    };
    using namespace std::chrono;
    // A day and a half ago, so that no driver finds the clock ahead of the machine's.
    const sys_seconds start = floor<hours>(system_clock::now()) - hours(36) + minutes(20) + seconds(5);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        sys_seconds now = start;
        Options options;
        options.address = c.address;
        options.clock = [&now] { return now; };
        const auto sim = make_simulator(c.model, options);
        ASSERT_NE(sim, nullptr);
        const auto meter = serve(*sim);
        auto device = tcp_poller::test_support::test_device(c.type, c.address);
        device.serial_number = "12345678";  // the KM-5's address; the others ignore it
        boost::asio::io_context io;
        auto connection =
            tcp_poller::test_support::connect(io, meter->port(), tcp_poller::test_support::test_poll_config(2000, 300),
                                              c.address);
        const bool daily = c.kind == PollDataType::Daily;
        const auto slot = [&](sys_seconds t) { return DateTime::from_sys(daily ? floor<days>(t) : floor<hours>(t)); };
        // The readings of the archive from `from` to the end of the present's hour.
        const auto read = [&](DateTime from) {
            const async::CancellationToken cancel;
            return tcp_poller::test_support::run(
                io, driver::get_driver(c.type).read_archive(
                        connection, device,
                        driver::ArchiveRequest{*c.kind, tcp_poller::utc_to_naive(from),
                                               tcp_poller::utc_to_naive(DateTime::from_sys(now + minutes(59))),
                                               std::nullopt, std::nullopt},
                        cancel));
        };
        const auto at = [](const driver::DriverPollResult& result, DateTime when) -> const records::Reading* {
            for (const auto& r : result.readings)
                if (r.timestamp == when) return &r;
            return nullptr;
        };
        const auto newest = [](const driver::DriverPollResult& result) {
            auto it = std::max_element(result.readings.begin(), result.readings.end(),
                                       [](auto& a, auto& b) { return a.timestamp < b.timestamp; });
            return it == result.readings.end() ? std::string("none") : it->timestamp.to_rfc3339();
        };
        std::optional<driver::DriverPollResult> before;
        if (c.kind) {
            before = read(DateTime::from_sys(floor<hours>(now) - (daily ? hours(48) : hours(2))));
            EXPECT_EQ(newest(*before), slot(now).to_rfc3339()) << ::testing::PrintToString(before->log_lines);
        }
        sim->locked([&] { now += daily ? hours(25) : hours(2) + minutes(3); });  // the meter reads it under its lock
        if (c.kind) {
            const auto after = read(slot(start));
            EXPECT_EQ(newest(after), slot(now).to_rfc3339()) << ::testing::PrintToString(after.log_lines);
            const auto *was = at(*before, slot(start)), *is = at(after, slot(start));
            ASSERT_TRUE(was && is) << ::testing::PrintToString(after.log_lines);
            EXPECT_EQ(was->values, is->values);
        }
        if (c.clock_line) {
            const auto current =
                tcp_poller::test_support::run(io, driver::get_driver(c.type).poll_current(connection, device));
            char expected[64];
            const std::time_t t = system_clock::to_time_t(now);
            std::tm tm{};
            gmtime_r(&t, &tm);
            std::strftime(expected, sizeof expected, c.clock_line, &tm);
            EXPECT_THAT(current.log_lines, ::testing::Contains(::testing::HasSubstr(expected)));
        }
    }
}

// Without --fixed-dates the standalone process serves archives that end at the present:
// each model's own driver, asked for the last hours (days: the VKT-7's daily archive), finds
// the record of the present hour or day last.
TEST(MeterSimPresent, EachStandaloneModelsArchiveEndsAtThePresent) {
    using records::DeviceType;
    using records::PollDataType;
    struct Case {
        std::vector<std::string> args;
        DeviceType type;
        std::uint8_t address;
        PollDataType kind;
    };
    const Case cases[] = {
        {{"tv7"}, DeviceType::Tv7, 1, PollDataType::Hourly},
        {{"magika"}, DeviceType::Magika, 1, PollDataType::Hourly},
        {{"karat307"}, DeviceType::Karat307, 1, PollDataType::Hourly},
        {{"km5"}, DeviceType::Km5, 1, PollDataType::Hourly},
        {{"sks3", "--address", "5"}, DeviceType::Sks3, 5, PollDataType::Hourly},
        {{"vkt7"}, DeviceType::Vkt7, 1, PollDataType::Daily},
        {{"vzlet_tsrv042"}, DeviceType::VzletTsrv042, 1, PollDataType::Hourly},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const bool daily = c.kind == PollDataType::Daily;
        const auto slot = [&] {
            const auto now = std::chrono::system_clock::now();
            return daily ? DateTime::from_sys(std::chrono::floor<std::chrono::days>(now))
                         : DateTime::from_sys(std::chrono::floor<std::chrono::hours>(now));
        };
        const auto before = slot();
        // The process, and the reader of its lines (one per request and answer) that keeps
        // its pipe from filling; both end with the case, however it ends.
        struct Running {
            SimProcess process;
            std::thread drain;
            ~Running() {
                process.stop();
                if (drain.joinable()) drain.join();
            }
        } running{SimProcess(ZAV_METER_SIM, c.args, SimDates::present), {}};
        auto& process = running.process;
        ASSERT_NE(process.port(), 0);
        running.drain = std::thread([&process] {
            while (process.line()) {
            }
        });
        const auto after = slot();
        const auto span = daily ? std::chrono::hours(24 * 3) : std::chrono::hours(3);
        auto device = tcp_poller::test_support::test_device(c.type, c.address);
        device.serial_number = "12345678";  // the KM-5's address; the others ignore it
        boost::asio::io_context io;
        auto connection =
            tcp_poller::test_support::connect(io, process.port(), tcp_poller::test_support::test_poll_config(2000, 300),
                                              c.address);
        const async::CancellationToken cancel;
        const auto read = tcp_poller::test_support::run(
            io, driver::get_driver(c.type).read_archive(
                    connection, device,
                    driver::ArchiveRequest{c.kind, tcp_poller::utc_to_naive(before - span),
                                           tcp_poller::utc_to_naive(after + std::chrono::minutes(59)), std::nullopt,
                                           std::nullopt},
                    cancel));
        if (read.readings.empty()) {
            ADD_FAILURE() << "no records: " << ::testing::PrintToString(read.log_lines);
            continue;
        }
        const auto newest = std::max_element(read.readings.begin(), read.readings.end(), [](auto& a, auto& b) {
                                return a.timestamp < b.timestamp;
                            })->timestamp;
        EXPECT_TRUE(newest == before || newest == after)
            << newest.to_rfc3339() << " " << ::testing::PrintToString(read.log_lines);
    }
}

}  // namespace
}  // namespace zav::meter_sim
