#include "json/token_stream.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace zav::json {

namespace {

// How a token is kept: a code byte, then what the code says. The stream never takes more
// bytes than the text it was read from, but for a few bytes at its end and one byte for each
// string of 128 bytes or more (each token stands for at least one byte of text, a number
// keeps no more bytes than its digits, a string its decoded text with its length in front),
// so a document's parsed form costs about its own size, however it is built.
enum class Code : unsigned char {
    object_begin,
    object_end,
    array_begin,
    array_end,
    key,          // varint length, then the text
    string,       // varint length, then the text
    int64,        // zigzag varint
    uint64,       // varint
    f64,          // the 8 bytes of the double
    f64_decimal,  // varint of the digits, zigzag varint of the power of ten: the value the text wrote
    f64_negative_decimal,
    f64_zero,
    f64_negative_zero,
    boolean_false,
    boolean_true,
    null,
};

// The stream's room for a text of `size` bytes: enough that it never grows.
std::size_t stream_room(std::size_t size) { return size + size / 64 + 64; }

void put_varint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7f) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

std::uint64_t get_varint(std::string_view in, std::size_t& at) {
    std::uint64_t v = 0;
    for (unsigned shift = 0;; shift += 7) {
        const auto byte = static_cast<unsigned char>(in[at++]);
        v |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
        if (byte < 0x80) return v;
    }
}

std::uint64_t zigzag(std::int64_t v) {
    return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v < 0 ? -1 : 0);
}
std::int64_t unzigzag(std::uint64_t v) { return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1); }

// The double nearest to digits x 10^power (negated when `negative`); false when out of range.
bool decimal_double(bool negative, std::uint64_t digits, std::int64_t power, double& out) {
    char text[48];
    const auto written = fmt::format_to_n(text, sizeof text, "{}{}e{}", negative ? "-" : "", digits, power);
    const auto [end, result] = std::from_chars(text, written.out, out);
    return result == std::errc{} && end == written.out;
}

// The digits and the power of ten of a JSON number text, trailing zeros of the digits taken
// into the power; false when there are more than 19 significant digits.
bool decimal_parts(std::string_view number, std::uint64_t& digits, std::int64_t& power) {
    digits = 0;
    power = 0;
    std::size_t at = number.starts_with('-') ? 1 : 0;
    int significant = 0;
    bool fraction = false;
    for (; at < number.size(); ++at) {
        const char c = number[at];
        if (c == '.') {
            fraction = true;
            continue;
        }
        if (c < '0' || c > '9') break;
        if (fraction) --power;
        if (digits == 0 && c == '0') continue;
        if (++significant > 19) return false;
        digits = digits * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (at < number.size()) {  // the exponent
        std::int64_t exponent = 0;
        const auto [end, result] =
            std::from_chars(number.data() + at + 1 + (number[at + 1] == '+'), number.data() + number.size(), exponent);
        if (result != std::errc{} || exponent > 100000 || exponent < -100000) return false;
        power += exponent;
    }
    while (digits != 0 && digits % 10 == 0) {
        digits /= 10;
        ++power;
    }
    return true;
}

// Boost.JSON handler that records the document as a stream of tokens. The parser
// validates (RFC 8259, UTF-8, depth); positions are worked out later, only for errors.
struct Recorder {
    static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

    Recorder(std::string* out, std::size_t* count) : stream(out), tokens(count) {}

    std::string* stream;
    std::size_t* tokens;
    std::string buffer;  // parts of a number, or of a string that has escapes

    bool push(Code code) {
        stream->push_back(static_cast<char>(code));
        ++*tokens;
        return true;
    }
    // A string or key whose earlier parts (if any) wait in `buffer`.
    bool push_text(Code code, boost::json::string_view last_part) {
        std::string_view text(last_part.data(), last_part.size());
        if (!buffer.empty()) {
            buffer.append(text);
            text = buffer;
        }
        push(code);
        put_varint(*stream, text.size());
        stream->append(text);
        buffer.clear();
        return true;
    }

    bool on_document_begin(boost::json::error_code&) { return true; }
    bool on_document_end(boost::json::error_code&) { return true; }
    bool on_array_begin(boost::json::error_code&) { return push(Code::array_begin); }
    bool on_array_end(std::size_t, boost::json::error_code&) { return push(Code::array_end); }
    bool on_object_begin(boost::json::error_code&) { return push(Code::object_begin); }
    bool on_object_end(std::size_t, boost::json::error_code&) { return push(Code::object_end); }
    bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        buffer.append(s.data(), s.size());
        return true;
    }
    bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        return push_text(Code::string, s);
    }
    bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        buffer.append(s.data(), s.size());
        return true;
    }
    bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) { return push_text(Code::key, s); }
    bool on_number_part(boost::json::string_view s, boost::json::error_code&) {
        buffer.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t v, boost::json::string_view, boost::json::error_code&) {
        buffer.clear();
        push(Code::int64);
        put_varint(*stream, zigzag(v));
        return true;
    }
    bool on_uint64(std::uint64_t v, boost::json::string_view, boost::json::error_code&) {
        // Only values above INT64_MAX come here; smaller ones arrive as int64.
        buffer.clear();
        push(Code::uint64);
        put_varint(*stream, v);
        return true;
    }
    bool on_double(double approximate, boost::json::string_view s, boost::json::error_code& ec) {
        // The parser's own conversion may be off by one unit in the last place: the text
        // is converted again, exactly (nearest double).
        buffer.append(s.data(), s.size());
        double v = 0;
        const auto [end, result] = std::from_chars(buffer.data(), buffer.data() + buffer.size(), v);
        const bool whole = end == buffer.data() + buffer.size();
        if (result == std::errc::result_out_of_range && whole && std::fabs(approximate) < 1) {
            v = std::copysign(0.0, approximate);  // underflow: 1e-400 reads as zero
        } else if (result != std::errc{} || !whole || !std::isfinite(v)) {
            // 1e400: refused ("number out of range"), never read as infinity
            buffer.clear();
            ec = boost::json::error::exponent_overflow;
            return false;
        }
        push_double(v);
        buffer.clear();
        return true;
    }
    // As few bytes as the text took: zero by its sign alone, a short decimal by its digits and
    // power when they give the same double back, anything else by its 8 bytes.
    void push_double(double v) {
        const bool negative = std::signbit(v);
        if (v == 0) {
            push(negative ? Code::f64_negative_zero : Code::f64_zero);
            return;
        }
        std::uint64_t digits = 0;
        std::int64_t power = 0;
        double back = 0;
        if (decimal_parts(buffer, digits, power) && decimal_double(negative, digits, power, back) && back == v) {
            push(negative ? Code::f64_negative_decimal : Code::f64_decimal);
            put_varint(*stream, digits);
            put_varint(*stream, zigzag(power));
            return;
        }
        push(Code::f64);
        char bytes[sizeof v];
        std::memcpy(bytes, &v, sizeof v);
        stream->append(bytes, sizeof v);
    }
    bool on_bool(bool v, boost::json::error_code&) { return push(v ? Code::boolean_true : Code::boolean_false); }
    bool on_null(boost::json::error_code&) { return push(Code::null); }
    bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return false; }
    bool on_comment(boost::json::string_view, boost::json::error_code&) { return false; }
};

}  // namespace

