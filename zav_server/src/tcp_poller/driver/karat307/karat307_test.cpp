// The Karat driver: configuration and value decoding, the context and current reads,
// the identification reads and the archive walks, against the Karat simulator.
#include "tcp_poller/driver/karat307/karat307.hpp"

#include "async/cancellation.hpp"
#include "async/channel.hpp"
#include "karat307/karat307_sim.hpp"
#include "tcp_poller/driver/support.hpp"
#include "tcp_poller/modbus/error.hpp"
#include "tcp_poller/pymodbus_slave.hpp"
#include "tcp_poller/test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>

namespace zav::driver {
namespace {

using namespace std::chrono_literals;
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

constexpr const char* log_target = "zav_server::tcp_poller::driver::karat307";

std::vector<std::string> names(const std::vector<records::RegisterValue>& values) {
    std::vector<std::string> out;
    for (const auto& v : values) out.push_back(v.name);
    return out;
}

// --- Configuration and decoding ------------------------------------------------

TEST(KaratConfiguration, ParsesCodesUpToTheEndMarker) {
    struct Case {
        const char* name;
        Bytes data;
        std::vector<std::string> names;
    };
    Bytes full(56, 0x10);
    std::vector<std::string> full_names(55, "V1");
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
        std::string joined;
        for (const auto& n : c.names) joined += (joined.empty() ? "" : ", ") + n;
        EXPECT_EQ(summary.names, joined);
    }
    EXPECT_EQ(karat307_parse_configuration(hex("00 10 D0 A5 0F 21")).size(), 5u);
    EXPECT_EQ(karat307_parse_configuration(hex("00 10 D0 21"))[1], (KaratParam{KaratParamKind::None, 0}));
    EXPECT_EQ(karat307_param_name(KaratParamKind::None, 0), std::nullopt);
}

TEST(KaratValues, DecodesSlotsByKind) {
    const Bytes one = hex("00 00 80 3F");  // 1.0f, or 1065353216
    struct Case {
        std::uint8_t code;
        std::uint8_t model_number;
        Bytes slot;
        double value;
        const char* unit;
        std::optional<std::uint32_t> raw;
    };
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
        const auto values = karat307_decode_values(c.slot, {karat307_param_of_code(c.code)}, c.model_number, true, 3);
        ASSERT_EQ(values.size(), 1u);
        if (std::isnan(c.value)) EXPECT_TRUE(std::isnan(values[0].value));
        else EXPECT_DOUBLE_EQ(values[0].value, c.value);
        EXPECT_EQ(values[0].unit, c.unit);
        EXPECT_EQ(values[0].raw_value, c.raw);
        EXPECT_FALSE(values[0].text_value);
    }
    // A pressure in кгс/см² and an energy index beyond the table (Гкал).
    EXPECT_EQ(karat307_decode_values(one, {karat307_param_of_code(0x40)}, 1, false, 0)[0].unit, "кгс/см²");
    EXPECT_EQ(karat307_energy_unit_text(7), "Гкал");
}

TEST(KaratValues, SlotsFollowTheConfigurationIncludingSkippedCodes) {
    // V1, a kind-17 code, G2: G2 reads the third slot.
    Bytes data = KaratSimulator::float_slot(1.5f);
    for (auto s : {KaratSimulator::float_slot(99.0f), KaratSimulator::float_slot(2.5f)})
        data.insert(data.end(), s.begin(), s.end());
    auto values = karat307_decode_values(data, karat307_parse_configuration(hex("00 10 A0 21")), 1, true, 0);
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[1].name, "G2");
    EXPECT_DOUBLE_EQ(values[1].value, 2.5);
    // 8 bytes hold two of three slots; 220 bytes hold all 55.
    EXPECT_EQ(karat307_decode_values(Bytes(8, 0), karat307_parse_configuration(hex("00 10 11 12")), 1, true, 0).size(),
              2u);
    EXPECT_EQ(karat307_decode_values(Bytes(220, 0), karat307_parse_configuration(Bytes(56, 0x20)), 1, true, 0).size(),
              55u);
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

