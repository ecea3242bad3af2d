#pragma once
// Reading records from stored BSON bytes, element by element (private to records/).
//
// Every record reader walks the stored document once with a bson_iter_t, matching
// keys against its field table (the same table its JSON reader uses) and reading each
// value with the typed readers below. Failures are zav::DecodeError with the shared
// texts of error/decode_error.hpp; the kind words for "invalid type" are:
//   string "text", integer `5`, floating point `3.0`, boolean `true`, unit value (null),
//   byte array (binary subtype 0), sequence (array), map (documents and every other kind).

#include "error/decode_error.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "records/bson.hpp"
#include "time/datetime.hpp"
#include "uuid/uuid.hpp"

#include <bson/bson.h>

#include <bitset>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <optional>
#include <type_traits>
#include <vector>

namespace zav::records::bsonr {

using json::Field;
using json::Need;
using json::RecordSpec;

// Fields met by a record reader, by index.
using Seen = std::bitset<32>;

// ---- describing values -------------------------------------------------------------

// The element type's own name: "Double", "String", "EmbeddedDocument", "Int32", ...
std::string_view type_name(bson_type_t type) noexcept;
// The "unexpected" words of an invalid-type text for the value at `it`.
std::string unexpected(const bson_iter_t& it);
// String, number, boolean, null or binary of subtype 0: the kinds that a record refuses
// with an invalid-type text (every other kind reads as a document of "$" keys).
bool is_scalar(const bson_iter_t& it) noexcept;
bool is_null(const bson_iter_t& it) noexcept;

[[noreturn]] void fail_type(const bson_iter_t& it, std::string_view expected);

// ---- typed values ------------------------------------------------------------------

std::string read_string(const bson_iter_t& it);           // string only, valid UTF-8
std::string read_string_or_bytes(const bson_iter_t& it);  // also binary subtype 0 holding UTF-8
bool read_bool(const bson_iter_t& it);
double read_f64(const bson_iter_t& it);        // double, int32 or int64
std::int32_t read_i32(const bson_iter_t& it);  // int32, or int64 within range
std::int64_t read_i64(const bson_iter_t& it);  // int32 or int64
// int32 or int64 within 0..max; `type` names the target ("u8", "u16", "u32", "u64").
std::uint64_t read_unsigned(const bson_iter_t& it, std::uint64_t max, std::string_view type);
inline std::uint32_t read_u32(const bson_iter_t& it) {
    return static_cast<std::uint32_t>(read_unsigned(it, UINT32_MAX, "u32"));
}
inline std::uint64_t read_u64(const bson_iter_t& it) { return read_unsigned(it, UINT64_MAX, "u64"); }
Uuid read_uuid(const bson_iter_t& it);          // binary subtype 0 of exactly 16 bytes
DateTime read_datetime(const bson_iter_t& it);  // string: lenient RFC 3339, any offset
// A free JSON value (see the definition for the kinds that no writer produces).
json::Value read_json(const bson_iter_t& it);

// A text of a stored key or string that must be valid UTF-8.
std::string_view checked_utf8(std::string_view text);
inline std::string_view key_of(const bson_iter_t& it) { return {bson_iter_key(&it), bson_iter_key_len(&it)}; }

// ---- walking -----------------------------------------------------------------------

// Calls `on_element(const bson_iter_t&)` for every element of a document or array
// given by `container` (an iterator on an embedded document or array element).
template <class F>
void for_each_child(const bson_iter_t& container, F&& on_element);
// The first element of an embedded document or array `container`, in `child`;
// false when it has none.
bool first_child(const bson_iter_t& container, bson_iter_t& child);
// The same over a whole document.
template <class F>
void for_each_element(const bson_t* doc, F&& on_element);

// A document whose bytes are only borrowed, for readers given a byte span.
class BorrowedDocument {
public:
    explicit BorrowedDocument(std::span<const std::uint8_t> bytes);
    const bson_t* get() const noexcept { return &doc_; }

private:
    bson_t doc_;
};

// An array read element by element with `read_element(const bson_iter_t&)`; any other
// kind fails with "invalid type: ..., expected a sequence".
template <class F>
auto read_list(const bson_iter_t& it, F&& read_element) -> std::vector<std::invoke_result_t<F&, const bson_iter_t&>> {
    if (bson_iter_type(&it) != BSON_TYPE_ARRAY) fail_type(it, "a sequence");
    std::vector<std::invoke_result_t<F&, const bson_iter_t&>> out;
    for_each_child(it, [&](const bson_iter_t& element) { out.push_back(read_element(element)); });
    return out;
}
// null gives nullopt, anything else is read by `read(const bson_iter_t&)`.
template <class F>
auto read_optional(const bson_iter_t& it, F&& read) -> std::optional<std::invoke_result_t<F&, const bson_iter_t&>> {
    if (is_null(it)) return std::nullopt;
    return read(it);
}

// ---- records -----------------------------------------------------------------------

// The map form: keys matched exactly against spec.fields, unknown keys skipped,
// "duplicate field" at the second occurrence, `read_field(index, value)` for each field
// met, then "missing field" for the first required field not met (in field order).
template <class F>
Seen read_fields(const bson_t* doc, const RecordSpec& spec, F&& read_field);
// A stored value read as a record: an embedded document by the map form, an array by
// the positional form (an early end before a field that is not defaulted is "invalid
// length k, expected <spec> with N elements"; extra elements are ignored), a scalar
// with "invalid type: ..., expected <spec>", and any other kind as a document of "$"
// keys, that is "missing field" of the first required field.
template <class F>
Seen read_record(const bson_iter_t& value, const RecordSpec& spec, F&& read_field);

// ---- enumerations ------------------------------------------------------------------

// A named value of a plain enumeration: a string naming one of `names`; a document
// whose first key names one fails with "expected a string enum, got a document
// instead"; another kind with "expected enum, instead got <type>".
std::size_t read_unit_enum(const bson_iter_t& it, std::span<const std::string_view> names);
[[noreturn]] void fail_not_enum(const bson_iter_t& it);
[[noreturn]] void fail_document_enum();
[[noreturn]] void fail_empty_enum();  // an enumeration given as an empty document
// Index of `name` in `names`, or the unknown-variant failure.
std::size_t variant_index(std::string_view name, std::span<const std::string_view> names);

// ---- templates ---------------------------------------------------------------------

[[noreturn]] void fail_malformed();
[[noreturn]] void fail_length(std::size_t index, const RecordSpec& spec);
std::size_t field_index(const RecordSpec& spec, std::string_view key) noexcept;
// The first required field not in `seen`; spec.fields.size() when none.
std::size_t first_missing(const RecordSpec& spec, const Seen& seen) noexcept;

template <class F>
void for_each_child(const bson_iter_t& container, F&& on_element) {
    bson_iter_t child;
    if (!bson_iter_recurse(&container, &child)) fail_malformed();
    while (bson_iter_next(&child)) on_element(static_cast<const bson_iter_t&>(child));
    if (child.err_off != 0) fail_malformed();
}

template <class F>
void for_each_element(const bson_t* doc, F&& on_element) {
    bson_iter_t it;
    if (!bson_iter_init(&it, doc)) fail_malformed();
    while (bson_iter_next(&it)) on_element(static_cast<const bson_iter_t&>(it));
    if (it.err_off != 0) fail_malformed();
}

namespace detail {
template <class F>
void read_field_element(const bson_iter_t& it, const RecordSpec& spec, Seen& seen, F& read_field) {
    const std::size_t index = field_index(spec, key_of(it));
    if (index >= spec.fields.size()) return;
    if (seen[index]) throw decode::duplicate_field(spec.fields[index].key);
    seen[index] = true;
    read_field(index, it);
}
template <class F>
Seen finish_fields(const RecordSpec& spec, Seen seen) {
    const std::size_t missing = first_missing(spec, seen);
    if (missing < spec.fields.size()) throw decode::missing_field(spec.fields[missing].key);
    return seen;
}
}  // namespace detail

template <class F>
Seen read_fields(const bson_t* doc, const RecordSpec& spec, F&& read_field) {
    Seen seen;
    for_each_element(doc, [&](const bson_iter_t& it) { detail::read_field_element(it, spec, seen, read_field); });
    return detail::finish_fields<F>(spec, seen);
}

template <class F>
Seen read_record(const bson_iter_t& value, const RecordSpec& spec, F&& read_field) {
    Seen seen;
    switch (bson_iter_type(&value)) {
        case BSON_TYPE_DOCUMENT:
            for_each_child(value,
                           [&](const bson_iter_t& it) { detail::read_field_element(it, spec, seen, read_field); });
            return detail::finish_fields<F>(spec, seen);
        case BSON_TYPE_ARRAY: {
            std::size_t index = 0;
            for_each_child(value, [&](const bson_iter_t& it) {
                if (index >= spec.fields.size()) return;
                seen[index] = true;
                read_field(index, it);
                ++index;
            });
            for (; index < spec.fields.size(); ++index) {
                if (spec.fields[index].need != Need::defaulted) fail_length(index, spec);
            }
            return seen;
        }
        default:
            if (is_scalar(value)) fail_type(value, spec.expecting);
            return detail::finish_fields<F>(spec, seen);
    }
}

}  // namespace zav::records::bsonr
