/*
 * Reads single BSON elements into C++ or JSON values and supplies the non-template helpers behind
 * the record walks of the header. The typed readers test the element type first and then range or
 * content, and failures leave as DecodeError, with unexpected() wording the type errors. Iterators
 * come in const and stay where they are; nested containers are walked with a child iterator of
 * their own. read_json and read_json_object call each other to descend into nested values. In a
 * record walk, field_index finds the slot of a key and first_missing runs once all elements have
 * been seen.
 */
#include "records/bson_read.hpp"

#include "text/utf8.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace zav::records::bsonr {

std::string_view type_name(bson_type_t type) noexcept {
    switch (type) {
        case BSON_TYPE_DOUBLE: return "Double";
        case BSON_TYPE_UTF8: return "String";
        case BSON_TYPE_DOCUMENT: return "EmbeddedDocument";
        case BSON_TYPE_ARRAY: return "Array";
        case BSON_TYPE_BINARY: return "Binary";
        case BSON_TYPE_UNDEFINED: return "Undefined";
        case BSON_TYPE_OID: return "ObjectId";
        case BSON_TYPE_BOOL: return "Boolean";
        case BSON_TYPE_DATE_TIME: return "DateTime";
        case BSON_TYPE_NULL: return "Null";
        case BSON_TYPE_REGEX: return "RegularExpression";
        case BSON_TYPE_DBPOINTER: return "DbPointer";
        case BSON_TYPE_CODE: return "JavaScriptCode";
        case BSON_TYPE_SYMBOL: return "Symbol";
        case BSON_TYPE_CODEWSCOPE: return "JavaScriptCodeWithScope";
        case BSON_TYPE_INT32: return "Int32";
        case BSON_TYPE_TIMESTAMP: return "Timestamp";
        case BSON_TYPE_INT64: return "Int64";
        case BSON_TYPE_DECIMAL128: return "Decimal128";
        case BSON_TYPE_MAXKEY: return "MaxKey";
        case BSON_TYPE_MINKEY: return "MinKey";
        default: return "Unknown";
    }
}

namespace {

// The outputs are written only when the result is true, and `data` then points into the document's
// buffer, so it lives no longer than the document.
bool is_generic_binary(const bson_iter_t& it, std::uint32_t* length = nullptr, const std::uint8_t** data = nullptr) {
    if (bson_iter_type(&it) != BSON_TYPE_BINARY) return false;
    bson_subtype_t subtype;
    std::uint32_t len = 0;
    const std::uint8_t* bytes = nullptr;
    bson_iter_binary(&it, &subtype, &len, &bytes);
    if (subtype != BSON_SUBTYPE_BINARY) return false;
    if (length) *length = len;
    if (data) *data = bytes;
    return true;
}

// The element must already be known to be a string. The view borrows the document's memory and has
// not been checked for UTF-8; the explicit length keeps embedded NUL bytes.
std::string_view raw_string(const bson_iter_t& it) {
    std::uint32_t length = 0;
    const char* text = bson_iter_utf8(&it, &length);
    return {text, length};
}

}  // namespace

bool is_null(const bson_iter_t& it) noexcept { return bson_iter_type(&it) == BSON_TYPE_NULL; }

bool is_scalar(const bson_iter_t& it) noexcept {
    switch (bson_iter_type(&it)) {
        case BSON_TYPE_DOUBLE:
        case BSON_TYPE_UTF8:
        case BSON_TYPE_BOOL:
        case BSON_TYPE_NULL:
        case BSON_TYPE_INT32:
        case BSON_TYPE_INT64: return true;
        // Other binary subtypes are not scalars: read_record then reports a missing field for them
        // instead of an invalid type.
        case BSON_TYPE_BINARY: return is_generic_binary(it);
        default: return false;
    }
}

