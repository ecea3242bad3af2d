// M-Bus frame checks and data records: every refusal with its text, the decoding of
// each value code, and meter bytes chosen at random that must never crash the parser.
#include "tcp_poller/driver/sks3/mbus.hpp"

#include "fake_meter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace zav::driver::sks3 {
namespace {

using fake_meter::hex;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Returns the refusal's message, or "accepted" when nothing was thrown. No expected error has that
// text, so a missing check shows up as a failed row. Exceptions of other types are not caught and
// fail the test.
std::string frame_error(const Bytes& bytes) {
    try {
        parse_mbus_frame(bytes);
    } catch (const modbus::ModbusError& e) {
        // Checked here for each refusal: a malformed frame has to count as invalid data, not as a
        // time-out, which an archive walk takes as the end of the archive.
        EXPECT_EQ(e.kind(), modbus::ModbusError::Kind::Io);
        EXPECT_EQ(e.io_kind(), modbus::IoKind::invalid_data);
        return e.what();
    }
    return "accepted";
}

std::string records_error(const Bytes& bytes) {
    try {
        parse_mbus_records(bytes);
    } catch (const modbus::ModbusError& e) {
        return e.what();
    }
    return "accepted";
}

TEST(MbusFrame, ChecksInOrderWithTheirTexts) {
    struct Case {
        const char* bytes;
        const char* error;
    };
    // The rows spoil the good frames 10 5B 05 60 16 and 68 03 03 68 08 05 72 7F 16, whose
    // checksums are 5B + 05 = 60 and 08 + 05 + 72 = 7F. Where a row has two faults, its text shows
    // which check comes first: 68 00 00 68 01 16 is refused for the checksum before L = 0 is
    // looked at.
    const Case cases[] = {
        {"", "IO: СКС-3 M-Bus: пустой ответ"},
        {"E5 E5", "IO: СКС-3 M-Bus: ACK: ожидался 1 байт, получено 2"},
        {"10 5B 05 60", "IO: СКС-3 M-Bus: short frame: ожидалось 5 байт, получено 4"},
        {"10 5B 05 61 17", "IO: СКС-3 M-Bus: short frame: стоп-байт 0x17 != 16h"},
        {"10 5B 05 61 16", "IO: СКС-3 M-Bus: short frame: checksum 0x61 != ожидаемый 0x60"},
        {"68 03 03 68 08 05 72 7F", "IO: СКС-3 M-Bus: long frame: минимум 9 байт, получено 8"},
        {"68 03 04 68 08 05 72 7F 16", "IO: СКС-3 M-Bus: long frame: L1=3 != L2=4"},
        {"68 03 03 69 08 05 72 7F 16", "IO: СКС-3 M-Bus: long frame: 2й стартовый байт 0x69 != 68h"},
        {"68 04 04 68 08 05 72 00 7F", "IO: СКС-3 M-Bus: long frame: ожидалось 10 байт, получено 9"},
        {"68 03 03 68 08 05 72 7F 7E", "IO: СКС-3 M-Bus: long frame: стоп-байт 0x7e != 16h"},
        {"68 03 03 68 08 05 72 7E 16", "IO: СКС-3 M-Bus: long frame: checksum 0x7e != ожидаемый 0x7f"},
        // L below 3 needs a correct checksum, a stop byte and further bytes to reach 9.
        {"68 00 00 68 00 16 00 00 00", "IO: СКС-3 M-Bus: long frame: L=0 < 3 (минимум C+A+CI)"},
        {"68 00 00 68 01 16 00 00 00", "IO: СКС-3 M-Bus: long frame: checksum 0x01 != ожидаемый 0x00"},
        {"68 02 02 68 08 05 0D 16 00", "IO: СКС-3 M-Bus: long frame: L=2 < 3 (минимум C+A+CI)"},
        {"5A", "IO: СКС-3 M-Bus: неизвестный стартовый байт 0x5a"},
    };
    for (const auto& c : cases) EXPECT_EQ(frame_error(hex(c.bytes)), c.error) << c.bytes;
}

TEST(MbusFrame, AcknowledgementsAndLongFrames) {
    // The single byte E5 and a whole short frame both count as an acknowledgement, so a caller
    // waiting for one needs only is_ack.
    EXPECT_TRUE(parse_mbus_frame(hex("E5")).is_ack());
    EXPECT_TRUE(parse_mbus_frame(hex("10 5B 05 60 16")).is_ack());
    EXPECT_TRUE(parse_mbus_frame(hex("10 5B 05 60 16 AA BB")).is_ack());  // bytes after the fifth are ignored

    // L counts C, A and CI as well as the data, so L = 3 is the smallest good frame and leaves the
    // data empty.
    const auto empty = parse_mbus_frame(hex("68 03 03 68 08 05 72 7F 16"));
    EXPECT_EQ(empty.kind, MbusFrame::Kind::Long);
    EXPECT_EQ(empty.c, 0x08);
    EXPECT_EQ(empty.a, 0x05);
    EXPECT_EQ(empty.ci, 0x72);
    EXPECT_THAT(empty.data, IsEmpty());

    auto bytes = mbus_long_frame(0x08, 0xFE, 0x76, hex("01 02 03"));
    bytes.push_back(0xE5);  // trailing bytes are ignored
    const auto f = parse_mbus_frame(bytes);
    EXPECT_EQ(f.ci, 0x76);
    EXPECT_EQ(f.data, hex("01 02 03"));

    // The largest frame: L = 255.
    const auto big = parse_mbus_frame(mbus_long_frame(0x08, 0x01, 0x72, Bytes(252, 0xAB)));
    EXPECT_EQ(big.data.size(), 252u);
}

TEST(MbusRecords, SplittingAndItsRefusals) {
    EXPECT_THAT(parse_mbus_records({}), IsEmpty());
    // Fillers between records and at the end; 0F stops before malformed bytes.
    const auto r = parse_mbus_records(hex("2F 04 03 10 27 00 00 2F 01 FD 17 05 2F 0F 04"));
    ASSERT_EQ(r.size(), 2u);
    // The fields are DIF, DIFE list, VIF, VIFE list and data. In the second record FD has its
    // extension bit set, so 17 goes to the VIFE list and 05 is the one byte DIF 01 promises. The
    // final 04 would be refused for its missing VIF if parsing went on past 0F.
    EXPECT_EQ(r[0], (MbusRecord{0x04, {}, 0x03, {}, hex("10 27 00 00")}));
    EXPECT_EQ(r[1], (MbusRecord{0x01, {}, 0xFD, hex("17"), hex("05")}));
    EXPECT_THAT(parse_mbus_records(hex("1F 04")), IsEmpty());
    EXPECT_THAT(parse_mbus_records(hex("2F")), IsEmpty());
    // An extension bit still set when the data end: the VIFE list just ends.
    const auto open = parse_mbus_records(hex("00 83 80"));
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].vife, hex("80"));
    // Variable length taken raw; text VIF given no length byte of its own.
    const auto lvar = parse_mbus_records(hex("0D 7C 03 41 42 43 01 FC 09 07"));
    ASSERT_EQ(lvar.size(), 2u);
    EXPECT_EQ(lvar[0].data, hex("41 42 43"));
    EXPECT_EQ(lvar[1].vife, hex("09"));
    EXPECT_EQ(lvar[1].data, hex("07"));

    // Stricter than the open VIFE list above: a record needs its VIF, so data that end after the
    // DIF or within its extensions are refused.
    EXPECT_EQ(records_error(hex("04")), "IO: СКС-3 M-Bus: VIF: неожиданный конец данных");
    EXPECT_EQ(records_error(hex("84 80 80")), "IO: СКС-3 M-Bus: VIF: неожиданный конец данных");
    EXPECT_EQ(records_error(hex("0D 03")), "IO: СКС-3 M-Bus: LVAR: неожиданный конец данных");
    EXPECT_EQ(records_error(hex("04 03 10 27")), "IO: СКС-3 M-Bus: данные блока: нужно 4 байт с позиции 2, доступно 2");
    // Positions count from the start of all the records, not of the failing one: the first record
    // takes bytes 0 to 2, the second has DIF, VIF and length at 3 to 5, and its five bytes should
    // begin at 6, where one is left.
    EXPECT_EQ(records_error(hex("01 03 05 0D 03 05 01")),
              "IO: СКС-3 M-Bus: данные блока: нужно 5 байт с позиции 6, доступно 1");
}

