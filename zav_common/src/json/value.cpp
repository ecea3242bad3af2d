/*
 * Gives checked access to the JSON tree value, looks up its members and builds objects key by key.
 * The typed accessors share one helper, which matches the variant's alternative against the wanted
 * type and throws an Error naming both kinds on a mismatch. Lookup and setting on a value walk the
 * member vector, while the builder does so only up to a limit and then hashes member positions.
 * That index holds no key text and reads it from the builder's vector, so a member must be stored
 * before its position is inserted.
 */
#include "json/value.hpp"

#include "error/error.hpp"

#include <fmt/format.h>

#include <functional>
#include <unordered_set>

namespace zav::json {

std::string_view kind_name(Kind kind) noexcept {
    switch (kind) {
        case Kind::null: return "null";
        case Kind::boolean: return "boolean";
        case Kind::int64: return "int64";
        case Kind::uint64: return "uint64";
        case Kind::f64: return "f64";
        case Kind::string: return "string";
        case Kind::array: return "array";
        case Kind::object: return "object";
    }
    return "unknown";
}

namespace {

[[noreturn]] void wrong_kind(Kind wanted, Kind met) {
    throw Error(fmt::format("JSON value is {}, not {}", kind_name(met), kind_name(wanted)));
}

// `T` and `wanted` must name the same alternative. The cast from `index()` holds only while `Kind`
// lists its enumerators in the order of the variant's alternatives. `V` is deduced const or not,
// so one template serves both accessor overloads.
template <class T, class V>
auto& checked(V& data, Kind wanted) {
    auto* p = std::get_if<T>(&data);
    if (!p) wrong_kind(wanted, static_cast<Kind>(data.index()));
    return *p;
}

}  // namespace

bool Value::as_bool() const { return checked<bool>(data_, Kind::boolean); }
std::int64_t Value::as_int64() const { return checked<std::int64_t>(data_, Kind::int64); }
std::uint64_t Value::as_uint64() const { return checked<std::uint64_t>(data_, Kind::uint64); }

double Value::as_f64() const {
    switch (kind()) {
        // Beyond 2^53 neighbouring integers can share a double: 9007199254740993 gives
        // 9007199254740992.
        case Kind::int64: return static_cast<double>(std::get<std::int64_t>(data_));
        case Kind::uint64: return static_cast<double>(std::get<std::uint64_t>(data_));
        case Kind::f64: return std::get<double>(data_);
        default: wrong_kind(Kind::f64, kind());
    }
}

const std::string& Value::as_string() const { return checked<std::string>(data_, Kind::string); }
std::string& Value::as_string() { return checked<std::string>(data_, Kind::string); }
const Array& Value::as_array() const { return checked<Array>(data_, Kind::array); }
Array& Value::as_array() { return checked<Array>(data_, Kind::array); }
const Object& Value::as_object() const { return checked<Object>(data_, Kind::object); }
Object& Value::as_object() { return checked<Object>(data_, Kind::object); }

const Value* Value::find(std::string_view key) const noexcept {
    if (const auto* o = if_object()) {
        for (const auto& [k, v] : *o) {
            if (k == key) return &v;
        }
    }
    return nullptr;
}

Value* Value::find(std::string_view key) noexcept {
    // The cast only takes off the const added for the call; the object itself is not const here.
    return const_cast<Value*>(static_cast<const Value&>(*this).find(key));
}

Value& Value::set(std::string_view key, Value value) {
    // Only null turns into an object; another kind makes `as_object` throw and keeps its contents.
    if (is_null()) data_ = Object{};
    auto& members = as_object();
    for (auto& [k, v] : members) {
        if (k == key) {
            v = std::move(value);
            return v;
        }
    }
    // The reference points into the member vector, so a later append may invalidate it.
    return members.emplace_back(std::string(key), std::move(value)).second;
}

// Objects are vectors, so member order counts: {"a":1,"b":2} differs from {"b":2,"a":1}. A NaN
// inside makes a value unequal even to itself.
bool operator==(const Value& a, const Value& b) noexcept { return a.data_ == b.data_; }

// The positions of the members, hashed and compared by their keys; a key text is
// looked up without a copy.
struct ObjectBuilder::Index {
    struct Hash {
        using is_transparent = void;
        const Object* members;
        std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
        // A position must hash exactly as its key text does, or a lookup by text would miss the
        // stored position.
        std::size_t operator()(std::size_t at) const noexcept {
            return (*this)(std::string_view((*members)[at].first));
        }
    };
    struct Equal {
        using is_transparent = void;
        const Object* members;
        std::string_view key(std::string_view k) const noexcept { return k; }
        std::string_view key(std::size_t at) const noexcept { return (*members)[at].first; }
        template <typename A, typename B>
        bool operator()(const A& a, const B& b) const noexcept {
            return key(a) == key(b);
        }
    };

    // The functors point at the vector object, not at its buffer, so they stay valid when it
    // grows. Twice the buckets leave room before the first rehash: 17 members ask for at least 34.
    explicit Index(const Object& members) : positions(members.size() * 2, Hash{&members}, Equal{&members}) {
        for (std::size_t at = 0; at < members.size(); ++at) positions.insert(at);
    }
    std::unordered_set<std::size_t, Hash, Equal> positions;
};

ObjectBuilder::ObjectBuilder() = default;
ObjectBuilder::~ObjectBuilder() = default;

Value& ObjectBuilder::set(std::string_view key, Value value) {
    if (!index_) {
        for (auto& [k, v] : members_) {
            if (k == key) return v = std::move(value);
        }
        members_.emplace_back(std::string(key), std::move(value));
        // The 17th distinct key builds the index, which takes in the member just appended.
        if (members_.size() > linear_limit) index_ = std::make_unique<Index>(members_);
        return members_.back().second;
    }
    if (auto found = index_->positions.find(key); found != index_->positions.end()) {
        return members_[*found].second = std::move(value);
    }
    members_.emplace_back(std::string(key), std::move(value));
    // The insert hashes the key found at this position, so it has to follow the append.
    index_->positions.insert(members_.size() - 1);
    return members_.back().second;
}

Object ObjectBuilder::take() && {
    // The positions describe members that are about to move out, so the index goes first.
    index_.reset();
    return std::move(members_);
}

}  // namespace zav::json
