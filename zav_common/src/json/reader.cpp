#include "json/reader.hpp"

#include "json/scanner.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace zav::json {

namespace {

constexpr std::size_t max_depth = 128;
constexpr std::size_t npos = static_cast<std::size_t>(-1);

enum class Tok : unsigned char {
    object_begin,
    object_end,
    array_begin,
    array_end,
    key,
    string,
    int64,
    uint64,
    f64,
    boolean,
    null,
};

// A token as the reader hands it out, decoded from the stream below.
struct Token {
    Tok kind;
    std::uint32_t length;  // of a string or key text
    union {
        std::int64_t i = 0;
        std::uint64_t u;
        double d;
        bool b;
        std::uint64_t offset;  // of a string or key text in the stream
    };
};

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

// The token that starts at `at` in `stream`; `at` moves past it.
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

Kind kind_of(Tok t) {
    switch (t) {
        case Tok::object_begin: return Kind::object;
        case Tok::array_begin: return Kind::array;
        case Tok::string: return Kind::string;
        case Tok::int64: return Kind::int64;
        case Tok::uint64: return Kind::uint64;
        case Tok::f64: return Kind::f64;
        case Tok::boolean: return Kind::boolean;
        case Tok::null: return Kind::null;
        default: break;
    }
    throw Error("JSON reader: no value here (the caller is out of step with the document)");
}

// The "unexpected" words of type errors for a token (`str`: the text of a string).
std::string unexpected_text(const Token& t, std::string_view str) {
    switch (t.kind) {
        case Tok::string: return decode::unexpected_string(str);
        case Tok::int64: return decode::unexpected_signed(t.i);
        case Tok::uint64: return decode::unexpected_unsigned(t.u);
        case Tok::f64: return decode::unexpected_float(t.d);
        case Tok::boolean: return decode::unexpected_bool(t.b);
        case Tok::null: return "null";
        case Tok::object_begin: return "map";
        case Tok::array_begin: return "sequence";
        default: return "value";
    }
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

struct Reader::Impl {
    std::string_view text;
    std::string stream;           // the tokens, one after the other (see Code)
    std::size_t count = 0;        // of tokens in the stream
    bool broken = false;          // the parser stopped before the end of the text
    std::size_t parser_stop = 0;  // where it stopped
    std::size_t next = 0;         // the next token to read
    std::size_t last = npos;      // the last token read
    std::size_t next_at = 0;      // where the next token starts in the stream
    Token next_token{};           // the next token, decoded
    std::size_t next_end = npos;  // where it ends in the stream; npos until it is decoded
    Token last_token{};           // the last token read
    std::size_t value_room;       // what read_value may make (value_room_for)
    std::size_t value_cost = 0;   // what it has made so far

    Impl(std::string_view t, std::size_t room) : text(t), value_room(room) {
        // Token lengths are 32 bits wide; no body or file comes near this size.
        if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
            throw decode::custom("JSON text too large");
        }
        stream.reserve(stream_room(text.size()));
        boost::json::parse_options options;
        options.max_depth = max_depth;
        options.allow_comments = false;
        options.allow_trailing_commas = false;
        options.allow_invalid_utf8 = false;
        boost::json::basic_parser<Recorder> parser(options, &stream, &count);
        boost::json::error_code ec;
        parser_stop = parser.write_some(false, text.data(), text.size(), ec);
        broken = ec || parser_stop != text.size();
    }

    // ----- positions (worked out only when an error is raised)

    // `index` is the count of bytes read when the fault was met: the line is counted
    // from 1, the column is the number of bytes of that line up to `index`.
    [[noreturn]] void raise_at(const DecodeError& error, std::size_t index) const {
        index = std::min(index, text.size());
        const std::string_view before = text.substr(0, index);
        const auto newline = before.rfind('\n');
        const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
        std::size_t line = 1;
        for (std::size_t i = 0; i < line_start; ++i) line += text[i] == '\n';
        throw decode::custom(fmt::format("{} at line {} column {}", error.message(), line, index - line_start));
    }

    Span span_of(std::size_t token) const {
        if (auto span = Scanner::locate(text, token)) return *span;
        return Span{parser_stop, parser_stop};  // cannot happen: the scanner follows the same grammar
    }

    // After the last value read (its closing quote, last digit, bracket).
    [[noreturn]] void fail_after_last(const DecodeError& error) const {
        raise_at(error, last == npos ? 0 : span_of(last).end);
    }
    // After the last value read and the white space behind it.
    [[noreturn]] void fail_after_last_and_space(const DecodeError& error) const {
        std::size_t at = last == npos ? 0 : span_of(last).end;
        while (at < text.size() && is_ws(text[at])) ++at;
        raise_at(error, at);
    }
    // Before the next value: the bracket of a container that is of the wrong kind.
    [[noreturn]] void fail_before_next(const DecodeError& error) const { raise_at(error, span_of(next).start); }
    // At the first character of the next value.
    [[noreturn]] void fail_at_next(const DecodeError& error) const { raise_at(error, span_of(next).start + 1); }

    [[noreturn]] void syntax_fault() const {
        if (!broken) raise_at(decode::custom("EOF while parsing a value"), text.size());
        if (auto fault = Scanner::diagnose(text)) raise_at(decode::custom(fault->message), fault->index);
        raise_at(decode::custom("syntax error"), parser_stop + 1);
    }

    // ----- walking

    // The text of a string or key token ("" for other tokens).
    std::string_view str(const Token& t) const {
        if (t.kind != Tok::string && t.kind != Tok::key) return {};
        return std::string_view(stream).substr(t.offset, t.length);
    }

    // The token stays where it is until the next peek after a take: a reference to it may be
    // used across the take that consumes it.
    const Token& peek() {
        if (next >= count) syntax_fault();
        if (next_end == npos) {
            next_end = next_at;
            next_token = decode_token(stream, next_end);
        }
        return next_token;
    }
    const Token& take() {
        last_token = peek();
        next_at = next_end;
        next_end = npos;
        last = next++;
        return last_token;
    }

    // The next value is not what `expected` names: consume a scalar and report it,
    // or report a container at its opening bracket.
    [[noreturn]] void wrong_type(std::string_view expected) {
        const Token& t = peek();
        const std::string unexpected = unexpected_text(t, str(t));
        if (t.kind == Tok::object_begin || t.kind == Tok::array_begin) {
            fail_before_next(decode::invalid_type(unexpected, expected));
        }
        take();
        fail_after_last(decode::invalid_type(unexpected, expected));
    }

    template <class T>
    T integer(std::string_view type_name) {
        const Token& t = peek();
        if (t.kind == Tok::int64) {
            take();
            if (std::in_range<T>(t.i)) return static_cast<T>(t.i);
            fail_after_last(decode::invalid_value(decode::unexpected_signed(t.i), type_name));
        }
        if (t.kind == Tok::uint64) {
            take();
            if (std::in_range<T>(t.u)) return static_cast<T>(t.u);
            fail_after_last(decode::invalid_value(decode::unexpected_unsigned(t.u), type_name));
        }
        wrong_type(type_name);
    }

    void skip() {
        std::size_t depth = 0;
        do {
            const Token& t = take();
            if (t.kind == Tok::object_begin || t.kind == Tok::array_begin) ++depth;
            if (t.kind == Tok::object_end || t.kind == Tok::array_end) --depth;
        } while (depth > 0);
    }

    // ----- free values, each part charged before it is made and for as long as it is held
    // (Reader::value_room_for)

    void charge(std::size_t bytes) {
        value_cost += bytes;
        if (value_cost <= value_room) return;
        // The room's rule is named when it is the client body's.
        const auto rule = value_room == Reader::value_room_for(text.size())
                              ? fmt::format(" ({} for each byte of the text and {} KiB)", Reader::value_room_per_byte,
                                            Reader::value_room_allowance / 1024)
                              : std::string();
        const auto message =
            fmt::format("JSON value too large for its text: it would take more than {} bytes of memory{}", value_room,
                        rule);
        fail_after_last(decode::custom(message));
    }
    // A text kept in a string: on the heap past what the string holds in itself.
    void charge_text(std::size_t length) {
        if (length >= sizeof(std::string) / 2) charge(length + 1 + 16);
    }
    // A container about to hold one more of `size`: its array doubles when it is full, the
    // new one made while the old is still held, which then goes.
    void charge_growth(std::size_t size, std::size_t& room, std::size_t element) {
        if (size < room) return;
        const std::size_t old = room;
        room = std::max<std::size_t>(1, 2 * room);
        charge(room * element);
        value_cost -= old * element;
    }
    // A container read whole gives back the room its array has to spare: an exact copy is made
    // while the larger array is still held, which then goes (kept as it is when there is no
    // room for the copy: its spare room is counted already).
    template <class Items>
    void fit(Items& items, std::size_t room) {
        const std::size_t element = sizeof(typename Items::value_type);
        if (items.size() == room || value_cost + items.size() * element > value_room) return;
        charge(items.size() * element);
        items.shrink_to_fit();
        value_cost -= room * element;
    }

    Value value() {
        const Token t = take();
        switch (t.kind) {
            case Tok::null: return Value();
            case Tok::boolean: return Value(t.b);
            case Tok::int64: return Value(t.i);
            case Tok::uint64: return Value(t.u);
            case Tok::f64: return Value(t.d);
            case Tok::string: charge_text(t.length); return Value(str(t));
            case Tok::array_begin: {
                Array items;
                std::size_t room = 0;
                while (peek().kind != Tok::array_end) {
                    charge_growth(items.size(), room, sizeof(Value));
                    items.push_back(value());
                }
                take();
                fit(items, room);
                return Value(std::move(items));
            }
            case Tok::object_begin: return Value(object_members());
            default: throw Error("JSON reader: no value here (the caller is out of step with the document)");
        }
    }

    // Members after the opening brace; a repeated key replaces the earlier value in place.
    Object object_members() {
        // Past its first members a builder indexes them: a node and about two buckets each,
        // held until the object is whole.
        constexpr std::size_t index_cost = 48;
        ObjectBuilder members;
        std::size_t room = 0;
        std::size_t index = 0;
        while (peek().kind != Tok::object_end) {
            const Token& key = take();
            charge_text(key.length);
            charge_growth(members.size(), room, sizeof(Member));
            if (members.size() >= ObjectBuilder::linear_limit) {
                const std::size_t more = index_cost * (index == 0 ? members.size() + 1 : 1);
                charge(more);
                index += more;
            }
            const std::string_view text = str(key);
            members.set(text, value());
        }
        take();
        Object object = std::move(members).take();
        value_cost -= index;
        fit(object, room);
        return object;
    }
};

Reader::Reader(std::string_view text) : Reader(text, value_room_for(text.size())) {}
Reader::Reader(std::string_view text, std::size_t value_room) : impl_(std::make_unique<Impl>(text, value_room)) {}
Reader::~Reader() = default;

Kind Reader::peek() { return kind_of(impl_->peek().kind); }

bool Reader::read_null() {
    if (impl_->peek().kind != Tok::null) return false;
    impl_->take();
    return true;
}

bool Reader::read_bool() {
    if (impl_->peek().kind == Tok::boolean) return impl_->take().b;
    impl_->wrong_type("a boolean");
}

std::string Reader::read_string() {
    if (impl_->peek().kind == Tok::string) return std::string(impl_->str(impl_->take()));
    impl_->wrong_type("a string");
}

std::uint8_t Reader::read_u8() { return impl_->integer<std::uint8_t>("u8"); }
std::uint16_t Reader::read_u16() { return impl_->integer<std::uint16_t>("u16"); }
std::uint32_t Reader::read_u32() { return impl_->integer<std::uint32_t>("u32"); }
std::uint64_t Reader::read_u64() { return impl_->integer<std::uint64_t>("u64"); }
std::int32_t Reader::read_i32() { return impl_->integer<std::int32_t>("i32"); }
std::int64_t Reader::read_i64() { return impl_->integer<std::int64_t>("i64"); }

namespace {
template <class F>
bool number_as(const Token& t, F& out) {
    switch (t.kind) {
        case Tok::int64: out = static_cast<F>(t.i); return true;
        case Tok::uint64: out = static_cast<F>(t.u); return true;
        case Tok::f64: out = static_cast<F>(t.d); return true;
        default: return false;
    }
}
}  // namespace

double Reader::read_f64() {
    double out = 0;
    if (!number_as(impl_->peek(), out)) impl_->wrong_type("f64");
    impl_->take();
    return out;
}

float Reader::read_f32() {
    float out = 0;
    if (!number_as(impl_->peek(), out)) impl_->wrong_type("f32");
    impl_->take();
    return out;
}

Value Reader::read_value() { return impl_->value(); }

std::size_t Reader::held_bytes() const noexcept { return impl_->stream.capacity(); }
void Reader::skip() { impl_->skip(); }

std::size_t Reader::variant_index(std::string_view name, std::span<const std::string_view> names) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return i;
    }
    impl_->fail_after_last(decode::unknown_variant(name, names));
}

