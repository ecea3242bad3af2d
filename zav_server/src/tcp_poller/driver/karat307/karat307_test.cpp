// The Karat driver: configuration and value decoding, the context and current reads and the
// identification reads, against the Karat simulator and pymodbus. The archives:
// karat307_archive_test.cpp.
#include "tcp_poller/driver/karat307/karat307.hpp"

#include "async/cancellation.hpp"
#include "karat307/karat307_sim.hpp"
#include "tcp_poller/driver/karat307/karat307_test_support.hpp"
#include "tcp_poller/driver/support.hpp"
#include "tcp_poller/modbus/error.hpp"
#include "tcp_poller/pymodbus_slave.hpp"
#include "tcp_poller/test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>

namespace zav::driver {
namespace {

using namespace karat307::testing;
using fake_meter::Bytes;
using fake_meter::hex;
using fake_meter::with_crc;
using meter_sim::Fault;
using meter_sim::KaratSimulator;
using meter_sim::reads_register;
using modbus::ModbusError;
using records::DeviceType;
using records::PollDataType;
using tcp_poller::test_support::LogCapture;
using tcp_poller::test_support::run;
using tcp_poller::test_support::run_error;
using tcp_poller::test_support::test_device;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Keeps the order of the values, which is part of what the callers compare.
std::vector<std::string> names(const std::vector<records::RegisterValue>& values) {
    std::vector<std::string> out;
    for (const auto& v : values) out.push_back(v.name);
    return out;
}

// --- Configuration and decoding ------------------------------------------------

TEST(KaratConfiguration, ParsesCodesUpToTheEndMarker) {
    // The expected names are those of the summary, which leaves out parameters without a name; the
    // parser itself keeps them.
    struct Case {
        const char* name;
        Bytes data;
        std::vector<std::string> names;
    };
    // The longest configuration: byte 0 is skipped even when it looks like a code, so 56 equal
    // bytes give 55 parameters.
    Bytes full(56, 0x10);
    std::vector<std::string> full_names(55, "V1");
    // The high half of a code is the kind and the low half the channel less one: 0x21 is G2, 0x13
    // is V4 and 0x1F is V16. Codes from 0xD1 are times, where the low half picks the name instead;
    // seven of them give six names, so one has none. Nothing after 0xFF is looked at, which is why
    // 0x31 leaves no trace in the first case.
    const Case cases[] = {
        {"byte 0 skipped, 0xFF ends", hex("05 10 21 FF 31"), {"V1", "G2"}},
        {"56 bytes without end marker", full, full_names},
        {"one byte", hex("10"), {}},
        {"none", {}, {}},
        {"kind 17 codes kept out of the summary", hex("00 10 D0 A5 0F 21"), {"V1", "G2"}},
        {"channel 16", hex("00 1F CF 9F"), {"V16", "Err16", "C4_16"}},
        {"time parameters", hex("00 D1 D2 D3 D4 D5 D6 D7"), {"Tmin", "Tmax", "Tdt", "Tf", "Tep", "Tns"}},
        {"every kind",
         hex("00 13 23 33 43 53 63 73 83 93 B3 C3"),
         {"V4", "G4", "t4", "P4", "Q4", "C1_4", "C2_4", "C3_4", "C4_4", "B4", "Err4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto params = karat307_parse_configuration(c.data);
        const auto summary = karat307_configuration_summary(params);
        EXPECT_EQ(summary.count, c.names.size());
        // The summary joins the names with a comma and a space, and an empty list must give an
        // empty text without a stray separator.
        std::string joined;
        for (const auto& n : c.names) joined += (joined.empty() ? "" : ", ") + n;
        EXPECT_EQ(summary.names, joined);
    }
    // Five codes give five parameters although two have names. The nameless ones must stay in the
    // list, because a parameter's position decides which slot its value is read from.
    EXPECT_EQ(karat307_parse_configuration(hex("00 10 D0 A5 0F 21")).size(), 5u);
    EXPECT_EQ(karat307_parse_configuration(hex("00 10 D0 21"))[1], (KaratParam{KaratParamKind::None, 0}));
    // The missing name is what keeps such a parameter out of the summary.
    EXPECT_EQ(karat307_param_name(KaratParamKind::None, 0), std::nullopt);
}

TEST(KaratValues, DecodesSlotsByKind) {
    // The same four bytes, low byte first, serve as a float and as an integer: 0x3F800000 is 1.0
    // in one reading and 1065353216 in the other. A kind decoded the wrong way would therefore
    // give a wildly different value.
    const Bytes one = hex("00 00 80 3F");  // 1.0f, or 1065353216
    // The raw field is filled for kinds stored as integers and stays empty for floats, so it also
    // checks which way the slot was read.
    struct Case {
        std::uint8_t code;
        std::uint8_t model_number;
        Bytes slot;
        double value;
        const char* unit;
        std::optional<std::uint32_t> raw;
    };
    // Times are shown in hours. A raw 720 is divided by 60 and gives 12, but for model number 2 it
    // gives 2, a divisor of 360. That exception covers the time parameters alone: code 0xB0 with
    // the same model number 2 still turns 120 into 2. A float that is not a number is passed on as
    // it is and does not count as a failure.
    const Case cases[] = {
        {0x30, 1, one, 1.0, "°C", std::nullopt},
        {0xC0, 1, one, 1065353216.0, "", 1065353216u},
        {0xD1, 0, hex("D0 02 00 00"), 12.0, "ч", 720u},
        {0xD1, 1, hex("D0 02 00 00"), 12.0, "ч", 720u},
        {0xD1, 2, hex("D0 02 00 00"), 2.0, "ч", 720u},   // Карат-308 counts in tenths of a minute
        {0xD6, 3, hex("D0 02 00 00"), 12.0, "ч", 720u},  // an unknown model divides by 60
        {0xB0, 2, hex("78 00 00 00"), 2.0, "ч", 120u},
        {0x40, 1, one, 1.0, "МПа", std::nullopt},
        {0x50, 1, one, 1.0, "МВт·ч", std::nullopt},
        {0x60, 1, one, 1.0, "кВт·ч", std::nullopt},
        {0x10, 1, hex("00 00 C0 7F"), NAN, "м³", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // The last two arguments choose the units: true gives МПа for a pressure and index 3 gives
        // МВт·ч for code 0x50. Code 0x60 is in кВт·ч under the same index.
        const auto values = karat307_decode_values(c.slot, {karat307_param_of_code(c.code)}, c.model_number, true, 3);
        ASSERT_EQ(values.size(), 1u);
        // NaN differs from itself, so an ordinary comparison would fail even for the right result.
        if (std::isnan(c.value)) EXPECT_TRUE(std::isnan(values[0].value));
        else EXPECT_DOUBLE_EQ(values[0].value, c.value);
        EXPECT_EQ(values[0].unit, c.unit);
        EXPECT_EQ(values[0].raw_value, c.raw);
        EXPECT_FALSE(values[0].text_value);
    }
    // A pressure in кгс/см² and an energy index beyond the table (Гкал).
    EXPECT_EQ(karat307_decode_values(one, {karat307_param_of_code(0x40)}, 1, false, 0)[0].unit, "кгс/см²");
    // An index past the table gives the same text as the default, so an unexpected code still
    // yields a usable unit.
    EXPECT_EQ(karat307_energy_unit_text(7), "Гкал");
}

TEST(KaratValues, SlotsFollowTheConfigurationIncludingSkippedCodes) {
    // V1, a kind-17 code, G2: G2 reads the third slot.
    Bytes data = KaratSimulator::float_slot(1.5f);
    // 99.0 is a decoy in the second slot: if skipped codes did not use up a slot, G2 would show it
    // in place of 2.5.
    for (auto s : {KaratSimulator::float_slot(99.0f), KaratSimulator::float_slot(2.5f)})
        data.insert(data.end(), s.begin(), s.end());
    // Each slot is four bytes, so the third begins at byte 8. The kind-17 code gives no value but
    // moves the next parameter on, which is why two values come from three slots.
    auto values = karat307_decode_values(data, karat307_parse_configuration(hex("00 10 A0 21")), 1, true, 0);
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[1].name, "G2");
    EXPECT_DOUBLE_EQ(values[1].value, 2.5);
    // 8 bytes hold two of three slots; 220 bytes hold all 55.
    EXPECT_EQ(karat307_decode_values(Bytes(8, 0), karat307_parse_configuration(hex("00 10 11 12")), 1, true, 0).size(),
              2u);
    EXPECT_EQ(karat307_decode_values(Bytes(220, 0), karat307_parse_configuration(Bytes(56, 0x20)), 1, true, 0).size(),
              55u);
    // One byte short of the full 220: 54 slots take 216 bytes, and the three left over are
    // dropped, not padded to a value.
    EXPECT_EQ(karat307_decode_values(Bytes(219, 0), karat307_parse_configuration(Bytes(56, 0x20)), 1, true, 0).size(),
              54u);
}

TEST(KaratModel, CodesAndNumbers) {
    struct Case {
        std::uint16_t code;
        const char* text;
        std::uint8_t number;
        KaratModel::Variant variant;
    };
    // The number is the code less 306 for the three known models, and 3 for any other; it decides
    // how times are scaled. An unknown code is still shown as it was read. 13057 is 0x3301, which
    // is 307 = 0x0133 with its bytes swapped, so a model read in the wrong byte order does not
    // pass for a known one.
    const Case cases[] = {
        {306, "Карат-306", 0, KaratModel::Variant::Karat306},
        {307, "Карат-307", 1, KaratModel::Variant::Karat307},
        {308, "Карат-308", 2, KaratModel::Variant::Karat308},
        {305, "Карат-305", 3, KaratModel::Variant::Unknown},  // 305 − 306 wraps to 65535
        {13057, "Карат-13057", 3, KaratModel::Variant::Unknown},
    };
    for (const auto& c : cases) {
        const KaratModel m(c.code);
        EXPECT_EQ(m.display_text(), c.text);
        EXPECT_EQ(m.number(), c.number);
        EXPECT_EQ(m.variant(), c.variant);
    }
}

// --- Against the simulator --------------------------------------------------------

TEST_F(KaratMeter, CurrentValues) {
    // Taken before the poll, since a current reading is stamped with the time of the poll and can
    // be checked only against a lower bound.
    const auto before = DateTime::now();
    const auto result = run(io, get_driver(DeviceType::Karat307).poll_current(*connection, device));
    EXPECT_THAT(result.log_lines, ElementsAre("Модель: Карат-307", "Конфигурация: 3 параметров [V1, G2, Tmin]",
                                              "Единицы: давление=МПа, энергия=МВт·ч",
                                              "Значения: V1=1.0000 м³, G2=2.5000 т, Tmin=12.0000 ч"));
    // Four context reads come first (model, configuration, pressure unit, energy unit), then the
    // block of current values at 0x2000. The block must be last, as its slots can't be read
    // without the configuration.
    ASSERT_EQ(tcp_poller::test_support::answered_exchanges(*connection).size(), 5u);
    EXPECT_EQ(tcp_poller::test_support::answered_exchanges(*connection)[0].request, hex("01 03 07 08 00 01 04 BC"));
    EXPECT_EQ(tcp_poller::test_support::answered_exchanges(*connection)[4].request, with_crc(hex("01 03 20 00 00 6E")));
    ASSERT_EQ(result.readings.size(), 1u);
    const auto& r = result.readings[0];
    EXPECT_EQ(r.device_id, device.id);
    EXPECT_EQ(r.data_type, PollDataType::Current);
    EXPECT_TRUE(r.status.is_ok());
    EXPECT_GE(r.timestamp, before);
    EXPECT_THAT(names(r.values), ElementsAre("V1", "G2", "Tmin"));

    // The stored values stay the same and the model alone changes, so Tmin falls from 12 hours to
    // 2: the raw 720 is divided by 360 and no longer by 60. This also shows that the model is read
    // anew by each such call.
    sim.set_model(308);
    const auto on_308 = run(io, karat307_read_current(*connection, device));
    EXPECT_DOUBLE_EQ(on_308.readings[0].values[2].value, 2.0);
    EXPECT_EQ(on_308.log_lines[0], "Модель: Карат-308");
}

TEST_F(KaratMeter, EmptyConfigurationStillReadsTheBlock) {
    // The end marker stands right after the skipped byte, which leaves no parameters at all.
    sim.set_configuration(hex("00 FF"));
    const auto result = run(io, karat307_read_current(*connection, device));
    EXPECT_EQ(result.log_lines[1], "Конфигурация: 0 параметров []");
    EXPECT_EQ(result.log_lines[3], "Значения: ");
    // An empty configuration does not shorten the poll: the block is still requested, and the
    // result is one reading without values, not an empty list of readings.
    EXPECT_EQ(tcp_poller::test_support::answered_exchanges(*connection).size(), 5u);
    ASSERT_EQ(result.readings.size(), 1u);
    EXPECT_THAT(result.readings[0].values, IsEmpty());
}

TEST_F(KaratMeter, UnitFailuresAreFatalOnlyInTheStrictRead) {
    struct Case {
        const char* name;
        std::uint16_t reg;
        Fault fault;
        const char* error;
        const char* warning;
        bool silent = false;  // the case waits out a 300 ms limit; the others are answered
    };
    // The fixture's own limit is kept for the answered cases; the short one is set for the silent
    // case and must not carry over to the next.
    const auto answered = connection->response_timeout;
    // A time-out, an answer without data and a Modbus exception are three different ways to fail,
    // and all must end in the same default. The warning repeats the error's text, so the cause is
    // not lost when the read goes on.
    const Case cases[] = {
        {"energy time-out", 0x0218, Fault::silence(), "Таймаут ответа: 300ms",
         "Ошибка чтения единиц энергии, дефолт Гкал: Таймаут ответа: 300ms", true},
        {"pressure without a data byte", 0x0217, Fault::replace(with_crc(hex("01 03 00"))),
         "Длина ответа: ожидалось 2, получено 0",
         "Ошибка чтения единиц давления, дефолт кгс/см²: Длина ответа: ожидалось 2, получено 0"},
        {"energy exception", 0x0218, Fault::exception(2), "Modbus exception: function 0x03, code 0x02",
         "Ошибка чтения единиц энергии, дефолт Гкал: Modbus exception: function 0x03, code 0x02"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        connection->response_timeout = c.silent ? std::chrono::milliseconds(300) : answered;
        sim.inject(c.fault, reads_register(c.reg));
        // Reading the current values by itself is strict: a unit that could not be read ends it,
        // as the values would otherwise be labelled with a guessed unit.
        EXPECT_STREQ(run_error(io, karat307_read_current(*connection, device)).what(), c.error);
        // Injected a second time for the tolerant read, which must meet the same failure as the
        // strict one.
        sim.inject(c.fault, reads_register(c.reg));
        LogCapture capture(log_target);
        // The tolerant context read logs one warning and goes on with the default.
        const auto ctx = context();
        EXPECT_THAT(capture.lines(), ElementsAre(HasSubstr(c.warning)));
        // The default for pressure is кгс/см², so the flag must be false when register 0x0217
        // failed.
        EXPECT_FALSE(c.reg == 0x0217 && ctx.pressure_mpa);
        // Index 0, the default Гкал, is expected only where the energy read failed. In the
        // pressure case the meter's own 3 must come through, so one failed unit does not reset the
        // other.
        EXPECT_EQ(ctx.energy_unit, c.reg == 0x0218 ? 0 : 3);
        EXPECT_EQ(ctx.params.size(), 3u);
    }
    // Model and configuration failures end the tolerant read too.
    sim.inject(Fault::replace(with_crc(hex("01 03 01 33"))), reads_register(0x0708));
    // No default could stand in for the model or the configuration, since the slots and time scale
    // depend on them. One data byte where two are due is an error, not a small number.
    EXPECT_STREQ(run_error(io, karat307_read_context(*connection)).what(), "Длина ответа: ожидалось 2, получено 1");
}

TEST_F(KaratMeter, UnitCodes) {
    struct Case {
        Bytes pressure, energy;
        bool mpa;
        std::uint8_t index;
    };
    // The first byte of each register decides. 00 01 is not МПа although its second byte is 1, and
    // 04 09 gives index 4 with the 9 ignored. Energy code 7 lies past the table and falls back to
    // index 0.
    const Case cases[] = {
        {hex("01 00"), hex("03 00"), true, 3},
        {hex("00 01"), hex("07 00"), false, 0},
        {hex("02 00"), hex("04 09"), false, 4},
    };
    for (const auto& c : cases) {
        sim.blocks[0x0217] = c.pressure;
        sim.blocks[0x0218] = c.energy;
        const auto ctx = context();
        EXPECT_EQ(ctx.pressure_mpa, c.mpa);
        EXPECT_EQ(ctx.energy_unit, c.index);
    }
}

TEST_F(KaratMeter, CurrentWithAKeptContextReadsOnlyTheBlock) {
    const auto ctx = context();
    // The context has just used both the simulator's list and the connection's log, so both are
    // started anew before counting.
    sim.clear_requests();
    connection->start_exchange_log();
    const auto result = run(io, karat307_read_current_with_context(*connection, device, ctx));
    EXPECT_EQ(sim.requests().size(), 1u);
    EXPECT_EQ(tcp_poller::test_support::answered_exchanges(*connection).size(), 1u);
    // The header lines come from the kept context, so the operator sees the same four lines as
    // after a full poll, at the cost of one exchange.
    EXPECT_EQ(result.log_lines.size(), 4u);
    EXPECT_EQ(result.readings.at(0).values.size(), 3u);
}

TEST_F(KaratMeter, IdentificationReads) {
    // The raw blocks are chosen so that each field has its own value and a swapped pair would
    // show. The clock's year is low byte first, E8 07 for 2024, while the firmware date has one
    // byte for it, 18 for 24, in the order hour, day, month, year.
    sim.blocks[0x0062] = hex("09 08 07 05 00 01 E8 07");
    sim.blocks[0x0600] = hex("0A 0F 03 18");
    sim.blocks[0x3003] = hex("00 00 60 40");
    sim.blocks[0x3005] = hex("21 00");
    // The serial number starts at byte 1 and the zeros around it act as padding; the read must
    // return it without the leading space or the zeros. Bytes 49, 50 and 51 are the channel counts
    // V, R and I, set to different numbers to tell them apart.
    Bytes factory(54, 0);
    const std::string serial = " 12345\0\0";
    std::copy(serial.begin(), serial.end(), factory.begin() + 1);
    factory[49] = 2;
    factory[50] = 3;
    factory[51] = 4;
    sim.blocks[0x0101] = factory;

    const auto clock = run(io, karat307_read_clock(*connection));
    EXPECT_EQ(karat307_clock_text(clock.value), "05.01.2024 07:08:09");
    // Each read returns the exchange next to the value, so the request can be checked too: four
    // registers from 0x0062, which are the eight bytes of the clock.
    EXPECT_EQ(clock.record.request, with_crc(hex("01 03 00 62 00 04")));
    EXPECT_EQ(run(io, karat307_read_firmware(*connection)).value, "15.03.2024 10:00");
    EXPECT_FLOAT_EQ(run(io, karat307_read_battery(*connection)).value, 3.5f);
    // The status is returned as its plain number; turning it into words is left to the caller.
    EXPECT_EQ(run(io, karat307_read_status(*connection)).value, 0x21);
    EXPECT_EQ(run(io, karat307_read_factory_constants(*connection)).value, (KaratFactoryConstants{"12345", 2, 3, 4}));

    // Short answers are refused, never read with what is missing taken as zero.
    const auto two_bytes = Fault::replace(with_crc(hex("01 03 02 0A 0F")));
    // One intact frame with two data bytes serves several registers. Its checksum is right, so
    // nothing but the length check can refuse it, and each read must name its own expected length:
    // 4, 8 or 54.
    sim.inject(two_bytes, reads_register(0x0600));
    EXPECT_STREQ(run_error(io, karat307_read_firmware(*connection)).what(), "Длина ответа: ожидалось 4, получено 2");
    sim.inject(two_bytes, reads_register(0x3003));
    EXPECT_STREQ(run_error(io, karat307_read_battery(*connection)).what(), "Длина ответа: ожидалось 4, получено 2");
    sim.inject(two_bytes, reads_register(0x0062));
    EXPECT_STREQ(run_error(io, karat307_read_clock(*connection)).what(), "Длина ответа: ожидалось 8, получено 2");
    sim.inject(Fault::replace(with_crc(hex("01 03 00"))), reads_register(0x3005));
    EXPECT_STREQ(run_error(io, karat307_read_status(*connection)).what(), "Длина ответа: ожидалось 2, получено 0");
    sim.inject(two_bytes, reads_register(0x0101));
    EXPECT_STREQ(run_error(io, karat307_read_factory_constants(*connection)).what(),
                 "Длина ответа: ожидалось 54, получено 2");
}

// --- Independent peers ----------------------------------------------------------------

// The standard output of a command.
std::string output_of(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    // A command that can't be started gives an empty text. The exit status is not looked at
    // either, so callers notice a failed script by its missing output.
    if (!pipe) return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe)) out += buf;
    ::pclose(pipe);
    return out;
}

// Ends with a slash: the tests append the script's name and its arguments directly.
const std::string python = "/usr/bin/python3 " + std::string(ZAV_SOURCE_DIR) + "/tools/modbus_peer/";

// pymodbus as the meter, its registers laid out by Python's struct.
TEST(KaratAgainstPymodbus, CurrentValuesAndIdentification) {
    std::map<std::uint16_t, std::uint16_t> registers;
    std::istringstream lines(output_of(python + "karat_layout.py"));
    std::string line;
    // Each line has the form register=value in decimal, and a line without the sign would make the
    // conversion throw.
    while (std::getline(lines, line)) {
        const auto eq = line.find('=');
        registers[static_cast<std::uint16_t>(std::stoul(line.substr(0, eq)))] =
            static_cast<std::uint16_t>(std::stoul(line.substr(eq + 1)));
    }
    // Stops here if the script printed nothing; otherwise the slave would start without registers
    // and the failure would look like a fault of the driver.
    ASSERT_FALSE(registers.empty());
    tcp_poller::test_support::PymodbusSlave slave(1, registers);
    boost::asio::io_context io;
    auto c = slave.connect(io, 1);
    // The expected lines equal those of the simulator's test. Agreement with registers laid out by
    // separate code guards against a byte order mistaken in both the driver and the simulator.
    const auto result = run(io, karat307_read_current(c, test_device(DeviceType::Karat307)));
    EXPECT_THAT(result.log_lines, ElementsAre("Модель: Карат-307", "Конфигурация: 3 параметров [V1, G2, Tmin]",
                                              "Единицы: давление=МПа, энергия=МВт·ч",
                                              "Значения: V1=1.0000 м³, G2=2.5000 т, Tmin=12.0000 ч"));
    EXPECT_EQ(karat307_clock_text(run(io, karat307_read_clock(c)).value), "05.01.2024 07:08:09");
    EXPECT_EQ(run(io, karat307_read_firmware(c)).value, "15.03.2024 10:00");
    EXPECT_FLOAT_EQ(run(io, karat307_read_battery(c)).value, 3.5f);
}

// The simulator's plain reads as pymodbus's client sees them.
TEST(KaratSimulatorAgainstPymodbusClient, PlainReads) {
    // The simulated meter answers at address 3, the same number each command below passes after
    // the port.
    KaratSimulator sim(3);
    sim.set_configuration(hex("05 10 21 D1 FF"));
    sim.archives[0].push_back(KaratSimulator::record(2024, 3, 15, 8, 0, KaratSimulator::float_slot(1.0f)));
    auto meter = meter_sim::serve(sim);
    const std::string port = std::to_string(meter->port());
    // The client prints the bytes as they came over the wire: 307 = 0x0133 appears as 33 01, low
    // byte first.
    EXPECT_EQ(output_of(python + "rtu_read.py " + port + " 3 0x0708 1"), "33 01\n");
    // Three registers are six bytes, one more than the configuration set above, and the simulator
    // fills the rest with zero.
    EXPECT_EQ(output_of(python + "rtu_read.py " + port + " 3 0x0106 3"), "05 10 21 D1 FF 00\n");
    EXPECT_EQ(output_of(python + "rtu_read.py " + port + " 3 0x0217 1"), "01 00\n");
    const auto record = output_of(python + "rtu_read.py " + port + " 3 0x0000 120");
    // Each byte takes three characters, two digits and a space, so byte 13 starts at character 39.
    // The nine bytes from there are minute, hour, day, month and year, then the four of the first
    // slot, 1.0 with its low byte first.
    EXPECT_EQ(record.substr(13 * 3, 5 * 3 + 4 * 3), "00 08 0F 03 18 00 00 80 3F ");
    // A full record is 120 registers or 240 bytes; the last byte is followed by the line end in
    // place of a space, so the product is exact.
    EXPECT_EQ(record.size(), 240u * 3);
    // A register the simulator does not serve must bring an error to the client, not zeros that
    // could pass for data.
    EXPECT_THAT(output_of(python + "rtu_read.py " + port + " 3 0x0999 1"), HasSubstr("error"));
}

}  // namespace
}  // namespace zav::driver
