// The TSRV-03x driver against the TSRV simulator: the identification that never fails,
// the nine current blocks, a silent meter, and the archives with their units and
// scale.
#include "tcp_poller/driver/tsrv/vzlet_tsrv03x/vzlet_tsrv03x.hpp"

#include "tcp_poller/driver/session.hpp"
#include "tcp_poller/driver/tsrv/vzlet_sim_test_support.hpp"
#include "tcp_poller/pymodbus_slave.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>

namespace zav::driver::tsrv03x {
namespace {

using namespace vzlet::testing;
using fake_meter::hex;
using meter_sim::Fault;
using records::DeviceType;
using records::PollDataType;
using records::RegisterValue;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Both record times below count from the same epoch: 1741132800 is 05.03.2025 00:00 and 1741222800
// is 06.03.2025 01:00.
constexpr std::uint32_t march_6_0330 = 1741231800;  // 06.03.2025 03:30

class Tsrv03x : public SimulatedTsrv {
protected:
    Tsrv03x() : SimulatedTsrv(DeviceType::VzletTsrv03x) { meter_sim::preset_tsrv03x(sim, march_6_0330, 48); }

    // Connects anew on each call, so a test can change registers or faults between polls. The
    // argument is the response timeout; the silent-meter test passes 150 to keep its waits short.
    driver::DriverPollResult current(std::uint64_t response_ms = tcp_poller::test_support::answered_response_ms) {
        auto c = connect(response_ms);
        return run_on(c, read_current(c, device));
    }
    // Leaves the end of the period open, so only `from`, `max_records` and the stored records
    // bound the walk.
    driver::DriverPollResult archive(PollDataType type, std::optional<NaiveDateTime> from,
                                     std::optional<std::uint16_t> max_records) {
        auto c = connect();
        return run_on(c, walk_archive(c, device, ArchiveRequest{type, from, std::nullopt, std::nullopt, max_records},
                                      cancel, {}));
    }
};

// An identity answer of `size` bytes: `text` from the second byte, zeros after it.
Bytes identity(std::string_view text, std::size_t size = 64) {
    // The zeros after the text end it for the driver. `text` must fit in `size` - 1 bytes, because
    // the copy does not check; "ТСРВ-034" takes 12 bytes in UTF-8, two for each Cyrillic letter.
    Bytes b(size, 0);
    b[0] = 0x22;
    std::copy(text.begin(), text.end(), b.begin() + 1);
    return b;
}

// ---- Identification and current values ----

TEST_F(Tsrv03x, APollReadsTheIdentificationAndNineBlocks) {
    const auto result = current();
    EXPECT_THAT(result.log_lines,
                ElementsAre("Модель: ТСРВ-034", "С/Н: 30034", "Единицы тепла: Мкал", "Параметров: 73"));
    // Pins the exact frames and their order, four identity reads and then nine input-register
    // blocks. The blocks yield 24 + 23 + 16 + 3 + 3 + 1 + 1 + 1 + 1 = 73 values, so a change in
    // how the blocks are split shows up here even if the values stay the same.
    EXPECT_THAT(request_texts(exchanges),
                ElementsAre("01 11 C0 2C", "01 03 80 00 00 02 ED CB", "01 03 00 06 00 01 64 0B",
                            "01 03 00 53 00 03 F5 DA", "01 04 C0 00 00 30 CC 1E", "01 04 C0 30 00 2E 4C 19",
                            "01 04 80 00 00 28 D9 D4", "01 04 80 3E 00 06 38 04", "01 04 80 44 00 06 19 DD",
                            "01 04 40 00 00 01 24 0A", "01 04 00 05 00 01 21 CB", "01 04 00 00 00 01 31 CA",
                            "01 04 00 01 00 01 60 0A"));
    const auto& values = result.readings.at(0).values;
    ASSERT_EQ(values.size(), 73u);
    EXPECT_EQ(values[0], number_value("temperature_1", 1.0, "°C"));
    EXPECT_EQ(*find_value(values, "enthalpy_3"), number_value("enthalpy_3", 24.0, "кДж/кг"));
    EXPECT_EQ(*find_value(values, "heat_fraction_w1"), number_value("heat_fraction_w1", 107.0, "Мкал"));
    EXPECT_EQ(*find_value(values, "avg_hourly_flow_3"), number_value("avg_hourly_flow_3", 123.0, "кг/мин"));
    // Block 3: 1000 · (r + 2) at register r.
    EXPECT_EQ(*find_value(values, "accumulated_heat_w1"), number_value("accumulated_heat_w1", 2000.0, "Мкал"));
    // The raw total is 14000, at register 12 of block 3 by the rule above, and is divided by 1000
    // to give 14 m³. Heat and time totals in the same block are not scaled: `ns_time_5` is
    // register 30, 1000 · 32.
    EXPECT_EQ(*find_value(values, "accumulated_volume_1"), number_value("accumulated_volume_1", 14.0, "м³"));
    EXPECT_EQ(*find_value(values, "ns_time_5"), number_value("ns_time_5", 32000.0, "с"));
    EXPECT_EQ(*find_value(values, "accumulated_heat_w6"), number_value("accumulated_heat_w6", 504.0, "Мкал"));
    EXPECT_EQ(*find_value(values, "power_off_time_1"), number_value("power_off_time_1", 506.0, "с"));
    // 0x0821 has bits 0, 5 and 11 set, and the texts are joined in rising bit order.
    EXPECT_EQ(*find_value(values, "state_word"),
              (RegisterValue{"state_word", 0x0821, "", 0x0821, "НС1, Отказ ПР1, Разрыв контура тока"}));
    // 0x81 is bits 0 and 7. The flag words also carry their raw word in the fourth field, which
    // stays empty for the mode and for `measuring`.
    EXPECT_EQ(*find_value(values, "error_flags"),
              (RegisterValue{"error_flags", 0x81, "", 0x81, "Сбой АЦП, Сбой времени"}));
    EXPECT_EQ(*find_value(values, "device_mode"), (RegisterValue{"device_mode", 0, "", std::nullopt, "Работа"}));
    EXPECT_EQ(values.back(), (RegisterValue{"measuring", 1, "", std::nullopt, "идут измерения"}));
}

// Each case damages some of the identity reads and checks that the others keep their values and
// that no current value is lost.
TEST_F(Tsrv03x, IdentificationReadsTakeTheirDefaultsOneByOne) {
    struct Case {
        const char* name;
        std::vector<std::pair<Fault, meter_sim::RequestMatch>> faults;
        std::vector<std::string> lines;  // model, serial, energy unit
    };
    auto identity_read = [](const Bytes& r) { return r[1] == 0x11; };
    // A 64-byte answer with a zero right after the first byte is a valid empty model, while 63
    // bytes are too short and give the default. With no zero at all the text runs to the end, 64 -
    // 1 = 63 letters. Two bytes cannot fill the four-byte serial, so it stays 0. Only the value 1
    // in the energy register selects Мкал; 2 gives МДж just as 0 does.
    const std::vector<Case> cases{
        {"empty_model",
         {{answer_with(0x11, identity("")), identity_read}},
         {"Модель: ", "С/Н: 30034", "Единицы тепла: Мкал"}},
        {"identity_63_bytes",
         {{answer_with(0x11, identity("ТСРВ-034", 63)), identity_read}},
         {"Модель: ТСРВ-03x", "С/Н: 30034", "Единицы тепла: Мкал"}},
        {"model_to_the_end",
         {{answer_with(0x11, Bytes(64, 0x41)), identity_read}},
         {"Модель: " + std::string(63, 'A'), "С/Н: 30034", "Единицы тепла: Мкал"}},
        {"everything_refused",
         {{Fault::exception(1), identity_read},
          {Fault::exception(2), reads(3, 0x8000)},
          {Fault::exception(2), reads(3, 0x0006)},
          {Fault::exception(2), reads(3, 0x0053)}},
         {"Модель: ТСРВ-03x", "С/Н: 0", "Единицы тепла: МДж"}},
        {"short_registers",
         {{answer_with(3, hex("00 01")), reads(3, 0x8000)}, {answer_with(3, Bytes{}), reads(3, 0x0006)}},
         {"Модель: ТСРВ-034", "С/Н: 0", "Единицы тепла: МДж"}},
        {"energy_register_2",
         {{answer_with(3, hex("00 02")), reads(3, 0x0006)}},
         {"Модель: ТСРВ-034", "С/Н: 30034", "Единицы тепла: МДж"}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Faults left over from the previous case would otherwise mix with those of this one.
        sim.clear_faults();
        for (const auto& [fault, match] : k.faults) sim.inject(fault, match);
        const auto result = current();
        // The fourth line, the value count, is checked on its own below, since it is the same in
        // every case.
        EXPECT_EQ(std::vector<std::string>(result.log_lines.begin(), result.log_lines.begin() + 3), k.lines);
        EXPECT_EQ(result.log_lines.back(), "Параметров: 73");
        // Takes the unit out of the expected log line, so that the log and the values are held to
        // the same unit. `size` counts bytes, which suits `substr` on UTF-8 text.
        const auto unit = k.lines[2].substr(std::string("Единицы тепла: ").size());
        EXPECT_EQ(find_value(result.readings.at(0).values, "accumulated_heat_w4")->unit, unit);
    }
}

TEST_F(Tsrv03x, ShortOrRefusedBlocksAreLeftOutWhole) {
    struct Case {
        const char* name;
        std::uint16_t start;
        std::optional<Bytes> answer;  // none: exception
        std::size_t values;
        const char* absent;
    };
    // The short answers miss their block by one byte: 46 registers need 92 and 40 registers need
    // 80. The expected counts are 73 less the whole block, for example 73 - 23 = 50 and 73 - 16 =
    // 57, so a partly filled block must not yield its leading values.
    const std::vector<Case> cases{
        {"fractions_91_bytes", 0xC030, Bytes(91, 0), 50, "heat_fraction_w4"},
        {"floats_refused", 0xC000, std::nullopt, 49, "temperature_1"},
        {"totals_79_bytes", 0x8000, Bytes(79, 0), 57, "accumulated_heat_w1"},
        {"state_empty", 0x4000, Bytes{}, 72, "state_word"},
        {"mode_refused", 0x0000, std::nullopt, 72, "device_mode"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        sim.clear_faults();
        // The match is on function 4, so the case at 0x8000 leaves alone the serial number, which
        // is read from the same address with function 3.
        sim.inject(k.answer ? answer_with(4, *k.answer) : Fault::exception(2), reads(4, k.start));
        const auto result = current();
        EXPECT_EQ(result.readings.at(0).values.size(), k.values);
        EXPECT_EQ(result.log_lines.back(), fmt::format("Параметров: {}", k.values));
        EXPECT_EQ(find_value(result.readings[0].values, k.absent), nullptr);
    }
}

TEST_F(Tsrv03x, FlagWordsAndModeTexts) {
    struct Case {
        std::uint16_t state, errors, mode, measuring;
        RegisterValue state_value, error_value, mode_value, measuring_value;
    };
    // Bits without a text, such as bit 15 of the state word or bits 3 to 5 of the errors, leave
    // the text empty but stay in the raw value. Of the errors, the mode and `measuring` only the
    // low byte counts: 0xFF47 reads as 0x47, 0x0101 as mode 1 and 0x0102 as 2. For `measuring`, 1
    // alone means that measurements are running.
    const std::vector<Case> cases{
        {0x8000,
         0x0038,
         7,
         0,
         {"state_word", 0x8000, "", 0x8000, std::nullopt},
         {"error_flags", 56, "", 56, std::nullopt},
         {"device_mode", 7, "", std::nullopt, "Неизвестно"},
         {"measuring", 0, "", std::nullopt, "нет измерений"}},
        {0x7FFF,
         0xFF47,
         2,
         0x0102,
         {"state_word", 0x7FFF, "", 0x7FFF,
          "НС1, НС2, НС3, НС4, НС5, Отказ ПР1, Отказ ПР2, Отказ ПР3, Превышение частоты ПР1, Превышение частоты ПР2, "
          "Превышение частоты ПР3, Разрыв контура тока, Отказ ПТ1, Отказ ПТ2, Отказ ПТ3"},
         {"error_flags", 0x47, "", 0x47, "Сбой АЦП, Сбой чтения EEPROM, Сбой записи EEPROM, Сбой параметров EEPROM"},
         {"device_mode", 2, "", std::nullopt, "Настройка"},
         {"measuring", 2, "", std::nullopt, "нет измерений"}},
        {0x0000,
         0x0100,
         0x0101,
         1,
         {"state_word", 0, "", 0, std::nullopt},
         {"error_flags", 0, "", 0, std::nullopt},
         {"device_mode", 1, "", std::nullopt, "Сервис"},
         {"measuring", 1, "", std::nullopt, "идут измерения"}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.state);
        // All four registers are written in each case, because the simulator keeps its values from
        // one poll to the next.
        sim.input[0x4000] = k.state;
        sim.input[0x0005] = k.errors;
        sim.input[0x0000] = k.mode;
        sim.input[0x0001] = k.measuring;
        const auto result = current();
        const auto& values = result.readings.at(0).values;
        EXPECT_EQ(*find_value(values, "state_word"), k.state_value);
        EXPECT_EQ(*find_value(values, "error_flags"), k.error_value);
        EXPECT_EQ(*find_value(values, "device_mode"), k.mode_value);
        EXPECT_EQ(*find_value(values, "measuring"), k.measuring_value);
    }
}

TEST_F(Tsrv03x, ASilentMeterFailsWithTheTimeOutWhileAnyAnswerGivesAReading) {
    sim.inject(Fault::silence(), {}, 100);
    auto c = connect(150);
    // With no answer to any request the poll has nothing to report, so it ends with the last
    // exchange's error, whose text carries the 150 ms given to `connect`.
    const auto error = run_error(read_current(c, device));
    EXPECT_STREQ(error.what(), "Таймаут ответа: 150ms");

    // Only the identity answers: the reading stands, with no values.
    sim.clear_faults();
    // Silences everything but function 0x11. That one answer is enough for the poll to succeed,
    // while the serial and the energy unit fall back to their defaults.
    sim.inject(
        Fault::silence(), [](const Bytes& r) { return r[1] != 0x11; }, 100);
    const auto result = current(150);
    ASSERT_EQ(result.readings.size(), 1u);
    EXPECT_THAT(result.readings[0].values, IsEmpty());
    EXPECT_THAT(result.log_lines, ElementsAre("Модель: ТСРВ-034", "С/Н: 0", "Единицы тепла: МДж", "Параметров: 0"));
}

TEST_F(Tsrv03x, TheModelTextIsDecodedAsAnIndependentDecoderDoes) {
    Bytes answer = identity("");
    // Holds two kinds of broken UTF-8: FF, which can never occur, and a lead byte D0 followed by a
    // space instead of its second byte. Each becomes one replacement character, and the space and
    // the "1" after it must survive.
    const Bytes text = hex("D0 A2 FF D0 A1 D0 20 31");
    std::copy(text.begin(), text.end(), answer.begin() + 1);
    const auto expected = tcp_poller::test_support::python_lines(
        "import sys\nsys.stdout.buffer.write(bytes.fromhex('D0A2FFD0A1D02031').decode('utf-8', 'replace').encode() + b'\\n')\n");
    // Guards the `expected[0]` below.
    ASSERT_EQ(expected.size(), 1u);
    sim.inject(answer_with(0x11, answer), [](const Bytes& r) { return r[1] == 0x11; });
    EXPECT_EQ(current().log_lines.at(0), "Модель: " + expected[0]);
}

// The identification and the current blocks read from an independent slave (pymodbus),
// with other values in the holding and input registers at the same addresses. Its
// Report Slave ID answer is the three identification texts and a run status byte.
TEST_F(Tsrv03x, PymodbusSlaveAnswersTheIdentificationAndTheBlocks) {
    // The padding brings the answer to 65 bytes; without it the answer would be under 64 and the
    // model would fall back to its default.
    const std::string pad(48, 'x');
    // Each address that exists in both tables holds different values, so a read with the wrong
    // function code gives a wrong result. The serial is 0x0001E240 = 123456, high word first,
    // while the heat total at the same input address is 5000. 0x4120 followed by a zero word is
    // the float 10.0.
    tcp_poller::test_support::PymodbusSlave slave(1, {"id:#ТСРВ-034|" + pad + "|1", "h:0x8000=1", "h:0x8001=0xE240",
                                                      "i:0x8000=0", "i:0x8001=5000", "h:0x0006=1", "i:0x0006=0",
                                                      "h:0x0054=1", "i:0x4000=0x0821", "h:0x4000=0x0001",
                                                      "i:0x0005=0x0080", "i:0xC000=0x4120"});
    auto config = tcp_poller::test_support::test_poll_config(2000, 500);
    config.read_retries = 1;
    auto c = slave.connect(io, 1, config);
    const auto result = run_on(c, read_current(c, device));
    // The first byte "#" is skipped, and the slave joins the three texts with "-". No zero ends
    // the text, so the run status byte is decoded too and, not being valid UTF-8, shows as U+FFFD.
    EXPECT_THAT(result.log_lines, ElementsAre("Модель: ТСРВ-034-" + pad + "-1\xEF\xBF\xBD", "С/Н: 123456",
                                              "Единицы тепла: Мкал", "Параметров: 73"));
    const auto& values = result.readings.at(0).values;
    EXPECT_EQ(values[0], number_value("temperature_1", 10.0, "°C"));
    EXPECT_EQ(*find_value(values, "accumulated_heat_w1"), number_value("accumulated_heat_w1", 5000.0, "Мкал"));
    EXPECT_EQ(*find_value(values, "state_word"),
              (RegisterValue{"state_word", 0x0821, "", 0x0821, "НС1, Отказ ПР1, Разрыв контура тока"}));
    EXPECT_EQ(*find_value(values, "error_flags"), (RegisterValue{"error_flags", 0x80, "", 0x80, "Сбой времени"}));
}

// ---- Archives ----

TEST_F(Tsrv03x, ADailyRecordCarriesTheEnergyScaleAndTheChannelUnits) {
    for (const bool mcal : {true, false}) {
        SCOPED_TRACE(mcal ? "Мкал" : "МДж");
        // The same record is read under both units, so only the register that selects the unit can
        // account for the difference.
        sim.holding[0x0006] = mcal ? 1 : 0;
        auto w = meter_sim::tsrv_records::Writer(60);
        // Energy is at byte 4, mass or volume at 16 and 20 in thousandths (1500 is 1.5),
        // temperature at 28 in signed hundredths: 0xFF9C is -100, that is -1.00 °C. From byte 44
        // on, a daily record keeps eight 16-bit times, five for `ns_time` and three for
        // `power_off`, up to its end at byte 60.
        w.u32(0, 1741132800).u32(4, 1000).u32(16, 1500).u32(20, 2500).u16(28, 0xFF9C).u16(34, 0x0821);
        w.u32(36, 3600).u32(40, 60).u16(44, 1).u16(52, 5).u16(54, 7).u16(58, 9);
        sim.archives[1].records = {w.b};
        const auto result = archive(PollDataType::Daily, at(2025, 3, 5), 1);
        // 67 C7 94 00 is 1741132800, the requested 05.03.2025 00:00 as a big-endian number of
        // seconds.
        EXPECT_THAT(request_texts(exchanges).back(), ::testing::StartsWith("01 41 00 01 00 01 01 67 C7 94 00"));
        ASSERT_EQ(result.readings.size(), 1u);
        const auto& v = result.readings[0].values;
        ASSERT_EQ(v.size(), 20u);
        // Archive energy is stored in МДж and converted for Мкал: 1000 МДж is 238.8459 Мкал. The
        // current totals differ, being taken as stored with the unit only as a label.
        EXPECT_EQ(v[0], number_value("heat_w4", mcal ? 1 * 238.8459 : 1000.0, mcal ? "Мкал" : "МДж"));
        EXPECT_EQ(v[3], number_value("mass_vol_1", 1.5, "т"));
        // The second channel measures volume and the others mass, as the channel registers from
        // 0x0053 say.
        EXPECT_EQ(v[4], number_value("mass_vol_2", 2.5, "м³"));
        EXPECT_EQ(v[5], number_value("mass_vol_3", 0.0, "т"));
        EXPECT_EQ(v[6], number_value("avg_temp_1", -1.0, "°C"));
        EXPECT_EQ(v[9], (RegisterValue{"state_word", 0x0821, "", 0x0821, "НС1, Отказ ПР1, Разрыв контура тока"}));
        EXPECT_EQ(v[10], number_value("work_time", 3600, "с"));
        EXPECT_EQ(v[12], number_value("ns_time_1", 1, "мин"));
        EXPECT_EQ(v[16], number_value("ns_time_5", 5, "мин"));
        EXPECT_EQ(v[17], number_value("power_off_1", 7, "мин"));
        EXPECT_EQ(v[19], number_value("power_off_3", 9, "мин"));
        EXPECT_EQ(result.log_lines.at(2),
                  mcal ? "#1: 05.03.2025 00:00 | W4=238.846 | W5=0.000 | W6=0.000 Мкал | T1=-1.00°C"
                       : "#1: 05.03.2025 00:00 | W4=1000.000 | W5=0.000 | W6=0.000 МДж | T1=-1.00°C");
    }
}

TEST_F(Tsrv03x, AnHourlyRecordReadsItsTimesAsBytes) {
    auto w = meter_sim::tsrv_records::Writer(53);
    // Each 16-bit write lays down two one-byte times, high byte first, so bytes 44 to 51 hold 1 to
    // 8. The first five are `ns_time` and the last three `power_off`, hence `i + 6` below.
    w.u32(0, 1741222800).u16(44, 0x0102).u16(46, 0x0304).u16(48, 0x0506).u16(50, 0x0708);
    sim.archives[0].records = {w.b};
    const auto result = archive(PollDataType::Hourly, std::nullopt, 1);
    ASSERT_EQ(result.readings.size(), 1u);
    const auto& v = result.readings[0].values;
    ASSERT_EQ(v.size(), 20u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(v[12 + i], number_value(fmt::format("ns_time_{}", i + 1), i + 1, "мин"));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(v[17 + i], number_value(fmt::format("power_off_{}", i + 1), i + 6, "мин"));
}

TEST_F(Tsrv03x, CountsAndTheEmptyRecordEndTheWalk) {
    struct Case {
        PollDataType type;
        std::optional<std::uint16_t> max_records;
        const char* header;
    };
    // Without a limit the hourly walk is bounded by 1080 records, and a request for 5000 is cut to
    // the same figure; a smaller limit is used as it is.
    for (const auto& k :
         std::vector<Case>{{PollDataType::Hourly, std::nullopt, "── Часовой (индекс 0, до 1080 записей) ──"},
                           {PollDataType::Hourly, 5000, "── Часовой (индекс 0, до 1080 записей) ──"},
                           {PollDataType::Daily, 10, "── Суточный (индекс 1, до 10 записей) ──"}}) {
        EXPECT_EQ(archive(k.type, std::nullopt, k.max_records).log_lines.at(1), k.header);
    }
    // A record filled with 0xFF marks an unused place. It ends the walk without an error, and the
    // two records before it are kept.
    sim.archives[1].records[2] = Bytes(60, 0xFF);
    const auto result = archive(PollDataType::Daily, std::nullopt, std::nullopt);
    EXPECT_EQ(result.readings.size(), 2u);
    EXPECT_THAT(std::vector<std::string>(result.log_lines.end() - 2, result.log_lines.end()),
                ElementsAre("#3: пустая запись", "Суточный: 2 записей"));
}

TEST_F(Tsrv03x, AFailedOrShortRecordFailsTheRead) {
    // One byte is cut from a 60-byte record. Unlike a short block of current values, which is left
    // out, this must fail the whole walk.
    Bytes short_record = sim.archives[1].records[1];
    short_record.pop_back();
    sim.inject(answer_with(0x41, short_record), archive_request(1));
    auto c = connect();
    const auto error = run_error(
        walk_archive(c, device,
                     ArchiveRequest{PollDataType::Daily, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                     cancel, {}));
    EXPECT_STREQ(error.what(), "Длина ответа: ожидалось 60, получено 59");
}

TEST_F(Tsrv03x, NonArchiveDataTypesAreRefusedBeforeAnyExchange) {
    // The lambda fits `walk_archive` to the four arguments the helper passes, with nothing
    // supplied for the last one.
    expect_refused({PollDataType::Integral, PollDataType::Current, PollDataType::EmergencyDaily}, "ТСРВ-03x",
                   [](modbus::DeviceConnection& c, const records::Device& d, ArchiveRequest r,
                      const async::CancellationToken& t) { return walk_archive(c, d, std::move(r), t, {}); });
}

}  // namespace
}  // namespace zav::driver::tsrv03x
