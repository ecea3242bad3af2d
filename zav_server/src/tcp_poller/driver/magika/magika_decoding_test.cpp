// The Magika driver's decoding: gateway versions, system descriptors and flow types, the model
// text, the archive template and its fields, the records in every field type and the search
// bytes, with Python as the oracle where it has one.
#include "tcp_poller/driver/magika/magika.hpp"

#include "fake_meter.hpp"
#include "tcp_poller/driver/support.hpp"
#include "tcp_poller/modbus/error.hpp"
#include "tcp_poller/test_support.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zav::driver {
namespace {

using fake_meter::Bytes;
using fake_meter::hex;
using modbus::ModbusError;
using tcp_poller::test_support::python_lines;
using ::testing::ElementsAre;

// The texts and flags that the driver derives from single registers, checked with fixed examples.
TEST(MagikaTexts, VersionsDescriptorsFlowTypes) {
    using namespace magika;
    struct VersionCase {
        GatewayVersion v;
        std::string_view text, generation;
        bool workaround;
    };
    // The workaround cases sit on the edges of its range: 0x11.0x01 and 0x14.0x15 are the inner
    // corners, while 0x15.0x05, 0x12.0x16 and 0x12.0x00 each lie just outside on one side.
    // 0x4A.0x01 shows that a high first byte alone does not make the new generation.
    for (const auto& c :
         {VersionCase{{0x00, 0x00}, "0x00.0x00", "старое поколение", false},
          VersionCase{{0x4A, 0x01}, "0x4A.0x01", "старое поколение", false},
          VersionCase{{0x12, 0x05}, "0x12.0x05", "2013+", true}, VersionCase{{0x11, 0x01}, "0x11.0x01", "2013+", true},
          VersionCase{{0x14, 0x15}, "0x14.0x15", "2013+", true}, VersionCase{{0x15, 0x05}, "0x15.0x05", "2013+", false},
          VersionCase{{0x12, 0x16}, "0x12.0x16", "2013+", false},
          VersionCase{{0x12, 0x00}, "0x12.0x00", "2013+", false}}) {
        EXPECT_EQ(version_text(c.v), c.text);
        EXPECT_EQ(generation_text(c.v), c.generation);
        EXPECT_EQ(needs_workaround(c.v), c.workaround) << c.text;
    }
    // The type is the number in bits 12 to 14: 0x1055 has 1 and 0x702F has 7.
    EXPECT_EQ(system_text(decode_system(0x1055)), "Отопление (расход:1, темп:1, замкн +подп  raw=0x1055)");
    EXPECT_EQ(system_text(decode_system(0x702F)), "Измерение источника (расход:3, темп:3, откр  raw=0x702F)");
    // Only bit 15 is set, which is outside the type bits, so the type is 0. With no circuit flag
    // set, the text keeps its comma and two spaces before raw.
    EXPECT_EQ(system_text(decode_system(0x8000)), "Энергия (расход:0, темп:0,  raw=0x8000)");
    struct FlowCase {
        std::uint16_t v;
        std::string_view text;
        double value;
    };
    // 0x0105 tells the two results apart: the text names the whole word, 261, while the number is
    // 5, the low byte.
    for (const auto& c :
         {FlowCase{0, "не определён", 0}, FlowCase{1, "электромагн. без реверса", 1}, FlowCase{2, "импульсный", 2},
          FlowCase{5, "электромагн. с реверсом", 5}, FlowCase{3, "тип 3", 3}, FlowCase{0x0105, "тип 261", 5}}) {
        EXPECT_EQ(flow_type_text(c.v), c.text);
        EXPECT_EQ(flow_type_value(c.v), c.value);
    }
}

// Texts read from the meter, with Python's lossy decoding as the oracle.
TEST(MagikaTexts, ModelTextDecodedAsPythonDoes) {
    // In order: no answer, all zeros, a length of 0 before real letters, a space in front and a
    // zero inside the counted part, a length of 64 in a 16-byte answer with a bad UTF-8 byte, and
    // six bytes that are all white space (a tab, a no-break space and an ideographic space) before
    // letters that the length leaves out.
    const std::vector<Bytes> answers = {
        {},
        Bytes(16, 0),
        hex("00 41 42 43 00 00 00 00 00 00 00 00 00 00 00 00"),
        hex("05 20 4D 41 47 00 00 00 00 00 00 00 00 00 00 00"),
        hex("40 D0 9C D0 B0 D0 B3 FF 4B 00 00 00 00 00 00 00"),
        hex("06 09 C2 A0 E3 80 80 20 20 41 42 43 44 45 46 47"),
    };
    // The slice clips a length that is too large, just as the driver must, and zeros are stripped
    // before white space. An empty result falls back to the default name.
    std::string script =
        "def model(b):\n"
        "    if not b: return 'Магика'\n"
        "    t = b[1:1 + b[0]].decode('utf-8', 'replace').rstrip('\\0').strip()\n"
        "    return t or 'Магика'\n";
    for (const auto& a : answers) {
        script += "print(model(bytes([";
        for (const auto b : a) script += std::to_string(b) + ",";
        script += "])))\n";
    }
    const auto expected = python_lines(script);
    // A fatal check, because the loop below indexes both lists with the same counter.
    ASSERT_EQ(expected.size(), answers.size());
    for (std::size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(magika::model_text(answers[i]), expected[i]) << i;
}

// Odd tokens that must still give a field, and the name each one ends up with.
TEST(MagikaTemplate, FieldsAndTheirNames) {
    using magika::FieldType;
    // The unusual cases are a tab as separator, a leading zero (07 is 7), 300 above the limit of
    // 255, a letter instead of a number, a plus sign, an empty name, a dot without a number, and a
    // no-break space that splits "a" from "cSkip".
    const std::string text = "0Day 0Month\t0Year 0Hour 8t@07 1Q@1.2 1Q@300.5 5dT@x 9V@+3 hName i@1. a\u00A0cSkip";
    const auto fields = magika::parse_template(Bytes(text.begin(), text.end()));
    std::vector<std::string> texts;
    for (const auto& f : fields) texts.push_back(f.text());
    EXPECT_THAT(texts, ElementsAre("Day", "Month", "Year", "Hour", "t@7", "Q@1.2", "Q", "dT", "V@3", "Name", "@1", "",
                                   "Skip"));
    EXPECT_EQ(fields[6].dot_number, 5);
    EXPECT_FALSE(fields[6].at_number);
    EXPECT_EQ(fields[10].type, FieldType::ZeroText);
    EXPECT_EQ(fields[11].type, FieldType::Bcd);
    EXPECT_EQ(fields[12].type, FieldType::Skip);
    // Four bytes, two singles: max(13 / 2, 64).
    const std::string example = "0Day 0Month 0Year 0Hour 8t@1 8t@2";
    EXPECT_EQ(magika::record_register_count(magika::parse_template(Bytes(example.begin(), example.end()))), 64u);
    // The largest template: 128 sixteen-byte text fields in 255 bytes.
    std::string largest = "h";
    for (int i = 1; i < 128; ++i) largest += " h";
    EXPECT_EQ(magika::record_register_count(magika::parse_template(Bytes(largest.begin(), largest.end()))), 1024u);
}

// Each window must be refused with invalid_data and the exact message.
TEST(MagikaTemplate, Refusals) {
    struct Case {
        Bytes window;
        std::string message;
    };
    // The first window has a valid "8t" after its zero byte, and the second "0Day" after an FF;
    // both must be ignored, which leaves the template empty. In the last two the bad token starts
    // with a multi-byte character, and the message shows just its first byte: D0 as 'Ð' and E2 as
    // 'â'.
    const std::vector<Case> cases = {
        {hex("20 09 20 0A 00 38 74"), "IO: Магика: пустой шаблон архива"},
        {hex("FF 30 44 61 79"), "IO: Магика: пустой шаблон архива"},
        {Bytes{}, "IO: Магика: пустой шаблон архива"},
        {hex("30 44 61 79 20 62 58"), "IO: Магика: неизвестный тип поля 'b'"},
        {hex("30 44 20 D0 90 58"), "IO: Магика: неизвестный тип поля 'Ð'"},
        {hex("30 44 20 E2 82 AC"), "IO: Магика: неизвестный тип поля 'â'"},
    };
    for (const auto& c : cases) {
        try {
            magika::parse_template(c.window);
            // Reached only if parse_template did not throw.
            ADD_FAILURE() << c.message;
        } catch (const ModbusError& e) {
            EXPECT_EQ(e.what(), c.message);
            EXPECT_EQ(e.io_kind(), modbus::IoKind::invalid_data);
        }
    }
}

std::vector<magika::TemplateField> fields_of(std::string text) {
    return magika::parse_template(Bytes(text.begin(), text.end()));
}

TEST(MagikaRecord, TheExampleRecordInPlainAndBcdDates) {
    // The same moment in both codings: 11 0A 18 05 is 17, 10, 24, 5 as plain bytes, and 17 10 24
    // 05 reads the same as BCD.
    for (const auto& [text, date] : {std::pair{"0Day 0Month 0Year 0Hour 8t@1 8t@2", "11 0A 18 05"},
                                     std::pair{"aDay aMonth aYear aHour 8t@1 8t@2", "17 10 24 05"}}) {
        Bytes bytes = hex(std::string(date) + " 42 8E 80 00 C1 20 00 00");  // 71.25, -10
        // Padded to 128 bytes, which is the smallest record of 64 registers. The padding lies past
        // the last field and must add no value.
        bytes.resize(128, 0);
        const auto record = magika::decode_record(fields_of(text), bytes, false);
        ASSERT_TRUE(record) << text;
        EXPECT_EQ(record->timestamp, *DateTime::from_civil(2024, 10, 17, 5));
        EXPECT_THAT(magika::format_record_values(record->values), ElementsAre("t@1=71.2500 °C", "t@2=-10.0000 °C"));
    }
}

TEST(MagikaRecord, NumbersOfEveryType) {
    // The template has each numeric type once, with names a to n in the order of the codes, plus a
    // Skip in the middle and two fields whose names have units.
    const auto fields = fields_of("0Day 0Month 0Year 1a 2b 3c 4d 5e 6f 6g 7h 9i aj cSkip dk el fm gn 0P 0M");
    // The spacing groups the bytes by field. Most are chosen at a sign edge, such as 80 00 00 and
    // 7F FF FF for I24, and the same FF 38 is read first as signed and then as unsigned
    // hundredths. AB CD belongs to the Skip field.
    const auto bytes =
        hex("01 01 18  FF FE  FF FF FD  80 00 00 01  FF  FF FE  80 00 00  7F FF FF  FF FF FF FE"
            "  3F F8 00 00 00 00 00 00  99  AB CD  FF 38  FF 38  00 00 00 00 00 00 01 00"
            "  FF FF FF FF FF FF FF FF  07 08");
    const auto record = magika::decode_record(fields, bytes, false);
    ASSERT_TRUE(record);
    std::vector<double> numbers;
    for (const auto& v : record->values) numbers.push_back(v.value);
    // Sixteen values: the three date parts and the skipped field are missing, so P and M stand at
    // 14 and 15.
    EXPECT_THAT(numbers, ElementsAre(65534, 16777213, 2147483649.0, -1, -2, -8388608, 8388607, -2, 1.5, 99, -2, 653.36,
                                     256, -1, 7, 8));
    EXPECT_EQ(record->values[14].unit, "атм");
    EXPECT_EQ(record->values[15].unit, "т");
}

TEST(MagikaRecord, TextsShortFieldsAndDates) {
    // A counted text of 0 bytes, a zero-ended text, then a counted text that does not fit.
    const auto texts = fields_of("0Day 0Month 0Year hEmpty iName hLong 8t");
    Bytes bytes = hex("05 03 18 00 D0 9C FF 00 14");
    bytes.resize(bytes.size() + 10, 0x41);
    const auto record = magika::decode_record(texts, bytes, false);
    ASSERT_TRUE(record);
    ASSERT_EQ(record->values.size(), 2u);
    EXPECT_EQ(record->values[0].text_value, "");
    // D0 9C is the Cyrillic letter, and the lone FF becomes the replacement character.
    EXPECT_EQ(record->values[1].text_value, "М\uFFFD");
    EXPECT_THAT(magika::format_record_values(record->values), ElementsAre("Empty=\"\"", "Name=\"М\uFFFD\""));

    // Dates: Python's datetime says which exist.
    struct Case {
        unsigned day, month, year, hour;
    };
    // Includes 29 February in a leap and a common year, month 0 and 13, day 0, hour 24, and the
    // year byte 255, which is a valid 2255.
    const std::vector<Case> dates = {{30, 2, 24, 0}, {29, 2, 24, 0}, {29, 2, 23, 0},   {1, 0, 24, 0},  {1, 13, 24, 0},
                                     {0, 1, 24, 0},  {31, 4, 24, 0}, {31, 12, 99, 23}, {1, 1, 255, 0}, {1, 1, 24, 24}};
    // One try block per date prints either the time or "-", so the output has one line for each
    // case.
    std::string script = "import datetime\n";
    for (const auto& d : dates)
        script += fmt::format(
            "try:\n    print(datetime.datetime({}, {}, {}, {}).strftime('%d.%m.%Y %H:%M'))\n"
            "except ValueError:\n    print('-')\n",
            2000 + d.year, d.month, d.day, d.hour);
    const auto expected = python_lines(script);
    ASSERT_EQ(expected.size(), dates.size());
    const auto date_fields = fields_of("0Day 0Month 0Year 0Hour 8t");
    for (std::size_t i = 0; i < dates.size(); ++i) {
        const auto& d = dates[i];
        Bytes b{static_cast<std::uint8_t>(d.day), static_cast<std::uint8_t>(d.month), static_cast<std::uint8_t>(d.year),
                static_cast<std::uint8_t>(d.hour)};
        b.resize(128, 0);
        const auto r = magika::decode_record(date_fields, b, false);
        // A refused date is shown as "-", the same mark that the script prints.
        EXPECT_EQ(r ? naive_format(r->timestamp, "%d.%m.%Y %H:%M") : "-", expected[i]);
    }
    // No hour field: midnight. No year: no record.
    Bytes b = hex("02 03 19");
    EXPECT_EQ(magika::decode_record(fields_of("0Day 0Month 0Year"), b, false)->timestamp,
              *DateTime::from_civil(2025, 3, 2));
    // The Year field is an F32 here, although its bytes would read as a plausible number. Only U8
    // and BCD fields count as date parts, so the record has no year.
    EXPECT_FALSE(magika::decode_record(fields_of("0Day 0Month 8Year"), hex("02 03 00 00 00 19"), false));
}

TEST(MagikaRecord, SearchBytes) {
    using magika::ArchiveKind;
    struct Case {
        ArchiveKind kind;
        NaiveDateTime from;
        std::string bytes;
    };
    // 0x1F and 0x15 are the search commands 31 and 21, and the minutes do not appear. 1970 and the
    // last hour of 1999 both become 2000-01-01 00:00, and 2100 becomes 31 December 2099 23:00 (1F
    // 0C 63 17). The last case lies in 2099 itself and must pass unchanged.
    for (const auto& c : {Case{ArchiveKind::Hourly, {2024, 1, 15, 10, 30, 0, 0}, "00 1F 0F 01 18 0A"},
                          Case{ArchiveKind::Daily, {2024, 1, 15, 10, 30, 0, 0}, "00 15 0F 01 18 0A"},
                          Case{ArchiveKind::Hourly, {1970, 1, 1, 0, 0, 0, 0}, "00 1F 01 01 00 00"},
                          Case{ArchiveKind::Daily, {1999, 12, 31, 23, 59, 0, 0}, "00 15 01 01 00 00"},
                          Case{ArchiveKind::Hourly, {2100, 1, 1, 0, 0, 0, 0}, "00 1F 1F 0C 63 17"},
                          Case{ArchiveKind::Hourly, {2099, 6, 30, 5, 0, 0, 0}, "00 1F 1E 06 63 05"}}) {
        const auto bytes = magika::search_bytes(c.kind, c.from);
        EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), hex(c.bytes)) << c.bytes;
    }
}

}  // namespace
}  // namespace zav::driver
