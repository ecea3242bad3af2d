// The SPT941 driver: three input-register blocks against the fake Modbus slave, scripted
// peers with short blocks, exceptions and silence, and pymodbus serving the full blocks
// with the expected values decoded by Python's struct.
#include "tcp_poller/driver/spt941/spt941.hpp"

#include "async/cancellation.hpp"
#include "fake_meter.hpp"
#include "json/value.hpp"
#include "tcp_poller/pymodbus_slave.hpp"
#include "tcp_poller/test_support.hpp"
#include "testing/run_python.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <bit>
#include <cmath>

namespace zav::driver::spt941 {
namespace {

using fake_meter::Bytes;
using fake_meter::FakeMeter;
using fake_meter::hex;
using fake_meter::RegisterBank;
using fake_meter::Script;
using fake_meter::with_crc;
using records::DeviceType;
using records::RegisterValue;
using tcp_poller::test_support::LogCapture;
using tcp_poller::test_support::one_attempt_config;
using tcp_poller::test_support::PymodbusSlave;
using tcp_poller::test_support::run;
using tcp_poller::test_support::run_error;
using tcp_poller::test_support::test_device;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Must match the first byte of the request frames below, which are written out in full.
constexpr std::uint8_t slave = 5;
const char* const log_target = "zav_server::tcp_poller::driver::spt941";
// Each frame is slave, function 4, start register, register count and CRC. The counts 0x5B, 0x10
// and 0x29 are the 91, 16 and 41 registers of the three blocks, so a change to the header's
// constants must be made here too.
const Bytes read_measurements = hex("05 04 00 00 00 5B B0 75");
const Bytes read_direct = hex("05 04 00 5A 00 10 D0 51");
const Bytes read_system = hex("05 04 00 6A 00 29 10 4C");

// Writes the low size bytes of v, least significant first: put(m, 8, 2, 4) stores 02 00 00 00. The
// range must lie inside b, as nothing here checks it.
void put(Bytes& b, std::size_t at, std::uint64_t v, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Copies the bit pattern and not the number, so negative zero and infinity reach the block
// unchanged.
void put_f32(Bytes& b, std::size_t at, float f) { put(b, at, std::bit_cast<std::uint32_t>(f), 4); }

// The three blocks of a meter in a known state.
struct Blocks {
    // Two bytes for each register asked for: 182, 32 and 82 bytes for 91, 16 and 41 registers.
    Bytes measurements = Bytes(182, 0);
    Bytes direct = Bytes(32, 0);
    Bytes system = Bytes(82, 0);

    Blocks() {
        auto& m = measurements;
        m[1] = 5, m[2] = 4, m[3] = 13, m[4] = 29, m[5] = 2, m[6] = 24;  // 29.02.2024 13:04:05
        put(m, 8, 2, 4);
        // Each value differs from its neighbours, so a wrong offset or swapped names show up:
        // temp_diff at index 8 is 9.5.
        for (int i = 0; i < 11; ++i) put_f32(m, 12 + 4 * i, 1.5f + static_cast<float>(i));
        // Gives 100.25, 200.25 and so on up to 800.25, with the whole part and the fraction both
        // non-zero so that neither can be missed.
        for (int i = 0; i < 8; ++i) {
            put(m, 56 + 8 * i, static_cast<std::uint32_t>(100 * (i + 1)), 4);
            put_f32(m, 60 + 8 * i, 0.25f);
        }
        // Steps of 5400 seconds, so time_abnormal at index 1 reads "1.5 ч".
        for (int i = 0; i < 11; ++i) put(m, 120 + 4 * i, 5400u * static_cast<unsigned>(i), 4);
        put(m, 164, 0x0000000100008001ull, 8);  // dt sign change, functional failure, a bit without text
        put(m, 172, 0x0000000000000201ull, 8);  // t1 sensor, EEPROM
        for (int k = 0; k < 8; ++k) put_f32(direct, 4 * k, 3.5f + static_cast<float>(k));
        m[180] = direct[0], m[181] = direct[1];  // register 0x005A is in both blocks
        const std::string text = "SPT941.20 v1";
        std::copy(text.begin(), text.end(), system.begin());
        // Year, month, day and hour, in that order in the block; expected as "05.03.2024 07:00".
        system[46] = 24, system[47] = 3, system[48] = 5, system[49] = 7;
        put(system, 50, 1, 2);
        put(system, 52, 123456, 4);
        put(system, 56, 941, 4);
        put(system, 76, 0xABCD12, 4);
    }
};

// The byte count is taken from the data and the CRC is right, so a cut block arrives as a
// well-formed frame that is merely too short. That brings out the length error and not a framing
// one.
Bytes answer(const Bytes& data) {
    Bytes f{slave, 0x04, static_cast<std::uint8_t>(data.size())};
    f.insert(f.end(), data.begin(), data.end());
    return with_crc(f);
}

// n must not exceed the size of b.
Bytes first(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }

// Each test gets a fresh fixture, so it may change blocks freely. poll makes one poll over its own
// connection, and the scripted helpers build on it.
struct Spt941Test : ::testing::Test {
    boost::asio::io_context io;
    records::Device device = test_device(DeviceType::Spt941, slave);
    Blocks blocks;
    std::vector<modbus::ExchangeRecord> exchanges;  // those the meter answered in the last poll

    // Each call opens a new connection, so exchanges holds only what the latest poll did.
    DriverPollResult poll(std::uint16_t port) {
        auto c = tcp_poller::test_support::connect(io, port, one_attempt_config(400, 150), slave);
        auto result = run(io, spt941_read_current(c, device));
        exchanges = tcp_poller::test_support::answered_exchanges(c);
        return result;
    }
    // Scripted: the three requests answered as given (an empty answer: silence).
    DriverPollResult poll_script(const Bytes& m, const std::optional<Bytes>& d, const std::optional<Bytes>& s) {
        Script script;
        script.expect(read_measurements).send(m);
        script.expect(read_direct);
        // The 500 ms pause outlasts the 400 ms response timeout set in poll, so the driver gives
        // up on this block and goes on to the next request.
        if (d) script.send(*d);
        else script.delay(std::chrono::milliseconds(500));
        script.expect(read_system);
        if (s) script.send(*s);
        else script.delay(std::chrono::milliseconds(500));
        FakeMeter meter(script);
        auto r = poll(meter.port());
        // The script ends only after the third request, so this also proves that the driver still
        // asks for the system block when the direct one failed.
        EXPECT_TRUE(meter.wait_finished());
        EXPECT_THAT(meter.failures(), IsEmpty());
        return r;
    }
    // The measurement block is always sent whole; only the other two can be cut.
    DriverPollResult poll_blocks(std::size_t direct_len = 32, std::size_t system_len = 82) {
        return poll_script(answer(first(blocks.measurements, 182)), answer(first(blocks.direct, direct_len)),
                           answer(first(blocks.system, system_len)));
    }
};

// Gives the first match, or nullptr when the value was left out. The pointer reaches into the
// reading, which must outlive it.
const RegisterValue* find(const records::Reading& r, std::string_view name) {
    for (const auto& v : r.values) {
        if (v.name == name) return &v;
    }
    return nullptr;
}

std::vector<std::string> names(const records::Reading& r) {
    std::vector<std::string> out;
    for (const auto& v : r.values) out.push_back(v.name);
    return out;
}

TEST_F(Spt941Test, FullPollFromTheFakeSlave) {
    RegisterBank bank;
    bank.slave = slave;
    // Only registers 0x0000-0x0059 are loaded here; 0x005A, the last one the measurement read asks
    // for, comes from the direct block set next.
    bank.set_input_bytes(0x0000, first(blocks.measurements, 180));
    bank.set_input_bytes(0x005A, blocks.direct);
    bank.set_input_bytes(0x006A, blocks.system);
    auto meter = FakeMeter::modbus_slave(bank);
    LogCapture log(log_target);
    const auto r = poll(meter->port());
    ASSERT_EQ(r.readings.size(), 1u);
    const auto& reading = r.readings[0];
    EXPECT_EQ(reading.device_id, device.id);
    EXPECT_EQ(reading.data_type, records::PollDataType::Current);
    // The fault word 0x201 has bits 0 and 9 set, and their texts are joined in bit order.
    EXPECT_EQ(reading.status,
              records::ReadingStatus::device_error("Неисправность датчика температуры t1, Ошибка EEPROM"));
    // Pins the order as well as the set: 33 values from the measurement block, 8 from the direct
    // one and 6 from the system one.
    EXPECT_THAT(names(reading),
                ElementsAre("consumption_scheme", "volume_flow_1", "volume_flow_2", "volume_flow_3", "mass_flow_1",
                            "mass_flow_2", "mass_flow_3", "temp_1", "temp_2", "temp_diff", "pressure_1", "pressure_2",
                            "volume_total_1", "volume_total_2", "volume_total_3", "mass_total_1", "mass_total_2",
                            "mass_total_3", "heat_energy", "heat_energy_dhw", "time_integration", "time_abnormal",
                            "time_normal", "time_below_min_flow", "time_above_max_flow", "time_below_min_dt",
                            "time_no_power", "time_func_failure", "timer_ct1", "timer_ct2", "timer_ct3", "diag_flags",
                            "abnormal_flags", "battery_voltage", "current_1", "current_2", "resistance_1",
                            "resistance_2", "frequency_1", "frequency_2", "frequency_3", "device_info",
                            "external_power", "serial_number", "manufacturer_code", "section_date", "config_crc"));
    EXPECT_EQ(*find(reading, "consumption_scheme"), (RegisterValue{"consumption_scheme", 2, "", 2u, "Схема 2"}));
    EXPECT_EQ(*find(reading, "temp_diff"), (RegisterValue{"temp_diff", 9.5, "°C", {}, {}}));
    EXPECT_EQ(*find(reading, "heat_energy_dhw"), (RegisterValue{"heat_energy_dhw", 800.25, "Гкал", {}, {}}));
    EXPECT_EQ(*find(reading, "time_abnormal"), (RegisterValue{"time_abnormal", 5400, "сек", 5400u, "1.5 ч"}));
    // The word 0x100008001 keeps bit 32 in the value, loses it in the raw value, and has no text
    // for it.
    EXPECT_EQ(*find(reading, "diag_flags"),
              (RegisterValue{"diag_flags", 4295000065.0, "", 32769u,
                             "Изменение знака разности температур dt, Функциональный отказ"}));
    EXPECT_EQ(*find(reading, "frequency_3"), (RegisterValue{"frequency_3", 10.5, "Гц", {}, {}}));
    EXPECT_EQ(*find(reading, "device_info"), (RegisterValue{"device_info", 0, "", {}, "SPT941.20 v1"}));
    // A plain 1 here; TotalsAndSignedFields covers the negative case.
    EXPECT_EQ(*find(reading, "external_power"), (RegisterValue{"external_power", 1, "", 1u, "есть"}));
    EXPECT_EQ(*find(reading, "serial_number"), (RegisterValue{"serial_number", 123456, "", 123456u, "123456"}));
    EXPECT_EQ(*find(reading, "manufacturer_code"), (RegisterValue{"manufacturer_code", 941, "", 941u, {}}));
    EXPECT_EQ(*find(reading, "section_date"), (RegisterValue{"section_date", 0, "", {}, "05.03.2024 07:00"}));
    EXPECT_EQ(*find(reading, "config_crc"), (RegisterValue{"config_crc", 0xABCD12, "", 0xABCD12u, "0x00ABCD12"}));
    // The device name leads although its block is read last, while the serial number from the same
    // block stays at the end.
    EXPECT_THAT(
        r.log_lines,
        ElementsAre("СПТ941: SPT941.20 v1", "СПТ941: дата/время прибора — 29.02.2024 13:04:05",
                    "  Схема потребления: 2",
                    "  Текущие: volume_flow_1=1.5000 м³/ч, volume_flow_2=2.5000 м³/ч, volume_flow_3=3.5000 м³/ч, "
                    "mass_flow_1=4.5000 т/ч, mass_flow_2=5.5000 т/ч, mass_flow_3=6.5000 т/ч",
                    "  Тотальные: volume_total_1=100.2500 м³, volume_total_2=200.2500 м³, "
                    "volume_total_3=300.2500 м³, mass_total_1=400.2500 т",
                    "  ДС: Изменение знака разности температур dt, Функциональный отказ",
                    "  НС: Неисправность датчика температуры t1, Ошибка EEPROM", "  Напряжение батареи: 3.50 В",
                    "  Заводской номер: 123456"));
    std::vector<Bytes> requests;
    for (const auto& e : exchanges) requests.push_back(e.request);
    // Three answered requests in this order and no repeats.
    EXPECT_THAT(requests, ElementsAre(read_measurements, read_direct, read_system));
    EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(Spt941Test, RegistersAreReadAsWireBytesLeastSignificantFirst) {
    // The float 1.5 at offset 12: register 0x0006 = 0x0000, 0x0007 = 0xC03F.
    RegisterBank bank;
    bank.slave = slave;
    bank.input[0x0006] = 0x0000;
    // 1.5 is 0x3FC00000, so its bytes on the wire are 00 00 C0 3F. A register is sent high byte
    // first, which makes the second one 0xC03F.
    bank.input[0x0007] = 0xC03F;
    // Byte offset 8 is register 4, and the low byte of the field is the register's high byte, so 3
    // is stored as 0x0300.
    bank.input[0x0004] = 0x0300;  // consumption scheme 3
    auto meter = FakeMeter::modbus_slave(bank);
    const auto r = poll(meter->port());
    EXPECT_EQ(find(r.readings.at(0), "volume_flow_1")->value, 1.5);
    EXPECT_EQ(find(r.readings.at(0), "consumption_scheme")->value, 3);
}

TEST_F(Spt941Test, MeasurementBlockLength) {
    // One and two bytes below the 180 needed. The script expects a single request, as the poll
    // ends with this error.
    for (const std::size_t n : {179u, 178u}) {
        FakeMeter meter(Script().expect(read_measurements).send(answer(first(blocks.measurements, n))));
        auto c = tcp_poller::test_support::connect(io, meter.port(), one_attempt_config(400, 150), slave);
        const auto e = run_error(io, spt941_read_current(c, device));
        EXPECT_EQ(e.kind(), modbus::ModbusError::Kind::Length);
        EXPECT_EQ(std::string(e.what()), fmt::format("Длина ответа: ожидалось 180, получено {}", n));
    }
    // 180 bytes are two fewer than the 182 asked for, yet all 47 values come out, because the last
    // register is not needed.
    const auto r = poll_script(answer(first(blocks.measurements, 180)), answer(blocks.direct), answer(blocks.system));
    EXPECT_EQ(r.readings.at(0).values.size(), 47u);
    {  // A failed first request fails the poll with its own error.
        // An exception answer: function 4 with its high bit set, then the code. Unlike in the
        // later blocks, it is not turned into a log line.
        FakeMeter meter(Script().expect(read_measurements).send(with_crc(hex("05 84 02"))));
        auto c = tcp_poller::test_support::connect(io, meter.port(), one_attempt_config(400, 150), slave);
        EXPECT_STREQ(run_error(io, spt941_read_current(c, device)).what(),
                     "Modbus exception: function 0x04, code 0x02");
    }
}

TEST_F(Spt941Test, DeviceClockOnlyWhenValid) {
    struct Case {
        std::uint8_t second, minute, hour, day, month, year;
        bool shown;
    };
    // The fields run from second to year, as in the block. Years 0 and 99 stand for 2000 and 2099;
    // the refused cases each break one field, and 29.02.2023 fails only because that year is not a
    // leap year.
    const Case cases[] = {
        {0, 0, 0, 1, 1, 0, true},    {59, 59, 23, 31, 12, 99, true}, {0, 0, 0, 30, 2, 24, false},
        {0, 0, 0, 1, 0, 24, false},  {0, 0, 24, 1, 1, 24, false},    {60, 0, 0, 1, 1, 24, false},
        {0, 60, 0, 1, 1, 24, false}, {0, 0, 0, 0, 1, 24, false},     {0, 0, 0, 29, 2, 23, false},
    };
    for (const auto& c : cases) {
        auto m = blocks.measurements;
        m[1] = c.second, m[2] = c.minute, m[3] = c.hour, m[4] = c.day, m[5] = c.month, m[6] = c.year;
        const auto r = poll_script(answer(m), answer(blocks.direct), answer(blocks.system));
        bool shown = false;
        // Searches all lines, since the device name comes ahead of the clock line.
        for (const auto& line : r.log_lines) shown = shown || line.starts_with("СПТ941: дата/время прибора — ");
        EXPECT_EQ(shown, c.shown) << int(c.day) << "." << int(c.month) << "." << int(c.year) << " " << int(c.hour);
    }
}

TEST_F(Spt941Test, FaultAndDiagnosticWords) {
    struct Case {
        std::uint64_t faults;
        const char* text;
        bool line;
        records::ReadingStatus status;
    };
    // Bit 11 is the first one without a text: no fault line and the text "нет", but the status is
    // still an error. In the last case bit 40 counts in the value but is cut from the raw value,
    // which is 4.
    const Case cases[] = {
        {0, "нет", false, records::ReadingStatus()},
        {1ull << 11, "нет", false, records::ReadingStatus::device_error("")},
        {(1ull << 40) | 4, "Неисправность датчика давления P1", true,
         records::ReadingStatus::device_error("Неисправность датчика давления P1")},
    };
    for (const auto& c : cases) {
        auto m = blocks.measurements;
        put(m, 172, c.faults, 8);
        // Bit 33 has no text and lies above the raw value's 32 bits, so the diagnostic value looks
        // clear in text, raw value and log, though the number itself is not zero.
        put(m, 164, 1ull << 33, 8);
        const auto r = poll_script(answer(m), answer(blocks.direct), answer(blocks.system));
        const auto& reading = r.readings.at(0);
        const auto* v = find(reading, "abnormal_flags");
        EXPECT_EQ(v->text_value, c.text);
        EXPECT_EQ(v->value, static_cast<double>(c.faults));
        EXPECT_EQ(v->raw_value, static_cast<std::uint32_t>(c.faults));
        EXPECT_EQ(reading.status, c.status);
        bool line = false, diag_line = false;
        for (const auto& l : r.log_lines)
            line = line || l.starts_with("  НС: "), diag_line = diag_line || l.starts_with("  ДС: ");
        EXPECT_EQ(line, c.line);
        EXPECT_FALSE(diag_line);
        EXPECT_EQ(find(reading, "diag_flags")->text_value, "нет");
        EXPECT_EQ(find(reading, "diag_flags")->raw_value, 0u);
    }
    // With all eleven known fault bits set each text appears once; with all 64 diagnostic bits set
    // only the sixteen in the table do.
    EXPECT_EQ(spt941_fault_texts(0x7FF).size(), 11u);
    EXPECT_EQ(spt941_diag_texts(0xFFFFFFFFFFFFFFFFull).size(), 16u);
}

TEST_F(Spt941Test, TotalsAndSignedFields) {
    auto m = blocks.measurements;
    // The whole part is stored as two's complement, and the fraction is added to it, not taken as
    // a magnitude: -3 + 0.25 is -2.75.
    put(m, 56, static_cast<std::uint32_t>(-3), 4);
    put_f32(m, 60, 0.25f);
    auto s = blocks.system;
    // Read as a signed 16-bit -1; the raw value is the sign-extended 32-bit form, 4294967295.
    put(s, 50, 0xFFFF, 2);
    const auto r = poll_script(answer(m), answer(blocks.direct), answer(s));
    EXPECT_EQ(find(r.readings.at(0), "volume_total_1")->value, -2.75);
    EXPECT_EQ(*find(r.readings.at(0), "external_power"),
              (RegisterValue{"external_power", -1, "", 4294967295u, "есть"}));
}

// A direct or system block shorter than asked is that block's error: its values are left
// out with its error line, the rest of the poll stands.
TEST_F(Spt941Test, ShortDirectAndSystemBlocksAreTheirBlocksErrors) {
    struct Case {
        std::size_t direct_len, system_len;
        const char *kept, *lost, *line;
    };
    // Ten bytes would hold two whole floats, and 80 bytes reach the end of config_crc, yet neither
    // block is decoded in part: the read demands the full length asked for.
    for (const auto& c : {Case{10, 82, "serial_number", "battery_voltage",
                               "  Прямые измерения: ошибка (Длина ответа: ожидалось 32, получено 10)"},
                          Case{32, 80, "battery_voltage", "device_info",
                               "  Системная информация: ошибка (Длина ответа: ожидалось 82, получено 80)"}}) {
        SCOPED_TRACE(c.line);
        const auto r = poll_blocks(c.direct_len, c.system_len);
        EXPECT_NE(find(r.readings.at(0), c.kept), nullptr);
        EXPECT_EQ(find(r.readings.at(0), c.lost), nullptr);
        EXPECT_THAT(r.log_lines, ::testing::Contains(c.line));
    }
    // A device text of blanks and NULs gives neither value nor line.
    std::fill(blocks.system.begin(), blocks.system.begin() + 20, ' ');
    // The twenty spaces cover the whole device name and the rest of the field is NUL, so trimming
    // has to take both kinds. With no name line to lead, the clock line comes first.
    const auto r = poll_blocks();
    EXPECT_EQ(find(r.readings.at(0), "device_info"), nullptr);
    EXPECT_EQ(r.log_lines.front(), "СПТ941: дата/время прибора — 29.02.2024 13:04:05");
}

TEST_F(Spt941Test, FailedLaterBlocksOnlyLeaveTheirValuesOut) {
    LogCapture log(log_target);
    // The direct request gets an exception and the system request gets silence, which covers both
    // ways a later block can fail in one poll.
    const auto r = poll_script(answer(blocks.measurements), with_crc(hex("05 84 02")), std::nullopt);
    const auto& reading = r.readings.at(0);
    // Exactly the values of the measurement block: the scheme, 11 instant values, 8 totals, 11
    // counters and 2 flag words.
    EXPECT_EQ(reading.values.size(), 33u);
    // Neither the exception nor the timeout counts as an answered exchange.
    EXPECT_EQ(exchanges.size(), 1u);
    EXPECT_THAT(r.log_lines,
                ::testing::Contains("  Прямые измерения: ошибка (Modbus exception: function 0x04, code 0x02)"));
    EXPECT_THAT(r.log_lines, ::testing::Contains("  Системная информация: ошибка (Таймаут ответа: 400ms)"));
    // The battery line is written only when the direct block was read.
    for (const auto& line : r.log_lines) EXPECT_FALSE(line.starts_with("  Напряжение батареи"));
    EXPECT_THAT(log.lines(),
                ElementsAre("WARN СПТ941: прямые измерения недоступны: Modbus exception: function 0x04, code 0x02",
                            "WARN СПТ941: системная информация недоступна: Таймаут ответа: 400ms"));
}

TEST_F(Spt941Test, ArchiveRefusedWithoutTraffic) {
    // The script is empty, as the driver must not send a single request.
    FakeMeter meter(Script{});
    auto c = tcp_poller::test_support::connect(io, meter.port(), one_attempt_config(400, 150), slave);
    async::CancellationToken cancel;
    const auto& driver = get_driver(DeviceType::Spt941);
    // The request type makes no difference: Current is refused as well when it comes through the
    // archive call.
    for (const auto type : {records::PollDataType::Hourly, records::PollDataType::Current}) {
        const auto e = run_error(io, driver.read_archive(c, device, ArchiveRequest{type, {}, {}, {}, {}}, cancel));
        EXPECT_EQ(e.io_kind(), modbus::IoKind::unsupported);
        EXPECT_STREQ(e.what(), "IO: СПТ941: архивы доступны только через протокол M4 (не Modbus)");
    }
    // Still unset after both calls, so no exchange took place on this connection.
    EXPECT_FALSE(c.last_exchange);
    std::vector<int> codes;
    for (auto cap : driver.capabilities()) codes.push_back(static_cast<int>(cap));
    // Pins the numeric values of the four capabilities, in the order the driver's constructor
    // lists them.
    EXPECT_THAT(codes, ElementsAre(0, 8, 10, 11));
}

// Two digits a byte and no spaces, as the result is passed as one command-line argument and read
// by bytes.fromhex.
std::string to_hex(const Bytes& b) {
    std::string s;
    for (auto x : b) s += fmt::format("{:02x}", x);
    return s;
}

// What Python's struct reads from the same blocks, as [[name, "repr of the value"], ...].
json::Value python_expected(const Blocks& b) {
    // A second decoder, independent of the C++ one, that lists its values in the driver's order.
    // "<" in the formats means least significant byte first with no padding. Each value travels as
    // its repr text, because standard JSON has no infinity and repr reads back to the same double.
    // The text-only values device_info and section_date are expected as 0.
    static const char* script = R"(
import json, struct, sys
m, d, s = (bytes.fromhex(x) for x in sys.argv[1:4])
out = [["consumption_scheme", struct.unpack_from("<I", m, 8)[0]]]
for i, n in enumerate("volume_flow_1 volume_flow_2 volume_flow_3 mass_flow_1 mass_flow_2 mass_flow_3 temp_1 temp_2 temp_diff pressure_1 pressure_2".split()):
    out.append([n, struct.unpack_from("<f", m, 12 + 4 * i)[0]])
for i, n in enumerate("volume_total_1 volume_total_2 volume_total_3 mass_total_1 mass_total_2 mass_total_3 heat_energy heat_energy_dhw".split()):
    whole, fraction = struct.unpack_from("<if", m, 56 + 8 * i)
    out.append([n, whole + fraction])
for i, n in enumerate("time_integration time_abnormal time_normal time_below_min_flow time_above_max_flow time_below_min_dt time_no_power time_func_failure timer_ct1 timer_ct2 timer_ct3".split()):
    out.append([n, struct.unpack_from("<I", m, 120 + 4 * i)[0]])
out.append(["diag_flags", float(struct.unpack_from("<Q", m, 164)[0])])
out.append(["abnormal_flags", float(struct.unpack_from("<Q", m, 172)[0])])
for k, n in enumerate("battery_voltage current_1 current_2 resistance_1 resistance_2 frequency_1 frequency_2 frequency_3".split()):
    out.append([n, struct.unpack_from("<f", d, 4 * k)[0]])
out += [["device_info", 0], ["external_power", struct.unpack_from("<h", s, 50)[0]],
        ["serial_number", struct.unpack_from("<I", s, 52)[0]], ["manufacturer_code", struct.unpack_from("<I", s, 56)[0]],
        ["section_date", 0], ["config_crc", struct.unpack_from("<I", s, 76)[0]]]
print(json.dumps([[n, repr(float(v))] for n, v in out]))
)";
    const auto run =
        zav::shell::run_python_script(script, to_hex(b.measurements) + " " + to_hex(b.direct) + " " + to_hex(b.system));
    // The script's output is shown on failure, since the parse below would not tell what went
    // wrong in Python.
    EXPECT_EQ(run.status, 0) << run.output;
    const auto& text = run.output;
    return json::parse_value(text);
}

TEST(Spt941AgainstPymodbus, FullBlocksDecodeAsPythonStructReadsThem) {
    Blocks b;
    // Values of every sign and size, NaN and infinity among the floats.
    put(b.measurements, 8, 0xFFFFFFFF, 4);
    // Negative zero equals zero in a comparison, so it gets its own signbit check at the end.
    put_f32(b.measurements, 12, -0.0f);
    put_f32(b.measurements, 16, std::numeric_limits<float>::infinity());
    put_f32(b.measurements, 20, 3.4028235e38f);
    // The lowest signed 32-bit whole part with a fraction of -0.5 gives -2147483648.5, which needs
    // the sum to be made in double.
    put(b.measurements, 64, 0x80000000, 4);
    put_f32(b.measurements, 68, -0.5f);
    // The word does not fit a double exactly: the driver and Python must both round it to 2^64.
    put(b.measurements, 164, 0xFFFFFFFFFFFFFFFFull, 8);
    // The lowest signed 16-bit number, expected as -32768.
    put(b.system, 50, 0x8000, 2);
    put(b.system, 52, 0xFFFFFFFF, 4);
    std::map<std::uint16_t, std::uint16_t> regs;
    // Packs each byte pair high byte first, as registers travel on the wire, so the driver
    // receives the block's bytes in their original order.
    const auto load = [&](std::uint16_t start, const Bytes& bytes) {
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
            regs[static_cast<std::uint16_t>(start + i / 2)] = static_cast<std::uint16_t>(bytes[i] << 8 | bytes[i + 1]);
        }
    };
    // Leaves out the last register of the block, as 0x005A belongs to the direct block loaded
    // next.
    load(0x0000, first(b.measurements, 180));
    load(0x005A, b.direct);
    load(0x006A, b.system);
    // The measurement block as the slave will send it, register 0x005A included.
    b.measurements[180] = b.direct[0], b.measurements[181] = b.direct[1];
    const auto expected = python_expected(b);

    PymodbusSlave peer(slave, regs);
    boost::asio::io_context io;
    auto c = peer.connect(io, slave);
    const auto r = run(io, spt941_read_current(c, test_device(DeviceType::Spt941, slave)));
    const auto& values = r.readings.at(0).values;
    const auto& want = expected.as_array();
    // Stops the test on a mismatch, since the loop indexes both lists with the same i.
    ASSERT_EQ(values.size(), want.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        const auto& pair = want[i].as_array();
        EXPECT_EQ(values[i].name, pair[0].as_string());
        // strtod reads "inf" and "-0.0" as repr writes them, so the doubles are compared exactly,
        // without tolerance.
        EXPECT_EQ(values[i].value, std::strtod(pair[1].as_string().c_str(), nullptr)) << values[i].name;
    }
    // Position 0 is the scheme, so 1 and 2 are volume_flow_1 and volume_flow_2.
    EXPECT_TRUE(std::isinf(values[2].value));
    EXPECT_TRUE(std::signbit(values[1].value));
    EXPECT_EQ(find(r.readings[0], "volume_total_2")->value, -2147483648.5);
    EXPECT_TRUE(r.log_lines.at(3).starts_with("  Текущие: volume_flow_1=-0.0000 м³/ч, volume_flow_2=inf м³/ч, "))
        << r.log_lines.at(3);
}

}  // namespace
}  // namespace zav::driver::spt941
