/*
 * Appends values to a bson_t and turns each false result checked here into a zav::Error. The
 * append functions end in check(), the date and time ones by way of append_text. append_json
 * recurses through nested values and opens a Child for each array or object. While a Child is
 * open, elements go to the Child and not to its parent, and end() must come before the parent's
 * next append.
 */
#include "records/bson_write.hpp"

#include "error/error.hpp"

#include <fmt/format.h>

#include <limits>

namespace zav::records {

namespace bsonw {

// The key is searched for a NUL only after a failure, to choose the message; any other refusal is
// reported as a size problem. {:?} prints the NUL in escaped form.
void check(bool appended, std::string_view key) {
    if (appended) return;
    if (key.find('\0') != std::string_view::npos) {
        throw Error(fmt::format("BSON key cannot hold a NUL byte: {:?}", std::string(key)));
    }
    throw Error(fmt::format("BSON document too large at key `{}`", key));
}

Child::Child(bson_t* parent, std::string_view key, Kind kind) : parent_(parent), kind_(kind) {
    const bool ok = kind == document
                        ? bson_append_document_begin(parent, key.data(), static_cast<int>(key.size()), &child_)
                        : bson_append_array_begin(parent, key.data(), static_cast<int>(key.size()), &child_);
    if (!ok) {
        // Nothing was opened, so nothing may be closed. check(false, ...) throws, and a
        // constructor that throws runs no destructor.
        open_ = false;
        check(false, key);
    }
}

// Closes the child when an exception skips end(). The result is ignored because throwing during
// unwinding would terminate the program.
Child::~Child() {
    if (open_) {
        open_ = false;
        if (kind_ == document) {
            bson_append_document_end(parent_, &child_);
        } else {
            bson_append_array_end(parent_, &child_);
        }
    }
}

void Child::end() {
    if (!open_) return;
    // Cleared before closing, so that the destructor does not close a second time if check()
    // throws. A repeated end() does nothing.
    open_ = false;
    const bool ok =
        kind_ == document ? bson_append_document_end(parent_, &child_) : bson_append_array_end(parent_, &child_);
    check(ok, "");
}

}  // namespace bsonw

namespace {

// The length is passed explicitly because a string_view need not end in a NUL.
int key_length(std::string_view key) { return static_cast<int>(key.size()); }

}  // namespace

using bsonw::check;

void append_uuid(bson_t* doc, std::string_view key, const Uuid& id) {
    // read_uuid accepts only this subtype; an id written with another one would fail there as an
    // invalid type.
    check(bson_append_binary(doc, key.data(), key_length(key), BSON_SUBTYPE_BINARY, id.bytes().data(), 16), key);
}

void append_text(bson_t* doc, std::string_view key, std::string_view text) {
    check(bson_append_utf8(doc, key.data(), key_length(key), text.data(), static_cast<int>(text.size())), key);
}

void append_datetime(bson_t* doc, std::string_view key, const DateTime& time) {
    append_text(doc, key, time.to_rfc3339());
}

void append_datetime_offset(bson_t* doc, std::string_view key, const DateTime& time) {
    append_text(doc, key, time.to_rfc3339_offset());
}

void append_datetime_seconds(bson_t* doc, std::string_view key, const DateTime& time) {
    append_text(doc, key, time.to_rfc3339_seconds());
}

void append_optional_text(bson_t* doc, std::string_view key, const std::optional<std::string>& text) {
    if (text) {
        append_text(doc, key, *text);
    } else {
        append_null(doc, key);
    }
}

void append_null(bson_t* doc, std::string_view key) { check(bson_append_null(doc, key.data(), key_length(key)), key); }

void append_bool(bson_t* doc, std::string_view key, bool value) {
    check(bson_append_bool(doc, key.data(), key_length(key), value), key);
}

void append_i32(bson_t* doc, std::string_view key, std::int32_t value) {
    check(bson_append_int32(doc, key.data(), key_length(key), value), key);
}

void append_i64(bson_t* doc, std::string_view key, std::int64_t value) {
    check(bson_append_int64(doc, key.data(), key_length(key), value), key);
}

void append_f64(bson_t* doc, std::string_view key, double value) {
    check(bson_append_double(doc, key.data(), key_length(key), value), key);
}

void append_u64(bson_t* doc, std::string_view key, std::uint64_t value) {
    // Tested before the cast, which would turn 9223372036854775808 into a negative number. The
    // throw comes before anything is appended.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw Error(
            fmt::format("BSON does not support unsigned integers.\nAn attempt to serialize the value: {} in a "
                        "signed format failed due to the value's size.",
                        value));
    }
    append_i64(doc, key, static_cast<std::int64_t>(value));
}

// An object such as {"$date": ...} from read_json is written as an ordinary embedded document, not
// turned back into a date-time.
void append_json(bson_t* doc, std::string_view key, const json::Value& value) {
    switch (value.kind()) {
        case json::Kind::null: append_null(doc, key); break;
        case json::Kind::boolean: append_bool(doc, key, value.as_bool()); break;
        case json::Kind::int64: append_i64(doc, key, value.as_int64()); break;
        case json::Kind::uint64: append_u64(doc, key, value.as_uint64()); break;
        case json::Kind::f64: append_f64(doc, key, value.as_f64()); break;
        case json::Kind::string: append_text(doc, key, value.as_string()); break;
        case json::Kind::array: {
            bsonw::Child array(doc, key, bsonw::Child::array);
            // BSON stores an array as a document keyed "0", "1" and so on, so each element needs
            // an index as its key.
            for (const json::Value& element : value.as_array()) append_json(array.get(), array.next_index(), element);
            // Closed explicitly because the destructor would hide a failure.
            array.end();
            break;
        }
        case json::Kind::object: {
            bsonw::Child object(doc, key, bsonw::Child::document);
            for (const auto& [name, member] : value.as_object()) append_json(object.get(), name, member);
            object.end();
            break;
        }
    }
}

}  // namespace zav::records
