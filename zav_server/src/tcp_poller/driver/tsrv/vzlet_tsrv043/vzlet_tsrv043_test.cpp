// The TSRV-043 driver against the TSRV simulator: units, the seven current blocks, the
// archive walk that follows the records' own index, the calendar key and the records.
#include "tcp_poller/driver/tsrv/vzlet_tsrv043/vzlet_tsrv043.hpp"

#include "log/log_capture.hpp"
#include "tcp_poller/driver/tsrv/vzlet.hpp"
#include "tcp_poller/driver/tsrv/vzlet_sim_test_support.hpp"
#include "tcp_poller/pymodbus_slave.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>

namespace zav::driver::tsrv043 {
namespace {

using namespace std::chrono_literals;
using namespace vzlet::testing;
using fake_meter::hex;
using meter_sim::Fault;
using records::DeviceType;
using records::PollDataType;
using records::RegisterValue;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::uint32_t march_16_noon = 1710590400;  // 16.03.2024 12:00

// Presets the simulated meter for one fixed moment, so the expected times and records do not
// depend on the clock. The two helpers connect, run the driver coroutine to its end and return its
// result; the requests made on the way are then checked through exchanges.
class Tsrv043 : public SimulatedTsrv {
protected:
    Tsrv043() : SimulatedTsrv(DeviceType::VzletTsrv043) { meter_sim::preset_tsrv043(sim, march_16_noon, 48); }

