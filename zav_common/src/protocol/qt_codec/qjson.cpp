/*
 * Decodes the document part of a frame into a json::Value and builds the codec's errors.
 * parse_qbjs_document picks the path: without the signature the bytes go through parse_text_json
 * to the counted JSON reader, otherwise the header is checked and a Decoder walks the containers.
 * Inside it container, array, object and value call one another, each nested container being cut
 * to its own span so that its offsets count from its own start. One Decoder serves a whole
 * document, so its limits are shared by every level. The other parse_qbjs functions enter the same
 * walk further in.
 */
#include "protocol/qt_codec/qjson.hpp"

#include "error/decode_error.hpp"
#include "json/reader.hpp"
#include "protocol/qt_codec/error.hpp"
#include "text/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

namespace zav::protocol {

QtCodecError QtCodecError::unexpected_end(std::uint64_t expected, std::uint64_t available) {
    return {Kind::UnexpectedEnd,
            fmt::format("Неожиданный конец данных: ожидалось {} байт, доступно {}", expected, available)};
}
QtCodecError QtCodecError::invalid_utf16() { return {Kind::InvalidUtf16, "Некорректные UTF-16 данные"}; }
QtCodecError QtCodecError::invalid_binary_json(std::string detail) {
    // The message has to be formatted before detail is moved into the error.
    auto message = fmt::format("Некорректный бинарный JSON: {}", detail);
    return {Kind::InvalidBinaryJson, std::move(message), std::move(detail)};
}
QtCodecError QtCodecError::odd_utf16_length(std::uint64_t length) {
    return {Kind::OddUtf16Length, fmt::format("Нечётная длина UTF-16 данных: {}", length)};
}
QtCodecError QtCodecError::too_large(std::uint64_t room) {
    return {Kind::TooLarge,
            fmt::format("Сообщение слишком велико: его значения заняли бы более {} байт памяти ({} на байт сообщения и "
                        "{} КиБ, не более {} МиБ)",
                        room, message_value_per_byte, message_value_allowance / 1024, message_value_most >> 20)};
}

json::Value parse_message_json(std::string_view text) {
    const auto room = message_value_room(text.size());
    json::Reader reader(text, room);
    // Kept outside the try so that a syntax fault leaves as DecodeError. Inside it, the same fault
    // would be reported as a message too large.
    reader.check_syntax();
    // A well-formed text fails to read only past its room.
    json::Value value;
    try {
        value = reader.read_value();
    } catch (const DecodeError&) {
        throw QtCodecError::too_large(room);
    }
    reader.finish();
    return value;
}

namespace {

// The top container is level 1, so 128 levels are read and the 129th is refused. This also bounds
// the recursion, and with it the stack.
constexpr std::size_t max_depth = 128;

template <class... Args>
[[noreturn]] void invalid(fmt::format_string<Args...> format, Args&&... args) {
    throw QtCodecError::invalid_binary_json(fmt::format(format, std::forward<Args>(args)...));
}

// Callers have checked that the bytes are there.
std::uint32_t u32_at(Bytes b, std::uint64_t at) {
    const auto i = static_cast<std::size_t>(at);
    // Each byte is widened to unsigned before its shift, since a promoted int would be shifted
    // into its sign bit by a top byte of 0x80 or more. Joining bytes also works at any alignment
    // and on any host byte order.
    return std::uint32_t{b[i]} | std::uint32_t{b[i + 1]} << 8 | std::uint32_t{b[i + 2]} << 16 |
           std::uint32_t{b[i + 3]} << 24;
}
std::uint16_t u16_at(Bytes b, std::uint64_t at) {
    const auto i = static_cast<std::size_t>(at);
    return static_cast<std::uint16_t>(b[i] | b[i + 1] << 8);
}

// A byte from 0x80 up becomes two: 0xE9 gives 0xC3 0xA9. latin1_size must count by the same rule,
// as the limits are spent before this runs.
void append_latin1(std::string& out, Bytes bytes) {
    for (const std::uint8_t c : bytes) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
}

// The caller must pass no surrogate and nothing above 0x10FFFF, because neither is checked here.
// U+041F, for example, becomes D0 9F.
void append_code_point(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | cp >> 18);
        out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Walks one document while three allowances run down: values, bytes of text, and memory. For a
// container of 28 bytes they start at 7 values, 56 bytes of text and 16 * 28 + 65,536 = 65,984
// bytes of memory. The first two stop offsets that reuse the same parts from multiplying the
// result; each is spent before the thing it pays for is built.
class Decoder {
public:
    // Limits for a document whose top container spans `size` bytes.
    explicit Decoder(std::uint64_t size)
        : values_left_(size / 4), text_left_(size * 2), room_(message_value_room(size)), room_left_(room_) {}

