#include "records/archive_status.hpp"

#include "records/codec.hpp"

#include <limits>
#include <optional>
#include <utility>

namespace zav::records {

namespace {

using json::Need;

constexpr json::Field kFields[] = {
    {"device_id"}, {"year"}, {"month"}, {"data_type"}, {"days", Need::defaulted}, {"updated_at", Need::defaulted},
};
constexpr json::RecordSpec kSpec{"struct ArchiveStatus", kFields};

// A day stored as a single number n stands for the hours 0..n-1; a day has 24 hours, so a
// larger n is refused instead of building a list that long.
constexpr std::uint64_t kMaxHoursOfDay = 24;

[[noreturn]] void fail_day_value() { throw decode::custom("data did not match any variant of untagged enum DayValue"); }
[[noreturn]] void fail_flex() { throw decode::custom("data did not match any variant of untagged enum FlexDateTime"); }

// The texts of a failed decimal integer parse.
[[noreturn]] void fail_int(std::string_view text) { throw decode::custom(std::string(text)); }

// Decimal text: an optional sign (a "-" only when `negative_allowed`), then digits only.
// Returns the magnitude and whether it was negative; fails with the parse texts when
// the magnitude exceeds `max_positive` (or `max_negative` for a negative number).
std::pair<std::uint64_t, bool> parse_decimal(std::string_view text, bool negative_allowed, std::uint64_t max_positive,
                                             std::uint64_t max_negative) {
    if (text.empty()) fail_int("cannot parse integer from empty string");
    bool negative = false;
    if (text.front() == '+' || (negative_allowed && text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
        if (text.empty()) fail_int("invalid digit found in string");
    }
    // Digit by digit: the first character that is no digit, or the first digit that takes
    // the number out of range, ends the parse (so "4294967296x" is too large, not invalid).
    const std::uint64_t max = negative ? max_negative : max_positive;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') fail_int("invalid digit found in string");
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (max - digit) / 10) {
            fail_int(negative ? "number too small to fit in target type" : "number too large to fit in target type");
        }
        value = value * 10 + digit;
    }
    return {value, negative};
}

std::uint32_t parse_day(std::string_view text) {
    return static_cast<std::uint32_t>(parse_decimal(text, false, std::numeric_limits<std::uint32_t>::max(), 0).first);
}

std::int64_t parse_number_long(std::string_view text) {
    const auto [magnitude, negative] =
        parse_decimal(text, true, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()),
                      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1);
    return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

// An int32 or int64 within 0..4294967295.
std::optional<std::uint32_t> hour_number(const bson_iter_t& it) {
    std::int64_t v = 0;
    switch (bson_iter_type(&it)) {
        case BSON_TYPE_INT32: v = bson_iter_int32(&it); break;
        case BSON_TYPE_INT64: v = bson_iter_int64(&it); break;
        default: return std::nullopt;
    }
    if (v < 0 || v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

std::vector<std::uint32_t> day_value(const bson_iter_t& it) {
    if (bson_iter_type(&it) == BSON_TYPE_ARRAY) {
        std::vector<std::uint32_t> hours;
        bsonr::for_each_child(it, [&](const bson_iter_t& element) {
            const auto hour = hour_number(element);
            if (!hour) fail_day_value();
            hours.push_back(*hour);
        });
        return hours;
    }
    const auto count = hour_number(it);
    if (!count || *count > kMaxHoursOfDay) fail_day_value();
    std::vector<std::uint32_t> hours(*count);
    for (std::uint32_t h = 0; h < *count; ++h) hours[h] = h;
    return hours;
}

std::map<std::uint32_t, std::vector<std::uint32_t>> days_from_bson(const bson_iter_t& it) {
    if (bson_iter_type(&it) != BSON_TYPE_DOCUMENT) bsonr::fail_type(it, "a map");
    // Every value is read first (a key met again replaces the earlier entry), then the keys.
    std::vector<std::pair<std::string, std::vector<std::uint32_t>>> entries;
    bsonr::for_each_child(it, [&](const bson_iter_t& entry) {
        std::string key(bsonr::checked_utf8(bsonr::key_of(entry)));
        auto hours = day_value(entry);
        for (auto& [k, v] : entries) {
            if (k == key) {
                v = std::move(hours);
                return;
            }
        }
        entries.emplace_back(std::move(key), std::move(hours));
    });
    std::map<std::uint32_t, std::vector<std::uint32_t>> days;
    for (auto& [key, hours] : entries) days[parse_day(key)] = std::move(hours);
    return days;
}

DateTime from_millis(std::int64_t millis) {
    const auto time = DateTime::from_unix_millis(millis);
    if (!time) throw decode::custom("invalid timestamp millis");
    return *time;
}

// The value of the one field of a {"$date": ...} or {"$numberLong": ...} record, in its
// map or positional form; nullopt when the record does not fit (the field missing or
// given twice, or another kind of value).
std::optional<bson_iter_t> single_field(const bson_iter_t& it, std::string_view key) {
    bson_iter_t found;
    bool seen = false;
    if (bson_iter_type(&it) == BSON_TYPE_ARRAY) {
        if (!bsonr::first_child(it, found)) return std::nullopt;
        return found;
    }
    if (bson_iter_type(&it) != BSON_TYPE_DOCUMENT) return std::nullopt;
    bool duplicate = false;
    bsonr::for_each_child(it, [&](const bson_iter_t& child) {
        if (bsonr::key_of(child) != key) return;
        if (seen) duplicate = true;
        seen = true;
        found = child;
    });
    if (!seen || duplicate) return std::nullopt;
    return found;
}

// A "$date" value: milliseconds as an integer, RFC 3339 text, or {"$numberLong": text}.
DateTime bson_date_value(const bson_iter_t& it) {
    switch (bson_iter_type(&it)) {
        case BSON_TYPE_INT32: return from_millis(bson_iter_int32(&it));
        case BSON_TYPE_INT64: return from_millis(bson_iter_int64(&it));
        case BSON_TYPE_UTF8: return from_millis(DateTime::parse_strict(bsonr::read_string(it)).unix_millis());
        default: break;
    }
    const auto number = single_field(it, "$numberLong");
    if (!number || bson_iter_type(&*number) != BSON_TYPE_UTF8) fail_flex();
    return from_millis(parse_number_long(bsonr::read_string(*number)));
}

DateTime flex_datetime(const bson_iter_t& it) {
    switch (bson_iter_type(&it)) {
        case BSON_TYPE_UTF8: return DateTime::parse_strict(bsonr::read_string(it));
        // A database date-time reads as {"$date": {"$numberLong": its milliseconds}}.
        case BSON_TYPE_DATE_TIME: return from_millis(bson_iter_date_time(&it));
        default: break;
    }
    const auto date = single_field(it, "$date");
    if (!date) fail_flex();
    return bson_date_value(*date);
}

template <class Read>
ArchiveStatus archive_status_from(Read&& read) {
    ArchiveStatus s;
    const bsonr::Seen seen = read([&](std::size_t field, const bson_iter_t& it) {
        switch (field) {
            case 0: s.device_id = bsonr::read_uuid(it); break;
            case 1: s.year = bsonr::read_i32(it); break;
            case 2: s.month = bsonr::read_u32(it); break;
            case 3: s.data_type = detail::poll_data_type_from_bson(it); break;
            case 4: s.days = days_from_bson(it); break;
            case 5: s.updated_at = flex_datetime(it); break;
        }
    });
    if (!seen[5]) s.updated_at = DateTime::now();
    return s;
}

ArchiveStatus archive_status_from_document(const bson_t* doc) {
    return archive_status_from([&](auto&& on_field) { return bsonr::read_fields(doc, kSpec, on_field); });
}

}  // namespace

namespace detail {

ArchiveStatus archive_status_from_bson_value(const bson_iter_t& value) {
    return archive_status_from([&](auto&& on_field) { return bsonr::read_record(value, kSpec, on_field); });
}

}  // namespace detail

std::size_t archive_hour_entries(const ArchiveStatus& status) noexcept {
    std::size_t n = 0;
    for (const auto& [day, hours] : status.days) n += hours.size();
    return n;
}

bson::Document archive_status_to_bson(const ArchiveStatus& s) {
    bson::Document out;
    bson_t* doc = out.get();
    append_uuid(doc, "device_id", s.device_id);
    append_i32(doc, "year", s.year);
    append_i32(doc, "month", static_cast<std::int32_t>(s.month));
    append_poll_data_type(doc, "data_type", s.data_type);
    {
        bsonw::Child days(doc, "days", bsonw::Child::document);
        for (const auto& [day, hours] : s.days) {
            bsonw::Child list(days.get(), std::to_string(day), bsonw::Child::array);
            for (std::uint32_t hour : hours) append_i32(list.get(), list.next_index(), static_cast<std::int32_t>(hour));
            list.end();
        }
        days.end();
    }
    append_datetime_offset(doc, "updated_at", s.updated_at);
    return out;
}

ArchiveStatus archive_status_from_bson(std::span<const std::uint8_t> bytes) {
    const bsonr::BorrowedDocument doc(bytes);
    return archive_status_from_document(doc.get());
}

ArchiveStatus archive_status_from_bson(const bson::Document& doc) { return archive_status_from_document(doc.get()); }

void write_archive_status(json::Writer& w, const ArchiveStatus& s) {
    w.begin_object();
    w.key("device_id");
    detail::write_uuid(w, s.device_id);
    w.key("year").int64(s.year);
    w.key("month").uint64(s.month);
    w.key("data_type");
    write_poll_data_type(w, s.data_type);
    w.key("days").begin_object();
    for (const auto& [day, hours] : s.days) {
        w.key(std::to_string(day)).begin_array();
        for (std::uint32_t hour : hours) w.uint64(hour);
        w.end_array();
    }
    w.end_object();
    w.key("updated_at");
    detail::write_datetime(w, s.updated_at);
    w.end_object();
}

void archive_status_to_json(const ArchiveStatus& status, std::string& out) {
    json::Writer w(out);
    write_archive_status(w, status);
}

}  // namespace zav::records
