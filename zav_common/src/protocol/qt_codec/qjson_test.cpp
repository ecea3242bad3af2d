#include "protocol/qt_codec/qjson.hpp"

#include "json/writer.hpp"
#include "protocol/qt_codec/error.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace zav::protocol {
namespace {

using ByteVector = std::vector<std::uint8_t>;

void put32(ByteVector& b, std::size_t at, std::uint32_t v) {
    if (b.size() < at + 4) b.resize(at + 4);
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put16(ByteVector& b, std::size_t at, std::uint16_t v) {
    if (b.size() < at + 2) b.resize(at + 2);
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void append32(ByteVector& b, std::uint32_t v) { put32(b, b.size(), v); }

constexpr std::uint32_t word(std::uint32_t type, std::uint32_t payload, bool inline_flag = false) {
    return type | (inline_flag ? 8u : 0u) | payload << 5;
}

// {"a":3}: size 28, object of one member; table at 12, entry at 16 (key at 24, value
// word 0x65 = the integer 3), key "a".
ByteVector doc36() {
    return {0x71, 0x62, 0x6A, 0x73, 0x01, 0x00, 0x00, 0x00, 0x1C, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x0C, 0x00,
            0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00, 0x65, 0x00, 0x00, 0x00, 0x01, 0x00, 0x61, 0x00};
}

// A document around one container given from its shape on (size filled in).
ByteVector document(const ByteVector& container_body) {
    ByteVector d = {'q', 'b', 'j', 's', 1, 0, 0, 0};
    append32(d, static_cast<std::uint32_t>(container_body.size() + 4));
    d.insert(d.end(), container_body.begin(), container_body.end());
    return d;
}

std::string error_text(const ByteVector& bytes) {
    try {
        const auto [value, used] = parse_qbjs_document(bytes);
        return "ok " + json::to_json(value);
    } catch (const QtCodecError& e) {
        return e.what();
    }
}

TEST(QbjsDocument, ReadsTheSmallObject) {
    const auto [value, used] = parse_qbjs_document(doc36());
    EXPECT_EQ(json::to_json(value), R"({"a":3})");
    EXPECT_EQ(used, 36u);
    // Bytes after the document are ignored.
    auto longer = doc36();
    longer.push_back(0xFF);
    EXPECT_EQ(parse_qbjs_document(longer).second, 36u);
}

// One field of the small document changed per row: each check of the layout in turn.
TEST(QbjsDocument, EachCheckOfTheLayout) {
    struct Row {
        const char* what;
        std::size_t at;  // document offset of the 32-bit field (16-bit when `narrow`)
        std::uint32_t value;
        std::string expected;
        bool narrow = false;
    };
    const std::string bad = "Некорректный бинарный JSON: ";
    // Container offset c is document offset c + 8.
    const Row rows[] = {
        {"version", 4, 2, bad + "неподдерживаемая версия qbjs: 2"},
        {"top size below 12", 8, 8, bad + "base слишком мал"},
        {"top size past the end", 8, 29, "Неожиданный конец данных: ожидалось 37 байт, доступно 36"},
        {"top size near 2^32", 8, 0xFFFFFFFE, "Неожиданный конец данных: ожидалось 4294967302 байт, доступно 36"},
        {"double offset", 28, word(3, 24), bad + "double offset 24 выходит за пределы"},
        {"latin1 offset", 28, word(4, 27, true), bad + "latin1 string offset 27 выходит за пределы"},
        {"latin1 length", 28, word(4, 20, true), bad + "latin1 string len 652 выходит за пределы"},
        {"utf16 offset", 28, word(4, 25), bad + "utf16 string offset 25 выходит за пределы"},
        {"utf16 odd length", 28, word(4, 24), bad + "utf16 string byte_len 6356993 некорректен"},
        {"nested offset", 28, word(6, 17), bad + "nested object/array offset 17 выходит за пределы"},
        {"nested size", 28, word(6, 16), bad + "nested size 24 выходит за пределы base"},
        {"nested too small", 28, word(7, 4), bad + "вложенный объект слишком мал"},
        {"nested: itself", 28, word(6, 0), bad + "документ раскрывается в слишком много значений"},
        {"table offset", 16, 26, bad + "table entry [0] at offset 26 выходит за пределы base (size=28)"},
        {"table offset near 2^32", 16, 0xFFFFFFFC,
         bad + "table entry [0] at offset 4294967292 выходит за пределы base (size=28)"},
        {"count past the table", 12, 5, bad + "entry offset 24 выходит за пределы base (size=28)"},
        {"huge count", 12, 0xFFFFFFFF, bad + "entry offset 24 выходит за пределы base (size=28)"},
        {"entry offset", 20, 17, bad + "entry offset 17 выходит за пределы base (size=28)"},
        {"array entry offset", 12, 2, "ok [null]"},
        {"key offset", 24, 27, bad + "key string offset 27 выходит за пределы"},
        {"key offset near 2^32", 24, 0xFFFFFFFF, bad + "key string offset 4294967295 выходит за пределы"},
        {"key length", 32, 4, bad + "key string len 4 выходит за пределы", true},
        {"empty object: table not read", 12, 1, "ok {}"},
    };
    for (const auto& row : rows) {
        auto d = doc36();
        if (row.narrow) {
            put16(d, row.at, static_cast<std::uint16_t>(row.value));
        } else {
            put32(d, row.at, row.value);
        }
        if (std::string(row.what) == "empty object: table not read") put32(d, 16, 0xFFFFFFF0);
        EXPECT_EQ(error_text(d), row.expected) << row.what;
    }
    // An array whose slot points past the last word.
    auto d = doc36();
    put32(d, 12, 2);   // array of one
    put32(d, 20, 25);  // slot 0
    EXPECT_EQ(error_text(d), bad + "array entry offset 25 выходит за пределы base (size=28)");
}

TEST(QbjsDocument, HeaderAndTextForms) {
    const ByteVector ten = {'q', 'b', 'j', 's', 1, 0, 0, 0, 0, 0};
    EXPECT_EQ(error_text(ten), "Неожиданный конец данных: ожидалось 12 байт, доступно 10");
    EXPECT_EQ(error_text({'q', 'b', 'j', 's', 1}), "Неожиданный конец данных: ожидалось 8 байт, доступно 5");
    // Not "qbjs": JSON text filling the whole document.
    const std::string text = R"({"x":[1,2.5,"я"]})";
    EXPECT_EQ(error_text(ByteVector(text.begin(), text.end())), std::string("ok ") + text);
    const std::string trailing = text + "x";
    EXPECT_EQ(error_text(ByteVector(trailing.begin(), trailing.end()))
                  .rfind("Некорректный бинарный JSON: не валидный JSON: ", 0),
              0u);
    EXPECT_EQ(error_text({'q', 'b', 'j'}).rfind("Некорректный бинарный JSON: не валидный JSON: ", 0), 0u);
    EXPECT_EQ(error_text({'{', '"', 0xC3, 0x28, '"', '}'}),
              "Некорректный бинарный JSON: не UTF-8 текст: некорректная последовательность из 1 байт с позиции 2");
}

TEST(QbjsValue, WordsWithoutData) {
    const ByteVector none;
    struct Case {
        std::uint32_t word;
        std::string json;
    };
    const Case cases[] = {
        {0x00, "null"},
        {0x65, "3"},
        {0x2B, "1"},
        {0x21, "false"},
        {0x02, "true"},
        {0x12, "true"},
        {0x0D, "0"},
        {0xFFFFFFE5, "134217727"},
        {0xFFFFFFEB, "134217727"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::to_json(parse_qbjs_value(none, c.word)), c.json) << std::hex << c.word;
}

TEST(QbjsValue, DoublesAndTexts) {
    ByteVector c(16);
    const auto put_double = [&](double d) {
        std::uint64_t raw;
        std::memcpy(&raw, &d, 8);
        put32(c, 4, static_cast<std::uint32_t>(raw));
        put32(c, 8, static_cast<std::uint32_t>(raw >> 32));
    };
    put_double(-2.5);
    EXPECT_EQ(parse_qbjs_value(c, word(3, 4)), json::Value(-2.5));
    for (double d : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
        put_double(d);
        EXPECT_TRUE(parse_qbjs_value(c, word(3, 4)).is_null());
    }
    // Latin-1: 0xE9 is é.
    ByteVector latin = {3, 0, 'c', 'a', 0xE9};
    EXPECT_EQ(parse_qbjs_value(latin, word(4, 0, true)), json::Value("caé"));
    // UTF-16LE with a surrogate pair; a lone surrogate is refused.
    ByteVector utf16 = {8, 0, 0, 0, 0x2F, 0x04, 0x3D, 0xD8, 0x00, 0xDE, 0x41, 0x00};
    EXPECT_EQ(parse_qbjs_value(utf16, word(4, 0)), json::Value("Я😀A"));
    utf16[6] = 0x41;
    utf16[7] = 0x00;
    try {
        parse_qbjs_value(utf16, word(4, 0));
        FAIL();
    } catch (const QtCodecError& e) {
        EXPECT_EQ(e.kind(), QtCodecError::Kind::InvalidUtf16);
        EXPECT_STREQ(e.what(), "Некорректные UTF-16 данные");
    }
    EXPECT_EQ(latin1_to_string(ByteVector{0x00, 0x7F, 0x80, 0xFF}), std::string("\0\x7F\u0080\u00FF", 6));
    EXPECT_EQ(read_utf16_units(ByteVector{0x01, 0x02, 0x03}), std::vector<std::uint16_t>{0x0201});
}

// A container of `members` (Latin-1 keys, inline integer values) as an object.
ByteVector object_body(const std::vector<std::pair<std::string, std::uint32_t>>& members) {
    ByteVector body;  // from the shape on; container offsets are body offsets + 4
    append32(body, static_cast<std::uint32_t>(members.size() << 1 | 1));
    append32(body, 0);  // table offset, set below
    std::vector<std::uint32_t> entries;
    for (const auto& [key, value] : members) {
        const auto entry = static_cast<std::uint32_t>(body.size() + 4);
        entries.push_back(entry);
        append32(body, entry + 8);
        append32(body, word(5, value));
        put16(body, body.size(), static_cast<std::uint16_t>(key.size()));
        body.insert(body.end(), key.begin(), key.end());
        while (body.size() % 4) body.push_back(0);
    }
    put32(body, 4, static_cast<std::uint32_t>(body.size() + 4));
    for (auto e : entries) append32(body, e);
    return body;
}

TEST(QbjsObject, RepeatedKeysKeepTheirFirstPlace) {
    const auto d = document(object_body({{"b", 1}, {"a", 2}, {"b", 3}}));
    EXPECT_EQ(error_text(d), R"(ok {"b":3,"a":2})");
    // Many members: the same rule, found through the index.
    std::vector<std::pair<std::string, std::uint32_t>> members;
    for (std::uint32_t i = 0; i < 20000; ++i) members.emplace_back(std::string("k") + std::to_string(i % 15000), i);
    const auto [value, used] = parse_qbjs_document(document(object_body(members)));
    const auto& object = value.as_object();
    ASSERT_EQ(object.size(), 15000u);
    EXPECT_EQ(object[0], (json::Member{"k0", 15000}));
    EXPECT_EQ(object[4999], (json::Member{"k4999", 19999}));
    EXPECT_EQ(object[5000], (json::Member{"k5000", 5000}));
}

// Documents that reuse their parts: every one is refused after work in proportion to
// its own size.
TEST(QbjsDocument, SharedPartsCannotGrowTheResult) {
    const std::string budget_values = "Некорректный бинарный JSON: документ раскрывается в слишком много значений";
    const std::string budget_text = "Некорректный бинарный JSON: документ раскрывается в слишком много текста";
    const std::string depth = "Некорректный бинарный JSON: вложенность глубже 128 уровней";

    // An array of 1000 slots naming one word, which names an array of 1000 nulls.
    ByteVector fan;
    append32(fan, 1000 << 1);
    append32(fan, 16);                  // table right after the word at 12
    append32(fan, word(6, 16 + 4000));  // the inner array after the table
    for (int i = 0; i < 1000; ++i) append32(fan, 12);
    append32(fan, 16 + 4000);  // inner: size, shape, table, word, slots
    append32(fan, 1000 << 1);
    append32(fan, 16);
    append32(fan, word(0, 0));
    for (int i = 0; i < 1000; ++i) append32(fan, 12);
    EXPECT_EQ(error_text(document(fan)), budget_values);

    // Two slots naming the top container itself.
    ByteVector two;
    append32(two, 2 << 1);
    append32(two, 16);
    append32(two, word(7, 0));
    append32(two, 12);
    append32(two, 12);
    EXPECT_EQ(error_text(document(two)), budget_values);

    // One Latin-1 text of 60000 bytes named by 100 slots.
    ByteVector shared;
    append32(shared, 100 << 1);
    append32(shared, 16);
    append32(shared, word(4, 16 + 400, true));
    for (int i = 0; i < 100; ++i) append32(shared, 12);
    put16(shared, shared.size(), 60000);
    shared.resize(shared.size() + 60000, 'x');
    EXPECT_EQ(error_text(document(shared)), budget_text);

    // The same text named once is fine.
    put32(shared, 0, 1 << 1);
    const auto [value, used] = parse_qbjs_document(document(shared));
    EXPECT_EQ(value.as_array().at(0).as_string().size(), 60000u);

    // 128 levels of nesting are read, 129 are not.
    const auto nested = [](int levels) {
        // Every level: size, shape (an array of one, the last empty), table at 12, its
        // slot naming the word at 16, which names the next level at 20.
        ByteVector body;
        for (int level = 0; level < levels; ++level) {
            if (level > 0) append32(body, static_cast<std::uint32_t>((levels - level) * 20));
            append32(body, level + 1 < levels ? 1 << 1 : 0);
            append32(body, 12);
            append32(body, 16);
            append32(body, word(6, 20));
        }
        return document(body);
    };
    EXPECT_EQ(error_text(nested(128)).substr(0, 4), "ok [");
    EXPECT_EQ(error_text(nested(129)), depth);
}

// What the decoded values take is counted as they are made, within message_value_room of the
// document: an object whose 10,000 slots all name one member, and an array of 10,000 slots
// naming the top container again (each level reserving room for its elements), are refused
// before they are made.
TEST(QbjsDocument, DecodedValuesStayWithinTheMessageRoom) {
    const std::string too_large = "Сообщение слишком велико: его значения заняли бы более ";
    // Container offset c is body index c - 4 (document() puts the size in front).
    ByteVector members;
    put32(members, 0, 10000 << 1 | 1);
    put32(members, 4, 24);           // the table
    put32(members, 8, 20);           // the entry at 12: its key at 20
    put32(members, 12, word(0, 0));  // and its value, null
    put16(members, 16, 1);
    members.push_back('a');
    members.push_back(0);
    for (int i = 0; i < 10000; ++i) append32(members, 12);
    const auto refused = error_text(document(members));
    EXPECT_TRUE(refused.starts_with(too_large + std::to_string(message_value_room(24 + 40000)))) << refused;

    ByteVector itself;
    append32(itself, 10000 << 1);
    append32(itself, 16);
    append32(itself, word(7, 0));
    for (int i = 0; i < 10000; ++i) append32(itself, 12);
    const auto again = error_text(document(itself));
    EXPECT_TRUE(again.starts_with(too_large + std::to_string(message_value_room(16 + 40000)))) << again;
}

}  // namespace
}  // namespace zav::protocol