// A Карат-307 with V1, G2 and Tmin, in МПа and МВт·ч, served on loopback.
class KaratMeter : public tcp_poller::test_support::SimulatedMeterTest<KaratSimulator> {
protected:
    KaratMeter() : SimulatedMeterTest(DeviceType::Karat307) {
        sim.set_configuration(hex("05 10 21 D1 FF"));
        sim.set_units(1, 3);
        Bytes block = KaratSimulator::float_slot(1.0f);
        for (const auto& s : {KaratSimulator::float_slot(2.5f), KaratSimulator::u32_slot(720)})
            block.insert(block.end(), s.begin(), s.end());
        block.resize(220, 0);
        sim.blocks[0x2000] = block;
        start();
    }

    // A record of 15.03.2024 at `hour`:00 whose V1 is `v1`.
    static Bytes hourly(unsigned day, unsigned hour, float v1) {
        Bytes area = KaratSimulator::float_slot(v1);
        area.resize(220, 0);
        return KaratSimulator::record(2024, 3, day, hour, 0, area);
    }

    KaratContext context() { return run(io, karat307_read_context(*connection)); }

    DriverPollResult walk(PollDataType type, std::optional<NaiveDateTime> from, std::optional<NaiveDateTime> to = {},
                          std::optional<std::uint16_t> start_index = {}, std::optional<std::uint16_t> max_records = {},
                          bool header_lines = false) {
        const auto ctx = context();
        sim.clear_requests();
        connection->start_exchange_log();  // the walk's exchanges only
        return run(io, karat307_walk_archive(*connection, device, ctx,
                                             ArchiveRequest{type, from, to, start_index, max_records}, cancel,
                                             {nullptr, header_lines}));
    }
};

TEST_F(KaratMeter, CurrentValues) {
    const auto before = DateTime::now();
    const auto result = run(io, get_driver(DeviceType::Karat307).poll_current(*connection, device));
    EXPECT_THAT(result.log_lines, ElementsAre("Модель: Карат-307", "Конфигурация: 3 параметров [V1, G2, Tmin]",
                                              "Единицы: давление=МПа, энергия=МВт·ч",
                                              "Значения: V1=1.0000 м³, G2=2.5000 т, Tmin=12.0000 ч"));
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

    sim.set_model(308);
    const auto on_308 = run(io, karat307_read_current(*connection, device));
    EXPECT_DOUBLE_EQ(on_308.readings[0].values[2].value, 2.0);
    EXPECT_EQ(on_308.log_lines[0], "Модель: Карат-308");
}

TEST_F(KaratMeter, EmptyConfigurationStillReadsTheBlock) {
    sim.set_configuration(hex("00 FF"));
    const auto result = run(io, karat307_read_current(*connection, device));
    EXPECT_EQ(result.log_lines[1], "Конфигурация: 0 параметров []");
    EXPECT_EQ(result.log_lines[3], "Значения: ");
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
    };
    const Case cases[] = {
        {"energy time-out", 0x0218, Fault::silence(), "Таймаут ответа: 300ms",
         "Ошибка чтения единиц энергии, дефолт Гкал: Таймаут ответа: 300ms"},
        {"pressure without a data byte", 0x0217, Fault::replace(with_crc(hex("01 03 00"))),
         "Длина ответа: ожидалось 2, получено 0",
         "Ошибка чтения единиц давления, дефолт кгс/см²: Длина ответа: ожидалось 2, получено 0"},
        {"energy exception", 0x0218, Fault::exception(2), "Modbus exception: function 0x03, code 0x02",
         "Ошибка чтения единиц энергии, дефолт Гкал: Modbus exception: function 0x03, code 0x02"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim.inject(c.fault, reads_register(c.reg));
        EXPECT_STREQ(run_error(io, karat307_read_current(*connection, device)).what(), c.error);
        sim.inject(c.fault, reads_register(c.reg));
        LogCapture capture(log_target);
        const auto ctx = context();
        EXPECT_THAT(capture.lines(), ElementsAre(HasSubstr(c.warning)));
        EXPECT_FALSE(c.reg == 0x0217 && ctx.pressure_mpa);
        EXPECT_EQ(ctx.energy_unit, c.reg == 0x0218 ? 0 : 3);
        EXPECT_EQ(ctx.params.size(), 3u);
    }
    // Model and configuration failures end the tolerant read too.
    sim.inject(Fault::replace(with_crc(hex("01 03 01 33"))), reads_register(0x0708));
    EXPECT_STREQ(run_error(io, karat307_read_context(*connection)).what(), "Длина ответа: ожидалось 2, получено 1");
}