Token decode_token(std::string_view stream, std::size_t& at) {
    Token t{};
    const auto code = static_cast<Code>(stream[at++]);
    switch (code) {
        case Code::object_begin: t.kind = Tok::object_begin; break;
        case Code::object_end: t.kind = Tok::object_end; break;
        case Code::array_begin: t.kind = Tok::array_begin; break;
        case Code::array_end: t.kind = Tok::array_end; break;
        case Code::key:
        case Code::string:
            t.kind = code == Code::key ? Tok::key : Tok::string;
            t.length = static_cast<std::uint32_t>(get_varint(stream, at));
            t.offset = at;
            at += t.length;
            break;
        case Code::int64:
            t.kind = Tok::int64;
            t.i = unzigzag(get_varint(stream, at));
            break;
        case Code::uint64:
            t.kind = Tok::uint64;
            t.u = get_varint(stream, at);
            break;
        case Code::f64:
            t.kind = Tok::f64;
            std::memcpy(&t.d, stream.data() + at, sizeof t.d);
            at += sizeof t.d;
            break;
        case Code::f64_decimal:
        case Code::f64_negative_decimal: {
            t.kind = Tok::f64;
            const std::uint64_t digits = get_varint(stream, at);
            const std::int64_t power = unzigzag(get_varint(stream, at));
            decimal_double(code == Code::f64_negative_decimal, digits, power, t.d);  // checked as it was kept
            break;
        }
        case Code::f64_zero:
        case Code::f64_negative_zero:
            t.kind = Tok::f64;
            t.d = code == Code::f64_zero ? 0.0 : -0.0;
            break;
        case Code::boolean_false:
        case Code::boolean_true:
            t.kind = Tok::boolean;
            t.b = code == Code::boolean_true;
            break;
        case Code::null: t.kind = Tok::null; break;
    }
    return t;
}

bool record(std::string_view text, std::size_t max_depth, std::string& stream, std::size_t& count, std::size_t& stop) {
    stream.clear();
    stream.reserve(stream_room(text.size()));
    count = 0;
    boost::json::parse_options options;
    options.max_depth = max_depth;
    options.allow_comments = false;
    options.allow_trailing_commas = false;
    options.allow_invalid_utf8 = false;
    boost::json::basic_parser<Recorder> parser(options, &stream, &count);
    boost::json::error_code ec;
    stop = parser.write_some(false, text.data(), text.size(), ec);
    return !ec && stop == text.size();
}

}  // namespace zav::json
