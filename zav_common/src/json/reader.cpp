#include "json/reader.hpp"

#include "json/scanner.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

#include <charconv>
#include <cmath>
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

// 16 bytes a token: the texts of strings and keys sit one after the other in one pool.
struct Token {
    Tok kind;
    std::uint32_t length;  // of a string or key text
    union {
        std::int64_t i = 0;
        std::uint64_t u;
        double d;
        bool b;
        std::uint64_t offset;  // of a string or key text in the pool
    };
};

// Boost.JSON handler that records the document as a flat list of tokens. The parser
// validates (RFC 8259, UTF-8, depth); positions are worked out later, only for errors.
static_assert(sizeof(Token) == 16);

struct Recorder {
    static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

    Recorder(std::vector<Token>* out, std::string* texts) : tokens(out), pool(texts) {}

    std::vector<Token>* tokens;
    std::string* pool;
    std::string buffer;  // parts of a number split over calls

    bool push(Tok kind) {
        Token t{};
        t.kind = kind;
        tokens->push_back(std::move(t));
        return true;
    }
    // The text was appended to the pool part by part, from `text_start` on.
    bool push_text(Tok kind, boost::json::string_view last_part) {
        pool->append(last_part.data(), last_part.size());
        push(kind);
        tokens->back().offset = text_start;
        tokens->back().length = static_cast<std::uint32_t>(pool->size() - text_start);
        text_start = pool->size();
        return true;
    }
    std::size_t text_start = 0;

    bool on_document_begin(boost::json::error_code&) { return true; }
    bool on_document_end(boost::json::error_code&) { return true; }
    bool on_array_begin(boost::json::error_code&) { return push(Tok::array_begin); }
    bool on_array_end(std::size_t, boost::json::error_code&) { return push(Tok::array_end); }
    bool on_object_begin(boost::json::error_code&) { return push(Tok::object_begin); }
    bool on_object_end(std::size_t, boost::json::error_code&) { return push(Tok::object_end); }
    bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        pool->append(s.data(), s.size());
        return true;
    }
    bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        return push_text(Tok::string, s);
    }
    bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        pool->append(s.data(), s.size());
        return true;
    }
    bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) { return push_text(Tok::key, s); }
    bool on_number_part(boost::json::string_view s, boost::json::error_code&) {
        buffer.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t v, boost::json::string_view, boost::json::error_code&) {
        buffer.clear();
        push(Tok::int64);
        tokens->back().i = v;
        return true;
    }
    bool on_uint64(std::uint64_t v, boost::json::string_view, boost::json::error_code&) {
        // Only values above INT64_MAX come here; smaller ones arrive as int64.
        buffer.clear();
        push(Tok::uint64);
        tokens->back().u = v;
        return true;
    }
    bool on_double(double approximate, boost::json::string_view s, boost::json::error_code& ec) {
        // The parser's own conversion may be off by one unit in the last place: the text
        // is converted again, exactly (nearest double).
        buffer.append(s.data(), s.size());
        double v = 0;
        const auto [end, result] = std::from_chars(buffer.data(), buffer.data() + buffer.size(), v);
        const bool whole = end == buffer.data() + buffer.size();
        buffer.clear();
        if (result == std::errc::result_out_of_range && whole && std::fabs(approximate) < 1) {
            v = std::copysign(0.0, approximate);  // underflow: 1e-400 reads as zero
        } else if (result != std::errc{} || !whole || !std::isfinite(v)) {
            // 1e400: refused ("number out of range"), never read as infinity
            ec = boost::json::error::exponent_overflow;
            return false;
        }
        push(Tok::f64);
        tokens->back().d = v;
        return true;
    }
    bool on_bool(bool v, boost::json::error_code&) {
        push(Tok::boolean);
        tokens->back().b = v;
        return true;
    }
    bool on_null(boost::json::error_code&) { return push(Tok::null); }
    bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return false; }
    bool on_comment(boost::json::string_view, boost::json::error_code&) { return false; }
};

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
    std::vector<Token> tokens;
    std::string texts;            // the texts of strings and keys, one after the other
    bool broken = false;          // the parser stopped before the end of the text
    std::size_t parser_stop = 0;  // where it stopped
    std::size_t next = 0;         // the next token to read
    std::size_t last = npos;      // the last token read

    explicit Impl(std::string_view t) : text(t) {
        // Token lengths are 32 bits wide; no body or file comes near this size.
        if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
            throw decode::custom("JSON text too large");
        }
        boost::json::parse_options options;
        options.max_depth = max_depth;
        options.allow_comments = false;
        options.allow_trailing_commas = false;
        options.allow_invalid_utf8 = false;
        boost::json::basic_parser<Recorder> parser(options, &tokens, &texts);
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
        return std::string_view(texts).substr(t.offset, t.length);
    }

    const Token& peek() const {
        if (next >= tokens.size()) syntax_fault();
        return tokens[next];
    }
    const Token& take() {
        peek();
        last = next++;
        return tokens[last];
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

    Value value() {
        const Token& t = take();
        switch (t.kind) {
            case Tok::null: return Value();
            case Tok::boolean: return Value(t.b);
            case Tok::int64: return Value(t.i);
            case Tok::uint64: return Value(t.u);
            case Tok::f64: return Value(t.d);
            case Tok::string: return Value(str(t));
            case Tok::array_begin: {
                Array items;
                while (peek().kind != Tok::array_end) items.push_back(value());
                take();
                return Value(std::move(items));
            }
            case Tok::object_begin: return Value(object_members());
            default: throw Error("JSON reader: no value here (the caller is out of step with the document)");
        }
    }

    // Members after the opening brace; a repeated key replaces the earlier value in place.
    Object object_members() {
        ObjectBuilder members;
        while (peek().kind != Tok::object_end) {
            const std::string_view key = str(take());
            members.set(key, value());
        }
        take();
        return std::move(members).take();
    }
};

Reader::Reader(std::string_view text) : impl_(std::make_unique<Impl>(text)) {}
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
    if (impl_->next < impl_->tokens.size()) throw Error("JSON reader: the value was not read to its end");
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
    Reader r(text);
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