TEST_F(KaratMeter, UnitCodes) {
    struct Case {
        Bytes pressure, energy;
        bool mpa;
        std::uint8_t index;
    };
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
    sim.clear_requests();
    connection->start_exchange_log();
    const auto result = run(io, karat307_read_current_with_context(*connection, device, ctx));
    EXPECT_EQ(sim.requests().size(), 1u);
    EXPECT_EQ(tcp_poller::test_support::answered_exchanges(*connection).size(), 1u);
    EXPECT_EQ(result.log_lines.size(), 4u);
    EXPECT_EQ(result.readings.at(0).values.size(), 3u);
}

TEST_F(KaratMeter, IdentificationReads) {
    sim.blocks[0x0062] = hex("09 08 07 05 00 01 E8 07");
    sim.blocks[0x0600] = hex("0A 0F 03 18");
    sim.blocks[0x3003] = hex("00 00 60 40");
    sim.blocks[0x3005] = hex("21 00");
    Bytes factory(54, 0);
    const std::string serial = " 12345\0\0";
    std::copy(serial.begin(), serial.end(), factory.begin() + 1);
    factory[49] = 2;
    factory[50] = 3;
    factory[51] = 4;
    sim.blocks[0x0101] = factory;

    const auto clock = run(io, karat307_read_clock(*connection));
    EXPECT_EQ(karat307_clock_text(clock.value), "05.01.2024 07:08:09");
    EXPECT_EQ(clock.record.request, with_crc(hex("01 03 00 62 00 04")));
    EXPECT_EQ(run(io, karat307_read_firmware(*connection)).value, "15.03.2024 10:00");
    EXPECT_FLOAT_EQ(run(io, karat307_read_battery(*connection)).value, 3.5f);
    EXPECT_EQ(run(io, karat307_read_status(*connection)).value, 0x21);
    EXPECT_EQ(run(io, karat307_read_factory_constants(*connection)).value, (KaratFactoryConstants{"12345", 2, 3, 4}));

    // Short answers are refused, never read with what is missing taken as zero.
    const auto two_bytes = Fault::replace(with_crc(hex("01 03 02 0A 0F")));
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

// --- Archives ---------------------------------------------------------------------

TEST(KaratArchive, SearchDates) {
    struct Case {
        NaiveDateTime at;
        Bytes bytes;
    };
    const Case cases[] = {
        {{2024, 3, 15, 7, 45, 0, 0}, hex("07 0F 03 18")},
        {{2000, 1, 1, 0, 0, 0, 0}, hex("00 01 01 00")},
        {{2099, 12, 31, 23, 59, 0, 0}, hex("17 1F 0C 63")},
        {{1970, 1, 1, 0, 0, 0, 0}, hex("00 01 01 00")},  // no operator date: from the oldest record
        {{1999, 12, 31, 23, 0, 0, 0}, hex("00 01 01 00")},
        {{2100, 1, 1, 5, 0, 0, 0}, hex("17 1F 0C 63")},
    };
    for (const auto& c : cases) {
        const auto bytes = karat307_encode_search_date(c.at);
        EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), c.bytes) << naive_text(c.at);
    }
}

