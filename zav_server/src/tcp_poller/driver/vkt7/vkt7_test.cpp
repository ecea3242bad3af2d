// The VKT-7 driver: frames, answer checks and element decoding, the current-values
// dialogue and the archive walk, against the VKT-7 simulator.
#include "tcp_poller/driver/vkt7/vkt7.hpp"

#include "async/cancellation.hpp"
#include "tcp_poller/driver/support.hpp"
#include "tcp_poller/modbus/error.hpp"
#include "tcp_poller/test_support.hpp"
#include "vkt7/vkt7_sim.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <utility>

namespace zav::driver {
namespace {

using namespace std::chrono_literals;
using fake_meter::Bytes;
using fake_meter::hex;
using fake_meter::with_crc;
using meter_sim::Fault;
using meter_sim::Vkt7Simulator;
using modbus::ModbusError;
using records::DeviceType;
using records::PollDataType;
using tcp_poller::test_support::LogCapture;
using tcp_poller::test_support::run;
using tcp_poller::test_support::run_error;
using tcp_poller::test_support::test_device;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Checks the driver at two levels: pure functions that build frames and decode bytes, and whole
// polls run against a simulated meter. The first fixture loads the simulator with current values,
// service information and an archive interval; the second adds archive records and fixes the
// driver's clock. Tests change the simulator's data or inject faults into chosen requests, run a
// poll, then compare readings, log lines and the exact frames the simulator received. Requests are
// told apart by the low byte of the register at index 3 or by the frame's size.
constexpr const char* log_target = "zav_server::tcp_poller::driver::vkt7";
// A NaN element yields no value in a block, so the tests use it to make a parameter missing.
const float nan_value = std::numeric_limits<float>::quiet_NaN();

// A write is address, 0x10, register, two zero bytes, a length byte, the data and the CRC. The
// opening write has length 00 and no data; the type write has length 01 and one byte.
TEST(Vkt7Protocol, Frames) {
    EXPECT_EQ(vkt7_write_frame(1, vkt7_open_register, {}), hex("01 10 3F FF 00 00 00 2D 41"));
    EXPECT_EQ(vkt7_write_frame(1, vkt7_type_register, hex("04")), hex("01 10 3F FD 00 00 01 04 F8 8E"));
    EXPECT_EQ(vkt7_read_frame(1, vkt7_data_register), hex("01 03 3F FE 00 00 28 2E"));
    EXPECT_EQ(vkt7_read_frame(1, vkt7_service_register), hex("01 03 3F F9 00 00 99 EF"));
    EXPECT_EQ(with_crc(hex("01 90 00")), hex("01 90 00 4C 00"));
    // 7 bytes of header, 4 of date and 2 of CRC make 13, the size by which the archive fixture
    // picks out date writes.
    EXPECT_EQ(vkt7_write_frame(7, vkt7_date_register, hex("0A 03 18 0E")).size(), 13u);
    EXPECT_EQ(vkt7_value_type_description(4), "ВКТ-7: тип=мгновенные (0x04)");
    EXPECT_EQ(vkt7_value_type_description(9), "ВКТ-7: тип=неизвестный (0x09)");
}

TEST(Vkt7Protocol, ElementsQualitiesAndValues) {
    // The float is big-endian, 0x42280000 being 42.0, and the quality byte follows it.
    const auto one = vkt7_decode_value(hex("42 28 00 00 C0"), 1);
    EXPECT_FLOAT_EQ(one[0].value, 42.0f);
    EXPECT_EQ(one[0].quality, 0xC0);
    // 24 elements from 100 bytes: 20 decoded, 4 NaN of quality 0 that give no value.
    const auto elements = vkt7_decode_value(Bytes(100, 0x40), 24);
    ASSERT_EQ(elements.size(), 24u);
    EXPECT_TRUE(std::isnan(elements[20].value));
    EXPECT_EQ(elements[23].quality, 0);
    // The four NaN elements drop out, so a block can hold fewer values than it has parameters.
    EXPECT_EQ(vkt7_block_values(vkt7_current_params, elements).size(), 20u);

    // No text stands for good quality, which needs no remark on the value.
    struct Quality {
        std::uint8_t quality;
        std::optional<std::string_view> text;
    };
    // The top two bits decide, so the cases sit at the edges of the bands: 0x40 to 0x7F is
    // uncertain, 0xC0 and above is good, and both 0x00 to 0x3F and 0x80 to 0xBF are bad.
    const Quality qualities[] = {{0x40, "неопределённо"}, {0x7F, "неопределённо"}, {0x3F, "недостоверно"},
                                 {0x80, "недостоверно"},  {0xBF, "недостоверно"},  {0xC0, std::nullopt},
                                 {0xFF, std::nullopt},    {0x00, "недостоверно"}};
    // The cast makes a failure print a number; a uint8_t would be streamed as a character.
    for (const auto& q : qualities) EXPECT_EQ(vkt7_quality_text(q.quality), q.text) << int(q.quality);

    // Doubtful quality does not remove the value: it is kept, with the quality byte as the raw
    // value and a text that explains it.
    const auto uncertain = vkt7_element_value(vkt7_current_params, 0, {71.25f, 0x40});
    ASSERT_TRUE(uncertain);
    EXPECT_EQ(uncertain->name, "temp_supply_ta1");
    EXPECT_EQ(uncertain->unit, "°C");
    EXPECT_EQ(uncertain->raw_value, 0x40u);
    EXPECT_EQ(uncertain->text_value, "quality=0x40 (неопределённо)");
    EXPECT_FALSE(vkt7_element_value(vkt7_current_params, 0, {71.25f, 0xC0})->text_value);
    // Index 24 is one past the last of the 24 current parameters and gives no value instead of
    // reading beyond the list.
    EXPECT_FALSE(vkt7_element_value(vkt7_current_params, 24, {1.0f, 0xC0}));
    EXPECT_FALSE(vkt7_element_value(vkt7_current_params, 0, {nan_value, 0xC0}));
    // Only NaN counts as missing; infinity is passed on as a value.
    EXPECT_TRUE(std::isinf(vkt7_element_value(vkt7_current_params, 0, {INFINITY, 0xC0})->value));

    // One element of good quality makes the block ok, even when its number is NaN, because the
    // status looks at quality alone.
    EXPECT_TRUE(vkt7_block_status(std::vector<Vkt7Element>{{1, 0x00}, {nan_value, 0xC0}}).is_ok());
    // Uncertain quality does not count as good: 0x00 together with 0x7F still gives a device
    // error.
    const auto bad = vkt7_block_status(std::vector<Vkt7Element>{{1, 0x00}, {1, 0x7F}});
    EXPECT_EQ(bad.kind(), records::ReadingStatus::DeviceError);
    EXPECT_EQ(bad.text(), "все параметры недостоверны (OPC quality bad)");
    // An empty block has no good element and so is not ok either.
    EXPECT_FALSE(vkt7_block_status({}).is_ok());
}

TEST(Vkt7Protocol, SummariesNamesAndServiceInformation) {
    const auto values =
        vkt7_block_values(vkt7_current_params, vkt7_decode_value(Vkt7Simulator::elements({71.25f, 1, 2}), 3));
    EXPECT_EQ(vkt7_values_summary(values, 8),
              "temp_supply_ta1=71.250 °C, temp_return_ta1=1.000 °C, temp_cold_ta1=2.000 °C");
    // The second argument caps how many values are listed.
    EXPECT_EQ(vkt7_values_summary(values, 1), "temp_supply_ta1=71.250 °C");
    // Without a unit the text ends right after the number, with no trailing space.
    std::vector<records::RegisterValue> unitless(1);
    unitless[0].name = "ns_flag_tb1";
    unitless[0].value = 2;
    EXPECT_EQ(vkt7_values_summary(unitless, 8), "ns_flag_tb1=2.000");

    // A fresh name that is already in the existing list gets the suffix _total; mass_1_ta2 has no
    // counterpart there and stays as it is.
    std::vector<records::RegisterValue> existing(2), fresh(3);
    existing[0].name = "volume_1_ta2";
    existing[1].name = "discrete_1";
    fresh[0].name = "volume_1_ta2";
    fresh[1].name = "mass_1_ta2";
    fresh[2].name = "volume_1_ta2";  // compared with the existing list only
    std::vector<std::string> renamed;
    for (const auto& v : dedup_parameter_names(fresh, existing)) renamed.push_back(v.name);
    EXPECT_THAT(renamed, ElementsAre("volume_1_ta2_total", "mass_1_ta2", "volume_1_ta2_total"));

    // Read in order: firmware 03, schema 0x0012 for TA1, schema 0x0000 for TA2, six bytes of
    // subscriber text, network number 05 and model 02. The two leading spaces of the text are
    // trimmed.
    const auto info = vkt7_parse_service_info(hex("03 00 12 00 00 20 20 D0 90 D0 91 05 02"));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->subscriber, "АБ");
    EXPECT_EQ(info->schema_ta1, 0x12);
    // The byte FF is not valid UTF-8 and becomes the three-byte replacement character. With the
    // zero byte and the letter A that makes 5 bytes, and the length is passed explicitly because
    // the text contains a zero.
    EXPECT_EQ(vkt7_parse_service_info(hex("03 00 12 00 00 FF 00 41 20 20 20 05 02"))->subscriber,
              std::string("\xEF\xBF\xBD\0A", 5));  // zero bytes are not white space
    // One byte short of the 13 that the structure takes.
    EXPECT_FALSE(vkt7_parse_service_info(Bytes(12, 0)));
    EXPECT_EQ(vkt7_model_name(2), "ВКТ-7-02");
    // Model numbers without a name of their own fall back to a text that carries the number, 0
    // included.
    EXPECT_EQ(vkt7_model_name(7), "ВКТ-7 (исполнение 7)");
    EXPECT_EQ(vkt7_model_name(0), "ВКТ-7 (исполнение 0)");
}

// A ВКТ-7-02 at address 1, served on loopback.
class Vkt7Meter : public tcp_poller::test_support::SimulatedMeterTest<Vkt7Simulator> {
protected:
    Vkt7Meter() : SimulatedMeterTest(DeviceType::Vkt7) {
        // Only four of the 24 elements hold a number, so a current poll yields exactly four
        // instantaneous values. Elements 11 and 22 share their names with totals, which brings
        // about the _total renaming.
        std::vector<float> instant(24, nan_value);
        instant[0] = 71.25f;
        instant[3] = 3.125f;
        instant[11] = 9.0f;  // volume_1_ta2
        instant[22] = 1.0f;  // discrete_1
        sim.instant = Vkt7Simulator::elements(instant);
        // All 23 totals are present, so each of them yields a value.
        sim.totals = Vkt7Simulator::elements(std::vector<float>(23, 1.5f));
        sim.service = hex("03 00 12 00 00 20 20 D0 90 D0 91 05 02");
        // Two dates of day, month, year and hour: 01.01.2024 00:00 and 15.03.2024 00:00.
        sim.interval = hex("01 01 18 00 0F 03 18 00");
        start();
    }

