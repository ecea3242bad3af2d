/*
 * Tests the decoding of device-server messages at three levels: read_qstring for the
 * length-prefixed type name, decode_frame for a whole binary frame, and decode_text_message for a
 * text one. The helpers build frames by joining a big-endian name with a document, either the
 * fixed doc36 or JSON text, and codec_error turns a refusal into its message. Error texts are
 * compared word for word, so rewording one in the codec breaks these tests. The last test pins the
 * memory room that both kinds of message share.
 */
#include "protocol/qt_codec/frame.hpp"

#include "json/writer.hpp"
#include "protocol/qt_codec/error.hpp"

#include <gtest/gtest.h>

namespace zav::protocol {
namespace {

using ByteVector = std::vector<std::uint8_t>;

ByteVector bytes_of(std::string_view text) { return ByteVector(text.begin(), text.end()); }

// A data-stream text: big-endian byte length, then UTF-16BE units.
ByteVector qstring(std::u16string_view text) {
    // The length counts bytes, not code units: "new_data" has 8 units and so writes 16, and the
    // whole text takes 20 bytes with its prefix.
    const auto length = static_cast<std::uint32_t>(text.size() * 2);
    ByteVector b = {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                    static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    for (const char16_t u : text) {
        b.push_back(static_cast<std::uint8_t>(u >> 8));
        b.push_back(static_cast<std::uint8_t>(u));
    }
    return b;
}

// Taken by value so that a chain such as name + document + tail keeps extending one vector. The
// operands are std types, so the tests find this operator by being in the same namespace, not
// through its arguments.
ByteVector operator+(ByteVector a, const ByteVector& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Gives "no error" when the frame decodes, so a missing refusal shows up as a plain text mismatch.
// An exception of another type is let through and fails the test by itself.
std::string codec_error(const ByteVector& frame) {
    try {
        decode_frame(frame);
        return "no error";
    } catch (const QtCodecError& e) {
        return e.what();
    }
}

// The object {"a":3}: a container of 0x1C = 28 bytes after 8 bytes of signature and version.
// Counted from the size word, the table is at 12, its one slot points to the entry at 16, and the
// entry holds key offset 24 and value word 0x65, which is type 5 with payload 0x65 >> 5 = 3.
const ByteVector doc36 = {0x71, 0x62, 0x6A, 0x73, 0x01, 0x00, 0x00, 0x00, 0x1C, 0x00, 0x00, 0x00,
                          0x03, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00,
                          0x18, 0x00, 0x00, 0x00, 0x65, 0x00, 0x00, 0x00, 0x01, 0x00, 0x61, 0x00};

TEST(QString, Forms) {
    struct Case {
        ByteVector bytes;
        std::string text;
        std::size_t used;
    };
    // The used count is 4 bytes of prefix plus the text, never what follows it. Both length 0 and
    // length 0xFFFFFFFF read as an empty text of 4 bytes, and the emoji is two units, so with x it
    // comes to 4 + 6 = 10.
    const Case cases[] = {
        {{0, 0, 0, 0, 0x41}, "", 4},
        {{0xFF, 0xFF, 0xFF, 0xFF}, "", 4},
        {qstring(u"new_data") + ByteVector{1, 2}, "new_data", 20},
        {qstring(u"Прибор"), "Прибор", 16},
        {qstring(u"\U0001F600x"), "\U0001F600x", 10},
    };
    for (const auto& c : cases) {
        const auto [text, used] = read_qstring(c.bytes);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(used, c.used);
    }
    struct Bad {
        ByteVector bytes;
        std::string error;
    };
    // The odd length 5 is reported as odd although its bytes are short as well, which fixes the
    // order of the two checks. Length 0xFFFFFFFE plus the prefix is 4294967298, a sum that would
    // wrap to 2 in 32 bits and pass.
    const Bad bad[] = {
        {{0, 0, 0}, "Неожиданный конец данных: ожидалось 4 байт, доступно 3"},
        {{0, 0, 0, 5, 0}, "Нечётная длина UTF-16 данных: 5"},
        {{0, 0, 0, 6, 0, 0x41}, "Неожиданный конец данных: ожидалось 10 байт, доступно 6"},
        {{0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 0, 0}, "Неожиданный конец данных: ожидалось 4294967298 байт, доступно 8"},
        {qstring(u"a\xD800"), "Некорректные UTF-16 данные"},
        {qstring(u"\xDC00"), "Некорректные UTF-16 данные"},
    };
    for (const auto& c : bad) {
        try {
            read_qstring(c.bytes);
            ADD_FAILURE() << c.error;
        } catch (const QtCodecError& e) {
            EXPECT_EQ(e.what(), c.error);
        }
    }
}

TEST(DecodeFrame, JsonTextFrames) {
    // One JSON object yields one event for each of these members, in the order of the text; JSON
    // that is not an object is accepted and yields no events.
    const auto events = decode_frame(bytes_of(R"({"new_data":{"socket":{}},"device_list":[]})"));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<NewData>(events[0]));
    EXPECT_TRUE(std::holds_alternative<DeviceList>(events[1]));
    EXPECT_TRUE(decode_frame(bytes_of("[1]")).empty());
    EXPECT_TRUE(decode_frame(bytes_of(" 5 ")).empty());
}

TEST(DecodeFrame, TypeNameAndDocument) {
    // The type name and the small qbjs document; trailing bytes are ignored.
    auto events = decode_frame(qstring(u"other_kind") + doc36 + ByteVector{0xFF, 0xFF});
    ASSERT_EQ(events.size(), 1u);
    const auto& other = std::get<Other>(events[0]);
    EXPECT_EQ(other.type_name, "other_kind");
    EXPECT_EQ(json::to_json(other.value), R"({"a":3})");

    // Nothing after the name: the document is null.
    events = decode_frame(qstring(u"new_data"));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<Other>(events[0]), (Other{"new_data", nullptr}));

    // The empty name in both forms gives the unknown kind.
    for (const ByteVector& name : {ByteVector{0, 0, 0, 0}, ByteVector{0xFF, 0xFF, 0xFF, 0xFF}}) {
        events = decode_frame(name + doc36);
        EXPECT_EQ(std::get<Other>(events.at(0)).type_name, "");
    }

    // A JSON-text document after the name.
    events = decode_frame(qstring(u"new_data") + bytes_of(R"({"socket":{"ip":"a"},"lastdata":{"device":"D"}})"));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<NewData>(events[0]).entry.lastdata->device, "D");
}

TEST(DecodeFrame, Errors) {
    EXPECT_EQ(codec_error({0, 0, 0, 5, 1}), "Нечётная длина UTF-16 данных: 5");
    EXPECT_EQ(codec_error({0, 0}), "Неожиданный конец данных: ожидалось 4 байт, доступно 2");
    // Ten bytes hold the signature and version but not the whole size word, so the count expected
    // is the 12-byte header and not the document's full length. Both numbers are counted from the
    // document's start, after the name.
    auto short_doc = qstring(u"x") + ByteVector(doc36.begin(), doc36.begin() + 10);
    EXPECT_EQ(codec_error(short_doc), "Неожиданный конец данных: ожидалось 12 байт, доступно 10");
    auto v2 = qstring(u"x") + doc36;
    // The name x takes 6 bytes (4 of length, 2 of text) and the signature 4 more, so this is the
    // low byte of the version.
    v2[6 + 4] = 2;
    EXPECT_EQ(codec_error(v2), "Некорректный бинарный JSON: неподдерживаемая версия qbjs: 2");
    auto junk = qstring(u"x") + bytes_of(R"({"a":1}x)");
    // Only the start is compared, because the rest is the JSON reader's own wording.
    EXPECT_EQ(codec_error(junk).rfind("Некорректный бинарный JSON: не валидный JSON: ", 0), 0u);
}

TEST(DecodeTextMessage, Forms) {
    // Text that is not JSON gives an empty optional, while JSON without events gives a present but
    // empty list; callers can tell the two apart.
    EXPECT_FALSE(decode_text_message("not json"));
    EXPECT_FALSE(decode_text_message(""));
    auto none = decode_text_message("[1,2]");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    auto events = decode_text_message(R"({"new_disconnection":[{"ip":"h"},null]})");
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), 1u);
    EXPECT_TRUE(std::holds_alternative<NewDisconnection>(events->front()));
}

