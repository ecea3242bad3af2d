/*
 * Turns request text into typed values and failures into the wording a client sees. A date-time is
 * first rewritten to fixed digit widths and only then parsed, so DateTime::parse stays the one
 * place that refuses bad text. The reader helpers take the string first and hand a parse failure
 * back to the reader, which reports it with a position.
 */
#include "records/codec.hpp"

#include "error/decode_error.hpp"

#include <fmt/format.h>

namespace zav::records::detail {

std::string json_unexpected(const json::Value& value) {
    switch (value.kind()) {
        case json::Kind::null: return "null";
        case json::Kind::boolean: return decode::unexpected_bool(value.as_bool());
        case json::Kind::int64: return decode::unexpected_signed(value.as_int64());
        case json::Kind::uint64: return decode::unexpected_unsigned(value.as_uint64());
        case json::Kind::f64: return decode::unexpected_float(value.as_f64());
        case json::Kind::string: return decode::unexpected_string(value.as_string());
        case json::Kind::array: return "sequence";
        case json::Kind::object: return "map";
    }
    // Reached only if kind() holds something outside the enumerators, since each case above
    // returns.
    return "map";
}

DecodeError element_error(std::size_t index, const DecodeError& error) {
    return decode::custom(fmt::format("[{}]: {}", index, error.what()));
}

Uuid read_json_uuid(json::Reader& r) {
    const std::string text = r.read_string();
    try {
        return Uuid::parse(text);
    } catch (const DecodeError& e) {
        r.fail(e);
    }
}

namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// The API's date-time text in the form the RFC 3339 reader takes: a year of fewer than
// four digits and one-digit month, day, hour, minute and second padded with zeros, the
// minus sign U+2212 of an offset written "-", and blanks between the offset's hours and
// minutes dropped. Text that does not follow the form is left for the reader to refuse.
std::string normalize_datetime(std::string_view text) {
    std::string out;
    // Eight spare bytes cover the most padding possible: three zeros for a one-digit year and one
    // for each of five other fields.
    out.reserve(text.size() + 8);
    std::size_t i = 0;
    // Copies one run of digits, padded on the left to `width`. Counting goes one past `max_digits`
    // so that a long run is refused instead of split: "123" with a limit of 2 gives n = 3 and
    // false.
    auto field = [&](std::size_t max_digits, std::size_t width) {
        std::size_t n = 0;
        while (i + n < text.size() && is_digit(text[i + n]) && n <= max_digits) ++n;
        if (n == 0 || n > max_digits) return false;
        out.append(width - std::min(width, n), '0');
        out.append(text.substr(i, n));
        i += n;
        return true;
    };
    auto literal = [&](auto accepts) {
        if (i >= text.size() || !accepts(text[i])) return false;
        out += text[i++];
        return true;
    };
    const bool ok = field(4, 4) && literal([](char c) { return c == '-'; }) && field(2, 2) &&
                    literal([](char c) { return c == '-'; }) && field(2, 2) &&
                    literal([](char c) { return c == 'T' || c == 't' || c == ' '; }) && field(2, 2) &&
                    literal([](char c) { return c == ':'; }) && field(2, 2) &&
                    literal([](char c) { return c == ':'; }) && field(2, 2);
    // `out` may already hold a padded half of the text, so the untouched input is returned and the
    // parser's error concerns what was sent.
    if (!ok) return std::string(text);
    // The rest: fraction, blanks, zone.
    while (i < text.size() && (is_digit(text[i]) || text[i] == '.' || text[i] == ' ')) out += text[i++];
    if (text.substr(i).starts_with("\xE2\x88\x92")) {
        out += '-';
        // U+2212 takes three bytes in UTF-8.
        i += 3;
    } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        out += text[i++];
    } else {
        out.append(text.substr(i));
        return out;
    }
    std::size_t hours = 0;
    while (i < text.size() && is_digit(text[i]) && hours < 2) out += text[i++], ++hours;
    if (hours == 2) {
        std::size_t blanks = i;
        while (blanks < text.size() && text[blanks] == ' ') ++blanks;
        // Blanks are skipped only when two digits follow: "+03 00" becomes "+0300", while "+03
        // :00" keeps its blank.
        if (blanks > i && blanks + 2 <= text.size() && is_digit(text[blanks]) && is_digit(text[blanks + 1])) i = blanks;
    }
    out.append(text.substr(i));
    return out;
}

}  // namespace

DateTime parse_input_datetime(std::string_view text) { return DateTime::parse(normalize_datetime(text)); }

DateTime read_json_datetime(json::Reader& r) {
    const std::string text = r.read_string();
    try {
        return parse_input_datetime(text);
    } catch (const DecodeError& e) {
        r.fail(e);
    }
}

}  // namespace zav::records::detail
