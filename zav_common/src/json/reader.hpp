#pragma once
// The JSON reader: a pull reader over one JSON text, for the typed readers of records.
//
// The text is RFC 8259 JSON and nothing more: no comments, no trailing commas, no NaN,
// valid UTF-8 only, at most 128 levels of nesting, and only white space after the value.
// Every failure is a zav::DecodeError whose message ends with " at line L column C"
// (line from 1; column = bytes into the line up to the last character read).
// A syntax fault is reported when the reading gets to it, so an earlier wrong-typed
// value is reported first.
//
// Typical record reader (the field table drives the object and the array forms):
//
//   constexpr zav::json::Field api_fields[] = {{"host", Need::defaulted}, {"port", Need::defaulted}};
//   constexpr zav::json::RecordSpec api_spec{"struct ApiConfig", api_fields};
//
//   ApiConfig read_api(zav::json::Reader& r) {
//       ApiConfig c;                                   // defaults in place
//       zav::json::read_record(r, api_spec, [&](std::size_t field) {
//           switch (field) {
//               case 0: c.host = r.read_string(); break;
//               case 1: c.port = r.read_u16(); break;
//           }
//       });
//       return c;
//   }
//
//   ApiConfig api_from_json(std::string_view text) {
//       zav::json::Reader r(text);
//       ApiConfig c = read_api(r);
//       r.finish();
//       return c;
//   }

#include "error/decode_error.hpp"
#include "json/value.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace zav::json {

// A non-owning reference to a callable, for callbacks that do not outlive the call.
template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
public:
    template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, Args...>)
        FunctionRef(F&& f)
    noexcept  // NOLINT: implicit on purpose
        : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* o, Args... args) -> R {
              return (*static_cast<std::add_pointer_t<std::remove_reference_t<F>>>(o))(std::forward<Args>(args)...);
          }) {}
    R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

private:
    void* object_;
    R (*call_)(void*, Args...);
};

class Reader {
public:
    // Parses `text` up front (the text is not copied: it must outlive the reader).
    // Syntax faults are kept and raised when the reading reaches them.
    explicit Reader(std::string_view text);
    // The same, its values bounded by `value_room` bytes instead of value_room_for(text).
    Reader(std::string_view text, std::size_t value_room);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // The kind of the next value, not consumed.
    Kind peek();
    // Consumes a null and gives true, or gives false and leaves anything else.
    bool read_null();

    // Scalars. A value of another kind fails with
    //   invalid type: <what was met>, expected <what was wanted>
    // and an integer outside the target's range with
    //   invalid value: integer `N`, expected u16
    // Integers never come from a number with a fraction or an exponent (3.0, 3e0).
    bool read_bool();           // expected "a boolean"
    std::string read_string();  // expected "a string"
    std::uint8_t read_u8();     // "u8"
    std::uint16_t read_u16();   // "u16"
    std::uint32_t read_u32();   // "u32"
    std::uint64_t read_u64();   // "u64"
    std::int32_t read_i32();    // "i32"
    std::int64_t read_i64();    // "i64"
    double read_f64();          // "f64"; integers accepted
    float read_f32();           // "f32"; integers accepted
    // Any value; a key repeated in an object replaces the earlier value in place.
    // What the values read from one text make (their nodes, members, long texts, the arrays
    // of their containers as these grow, an object's index) is counted before it is made;
    // past value_room_for(the text's size) in all, the read fails with
    //   JSON value too large for its text: it would take more than N bytes of memory (...)
    // so that a text built to expand ([[],[],...] takes 40 bytes a node for 3 of text)
    // costs at most that multiple of its size.
    Value read_value();
    static constexpr std::size_t value_room_per_byte = 4;
    static constexpr std::size_t value_room_allowance = 64 * 1024;
    static constexpr std::size_t value_room_for(std::size_t text_bytes) noexcept {
        return value_room_per_byte * text_bytes + value_room_allowance;
    }
    // The reader's own memory: the parsed form of the text, about the text's size (a code
    // byte a token, numbers in no more bytes than their digits, texts as they decode).
    std::size_t held_bytes() const noexcept;
    // Reads over one value of any kind.
    void skip();

    // null gives nullopt, anything else is read by `read`.
    template <class F>
    auto read_optional(F&& read) -> std::optional<std::invoke_result_t<F&>> {
        if (read_null()) return std::nullopt;
        return read();
    }

    // Enumerations of named values: a string naming one of `names` gives its index; an
    // object with one such name as its only key and null as its value is taken too.
    // Unknown names fail with "unknown variant `x`, expected one of `a`, `b`, ...".
    std::size_t read_unit_variant(std::span<const std::string_view> names);
    // Enumerations that may carry data. A string gives {index, false}: a unit variant.
    // An object gives {index of its first key, true}: the reader then stands at the
    // variant's value, which the caller reads before calling end_variant (which wants the
    // closing brace). Anything else fails with "expected value".
    struct VariantHead {
        std::size_t index;
        bool has_value;
    };
    VariantHead begin_variant(std::span<const std::string_view> names);
    void end_variant();
    // Index of `name` in `names`, or the unknown-variant failure at the last value read.
    std::size_t variant_index(std::string_view name, std::span<const std::string_view> names);