std::string unexpected(const bson_iter_t& it) {
    switch (bson_iter_type(&it)) {
        case BSON_TYPE_DOUBLE: return decode::unexpected_float(bson_iter_double(&it));
        // The lossy conversion lets a string with broken bytes still be described; checked_utf8
        // would replace the type error with a UTF-8 one.
        case BSON_TYPE_UTF8: return decode::unexpected_string(text::utf8_lossy(raw_string(it)));
        case BSON_TYPE_BOOL: return decode::unexpected_bool(bson_iter_bool(&it));
        case BSON_TYPE_NULL: return "unit value";
        case BSON_TYPE_INT32: return decode::unexpected_signed(bson_iter_int32(&it));
        case BSON_TYPE_INT64: return decode::unexpected_signed(bson_iter_int64(&it));
        case BSON_TYPE_ARRAY: return "sequence";
        case BSON_TYPE_BINARY:
            if (is_generic_binary(it)) return "byte array";
            return "map";
        default: return "map";
    }
}

void fail_type(const bson_iter_t& it, std::string_view expected) {
    throw decode::invalid_type(unexpected(it), expected);
}

void fail_malformed() { throw decode::custom("malformed BSON document"); }

// Returns the same view, still borrowed, so that the check can wrap an expression; callers that
// keep the text copy it.
std::string_view checked_utf8(std::string_view text) {
    if (!text::is_valid_utf8(text)) throw decode::custom("invalid UTF-8 in a stored text");
    return text;
}

std::string read_string(const bson_iter_t& it) {
    if (bson_iter_type(&it) != BSON_TYPE_UTF8) fail_type(it, "a string");
    return std::string(checked_utf8(raw_string(it)));
}

std::string read_string_or_bytes(const bson_iter_t& it) {
    std::uint32_t length = 0;
    const std::uint8_t* data = nullptr;
    if (is_generic_binary(it, &length, &data)) {
        const std::string_view bytes(reinterpret_cast<const char*>(data), length);
        // The kind is acceptable here and only the content is wrong, hence an invalid value and
        // not an invalid type.
        if (!text::is_valid_utf8(bytes)) throw decode::invalid_value("byte array", "a string");
        return std::string(bytes);
    }
    return read_string(it);
}

bool read_bool(const bson_iter_t& it) {
    if (bson_iter_type(&it) != BSON_TYPE_BOOL) fail_type(it, "a boolean");
    return bson_iter_bool(&it);
}

double read_f64(const bson_iter_t& it) {
    switch (bson_iter_type(&it)) {
        case BSON_TYPE_DOUBLE: return bson_iter_double(&it);
        case BSON_TYPE_INT32: return bson_iter_int32(&it);
        // An int64 beyond 2^53 may lose its last digits: 9007199254740993 becomes
        // 9007199254740992.
        case BSON_TYPE_INT64: return static_cast<double>(bson_iter_int64(&it));
        default: fail_type(it, "f64");
    }
}

// Doubles are refused even when whole: a stored 5.0 is an invalid type here, while read_f64
// accepts a stored 5.
std::int64_t read_i64(const bson_iter_t& it) {
    switch (bson_iter_type(&it)) {
        case BSON_TYPE_INT32: return bson_iter_int32(&it);
        case BSON_TYPE_INT64: return bson_iter_int64(&it);
        default: fail_type(it, "i64");
    }
}

std::int32_t read_i32(const bson_iter_t& it) {
    switch (bson_iter_type(&it)) {
        case BSON_TYPE_INT32: return bson_iter_int32(&it);
        case BSON_TYPE_INT64: {
            const std::int64_t v = bson_iter_int64(&it);
            // The range is tested before narrowing, so 3000000000 fails as an invalid value
            // instead of wrapping to a negative number.
            if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
                throw decode::invalid_value(decode::unexpected_signed(v), "i32");
            }
            return static_cast<std::int32_t>(v);
        }
        default: fail_type(it, "i32");
    }
}

