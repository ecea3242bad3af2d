// The TSRV-024 driver against the TSRV simulator: units, the twenty current blocks, the
// four archives of a data type with their skips, record lines and cancellation.
#include "tcp_poller/driver/tsrv/vzlet_tsrv024/vzlet_tsrv024.hpp"

#include "async/channel.hpp"
#include "log/log_capture.hpp"
#include "tcp_poller/driver/session.hpp"
#include "tcp_poller/driver/tsrv/vzlet_sim_test_support.hpp"
#include "tcp_poller/pymodbus_slave.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <bit>

namespace zav::driver::tsrv024 {
namespace {

using namespace vzlet::testing;
using meter_sim::Fault;
using records::DeviceType;
using records::PollDataType;
using records::Reading;
using records::RegisterValue;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// The log target the driver writes under. LogCapture filters by it, so the WARN and DEBUG
// expectations below see this driver's lines and have to change with the target's name.
constexpr auto target = "zav_server::tcp_poller::driver::vzlet_tsrv024";
// The simulated meter's clock, half past an hour on purpose. The newest complete hour is 05:00,
// which is why hand-built records below are stamped march_1_0530 - 1800.
constexpr std::uint32_t march_1_0530 = 1709271000;  // 01.03.2024 05:30

// Runs the driver's free functions against a simulator preset as this model. GoogleTest builds a
// new fixture for each test, so a test may erase archives, overwrite records or inject faults
// without affecting the others. Inside one test the faults stay the test's own business, hence the
// clear_faults calls in the loops.
class Tsrv024 : public SimulatedTsrv {
protected:
    // The preset gives every archive six records. The hourly ones run from 00:00 to 05:00 on 1
    // March, so a read from midnight yields six readings and a read from 03:00 yields three.
    Tsrv024() : SimulatedTsrv(DeviceType::VzletTsrv024) { meter_sim::preset_tsrv024(sim, march_1_0530, 6); }