    // Arrays: begin_array (expected text for the type error, e.g. "a sequence"), then
    // `while (r.next_element()) read the element;` - the closing bracket is consumed when
    // next_element gives false.
    void begin_array(std::string_view expected = "a sequence");
    bool next_element();
    // A whole array, each element by `read_element`.
    template <class F>
    auto read_array(F&& read_element) -> std::vector<std::invoke_result_t<F&>> {
        std::vector<std::invoke_result_t<F&>> out;
        begin_array();
        while (next_element()) out.push_back(read_element());
        return out;
    }

    // Objects as maps: begin_object, then `while (auto key = r.next_key()) read the value;`.
    void begin_object(std::string_view expected = "a map");
    std::optional<std::string> next_key();
    // An object of booleans; a key met twice keeps the later value.
    std::map<std::string, bool> read_bool_map();

    // After the top value: only white space may follow ("trailing characters").
    void finish();
    // Raises the first syntax fault of the whole text now, before any value is read (a
    // request body is judged well-formed before its shape is looked at). Does nothing
    // for a well-formed text.
    void check_syntax();

    // `error` with the position of the last value read appended: for checks that the
    // caller makes on a value it has just read (a UUID text, a date-time text, ...).
    [[noreturn]] void fail(const DecodeError& error);
    // The same as a type error about the value just read: "invalid type: <unexpected>, expected <expected>".
    [[noreturn]] void fail_invalid_type(std::string_view unexpected, std::string_view expected);

    // Internal to the record helper and the typed reads.
    struct Impl;
    Impl& impl() noexcept { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// How a record field behaves when it is missing.
enum class Need : unsigned char {
    required,   // object form: "missing field"; array form: "invalid length"
    optional,   // object form: stays absent; array form: "invalid length"
    defaulted,  // stays at the caller's default in both forms
};

struct Field {
    std::string_view key;
    Need need = Need::required;
};

struct RecordSpec {
    std::string_view expecting;     // "struct ServerConfig": the expected text of type errors
    std::span<const Field> fields;  // in declaration order
};

// Reads one record by its field table. Object form: each known key (exact match) calls
// `read_field(index)` with the reader at the value, unknown keys are skipped with their
// value, a repeated key fails with "duplicate field", and after the closing brace the first
// missing required field (in field order) fails with "missing field". Array form: the
// elements are the fields in order; an early end before a field that is not defaulted fails
// with "invalid length k, expected <expecting> with N elements", an element too many fails.
// Anything else fails with "invalid type: <met>, expected <expecting>".
// Fields that were not met are left as the caller set them up.
void read_record(Reader& reader, const RecordSpec& spec, FunctionRef<void(std::size_t)> read_field);

// A reader failure at a known place in the value: its message is "<path>: <reason>",
// the path made of object keys and list indexes ("permissions[0]", "connection.host").
class PathError : public DecodeError {
public:
    PathError(std::string path, std::string reason);
    const std::string& path() const noexcept { return path_; }
    const std::string& reason() const noexcept { return reason_; }

private:
    std::string path_;
    std::string reason_;
};

// `error` with `segment` put in front of its path: an object key, or "[index]" for a list
// element. A failure without a path yet gets the segment as its whole path.
PathError with_path_segment(const DecodeError& error, std::string_view segment);

// Runs `read` and puts the key in front of the path of its failure.
template <class F>
decltype(auto) at_key(std::string_view key, F&& read) {
    try {
        return read();
    } catch (const DecodeError& e) {
        throw with_path_segment(e, key);
    }
}

// Runs `read` and puts "[index]" in front of the path of its failure.
template <class F>
decltype(auto) at_index(std::size_t index, F&& read) {
    try {
        return read();
    } catch (const DecodeError& e) {
        throw with_path_segment(e, "[" + std::to_string(index) + "]");
    }
}

// read_record whose field failures carry the field's key in their path; failures of the
// record itself (wrong type, missing or repeated field) have no path of their own.
void read_record_at_paths(Reader& reader, const RecordSpec& spec, FunctionRef<void(std::size_t)> read_field);

// A whole array, each element by `read_element`, an element's failure under its index.
template <class F>
auto read_array_at_paths(Reader& reader, F&& read_element) -> std::vector<std::invoke_result_t<F&>> {
    std::vector<std::invoke_result_t<F&>> out;
    reader.begin_array();
    while (reader.next_element()) out.push_back(at_index(out.size(), read_element));
    return out;
}

// Reads a whole text as one value by `read` and checks that nothing follows it.
template <class F>
auto read_text(std::string_view text, F&& read) -> std::invoke_result_t<F&, Reader&> {
    Reader r(text);
    if constexpr (std::is_void_v<std::invoke_result_t<F&, Reader&>>) {
        read(r);
        r.finish();
    } else {
        auto result = read(r);
        r.finish();
        return result;
    }
}

}  // namespace zav::json