// BSON integers are signed, so both widths are widened to int64 first. With max = UINT64_MAX the
// largest readable value is therefore still 9223372036854775807.
std::uint64_t read_unsigned(const bson_iter_t& it, std::uint64_t max, std::string_view type) {
    std::int64_t v = 0;
    switch (bson_iter_type(&it)) {
        case BSON_TYPE_INT32: v = bson_iter_int32(&it); break;
        case BSON_TYPE_INT64: v = bson_iter_int64(&it); break;
        default: fail_type(it, type);
    }
    // The sign test must come first: cast to unsigned, -1 would be 18446744073709551615 and pass
    // the limit of a u64. For a u32, 4294967296 fails the second test.
    if (v < 0 || static_cast<std::uint64_t>(v) > max) throw decode::invalid_value(decode::unexpected_signed(v), type);
    return static_cast<std::uint64_t>(v);
}

Uuid read_uuid(const bson_iter_t& it) {
    std::uint32_t length = 0;
    const std::uint8_t* data = nullptr;
    if (!is_generic_binary(it, &length, &data)) fail_type(it, "a 16 byte array");
    // The length is not compared with 16 here; the span carries it to Uuid::from_bytes.
    return Uuid::from_bytes({data, length});
}

DateTime read_datetime(const bson_iter_t& it) {
    if (bson_iter_type(&it) != BSON_TYPE_UTF8) fail_type(it, "an RFC 3339 formatted date and time string");
    return DateTime::parse(raw_string(it));
}

namespace {

// A kind that no writer of ours produces: its canonical extended JSON form
// ({"$oid": ...}, {"$numberDecimal": ...}, {"$binary": {...}}, ...).
json::Value extended_json(const bson_iter_t& it) {
    // libbson prints whole documents, so the value is wrapped as {"v": ...}, printed, parsed again
    // and taken back out of "v".
    bson_t one;
    bson_init(&one);
    bson_value_t value;
    // bson_iter_value takes a non-const iterator and returns a value that borrows from the
    // document. bson_value_copy makes an owned one, which is why bson_value_destroy follows.
    bson_value_copy(bson_iter_value(const_cast<bson_iter_t*>(&it)), &value);
    bson_append_value(&one, "v", 1, &value);
    bson_value_destroy(&value);
    std::size_t length = 0;
    char* text = bson_as_canonical_extended_json(&one, &length);
    bson_destroy(&one);
    if (!text) fail_malformed();
    std::string json_text(text, length);
    bson_free(text);
    json::Value parsed = json::parse_value(json_text);
    const json::Value* v = parsed.find("v");
    // `v` points into `parsed`, so the value is copied out before `parsed` goes away.
    return v ? *v : json::Value();
}

// Unlike read_field_element, which throws on a repeated key of a record, a free object tolerates
// one.
json::Value read_json_object(const bson_iter_t& it) {
    json::ObjectBuilder object;
    for_each_child(it, [&](const bson_iter_t& child) {
        object.set(checked_utf8(key_of(child)), read_json(child));  // a repeated key keeps its last value
    });
    return json::Value(std::move(object).take());
}

}  // namespace

json::Value read_json(const bson_iter_t& it) {
    switch (bson_iter_type(&it)) {
        case BSON_TYPE_NULL: return {};
        case BSON_TYPE_BOOL: return bson_iter_bool(&it);
        case BSON_TYPE_INT32: return bson_iter_int32(&it);
        case BSON_TYPE_INT64: return bson_iter_int64(&it);
        case BSON_TYPE_DOUBLE: {
            const double d = bson_iter_double(&it);
            // JSON has no NaN or infinity, so these become null.
            if (!std::isfinite(d)) return {};
            return d;
        }
        case BSON_TYPE_UTF8: return read_string(it);
        case BSON_TYPE_ARRAY: {
            json::Array array;
            for_each_child(it, [&](const bson_iter_t& child) { array.push_back(read_json(child)); });
            return array;
        }
        case BSON_TYPE_DOCUMENT: return read_json_object(it);
        // Gives the canonical extended form with the milliseconds since 1970 as text:
        // 2024-03-01T07:00:05Z becomes {"$date": {"$numberLong": "1709276405000"}}.
        case BSON_TYPE_DATE_TIME: {
            json::Object number_long{{"$numberLong", std::to_string(bson_iter_date_time(&it))}};
            return json::Object{{"$date", json::Value(std::move(number_long))}};
        }
        default:
            // Plain bytes are an error, whereas binaries of other subtypes go on to extended_json
            // and become a {"$binary": ...} object.
            if (is_generic_binary(it)) fail_type(it, "any valid JSON value");
            return extended_json(it);
    }
}