TEST(KaratArchive, KindsAndLayouts) {
    EXPECT_EQ(karat307_archive_kind(PollDataType::Archive), ArchiveKind::Daily);
    EXPECT_EQ(karat307_archive_kind(PollDataType::EmergencyDaily), ArchiveKind::Faults);
    EXPECT_EQ(karat307_archive_kind(PollDataType::Current), std::nullopt);
    EXPECT_EQ(karat307_archive_layout(ArchiveKind::ProtectedJournal).first_register, 0x0070);
    EXPECT_EQ(karat307_archive_layout(ArchiveKind::Events).record_limit, 1023);
}

TEST(KaratArchive, RecordDatesAndTexts) {
    const KaratContext ctx{KaratModel(307), karat307_parse_configuration(hex("00 10")), true, 0};
    const auto device = test_device(DeviceType::Karat307);
    struct Case {
        const char* name;
        Bytes record;
        bool kept;
    };
    auto with = [](std::size_t at, std::uint8_t v) {
        Bytes r = KaratSimulator::record(2024, 3, 15, 8, 30, {});
        r[at] = v;
        return r;
    };
    const Case cases[] = {
        {"valid", KaratSimulator::record(2024, 2, 29, 23, 59, {}), true},
        {"29 February of a common year", KaratSimulator::record(2023, 2, 29, 0, 0, {}), false},
        {"31 April", KaratSimulator::record(2024, 4, 31, 0, 0, {}), false},
        {"empty", KaratSimulator::empty_record(), false},
        {"day 0", with(15, 0), false},
        {"day 32", with(15, 32), false},
        {"month 0", with(16, 0), false},
        {"month 13", with(16, 13), false},
        {"month 0xFF", with(16, 0xFF), false},
        {"hour 24", with(14, 24), false},
        {"minute 60", with(13, 60), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(karat307_parse_record(c.record, ctx, false, device, PollDataType::Hourly).has_value(), c.kept)
            << c.name;
    }
    const auto r = karat307_parse_record(KaratSimulator::record(2024, 3, 15, 8, 30, KaratSimulator::float_slot(4.0f)),
                                         ctx, false, device, PollDataType::Archive);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->timestamp.to_rfc3339(), "2024-03-15T08:30:00Z");
    EXPECT_EQ(r->data_type, PollDataType::Archive);
    EXPECT_DOUBLE_EQ(r->values.at(0).value, 4.0);

    LogCapture capture(log_target);
    EXPECT_FALSE(karat307_parse_record(Bytes(200, 1), ctx, false, device, PollDataType::Hourly));
    EXPECT_THAT(capture.lines(), ElementsAre(HasSubstr("Карат: запись слишком короткая (200 байт)")));

    // Event texts: lossy UTF-8, zero padding and surrounding white space removed; U+001F stays.
    struct Text {
        std::string area;
        const char* text;
    };
    const Text texts[] = {
        {std::string(" Вскрытие\0\0\0", 20), "Вскрытие"},
        {std::string("\xFF"
                     "ab\xC3",
                     4),
         "\xEF\xBF\xBD"
         "ab\xEF\xBF\xBD"},
        {std::string(), ""},
        {std::string("\x1F"
                     "x \xC2\xA0",
                     5),
         "\x1F"
         "x"},
    };
    for (const auto& t : texts) {
        const auto e =
            karat307_parse_record(KaratSimulator::record(2024, 3, 15, 8, 0, Bytes(t.area.begin(), t.area.end())), ctx,
                                  true, device, PollDataType::Events);
        ASSERT_TRUE(e);
        ASSERT_EQ(e->values.size(), 1u);
        EXPECT_EQ(e->values[0].name, "event_text");
        EXPECT_EQ(e->values[0].text_value, t.text);
        EXPECT_EQ(e->values[0].value, 0.0);
        EXPECT_EQ(e->values[0].unit, "");
    }
}

class KaratWalk : public KaratMeter {
protected:
    KaratWalk() {
        for (unsigned h = 6; h < 10; ++h) sim.archives[0].push_back(hourly(15, h, static_cast<float>(h - 5)));
    }
};