// Decodes every record of `hex_records` with one name counter.
std::vector<records::RegisterValue> decode_all(std::string_view hex_records) {
    // The counter has to outlive the loop, since it numbers repeated names; a new one for each
    // record would give every repeat the plain name.
    MbusNameCounter names;
    std::vector<records::RegisterValue> values;
    for (const auto& rec : parse_mbus_records(hex(hex_records))) {
        if (auto v = decode_mbus_record(rec, names)) values.push_back(std::move(*v));
    }
    return values;
}

// EXPECT does not stop the test, so an empty result is replaced by a default value instead of
// reading values[0] out of range.
records::RegisterValue decode_one(std::string_view hex_record) {
    auto values = decode_all(hex_record);
    EXPECT_EQ(values.size(), 1u) << hex_record;
    return values.empty() ? records::RegisterValue{} : values[0];
}

TEST(MbusDecode, NamesUnitsAndScaling) {
    struct Case {
        const char* record;
        const char* name;
        const char* unit;
        double value;
    };
    // In 0A 5A 34 12, DIF 0A means two BCD bytes, low byte first, so 1234, and VIF 5A scales by
    // 0.1 to 123.4. In C4 01 0B, bit 0x40 of the DIF gives storage 1 and the extension adds 1 <<
    // 1, hence energy_3. In 03 3B 01 00 80 the three bytes are sign-extended: 0x800001 is
    // -8388607, then times 0.001.
    const Case cases[] = {
        {"04 03 10 27 00 00", "energy", "Wh", 10000},
        {"44 03 10 27 00 00", "energy_1", "Wh", 10000},
        {"04 06 10 27 00 00", "energy", "Wh", 10000000},
        {"84 10 13 E8 03 00 00", "volume_t1", "m³", 1},
        {"04 86 02 01 00 00 00", "energy_error", "Wh", 1000},
        {"04 86 82 10 01 00 00 00", "energy_error", "Wh", 1000},  // any VIFE 00-03 marks the error
        {"04 86 10 01 00 00 00", "energy", "Wh", 1000},
        {"C4 01 0B 01 00 00 00", "energy_3", "J", 1000},
        {"0A 5A 34 12", "temp_flow", "°C", 123.4},
        {"0A 5A 34 F2", "temp_flow", "°C", -23.4},
        {"0A 67 34 12", "temp_external", "°C", 1234},
        {"02 5F FF FF", "temp_return", "°C", -1},
        {"02 60 E8 03", "temp_diff", "K", 1},
        {"02 69 64 00", "pressure", "bar", 1},
        {"01 18 FF", "mass", "kg", -0.001},
        {"03 3B 01 00 80", "flow", "m³/h", -8388607e-3},
        {"02 44 10 00", "flow", "m³/min", 16e-3},
        {"02 4F 10 00", "flow", "m³/s", 16e-2},
        {"02 53 10 00", "mass_flow", "kg/h", 16},
        {"05 2B 00 00 C0 3F", "power", "W", 1.5},
        {"05 29 00 00 C0 3F", "power", "W", 1.5e-2},
        {"02 35 01 00", "power", "J/h", 100000},
        {"02 20 3C 00", "on_time", "s", 60},
        {"02 21 3C 00", "on_time", "s", 3600},
        {"02 22 02 00", "on_time", "s", 7200},
        {"02 23 02 00", "on_time", "s", 172800},
        {"02 24 3C 00", "operating_time", "s", 60},
        {"02 27 01 00", "operating_time", "s", 86400},
        {"02 6E 05 00", "hca", "", 5},
        {"0C 78 78 56 34 12", "fabrication_no", "", 12345678},
        {"01 7A 05", "bus_address", "", 5},
        {"41 7C 07", "mfr_specific_1", "", 7},
        {"01 FF 02 07", "mfr_specific_0", "", 7},  // no error marker for manufacturer codes
        {"01 FD 17 09", "unknown", "", 9},
        {"01 FD 02 09", "unknown_error", "", 9},
        {"01 FB 10 09", "unknown", "", 9},
        {"01 70 09", "unknown", "", 9},
        {"06 03 01 00 00 00 00 80", "energy", "Wh", -140737488355327},
        {"07 00 FF FF FF FF FF FF FF 7F", "energy", "Wh", 9223372036854775807e-3},
        {"0E 13 99 99 99 99 99 99", "volume", "m³", 999999999999e-3},
        {"00 03", "energy", "Wh", 0},
        {"0D 03 02 FF FF", "energy", "Wh", 0},  // variable-length bytes are not interpreted
    };
    for (const auto& c : cases) {
        const auto v = decode_one(c.record);
        EXPECT_EQ(v.name, c.name) << c.record;
        EXPECT_EQ(v.unit, c.unit) << c.record;
        EXPECT_DOUBLE_EQ(v.value, c.value) << c.record;
        EXPECT_FALSE(v.raw_value) << c.record;
        EXPECT_FALSE(v.text_value) << c.record;
    }
}