    // Polls over a new connection and leaves the requests of that poll in exchanges, which the
    // tests count. The connection is a local, so it has to outlive the coroutine, and run_on
    // finishes before it goes out of scope.
    driver::DriverPollResult current() {
        auto c = connect();
        return run_on(c, poll_current(c, device));
    }
    // Walks the archives with no hand-over target, so lines and readings gather in the returned
    // result. The parameter order differs from ArchiveRequest, where the upper bound comes before
    // the start index and max_records. The start index stays unset here: these walks begin either
    // by time or at the default record.
    driver::DriverPollResult archive(PollDataType type, std::optional<NaiveDateTime> from,
                                     std::optional<std::uint16_t> max_records,
                                     std::optional<NaiveDateTime> to = std::nullopt) {
        auto c = connect();
        return run_on(c,
                      walk_archive(c, device, ArchiveRequest{type, from, to, std::nullopt, max_records}, cancel, {}));
    }
};

// Keeps the order of the values, so comparing two results also compares the order in which the
// blocks were decoded.
std::vector<std::string> names(const std::vector<RegisterValue>& values) {
    std::vector<std::string> out;
    for (const auto& v : values) out.push_back(v.name);
    return out;
}

// ---- Units and current values ----

TEST_F(Tsrv024, APollReadsIdentityUnitsAndTwentyBlocksIntoOneReading) {
    const auto result = current();
    // The blocks are merged into one reading. 116 values come from 20 blocks, and the 23 exchanges
    // are identity, serial and units, one request each, plus one request for each block.
    ASSERT_EQ(result.readings.size(), 1u);
    const auto& values = result.readings[0].values;
    EXPECT_THAT(result.log_lines, ElementsAre("Модель: ТСРВ-024", "С/Н: 240024",
                                              "Единицы: тепло=ГДж, мощность=МВт, расход=л/мин, объём=л, давление=бар",
                                              "Параметров: 116"));
    EXPECT_EQ(values.size(), 116u);
    EXPECT_EQ(exchanges.size(), 23u);
    EXPECT_EQ(result.readings[0].data_type, PollDataType::Current);
    // The rule gives the block and the place of a value: 302.0 is the second float of block 4
    // (301, 302, ...), and 509.0 is the ninth float of block 6. A shift of one register or one
    // block therefore shows up as a different number.
    EXPECT_EQ(result.readings[0].timestamp, driver_now());
    // The preset's blocks hold 1, 2, ... from the first float of block n at 1 + 100 (n − 1).
    EXPECT_EQ(*find_value(values, "pressure_2"),
              (RegisterValue{"pressure_2", 302.0, "бар", std::nullopt, std::nullopt}));
    EXPECT_EQ(*find_value(values, "ts1_mass_pipe2"),
              (RegisterValue{"ts1_mass_pipe2", 509.0, "т", std::nullopt, std::nullopt}));
    EXPECT_EQ(find_value(values, "ts2_volume_pipe4")->unit, "л");
    EXPECT_EQ(find_value(values, "ts3_heat_pipe1")->unit, "ГДж");
    EXPECT_EQ(find_value(values, "energy_rate_gvs_ts2")->unit, "МВт");
    EXPECT_EQ(find_value(values, "hourly_mass_ts3")->value, 1103.0);
    EXPECT_EQ(*find_value(values, "ns_volume_flow_ts1_pipe1"),
              (RegisterValue{"ns_volume_flow_ts1_pipe1", 1501.0, "л/мин", std::nullopt, std::nullopt}));
    EXPECT_EQ(*find_value(values, "ts2_downtime_total"),
              (RegisterValue{"ts2_downtime_total", 1016.0, "ч", std::nullopt, std::nullopt}));
    EXPECT_EQ(*find_value(values, "enthalpy_cw_ts3"),
              (RegisterValue{"enthalpy_cw_ts3", 3004.0, "Мкал/т", std::nullopt, std::nullopt}));
    // A flag word comes out three ways: as the value, as the raw integer and as texts. 133 is
    // 0x85, bits 0, 2 and 7, which gives three texts. The unit is an empty string, not an absent
    // one.
    EXPECT_EQ(*find_value(values, "ts1_ns_current"),
              (RegisterValue{"ts1_ns_current", 133.0, "", 133, "Gm2>Кпр*Gm1, t1-t2<Δt, t3-t4<Δt"}));
    // The first and last names pin the order of the blocks in the reading, which the lookups by
    // name above can't see.
    EXPECT_EQ(names(values).front(), "resistance_r1");
    EXPECT_EQ(names(values).back(), "ns_energy_ts1_pipe1");
}

// The unit texts depend on one read of five holding registers at 0x00F2. A failed or short read
// must not fail the poll: it falls back to the default units, logs one warning, and the 116 values
// still come.
TEST_F(Tsrv024, UnitAnswersSelectTheUnitTexts) {
    struct Case {
        const char* name;
        std::optional<Bytes> answer;  // none: exception
        const char* line;
    };
    // The second case holds the codes 3, 0, 2, 7 and 2 and gives the same line as the refused
    // read, so a code without a text falls back to its quantity's default without a warning. In
    // the third case the two words received are 1 and 1; they are dropped as well, since the whole
    // answer is refused.
    const std::vector<Case> cases{
        {"all_set", fake_meter::hex("00 02 00 02 00 01 00 01 00 01"),
         "Единицы: тепло=МВт·ч, мощность=МВт, расход=л/мин, объём=л, давление=кгс/см²"},
        {"codes_out_of_range", fake_meter::hex("00 03 00 00 00 02 00 07 00 02"),
         "Единицы: тепло=Гкал, мощность=Гкал/ч, расход=м³/ч, объём=м³, давление=МПа"},
        {"two_registers", fake_meter::hex("00 01 00 01"),
         "Единицы: тепло=Гкал, мощность=Гкал/ч, расход=м³/ч, объём=м³, давление=МПа"},
        {"refused", std::nullopt, "Единицы: тепло=Гкал, мощность=Гкал/ч, расход=м³/ч, объём=м³, давление=МПа"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        sim.clear_faults();
        // Without clearing first, the previous case's fault could still answer this read. The
        // matcher picks function 3 at 0x00F2 alone, so the identity, serial and block reads get
        // the simulator's ordinary answers.
        sim.inject(k.answer ? answer_with(3, *k.answer) : Fault::exception(2), reads(3, 0x00F2));
        // The capture has to exist before the poll starts, because it is the poll that writes the
        // warning being checked.
        zav::log::testing::LogCapture log(target);
        const auto result = current();
        EXPECT_EQ(result.log_lines.at(2), k.line);
        EXPECT_EQ(result.readings.at(0).values.size(), 116u);
        // Ten bytes are the full answer of five registers. The expected length is named in the
        // warning together with the received one, 10 against 4.
        if (k.answer && k.answer->size() == 10) {
            EXPECT_THAT(log.lines("WARN"), IsEmpty());
        } else if (k.answer) {
            // Two of the five registers: refused, never read with the rest taken as 0.
            EXPECT_THAT(log.lines("WARN"), ElementsAre("ТСРВ-024: ошибка чтения единиц, дефолт: "
                                                       "Длина ответа: ожидалось 10, получено 4"));
        } else {
            EXPECT_THAT(log.lines("WARN"), ElementsAre("ТСРВ-024: ошибка чтения единиц, дефолт: "
                                                       "Modbus exception: function 0x03, code 0x02"));
            EXPECT_EQ(exchanges.size(), 22u);  // the failed unit read is not among them
        }
    }
}

// A block shorter than asked is refused as a failed one is: its values are left out, the
// other blocks' values stand.
TEST_F(Tsrv024, ShortAndFailedBlocksLeaveOnlyTheirValuesOut) {
    // Each case names a value from a neighbouring block that must survive and values of the
    // damaged block that must not. The 20 bytes of the first case would hold five 4-byte values,
    // yet iki_freq_1 is expected to be gone too: a short block is not decoded as far as it
    // reaches.
    struct Case {
        const char* name;
        std::uint16_t block;
        Bytes answer;
        std::vector<std::string> present, absent;
    };
    const std::vector<Case> cases{
        {"iki_20_bytes", 0xC02A, Bytes(20, 0), {"temp_t6"}, {"iki_freq_1", "iki_freq_5"}},
        {"counters_32_bytes", 0x8016, Bytes(32, 0), {"ts1_heat_pipe1"}, {"ts1_downtime_mode"}},
        {"empty_ns_block", 0x806A, Bytes{}, {"enthalpy_cw_ts1"}, {"ts1_ns_current"}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        sim.clear_faults();
        // The poll with an exception on the block gives the reference list, and the poll with the
        // short answer must give the same names in the same order. The faults are cleared between
        // the two so that the exception can't stand in for the short answer.
        sim.inject(Fault::exception(2), reads(4, k.block));
        const auto refused = names(current().readings.at(0).values);
        sim.clear_faults();
        sim.inject(answer_with(4, k.answer), reads(4, k.block));
        const auto result = current();
        const auto values = names(result.readings.at(0).values);
        EXPECT_EQ(values, refused);
        EXPECT_LT(values.size(), 116u);
        // The count line has to follow the values really decoded, not the nominal 116.
        EXPECT_EQ(result.log_lines.back(), fmt::format("Параметров: {}", values.size()));
        for (const auto& n : k.present) EXPECT_THAT(values, Contains(n));
        for (const auto& n : k.absent) EXPECT_THAT(values, Not(Contains(n)));
    }
    sim.clear_faults();
    // Losing this block costs exactly 12 values, 116 - 104. They belong to the second heat system,
    // while the third system's heat, read elsewhere, stays.
    sim.inject(Fault::exception(2), reads(4, 0xC324));
    const auto values = names(current().readings.at(0).values);
    EXPECT_EQ(values.size(), 104u);
    EXPECT_THAT(values, Contains("ts3_heat_pipe1"));
    EXPECT_THAT(values, Not(Contains("ts2_heat_pipe1")));
}

TEST_F(Tsrv024, SerialAndNsWordsAsTheMeterGivesThem) {
    // The serial is one 32-bit number with the high word first: 0x0001E240 is 123456.
    sim.inject(answer_with(4, fake_meter::hex("00 01 E2 40")), reads(4, 0x8002));
    // Three 32-bit counters, one for each heat system: 0x00010002, 0 and 0x00000800. The first has
    // a set bit in its high word, to tell the value from the raw value.
    sim.inject(answer_with(4, fake_meter::hex("00 01 00 02 00 00 00 00 00 00 08 00")), reads(4, 0x806A));
    auto result = current();
    EXPECT_EQ(result.log_lines.at(1), "С/Н: 123456");
    const auto& values = result.readings.at(0).values;
    // The value is the low word, the raw value the whole counter; bit 1 has no text.
    EXPECT_EQ(*find_value(values, "ts1_ns_current"), (RegisterValue{"ts1_ns_current", 2.0, "", 65538, std::nullopt}));
    // A zero word still gives a value and a raw value, but its text is absent rather than an empty
    // string.
    EXPECT_EQ(*find_value(values, "ts2_ns_current"), (RegisterValue{"ts2_ns_current", 0.0, "", 0, std::nullopt}));
    EXPECT_EQ(*find_value(values, "ts3_ns_current"), (RegisterValue{"ts3_ns_current", 2048.0, "", 2048, "Gm4<Gm4.нп"}));

    // An empty serial answer is refused, and a failed serial read fails the poll.
    sim.inject(answer_with(4, Bytes{}), reads(4, 0x8002));
    // Unlike a short block or short units, a short serial ends the poll with an error that names
    // both lengths. The connection is opened here because run_error needs the coroutine itself,
    // not the finished result that current() returns.
    auto c = connect();
    EXPECT_STREQ(run_error(poll_current(c, device)).what(), "Длина ответа: ожидалось 4, получено 0");
}

TEST_F(Tsrv024, AMeterWhoseBlocksAllFailStillGivesAnEmptyReading) {
    // The matcher takes the function 4 requests except the serial at 0x8002, so the blocks fail
    // while the poll can still get past its serial. Identity uses function 0x11 and units use
    // function 3, so those two and the serial are the three exchanges left; refused requests are
    // not counted among them.
    sim.inject(
        Fault::exception(2), [](const Bytes& r) { return r[1] == 4 && !(r[2] == 0x80 && r[3] == 0x02); }, 20);
    const auto result = current();
    // The reading must be present even without values: an identified meter counts as polled.
    // Callers therefore can't take an empty value list to mean there was no reading.
    ASSERT_EQ(result.readings.size(), 1u);
    EXPECT_THAT(result.readings[0].values, IsEmpty());
    EXPECT_EQ(result.log_lines.back(), "Параметров: 0");
    EXPECT_EQ(exchanges.size(), 3u);
}

TEST_F(Tsrv024, AFailedIdentityOrSerialFailsThePoll) {
    // Identity and serial are the two reads a poll can't do without. The loop breaks one at a
    // time, with the other still answered.
    for (const auto& match : {meter_sim::RequestMatch([](const Bytes& r) { return r[1] == 0x11; }), reads(4, 0x8002)}) {
        sim.clear_faults();
        sim.inject(Fault::exception(4), match);
        auto c = connect();
        const auto error = run_error(poll_current(c, device));
        // The check stops at the prefix because the function code that follows differs: 0x11 for
        // the identity and 0x04 for the serial.
        EXPECT_THAT(std::string(error.what()), ::testing::StartsWith("Modbus exception: function 0x"));
    }
}

// The identification and the current blocks read from an independent slave (pymodbus).
TEST_F(Tsrv024, PymodbusSlaveAnswersTheIdentificationAndTheBlocks) {
    // The same addresses hold different numbers as input (i) and holding (h) registers, so reading
    // the wrong kind is noticed. The serial must come from the input pair 0x8002 and 0x8003, not
    // from the holding 9, and the heat unit from the holding 2 at 0xF2, not from the input 1.
    tcp_poller::test_support::PymodbusSlave slave(1,
                                                  {"id:ТСРВ|024|1", "i:0x8002=1", "i:0x8003=0xE240", "h:0x8002=9",
                                                   "h:0xF2=2", "h:0xF3=1", "h:0xF6=1", "i:0xF2=1", "i:0xC012=0x4120",
                                                   "i:0xC4FA=0xC000", "i:0x806A=1", "i:0x806B=0x0085", "i:0x8065=7"});
    auto config = tcp_poller::test_support::test_poll_config(2000, 500);
    config.read_retries = 1;
    auto c = slave.connect(io, 1, config);
    const auto result = run(poll_current(c, device));
    // The model ends in U+FFFD, the replacement for a byte that is not valid UTF-8, so an odd
    // identity answer doesn't fail the poll. The 1 at 0xF6 turns up as the flow unit л/мин while
    // volume and pressure keep their defaults: the registers are not in the order of the printed
    // line.
    EXPECT_THAT(result.log_lines,
                ElementsAre("Модель: ТСРВ-024-1\xEF\xBF\xBD", "С/Н: 123456",
                            "Единицы: тепло=МВт·ч, мощность=ГДж/ч, расход=л/мин, объём=м³, давление=МПа",
                            "Параметров: 116"));
    const auto& values = result.readings.at(0).values;
    // Floats arrive with the high word first: 0x4120 followed by an unset word is 0x41200000, or
    // 10.0, and 0xC000 in the same place is -2.0.
    EXPECT_EQ(values[0], (RegisterValue{"resistance_r1", 10.0, "Ом", std::nullopt, std::nullopt}));
    EXPECT_EQ(*find_value(values, "cold_water_temp_ts3"),
              (RegisterValue{"cold_water_temp_ts3", -2.0, "°C", std::nullopt, std::nullopt}));
    // The raw counter is 0x00010085, or 65669, while the value is its low word, 0x0085 or 133. The
    // texts follow the low word.
    EXPECT_EQ(*find_value(values, "ts1_ns_current"),
              (RegisterValue{"ts1_ns_current", 133.0, "", 65669, "Gm2>Кпр*Gm1, t1-t2<Δt, t3-t4<Δt"}));
    // The register holds a plain 7 in a low word and the value is 7.0, so this quantity is decoded
    // as an integer. Read as a float, the same bits would be almost zero.
    EXPECT_EQ(find_value(values, "enthalpy_cw_ts1")->value, 7.0);
}

// ---- Archives ----

// The four archives are walked side by side, each with its own requests: the first by time, then
// the following indices. Each answer's line comes as it is read, each archive's count as its walk
// ends.
TEST_F(Tsrv024, AnHourlyReadByTimeWalksTheFourArchivesSideBySide) {
    // Two records from each of four archives make eight archive requests after the three opening
    // ones. The order of the requests matters as much as their number: one record from each
    // archive in turn, then the next.
    const auto result = archive(PollDataType::Hourly, at(2024, 3, 1), 2);
    const auto requests = request_texts(exchanges);
    ASSERT_EQ(requests.size(), 3u + 8u);
    // In an archive request the third and fourth bytes are the archive number (0, 3, 6 and 9 for
    // hourly) and the seventh tells how the record is chosen. With 1 a Unix time follows,
    // 0x65E11A80 being midnight of 1 March; with 0 a record index follows. The last two bytes are
    // the checksum.
    EXPECT_THAT(requests,
                ElementsAre("01 11 C0 2C", "01 04 80 02 00 02 F9 CB", "01 03 00 F2 00 05 24 3A",
                            "01 41 00 00 00 01 01 65 E1 1A 80 29 22", "01 41 00 03 00 01 01 65 E1 1A 80 69 37",
                            "01 41 00 06 00 01 01 65 E1 1A 80 A9 08", "01 41 00 09 00 01 01 65 E1 1A 80 E9 48",
                            "01 41 00 00 00 01 00 00 01 02 A0", "01 41 00 03 00 01 00 00 01 02 93",
                            "01 41 00 06 00 01 00 00 01 02 C6", "01 41 00 09 00 01 00 00 01 02 39"));
    // The preset's numbers grow with the record: counting records from 0, heat is n + 0.25, mass
    // 10n + 2.5 and volume 20n + 5. Record 1 therefore shows 1.2500, 12.5000 and 25.0000, and a
    // record taken twice or skipped would be seen.
    const auto ts = [](const char* n, const char* time, const char* q, const char* m, const char* v) {
        return fmt::format("#{}: 01.03.2024 {} | Q={} ГДж | M={} т | V={} л", n, time, q, m, v);
    };
    EXPECT_THAT(
        result.log_lines,
        ElementsAre("ТСРВ-024 ТСРВ-024 (С/Н 240024)", "── Часовой ТС1 (индекс 0, до 2 записей) ──",
                    ts("1", "00:00", "0.2500", "2.5000", "5.0000"), "── Часовой ТС2 (индекс 3, до 2 записей) ──",
                    ts("1", "00:00", "0.2500", "2.5000", "5.0000"), "── Часовой ТС3 (индекс 6, до 2 записей) ──",
                    ts("1", "00:00", "0.2500", "2.5000", "5.0000"), "── Часовой суммарный (индекс 9, до 2 записей) ──",
                    "#1: 01.03.2024 00:00 | M1=0.2500 | V1=0.5000 | T1=65.50°C | P1=0.600",
                    ts("2", "01:00", "1.2500", "12.5000", "25.0000"), ts("2", "01:00", "1.2500", "12.5000", "25.0000"),
                    ts("2", "01:00", "1.2500", "12.5000", "25.0000"),
                    "#2: 01.03.2024 01:00 | M1=1.2500 | V1=2.5000 | T1=65.50°C | P1=0.600", "Часовой ТС1: 2 записей",
                    "Часовой ТС2: 2 записей", "Часовой ТС3: 2 записей", "Часовой суммарный: 2 записей"));
    // The four archives' records of one time are one reading (readings are kept one per
    // device, time and data type): 3 × 21 heat-system values, then 32 summary values.
    ASSERT_EQ(result.readings.size(), 2u);
    const auto& first = result.readings[0];
    // The meter's time is taken as it stands: 00:00 in the log line is 00:00Z in the reading, with
    // no zone shift.
    EXPECT_EQ(first.timestamp, DateTime::parse("2024-03-01T00:00:00Z"));
    EXPECT_EQ(result.readings[1].timestamp, DateTime::parse("2024-03-01T01:00:00Z"));
    EXPECT_EQ(first.data_type, PollDataType::Hourly);
    const auto& values = first.values;
    // The offsets follow from the sizes: the first system holds values 0 to 20, the second 21 to
    // 41, the third 42 to 62, and the summary starts at 63. Adding a value to a heat-system record
    // moves everything behind it.
    ASSERT_EQ(values.size(), 95u);
    EXPECT_EQ(values[0], (RegisterValue{"ts1_q_ot", 0.25, "ГДж", std::nullopt, std::nullopt}));
    EXPECT_EQ(values[21], (RegisterValue{"ts2_q_ot", 0.25, "ГДж", std::nullopt, std::nullopt}));
    EXPECT_EQ(values[21 + 5], (RegisterValue{"ts2_v_ot", 5.0, "л", std::nullopt, std::nullopt}));
    EXPECT_EQ(values[41].name, "ts2_ns_flags");
    EXPECT_EQ(values[42].name, "ts3_q_ot");
    EXPECT_EQ(values[63 + 5], (RegisterValue{"summary_pressure_1", 0.6, "бар", std::nullopt, std::nullopt}));
    EXPECT_EQ(*find_value(values, "outside_temp"),
              (RegisterValue{"outside_temp", -2.0, "°C", std::nullopt, std::nullopt}));
    EXPECT_EQ(values.back().name, "makeup_heat");
}

// The header tells how many records a walk may ask for: the archive's capacity, lowered by
// max_records but not raised by it. Asking for 500 monthly records gives 192, while asking for 10
// daily ones gives 10.
TEST_F(Tsrv024, RecordCountsFollowTheCapacityAndMaxRecords) {
    struct Case {
        PollDataType type;
        std::optional<std::uint16_t> max_records;
        const char* header;
    };
    const std::vector<Case> cases{
        {PollDataType::Hourly, std::nullopt, "── Часовой ТС1 (индекс 0, до 4320 записей) ──"},
        {PollDataType::Monthly, 500, "── Месячный ТС1 (индекс 2, до 192 записей) ──"},
        {PollDataType::Daily, 10, "── Суточный ТС1 (индекс 1, до 10 записей) ──"},
    };
    for (const auto& k : cases) {
        // The archives end early at their empty records; the header names the count.
        const auto result = archive(k.type, std::nullopt, k.max_records);
        EXPECT_EQ(result.log_lines.at(1), k.header);
    }
}

TEST_F(Tsrv024, ARefusedArchiveIsSkippedOnlyForTheSecondAndThirdSystem) {
    {
        // An erased archive is answered with exception 2. The two heat systems that may be absent
        // share one rule, and ТС2 stands for both here.
        sim.archives.erase(3);
        zav::log::testing::LogCapture log(target);
        const auto result = archive(PollDataType::Hourly, at(2024, 3, 1), 1);
        EXPECT_THAT(result.log_lines, Contains("Часовой ТС2: пропущен (Modbus exception: function 0x41, code 0x02)"));
        EXPECT_THAT(result.log_lines, Contains("Часовой ТС3: 1 записей"));
        // A skipped archive gets its own closing line in place of a count, so it can't be mistaken
        // for an archive that was read and found empty.
        EXPECT_THAT(result.log_lines, Not(Contains("Часовой ТС2: 0 записей")));
        ASSERT_EQ(result.readings.size(), 1u);
        // The reading is still handed over without ТС2: two heat systems of 21 values and the 32
        // summary values make 74, not 95. A skipped archive must not hold back the hours of the
        // rest.
        EXPECT_EQ(result.readings[0].values.size(), 21u + 21u + 32u);
        EXPECT_THAT(log.lines("DEBUG"),
                    Contains("ТСРВ-024: Часовой ТС2 пропущен: Modbus exception: function 0x41, code 0x02"));
    }
    // The first system and the summary archive are required, so a refusal by either ends the whole
    // walk with the meter's own error.
    for (const std::uint16_t archive_number : {0, 9}) {
        SCOPED_TRACE(archive_number);
        // Each round needs an untouched simulator, since the fixture's own has already lost
        // archive 3 and would lose more with each pass. The server is kept in a local so that it
        // lives until the walk has ended.
        meter_sim::TsrvSimulator fresh;
        meter_sim::preset_tsrv024(fresh, march_1_0530, 6);
        fresh.archives.erase(archive_number);
        const auto fresh_server = meter_sim::serve(fresh);
        auto c = tcp_poller::test_support::connect(io, fresh_server->port(),
                                                   tcp_poller::test_support::answered_poll_config());
        const auto error = run_error(
            walk_archive(c, device, ArchiveRequest{PollDataType::Hourly, at(2024, 3, 1), std::nullopt, std::nullopt, 1},
                         cancel, {}));
        EXPECT_STREQ(error.what(), "Modbus exception: function 0x41, code 0x02");
    }
}

// The empty record ends the ТС1 archive's walk only: the later hours are the other archives'.
TEST_F(Tsrv024, ALongFirstRecordIsNotedAndAnEmptyRecordEndsTheWalk) {
    // Eight bytes more than the expected 172. The record is decoded from its usual offsets and the
    // extra length is only noted in the log.
    sim.archives[0].records[0].resize(180);
    // A record filled with 0xFF is what the walk takes for an empty slot. It is put third, so that
    // ТС1 ends while the other archives still have hours to give.
    sim.archives[0].records[2] = Bytes(172, 0xFF);
    const auto result = archive(PollDataType::Hourly, at(2024, 3, 1), 4);
    ASSERT_GE(result.log_lines.size(), 16u);
    EXPECT_THAT(std::vector<std::string>(result.log_lines.begin() + 1, result.log_lines.begin() + 4),
                ElementsAre("── Часовой ТС1 (индекс 0, до 4 записей) ──",
                            "Внимание: реальный размер записи 180 байт (ожидалось 172)",
                            "#1: 01.03.2024 00:00 | Q=0.2500 ГДж | M=2.5000 т | V=5.0000 л"));
    // The third hour: the ТС1 archive's empty record and its count, then the ТС2 archive's record.
    EXPECT_THAT(std::vector<std::string>(result.log_lines.begin() + 14, result.log_lines.begin() + 17),
                ElementsAre("#3: пустая запись", "Часовой ТС1: 2 записей",
                            "#3: 01.03.2024 02:00 | Q=2.2500 ГДж | M=22.5000 т | V=45.0000 л"));
    std::vector<std::size_t> sizes;
    for (const auto& r : result.readings) sizes.push_back(r.values.size());
    // Four hours were asked for. The last two lack the 21 values of ТС1, 95 - 21 = 74: an archive
    // that has ended no longer holds back the hours of those still walking.
    EXPECT_THAT(sizes, ElementsAre(95u, 95u, 74u, 74u));
}

TEST_F(Tsrv024, TheUpperBoundEndsTheWalkAfterARecordTimedExactlyAtIt) {
    // No record limit is given, so the bound alone stops the walk after 00:00, 01:00 and 02:00,
    // although the archive goes on to 05:00. The bound is inclusive.
    const auto result = archive(PollDataType::Hourly, at(2024, 3, 1), std::nullopt, at(2024, 3, 1, 2));
    EXPECT_EQ(result.readings.size(), 3u);
    EXPECT_EQ(result.readings.back().values.size(), 95u);
    EXPECT_THAT(result.log_lines, Contains("Часовой суммарный: 3 записей"));
    EXPECT_EQ(result.readings.back().timestamp, DateTime::parse("2024-03-01T02:00:00Z"));
}

// A stop ends every archive's walk at its next request; an hour is handed over only when every
// archive walking has read it. The stop coming while the meter answers the first ТС2 request
// leaves no hour read whole and the ТС3 and summary archives unasked; coming while it answers the
// second summary request, after every archive has read the second hour, leaves two.
TEST_F(Tsrv024, ACancelledWalkEndsEveryArchiveAndHandsOverOnlyHoursReadWhole) {
    // One case stops in the middle of an hour and the other at the end of one. The closing lines
    // are compared from the back of the log, so they also show which archives got far enough to
    // have a count.
    struct Case {
        std::uint8_t archive;
        std::size_t request;  // of that archive, from 1
        std::size_t readings;
        std::vector<std::string> closing;
    };
    const std::vector<Case> cases{
        {3, 1, 0, {"Часовой ТС1: 1 записей", "Часовой ТС2: 1 записей", "Опрос прерван"}},
        {9,
         2,
         2,
         {"Часовой ТС1: 2 записей", "Часовой ТС2: 2 записей", "Часовой ТС3: 2 записей", "Часовой суммарный: 2 записей",
          "Опрос прерван"}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.archive);
        // A token that has been cancelled stays so; without a new one the second case would stop
        // before its first archive request.
        cancel = async::CancellationToken{};
        sim.clear_faults();
        std::size_t asked = 0;
        // The matcher is used as a hook, not as a filter: it sees each request the simulator
        // receives, counts those for the chosen archive and cancels on the wanted one. It returns
        // false, so the fault is never applied and the meter still answers the request during
        // which the stop came.
        sim.inject(Fault::late(std::chrono::milliseconds(0)), [&](const Bytes& r) {
            if (r[1] == 0x41 && r[3] == k.archive && ++asked == k.request) cancel.cancel();
            return false;
        });
        const auto result = archive(PollDataType::Hourly, at(2024, 3, 1), 3);
        ASSERT_GE(result.log_lines.size(), k.closing.size());
        EXPECT_EQ(std::vector<std::string>(result.log_lines.end() - static_cast<std::ptrdiff_t>(k.closing.size()),
                                           result.log_lines.end()),
                  k.closing);
        ASSERT_EQ(result.readings.size(), k.readings);
        for (const auto& r : result.readings) EXPECT_EQ(r.values.size(), 95u);
        const auto archive_requests =
            std::count_if(exchanges.begin(), exchanges.end(), [](const auto& e) { return e.request[1] == 0x41; });
        // In the first case the requests are the first ones of ТС1 and ТС2. In the second they are
        // two for each of four archives, since the request being answered at the stop is completed
        // and counted.
        EXPECT_EQ(static_cast<std::size_t>(archive_requests), k.archive == 3 ? 2u : 8u);
    }
}

// A walk cut by its meter (gone at the summary archive's fourth record) has handed over the three
// hours it read whole and no part of the fourth; the walk asked again from the first hour missing
// hands the rest: every hour arrives once, whole, in order, whether the regular or the
// interactive poll reads.
TEST_F(Tsrv024, ACutWalkHasHandedTheHoursItReadWholeAndItsRetryHandsTheRest) {
    // Connections without the pause between requests: the walks ask some eighty records.
    const auto unpaced = [this] {
        auto c = connect();
        tcp_poller::test_support::without_pacing(c);
        return c;
    };
    // An uninterrupted walk through the plain function gives the reference. The two halves of the
    // cut walk, put together, must equal its six readings exactly.
    auto reference = unpaced();
    const ArchiveRequest hours{PollDataType::Hourly, at(2024, 3, 1), std::nullopt, std::nullopt, std::nullopt};
    const auto whole = run(walk_archive(reference, device, hours, cancel, {}));
    ASSERT_EQ(whole.readings.size(), 6u);
    const VzletTsrv024Driver driver;
    for (const bool regular : {true, false}) {
        SCOPED_TRACE(regular);
        // The receiver is emptied only after both walks have ended, so the channel must have room
        // for every line and reading of the two. A much smaller capacity could leave a walk
        // waiting for a reader that isn't there.
        auto [items_tx, items_rx] = async::make_channel<HandOverItem>(256);
        ArchiveHandOver out(std::move(items_tx));
        // The lambda is a coroutine that reaches device, out and regular through its captures, so
        // the lambda object has to live until run or run_error returns. The session and the
        // request are locals of the coroutine and stay alive across the awaits.
        const auto range = [&](modbus::DeviceConnection& c, NaiveDateTime from) -> boost::asio::awaitable<void> {
            auto session = driver.open_session(c, device);
            const ArchiveRequest request{PollDataType::Hourly, from, std::nullopt, std::nullopt, std::nullopt};
            if (regular) {
                auto task = session->read_archive_handing_records(request, cancel, out);
                co_await std::move(task);
            } else {
                auto task = session->read_archive_range(request, cancel, true, out);
                co_await std::move(task);
            }
        };
        sim.clear_faults();
        // The match needs archive 9, choice by index (byte 6 is 0) and index 3, the record of
        // 03:00. The retry asks for that same record by time, with byte 6 set to 1, so the fault
        // doesn't hit it.
        sim.inject(Fault::close(), [](const Bytes& r) { return r[1] == 0x41 && r[3] == 9 && r[6] == 0 && r[8] == 3; });
        auto cut = unpaced();
        run_error(range(cut, at(2024, 3, 1)));
        // ТС1 to ТС3 have already given their 03:00 records when the connection closes, yet those
        // don't count: the hour lacks its summary part and is held back.
        EXPECT_EQ(out.readings_handed(), 3u);
        auto again = unpaced();
        run(range(again, at(2024, 3, 1, 3)));
        // The same hand-over object serves both walks, so its count runs on: three hours before
        // the cut and 03:00, 04:00 and 05:00 after it.
        EXPECT_EQ(out.readings_handed(), 6u);

        std::vector<Reading> received;
        while (auto item = items_rx.try_recv()) {
            // The channel carries other items besides readings; those are taken out and passed
            // over.
            if (auto* reading = std::get_if<Reading>(&*item)) received.push_back(std::move(*reading));
        }
        // Equality covers order, times and values, so an hour delivered twice or in part would
        // fail here even though the count above was right.
        EXPECT_EQ(received, whole.readings);
    }
}

TEST_F(Tsrv024, NonArchiveDataTypesAreRefusedBeforeAnyExchange) {
    // The refusal has to come before the identity is read, since a wrong data type is known
    // without the meter. The lambda only fits walk_archive, with its hand-over argument left
    // empty, to the signature the shared check expects.
    expect_refused({PollDataType::Current, PollDataType::Integral, PollDataType::Events}, "ТСРВ-024",
                   [](modbus::DeviceConnection& c, const records::Device& d, ArchiveRequest r,
                      const async::CancellationToken& t) { return walk_archive(c, d, std::move(r), t, {}); });
}

// The three flag words of the heat-system records, as the reading's texts show them.
TEST_F(Tsrv024, RecordFlagWordsBecomeTheirTexts) {
    // Only the time and the three flag words are set. 0x01000001 has bits 0 and 24, 0x00000201
    // bits 0 and 9, and 0x0085 bits 0, 2 and 7; each set bit adds one text, lowest bit first.
    auto w = meter_sim::tsrv_records::Writer(172);
    w.u32(0, march_1_0530 - 1800).u32(12, 0x01000001).u32(20, 0x00000201).u16(24, 0x0085);
    // Replacing the records of archive 3 alone puts the flags on ТС2. The stamp is 05:00, the same
    // as the preset's last hour, so the four archives still meet in one reading.
    sim.archives[3].records = {w.b};
    const auto result = archive(PollDataType::Hourly, at(2024, 3, 1, 5), 1);
    ASSERT_EQ(result.readings.size(), 1u);
    const auto& values = result.readings[0].values;
    EXPECT_EQ(*find_value(values, "ts2_status"),
              (RegisterValue{"ts2_status", 0x01000001, "", 0x01000001, "Останов счёта СО, Работа от батареи"}));
    EXPECT_EQ(*find_value(values, "ts2_sensor_fails"),
              (RegisterValue{"ts2_sensor_fails", 0x201, "", 0x201, "Отказ питания, Канал 2: Отказ ПТ"}));
    EXPECT_EQ(*find_value(values, "ts2_ns_flags"),
              (RegisterValue{"ts2_ns_flags", 0x85, "", 0x85, "Gm2>Кпр*Gm1, t1-t2<Δt, t3-t4<Δt"}));
    // The other systems' records of that hour carry no flags.
    EXPECT_EQ(*find_value(values, "ts1_status"), (RegisterValue{"ts1_status", 0, "", 0, std::nullopt}));
}

// A walk by time from the middle of the archive goes on with the records after the one found.
TEST_F(Tsrv024, AWalkByTimeContinuesAfterTheRecordFound) {
    const auto result = archive(PollDataType::Hourly, at(2024, 3, 1, 3), std::nullopt);
    ASSERT_EQ(result.readings.size(), 3u);
    EXPECT_EQ(result.readings[0].timestamp, DateTime::parse("2024-03-01T03:00:00Z"));
    EXPECT_EQ(result.readings[2].timestamp, DateTime::parse("2024-03-01T05:00:00Z"));
    // The number counts the records of this walk, not the index in the archive: three were found
    // from 03:00 on and the fourth request met an empty slot.
    EXPECT_THAT(result.log_lines, Contains("#4: пустая запись"));
}

// The summary record's numbers against Python's struct: accumulators, unsigned
// hundredths, the signed outside temperature.
TEST_F(Tsrv024, SummaryRecordNumbersMatchAnIndependentDecoder) {
    // An accumulator is a signed 32-bit whole part followed by a float fraction. 0xFFFFFFFF with
    // 0.5 is -1 + 0.5 = -0.5; taken as unsigned it would be over four billion.
    auto w = meter_sim::tsrv_records::Writer(188);
    w.u32(0, march_1_0530 - 1800).u32(4, 0xFFFFFFFF).f32(8, 0.5f).u32(36, 1234567).f32(40, 0.25f);
    // The same word 0xFF38 is put in two places that differ in sign: at 100 it is 65336
    // hundredths, or 653.36, and at 144 it is -200 hundredths, or -2.0.
    w.u16(100, 0xFF38).u16(116, 2150).u16(144, 0xFF38);
    sim.archives[9].records = {w.b};
    const auto result = archive(PollDataType::Hourly, at(2024, 3, 1, 5), 1);
    const auto& values = result.readings.back().values;
    // The record goes to Python as hex text, with its spaces removed there. Each number is printed
    // with repr, which std::stod reads back to the same double, so the comparisons below can be
    // exact. Dividing by 100 and multiplying by 0.01 can round differently, so the script keeps
    // the two forms apart.
    std::string script = "import struct\nb = bytes.fromhex('" + fake_meter::to_hex(w.b) +
                         "'.replace(' ', ''))\n"
                         "acc = lambda at: struct.unpack('>i', b[at:at+4])[0] + struct.unpack('>f', b[at+4:at+8])[0]\n"
                         "print(repr(acc(4)))\nprint(repr(acc(36)))\n"
                         "print(repr(struct.unpack('>H', b[100:102])[0] / 100))\n"
                         "print(repr(struct.unpack('>H', b[116:118])[0] / 1000))\n"
                         "print(repr(struct.unpack('>h', b[144:146])[0] * 0.01))\n";
    const auto expected = tcp_poller::test_support::python_lines(script);
    ASSERT_EQ(expected.size(), 5u);
    EXPECT_EQ(find_value(values, "summary_mass_1")->value, std::stod(expected[0]));
    EXPECT_EQ(find_value(values, "summary_volume_1")->value, std::stod(expected[1]));
    EXPECT_EQ(find_value(values, "summary_avg_temp_1")->value, std::stod(expected[2]));
    // The literals here and at the end tie the result to known numbers, so the test doesn't rest
    // on the script alone.
    EXPECT_EQ(find_value(values, "summary_avg_temp_1")->value, 653.36);
    EXPECT_EQ(find_value(values, "summary_pressure_1")->value, std::stod(expected[3]));
    EXPECT_EQ(find_value(values, "outside_temp")->value, std::stod(expected[4]));
    EXPECT_EQ(find_value(values, "summary_mass_1")->value, -0.5);
}

}  // namespace
}  // namespace zav::driver::tsrv024