TEST_F(KaratWalk, SearchDateThenRecordsUntilTheEmptyOne) {
    sim.archives[0].resize(3);  // 06:00, 07:00, 08:00
    sim.archives[0].push_back(KaratSimulator::empty_record());
    LogCapture capture(log_target);
    const auto result = walk(PollDataType::Hourly, NaiveDateTime{2024, 3, 15, 7, 45, 0, 0});
    const auto requests = sim.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0], hex("01 10 00 60 00 02 04 07 0F 03 18 C4 0A"));
    EXPECT_EQ(requests[1], with_crc(hex("01 03 00 00 00 78")));
    EXPECT_EQ(requests[2], with_crc(hex("01 03 00 05 00 78")));
    ASSERT_EQ(result.readings.size(), 2u);
    EXPECT_EQ(result.readings[0].timestamp.to_rfc3339(), "2024-03-15T07:00:00Z");
    EXPECT_THAT(result.log_lines, ElementsAre("  #1: [15.03.2024 07:00] V1=2.0000 м³, G2=0.0000 т, Tmin=0.0000 ч",
                                              "  #2: [15.03.2024 08:00] V1=3.0000 м³, G2=0.0000 т, Tmin=0.0000 ч",
                                              "Пустая запись на позиции 3, прочитано 2 записей"));
    EXPECT_EQ(tcp_poller::test_support::answered_exchanges(*connection).size(),
              4u);  // positioning, first record, two more
    EXPECT_THAT(capture.lines(), ::testing::Contains(HasSubstr("Установлена дата поиска: 2024-03-15 07:45:00 UTC")));
    EXPECT_THAT(capture.lines(),
                ::testing::Contains(HasSubstr("Карат-307: чтение архива Hourly завершено, 2 записей")));
}

// The n-th read (1-based) of the hourly archive's next register.
meter_sim::RequestMatch nth_next_read(int n) {
    return [n, seen = 0](const Bytes& r) mutable { return r[1] == 3 && r[2] == 0 && r[3] == 0x05 && ++seen == n; };
}

TEST_F(KaratWalk, TimeOutOnARecordFailsTheStrictReadButNotTheWalk) {
    // The first record and the next one answer; the third read times out.
    const auto ctx = context();
    sim.inject(Fault::silence(), nth_next_read(2));
    const auto walked =
        run(io, karat307_walk_archive(*connection, device, ctx, ArchiveRequest{PollDataType::Hourly, {}, {}, {}, {}},
                                      cancel, {}));
    ASSERT_EQ(walked.readings.size(), 2u);
    EXPECT_EQ(walked.log_lines.back(), "Ошибка чтения записи 3: Таймаут ответа: 300ms, сохранено 2 записей");

    sim.inject(Fault::silence(), nth_next_read(2));
    EXPECT_STREQ(run_error(io, karat307_read_archive(*connection, device,
                                                     ArchiveRequest{PollDataType::Hourly, {}, {}, {}, {}}, cancel))
                     .what(),
                 "Таймаут ответа: 300ms");
}

TEST_F(KaratWalk, DriverReadHasHeaderLinesAndStartIndex) {
    LogCapture capture(log_target);
    const auto result =
        run(io, get_driver(DeviceType::Karat307)
                    .read_archive(*connection, device,
                                  ArchiveRequest{PollDataType::Hourly, {}, {}, std::uint16_t{300}, {}}, cancel));
    const auto requests = sim.requests();
    EXPECT_EQ(requests[4], with_crc(hex("01 10 00 61 00 01 02 2C 01")));
    EXPECT_THAT(capture.lines(), ::testing::Contains(HasSubstr("Установлен начальный индекс: 300")));
    EXPECT_THAT(result.log_lines, ElementsAre("Модель: Карат-307", "Конфигурация: 3 параметров [V1, G2, Tmin]",
                                              "Единицы: давление=МПа, энергия=МВт·ч"));  // index 300 lies past the end
    EXPECT_THAT(result.readings, IsEmpty());
    EXPECT_EQ(tcp_poller::test_support::answered_exchanges(*connection).size(),
              7u);  // 4 context reads, positioning, first record, the empty one

    // No from and no index: index 1, and nothing logged about it.
    LogCapture quiet(log_target);
    const auto all = walk(PollDataType::Hourly, std::nullopt);
    EXPECT_EQ(sim.requests()[0], with_crc(hex("01 10 00 61 00 01 02 01 00")));
    EXPECT_EQ(all.readings.size(), 4u);
    for (const auto& line : quiet.lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("начальный индекс")));
}