TEST(MbusDecode, StorageAndTariffFromExtensions) {
    // Storage 1 + (5 << 1) = 11, tariff 2 from the first extension and 1 << 2 from the second.
    const auto v = decode_one("C4 A5 10 03 01 00 00 00");
    EXPECT_EQ(v.name, "energy_11_t6");
    // Ten extensions with every storage nibble set: bits past 31 are dropped, not shifted in.
    const auto wide = decode_one("84 8F 8F 8F 8F 8F 8F 8F 8F 8F 0F 03 01 00 00 00");
    // Bit 0 comes from the DIF and is clear, and the extensions fill bits 1 to 31, which makes
    // 2^32 - 2.
    EXPECT_EQ(wide.name, "energy_4294967294");
    // An extension carries two tariff bits against four of storage, so filling 32 tariff bits
    // takes sixteen of them, hence the long chain. The DIF's bit 0x40 supplies storage bit 0.
    const auto rec = parse_mbus_records(hex("C4 FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF 3F 03 01 00 00 00"));
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(mbus_storage_number(rec[0]), 0xFFFFFFFFu);
    EXPECT_EQ(mbus_tariff(rec[0]), 0xFFFFFFFFu);
}

TEST(MbusDecode, RepeatedNamesAndSkippedRecords) {
    // The third record, DIF 08, carries no data and uses up no number, so the energy after it is
    // energy_3 and not energy_4. The 0D record of length 0 gives no value either. Names with a
    // tariff are counted on their own.
    const auto values = decode_all(
        "04 03 01 00 00 00 04 03 02 00 00 00 08 03 04 03 03 00 00 00 0D 03 00 "
        "84 10 03 04 00 00 00 84 10 03 05 00 00 00");
    std::vector<std::string> names;
    for (const auto& v : values) names.push_back(v.name);
    EXPECT_THAT(names, ElementsAre("energy", "energy_2", "energy_3", "energy_t1", "energy_t1_2"));
    EXPECT_DOUBLE_EQ(values[2].value, 3);
}

