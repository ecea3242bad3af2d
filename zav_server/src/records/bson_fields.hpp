#pragma once
// Appending single field values to a BSON document being built, in the stored forms
// that every record uses. For record writers and for the database layer's filters and
// updates (a filter on "device_id" must hold the same binary as the stored record).
// libbson stays out of this header: `doc` is the bson_t* of a zav::bson::Document
// (Document::get()) or of a child document being built.

#include "json/value.hpp"
#include "time/datetime.hpp"
#include "uuid/uuid.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct _bson_t;

namespace zav::records {

// Binary of subtype 0 holding the 16 bytes in text order (never subtype 4, never text).
void append_uuid(struct _bson_t* doc, std::string_view key, const Uuid& id);
// String: 2024-03-01T07:00:05Z, with a fraction of 3, 6 or 9 digits when not whole.
void append_datetime(struct _bson_t* doc, std::string_view key, const DateTime& time);
// String: the same with "+00:00" in place of "Z" (archive status).
void append_datetime_offset(struct _bson_t* doc, std::string_view key, const DateTime& time);
// String: whole seconds, fraction dropped: 2024-03-01T07:00:05Z (overrides).
void append_datetime_seconds(struct _bson_t* doc, std::string_view key, const DateTime& time);
void append_text(struct _bson_t* doc, std::string_view key, std::string_view text);
// The text, or null when absent.
void append_optional_text(struct _bson_t* doc, std::string_view key, const std::optional<std::string>& text);
void append_null(struct _bson_t* doc, std::string_view key);
void append_bool(struct _bson_t* doc, std::string_view key, bool value);
void append_i32(struct _bson_t* doc, std::string_view key, std::int32_t value);
void append_i64(struct _bson_t* doc, std::string_view key, std::int64_t value);
void append_f64(struct _bson_t* doc, std::string_view key, double value);
// int64; a value above 9223372036854775807 throws zav::Error
// "BSON does not support unsigned integers. ..." and the document must not be used.
void append_u64(struct _bson_t* doc, std::string_view key, std::uint64_t value);
// A free JSON value: null, boolean, integers as int64 (above INT64_MAX: the error of
// append_u64), other numbers as double, string, array, object as embedded document
// with its members in order.
void append_json(struct _bson_t* doc, std::string_view key, const json::Value& value);

}  // namespace zav::records
