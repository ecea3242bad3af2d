// The KM-5 and KM-5M driver against the stateful meter simulator, one conversation per row:
// the frames, the identification and the current values.
#include "tcp_poller/driver/km5/km5.hpp"

#include "km5/km5_sim.hpp"
#include "tcp_poller/driver/km5/km5_test_support.hpp"
#include "tcp_poller/driver/support.hpp"
#include "tcp_poller/modbus/error.hpp"
#include "tcp_poller/test_support.hpp"

#include <gtest/gtest.h>

namespace zav::driver {
namespace {

using namespace km5::testing;
using fake_meter::hex;
using meter_sim::Km5Simulator;
using tcp_poller::test_support::run;
using tcp_poller::test_support::run_error;

// The serial number's digits are taken in pairs, last pair first, one byte a pair: 12345678 gives
// 78 56 34 12. Other characters are skipped and short numbers are padded with leading zeros, so "№
// 5-0042" becomes 00050042 and then 42 00 05 00. Of a longer number the last eight digits count:
// 998877665544 gives 44 55 66 77. A serial without digits yields zeros even though the Modbus
// address is 1; a missing serial falls back to that address.
TEST(Km5Address, DigitsOfTheSerialNumberOrTheModbusAddress) {
    struct Case {
        std::optional<std::string> serial;
        std::uint8_t modbus_address;
        const char* prefix;
    };
    const Case cases[] = {
        {"12345678", 1, "78 56 34 12"},   {"№ 5-0042", 1, "42 00 05 00"},
        {"12", 1, "12 00 00 00"},         {"998877665544", 1, "44 55 66 77"},
        {"без номера", 1, "00 00 00 00"}, {std::nullopt, 5, "05 00 00 00"},
        {"", 7, "07 00 00 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serial.value_or("(none)"));
        const auto a = km5_address(km5_device(c.serial, c.modbus_address));
        EXPECT_EQ(fake_meter::Bytes(a.begin(), a.end()), hex(c.prefix));
    }
    // A request is always 16 bytes: four of address, the command (95 is 0x5F), nine of data padded
    // with zeros, then the XOR and the sum modulo 256 of the 14 before them. Here the XOR is 0x57,
    // and the sum 0x173 keeps its low byte 0x73.
    EXPECT_EQ(km5_request(kAddress, 95, {}), hex("78 56 34 12 5F 00 00 00 00 00 00 00 00 00 57 73"));
    // Data beyond nine bytes is not sent.
    const std::vector<std::uint8_t> long_data(12, 0x11);
    EXPECT_EQ(km5_request(kAddress, 1, long_data).size(), 16u);
}

// Each row prepares a fault in the simulator, sends command 0 and compares the full error text. A
// wrong sum and a wrong XOR give the same message, so each checksum must be verified by itself.
// Only the listed device codes count as refusals: 0xF2 in the same place is an ordinary answer.
TEST(Km5Command, ChecksumsAndDeviceCodes) {
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas in the table cannot capture anything; whatever
        // a row needs must come through the simulator argument.
        void (*set)(Km5Simulator&);
        const char* error;  // empty: accepted
    };
    const Case cases[] = {
        {"wrong sum", [](Km5Simulator& s) { s.bad_sum.insert(0); }, "IO: КМ-5: ошибка контрольной суммы (cmd 0)"},
        {"wrong xor", [](Km5Simulator& s) { s.bad_xor.insert(0); }, "IO: КМ-5: ошибка контрольной суммы (cmd 0)"},
        {"0xEF", [](Km5Simulator& s) { s.refusals[0] = 0xEF; },
         "IO: КМ-5: ошибка 0xEF — ошибочный параметр команды (cmd 0)"},
        {"0xF0", [](Km5Simulator& s) { s.refusals[0] = 0xF0; }, "IO: КМ-5: ошибка 0xF0 — ошибочная команда (cmd 0)"},
        {"0xF1", [](Km5Simulator& s) { s.refusals[0] = 0xF1; }, "IO: КМ-5: ошибка 0xF1 — ресурс занят (cmd 0)"},
        {"0xFE", [](Km5Simulator& s) { s.refusals[0] = 0xFE; }, "IO: КМ-5: ошибка 0xFE — сбой обмена (cmd 0)"},
        {"0xF2 is no error", [](Km5Simulator& s) { s.refusals[0] = 0xF2; }, ""},
        {"short answer, then close", [](Km5Simulator& s) { s.inject(meter_sim::Fault::cut_close(10)); },
         "Длина ответа: ожидалось 16, получено 10"},
        {"silence", [](Km5Simulator& s) { s.ignored.insert(0); }, "Таймаут ответа: 400ms"},
        {"split and late bytes",
         [](Km5Simulator& s) {
             // The 60 ms pauses stay well under the 400 ms timeout named by the silence row, so
             // the reader has to go on collecting until 16 bytes are there instead of judging the
             // first piece.
             s.inject(meter_sim::Fault::split({3, 5, 8}, std::chrono::milliseconds(60)));
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new meter for each row, so that a fault or a refusal set for one row cannot reach the
        // next.
        Meter m(true);
        // The fault has to be in place before start() serves the simulator and before the first
        // request goes out.
        c.set(m.sim);
        m.start();
        // The coroutine does not begin until it is driven, so creating it here sends nothing;
        // exactly one of the two branches below runs it.
        auto op = km5_command(*m.connection, kAddress, 0, {}, "КМ-5: запрос версии (КМ-5М)", 16);
        if (*c.error) {
            EXPECT_STREQ(run_error(m.io, std::move(op)).what(), c.error);
        } else {
            const auto answer = run(m.io, std::move(op));
            // The answer keeps the whole frame of 16 bytes, address and checksums included, and
            // the label passed in comes back as the description of the exchange.
            EXPECT_EQ(answer.data.size(), 16u);
            EXPECT_EQ(answer.record.description, "КМ-5: запрос версии (КМ-5М)");
        }
    }
}

// Identification begins with the KM-5M probe, command 0 with a 16-byte answer. If that is
// convincing, one exchange is enough; otherwise the driver goes on with KM-5 requests, three
// answered exchanges in all. The rows cover both generations, answers that only resemble a KM-5M,
// a missing version and a failure that ends the identification.
TEST(Km5Identification, GenerationsAndFailures) {
    struct Case {
        const char* name;
        // Chooses the simulated generation and is also the expected return value of
        // km5_read_version.
        bool km5m;
        void (*set)(Km5Simulator&);
        // Names in the order they are appended. An empty list marks a row that must fail, and
        // `line` then holds the error text.
        std::vector<std::string> values;
        std::string line;  // or the error
        // Exchanges the meter answered, also those the driver then refuses (a KM-5's
        // answer to the KM-5M probe, an unknown command's answer).
        std::size_t exchanges;
    };
    // Without command 9 a KM-5 is still identified: the version is left out of both the values and
    // the line, yet the count stays 3 because the refused answer is an exchange too. A silent
    // command 0, by contrast, ends the identification with its timeout.
    const Case cases[] = {
        {"KM-5M, blank before 2.10",
         true,
         [](Km5Simulator&) {},
         {"serial", "version", "model"},
         "КМ-5М: версия 2.10, модель КМ-5М (К), сер.№ 12345678",
         1},
        {"KM-5M, model byte 0xC2",
         true,
         [](Km5Simulator& s) { s.model_byte = 0xC2; },
         {"serial", "version", "model"},
         "КМ-5М: версия 2.10, модель КМ-5М (В), сер.№ 12345678",
         1},
        {"16-byte answer V2-10: no KM-5M",
         false,
         [](Km5Simulator& s) {
             // The probe gets a frame of the right length whose text is V2-10. Length alone must
             // not make the meter a KM-5M; the text has to look like a version as well.
             s.inject(meter_sim::Fault::replace(s.frame(0, {'V', '2', '-', '1', '0'}, 16)));
         },
         {"serial", "version", "model"},
         "КМ-5: версия 2.10, модель тип 3, сер.№ 12345678",
         3},
        {"16-byte answer ...: no KM-5M",
         false,
         [](Km5Simulator& s) {
             // This replacement holds no digits, yet the expected line still says 2.10, so the
             // version shown for a KM-5 comes from a later answer and not from the refused probe.
             s.inject(meter_sim::Fault::replace(s.frame(0, {'.', '.', '.'}, 16)));
         },
         {"serial", "version", "model"},
         "КМ-5: версия 2.10, модель тип 3, сер.№ 12345678",
         3},
        {"KM-5 with software version",
         false,
         [](Km5Simulator& s) {
             // The trailing blank is padding: the line must show 3.01 without it.
             s.version = {'3', '.', '0', '1', ' '};
         },
         {"serial", "version", "model"},
         "КМ-5: версия 3.01, модель тип 3, сер.№ 12345678",
         3},
        {"KM-5 without command 9",
         false,
         [](Km5Simulator& s) { s.knows_command_9 = false; },
         {"serial", "model"},
         "КМ-5: модель тип 3, сер.№ 12345678",
         3},
        {"network number request fails",
         false,
         [](Km5Simulator& s) { s.ignored.insert(0); },
         {},
         "Таймаут ответа: 400ms",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Meter m(c.km5m);
        c.set(m.sim);
        m.start();
        // Both lists are filled by the coroutine while it runs, so they are declared before it and
        // outlive it.
        std::vector<records::RegisterValue> values;
        std::vector<std::string> lines;
        auto op = km5_read_version(*m.connection, kAddress, values, lines);
        // A failing row is done once its error matches; its exchange count is not compared.
        if (c.values.empty()) {
            EXPECT_STREQ(run_error(m.io, std::move(op)).what(), c.line.c_str());
            continue;
        }
        const bool km5m = run(m.io, std::move(op));
        EXPECT_EQ(km5m, c.km5m);
        EXPECT_EQ(names(values), c.values);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], c.line);
        EXPECT_EQ(tcp_poller::test_support::answered_exchanges(*m.connection).size(), c.exchanges);
    }
}

// A KM-5M is read one parameter a request, and a parameter that fails costs only its own value.
// The test spoils two of the 21 in different ways, a wrong echo and a timeout, and expects the
// other 19 in a reading without error status.
TEST(Km5mCurrent, ParametersTotalsAndRejectedAnswers) {
    // The reading is stamped with the driver's clock, fixed here so that the timestamp can be
    // compared exactly.
    FixedDriverNow now(*DateTime::from_civil(2025, 1, 2, 3, 4, 5));
    Meter m(true);
    // Each value names its parameter: 114 in the log line is parameter 14 (P1) and 119 is
    // parameter 19 (G3m). The second number of a pair is added to the first, so 1000 and 0.25 make
    // Q 1000.25.
    for (std::size_t i = 0; i < 21; ++i) m.sim.parameters[i] = {100.0f + static_cast<float>(i), 0.0f};
    m.sim.parameters[0] = {1000.0f, 0.25f};
    m.sim.parameters[1] = {1234567.0f, 0.89f};
    m.sim.parameter_echo[3] = 4;  // M3 answered as parameter 4
    m.sim.parameters[15] = {2.5f, 0.0f};
    // Byte 4 of a request is the command, right after the address, and byte 7, the third data
    // byte, is the parameter number. The silence therefore hits only parameter 20, t4.
    m.sim.inject(meter_sim::Fault::silence(), [](const fake_meter::Bytes& r) { return r[4] == 16 && r[7] == 20; });
    m.start();
    const auto result = m.current();
    ASSERT_EQ(result.readings.size(), 1u);
    const auto& r = result.readings[0];
    EXPECT_EQ(r.timestamp, *DateTime::from_civil(2025, 1, 2, 3, 4, 5));
    EXPECT_EQ(r.status, records::ReadingStatus());
    EXPECT_EQ(find(r.values, "Q")->value, 1000.25);
    // Both parts widened before the addition.
    EXPECT_EQ(find(r.values, "M1")->value, static_cast<double>(1234567.0f) + static_cast<double>(0.89f));
    // Floats near 1.2 million are 0.125 apart, so a sum made in single precision would be
    // 1234567.875. The tolerance also tells the expected value from 1234567.89, since 0.89f is
    // slightly below 0.89.
    EXPECT_NEAR(find(r.values, "M1")->value, 1234567.8899999857, 1e-9);
    // A value whose answer names another parameter is dropped, not stored under either name.
    EXPECT_EQ(find(r.values, "M3"), nullptr);
    EXPECT_EQ(find(r.values, "t4"), nullptr);  // its request timed out
    EXPECT_EQ(find(r.values, "P2")->unit, "атм");
    // Three identification values and the 21 parameters less M3 and t4.
    EXPECT_EQ(r.values.size(), 3u + 19u);
    // The probe, then 21 parameter requests of which one timed out.
    EXPECT_EQ(tcp_poller::test_support::answered_exchanges(*m.connection).size(), 1u + 20u);
    // Entry 0 is the probe and parameter 0 is entry 1, so parameter 3 is entry 4. The exchange is
    // kept although its value was refused.
    EXPECT_EQ(tcp_poller::test_support::answered_exchanges(*m.connection)[4].description, "КМ-5М: M3 контур 0");
    ASSERT_EQ(result.log_lines.size(), 2u);
    EXPECT_EQ(result.log_lines[0], "КМ-5М: версия 2.10, модель КМ-5М (К), сер.№ 12345678");
    EXPECT_EQ(result.log_lines[1],
              "  Мгновенные (КМ-5М cmd 16): P1=114.0000 атм, P2=2.5000 атм, P3=116.0000 атм, "
              "G1m=117.0000 т/ч, G2m=118.0000 т/ч, G3m=119.0000 т/ч");
}

// A KM-5 poll adds the instant values, the totals and the status fields to the identification, and
// each part may fail without ending the poll. The rows check the exact order of the names, the
// fallback from command 123 to 44, the status made from the error byte and the handling of the
// meter's clock.
TEST(Km5Current, ValueOrderFallbackStatusAndClock) {
    struct Case {
        const char* name;
        void (*set)(Km5Simulator&);
        std::vector<std::string> names;
        records::ReadingStatus status;
        std::vector<std::string> lines;  // after the identification line
    };
    // Three identification values, 16 instant ones, seven totals and three status fields, in the
    // order in which they are appended.
    const std::vector<std::string> after_123{"serial",
                                             "version",
                                             "model",
                                             "G1",
                                             "G2",
                                             "G3",
                                             "t1",
                                             "t2",
                                             "tx",
                                             "ta",
                                             "P1",
                                             "P2",
                                             "P3",
                                             "W",
                                             "t2_pps",
                                             "tx_pps",
                                             "t_inner",
                                             "W2",
                                             "t_gvs",
                                             "M1",
                                             "M2",
                                             "V",
                                             "V1",
                                             "V2",
                                             "Q",
                                             "Tp",
                                             "hvs_mode",
                                             "empty_pipe_flags",
                                             "hw_error_flags"};
    // After the fallback Q, M1 and Tp occur twice, once from command 44 and once from command 95.
    // Both entries are kept, and a lookup by name finds the earlier one.
    const Case cases[] = {
        {"command 123",
         [](Km5Simulator&) {},
         after_123,
         {},
         {"  Мгновенные (cmd 123): G1=0.0000 т/ч, G2=1.0000 т/ч, G3=2.0000 т/ч, t1=3.0000 °C, t2=4.0000 °C, tx=5.0000 °C",
          "  Дата/время прибора: 15.06.2024 12:30:45",
          "  Интеграторы (cmd 95): M1=1000.0000 т, M2=1001.0000 т, V=1002.0000 м³, V1=1003.0000 м³",
          "  Состояние: ГВС=ЗИМА, труба=0x00, ошибки=0x00"}},
        {"command 44 after a refused 123",
         [](Km5Simulator& s) { s.knows_command_123 = false; },
         {"serial",
          "version",
          "model",
          "G1",
          "G1_mass",
          "P1",
          "P2",
          "t1",
          "t2",
          "Q",
          "M1",
          "Tp",
          "M1",
          "M2",
          "V",
          "V1",
          "V2",
          "Q",
          "Tp",
          "hvs_mode",
          "empty_pipe_flags",
          "hw_error_flags"},
         {},
         {"  Мгновенные (cmd 44): P2=4.0000 атм, t1=5.0000 °C, t2=6.0000 °C, Q=7.0000 Гкал, M1=8.0000 т, Tp=9.0000 ч",
          "  Дата/время прибора: 15.06.2024 12:30:45",
          "  Интеграторы (cmd 95): M1=1000.0000 т, M2=1001.0000 т, V=1002.0000 м³, V1=1003.0000 м³",
          "  Состояние: ГВС=ЗИМА, труба=0x00, ошибки=0x00"}},
        {"status 0x05, mode 9, 31.02.2024",
         [](Km5Simulator& s) {
             // The bytes are the mode, the pipe flags and the hardware errors. 0x05 has two bits
             // set and gives two texts in the reading's status, while a mode outside the known
             // ones is reported as неизвестно.
             s.status = {9, 0x81, 0x05};
             // 31 February cannot be a date, so the clock line is missing from the log, but the
             // values are kept.
             s.clock = {31, 2, 24, 10, 0, 0};
         },
         after_123,
         records::ReadingStatus::device_error("ток G1 < нормы, напряжение G1 > нормы"),
         {"  Мгновенные (cmd 123): G1=0.0000 т/ч, G2=1.0000 т/ч, G3=2.0000 т/ч, t1=3.0000 °C, t2=4.0000 °C, tx=5.0000 °C",
          "  Интеграторы (cmd 95): M1=1000.0000 т, M2=1001.0000 т, V=1002.0000 м³, V1=1003.0000 м³",
          "  Состояние: ГВС=неизвестно, труба=0x81, ошибки=0x05"}},
        {"status 0xC0: norm, but not zero",
         [](Km5Simulator& s) {
             // Neither set bit has a text of its own, so the description is норма; the status is
             // still a device error because the byte is not zero.
             s.status = {0, 0, 0xC0};
         },
         after_123,
         records::ReadingStatus::device_error("норма"),
         {"  Мгновенные (cmd 123): G1=0.0000 т/ч, G2=1.0000 т/ч, G3=2.0000 т/ч, t1=3.0000 °C, t2=4.0000 °C, tx=5.0000 °C",
          "  Дата/время прибора: 15.06.2024 12:30:45",
          "  Интеграторы (cmd 95): M1=1000.0000 т, M2=1001.0000 т, V=1002.0000 м³, V1=1003.0000 м³",
          "  Состояние: ГВС=ЗИМА, труба=0x00, ошибки=0xC0"}},
        {"every data request fails",
         [](Km5Simulator& s) {
             s.knows_command_123 = false;
             // With 123 unknown and the checksums of 44, 95 and 8 wrong, the poll still returns
             // one reading, holding the identification values and no error status.
             for (std::uint8_t c : {44, 95, 8}) s.bad_sum.insert(c);
         },
         {"serial", "version", "model"},
         {},
         {"  Мгновенные (cmd 44): serial=12345678, version=2.10, model=КМ-5 (тип 3)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Meter m(false);
        // Instant values run from 0 to 15 and totals from 1000, so a number in the log line shows
        // which request and position it came from.
        for (std::size_t i = 0; i < 16; ++i) m.sim.instant[i] = static_cast<float>(i);
        for (std::size_t i = 0; i < 7; ++i) m.sim.totals[i] = 1000.0f + static_cast<float>(i);
        m.sim.clock = {15, 6, 24, 12, 30, 45};
        // Data for command 44. Group 5 supplies G1, G1_mass, P1, P2, t1 and t2 as 1 to 6, then
        // groups 1, 2 and 4 supply Q=7, M1=8 and Tp=9.
        m.sim.groups[5] = {1, 2, 3, 4, 5, 6};
        m.sim.groups[1] = {7};
        m.sim.groups[2] = {8};
        m.sim.groups[4] = {9};
        // Applied after the common values, so that a row can replace the clock or the status.
        c.set(m.sim);
        m.start();
        const auto result = m.current();
        ASSERT_EQ(result.readings.size(), 1u);
        const auto& r = result.readings[0];
        EXPECT_EQ(names(r.values), c.names);
        EXPECT_EQ(r.status, c.status);
        ASSERT_FALSE(result.log_lines.empty());
        // The first line is the identification, tested above; the assertion before this keeps
        // begin() + 1 valid.
        EXPECT_EQ(std::vector<std::string>(result.log_lines.begin() + 1, result.log_lines.end()), c.lines);
        // The same name has another unit by source: command 44 gives G1 in м³/ч, command 123 in
        // т/ч.
        if (const auto* g1 = find(r.values, "G1"); g1 && std::string(c.name).starts_with("command 44")) {
            EXPECT_EQ(g1->unit, "м³/ч");
        }
        if (const auto* mode = find(r.values, "hvs_mode"); mode && mode->raw_value == 9u) {
            EXPECT_EQ(mode->text_value, "неизвестно");
            EXPECT_EQ(mode->value, 9.0);
            EXPECT_EQ(find(r.values, "empty_pipe_flags")->text_value, "пустая труба (текущее), реверс G2");
        }
        if (const auto* hw = find(r.values, "hw_error_flags"); hw && hw->raw_value == 0xC0u) {
            EXPECT_EQ(hw->value, 192.0);
        }
    }
}

}  // namespace
}  // namespace zav::driver