TEST_F(KaratWalk, RecordLimitsAndUpperBound) {
    EXPECT_EQ(walk(PollDataType::Hourly, std::nullopt, {}, {}, std::uint16_t{2}).readings.size(), 2u);
    EXPECT_EQ(sim.requests().size(), 3u);  // positioning, first, one more
    // max_records 0: nothing at all is sent.
    const auto none = walk(PollDataType::Hourly, std::nullopt, {}, {}, std::uint16_t{0}, true);
    EXPECT_THAT(sim.requests(), IsEmpty());
    EXPECT_THAT(none.readings, IsEmpty());
    EXPECT_EQ(none.log_lines.size(), 3u);  // the header lines only

    // Upper bound 07:00: 06:00 and 07:00 kept; 08:00 ends the walk with a log message only.
    LogCapture capture(log_target);
    const auto bounded = walk(PollDataType::Hourly, std::nullopt, NaiveDateTime{2024, 3, 15, 7, 0, 0, 0});
    EXPECT_EQ(bounded.readings.size(), 2u);
    EXPECT_EQ(bounded.log_lines.size(), 2u);
    EXPECT_THAT(capture.lines(),
                ::testing::Contains(HasSubstr("Достигнута верхняя граница даты, прочитано 2 записей")));

    // A first record past the bound is dropped silently and the walk goes on.
    LogCapture capture2(log_target);
    const auto early = walk(PollDataType::Hourly, std::nullopt, NaiveDateTime{2024, 3, 15, 5, 0, 0, 0});
    EXPECT_THAT(early.readings, IsEmpty());
    EXPECT_EQ(sim.requests().size(), 3u);
    EXPECT_THAT(capture2.lines(),
                ::testing::Contains(HasSubstr("Достигнута верхняя граница даты, прочитано 0 записей")));
}

TEST_F(KaratWalk, CurrentIsRefusedBeforeAnyExchange) {
    sim.clear_requests();
    const auto ctx = KaratContext{};
    EXPECT_STREQ(run_error(io, karat307_walk_archive(*connection, device, ctx,
                                                     ArchiveRequest{PollDataType::Current, {}, {}, {}, {}}, cancel,
                                                     {nullptr, true}))
                     .what(),
                 "IO: Тип данных Current не является архивным");
    const auto e = run_error(io, karat307_read_archive(*connection, device,
                                                       ArchiveRequest{PollDataType::Current, {}, {}, {}, {}}, cancel));
    EXPECT_EQ(e.io_kind(), modbus::IoKind::invalid_input);
    EXPECT_THAT(sim.requests(), IsEmpty());
}

TEST_F(KaratWalk, ArchiveTypeReadsTheDailyArchive) {
    sim.archives[1].push_back(hourly(15, 0, 7.0f));
    const auto result = walk(PollDataType::Archive, std::nullopt);
    EXPECT_EQ(sim.requests()[1], with_crc(hex("01 03 00 10 00 78")));
    ASSERT_EQ(result.readings.size(), 1u);
    EXPECT_EQ(result.readings[0].data_type, PollDataType::Archive);
}

TEST_F(KaratWalk, CancelledBetweenRecords) {
    cancel.cancel();
    LogCapture capture(log_target);
    const auto result = walk(PollDataType::Hourly, std::nullopt);
    EXPECT_EQ(result.readings.size(), 1u);  // the first record is read before the first test
    EXPECT_EQ(result.log_lines.back(), "Опрос отменён, прочитано 1 записей");
}