// Nothing is copied, so the caller's bytes must outlive this object. Unlike Document::from_bytes
// it does not run bson_validate: damage inside the elements shows up only during the walk, through
// err_off.
BorrowedDocument::BorrowedDocument(std::span<const std::uint8_t> bytes) {
    // The driver aborts on a null buffer instead of refusing it: an empty span never reaches it.
    if (bytes.empty() || bytes.size() > std::numeric_limits<std::int32_t>::max() ||
        !bson_init_static(&doc_, bytes.data(), bytes.size())) {
        fail_malformed();
    }
}

// Returns the table size for an unknown key, which read_field_element takes as the sign to skip
// the element.
std::size_t field_index(const RecordSpec& spec, std::string_view key) noexcept {
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
        if (spec.fields[i].key == key) return i;
    }
    return spec.fields.size();
}

// Only Need::required counts as missing. Seen has 32 bits, so a spec can hold at most 32 fields.
std::size_t first_missing(const RecordSpec& spec, const Seen& seen) noexcept {
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
        if (!seen[i] && spec.fields[i].need == Need::required) return i;
    }
    return spec.fields.size();
}

// `index` is the first unfilled field without a default, which is not always the array's length.
// Given two elements and four fields, with field 2 defaulted and field 3 not, it is 3 and the text
// ends in "with 4 elements".
void fail_length(std::size_t index, const RecordSpec& spec) {
    const std::size_t n = spec.fields.size();
    throw decode::invalid_length(index, fmt::format("{} with {} element{}", spec.expecting, n, n == 1 ? "" : "s"));
}

void fail_not_enum(const bson_iter_t& it) {
    throw decode::custom(fmt::format("expected enum, instead got {}", type_name(bson_iter_type(&it))));
}

void fail_empty_enum() { throw decode::custom("end of input: expected a variant name"); }

bool first_child(const bson_iter_t& container, bson_iter_t& child) {
    if (!bson_iter_recurse(&container, &child)) fail_malformed();
    if (bson_iter_next(&child)) return true;
    // bson_iter_next returns false both at the end and on damaged data; only err_off tells an
    // empty container from a broken one.
    if (child.err_off != 0) fail_malformed();
    return false;
}

void fail_document_enum() { throw decode::custom("expected a string enum, got a document instead"); }

// The result is a position in `names`, so reordering that table changes the index each name
// yields.
std::size_t variant_index(std::string_view name, std::span<const std::string_view> names) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return i;
    }
    throw decode::unknown_variant(name, names);
}

std::size_t read_unit_enum(const bson_iter_t& it, std::span<const std::string_view> names) {
    switch (bson_iter_type(&it)) {
        case BSON_TYPE_UTF8: return variant_index(checked_utf8(raw_string(it)), names);
        case BSON_TYPE_DOCUMENT: {
            bson_iter_t child;
            if (!first_child(it, child)) fail_empty_enum();
            // Called only for its exception: an unknown name is reported as such before the
            // general refusal of documents. Either way this case throws.
            variant_index(checked_utf8(key_of(child)), names);
            fail_document_enum();
        }
        default: fail_not_enum(it);
    }
}

}  // namespace zav::records::bsonr