    DriverPollResult current() { return run(io, get_driver(DeviceType::Vkt7).poll_current(*connection, device)); }

    // at(0) throws when the poll gave no reading, which fails the test instead of reading past the
    // end.
    std::vector<std::string> value_names(const DriverPollResult& r) {
        std::vector<std::string> names;
        for (const auto& v : r.readings.at(0).values) names.push_back(v.name);
        return names;
    }
};

TEST_F(Vkt7Meter, AcknowledgementsAndReadAnswers) {
    // One table serves both directions, because the same connection judges the answer of a write
    // and of a read by different rules.
    struct Case {
        const char* name;
        Bytes answer;
        bool write;  // judged as the answer of a write, else of a read
        const char* error;
    };
    // In the short acknowledgement the last two of three bytes are taken as the CRC, low byte
    // first: 90 00 reads as 0x0090 and is compared with the CRC of the single byte 01. A count of
    // 8 calls for 3 + 8 + 2 = 13 bytes where the frame has 9. Exception 3 is reported as missing
    // data, exception 2 as a plain Modbus exception.
    const Case cases[] = {
        {"ack", with_crc(hex("01 90 00")), true, ""},
        {"KO 5", with_crc(hex("01 90 05")), true, "IO: ВКТ-7: ошибка записи KO=0x05 (размер массива больше максимума)"},
        {"KO 1", with_crc(hex("01 90 01")), true, "IO: ВКТ-7: ошибка записи KO=0x01 (неизвестная ошибка)"},
        {"KO 7", with_crc(hex("01 90 07")), true, "IO: ВКТ-7: ошибка записи KO=0x07 (неизвестная ошибка)"},
        {"KO 2", with_crc(hex("01 90 02")), true, "IO: ВКТ-7: ошибка записи KO=0x02 (несуществующий элемент)"},
        {"echo", with_crc(hex("01 10 3F FF 00 00")), true, "IO: ВКТ-7: ожидался ACK 0x90, получен 0x10"},
        {"short ack", hex("01 90 00"), true, "CRC: ожидалось 0x807E, получено 0x0090"},
        {"no data", with_crc(hex("01 83 03")), false, "IO: ВКТ-7: нет данных за указанную дату"},
        {"exception", with_crc(hex("01 83 02")), false, "Modbus exception: function 0x03, code 0x02"},
        {"count beyond the frame", with_crc(hex("01 03 08 00 00 00 00")), false,
         "Длина ответа: ожидалось 13, получено 9"},
        {"four bytes", with_crc(hex("01 03")), false, "Некорректный ответ: недостаточно данных"},
        {"other function", with_crc(hex("01 04 01 00")), false, "Некорректный ответ: недостаточно данных"},
        {"data shorter than asked", with_crc(hex("01 03 02 AA BB")), false, "Длина ответа: ожидалось 18, получено 7"},
        {"data", with_crc(hex("01 03 0D AA BB 00 00 00 00 00 00 00 00 00 00 00")), false, ""},
    };
    // Several answers are cut short and judged once their limit has passed: 300 ms.
    connection->response_timeout = 300ms;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim.inject(Fault::replace(c.answer));
        if (c.write) {
            auto op = vkt7_write_request(*connection, 1, vkt7_open_register, {}, std::string("w"));
            // With an error text the operation has to throw exactly that; otherwise the whole
            // answer frame must come back unchanged.
            if (*c.error) EXPECT_STREQ(run_error(io, std::move(op)).what(), c.error);
            else EXPECT_EQ(run(io, std::move(op)).response, c.answer);
        } else {
            // 18 is the 13 data bytes of the service information plus 5 frame bytes; the data is
            // returned without them.
            auto op = vkt7_read_data(*connection, 1, vkt7_service_register, 18, std::string("r"));
            if (*c.error) EXPECT_STREQ(run_error(io, std::move(op)).what(), c.error);
            else EXPECT_EQ(run(io, std::move(op)).data, hex("AA BB 00 00 00 00 00 00 00 00 00 00 00"));
        }
    }
    // The kind matters besides the text: the archive walk recognises an empty slot by not_found.
    sim.inject(Fault::replace(with_crc(hex("01 83 03"))));
    auto op = vkt7_read_data(*connection, 1, vkt7_service_register, 18, std::string("r"));
    EXPECT_EQ(run_error(io, std::move(op)).io_kind(), modbus::IoKind::not_found);
}