TEST(MbusDecode, Dates) {
    struct Case {
        const char* record;
        const char* name;
        const char* text;
    };
    // Worked through for 05 33: the low five bits of 05 give day 5, the low nibble of 33 gives
    // month 3, and the year joins the top three bits of the first byte (0) to the top nibble of
    // the second (3 << 3 = 24). In 1E 0E the low six bits give minute 30 and the low five hour 14.
    // Year 81 falls in the 1900s, year 80 in the 2000s.
    const Case cases[] = {
        {"02 6C 05 33", "date", "05.03.2024"},
        {"02 6C FF 2C", "date", "31.12.2023"},
        {"04 6D 1E 0E 05 33", "datetime", "05.03.2024 14:30"},
        {"04 6D DE EE 05 33", "datetime", "05.03.2024 14:30"},  // invalid and summer-time flags ignored
        {"02 6C 21 A1", "date", "01.01.1981"},                  // year 81
        {"02 6C 01 A1", "date", "01.01.2080"},                  // year 80
        {"02 6C 1D 22", "date", "29.02.2016"},
        {"02 6C 05 3D", "date", "invalid date"},                // month 13
        {"02 6C 1F 32", "date", "invalid date"},                // 31 February
        {"02 6C 00 33", "date", "invalid date"},                // day 0
        {"01 6C 05", "date", "invalid date"},                   // one byte only
        {"00 6C", "date", "invalid date"},                      // no data, coding 0
        {"04 6D 3C 0E 05 33", "datetime", "invalid datetime"},  // minute 60
        {"04 6D 1E 18 05 33", "datetime", "invalid datetime"},  // hour 24
        {"03 6D 1E 0E 05", "datetime", "invalid datetime"},
        {"42 6C 05 33", "date_1", "05.03.2024"},
        {"0C 6D 1E 0E 05 33", "datetime", "05.03.2024 14:30"},  // whatever the coding
    };
    for (const auto& c : cases) {
        const auto v = decode_one(c.record);
        EXPECT_EQ(v.name, c.name) << c.record;
        // A date that cannot be read still gives a value with its name; only the text tells, and
        // the number is 0 either way.
        EXPECT_EQ(v.text_value, std::optional<std::string>(c.text)) << c.record;
        EXPECT_EQ(v.value, 0.0) << c.record;
        EXPECT_EQ(v.unit, "") << c.record;
    }
}