Reader::VariantHead Reader::begin_variant(std::span<const std::string_view> names) {
    const Token& t = impl_->peek();
    if (t.kind == Tok::string) {
        impl_->take();
        return {variant_index(impl_->str(t), names), false};
    }
    if (t.kind != Tok::object_begin) impl_->fail_at_next(decode::custom("expected value"));
    impl_->take();
    if (impl_->peek().kind == Tok::object_end) impl_->fail_at_next(decode::custom("expected value"));
    return {variant_index(impl_->str(impl_->take()), names), true};
}

void Reader::end_variant() {
    if (impl_->peek().kind == Tok::object_end) {
        impl_->take();
        return;
    }
    impl_->fail_after_last_and_space(decode::custom("expected value"));
}

std::size_t Reader::read_unit_variant(std::span<const std::string_view> names) {
    const VariantHead head = begin_variant(names);
    if (head.has_value) {
        if (!read_null()) impl_->wrong_type("unit");
        end_variant();
    }
    return head.index;
}

void Reader::begin_array(std::string_view expected) {
    if (impl_->peek().kind != Tok::array_begin) impl_->wrong_type(expected);
    impl_->take();
}

bool Reader::next_element() {
    if (impl_->peek().kind != Tok::array_end) return true;
    impl_->take();
    return false;
}