TEST_F(Vkt7Meter, CurrentValues) {
    const auto before = DateTime::now();
    const auto result = current();
    // The count in brackets is that of the parameters, not of the values found. The flags line
    // appears because elements 20 and 21 are NaN in the fixture, and NaN is reported like a
    // non-zero flag.
    EXPECT_THAT(result.log_lines,
                ElementsAre("ВКТ-7: модель=ВКТ-7-02, прошивка=v3, сеть=5, абонент=«АБ»",
                            "  Схема ТА1=0x0012, Схема ТА2=0x0000",
                            "  Мгновенные (24 params): temp_supply_ta1=71.250 °C, flow_rate_ta1=3.125 м³/ч, "
                            "volume_1_ta2=9.000 м³, discrete_1=1.000 ...",
                            HasSubstr("  Итоговые (23 params): volume_1_ta1=1.500 м³, volume_2_ta1=1.500 м³, "),
                            "  [!] Нештатные ситуации: НС ТВ1=NaN, НС ТВ2=NaN"));
    const auto requests = sim.requests();
    // Opening, service read, then a type write and a data read for the instantaneous values and
    // again for the totals.
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(requests[0], hex("01 10 3F FF 00 00 00 2D 41"));
    EXPECT_EQ(requests[1], hex("01 03 3F F9 00 00 99 EF"));
    EXPECT_EQ(requests[2], hex("01 10 3F FD 00 00 01 04 F8 8E"));
    EXPECT_EQ(requests[3], hex("01 03 3F FE 00 00 28 2E"));
    EXPECT_EQ(tcp_poller::test_support::answered_exchanges(*connection).size(), 6u);
    EXPECT_EQ(tcp_poller::test_support::answered_exchanges(*connection)[2].description, "ВКТ-7: тип=мгновенные (0x04)");
    EXPECT_EQ(tcp_poller::test_support::answered_exchanges(*connection)[4].description,
              "ВКТ-7: тип=итоговые текущие (0x05)");
    const auto& r = result.readings.at(0);
    EXPECT_TRUE(r.status.is_ok());
    EXPECT_GE(r.timestamp, before);
    const auto names = value_names(result);
    // Four values from the service information, four instantaneous ones that are not NaN, and 23
    // totals.
    ASSERT_EQ(names.size(), 4u + 4u + 23u);
    EXPECT_THAT(std::vector(names.begin(), names.begin() + 4),
                ElementsAre("model", "firmware_version", "schema_ta1", "schema_ta2"));
    EXPECT_EQ(r.values[0].text_value, "ВКТ-7-02");
    EXPECT_EQ(r.values[1].text_value, "v3.0");
    EXPECT_THAT(names, Contains("volume_1_ta2_total"));
    EXPECT_THAT(names, Contains("discrete_1_total"));
    // The instantaneous value keeps the plain name and the total takes the suffix, so the plain
    // name occurs once.
    EXPECT_EQ(std::count(names.begin(), names.end(), "volume_1_ta2"), 1);
}