    json::Value container(Bytes c, std::size_t depth) {
        // The caller has checked that c holds at least 12 bytes.
        const std::uint32_t shape = u32_at(c, 4);
        const std::uint32_t table = u32_at(c, 8);
        // The count can be as large as 2^31 - 1 whatever the container's size; it is not checked
        // here but slot by slot as the table is read.
        const std::uint32_t count = shape >> 1;
        return (shape & 1) ? object(c, count, table, depth) : array(c, count, table, depth);
    }

    json::Value value(Bytes c, std::uint32_t word, std::size_t depth) {
        spend_value();
        const std::uint64_t n = c.size();
        const std::uint32_t type = word & 7;
        // The payload has 27 bits: word 0x65 has type 5 and payload 3. It is held in 64 bits so
        // that the sums below cannot wrap.
        const std::uint64_t p = word >> 5;
        const bool inline_flag = (word & 8) != 0;
        switch (type) {
            case 0: return nullptr;
            case 1: return false;
            case 2: return true;
            case 3: {
                if (inline_flag) return p;
                if (p + 8 > n) invalid("double offset {} выходит за пределы", p);
                std::uint64_t raw = std::uint64_t{u32_at(c, p)} | std::uint64_t{u32_at(c, p + 4)} << 32;
                double d;
                std::memcpy(&d, &raw, sizeof d);
                if (!std::isfinite(d)) return nullptr;
                return d;
            }
            case 4: {
                std::string text;
                if (inline_flag) {
                    if (p + 2 > n) invalid("latin1 string offset {} выходит за пределы", p);
                    const std::uint64_t k = u16_at(c, p);
                    // Two checks are needed: the first makes the length readable, the second uses
                    // it to bound the text.
                    if (p + 2 + k > n) invalid("latin1 string len {} выходит за пределы", k);
                    const auto bytes = c.subspan(static_cast<std::size_t>(p + 2), static_cast<std::size_t>(k));
                    spend_text(latin1_size(bytes));
                    charge_text(latin1_size(bytes));
                    append_latin1(text, bytes);
                } else {
                    if (p + 4 > n) invalid("utf16 string offset {} выходит за пределы", p);
                    const std::uint64_t b = u32_at(c, p);
                    if (b % 2 != 0 || p + 4 + b > n) invalid("utf16 string byte_len {} некорректен", b);
                    // UTF-8 of a UTF-16 text is at most 3/2 its size; its units are held meanwhile.
                    spend_text(b / 2 * 3);
                    // For 12 bytes of UTF-16, 6 units, this charges 18 + 12 = 30. The part for the
                    // units is not given back after they are freed, so the count errs on the high
                    // side.
                    charge_text(b / 2 * 3 + b);
                    const auto units =
                        read_utf16_units(c.subspan(static_cast<std::size_t>(p + 4), static_cast<std::size_t>(b)));
                    text = utf16_to_string(units);
                }
                return text;
            }
            case 5: return p;
            // Types 6 and 7 are treated alike: whether the result is an object or an array is
            // decided by the shape word of the nested container, not by the type.
            default: {
                if (p + 12 > n) invalid("nested object/array offset {} выходит за пределы", p);
                const std::uint64_t s = u32_at(c, p);
                // An offset of 0 passes this check and names the container itself, so a container
                // can hold itself. The depth limit and the value allowance are what end such a
                // walk.
                if (p + s > n) invalid("nested size {} выходит за пределы base", s);
                if (s < 12) invalid("вложенный объект слишком мал");
                if (depth + 1 > max_depth) invalid("вложенность глубже {} уровней", max_depth);
                return container(c.subspan(static_cast<std::size_t>(p), static_cast<std::size_t>(s)), depth + 1);
            }
        }
    }

