#include "json/reader.hpp"

#include "json/scanner.hpp"
#include "json/token_stream.hpp"

#include <fmt/format.h>

#include <limits>

namespace zav::json {

namespace {

constexpr std::size_t max_depth = 128;
constexpr std::size_t npos = static_cast<std::size_t>(-1);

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
        broken = !record(text, max_depth, stream, count, parser_stop);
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
