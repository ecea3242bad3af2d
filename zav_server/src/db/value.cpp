/*
 * Turns the typed value tree into BSON and builds the UUID and regex text values that go into it.
 * to_bson and to_bson_array each create a result document and fill it in place through append,
 * which picks the libbson call by the type a value holds. Documents and arrays recurse through
 * append_doc and append_array, so nesting follows the tree and fields keep their order.
 */
#include "db/value.hpp"

#include "error/error.hpp"

#include <bson/bson.h>

#include <string>

namespace zav::db {

Value Value::uuid(const zav::Uuid& id) {
    return Binary{std::vector<std::uint8_t>(id.bytes().begin(), id.bytes().end()), 0};
}

Value Value::uuid_text(const zav::Uuid& id) { return id.to_string(); }

// Goes byte by byte, which leaves UTF-8 text intact because the escaped characters are all ASCII.
// For example, "a.b" becomes "a\.b", and a zero byte becomes the four characters \x00, so the
// result passes the U+0000 check that append makes on a Regex.
std::string escape_regex(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (const char c : text) {
        switch (c) {
            case '.':
            case '+':
            case '*':
            case '?':
            case '^':
            case '$':
            case '(':
            case ')':
            case '[':
            case ']':
            case '{':
            case '}':
            case '|':
            case '\\':
                out += '\\';
                out += c;
                break;
            case '\0': out += "\\x00"; break;
            default: out += c;
        }
    }
    return out;
}

namespace {

void append(bson_t* out, std::string_view key, const Value& value);

void append_doc(bson_t* out, const Doc& doc) {
    for (const auto& field : doc) append(out, field.key, field.value);
}

// BSON stores an array as a document keyed by decimal position, so the third element goes under
// "2". An empty array adds nothing.
void append_array(bson_t* out, const Array& array) {
    std::size_t index = 0;
    for (const auto& element : array) {
        const std::string key = std::to_string(index++);
        append(out, key, element);
    }
}

// The key goes to libbson as pointer and length, since a string_view need not end in a zero byte.
// A new alternative in Value::Data needs its own branch here: without one it compiles and the
// field is silently left out.
void append(bson_t* out, std::string_view key, const Value& value) {
    const char* k = key.data();
    const int n = static_cast<int>(key.size());
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Null>) {
                bson_append_null(out, k, n);
            } else if constexpr (std::is_same_v<T, bool>) {
                bson_append_bool(out, k, n, v);
            } else if constexpr (std::is_same_v<T, std::int32_t>) {
                bson_append_int32(out, k, n, v);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                bson_append_int64(out, k, n, v);
            } else if constexpr (std::is_same_v<T, double>) {
                bson_append_double(out, k, n, v);
            } else if constexpr (std::is_same_v<T, std::string>) {
                // The explicit length keeps a U+0000 inside the string from ending it early.
                bson_append_utf8(out, k, n, v.data(), static_cast<int>(v.size()));
            } else if constexpr (std::is_same_v<T, Binary>) {
                bson_append_binary(out, k, n, static_cast<bson_subtype_t>(v.subtype), v.bytes.data(),
                                   static_cast<std::uint32_t>(v.bytes.size()));
            } else if constexpr (std::is_same_v<T, Date>) {
                bson_append_date_time(out, k, n, v.millis);
            } else if constexpr (std::is_same_v<T, Doc>) {
                bson_t child;
                // The child writes into the parent's buffer, so the parent takes no other field
                // until the matching end call closes the child and fixes the lengths.
                bson_append_document_begin(out, k, n, &child);
                append_doc(&child, v);
                bson_append_document_end(out, &child);
            } else if constexpr (std::is_same_v<T, Array>) {
                bson_t child;
                bson_append_array_begin(out, k, n, &child);
                append_array(&child, v);
                bson_append_array_end(out, &child);
            } else if constexpr (std::is_same_v<T, zav::bson::Document>) {
                bson_append_document(out, k, n, v.get());
            } else if constexpr (std::is_same_v<T, Regex>) {
                // Checked before the libbson call, which gets no length for either string and
                // would stop at the first zero byte: "ab", U+0000, "c" would be sent as "ab".
                if (v.pattern.find('\0') != std::string::npos || v.options.find('\0') != std::string::npos) {
                    throw zav::Error("регулярное выражение содержит символ U+0000");
                }
                bson_append_regex(out, k, n, v.pattern.c_str(), v.options.c_str());
            }
        },
        value.data);
}

}  // namespace

zav::bson::Document to_bson(const Doc& doc) {
    zav::bson::Document result;
    append_doc(result.get(), doc);
    return result;
}

// The result is the array's own top-level document, not a field inside another one, so the index
// keys are written straight into it.
zav::bson::Document to_bson_array(const Array& array) {
    zav::bson::Document result;
    std::size_t index = 0;
    for (const auto& element : array) {
        const std::string key = std::to_string(index++);
        if (const auto* embedded = std::get_if<zav::bson::Document>(&element.data)) {
            bson_append_document(result.get(), key.c_str(), static_cast<int>(key.size()), embedded->get());
        } else {
            append(result.get(), key, element);
        }
    }
    return result;
}

}  // namespace zav::db