// A message's values are read within message_value_room of its size: a device list as the
// device server writes it is read whole; a text built to expand past the room (bare zeros, 40
// bytes in memory for 2 of text) is refused as TooLarge, in a text frame or a binary one.
TEST(DecodeTextMessage, ValuesWithinTheMessageRoom) {
    std::string list = R"({"device_list":[)";
    for (int i = 0; i < 20000; ++i) {
        if (i > 0) list += ',';
        // An entry is about 170 bytes of text, so the list is some 3.4 MB and its room some 54 MB,
        // still under the 64 MiB ceiling. A much longer list would be testing the ceiling instead
        // of the rate per byte.
        list += fmt::format(R"([{{"ip":"10.0.{}.{}","port":4001}},{{"device":"AUT-{}","datetime":"24-05-01 10:00:00",)"
                            R"("t1":55.2,"t2":41.7,"p1":"0.45","p2":"0.31","g1":12.5,"g2":12.1,"q":1234.5,"v":7}}])",
                            i / 256, i % 256, i);
    }
    list += "]}";
    const auto events = decode_text_message(list);
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), 1u);
    ASSERT_TRUE(std::holds_alternative<DeviceList>(events->front()));
    EXPECT_EQ(std::get<DeviceList>(events->front()).entries.size(), 20000u);

    // The text is 200,003 bytes, which gives a room of 16 * 200,003 + 65,536 = 3,265,584 bytes,
    // while 100,001 values of 40 bytes need about 4 million.
    std::string zeros = "[0";
    for (int i = 0; i < 100'000; ++i) zeros += ",0";
    zeros += "]";
    for (const bool text : {true, false}) {
        try {
            if (text) {
                decode_text_message(zeros);
            } else {
                decode_frame(bytes_of(zeros));
            }
            ADD_FAILURE() << "read";
        } catch (const QtCodecError& e) {
            EXPECT_EQ(e.kind(), QtCodecError::Kind::TooLarge);
            EXPECT_EQ(e.what(),
                      fmt::format("Сообщение слишком велико: его значения заняли бы более {} байт памяти (16 на "
                                  "байт сообщения и 64 КиБ, не более 64 МиБ)",
                                  message_value_room(zeros.size())));
        }
    }
    EXPECT_EQ(message_value_room(0), 64u * 1024);
    EXPECT_EQ(message_value_room(1000), 16'000u + 64 * 1024);
    // At 16 MiB the rate alone would give 256 MiB, so this case reaches the ceiling.
    EXPECT_EQ(message_value_room(16u << 20), 64u << 20);
}

}  // namespace
}  // namespace zav::protocol