TEST_F(Vkt7Meter, TotalsKeepTheirNameWhenTheInstantValueIsMissing) {
    // Zero is a real value while NaN is none. Element 11 therefore leaves its name free for the
    // total, whereas discrete_1 is present with 0 and still pushes its total to the suffixed name.
    std::vector<float> instant(24, 0.0f);
    instant[11] = nan_value;
    sim.instant = Vkt7Simulator::elements(instant);
    const auto names = value_names(current());
    EXPECT_THAT(names, Contains("volume_1_ta2"));
    EXPECT_THAT(names, ::testing::Not(Contains("volume_1_ta2_total")));
    EXPECT_THAT(names, Contains("discrete_1_total"));
}

// In the current block the flags are elements 20 and 21, not 36 and 37 as in an archive record.
TEST_F(Vkt7Meter, AbnormalSituationFlags) {
    struct Case {
        float a, b;
        std::optional<std::string> line;
    };
    // Any non-zero number is reported, fractions and infinity included, and whole numbers print
    // without decimals. With both flags at 0 there is no line, so the totals' summary comes last.
    const Case cases[] = {
        {0, 2, "  [!] Нештатные ситуации: НС ТВ1=0, НС ТВ2=2"},
        {0.5f, 0, "  [!] Нештатные ситуации: НС ТВ1=0.5, НС ТВ2=0"},
        {-INFINITY, 0, "  [!] Нештатные ситуации: НС ТВ1=-inf, НС ТВ2=0"},
        {0, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        std::vector<float> instant(24, 0.0f);
        instant[20] = c.a;
        instant[21] = c.b;
        sim.instant = Vkt7Simulator::elements(instant, 0x00);  // the flags count whatever their quality
        const auto result = current();
        if (c.line) EXPECT_EQ(result.log_lines.back(), *c.line);
        else EXPECT_THAT(result.log_lines.back(), HasSubstr("Итоговые"));
        // All instantaneous elements bad: device_error, even with good totals.
        EXPECT_EQ(result.readings.at(0).status.text(), "все параметры недостоверны (OPC quality bad)");
    }
}

// Losing the service read costs only its own values and lines; the rest of the dialogue still
// runs.
TEST_F(Vkt7Meter, ServiceInformationIsOptional) {
    struct Case {
        Fault fault;
        const char* warning;
    };
    // The second answer carries 12 data bytes where 13 are needed, so the frame is 17 bytes long
    // instead of 18.
    const Case cases[] = {
        {Fault::exception(2), "ВКТ-7: служебная информация недоступна: Modbus exception: function 0x03, code 0x02"},
        {Fault::replace(with_crc(hex("01 03 0C 03 00 12 00 00 20 20 D0 90 D0 91 05"))),
         "ВКТ-7: служебная информация недоступна: Длина ответа: ожидалось 18, получено 17"},
    };
    for (const auto& c : cases) {
        // The match on the register is needed because the first request of a poll is the opening
        // write, which has to succeed.
        sim.inject(c.fault, meter_sim::reads_register(vkt7_service_register));
        LogCapture capture(log_target);
        // Restarts the record of exchanges so that the count of six below covers this poll alone.
        connection->start_exchange_log();
        const auto result = current();
        EXPECT_THAT(capture.lines(), ElementsAre(HasSubstr(c.warning)));
        // The service read's answer (an exception or an unparsable one) is among them.
        EXPECT_EQ(tcp_poller::test_support::answered_exchanges(*connection).size(), 6u);
        // Without service information the reading starts with the instantaneous values, and so do
        // the log lines.
        EXPECT_THAT(value_names(result), ::testing::Not(Contains("model")));
        EXPECT_THAT(result.log_lines.front(), HasSubstr("Мгновенные"));
    }
    // No fault is pending here, so the read succeeds, with the last byte naming a model that has
    // no name of its own.
    sim.service = hex("03 00 12 00 00 20 20 D0 90 D0 91 05 07");
    EXPECT_EQ(current().readings[0].values[0].text_value, "ВКТ-7 (исполнение 7)");
}

TEST_F(Vkt7Meter, FailedWritesFailThePoll) {
    // Applies to the type register as a whole, so the poll already fails at the first selection,
    // that of the instantaneous values.
    sim.write_codes[vkt7_type_register] = 3;
    EXPECT_STREQ(run_error(io, get_driver(DeviceType::Vkt7).poll_current(*connection, device)).what(),
                 "IO: ВКТ-7: ошибка записи KO=0x03 (нет данных за эту дату)");
    // Cleared so that the failure below can come only from the injected answer.
    sim.write_codes.clear();
    // The totals' type write alone.
    sim.inject(Fault::replace(with_crc(hex("01 90 03"))), [](const Bytes& r) { return r.size() == 10 && r[7] == 5; });
    // A type write is 10 bytes long with its value at index 7, where 5 means totals. The
    // instantaneous values have been read by then, yet the poll throws and returns none of them.
    EXPECT_STREQ(run_error(io, get_driver(DeviceType::Vkt7).poll_current(*connection, device)).what(),
                 "IO: ВКТ-7: ошибка записи KO=0x03 (нет данных за эту дату)");
}

// --- Archives ---------------------------------------------------------------------

// A record whose elements are all `v` but for the abnormal-situation flags (0).
Bytes archive_record(float v) {
    std::vector<float> values(42, v);
    // With both flags at 0 the walk writes no flags line, so tests can list the log lines exactly.
    values[36] = values[37] = 0;
    return Vkt7Simulator::elements(values);
}

class Vkt7Archive : public Vkt7Meter {
protected:
    // The clock stands at 01.04.2024 12:34:56. Each day of March holds its own number, which shows
    // which record was read. There is no monthly record for April and no hourly record at all, so
    // walks that reach those slots meet gaps.
    Vkt7Archive() : now(*DateTime::from_civil(2024, 4, 1, 12, 34, 56)) {
        for (unsigned d = 1; d <= 31; ++d)
            sim.set_record(vkt7_daily_type, 2024, 3, d, 0, archive_record(static_cast<float>(d)));
        sim.set_record(vkt7_daily_type, 2024, 4, 1, 0, archive_record(41));
        for (unsigned m = 1; m <= 3; ++m)
            sim.set_record(vkt7_monthly_type, 2024, m, 1, 0, archive_record(static_cast<float>(m)));
    }

    DriverPollResult archive(PollDataType type, std::optional<NaiveDateTime> from, std::optional<NaiveDateTime> to,
                             std::optional<std::uint16_t> max_records = {}) {
        // Forgets earlier requests, so dates_written reports the dates of the latest call only.
        sim.clear_requests();
        return run(io, get_driver(DeviceType::Vkt7)
                           .read_archive(*connection, device, ArchiveRequest{type, from, to, {}, max_records}, cancel));
    }

    // The date bytes written, as "dd.mm hh".
    std::vector<std::string> dates_written() {
        std::vector<std::string> dates;
        for (const auto& r : sim.requests()) {
            // The size of 13 and the low register byte 0xFB single out date writes; the date
            // starts at index 7, so 0A 03 18 00 gives "10.03.24 00".
            if (r.size() == 13 && r[3] == 0xFB)
                dates.push_back(fmt::format("{:02}.{:02}.{:02} {:02}", r[7], r[8], r[9], r[10]));
        }
        return dates;
    }

    static std::vector<std::string> stamps(const DriverPollResult& r) {
        std::vector<std::string> out;
        for (const auto& reading : r.readings) out.push_back(reading.timestamp.to_rfc3339());
        return out;
    }

    // Sets the time that the walk takes as now; a test can move it between polls.
    FixedDriverNow now;
};

TEST_F(Vkt7Archive, DailySlotsWithAMissingDay) {
    // Record keys hold the same bytes as a date write: day, month, year less 2000, hour.
    sim.records.erase({vkt7_daily_type, {11, 3, 24, 0}});
    const auto result =
        archive(PollDataType::Daily, NaiveDateTime{2024, 3, 10, 0, 0, 0, 0}, NaiveDateTime{2024, 3, 12, 0, 0, 0, 0});
    // The missing day is still asked for, since a gap shows only in the answer to the data read.
    EXPECT_THAT(dates_written(), ElementsAre("10.03.24 00", "11.03.24 00", "12.03.24 00"));
    EXPECT_THAT(stamps(result), ElementsAre("2024-03-10T00:00:00Z", "2024-03-12T00:00:00Z"));
    EXPECT_EQ(result.readings[0].data_type, PollDataType::Daily);
    // The numbering counts records, so 12.03 is #2 despite the gap. The meter's interval is
    // printed as it stands and does not limit the walk.
    EXPECT_THAT(result.log_lines,
                ElementsAre("ВКТ-7: архив 01.01.2024 00:00 — 15.03.2024 00:00, тип=Daily",
                            "  Запрос: 10.03.2024 00:00 — 12.03.2024 00:00, макс. 720 записей",
                            HasSubstr("  #1: [10.03.2024 00:00] temp_supply_ta1=10.000 °C, "),
                            HasSubstr("  #2: [12.03.2024 00:00] "), "  Пропущено (нет данных): 1 периодов"));
    // Third in order, after the opening and the interval read; its data byte 01 selects the daily
    // archive.
    EXPECT_EQ(sim.requests()[2], with_crc(hex("01 10 3F FD 00 00 01 01")));
}

TEST_F(Vkt7Archive, SlotsAreAlignedToTheArchiveBoundaries) {
    // A daily start in the day keeps that day's record stamped at 00:00.
    const auto daily = archive(PollDataType::Daily, NaiveDateTime{2024, 3, 10, 10, 37, 12, 500},
                               NaiveDateTime{2024, 3, 11, 9, 0, 0, 0});
    // The end of 11.03 09:00 lies after the slot's start at 00:00, so that day is included.
    EXPECT_THAT(dates_written(), ElementsAre("10.03.24 00", "11.03.24 00"));
    EXPECT_THAT(stamps(daily), ElementsAre("2024-03-10T00:00:00Z", "2024-03-11T00:00:00Z"));

    // Monthly from 15.01.2024 10:00 starts on 01.01.2024 00:00.
    const auto monthly = archive(PollDataType::Monthly, NaiveDateTime{2024, 1, 15, 10, 0, 0, 0}, std::nullopt);
    // Without an end the walk runs to now, so the April slot is asked too; it has no record and is
    // missing from the stamps below.
    EXPECT_THAT(dates_written(), ElementsAre("01.01.24 00", "01.02.24 00", "01.03.24 00", "01.04.24 00"));
    EXPECT_THAT(stamps(monthly), ElementsAre("2024-01-01T00:00:00Z", "2024-02-01T00:00:00Z", "2024-03-01T00:00:00Z"));

    // Hourly without from: limit × 1 hour back from now, on the hour; two polls minutes
    // apart ask for the same slots (the meter has no hourly records here, so all are tried).
    for (int poll = 0; poll < 2; ++poll) {
        // Moves now from 12:34 to 12:44, within the same hour.
        now.set(*DateTime::from_civil(2024, 4, 1, 12, 34 + poll * 10, 56));
        const auto hourly = archive(PollDataType::Hourly, std::nullopt, std::nullopt, std::uint16_t{2});
        // Two hours before 12:34 is 10:34, aligned to 10:00. That makes three slots for a limit of
        // 2, and with no records found the limit never stops the walk.
        EXPECT_THAT(dates_written(), ElementsAre("01.04.24 10", "01.04.24 11", "01.04.24 12")) << poll;
        EXPECT_EQ(hourly.log_lines.back(), "  Пропущено (нет данных): 3 периодов");
    }
    // An empty period is judged on the start as computed, before alignment.
    const auto empty =
        archive(PollDataType::Daily, NaiveDateTime{2024, 3, 12, 10, 0, 0, 0}, NaiveDateTime{2024, 3, 12, 9, 0, 0, 0});
    EXPECT_EQ(empty.log_lines.back(), "ВКТ-7: диапазон запроса пуст, нет данных в заданном интервале");
    // The period is judged after the interval read but before the type is selected.
    EXPECT_EQ(sim.requests().size(), 2u);  // opening and interval, no type write
}

TEST_F(Vkt7Archive, LimitsAndTheFuture) {
    // max_records bounds the look-back (3 days before now, from the start of that day)
    // and counts records, not slots.
    sim.records.erase({vkt7_daily_type, {30, 3, 24, 0}});
    const auto limited =
        archive(PollDataType::Daily, NaiveDateTime{2024, 3, 1, 0, 0, 0, 0}, std::nullopt, std::uint16_t{3});
    // The look-back bound of 29.03 12:34 is later than the requested 1 March and wins. The gap on
    // 30.03 leaves room for a fourth slot before three records are reached.
    EXPECT_THAT(dates_written(), ElementsAre("29.03.24 00", "30.03.24 00", "31.03.24 00", "01.04.24 00"));
    EXPECT_EQ(limited.readings.size(), 3u);
    // The end is 12:34:56, but the line prints hours only, with :00 as fixed text.
    EXPECT_EQ(limited.log_lines[1], "  Запрос: 29.03.2024 00:00 — 01.04.2024 12:00, макс. 3 записей");
    const auto two =
        archive(PollDataType::Daily, NaiveDateTime{2024, 3, 1, 0, 0, 0, 0}, std::nullopt, std::uint16_t{2});
    EXPECT_EQ(two.readings.size(), 2u);
    // The bound falls on 30.03, which has no record, so both records come from the two later days.
    EXPECT_THAT(dates_written(), ElementsAre("30.03.24 00", "31.03.24 00", "01.04.24 00"));
    // A to in the future is cut to now: the last slot is today's.
    archive(PollDataType::Daily, NaiveDateTime{2024, 3, 30, 0, 0, 0, 0}, NaiveDateTime{2030, 1, 1, 0, 0, 0, 0});
    EXPECT_THAT(dates_written(), ElementsAre("30.03.24 00", "31.03.24 00", "01.04.24 00"));
}

// The look-back bound is the monthly step (30 days) times max_records, which passes what
// nanoseconds hold from 3559 on: the walk keeps its range all the same.
TEST_F(Vkt7Archive, MonthlyWalkWithALargeMaximumKeepsItsRange) {
    // 3558 steps of 30 days are 106740 days, just under the roughly 106751 that a signed 64-bit
    // count of nanoseconds can hold; 3559 steps are 106770 and exceed it. 65535 is the largest
    // value the field can take.
    for (const std::uint16_t max : {3558, 3559, 65535}) {
        SCOPED_TRACE(max);
        const auto monthly = archive(PollDataType::Monthly, NaiveDateTime{2024, 1, 15, 10, 0, 0, 0}, std::nullopt, max);
        // The requested January start is later than each of these bounds, so it must decide the
        // first slot. A bound that wrapped round could land after it and lose slots.
        EXPECT_THAT(dates_written(), ElementsAre("01.01.24 00", "01.02.24 00", "01.03.24 00", "01.04.24 00"));
        EXPECT_EQ(monthly.readings.size(), 3u);
    }
}

// The type is checked before the session is opened, so not even the opening write may go out.
TEST_F(Vkt7Archive, RefusedTypesSendNothing) {
    for (auto type : {PollDataType::Integral, PollDataType::Current, PollDataType::Archive, PollDataType::Events}) {
        sim.clear_requests();
        const auto e =
            run_error(io, get_driver(DeviceType::Vkt7)
                              .read_archive(*connection, device, ArchiveRequest{type, {}, {}, {}, {}}, cancel));
        EXPECT_EQ(e.io_kind(), modbus::IoKind::invalid_input);
        // The message names the refused type, so a wrong request can be recognised from the log.
        EXPECT_THAT(e.what(), HasSubstr(std::string(records::poll_data_type_debug_name(type))));
        EXPECT_THAT(sim.requests(), IsEmpty());
    }
    EXPECT_STREQ(run_error(io, get_driver(DeviceType::Vkt7)
                                   .read_archive(*connection, device,
                                                 ArchiveRequest{PollDataType::Integral, {}, {}, {}, {}}, cancel))
                     .what(),
                 "IO: ВКТ-7: тип архива Integral не поддерживается");
}

TEST_F(Vkt7Archive, ReadFailuresEndTheWalkButDateWriteFailuresFailIt) {
    const NaiveDateTime from{2024, 3, 10, 0, 0, 0, 0};
    const NaiveDateTime to{2024, 3, 13, 0, 0, 0, 0};
    // A time-out on the third record: the walk ends with two.
    sim.inject(Fault::silence(), [n = 0](const Bytes& r) mutable { return r[3] == 0xFE && ++n == 3; });
    LogCapture capture(log_target);
    // The old limit is kept and put back after this walk, so the part that follows runs with the
    // usual time-out.
    const auto answered = std::exchange(connection->response_timeout, 300ms);  // waited out by the silent read
    const auto walked = archive(PollDataType::Daily, from, to);
    connection->response_timeout = answered;
    // The silent read was the one for 12.03; the records of 10.03 and 11.03 are kept and the call
    // still succeeds.
    EXPECT_EQ(walked.readings.size(), 2u);
    EXPECT_THAT(capture.lines(),
                Contains(HasSubstr("ВКТ-7: ошибка чтения архива за 2024-03-12 00:00:00: Таймаут ответа: 300ms")));

    // KO=0x03 on a date write fails the whole read.
    sim.inject(Fault::replace(with_crc(hex("01 90 03"))),
               [n = 0](const Bytes& r) mutable { return r[3] == 0xFB && ++n == 2; });
    // The refused write is the second one, for 11.03. The record of 10.03 had already been read,
    // but the exception leaves no result to return it in.
    EXPECT_STREQ(run_error(io, get_driver(DeviceType::Vkt7)
                                   .read_archive(*connection, device,
                                                 ArchiveRequest{PollDataType::Daily, from, to, {}, {}}, cancel))
                     .what(),
                 "IO: ВКТ-7: ошибка записи KO=0x03 (нет данных за эту дату)");
}

// A meter (or a proxy) that answers each archive data read with 8 data bytes where a record
// has 210: the short answer is refused, never stored with its missing elements as NaN, and the
// poll's lines name it.
TEST_F(Vkt7Archive, AnAnswerShorterThanItsRecordIsNotStored) {
    // The frame is sound by its own count: 3 + 8 + 2 = 13 bytes with a matching CRC. Only the
    // comparison with the 215 bytes of a full record shows that it is too short.
    const Bytes short_answer = with_crc(hex("01 03 08 0A 03 18 00 42 28 00 00"));
    sim.inject(Fault::replace(short_answer), meter_sim::reads_register(vkt7_data_register), 3);
    const auto r =
        archive(PollDataType::Daily, NaiveDateTime{2024, 3, 10, 0, 0, 0, 0}, NaiveDateTime{2024, 3, 12, 0, 0, 0, 0});
    // A length error counts as a failed read, not as a gap, so the walk stops at the first slot.
    EXPECT_THAT(r.readings, IsEmpty());
    EXPECT_THAT(r.log_lines,
                Contains("  Ошибка чтения архива за 10.03.2024 00:00: Длина ответа: ожидалось 215, получено 13"));
}

TEST_F(Vkt7Archive, LateAnswersAreDrainedBeforeTheNextExchange) {
    // The interval read answers after the time-out; the late bytes must not pass for the
    // acknowledgement of the type write.
    connection->response_timeout = 300ms;  // the late answers come past it
    sim.inject(Fault::late(380ms), meter_sim::reads_register(vkt7_interval_register));
    LogCapture capture(log_target);
    const auto result =
        archive(PollDataType::Daily, NaiveDateTime{2024, 3, 10, 0, 0, 0, 0}, NaiveDateTime{2024, 3, 11, 0, 0, 0, 0});
    // The time-out of the interval read is only a warning, and the poll carries on while the
    // answer is still on its way.
    EXPECT_THAT(capture.lines(), Contains(HasSubstr("ВКТ-7: интервал дат архива недоступен: Таймаут ответа: 300ms")));
    // Both records arrive, which shows that the writes after the late answer were matched with
    // their own acknowledgements.
    EXPECT_EQ(result.readings.size(), 2u);
    // So is a late record answer: the next date write still gets its own acknowledgement.
    sim.inject(Fault::late(380ms), [n = 0](const Bytes& r) mutable { return r[3] == 0xFE && ++n == 1; });
    const auto again =
        archive(PollDataType::Daily, NaiveDateTime{2024, 3, 10, 0, 0, 0, 0}, NaiveDateTime{2024, 3, 11, 0, 0, 0, 0});
    EXPECT_EQ(again.readings.size(), 0u);  // a read time-out ends the walk with success
}

TEST_F(Vkt7Archive, IntervalProblemsAreWarnings) {
    struct Case {
        Bytes interval;
        const char* warning;
    };
    // The first interval has month 0D, that is 13. The second ends on 30.02.2024, a day that
    // February lacks even in a leap year. The third has one date only, so its answer is 9 bytes
    // long instead of 13.
    const Case cases[] = {
        {hex("01 0D 18 00 0F 03 18 00"),
         "ВКТ-7: интервал дат архива недоступен: IO: ВКТ-7: некорректная дата начала архива"},
        {hex("01 01 18 00 1E 02 18 00"),
         "ВКТ-7: интервал дат архива недоступен: IO: ВКТ-7: некорректная дата конца архива"},
        {hex("01 01 18 00"), "ВКТ-7: интервал дат архива недоступен: Длина ответа: ожидалось 13, получено 9"},
    };
    for (const auto& c : cases) {
        sim.interval = c.interval;
        LogCapture capture(log_target);
        const auto result = archive(PollDataType::Daily, NaiveDateTime{2024, 3, 10, 0, 0, 0, 0},
                                    NaiveDateTime{2024, 3, 10, 0, 0, 0, 0});
        EXPECT_THAT(capture.lines(), Contains(HasSubstr(c.warning)));
        // The record is read in spite of the warning; the interval only adds a log line, and
        // without it the request line comes first.
        EXPECT_EQ(result.readings.size(), 1u);
        EXPECT_THAT(result.log_lines.front(), HasSubstr("Запрос"));
    }
}

TEST_F(Vkt7Archive, BadRecordsAndFlagsAndCancellation) {
    // All 42 elements are zero with bad quality. Such a record is stored with an error status, not
    // skipped as a gap.
    sim.set_record(vkt7_daily_type, 2024, 3, 10, 0, Vkt7Simulator::elements(std::vector<float>(42, 0), 0x00));
    std::vector<float> flagged(42, 1.0f);
    flagged[36] = 0;
    flagged[37] = 4;
    sim.set_record(vkt7_daily_type, 2024, 3, 11, 0, Vkt7Simulator::elements(flagged));
    const auto result =
        archive(PollDataType::Daily, NaiveDateTime{2024, 3, 10, 0, 0, 0, 0}, NaiveDateTime{2024, 3, 11, 0, 0, 0, 0});
    ASSERT_EQ(result.readings.size(), 2u);
    EXPECT_EQ(result.readings[0].status.text(), "все параметры недостоверны (OPC quality bad)");
    EXPECT_TRUE(result.readings[1].status.is_ok());
    // The zero flags of the first record give no line. The second record's flags line follows its
    // summary and is last, as there were no gaps to report.
    EXPECT_EQ(result.log_lines.back(), "    [!] НС ТВ1=0, НС ТВ2=4");

    // The token belongs to the fixture and stays cancelled, so this part has to come after the
    // ordinary walk.
    cancel.cancel();
    LogCapture capture(log_target);
    const auto cancelled = archive(PollDataType::Daily, NaiveDateTime{2024, 3, 10, 0, 0, 0, 0}, std::nullopt);
    // The walk looks at the token before its first slot, so the session is opened and the type
    // selected, but no record is read and the call still returns normally.
    EXPECT_THAT(cancelled.readings, IsEmpty());
    EXPECT_THAT(capture.lines(), Contains(HasSubstr("ВКТ-7: опрос отменён, прочитано 0 записей")));
}

}  // namespace
}  // namespace zav::driver