void Reader::begin_object(std::string_view expected) {
    if (impl_->peek().kind != Tok::object_begin) impl_->wrong_type(expected);
    impl_->take();
}

std::optional<std::string> Reader::next_key() {
    const Token& t = impl_->take();
    if (t.kind == Tok::object_end) return std::nullopt;
    if (t.kind != Tok::key) throw Error("JSON reader: a member's value was left unread");
    return std::string(impl_->str(t));
}

std::map<std::string, bool> Reader::read_bool_map() {
    std::map<std::string, bool> out;
    begin_object();
    while (auto key = next_key()) out[*key] = read_bool();
    return out;
}

void Reader::finish() {
    if (impl_->next < impl_->count) throw Error("JSON reader: the value was not read to its end");
    if (impl_->broken) impl_->syntax_fault();
}

void Reader::check_syntax() {
    if (impl_->broken) impl_->syntax_fault();
}

void Reader::fail(const DecodeError& error) { impl_->fail_after_last(error); }

void Reader::fail_invalid_type(std::string_view unexpected, std::string_view expected) {
    impl_->fail_after_last(decode::invalid_type(unexpected, expected));
}

void read_record(Reader& reader, const RecordSpec& spec, FunctionRef<void(std::size_t)> read_field) {
    auto& r = reader.impl();
    const auto& fields = spec.fields;
    const Tok opening = r.peek().kind;

    if (opening == Tok::object_begin) {
        r.take();
        std::vector<bool> seen(fields.size());
        while (r.peek().kind != Tok::object_end) {
            const std::string_view key = r.str(r.take());
            std::size_t field = npos;
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (fields[i].key == key) {
                    field = i;
                    break;
                }
            }
            if (field == npos) {
                r.skip();
                continue;
            }
            // Reported after the repeated key and the white space that follows it.
            if (seen[field]) r.fail_after_last_and_space(decode::duplicate_field(key));
            seen[field] = true;
            read_field(field);
        }
        r.take();
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].need == Need::required && !seen[i]) r.fail_after_last(decode::missing_field(fields[i].key));
        }
        return;
    }

    if (opening == Tok::array_begin) {
        r.take();
        bool ended = false;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (!ended && r.peek().kind == Tok::array_end) {
                r.take();
                ended = true;
            }
            if (!ended) {
                read_field(i);
            } else if (fields[i].need != Need::defaulted) {
                const std::size_t n = fields.size();
                r.fail_after_last(decode::invalid_length(i, fmt::format("{} with {} element{}", spec.expecting, n,
                                                                        n == 1 ? "" : "s")));
            }
        }
        if (!ended) {
            if (r.peek().kind != Tok::array_end) r.fail_at_next(decode::custom("trailing characters"));
            r.take();
        }
        return;
    }

    r.wrong_type(spec.expecting);
}

Value parse_value(std::string_view text) {
    Reader r(text, std::numeric_limits<std::size_t>::max());
    Value v = r.read_value();
    r.finish();
    return v;
}

PathError::PathError(std::string path, std::string reason)
    : DecodeError(path.empty() ? reason : path + ": " + reason), path_(std::move(path)), reason_(std::move(reason)) {}

PathError with_path_segment(const DecodeError& error, std::string_view segment) {
    if (const auto* inner = dynamic_cast<const PathError*>(&error)) {
        std::string path(segment);
        if (!inner->path().empty() && inner->path().front() != '[') path += '.';
        path += inner->path();
        return PathError(std::move(path), inner->reason());
    }
    return PathError(std::string(segment), error.what());
}

void read_record_at_paths(Reader& reader, const RecordSpec& spec, FunctionRef<void(std::size_t)> read_field) {
    read_record(reader, spec, [&](std::size_t field) { at_key(spec.fields[field].key, [&] { read_field(field); }); });
}

}  // namespace zav::json