// The hand-over: every line and record reaches a receiver that drains slowly, in order.
TEST_F(KaratWalk, SlowReceiverGetsEverything) {
    const auto ctx = context();
    auto [item_tx, item_rx] = async::make_channel<HandOverItem>(1);
    std::vector<std::string> lines;
    std::vector<records::Reading> readings;
    auto drain = [&]() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        while (auto item = co_await item_rx.recv()) {
            if (const auto* reading = std::get_if<records::Reading>(&*item)) {
                readings.push_back(*reading);
                continue;
            }
            lines.push_back(std::get<std::string>(*item));
            timer.expires_after(30ms);
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
    };
    auto walk_and_close = [&]() -> boost::asio::awaitable<DriverPollResult> {
        std::optional<ArchiveHandOver> out(std::in_place, std::move(item_tx));
        auto task = karat307_walk_archive(*connection, device, ctx,
                                          ArchiveRequest{PollDataType::Hourly, {}, {}, {}, {}}, cancel, {&*out, true});
        auto result = co_await std::move(task);
        out.reset();
        co_return result;
    };
    auto drain_task = drain();
    boost::asio::co_spawn(io, std::move(drain_task), boost::asio::detached);
    const auto result = run(io, walk_and_close());
    io.restart();
    io.run();
    EXPECT_EQ(result.readings.size(), 4u);
    EXPECT_EQ(readings, result.readings);
    EXPECT_EQ(lines, result.log_lines);
    EXPECT_EQ(lines.size(), 3u + 4u + 1u);  // header, records, the empty one past the end
}

// --- Independent peers ----------------------------------------------------------------

// The standard output of a command.
std::string output_of(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe)) out += buf;
    ::pclose(pipe);
    return out;
}

const std::string python = "/usr/bin/python3 " + std::string(ZAV_SOURCE_DIR) + "/tools/modbus_peer/";

// pymodbus as the meter, its registers laid out by Python's struct.
TEST(KaratAgainstPymodbus, CurrentValuesAndIdentification) {
    std::map<std::uint16_t, std::uint16_t> registers;
    std::istringstream lines(output_of(python + "karat_layout.py"));
    std::string line;
    while (std::getline(lines, line)) {
        const auto eq = line.find('=');
        registers[static_cast<std::uint16_t>(std::stoul(line.substr(0, eq)))] =
            static_cast<std::uint16_t>(std::stoul(line.substr(eq + 1)));
    }
    ASSERT_FALSE(registers.empty());
    tcp_poller::test_support::PymodbusSlave slave(1, registers);
    boost::asio::io_context io;
    auto c = slave.connect(io, 1);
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
    KaratSimulator sim(3);
    sim.set_configuration(hex("05 10 21 D1 FF"));
    sim.archives[0].push_back(KaratSimulator::record(2024, 3, 15, 8, 0, KaratSimulator::float_slot(1.0f)));
    auto meter = meter_sim::serve(sim);
    const std::string port = std::to_string(meter->port());
    EXPECT_EQ(output_of(python + "rtu_read.py " + port + " 3 0x0708 1"), "33 01\n");
    EXPECT_EQ(output_of(python + "rtu_read.py " + port + " 3 0x0106 3"), "05 10 21 D1 FF 00\n");
    EXPECT_EQ(output_of(python + "rtu_read.py " + port + " 3 0x0217 1"), "01 00\n");
    const auto record = output_of(python + "rtu_read.py " + port + " 3 0x0000 120");
    EXPECT_EQ(record.substr(13 * 3, 5 * 3 + 4 * 3), "00 08 0F 03 18 00 00 80 3F ");
    EXPECT_EQ(record.size(), 240u * 3);
    EXPECT_THAT(output_of(python + "rtu_read.py " + port + " 3 0x0999 1"), HasSubstr("error"));
}

}  // namespace
}  // namespace zav::driver
