#pragma once
// Typed BSON values for filters, updates and pipelines. Every query the server sends is
// built from these (never from JSON text), so outside input can only ever become a value,
// never an operator. libbson stays out of this header.
//
//     db::Doc filter{{"device_id", db::Value::uuid(id)}, {"year", std::int32_t{2026}}};
//     db::Doc update{{"$set", db::Doc{{"updated_at", now_text}}}};

#include "records/bson.hpp"
#include "time/datetime.hpp"
#include "uuid/uuid.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zav::db {

struct Value;
struct Field;
using Doc = std::vector<Field>;    // a document: fields in order
using Array = std::vector<Value>;  // an array

// A BSON binary value of subtype 0 (the stored form of UUID fields).
struct Binary {
    std::vector<std::uint8_t> bytes;
    std::uint8_t subtype = 0;
    bool operator==(const Binary&) const = default;
};

// A BSON date (milliseconds since the epoch).
struct Date {
    std::int64_t millis = 0;
    bool operator==(const Date&) const = default;
};

struct Null {
    bool operator==(const Null&) const = default;
};

// A BSON regular expression: pattern and option letters ("i"). Both travel as C strings,
// so neither may hold U+0000: to_bson refuses such a value rather than cut the pattern
// short into a broader one (escape_regex writes U+0000 as "\x00").
struct Regex {
    std::string pattern;
    std::string options;
    bool operator==(const Regex&) const = default;
};

struct Value {
    using Data = std::variant<Null, bool, std::int32_t, std::int64_t, double, std::string, Binary, Date, Doc, Array,
                              zav::bson::Document, Regex>;
    Data data;

    Value() = default;
    Value(Null) {}
    Value(bool v) : data(v) {}
    Value(std::int32_t v) : data(v) {}
    Value(std::int64_t v) : data(v) {}
    Value(double v) : data(v) {}
    Value(std::string v) : data(std::move(v)) {}
    Value(std::string_view v) : data(std::string(v)) {}
    Value(const char* v) : data(std::string(v)) {}
    Value(Binary v) : data(std::move(v)) {}
    Value(Date v) : data(v) {}
    Value(Regex v) : data(std::move(v)) {}
    Value(Doc v) : data(std::move(v)) {}
    Value(Array v) : data(std::move(v)) {}
    // An already built document (for example a record's document form), embedded as it is.
    Value(zav::bson::Document v) : data(std::move(v)) {}

    // The 16 bytes of the UUID as binary subtype 0.
    static Value uuid(const zav::Uuid& id);
    // The UUID as its 36-character text.
    static Value uuid_text(const zav::Uuid& id);
};

struct Field {
    std::string key;
    Value value;
};

// `text` as a pattern that matches it literally: a backslash before each of
// . + * ? ^ $ ( ) [ ] { } | \ and U+0000 written as "\x00"; everything else unchanged.
std::string escape_regex(std::string_view text);

// The BSON document of `doc`; an embedded zav::bson::Document becomes a sub-document.
zav::bson::Document to_bson(const Doc& doc);
// A BSON array document ("0", "1", ... keys) of `array`.
zav::bson::Document to_bson_array(const Array& array);

}  // namespace zav::db
