// TSRV-026/042 record layouts: one fixture per layout, the flag and journal texts, and
// truncated answers fed to every decoder.
#include "tcp_poller/driver/tsrv/records.hpp"

#include "fake_meter.hpp"
#include "tcp_poller/driver/tsrv/test_records.hpp"
#include "tcp_poller/modbus/error.hpp"
#include "tcp_poller/test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>

namespace zav::driver::tsrv042 {
namespace {

using fake_meter::Bytes;
using fake_meter::hex;
using records::PollDataType;
using ::testing::ElementsAre;

using test::Builder;

const std::string& name_of(const RegisterValue& v) { return v.name; }

// Keeps the order of the values, so a test can check names and positions together without spelling
// out whole values.
std::vector<std::string> names(const std::vector<RegisterValue>& values) {
    std::vector<std::string> out;
    for (const auto& v : values) out.push_back(name_of(v));
    return out;
}

// Returns the first value with that name, as a reference into the caller's vector, so the vector
// must outlive the result. A missing name is a non-fatal failure: the test goes on with an empty
// value instead of stopping.
const RegisterValue& find(const std::vector<RegisterValue>& values, std::string_view name) {
    for (const auto& v : values) {
        if (v.name == name) return v;
    }
    ADD_FAILURE() << "no value " << name;
    // Static, because the returned reference must stay valid after the call.
    static const RegisterValue none;
    return none;
}

// Only the four unit settings differ from a default context. As the tests below expect, heat 0, 1
// and 2 give Гкал, ГДж and МВт·ч, and pressure 2 gives бар. The settings choose the unit text; the
// numbers are not converted.
TsrvDeviceContext units(std::uint8_t heat, bool kg, bool litres, std::uint8_t pressure = 0) {
    TsrvDeviceContext c;
    c.heat_unit = heat;
    c.mass_in_kg = kg;
    c.volume_in_litres = litres;
    c.pressure_unit = pressure;
    return c;
}

TEST(Tsrv042Records, TsRecord) {
    Builder r(172);
    // The bit fields are picked so that each yields several texts: status has bits 0 and 24, the
    // sensor faults bits 0 and 7, and the ns flags bits 0, 2 and 11.
    r.u32(0, 1741183200).u32(4, 60).u32(8, 59).u32(12, 0x01000001).u32(20, 0x81).u16(24, 0x0805);
    // Each total takes 8 bytes, an integer part and a float fraction that are added up. Total i
    // sits at 26 + 8 * i and holds i + 0.5, so a total read from the wrong slot shows in its
    // value.
    for (int i = 0; i < 16; ++i) r.acc(26 + 8 * static_cast<std::size_t>(i), i, 0.5f);
    // Overwrites totals 0 and 3. The second shows that the integer part is signed and the fraction
    // is still added: -1 + 0.5 = -0.5.
    r.acc(26, 5, 0.5f).acc(26 + 8 * 3, -1, 0.5f);
    // The last total starts at 26 + 8 * 15 = 146 and ends before 154. The 18 bytes from there on
    // count towards the required length but must not influence any value.
    std::fill(r.b.begin() + 154, r.b.end(), 0xEE);  // not read
    const auto rec = parse_ts_record(r.b);
    EXPECT_EQ(rec.time, 1741183200u);
    std::vector<RegisterValue> values;
    ts_record_values(rec, units(1, true, false), "ts1", values);
    EXPECT_THAT(names(values),
                ElementsAre("ts1_q_ot", "ts1_q_gvs", "ts1_q_ts", "ts1_m_ot", "ts1_m_gvs", "ts1_v_ot", "ts1_v_gvs",
                            "ts1_q_norm_so", "ts1_q_norm_gvs", "ts1_m_norm_so", "ts1_m_norm_gvs", "ts1_v_norm_so",
                            "ts1_v_norm_gvs", "ts1_v_leak", "ts1_m_leak", "ts1_q_leak", "ts1_uptime_supply",
                            "ts1_uptime_return", "ts1_status", "ts1_sensor_fails", "ts1_ns_flags"));
    EXPECT_EQ(values[0], (RegisterValue{"ts1_q_ot", 5.5, "ГДж", std::nullopt, std::nullopt}));
    EXPECT_EQ(values[3], (RegisterValue{"ts1_m_ot", -0.5, "кг", std::nullopt, std::nullopt}));
    EXPECT_EQ(values[5], (RegisterValue{"ts1_v_ot", 5.5, "м³", std::nullopt, std::nullopt}));
    // The last total keeps its 15 + 0.5, which proves the stride of 8 over the whole array.
    EXPECT_EQ(values[15].value, 15.5);
    EXPECT_EQ(values[16], (RegisterValue{"ts1_uptime_supply", 60, "мин", std::nullopt, std::nullopt}));
    // 16777217 is 2^24 + 1, the first whole number a 32-bit float cannot hold, so this also fails
    // if the status passes through a float on its way to the value.
    EXPECT_EQ(values[18],
              (RegisterValue{"ts1_status", 16777217, "", 16777217u, "Останов счёта СО, Работа от батареи"}));
    EXPECT_EQ(values[19].text_value, "Отказ питания, Канал 2: Gv<Gv.нн");
    EXPECT_EQ(values[20], (RegisterValue{"ts1_ns_flags", 0x0805, "", 0x0805u, "Gm2>Кпр*Gm1, t1-t2<Δt, Gm4<Gm4.нп"}));

    EXPECT_EQ(parse_ts_record(Bytes(r.b.begin(), r.b.begin() + 172)).totals, rec.totals);
    try {
        // One byte short must fail although the missing byte is in the unread tail: the check is
        // on the layout's length, not on the last field used.
        parse_ts_record(Bytes(r.b.begin(), r.b.begin() + 171));
        ADD_FAILURE() << "171 bytes parsed";
    } catch (const modbus::ModbusError& e) {
        // The message text is pinned too, with the expected length before the received one.
        EXPECT_STREQ(e.what(), "Длина ответа: ожидалось 172, получено 171");
    }
}

TEST(Tsrv042Records, FlagTexts) {
    struct Case {
        const char* name;
        // The three text functions share one signature, so a single table can drive them all.
        std::function<std::optional<std::string>(std::uint32_t)> texts;
        std::uint32_t bits;
        std::optional<std::string> text;
    };
    // Sensor fault bits after bit 0 come in groups of five per channel: bits 1 to 5 are channel 1
    // and bits 16 to 20 channel 4, so 1 << 20 is the last fault of channel 4 and bits 21 to 31
    // have no text. Bits without a text are skipped, and if nothing remains the result is nullopt,
    // not an empty string.
    const std::vector<Case> cases{
        {"status_bit_4_only", status_text, 0x10, std::nullopt},
        {"status_all_untexted", status_text, 0x9C088030u, std::nullopt},
        {"status_seasons", status_text, 0x60000000u, "Зимний режим, Летний режим"},
        {"status_alarms_and_pipes", status_text, 0x00870000u,
         "Сигнализация 1, Сигнализация 2, Сигнализация 3, Пустая труба датчик 4"},
        {"sensor_channel_4_last", sensor_fails_text, 1u << 20, "Канал 4: Отказ ПД"},
        {"sensor_beyond_20", sensor_fails_text, 0xFFE00000u, std::nullopt},
        {"sensor_channel_1", sensor_fails_text, 0x3E,
         "Канал 1: Gv>Gv.вн, Канал 1: Gv<Gv.нн, Канал 1: Отказ ПР, "
         "Канал 1: Отказ ПТ, Канал 1: Отказ ПД"},
        {"ns_reserved", ns_flags_text, 0xF002, std::nullopt},
        {"ns_gm3", ns_flags_text, 0x0300, "Gm3>Gm3.вп, Gm3<Gm3.нп"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.texts(c.bits), c.text) << c.name;
}

TEST(Tsrv042Records, FaultsRecord) {
    Builder r(246);
    r.u32(0, 100).u32(4, 1).u32(8, 2).u32(12, 3);
    // Counting up from 10 makes each array element recognisable: the fourth empty pipe timer must
    // come out as 13.
    for (std::size_t n = 0; n < 4; ++n) r.u32(16 + 4 * n, static_cast<std::uint32_t>(10 + n));
    r.u32(32, 20);
    for (std::size_t n = 0; n < 12; ++n) r.u32(36 + 4 * n, static_cast<std::uint32_t>(30 + n));
    r.acc(84, 1, 0.25f).acc(92, 2, 0.25f).acc(100, 3, 0.25f);
    // The heat totals of the twelve ns slots run from 40 to 51 at 108 + 8 * n, the last one ending
    // where the mass totals begin at 204.
    for (std::size_t n = 0; n < 12; ++n) r.acc(108 + 8 * n, static_cast<std::int32_t>(40 + n), 0.0f);
    r.acc(204, 60, 0).acc(212, 61, 0).acc(220, 62, 0).acc(228, 63, 0);
    const auto rec = parse_faults_record(r.b);
    std::vector<RegisterValue> values;
    faults_record_values(rec, units(2, false, true), "faults_ts2", values);
    // 3 uptimes, 4 empty pipe timers, 1 power loss timer, 12 ns timers, 3 heats, 12 ns heats and 4
    // masses and volumes make 39. The indexes below follow that order, so ns_timer_12 is at 8 + 11
    // = 19 and heat_ns_12 at 23 + 11 = 34.
    ASSERT_EQ(values.size(), 39u);
    EXPECT_EQ(values[0], (RegisterValue{"faults_ts2_uptime_co_faults", 1, "мин", std::nullopt, std::nullopt}));
    EXPECT_EQ(values[6].name, "faults_ts2_empty_pipe_4");
    EXPECT_EQ(values[6].value, 13);
    EXPECT_EQ(values[7].name, "faults_ts2_uptime_power_lost");
    EXPECT_EQ(values[19].name, "faults_ts2_ns_timer_12");
    EXPECT_EQ(values[19].value, 41);
    EXPECT_EQ(values[20], (RegisterValue{"faults_ts2_heat_faults_co", 1.25, "МВт·ч", std::nullopt, std::nullopt}));
    EXPECT_EQ(values[34].name, "faults_ts2_heat_ns_12");
    EXPECT_EQ(values[34].value, 51);
    EXPECT_EQ(values[35], (RegisterValue{"faults_ts2_mass_co_faults", 60, "т", std::nullopt, std::nullopt}));
    EXPECT_EQ(values[38], (RegisterValue{"faults_ts2_volume_gv_faults", 63, "л", std::nullopt, std::nullopt}));
}

TEST(Tsrv042Records, SensorRecord) {
    Builder r(188);
    r.u32(0, 100);
    // The record stores each quantity for all four channels before the next quantity: masses from
    // 4, volumes from 36, energies from 68, then the 16-bit temperatures and pressures from 100.
    for (std::size_t n = 0; n < 4; ++n) {
        r.acc(4 + 8 * n, static_cast<std::int32_t>(n + 1), 0).acc(36 + 8 * n, static_cast<std::int32_t>(n + 11), 0);
        r.acc(68 + 8 * n, static_cast<std::int32_t>(n + 21), 0);
        r.u16(100 + 2 * n, static_cast<std::uint16_t>(5000 + n)).u16(108 + 2 * n, static_cast<std::uint16_t>(4000 + n));
        r.u16(116 + 2 * n, static_cast<std::uint16_t>(600 + n));
    }
    // The same bits 0xFF38 go into the cold water and the outside temperature to show the
    // difference in sign: the first is read as 65336 / 100 = 653.36, the second as -200 / 100 =
    // -2.0.
    r.u16(124, 0xFF38).u16(126, 250).acc(128, 7, 0).acc(136, 8, 0).u16(144, 0xFF38).acc(146, 9, 0).acc(154, 10, 0);
    r.acc(162, 11, 0);
    const auto rec = parse_sensor_record(r.b);
    std::vector<RegisterValue> values;
    sensor_record_values(rec, units(0, false, false, 2), values);
    ASSERT_EQ(values.size(), 32u);
    const auto all = names(values);
    // The values are regrouped by channel, six quantities each, unlike the record's order. The
    // energy of channel 4 is therefore at 3 * 6 + 2 = 20, and the 8 common values follow the first
    // 24.
    EXPECT_THAT(std::vector<std::string>(all.begin(), all.begin() + 7),
                ElementsAre("sensor_mass_1", "sensor_volume_1", "sensor_energy_1", "sensor_avg_temp_1",
                            "sensor_mean_temp_1", "sensor_pressure_1", "sensor_mass_2"));
    EXPECT_EQ(values[3], (RegisterValue{"sensor_avg_temp_1", 50.0, "°C", std::nullopt, std::nullopt}));
    // Pressures are scaled by 1000 and temperatures by 100: 600 becomes 0.6 and 5000 becomes 50.0.
    EXPECT_EQ(values[5], (RegisterValue{"sensor_pressure_1", 0.6, "бар", std::nullopt, std::nullopt}));
    EXPECT_EQ(values[20], (RegisterValue{"sensor_energy_4", 24, "Гкал", std::nullopt, std::nullopt}));
    EXPECT_EQ(find(values, "cold_water_temp").value, 653.36);
    EXPECT_EQ(find(values, "outside_temp").value, -2.0);
    EXPECT_EQ(find(values, "cold_water_pressure").unit, "бар");
    EXPECT_EQ(find(values, "electric_energy").unit, "кВт·ч");
    EXPECT_EQ(values.back(), (RegisterValue{"makeup_heat", 11, "Гкал", std::nullopt, std::nullopt}));
}

TEST(Tsrv042Records, MinuteRecord) {
    Builder r(138);
    // The minute layout holds plain 4-byte floats where the sensor layout has 8-byte totals, so
    // mass, volume and energy start only 16 bytes apart.
    r.u32(0, 100).f32(4, 1.5f).f32(20, 2.5f).f32(36, 3.5f).u16(52, 2000).u16(68, 1234).u16(88, 0xFFFF);
    // Sets the first flow state, the last temperature state, and the first and last pressure
    // state, which fixes the borders of the three state arrays: 102, 114 and 126.
    r.f32(98, 9.25f).u16(102, 7).u16(124, 8).u16(126, 9).u16(134, 10);
    const auto rec = parse_minute_record(r.b);
    std::vector<RegisterValue> values;
    minute_record_values(rec, units(0, true, true), values);
    // The 32 sensor values are followed by 6 flow, 6 temperature and 5 pressure states, so the
    // groups start at 32, 38 and 44.
    ASSERT_EQ(values.size(), 49u);
    EXPECT_EQ(values[0], (RegisterValue{"min_mass_1", 1.5, "кг", std::nullopt, std::nullopt}));
    EXPECT_EQ(values[1], (RegisterValue{"min_volume_1", 2.5, "л", std::nullopt, std::nullopt}));
    EXPECT_EQ(values[3].value, 20.0);
    EXPECT_EQ(values[5].value, 1.234);
    // 0xFFFF is read as signed: -1 / 100 = -0.01.
    EXPECT_EQ(find(values, "min_outside_temp").value, -0.01);
    EXPECT_EQ(find(values, "min_makeup_heat").value, 9.25);
    EXPECT_EQ(values[32], (RegisterValue{"min_flow_state_1", 7, "", 7u, std::nullopt}));
    EXPECT_EQ(values[43], (RegisterValue{"min_temp_state_6", 8, "", 8u, std::nullopt}));
    EXPECT_EQ(values[44], (RegisterValue{"min_pressure_state_1", 9, "", 9u, std::nullopt}));
    EXPECT_EQ(values[48], (RegisterValue{"min_pressure_state_5", 10, "", 10u, std::nullopt}));
    EXPECT_THROW(parse_minute_record(Bytes(137)), modbus::ModbusError);
}

TEST(Tsrv042Records, JournalEventTexts) {
    struct Case {
        std::uint16_t code;
        int journal;
        const char* text;
    };
    // The low byte selects the event from the journal's own table. In the high byte, bit 8 tells
    // onset from clearing, bits 9 and 10 give the system number less one, and bit 11 adds the
    // autoreverse note for journal 1. 0x060E thus has bit 8 clear and 3 in bits 9 and 10: cleared,
    // ТС4. An ns code without a name, such as 12, is printed as its number.
    const std::vector<Case> cases{
        {0x0000, 0, "Отказ питания | ТС1 | снятие"},
        {0x0107, 0, "Канал 2: Gv<Gv.нн | ТС1 | возникновение"},
        {0x0014, 0, "Канал 4: Отказ ПД | ТС1 | снятие"},
        {0x0001, 1, "резерв | ТС1 | снятие"},
        {0x000C, 1, "НС код 12 | ТС1 | снятие"},
        {0x0900, 1, "Gm2>Кпр*Gm1 | ТС1 | возникновение | автореверс вкл"},
        {0x0305, 2, "Отказ памяти | ТС2 | возникновение"},
        {0x060E, 2, "Прочее | ТС4 | снятие"},
        {0x000D, 2, "Переход на осн. питание | ТС1 | снятие"},
    };
    for (const auto& c : cases) EXPECT_EQ(journal_event_text(c.code, c.journal), c.text) << c.code;
    EXPECT_EQ(journal_mode_text(0), "Работа");
    EXPECT_EQ(journal_mode_text(3), "Калибровка");
    // An unknown mode still gets a text, so a caller need not check the range first.
    EXPECT_EQ(journal_mode_text(7), "Неизвестный режим");
}

TEST(Tsrv042Records, JournalReadings) {
    records::Device device;
    device.id = Uuid::new_v4();
    // Record fields are big-endian: 00 00 00 64 is the time 100 and 01 02 the code 258. With no
    // description, the text stays unset.
    const auto ksb = make_archive_reading(parse_journal6_record(hex("00 00 00 64 01 02")), device, PollDataType::Events,
                                          "j_ksb", std::nullopt);
    EXPECT_EQ(ksb.device_id, device.id);
    EXPECT_EQ(ksb.timestamp, DateTime::from_unix(100));
    EXPECT_EQ(ksb.data_type, PollDataType::Events);
    EXPECT_THAT(ksb.values, ElementsAre(RegisterValue{"j_ksb_code", 258, "", 258u, std::nullopt}));
    EXPECT_THAT(
        journal_modes_reading(parse_journal_modes_record(hex("00 00 00 64 02")), device, PollDataType::Events).values,
        ElementsAre(RegisterValue{"j_modes_mode", 2, "", 2u, "Калибровка"}));
    EXPECT_THAT(journal_control_reading(parse_journal_control_record(hex("00 00 00 64 00 10 00 01 00 00")), device,
                                        PollDataType::Events)
                    .values,
                ElementsAre(RegisterValue{"j_control_param", 16, "", 16u, std::nullopt},
                            RegisterValue{"j_control_value", 65536, "", 65536u, std::nullopt}));
    Bytes user = hex("00 00 00 64");
    // 4 time bytes and 32 text bytes, here all NUL. The text becomes empty but is still present in
    // the reading, unlike the nullopt of values that have no text.
    user.resize(36, 0);
    EXPECT_THAT(journal_user_reading(parse_text_record(user), device, PollDataType::Events).values,
                ElementsAre(RegisterValue{"j_user_action", 0, "", std::nullopt, ""}));
    // The blank before the padding shows that NULs go first and blanks after them. The lone FF is
    // not valid UTF-8 and must come out as U+FFFD, the bytes EF BF BD.
    const std::string text = " \xD0\x9F\xD1\x80\xD0\xB8\xD0\xB1\xD0\xBE\xD1\x80\xFF ";  // " Прибор\xFF "
    std::copy(text.begin(), text.end(), user.begin() + 4);
    EXPECT_EQ(parse_text_record(user).text, "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB1\xD0\xBE\xD1\x80\xEF\xBF\xBD");
}

TEST(Tsrv042Records, UserTextAgreesWithPythonLossyDecoding) {
    // Seeded random 32-byte texts, many of them ill-formed; Python's
    // bytes.decode('utf-8', 'replace') is the oracle for the lossy part (the trim is
    // ours: str.strip would also take U+001C..U+001F).
    std::mt19937 random(42);
    std::vector<Bytes> texts;
    // Holds the bytes of valid characters of one to four bytes, along with stray continuation
    // bytes, the invalid leads C0 and F8, and the surrogate form ED A0 80. Bytes are drawn singly,
    // so sequences are often cut short or mixed.
    const Bytes alphabet = hex("41 20 00 C3 A9 D0 9F E2 82 AC F0 9F 98 80 80 BF C0 ED A0 80 F8");
    for (int i = 0; i < 100; ++i) {
        Bytes t(32);
        for (auto& b : t) b = alphabet[random() % alphabet.size()];
        texts.push_back(t);
    }
    // Texts travel to Python and back as hex, so that NULs and malformed bytes survive the script
    // and its line-based output.
    std::string script = "import sys\nfor h in [";
    for (const auto& t : texts) script += "'" + fake_meter::to_hex(t) + "',";
    script += "]:\n    sys.stdout.write(bytes.fromhex(h).decode('utf-8', 'replace').encode('utf-8').hex() + '\\n')\n";
    const auto lines = tcp_poller::test_support::python_lines(script);
    // Must be fatal, since the loop indexes both lists together.
    ASSERT_EQ(lines.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        std::string decoded;
        for (std::size_t k = 0; k + 1 < lines[i].size(); k += 2) {
            decoded.push_back(static_cast<char>(std::stoi(lines[i].substr(k, 2), nullptr, 16)));
        }
        while (!decoded.empty() && decoded.back() == '\0') decoded.pop_back();
        // Only blank and NUL-free edges here: the alphabet's only White_Space is the blank.
        const auto first = decoded.find_first_not_of(' ');
        const auto last = decoded.find_last_not_of(' ');
        // A text of blanks only has no first position and must give an empty string. NULs are
        // stripped just once, before the blanks, so a NUL that is followed by a blank stays: "A",
        // NUL, blank keeps the NUL.
        const auto expected = first == std::string::npos ? std::string() : decoded.substr(first, last - first + 1);
        Bytes record = hex("00 00 00 01");
        record.insert(record.end(), texts[i].begin(), texts[i].end());
        EXPECT_EQ(parse_text_record(record).text, expected) << fake_meter::to_hex(texts[i]);
    }
}

TEST(Tsrv042Records, TruncatedRecordsFailWithTheirMinimumAndNeverReadPastThem) {
    // Every decoder gets every length below its minimum (random bytes) and its minimum
    // itself; the sanitizers catch any read past the data.
    struct Decoder {
        const char* name;
        std::size_t min_len;
        // Returns void so that parsers with different record types fit in one table; the lambdas
        // drop the result.
        std::function<void(std::span<const std::uint8_t>)> parse;
    };
    const std::vector<Decoder> decoders{
        {"ts", 172, [](auto d) { parse_ts_record(d); }},
        {"faults", 246, [](auto d) { parse_faults_record(d); }},
        {"sensor", 188, [](auto d) { parse_sensor_record(d); }},
        {"minute", 138, [](auto d) { parse_minute_record(d); }},
        {"journal6", 6, [](auto d) { parse_journal6_record(d); }},
        {"modes", 5, [](auto d) { parse_journal_modes_record(d); }},
        {"control", 10, [](auto d) { parse_journal_control_record(d); }},
        {"user", 36, [](auto d) { parse_text_record(d); }},
    };
    std::mt19937 random(7);
    for (const auto& d : decoders) {
        // Starts at 0, so an empty span is covered too, and includes the minimum, which must be
        // accepted.
        for (std::size_t len = 0; len <= d.min_len; ++len) {
            // An exact-size heap copy, so that a read past it is a sanitizer error.
            auto data = std::make_unique<std::uint8_t[]>(len);
            for (std::size_t i = 0; i < len; ++i) data[i] = static_cast<std::uint8_t>(random());
            const std::span<const std::uint8_t> span(data.get(), len);
            if (len < d.min_len) {
                try {
                    d.parse(span);
                    ADD_FAILURE() << d.name << " parsed " << len << " bytes";
                } catch (const modbus::ModbusError& e) {
                    // Kind and both lengths are checked, so a decoder that reports another
                    // layout's minimum fails here.
                    EXPECT_EQ(e.kind(), modbus::ModbusError::Kind::Length);
                    EXPECT_EQ(e.expected(), d.min_len);
                    EXPECT_EQ(e.received(), len);
                }
            } else {
                // Random content must pass: the parsers reject by length alone, and odd codes or
                // malformed text are not errors.
                EXPECT_NO_THROW(d.parse(span)) << d.name;
            }
        }
    }
}

}  // namespace
}  // namespace zav::driver::tsrv042
