// Magika archives: the record template, record decoding and the walk through the
// command register and the data window.
#include "async/cancellation.hpp"
#include "log/log.hpp"
#include "tcp_poller/driver/magika/magika.hpp"
#include "tcp_poller/driver/magika/magika_internal.hpp"
#include "tcp_poller/driver/session.hpp"
#include "tcp_poller/driver/support.hpp"
#include "tcp_poller/modbus/data_decoder.hpp"
#include "tcp_poller/modbus/error.hpp"
#include "tcp_poller/modbus/registers.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <map>
#include <utility>

namespace zav::driver {

using modbus::ModbusError;
using records::RegisterValue;

namespace magika {

namespace {

// Bytes a field takes in the size of a record request.
constexpr std::array<std::uint8_t, 18> field_sizes = {1, 2, 3, 4, 1, 2, 3, 4, 4, 8, 1, 2, 2, 2, 8, 8, 16, 16};

// The codes of FieldType are indices into field_sizes, so a type inserted in the enum without its
// size in the same place shifts every later size. For the two text types the 16 is only the share
// of the request size; decode_record works out their real length from the bytes.
std::size_t field_size(FieldType type) noexcept { return field_sizes[static_cast<std::size_t>(type)]; }

// Maps the first character of a template token to the type whose enum value it encodes: '0' to '9'
// give 0 to 9, 'a' gives 10, and 'c' to 'i' give 11 to 17, so 'd' becomes 11 + 1 = 12, I16Centi.
// There is no type for 'b', which is why the letters are handled in two steps.
std::optional<FieldType> field_type(char c) noexcept {
    if (c >= '0' && c <= '9') return static_cast<FieldType>(c - '0');
    if (c == 'a') return FieldType::Bcd;
    if (c >= 'c' && c <= 'i') return static_cast<FieldType>(11 + (c - 'c'));
    return std::nullopt;
}

// A decimal number 0..255 with an optional leading '+'; nullopt for anything else.
std::optional<std::uint8_t> small_number(std::string_view text) noexcept {
    // One plus sign is dropped, so "+3" gives 3; a lone "+" is then empty and gives nullopt like
    // an empty text.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checked after every digit, so a long run of digits stops here before `value` can
        // overflow.
        if (value > 255) return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

// The length of the code point starting with `lead` in well-formed UTF-8.
std::size_t code_point_length(unsigned char lead) noexcept {
    // Lead bytes 0xC0 to 0xDF start two bytes, 0xE0 to 0xEF three and the rest four. A
    // continuation byte would be taken for a lead byte of two, hence the need for well-formed
    // input.
    return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

// Joins the payload bits of one code point: the lead byte gives 5, 6 or 3 bits for lengths 2, 3
// and 4, and each following byte gives 6. C2 A0 becomes 0x02 << 6 | 0x20 = 0xA0, the no-break
// space. All `length` bytes must lie within `text`.
char32_t code_point_at(std::string_view text, std::size_t at, std::size_t length) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    switch (length) {
        case 1: return byte(0);
        case 2: return char32_t(byte(0) & 0x1F) << 6 | (byte(1) & 0x3F);
        case 3: return char32_t(byte(0) & 0x0F) << 12 | char32_t(byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
        default:
            return char32_t(byte(0) & 0x07) << 18 | char32_t(byte(1) & 0x3F) << 12 | char32_t(byte(2) & 0x3F) << 6 |
                   (byte(3) & 0x3F);
    }
}

// The pieces of well-formed UTF-8 `text` between runs of White_Space.
std::vector<std::string_view> white_space_tokens(std::string_view text) {
    // The tokens are views into `text`, so the string behind it must outlive them.
    std::vector<std::string_view> tokens;
    std::size_t start = 0;
    for (std::size_t at = 0; at < text.size();) {
        // The length is capped at the bytes left, so neither the step nor the token can run past
        // the end of the text.
        const auto length = std::min(code_point_length(static_cast<unsigned char>(text[at])), text.size() - at);
        if (text::is_white_space(code_point_at(text, at, length))) {
            // In a run of white space `start` already equals `at` from the second character on, so
            // no empty token is stored. parse_template relies on this when it takes front() of
            // each token.
            if (at > start) tokens.push_back(text.substr(start, at - start));
            start = at + length;
        }
        at += length;
    }
    // The last token has no white space behind it to close it, so it is added here.
    if (start < text.size()) tokens.push_back(text.substr(start));
    return tokens;
}

// The byte as the character U+00xx, in UTF-8.
std::string latin1_char(unsigned char byte) {
    if (byte < 0x80) return std::string(1, static_cast<char>(byte));
    // The top two bits go into the lead byte and the low six into the second: 0xD0 gives C3 90,
    // which is 'Ð'.
    return {static_cast<char>(0xC0 | byte >> 6), static_cast<char>(0x80 | (byte & 0x3F))};
}

// The unit depends on the bare field name without its numbers, so t@1 and t@2 both get °C. The
// lookup is case-sensitive ("t" is not "T"), and an unknown name gives an empty unit, which
// format_record_values leaves out.
std::string_view unit_of(std::string_view name) noexcept {
    static const std::map<std::string_view, std::string_view> units = {
        {"M", "т"},      {"SM", "т"},     {"pM", "т"},      {"uM", "т"},    {"P", "атм"},    {"Q", "Гкал"},
        {"SQ", "Гкал"},  {"V", "м³"},     {"SV", "м³"},     {"t", "°C"},    {"Thv", "°C"},   {"Tr", "мин"},
        {"Tn", "мин"},   {"Tdt", "мин"},  {"STr", "мин"},   {"STn", "мин"}, {"Tmin", "мин"}, {"Tmax", "мин"},
        {"Tsuh", "мин"}, {"Tnkp", "мин"}, {"Tavar", "мин"},
    };
    const auto it = units.find(name);
    return it == units.end() ? std::string_view{} : it->second;
}

// The number of a numeric field of `size` bytes at the start of `d`.
double number_of(FieldType type, std::span<const std::uint8_t> d) {
    // The field is first read as an unsigned big-endian integer of its own width; the cases below
    // only reinterpret those bits. The caller must have checked that `d` holds field_size(type)
    // bytes, as decode_record does.
    const auto u = modbus::be_uint(d, 0, field_size(type));
    switch (type) {
        case FieldType::U8:
        case FieldType::U16:
        case FieldType::U24:
        case FieldType::U32:
        case FieldType::U64: return static_cast<double>(u);
        // Narrowing to the field's own width before widening to double brings back the sign: 0xFF
        // becomes -1 and not 255.
        case FieldType::I8: return static_cast<std::int8_t>(u);
        case FieldType::I16: return static_cast<std::int16_t>(u);
        case FieldType::I24:
            // No built-in type has 24 bits, so the sign is taken from bit 23 by hand: 0x800000
            // gives 8388608 - 16777216 = -8388608, while 0x7FFFFF stays 8388607.
            return u & 0x800000 ? static_cast<double>(static_cast<std::int64_t>(u) - 0x1000000)
                                : static_cast<double>(u);
        case FieldType::I32: return static_cast<std::int32_t>(u);
        case FieldType::I64: return static_cast<double>(static_cast<std::int64_t>(u));
        // The bits are taken over as an IEEE float, not converted as a number: 0x428E8000 is
        // 71.25.
        case FieldType::F32: return std::bit_cast<float>(static_cast<std::uint32_t>(u));
        case FieldType::F64: return std::bit_cast<double>(u);
        case FieldType::Bcd: return modbus::bcd_byte(static_cast<std::uint8_t>(u));
        // Hundredths, signed here and unsigned in the next case: the bytes FF 38 give -200 / 100 =
        // -2 as I16Centi but 65336 / 100 = 653.36 as U16Centi.
        case FieldType::I16Centi: return static_cast<std::int16_t>(u) / 100.0;
        case FieldType::U16Centi: return static_cast<double>(u) / 100.0;
        case FieldType::Skip:
        case FieldType::CountedText:
        case FieldType::ZeroText: break;
    }
    return 0;
}

// Bytes that are not valid UTF-8 come out as U+FFFD, so the result is well-formed, as
// code_point_length and code_point_at require.
std::string bytes_text(std::span<const std::uint8_t> bytes) {
    return text::utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

std::string_view archive_kind_text(ArchiveKind kind) noexcept {
    return kind == ArchiveKind::Hourly ? "часовой" : "суточный";
}

Commands commands(ArchiveKind kind) noexcept {
    // The values follow the member order of Commands: select_template, search, next, end.
    return kind == ArchiveKind::Hourly ? Commands{30, 31, 6, 8} : Commands{20, 21, 2, 4};
}

std::string TemplateField::text() const {
    std::string text = name;
    if (at_number) {
        // Appended piece by piece: "@" + to_string(...) trips GCC 12's false
        // string-overflow warning in optimised builds.
        text += '@';
        text += std::to_string(*at_number);
        if (dot_number) {
            text += '.';
            text += std::to_string(*dot_number);
        }
    }
    return text;
}

std::vector<TemplateField> parse_template(std::span<const std::uint8_t> window) {
    // The template ends at the first 00 or FF byte, and whatever follows in the window is ignored.
    // Without such a byte the whole window is the template.
    const auto end = std::find_if(window.begin(), window.end(), [](std::uint8_t b) { return b == 0x00 || b == 0xFF; });
    // `text` and the tokens below are views into this string, so it has to stay alive until the
    // loop is done; the field names are copied out of it.
    const std::string decoded = bytes_text(window.first(static_cast<std::size_t>(end - window.begin())));
    const auto text = text::trim_white_space(decoded);
    if (text.empty()) throw ModbusError::io(modbus::IoKind::invalid_data, "Магика: пустой шаблон архива");
    std::vector<TemplateField> fields;
    for (const auto token : white_space_tokens(text)) {
        const auto type = field_type(token.front());
        if (!type) {
            // One unknown character refuses the whole template, since without that field's size
            // the position of every later field would be unknown. The message shows only the first
            // byte of the token, as a Latin-1 character, even where it starts a longer UTF-8
            // sequence.
            throw ModbusError::io(modbus::IoKind::invalid_data,
                                  "Магика: неизвестный тип поля '" +
                                      latin1_char(static_cast<unsigned char>(token.front())) + "'");
        }
        TemplateField field;
        field.type = *type;
        const auto rest = token.substr(1);
        const auto at = rest.find('@');
        // Without an '@', `at` is npos and substr takes the whole rest as the name. The name may
        // be empty, as for the token "a".
        field.name = std::string(rest.substr(0, at));
        if (at != std::string_view::npos) {
            const auto numbers = rest.substr(at + 1);
            const auto dot = numbers.find('.');
            // A number that does not parse leaves its optional empty and the field stays in the
            // template: "5dT@x" is an I16 named dT without a number. The field must not be
            // dropped, as its bytes still count in the record.
            field.at_number = small_number(numbers.substr(0, dot));
            if (dot != std::string_view::npos) field.dot_number = small_number(numbers.substr(dot + 1));
        }
        fields.push_back(std::move(field));
    }
    if (fields.empty()) throw ModbusError::io(modbus::IoKind::invalid_data, "Магика: шаблон не содержит полей");
    return fields;
}

// Six fields "0Day 0Month 0Year 0Hour 8t@1 8t@2" take 4 × 1 + 2 × 4 = 12 bytes, so (12 + 1) / 2 =
// 6 registers, raised to 64. The + 1 rounds an odd byte count up to a whole register.
std::uint16_t record_register_count(const std::vector<TemplateField>& fields) noexcept {
    std::size_t bytes = 0;
    for (const auto& f : fields) bytes += field_size(f.type);
    // A template is one window of 256 bytes: at most 128 fields of 16 bytes.
    return static_cast<std::uint16_t>(std::clamp<std::size_t>((bytes + 1) / 2, 64, 1024));
}

// Walks the fields in template order with a running byte offset. Date parts are set aside, Skip
// fields are stepped over, and all others become values in the same order. A record that ends
// early keeps the values decoded so far, but without a valid date everything is dropped.
std::optional<Record> decode_record(const std::vector<TemplateField>& fields, std::span<const std::uint8_t> raw,
                                    bool workaround) {
    // Declared outside the block because `bytes` may point into it for the rest of the function;
    // without the swap `bytes` stays on the caller's data.
    std::vector<std::uint8_t> swapped;
    std::span<const std::uint8_t> bytes = raw;
    if (workaround && raw.size() > 512) {
        swapped.assign(raw.begin(), raw.end());
        // Exchanges the two bytes of each register from offset 512 on; the first 512 bytes stay as
        // they are. The bound i + 1 leaves a single last byte untouched.
        for (std::size_t i = 512; i + 1 < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
        bytes = swapped;
    }
    Record record;
    std::optional<unsigned> day, month, year, hour;
    std::size_t offset = 0;
    for (const auto& field : fields) {
        // Fields beyond the end of the data are left out without a warning. The check also
        // guarantees that rest[0], the length byte of a counted text, exists.
        if (offset >= bytes.size()) break;
        const auto rest = bytes.subspan(offset);
        std::size_t need = field_size(field.type);
        // A counted text takes its length byte plus that many bytes, not the 16 of field_size:
        // with the length byte 0x14 it needs 21 bytes.
        if (field.type == FieldType::CountedText) need = 1 + std::size_t{rest[0]};
        if (field.type == FieldType::ZeroText) need = 1;
        if (rest.size() < need) {
            // A field that does not fit ends the decoding, as the start of the next one cannot be
            // known. It is no failure of the record: the values before it remain, and the date is
            // still judged below.
            log().warn("Магика: ошибка декодирования поля {}: {}", field.text(), ModbusError::short_response().what());
            break;
        }
        if (field.type == FieldType::CountedText || field.type == FieldType::ZeroText) {
            std::span<const std::uint8_t> text_bytes;
            if (field.type == FieldType::CountedText) {
                text_bytes = rest.subspan(1, rest[0]);
                offset += 1 + text_bytes.size();
            } else {
                // Without a zero byte the text takes all that is left, and the offset then lies
                // one past the end, so the loop stops at the next field.
                const auto zero = std::find(rest.begin(), rest.end(), std::uint8_t{0});
                text_bytes = rest.first(static_cast<std::size_t>(zero - rest.begin()));
                offset += text_bytes.size() + 1;
            }
            record.values.push_back(text_value(field.text(), bytes_text(text_bytes)));
            continue;
        }
        // `rest` was cut before this step and still starts at the current field, so number_of
        // below reads the right bytes.
        offset += field_size(field.type);
        if (field.type == FieldType::Skip) continue;
        const double number = number_of(field.type, rest);
        // Only one-byte unsigned and BCD fields can carry a date part. A "Year" of another type,
        // such as F32, becomes an ordinary value and leaves the record without a year. The date
        // parts themselves never appear among the values, and if a name repeats, the last one
        // counts.
        if (field.type == FieldType::U8 || field.type == FieldType::Bcd) {
            const auto part = static_cast<unsigned>(number);
            if (field.name == "Day") {
                day = part;
                continue;
            }
            if (field.name == "Month") {
                month = part;
                continue;
            }
            if (field.name == "Year") {
                year = part;
                continue;
            }
            if (field.name == "Hour") {
                hour = part;
                continue;
            }
        }
        record.values.push_back(number_value(field.text(), number, unit_of(field.name)));
    }
    if (workaround) {
        const auto last_named = [&](std::string_view name) {
            // Searches from the back, so the last value of that name is used. The full name is
            // compared, so a numbered field such as pM@1 does not match, and a text is passed over
            // because it has no number to exchange.
            const auto it = std::find_if(record.values.rbegin(), record.values.rend(),
                                         [&](const RegisterValue& v) { return v.name == name && !v.text_value; });
            return it == record.values.rend() ? nullptr : &*it;
        };
        auto* pm = last_named("pM");
        auto* um = last_named("uM");
        // Only the numbers change places; names and units stay. If either value is absent, nothing
        // is exchanged.
        if (pm && um) std::swap(pm->value, um->value);
    }
    // The hour is optional and counts as 0 when the template has none; day, month and year are
    // required. This filters by plain range, and from_civil then refuses days such as 30 February.
    // The walk takes the nullopt as the end of the archive.
    if (!day || !month || !year || *month < 1 || *month > 12 || *day < 1 || *day > 31 || hour.value_or(0) > 23)
        return std::nullopt;
    const auto timestamp =
        DateTime::from_civil(static_cast<std::int32_t>(2000 + *year), *month, *day, hour.value_or(0));
    if (!timestamp) return std::nullopt;
    record.timestamp = *timestamp;
    return record;
}

// Numbers get four decimals. A text is placed between quotes as it is, without escaping quotes
// inside it.
std::vector<std::string> format_record_values(const std::vector<RegisterValue>& values) {
    std::vector<std::string> texts;
    texts.reserve(values.size());
    for (const auto& v : values) {
        if (v.text_value) texts.push_back(v.name + "=\"" + *v.text_value + "\"");
        else if (!v.unit.empty()) texts.push_back(fmt::format("{}={} {}", v.name, fixed_number(v.value, 4), v.unit));
        else texts.push_back(fmt::format("{}={}", v.name, fixed_number(v.value, 4)));
    }
    return texts;
}

std::array<std::uint8_t, 6> search_bytes(ArchiveKind kind, const NaiveDateTime& from) noexcept {
    // The meter keeps two-digit years: a date outside 2000..2099 is sent as the nearest
    // hour within them.
    NaiveDateTime at = from;
    if (at.year < 2000) at = NaiveDateTime{2000, 1, 1, 0, 0, 0, 0};
    if (at.year > 2099) at = NaiveDateTime{2099, 12, 31, 23, 0, 0, 0};
    // Six bytes fill three registers, so the write at 0x03E9 covers the command register and the
    // first two of the data window. 2024-01-15 10:30 for the hourly archive gives 00 1F 0F 01 18
    // 0A: command 31, day 15, month 1, year 24, hour 10. Minutes are dropped.
    return {0x00,
            static_cast<std::uint8_t>(commands(kind).search),
            static_cast<std::uint8_t>(at.day),
            static_cast<std::uint8_t>(at.month),
            static_cast<std::uint8_t>(at.year % 100),
            static_cast<std::uint8_t>(at.hour)};
}

}  // namespace magika

using namespace magika;

namespace {

// The select command has to be written first, as the window then holds the template of the chosen
// archive. A failed write or read and a template that parse_template refuses all leave as
// exceptions, so the poll ends before any record is read.
boost::asio::awaitable<std::vector<TemplateField>> fetch_template(modbus::DeviceConnection& connection,
                                                                  magika::ArchiveKind kind) {
    auto select_task = modbus::modbus_write_register(connection, command_register, commands(kind).select_template);
    co_await std::move(select_task);
    // 128 registers are the 256 bytes of the template window. That is more than the 125 of one
    // answer, so it takes two reads.
    auto window_task = read_window(connection, data_window, 128);
    const auto window = co_await std::move(window_task);
    co_return parse_template(window);
}

}  // namespace

namespace {

// One walk of an archive through its "next" command: where its records and lines go, and
// how many records it has read. It ends at the first hand-over that finds the receiver gone.
struct RecordWalk {
    // The walk owns none of these; the references point to objects of magika_walk_archive or its
    // caller, which must live until the walk has been awaited to its end.
    modbus::DeviceConnection& connection;
    const records::Device& device;
    records::PollDataType stored_type;
    const async::CancellationToken& cancel;
    RangeOutput output;
    DriverPollResult& result;
    // Raised once a record's line is handed over and before its reading is, so it can include a
    // record whose reading found the receiver gone.
    std::size_t read = 0;

    boost::asio::awaitable<bool> line(std::string text) { return hand_line(output, result, std::move(text)); }

    // A line that also goes to the server's log, and the end of the walk.
    boost::asio::awaitable<void> last_line(std::string text, bool warning) {
        if (warning) log().warn("Магика: {}", text);
        else log().info("Магика: {}", text);
        // The answer of the hand-over is not needed, because the walk ends after this line either
        // way. The text is moved only now, after the log has used it.
        auto task = line(std::move(text));
        co_await std::move(task);
    }

    // The records from the meter's position on, at most `limit`, each past the one before
    // and none past `upper`.
    boost::asio::awaitable<void> walk(const std::vector<TemplateField>& fields, bool workaround, std::size_t limit,
                                      std::optional<DateTime> upper, std::uint16_t next_command);
};

boost::asio::awaitable<void> RecordWalk::walk(const std::vector<TemplateField>& fields, bool workaround,
                                              std::size_t limit, std::optional<DateTime> upper,
                                              std::uint16_t next_command) {
    // The size comes from the template alone and is the same for each record of the walk.
    const auto registers = record_register_count(fields);
    WalkProgress progress;  // each "next" record must lie past the one before
    for (std::size_t i = 0; i < limit; ++i) {
        // Cancellation is looked at once per record, before the next command goes out, so a record
        // already begun is still read and handed over.
        if (cancel.is_cancelled()) {
            auto task = last_line(fmt::format("Опрос отменён, прочитано {} записей", read), false);
            co_await std::move(task);
            co_return;
        }
        modbus::Bytes bytes;
        // C++ allows no co_await inside a catch handler, so the handler only stores the message
        // and the line is sent after it.
        std::optional<std::string> failure;
        try {
            // Each pass writes "next" and then reads the window, the first pass included. The
            // order matters: the window read belongs to the record that the command has just
            // called up.
            auto next_task = modbus::modbus_write_register(connection, command_register, next_command);
            co_await std::move(next_task);
            auto record_task = read_window(connection, data_window, registers);
            bytes = co_await std::move(record_task);
        } catch (const ModbusError& e) {
            failure = fmt::format("Ошибка чтения записи {}: {}, сохранено {} записей", i + 1, e.what(), read);
        }
        if (failure) {
            auto task = last_line(std::move(*failure), true);
            co_await std::move(task);
            co_return;
        }
        auto record = decode_record(fields, bytes, workaround);
        if (!record) {
            // No valid date means that the archive has no further record here, so this is logged
            // as information and not as a warning.
            auto task = last_line(fmt::format("Пустая запись на позиции {}, прочитано {} записей", i + 1, read), false);
            co_await std::move(task);
            co_return;
        }
        // A `to` that names no real instant bounds nothing.
        if (upper && record->timestamp > *upper) {
            log().info("Достигнута верхняя граница даты, прочитано {} записей", read);
            co_return;
        }
        // A meter that answers "next" with the same or an older record would otherwise fill the
        // result with repeats until `limit` is reached.
        if (!progress.advances(record->timestamp)) {
            auto task = last_line(progress.stalled_line(record->timestamp), true);
            co_await std::move(task);
            co_return;
        }
        // The line has to be formatted before the values are moved into the reading below.
        auto text = line(fmt::format("  #{}: [{}] {}", read + 1, naive_format(record->timestamp, "%d.%m.%Y %H:%M"),
                                     join(format_record_values(record->values), ", ")));
        if (!co_await std::move(text)) co_return;
        ++read;
        records::Reading reading;
        reading.device_id = device.id;
        reading.timestamp = record->timestamp;
        reading.data_type = stored_type;
        reading.values = std::move(record->values);
        auto send = hand_reading(output, result, std::move(reading));
        if (!co_await std::move(send)) co_return;
    }
}

}  // namespace

// The calls build on each other: the identity gives the firmware version for the workaround, the
// template gives the record layout, the search sets the start, and only then does the walk read
// records. Errors in the steps before the walk leave as exceptions, while a Modbus error within it
// ends it with a line and keeps what was handed over.
boost::asio::awaitable<DriverPollResult> magika_walk_archive(modbus::DeviceConnection& connection,
                                                             const records::Device& device, ArchiveRequest request,
                                                             const async::CancellationToken& cancel,
                                                             RangeOutput output) {
    const auto& [data_type, from, to, start_index, max_records, walk_limits] = request;
    using T = records::PollDataType;
    if (data_type != T::Hourly && data_type != T::Daily && data_type != T::Archive) {
        throw ModbusError::io(modbus::IoKind::invalid_input,
                              fmt::format("Тип данных {} не поддерживается Магика (только Hourly/Daily)",
                                          records::poll_data_type_debug_name(data_type)));
    }
    const auto kind = data_type == T::Hourly ? magika::ArchiveKind::Hourly : magika::ArchiveKind::Daily;
    const auto kind_text = archive_kind_text(kind);
    const auto command = commands(kind);
    DriverPollResult result;
    // An Archive request is stored as Daily, the kind it is read as. The initialisers follow the
    // member order of RecordWalk, and `read` keeps its 0.
    RecordWalk walk{connection, device, data_type == T::Hourly ? T::Hourly : T::Daily, cancel, output, result};

    auto identity_task = read_identity(connection);
    const auto identity = co_await std::move(identity_task);
    const bool workaround = needs_workaround(identity.version);
    auto template_task = fetch_template(connection, kind);
    const auto fields = co_await std::move(template_task);
    log().info("Магика: шаблон {} архива: {} полей", kind_text, fields.size());
    std::vector<std::string> field_texts;
    for (const auto& f : fields) field_texts.push_back(f.text());
    for (auto& text : {"Модель: " + identity.model, fmt::format("Учётных систем: {}", identity.systems),
                       fmt::format("Архив: {}, прошивка: {}{}", kind_text, version_text(identity.version),
                                   workaround ? " [WORKAROUND]" : ""),
                       fmt::format("Шаблон: {} полей [{}]", fields.size(), join(field_texts, ", "))}) {
        auto task = walk.line(text);
        // A receiver that is already gone ends the poll here, before the search and the first
        // record.
        if (!co_await std::move(task)) co_return result;
    }

    // Without a `from` no search is sent, and the walk goes on from wherever the meter stands.
    if (from) {
        const auto search = search_bytes(kind, *from);
        auto search_task = modbus::modbus_write_registers(connection, command_register, search);
        co_await std::move(search_task);
        log().info("Магика: поиск с даты {}", naive_utc_text(*from));
    }
    // The built-in caps are 3000 hours, which is 125 days, and 730 days. max_records can only
    // lower them: without it 0xFFFF stands in, which is above both, and a value of 0 reads no
    // record.
    const std::size_t limit =
        std::min<std::size_t>(kind == magika::ArchiveKind::Hourly ? 3000 : 730, max_records.value_or(0xFFFF));
    auto records_task = walk.walk(fields, workaround, limit, to ? naive_to_utc(*to) : std::nullopt, command.next);
    co_await std::move(records_task);

    // The archive is closed however the walk ended, as after a cancellation.
    try {
        auto end_task = modbus::modbus_write_register(connection, command_register, command.end);
        co_await std::move(end_task);
    } catch (const ModbusError& e) {
        // An error while closing is only logged, so it does not turn a finished walk into a failed
        // poll.
        log().warn("Магика: ошибка END архива: {}", e.what());
    }
    log().info("Магика {}: чтение {} архива завершено, {} записей", identity.model, kind_text, walk.read);
    co_return result;
}

}  // namespace zav::driver
