#pragma once
// A free JSON value: the tree form of a JSON document. Objects keep their members in
// insertion order (a device's metadata, free values inside records).
//
// Numbers are held as the reader met them: an integer as int64, an integer above
// INT64_MAX as uint64 (only then), anything with a fraction or an exponent as double.
// Two values are equal when they have the same kind and equal contents, so the
// integer 5 and the double 5.0 differ.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zav::json {

class Value;

using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;

enum class Kind : unsigned char { null, boolean, int64, uint64, f64, string, array, object };

// "null", "boolean", "int64", "uint64", "f64", "string", "array", "object".
std::string_view kind_name(Kind kind) noexcept;

class Value {
public:
    Value() noexcept = default;  // null
    Value(std::nullptr_t) noexcept {}
    Value(bool b) noexcept : data_(b) {}
    // Any integer type; an unsigned value above INT64_MAX is kept as uint64, everything else as int64.
    template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T v)
    noexcept {
        if constexpr (std::is_signed_v<T>) {
            data_ = static_cast<std::int64_t>(v);
        } else if (static_cast<std::uint64_t>(v) >
                   static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            data_ = static_cast<std::uint64_t>(v);
        } else {
            data_ = static_cast<std::int64_t>(v);
        }
    }
    Value(double d) noexcept : data_(d) {}
    Value(float f) noexcept : data_(static_cast<double>(f)) {}
    Value(std::string s) noexcept : data_(std::move(s)) {}
    Value(std::string_view s) : data_(std::string(s)) {}
    Value(const char* s) : data_(std::string(s)) {}
    Value(Array a) noexcept : data_(std::move(a)) {}
    Value(Object o) noexcept : data_(std::move(o)) {}

    Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
    bool is_null() const noexcept { return kind() == Kind::null; }
    bool is_bool() const noexcept { return kind() == Kind::boolean; }
    bool is_int64() const noexcept { return kind() == Kind::int64; }
    bool is_uint64() const noexcept { return kind() == Kind::uint64; }
    bool is_integer() const noexcept { return is_int64() || is_uint64(); }
    bool is_f64() const noexcept { return kind() == Kind::f64; }
    bool is_number() const noexcept { return is_integer() || is_f64(); }
    bool is_string() const noexcept { return kind() == Kind::string; }
    bool is_array() const noexcept { return kind() == Kind::array; }
    bool is_object() const noexcept { return kind() == Kind::object; }

    // Checked accessors: a value of another kind throws zav::Error naming both kinds.
    bool as_bool() const;
    std::int64_t as_int64() const;
    std::uint64_t as_uint64() const;
    // Any number, integers converted to the nearest double.
    double as_f64() const;
    const std::string& as_string() const;
    std::string& as_string();
    const Array& as_array() const;
    Array& as_array();
    const Object& as_object() const;
    Object& as_object();

    // Unchecked-kind lookups that give nullptr for another kind.
    const std::string* if_string() const noexcept { return std::get_if<std::string>(&data_); }
    const Array* if_array() const noexcept { return std::get_if<Array>(&data_); }
    const Object* if_object() const noexcept { return std::get_if<Object>(&data_); }
    Object* if_object() noexcept { return std::get_if<Object>(&data_); }

    // Object members: the first member with `key`, or nullptr (also when not an object).
    const Value* find(std::string_view key) const noexcept;
    Value* find(std::string_view key) noexcept;
    // Sets `key` in an object (a null value becomes an empty object first): an existing
    // member keeps its place and takes the new value, a new one is appended. Searches
    // the members one by one: objects read from input are built with ObjectBuilder.
    Value& set(std::string_view key, Value value);

    friend bool operator==(const Value& a, const Value& b) noexcept;

private:
    std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object> data_;
};

// Builds an object member by member from input (a document being read, a stored
// document), a repeated key replacing the earlier value in place, as `Value::set`
// does; but in constant time per member however many there are, where `set`
// searches the members one by one.
//
//     json::ObjectBuilder object;
//     while (auto key = next_key()) object.set(*key, next_value());
//     json::Value value(std::move(object).take());
class ObjectBuilder {
public:
    ObjectBuilder();
    ObjectBuilder(const ObjectBuilder&) = delete;  // the index refers to this builder's members
    ObjectBuilder& operator=(const ObjectBuilder&) = delete;
    ~ObjectBuilder();

    // Appends `key`, or gives an existing `key` the new value in its place.
    Value& set(std::string_view key, Value value);
    std::size_t size() const noexcept { return members_.size(); }
    // The members in the order their keys first came.
    Object take() &&;

    // Small objects are searched member by member; past this many an index of the
    // members by key is built and kept.
    static constexpr std::size_t linear_limit = 16;

private:
    struct Index;
    Object members_;
    std::unique_ptr<Index> index_;
};

// Reads one JSON document (RFC 8259, nothing after it but white space, at most 128
// levels deep). A key repeated in an object replaces the earlier value in place.
// Throws zav::DecodeError with " at line L column C" appended. A whole document of our own (a
// test's data, the database's extended JSON): what its values make is not bounded by its size,
// as a client's body read by Reader::read_value is (and a device server's message, within its
// own room: protocol/qt_codec/qjson.hpp).
Value parse_value(std::string_view text);

}  // namespace zav::json