    driver::DriverPollResult current() {
        auto c = connect();
        return run_on(c, read_current(c, device));
    }
    // The helper takes the record limit before the start index, while ArchiveRequest takes the
    // start index first, so the two must not be swapped here. The period's upper end is left open.
    driver::DriverPollResult archive(PollDataType type, std::optional<NaiveDateTime> from,
                                     std::optional<std::uint16_t> max_records,
                                     std::optional<std::uint16_t> start_index = std::nullopt) {
        auto c = connect();
        return run_on(c, walk_archive(c, device, ArchiveRequest{type, from, std::nullopt, start_index, max_records},
                                      cancel, {}));
    }
};

// ---- Units and current values ----

TEST_F(Tsrv043, AFullPollGivesEightyValuesInTenExchanges) {
    const auto result = current();
    // Other tests pick these lines by position: 0 is the model, 1 the serial number, 2 the units.
    EXPECT_THAT(result.log_lines,
                ElementsAre("Модель: TSRV-043", "С/Н: 430043",
                            "Единицы: тепло=ГДж, мощность=МВт, расход=л/мин, масс.расход=т/ч, объём=м³, масса=кг, "
                            "давление=бар",
                            "Параметров: 80"));
    // Three requests come before the values: identity (function 0x11), two serial registers and
    // nine unit registers (function 0x03). The seven blocks follow with function 0x04. The last
    // one starts where the sixth ends: 0x8000 plus 0x34 registers is 0x8034.
    EXPECT_THAT(request_texts(exchanges),
                ElementsAre("01 11 C0 2C", "01 03 80 00 00 02 ED CB", "01 03 00 B8 00 09 05 E9",
                            "01 04 C0 00 00 2C CD D7", "01 04 C0 32 00 35 AD D2", "01 04 C0 66 00 1B 6C 1E",
                            "01 04 C0 7E 00 0F EC 16", "01 04 C0 92 00 08 6C 21", "01 04 80 00 00 34 D8 1D",
                            "01 04 80 34 00 10 99 C8"));
    const auto& values = result.readings.at(0).values;
    ASSERT_EQ(values.size(), 80u);
    // Blocks A..E hold 1, 2, ... from 1, 101, 201, 301 and 401.
    EXPECT_EQ(values.front(), number_value("resistance_pt1", 1.0, "Ом"));
    // The number tells which place a value was read from: 16 is the sixteenth float of block A,
    // 212 the twelfth of block C. A float takes two registers, so the 44 registers of block A end
    // with its 22nd float and the eight of block E with 404.
    EXPECT_EQ(*find_value(values, "temp_xv"), number_value("temp_xv", 16.0, "°C"));
    EXPECT_EQ(*find_value(values, "current_pd1"), number_value("current_pd1", 18.0, "мА"));
    EXPECT_EQ(*find_value(values, "pressure_measured_1"), number_value("pressure_measured_1", 22.0, "бар"));
    EXPECT_EQ(*find_value(values, "pressure_atm"), number_value("pressure_atm", 106.0, "бар"));
    EXPECT_EQ(*find_value(values, "enthalpy_xv"), number_value("enthalpy_xv", 118.0, "кДж/кг"));
    EXPECT_EQ(*find_value(values, "vol_flow_6"), number_value("vol_flow_6", 212.0, "л/мин"));
    EXPECT_EQ(*find_value(values, "mass_flow_tc1"), number_value("mass_flow_tc1", 307.0, "т/ч"));
    EXPECT_EQ(*find_value(values, "thermal_power_tc4"), number_value("thermal_power_tc4", 404.0, "МВт"));
    EXPECT_EQ(*find_value(values, "measurement_count"), number_value("measurement_count", 77.0, ""));
    EXPECT_EQ(*find_value(values, "total_uptime"), number_value("total_uptime", 3600.0, "с"));
    // Totals are always divided by 1000 and shown in м³ and т, whatever the unit flags.
    EXPECT_EQ(*find_value(values, "total_volume_1"), number_value("total_volume_1", 1.0005, "м³"));
    EXPECT_EQ(*find_value(values, "total_mass_6"), number_value("total_mass_6", 12.0005, "т"));
    // A negative total shows that the whole part is read as a signed number.
    EXPECT_EQ(values.back(), number_value("total_mass_tc4", -8.0, "т"));
    // Block A ends at register 0xC02B and the next request starts at 0xC032, so nothing between
    // them is read.
    EXPECT_EQ(find_value(values, "pressure_measured_2"), nullptr);
}

TEST_F(Tsrv043, UnitRegistersOutOfRangeShortOrRefusedTakeTheDefaults) {
    struct Case {
        const char* name;
        std::optional<Bytes> answer;  // none: exception
        const char* line;
    };
    // The answer is nine registers of two bytes. A code outside 0 to 2 falls back to code 0: heat
    // code 3 gives Гкал and pressure code 7 gives МПа.
    const std::vector<Case> cases{
        {"codes_3_0_7", hex("00 03 00 00 00 00 00 01 00 01 00 01 00 01 00 00 00 07"),
         "Единицы: тепло=Гкал, мощность=Гкал/ч, расход=л/мин, масс.расход=кг/мин, объём=л, масса=кг, давление=МПа"},
        {"flags_2", hex("00 01 00 00 00 00 00 02 00 02 00 02 00 02 00 02 00 02"),
         "Единицы: тепло=МВт·ч, мощность=МВт, расход=м³/ч, масс.расход=т/ч, объём=м³, масса=т, давление=кгс/см²"},
        {"two_registers", hex("00 02 00 01"),
         "Единицы: тепло=Гкал, мощность=Гкал/ч, расход=м³/ч, масс.расход=т/ч, объём=м³, масса=т, давление=МПа"},
        {"refused", std::nullopt,
         "Единицы: тепло=Гкал, мощность=Гкал/ч, расход=м³/ч, масс.расход=т/ч, объём=м³, масса=т, давление=МПа"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        sim.clear_faults();
        // The match names both function and start address, so the serial read, which also uses
        // function 0x03, is left alone. A case without an answer gets exception 2 instead.
        sim.inject(k.answer ? answer_with(3, *k.answer) : Fault::exception(2), reads(3, 0x00B8));
        zav::log::testing::LogCapture log("zav_server::tcp_poller::driver::vzlet_tsrv043");
        const auto result = current();
        EXPECT_EQ(result.log_lines.at(2), k.line);
        EXPECT_EQ(result.readings.at(0).values.size(), 80u);
        // Two of the nine registers are refused as an exception is: the defaults, and a warning.
        const bool whole = k.answer && k.answer->size() == 18;
        // The failed units exchange is not among the recorded ones: identity, serial and seven
        // blocks make nine. The poll still has to give its 80 values.
        EXPECT_EQ(exchanges.size(), whole ? 10u : 9u);
        EXPECT_EQ(log.lines("WARN").size(), whole ? 0u : 1u);
        if (k.answer && !whole) {
            EXPECT_EQ(log.lines("WARN").at(0),
                      "ТСРВ-043: ошибка чтения единиц, дефолт: Длина ответа: ожидалось 18, получено 4");
        }
        if (!k.answer) {
            // With л/мин set, the full poll shows the same block of numbers under that unit. The
            // unit registers change the label and not the number, so after a failed read 207 stays
            // 207 and is labelled м³/ч.
            EXPECT_EQ(*find_value(result.readings[0].values, "vol_flow_1"), number_value("vol_flow_1", 207.0, "м³/ч"));
            EXPECT_EQ(log.lines("WARN").at(0),
                      "ТСРВ-043: ошибка чтения единиц, дефолт: Modbus exception: function 0x03, code 0x02");
        }
    }
}

// A serial or block answer shorter than asked ends the poll as its failure does, with the
// length it lacked: no value is decoded from it.
TEST_F(Tsrv043, ShortAnswersEndThePollWithTheirLength) {
    struct Case {
        const char* name;
        std::uint8_t function;
        std::uint16_t start;
        Bytes answer;
    };
    // The full lengths are 4 bytes for the serial, 88 for block A, 32 for block G and 104 for
    // block F. The 86-byte answer is one register short, and the empty one checks that no data at
    // all is handled in the same way.
    const std::vector<Case> cases{
        {"serial_two_bytes", 3, 0x8000, hex("00 01")},
        {"block_a_86_bytes", 4, 0xC000, Bytes(86, 0)},
        {"block_g_12_bytes", 4, 0x8034, Bytes(12, 0)},
        {"block_f_empty", 4, 0x8000, Bytes{}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        sim.clear_faults();
        sim.inject(answer_with(k.function, k.answer), reads(k.function, k.start));
        auto c = connect();
        const auto error = run_error(read_current(c, device));
        EXPECT_EQ(error.kind(), modbus::ModbusError::Kind::Length);
        EXPECT_EQ(error.received(), k.answer.size());
        EXPECT_GT(error.expected(), k.answer.size());
    }
}

TEST_F(Tsrv043, HoldingAndInputRegistersAtOneAddressAreReadApart) {
    // 0x8000 is the serial among the holding registers and the measurement count among
    // the input registers.
    sim.input[0x8000] = 0x0001;
    // The high word comes first: 0x0001 and 0xE240 make 0x0001E240, which is 123456. The serial
    // number must stay 430043, as it comes from the holding registers.
    sim.input[0x8001] = 0xE240;
    const auto result = current();
    EXPECT_EQ(result.log_lines.at(1), "С/Н: 430043");
    EXPECT_EQ(find_value(result.readings.at(0).values, "measurement_count")->value, 123456.0);
}

TEST_F(Tsrv043, AnyFailureOtherThanTheUnitsEndsThePoll) {
    // The identity request carries no register address, so it is matched by its function byte.
    // Block G is the last exchange of the poll: failing there shows that the values already read
    // from the other blocks are not returned.
    const std::vector<std::pair<const char*, meter_sim::RequestMatch>> cases{
        {"identity", [](const Bytes& r) { return r[1] == 0x11; }},
        {"serial", reads(3, 0x8000)},
        {"block_d", reads(4, 0xC07E)},
        {"block_g", reads(4, 0x8034)},
    };
    for (const auto& [name, match] : cases) {
        SCOPED_TRACE(name);
        sim.clear_faults();
        sim.inject(Fault::exception(2), match);
        auto c = connect();
        const auto error = run_error(read_current(c, device));
        EXPECT_THAT(std::string(error.what()), ::testing::EndsWith("code 0x02"));
    }
}

TEST_F(Tsrv043, AFragmentedIdentityIsReadWhole) {
    // The answer has 13 bytes: address, function, a length of 8, the text TSRV-043 and two of
    // checksum. The first piece of 7 ends after TSRV, so a reader that stopped at the 30 ms pause
    // would lose the rest.
    sim.inject(Fault::split({7, 6}, 30ms), [](const Bytes& r) { return r[1] == 0x11; });
    auto c = connect();
    const auto result = run_on(c, read_current(c, device));
    EXPECT_EQ(result.log_lines.at(0), "Модель: TSRV-043");
    EXPECT_EQ(fake_meter::to_hex(exchanges.at(0).response).substr(0, 20), "01 11 08 54 53 52 56");
}

// The identification and the current blocks read from an independent slave (pymodbus),
// with other values in the holding and input registers at the same addresses.
TEST_F(Tsrv043, PymodbusSlaveAnswersTheIdentificationAndTheBlocks) {
    // Where an address is set in both register kinds, the values differ, so that a read of the
    // wrong kind shows. For instance input 0xC000 holds 0x4120, the start of the float 10.0, while
    // holding 0xC000 holds 0x4000, which would give 2.0.
    tcp_poller::test_support::PymodbusSlave slave(1, {"id:TSRV|043|2", "h:0x8000=1", "h:0x8001=0xE240", "i:0x8000=0",
                                                      "i:0x8001=77", "h:0xB8=2", "h:0xBB=1", "h:0xC0=2", "i:0xB8=1",
                                                      "i:0xC000=0x4120", "h:0xC000=0x4000", "i:0x8004=0x0012",
                                                      "i:0x8005=0xD687", "i:0x8006=0x3F00", "i:0x8034=0xFFFF",
                                                      "i:0x8035=0xFC18"});
    auto config = tcp_poller::test_support::test_poll_config(2000, 500);
    config.read_retries = 1;
    auto c = slave.connect(io, 1, config);
    const auto result = run_on(c, read_current(c, device));
    // The three escaped bytes are the UTF-8 form of U+FFFD, the replacement character for a byte
    // that is not valid text.
    EXPECT_THAT(result.log_lines,
                ElementsAre("Модель: TSRV-043-2\xEF\xBF\xBD", "С/Н: 123456",
                            "Единицы: тепло=МВт·ч, мощность=Гкал/ч, расход=л/мин, масс.расход=т/ч, объём=м³, масса=т, "
                            "давление=бар",
                            "Параметров: 80"));
    const auto& values = result.readings.at(0).values;
    EXPECT_EQ(values[0], number_value("resistance_pt1", 10.0, "Ом"));
    EXPECT_EQ(*find_value(values, "measurement_count"), number_value("measurement_count", 77.0, ""));
    // A total is a 32-bit whole part followed by a float fraction: 0x0012D687 is 1234567 and
    // 0x3F000000 is 0.5, so 1234567.5 divided by 1000 gives 1234.5675. In the next check
    // 0xFFFFFC18 is -1000 and gives -1.0.
    EXPECT_EQ(*find_value(values, "total_volume_1"), number_value("total_volume_1", 1234.5675, "м³"));
    EXPECT_EQ(*find_value(values, "total_mass_tc1"), number_value("total_mass_tc1", -1.0, "т"));
}

// ---- Archives ----

TEST_F(Tsrv043, TheWalkStartsByCalendarKeyAndFollowsTheRecordsOwnIndex) {
    // The first daily record at or after the key (16.03 00:00) names index 517.
    meter_sim::tsrv_records::Writer w(178);
    w.b = sim.archives[1].records[2];
    // Bytes 4 and 5 hold the record's own index. 517 is far from its place in the list, so a walk
    // that counted by itself would ask for a different index next.
    w.u16(4, 517);
    sim.archives[1].records[2] = w.b;
    const auto result = archive(PollDataType::Daily, at(2024, 3, 15, 10, 20, 30), std::nullopt);
    // The fourth request selects by time: after the 01 come second 30, minute 20, hour 10, day 15,
    // month 3 and year 24 in hex. The fifth selects by index: 0x0206 is 518, one past the 517 that
    // the record named. The empty record it gets ends the walk.
    EXPECT_THAT(request_texts(exchanges),
                ElementsAre("01 11 C0 2C", "01 03 80 00 00 02 ED CB", "01 03 00 B8 00 09 05 E9",
                            "01 41 00 01 00 01 01 1E 14 0A 0F 03 18 7D C3", "01 41 00 01 00 01 00 02 06 43 D3"));
    EXPECT_THAT(result.log_lines,
                ElementsAre("ТСРВ-043 TSRV-043 (С/Н 430043)", "── Суточный (индекс 1, до 186 записей) ──",
                            "#1: 16.03.2024 00:00 | E_TC1=2000 МДж | M_TC1=1000 кг | V1=500 л | T1=65.50°C",
                            "#2: пустая запись", "Суточный: 1 записей"));
    ASSERT_EQ(result.readings.size(), 1u);
    EXPECT_EQ(result.readings[0].timestamp, DateTime::parse("2024-03-16T00:00:00Z"));
    EXPECT_EQ(result.readings[0].values.size(), 38u);
}

// The record read first names the last index, 65535: the next request asks index 0. The meter
// answers that with the same record again, so the walk does not advance and ends there, keeping
// the one record read and saying why.
TEST_F(Tsrv043, AnIndexWalkWrapsAfterTheLastIndex) {
    meter_sim::tsrv_records::Writer w(149);
    w.b = sim.archives[0].records[0];
    w.u16(4, 65535);
    sim.archives[0].records[0] = w.b;
    const auto result = archive(PollDataType::Hourly, std::nullopt, 3);
    const auto requests = request_texts(exchanges);
    // The first three exchanges are identity, serial and units. Without a start time the walk
    // begins by index 0, which is why the request after the wrap looks the same as the first.
    EXPECT_THAT(std::vector<std::string>(requests.begin() + 3, requests.end()),
                ElementsAre(fake_meter::to_hex(fake_meter::with_crc(hex("01 41 00 00 00 01 00 00 00"))),
                            fake_meter::to_hex(fake_meter::with_crc(hex("01 41 00 00 00 01 00 00 00")))));
    EXPECT_EQ(result.readings.size(), 1u);
    EXPECT_THAT(result.log_lines, Contains(StartsWith("Архив не продвигается")));
}

TEST_F(Tsrv043, RecordCountsAndTheEmptyRecord) {
    struct Case {
        PollDataType type;
        std::optional<std::uint16_t> max_records;
        std::vector<std::string> lines;
        std::size_t archive_requests;
    };
    // A limit of 0 still costs the three opening exchanges but asks for no record. The monthly
    // walk needs three archive requests for two records: the third meets the empty record, which
    // gets a line but is not counted.
    const std::vector<Case> cases{
        {PollDataType::Hourly,
         0,
         {"ТСРВ-043 TSRV-043 (С/Н 430043)", "── Часовой (индекс 0, до 0 записей) ──", "Часовой: 0 записей"},
         0},
        {PollDataType::Monthly,
         10,
         {"ТСРВ-043 TSRV-043 (С/Н 430043)", "── Месячный (индекс 2, до 10 записей) ──",
          "#1: 01.02.2024 00:00 | E_TC1=0 МДж | M_TC1=0 кг | V1=0 л | T1=65.50°C",
          "#2: 01.03.2024 00:00 | E_TC1=1000 МДж | M_TC1=500 кг | V1=250 л | T1=65.50°C", "#3: пустая запись",
          "Месячный: 2 записей"},
         3},
    };
    for (const auto& k : cases) {
        const auto result = archive(k.type, std::nullopt, k.max_records);
        EXPECT_THAT(result.log_lines, ::testing::ElementsAreArray(k.lines));
        EXPECT_EQ(exchanges.size(), 3 + k.archive_requests);
    }
    // The limit asked for, 2000, is cut to the 1440 that the driver allows for the hourly archive.
    const auto hourly = archive(PollDataType::Hourly, std::nullopt, 2000, 47);
    EXPECT_EQ(hourly.log_lines.at(1), "── Часовой (индекс 0, до 1440 записей) ──");
}

TEST_F(Tsrv043, TheYearByteKeepsTheCenturyAndClampsOutsideIt) {
    const std::vector<std::pair<std::int32_t, std::uint8_t>> cases{{1960, 70}, {1970, 70},  {1999, 99}, {2000, 0},
                                                                   {2024, 24}, {2255, 255}, {2300, 255}};
    for (const auto& [year, byte] : cases) EXPECT_EQ(year_byte(year), byte) << year;
    // A 1999 start goes out with year byte 99, which the meter reads as 1999.
    const auto result = archive(PollDataType::Hourly, at(1999, 12, 31, 23), 1);
    // The key bytes after the two zeros are hour 23 (17), day 31 (1F), month 12 (0C) and year 99
    // (63).
    EXPECT_THAT(request_texts(exchanges).at(3), ::testing::StartsWith("01 41 00 00 00 01 01 00 00 17 1F 0C 63 "));
    EXPECT_EQ(result.readings.size(), 1u);
}

// One record of each form: fields, bytes that only the long form reads, signed values.
TEST_F(Tsrv043, RecordsOfBothFormsDecodeTheirOwnFields) {
    for (const bool hourly : {true, false}) {
        SCOPED_TRACE(hourly ? "hourly" : "daily");
        // The hourly record has 149 bytes and the longer form 178. The fields up to offset 112 are
        // written alike for both; from there on the widths and places differ, which the branches
        // below set up.
        auto w = meter_sim::tsrv_records::Writer(hourly ? 149 : 178);
        w.u32(0, 1709251200).u16(4, 0).u32(6, 7200).u32(10, 1234567).u32(54, 4321);
        // Scales to expect: -1000 is -1.0 ГДж, 0xFF38 is -200 as a signed word and gives -2.0 °C,
        // 2150 gives 21.5 °C and a pressure of 6000 gives 0.6 МПа.
        w.u32(74, static_cast<std::uint32_t>(-1000)).u16(90, 0xFF38).u16(100, 2150).u16(102, 6000).u16(110, 1);
        // The bytes are 00 and C8. The long form reads both as one word, 200 minutes; the hourly
        // form has one-byte times and must give 0.
        w.u16(112, 0x00C8);
        if (hourly) {
            w.b[115] = 5;
            w.b[118] = 9;
            w.b[141] = 0x09;
        } else {
            // 300 does not fit in one byte, so it proves that the long form reads its error times
            // as words.
            w.u16(118, 300).u16(124, 9);
            w.b[170] = 0x09;
        }
        auto& archive_records = sim.archives[hourly ? 0 : 1].records;
        archive_records = {w.b};
        const auto result = archive(hourly ? PollDataType::Hourly : PollDataType::Daily, std::nullopt, 1);
        ASSERT_EQ(result.readings.size(), 1u);
        const auto& v = result.readings[0].values;
        ASSERT_EQ(v.size(), 38u);
        EXPECT_EQ(v[0], number_value("uptime", 7200, "с"));
        EXPECT_EQ(v[1], number_value("volume_1", 1234.567, "м³"));
        EXPECT_EQ(v[12], number_value("mass_6", 4.321, "т"));
        EXPECT_EQ(*find_value(v, "energy_tc1"), number_value("energy_tc1", -1.0, "ГДж"));
        EXPECT_EQ(*find_value(v, "avg_temp_1"), number_value("avg_temp_1", -2.0, "°C"));
        EXPECT_EQ(*find_value(v, "avg_temp_xv"), number_value("avg_temp_xv", 21.5, "°C"));
        EXPECT_EQ(*find_value(v, "avg_pressure_1"), number_value("avg_pressure_1", 0.6, "МПа"));
        EXPECT_EQ(*find_value(v, "avg_pressure_xv"), number_value("avg_pressure_xv", 0.0001, "МПа"));
        EXPECT_EQ(*find_value(v, "no_power_time"), number_value("no_power_time", hourly ? 0 : 200, "мин"));
        EXPECT_EQ(*find_value(v, "tc1_error_time"), number_value("tc1_error_time", hourly ? 5 : 300, "мин"));
        EXPECT_EQ(*find_value(v, "tc4_error_time"), number_value("tc4_error_time", 9, "мин"));
        EXPECT_EQ(v.back(), (RegisterValue{"system_status", 9, "", 9, "Сброс накопленных значений, Режим Сервис"}));
        // The line shows the stored МДж, kg and litres, while the values above are already in ГДж,
        // т and м³.
        EXPECT_EQ(result.log_lines.at(2),
                  "#1: 01.03.2024 00:00 | E_TC1=-1000 МДж | M_TC1=0 кг | V1=1234567 л | T1=-2.00°C");
    }
}

TEST_F(Tsrv043, StatusTextsFollowTheBitOrder) {
    // 0x09 sets bits 0 and 3; 0xC0 in the next check sets bits 6 and 7.
    EXPECT_THAT(event_texts(0x09), ElementsAre("Сброс накопленных значений", "Режим Сервис"));
    EXPECT_THAT(event_texts(0xC0), ElementsAre("Пустая запись", "Ошибка контрольной суммы записи"));
    EXPECT_THAT(event_texts(0), IsEmpty());
}

TEST_F(Tsrv043, NonArchiveDataTypesAreRefusedBeforeAnyExchange) {
    // The lambda fits walk_archive to the shared check by passing an empty output.
    expect_refused({PollDataType::Events, PollDataType::Current, PollDataType::ProtectedJournal}, "ТСРВ-043",
                   [](modbus::DeviceConnection& c, const records::Device& d, ArchiveRequest r,
                      const async::CancellationToken& t) { return walk_archive(c, d, std::move(r), t, {}); });
}

// The calendar key and the record time against Python's datetime; the record's
// numbers against struct.
TEST_F(Tsrv043, KeysTimesAndNumbersMatchIndependentDecoders) {
    const auto lines = tcp_poller::test_support::python_lines(
        "import datetime, struct\n"
        "d = datetime.datetime(2024, 3, 15, 10, 20, 30)\n"
        "print(' '.join('%02X' % x for x in (d.second, d.minute, d.hour, d.day, d.month, d.year - 2000)))\n"
        "print(datetime.datetime.fromtimestamp(1710460800, datetime.timezone.utc).strftime('%d.%m.%Y %H:%M'))\n"
        "print(repr(struct.unpack('>h', bytes([0xFF, 0x38]))[0] / 100))\n"
        "print(repr(struct.unpack('>i', bytes([0xFF, 0xFF, 0xFC, 0x18]))[0] / 1000))\n");
    ASSERT_EQ(lines.size(), 4u);
    const auto key = vzlet::calendar_key(at(2024, 3, 15, 10, 20, 30), year_byte(2024));
    EXPECT_EQ(fake_meter::to_hex(Bytes(key.bytes.begin(), key.bytes.end())), lines[0]);
    auto w = meter_sim::tsrv_records::Writer(178);
    w.u32(0, 1710460800).u16(90, 0xFF38).u32(74, 0xFFFFFC18);
    sim.archives[1].records = {w.b};
    const auto result = archive(PollDataType::Daily, std::nullopt, 1);
    // Twenty characters cover the "#1: " prefix of four and the sixteen of the date and time.
    EXPECT_EQ(result.log_lines.at(2).substr(0, 20), "#1: " + lines[1]);
    // Python's repr gives a text that reads back as the same double, so the numbers can be
    // compared exactly.
    EXPECT_EQ(find_value(result.readings.at(0).values, "avg_temp_1")->value, std::stod(lines[2]));
    EXPECT_EQ(find_value(result.readings.at(0).values, "energy_tc1")->value, std::stod(lines[3]));
}

}  // namespace
}  // namespace zav::driver::tsrv043