TEST(MbusDecode, BinaryCodedDecimal) {
    EXPECT_EQ(mbus_bcd(hex("34 12")), 1234);
    // A top digit of F, or of A in the next line, is a minus sign and is left out of the number. A
    // 9 there is an ordinary digit, so 9F below is 9 * 10 + 15 = 105.
    EXPECT_EQ(mbus_bcd(hex("34 F2")), -234);
    EXPECT_EQ(mbus_bcd(hex("34 A2")), -234);
    EXPECT_EQ(mbus_bcd(hex("F5")), -5);
    EXPECT_EQ(mbus_bcd(hex("9F")), 105);
    EXPECT_EQ(mbus_bcd(hex("0B")), 11);  // digits A-F count 10-15
    EXPECT_EQ(mbus_bcd(hex("99 99 99 99 99 99")), 999999999999);
    EXPECT_EQ(mbus_bcd(hex("78 56 34 12")), 12345678);
}

// Random meter bytes: every call either refuses with a ModbusError or gives a result;
// nothing reads outside the input (the sanitizer build checks that) or hangs.
TEST(MbusRobustness, RandomBytesNeverCrash) {
    // The seed is fixed so that a failing round comes back on the next run.
    std::mt19937 random(20240305);
    std::size_t frames = 0, records = 0;
    for (int round = 0; round < 20000; ++round) {
        Bytes bytes(random() % 270);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
        // Bias towards the interesting starts so that deeper checks are reached.
        if (!bytes.empty() && round % 2 == 0) {
            // Odd rounds stay raw. Even ones that have bytes are wrapped in a frame with good
            // lengths and checksum, cut to the 252 data bytes L can count. Every other one of
            // these then has one bit flipped: rounds 2, 6 and 10 go in whole, 0, 4 and 8 damaged.
            bytes = mbus_long_frame(0x08, bytes[0], 0x72,
                                    Bytes(bytes.begin(), bytes.begin() + std::min<std::size_t>(bytes.size(), 252)));
            if (round % 4 == 0) bytes[random() % bytes.size()] ^= static_cast<std::uint8_t>(1u << (random() % 8));
        }
        try {
            const auto f = parse_mbus_frame(bytes);
            ++frames;
            auto parsed = parse_mbus_records(f.data);
            MbusNameCounter names;
            for (const auto& r : parsed) {
                if (decode_mbus_record(r, names)) ++records;
            }
        } catch (const modbus::ModbusError&) {
        }
        // The same bytes again as bare records, in a try of their own, because a refused frame
        // leaves the first one before any record is parsed.
        try {
            MbusNameCounter names;
            for (const auto& r : parse_mbus_records(bytes)) decode_mbus_record(r, names);
        } catch (const modbus::ModbusError&) {
        }
    }
    // Without these two checks the test would also pass if every input were refused at once.
    EXPECT_GT(frames, 0u);
    EXPECT_GT(records, 0u);
}

}  // namespace
}  // namespace zav::driver::sks3