    json::Value array(Bytes c, std::uint32_t count, std::uint32_t table, std::size_t depth) {
        const std::uint64_t n = c.size();
        json::Array elements;
        if (count == 0) return elements;
        // The count is not trusted for the reservation. A slot takes 4 bytes, so slot_position
        // refuses any index past n / 4, and the array never grows beyond the memory charged here.
        const auto room = std::min<std::uint64_t>(count, n / 4);
        charge(room * sizeof(json::Value));
        elements.reserve(static_cast<std::size_t>(room));
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint64_t slot = slot_position(n, table, i);
            const std::uint64_t e = u32_at(c, slot);
            if (n < 4 || e > n - 4) invalid("array entry offset {} выходит за пределы base (size={})", e, n);
            elements.push_back(value(c, u32_at(c, e), depth));
        }
        return elements;
    }

    json::Value object(Bytes c, std::uint32_t count, std::uint32_t table, std::size_t depth) {
        const std::uint64_t n = c.size();
        if (count == 0) return json::Object{};
        json::ObjectBuilder members;
        std::uint64_t index = 0;
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint64_t slot = slot_position(n, table, i);
            const std::uint64_t e = u32_at(c, slot);
            // Testing n < 12 first keeps n - 12 from wrapping. In a container of 28 bytes the last
            // offset accepted is 16, and the 8 bytes of the entry read below then lie inside.
            if (n < 12 || e > n - 12) invalid("entry offset {} выходит за пределы base (size={})", e, n);
            const std::uint64_t key_offset = u32_at(c, e);
            const std::uint32_t word = u32_at(c, e + 4);
            if (key_offset + 2 > n) invalid("key string offset {} выходит за пределы", key_offset);
            const std::uint64_t k = u16_at(c, key_offset);
            if (key_offset + 2 + k > n) invalid("key string len {} выходит за пределы", k);
            const auto key_bytes = c.subspan(static_cast<std::size_t>(key_offset + 2), static_cast<std::size_t>(k));
            spend_text(latin1_size(key_bytes));
            charge_text(latin1_size(key_bytes));
            // The member in the builder's array as that doubles (the new array and the old
            // while both are held), and past its first members in its index, held until the
            // object is whole.
            charge(3 * sizeof(json::Member));
            if (i >= json::ObjectBuilder::linear_limit) {
                // The first member to reach the limit pays for the index of all members so far, i
                // + 1 of them, and each later one pays for itself alone.
                const std::uint64_t more = index_cost * (index == 0 ? i + 1 : 1);
                charge(more);
                index += more;
            }
            std::string key;
            append_latin1(key, key_bytes);
            members.set(key, value(c, word, depth));
        }
        auto object = std::move(members).take();
        // The index goes with the builder, so its memory is returned to the room; members and
        // texts stay charged because they live on in the result. Until this point, nested objects
        // are decoded with the outer index still counted.
        room_left_ += index;
        return object;
    }

    // Called by value() for each value word, and by the entry points for the top container, which
    // no value word leads to. The document {"a":3} therefore spends two.
    void spend_value() {
        if (values_left_ == 0) invalid("документ раскрывается в слишком много значений");
        --values_left_;
    }

private:
    static std::uint64_t latin1_size(Bytes bytes) {
        return bytes.size() + static_cast<std::uint64_t>(
                                  std::count_if(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b >= 0x80; }));
    }

    void spend_text(std::uint64_t bytes) {
        // Compared before subtracting, since the unsigned remainder would otherwise wrap to a huge
        // allowance. charge() below keeps to the same order.
        if (bytes > text_left_) invalid("документ раскрывается в слишком много текста");
        text_left_ -= bytes;
    }

    // Memory of the decoded values, within message_value_room.
    void charge(std::uint64_t bytes) {
        // Reports the whole room rather than what is left of it, so the message states the limit
        // for the document.
        if (bytes > room_left_) throw QtCodecError::too_large(room_);
        room_left_ -= bytes;
    }
    // A text kept in a string: on the heap past what the string holds in itself.
    void charge_text(std::uint64_t length) {
        // Where std::string takes 32 bytes, texts shorter than 16 are not charged, and one of 16
        // is charged 16 + 1 + 16 = 33.
        if (length >= sizeof(std::string) / 2) charge(length + 1 + 16);
    }
    // A node and about two buckets for each member of an object's index.
    static constexpr std::uint64_t index_cost = 48;

    static std::uint64_t slot_position(std::uint64_t n, std::uint64_t table, std::uint64_t i) {
        // All parts are 64-bit, so a table offset and index near their 32-bit limits give a true
        // position, which the next check refuses.
        const std::uint64_t slot = table + 4 * i;
        if (n < 4 || slot > n - 4)
            invalid("table entry [{}] at offset {} выходит за пределы base (size={})", i, slot, n);
        return slot;
    }

    std::uint64_t values_left_;
    std::uint64_t text_left_;
    // Must stay declared before room_left_, which the constructor initialises from it.
    std::uint64_t room_;
    std::uint64_t room_left_;
};

}  // namespace

std::string latin1_to_string(Bytes bytes) {
    std::string out;
    out.reserve(bytes.size());
    append_latin1(out, bytes);
    return out;
}

std::vector<std::uint16_t> read_utf16_units(Bytes bytes) {
    std::vector<std::uint16_t> units(bytes.size() / 2);
    for (std::size_t i = 0; i < units.size(); ++i) units[i] = u16_at(bytes, 2 * i);
    return units;
}

std::string utf16_to_string(std::span<const std::uint16_t> units) {
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char32_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF) {
            // The end of the text is tested first, as a high surrogate may be the last unit and
            // have no neighbour to read.
            if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF)
                throw QtCodecError::invalid_utf16();
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The low half is then
            // skipped, or the next pass would refuse it as unpaired.
            append_code_point(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            throw QtCodecError::invalid_utf16();
        } else {
            append_code_point(out, u);
        }
    }
    return out;
}

std::pair<json::Value, std::size_t> parse_text_json(Bytes bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (const auto fault = text::first_utf8_fault(text)) {
        invalid("не UTF-8 текст: некорректная последовательность из {} байт с позиции {}", fault->length,
                fault->offset);
    }
    try {
        return {parse_message_json(text), bytes.size()};
    } catch (const DecodeError& e) {
        invalid("не валидный JSON: {}", e.message());
    }
}

std::pair<json::Value, std::size_t> parse_qbjs_document(Bytes bytes) {
    const std::uint64_t n = bytes.size();
    if (n < 4 || std::memcmp(bytes.data(), "qbjs", 4) != 0) return parse_text_json(bytes);
    // The header is checked field by field, so a document of 8 to 11 bytes with a wrong version is
    // refused for the version and not for its length.
    if (n < 8) throw QtCodecError::unexpected_end(8, n);
    const std::uint32_t version = u32_at(bytes, 4);
    if (version != 1) invalid("неподдерживаемая версия qbjs: {}", version);
    if (n < 12) throw QtCodecError::unexpected_end(12, n);
    const std::uint64_t size = u32_at(bytes, 8);
    if (n < size + 8) throw QtCodecError::unexpected_end(size + 8, n);
    if (size < 12) invalid("base слишком мал");
    Decoder decoder(size);
    decoder.spend_value();
    // The container begins at its size word, byte 8 of the document, so the header's size covers
    // that word too: 28 + 8 = 36 bytes consumed for a size of 28.
    auto value = decoder.container(bytes.subspan(8, static_cast<std::size_t>(size)), 1);
    return {std::move(value), static_cast<std::size_t>(size + 8)};
}

json::Value parse_qbjs_value(Bytes container, std::uint32_t word) {
    // Room for the one value even in a container too small to hold its word.
    Decoder decoder(std::max<std::uint64_t>(container.size(), 4));
    return decoder.value(container, word, 1);
}

json::Value parse_qbjs_array(Bytes container, std::uint32_t count, std::uint32_t table_offset) {
    // Count and table offset come from the caller; the container's own size and shape words are
    // not read. Under 4 bytes the value allowance is 0, so even an empty array is refused. The
    // object form below behaves the same way.
    Decoder decoder(container.size());
    decoder.spend_value();
    return decoder.array(container, count, table_offset, 1);
}

json::Value parse_qbjs_object(Bytes container, std::uint32_t count, std::uint32_t table_offset) {
    Decoder decoder(container.size());
    decoder.spend_value();
    return decoder.object(container, count, table_offset, 1);
}

}  // namespace zav::protocol
