#include "db/archive_status.hpp"

#include "db/driver.hpp"
#include "error/decode_error.hpp"
#include "log/log.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <unordered_map>

namespace zav::db {

namespace {

auto& log = zav::log::target("zav_server::db");

using detail::CursorPtr;
using detail::Reply;

Doc archive_key(const zav::Uuid& device_id, std::int32_t year, std::int32_t month, const std::string& data_type) {
    return Doc{{"device_id", Value::uuid(device_id)}, {"year", year}, {"month", month}, {"data_type", data_type}};
}

// ---- rebuild helpers ----

[[noreturn]] void not_present() { throw zav::Error("field is not present"); }
[[noreturn]] void wrong_type() { throw zav::Error("field does not have the expected type"); }

bson_iter_t find_field(const bson_t* doc, const char* key) {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, doc, key)) not_present();
    return it;
}

std::int32_t int32_field(const bson_iter_t& parent, const char* key) {
    bson_iter_t it;
    if (!bson_iter_recurse(&parent, &it) || !bson_iter_find(&it, key)) not_present();
    if (!BSON_ITER_HOLDS_INT32(&it)) wrong_type();
    return bson_iter_int32(&it);
}

bson_iter_t child_field(const bson_iter_t& parent, const char* key) {
    bson_iter_t it;
    if (!bson_iter_recurse(&parent, &it) || !bson_iter_find(&it, key)) not_present();
    return it;
}

// The raw bytes of a value: type byte and value, so that keys of any stored type compare.
std::string value_key(const bson_iter_t& it) {
    std::string key(1, static_cast<char>(bson_iter_type(&it)));
    const bson_value_t* value = bson_iter_value(const_cast<bson_iter_t*>(&it));
    bson_t wrapper = BSON_INITIALIZER;
    bson_append_value(&wrapper, "", 0, value);
    key.append(reinterpret_cast<const char*>(bson_get_data(&wrapper)), wrapper.len);
    bson_destroy(&wrapper);
    return key;
}

std::string archive_key_text(const bson_iter_t& device_id, std::int32_t year, std::int32_t month,
                             const bson_iter_t& data_type) {
    return value_key(device_id) + '\0' + std::to_string(year) + '-' + std::to_string(month) + '\0' +
           value_key(data_type);
}

// A stored year or month as the server compares it with the 32-bit filter value of the
// rebuild's write: any number of the same value matches it (an int64 or a whole double
// written by an older program), and is overwritten by that write.
std::optional<std::int32_t> stored_int32(const bson_iter_t& it) {
    if (BSON_ITER_HOLDS_INT32(&it)) return bson_iter_int32(&it);
    if (BSON_ITER_HOLDS_INT64(&it)) {
        const std::int64_t v = bson_iter_int64(&it);
        if (v >= INT32_MIN && v <= INT32_MAX) return static_cast<std::int32_t>(v);
    } else if (BSON_ITER_HOLDS_DOUBLE(&it)) {
        const double v = bson_iter_double(&it);
        if (v >= INT32_MIN && v <= INT32_MAX && v == static_cast<double>(static_cast<std::int32_t>(v))) {
            return static_cast<std::int32_t>(v);
        }
    }
    return std::nullopt;
}

// One computed result -> the archive-status document (field order of the stored form) and its key filter.
struct Computed {
    bson_t document = BSON_INITIALIZER;
    bson_t filter = BSON_INITIALIZER;
    std::string key;
    Computed() = default;
    Computed(const Computed&) = delete;
    Computed& operator=(const Computed&) = delete;
    ~Computed() {
        bson_destroy(&document);
        bson_destroy(&filter);
    }
};

void build_computed(const bson_t* result, Computed& out) {
    const bson_iter_t id = find_field(result, "_id");
    if (!BSON_ITER_HOLDS_DOCUMENT(&id)) wrong_type();
    const bson_iter_t device_id = child_field(id, "device_id");
    const bson_iter_t data_type = child_field(id, "data_type");
    const std::int32_t year = int32_field(id, "year");
    const std::int32_t month = int32_field(id, "month");
    const bson_iter_t days = find_field(result, "days");
    if (!BSON_ITER_HOLDS_ARRAY(&days)) wrong_type();

    // day -> hours; a later element with the same day replaces the earlier one.
    std::map<std::int32_t, std::vector<std::int32_t>> by_day;
    std::vector<std::int32_t> order;
    bson_iter_t element;
    bson_iter_recurse(&days, &element);
    while (bson_iter_next(&element)) {
        if (!BSON_ITER_HOLDS_DOCUMENT(&element)) wrong_type();
        const std::int32_t day = int32_field(element, "day");
        const bson_iter_t hours = child_field(element, "hours");
        if (!BSON_ITER_HOLDS_ARRAY(&hours)) wrong_type();
        std::vector<std::int32_t> kept;
        bson_iter_t hour;
        bson_iter_recurse(&hours, &hour);
        while (bson_iter_next(&hour)) {
            if (BSON_ITER_HOLDS_INT32(&hour)) kept.push_back(bson_iter_int32(&hour));
        }
        if (!by_day.count(day)) order.push_back(day);
        by_day[day] = std::move(kept);
    }

    const std::string updated_at = zav::DateTime::now().to_rfc3339_offset();
    for (bson_t* doc : {&out.document, &out.filter}) {
        bson_append_iter(doc, "device_id", -1, &device_id);
        bson_append_int32(doc, "year", -1, year);
        bson_append_int32(doc, "month", -1, month);
        bson_append_iter(doc, "data_type", -1, &data_type);
    }
    bson_t days_doc;
    bson_append_document_begin(&out.document, "days", -1, &days_doc);
    for (const std::int32_t day : order) {
        const std::string name = std::to_string(day);
        bson_t hours;
        bson_append_array_begin(&days_doc, name.c_str(), static_cast<int>(name.size()), &hours);
        std::size_t index = 0;
        for (const std::int32_t h : by_day[day]) {
            const std::string k = std::to_string(index++);
            bson_append_int32(&hours, k.c_str(), static_cast<int>(k.size()), h);
        }
        bson_append_array_end(&days_doc, &hours);
    }
    bson_append_document_end(&out.document, &days_doc);
    bson_append_utf8(&out.document, "updated_at", -1, updated_at.c_str(), static_cast<int>(updated_at.size()));
    out.key = archive_key_text(device_id, year, month, data_type);
}

Array rebuild_pipeline(std::optional<Doc> readings_filter, TimestampParser parser) {
    Array pipeline;
    if (readings_filter) pipeline.push_back(Doc{{"$match", std::move(*readings_filter)}});

    Doc parse;
    if (parser == TimestampParser::date_from_string) {
        parse.push_back({"$dateFromString", Doc{{"dateString", "$timestamp"}}});
    } else {
        parse.push_back({"$toDate", "$timestamp"});
    }
    pipeline.push_back(Doc{{"$addFields", Doc{{"_ts", std::move(parse)}}}});

    Doc by_day;
    by_day.push_back({"device_id", "$device_id"});
    by_day.push_back({"data_type", "$data_type"});
    by_day.push_back({"year", Doc{{"$year", "$_ts"}}});
    by_day.push_back({"month", Doc{{"$month", "$_ts"}}});
    by_day.push_back({"day", Doc{{"$dayOfMonth", "$_ts"}}});
    Doc first_group;
    first_group.push_back({"_id", std::move(by_day)});
    first_group.push_back({"hours", Doc{{"$addToSet", Doc{{"$hour", "$_ts"}}}}});
    pipeline.push_back(Doc{{"$group", std::move(first_group)}});

    Doc by_month;
    by_month.push_back({"device_id", "$_id.device_id"});
    by_month.push_back({"data_type", "$_id.data_type"});
    by_month.push_back({"year", "$_id.year"});
    by_month.push_back({"month", "$_id.month"});
    Doc day_entry;
    day_entry.push_back({"day", "$_id.day"});
    day_entry.push_back({"hours", "$hours"});
    Doc second_group;
    second_group.push_back({"_id", std::move(by_month)});
    second_group.push_back({"days", Doc{{"$push", std::move(day_entry)}}});
    pipeline.push_back(Doc{{"$group", std::move(second_group)}});
    return pipeline;
}

std::uint64_t run_rebuild(mongoc_client_t* client, const DatabaseState& state, const zav::bson::Document& stages,
                          const zav::bson::Document& delete_filter) {
    auto readings = detail::open_collection(client, state, "readings");
    auto archive = detail::open_collection(client, state, "archive_status");

    // 1. The aggregation; its first reply (all groups computed) arrives before any change.
    CursorPtr cursor(mongoc_collection_aggregate(readings.get(), MONGOC_QUERY_NONE, stages.get(), nullptr, nullptr));
    const bson_t* result = nullptr;
    bool have = mongoc_cursor_next(cursor.get(), &result);
    if (!have) detail::check_cursor(cursor.get());

    // 2. The documents the delete filter selects, by key.
    std::unordered_map<std::string, std::vector<detail::OwnedValue>> selected;
    {
        bson_t* projection = BCON_NEW("projection", "{", "_id", BCON_INT32(1), "device_id", BCON_INT32(1), "year",
                                      BCON_INT32(1), "month", BCON_INT32(1), "data_type", BCON_INT32(1), "}");
        CursorPtr found(mongoc_collection_find_with_opts(archive.get(), delete_filter.get(), projection, nullptr));
        bson_destroy(projection);
        const bson_t* doc;
        while (mongoc_cursor_next(found.get(), &doc)) {
            bson_iter_t id, device_id, year, month, data_type;
            if (!bson_iter_init_find(&id, doc, "_id")) continue;
            // Documents that no computed key can match keep the empty key: they are stale.
            std::string key;
            if (bson_iter_init_find(&device_id, doc, "device_id") && bson_iter_init_find(&year, doc, "year") &&
                bson_iter_init_find(&month, doc, "month") && bson_iter_init_find(&data_type, doc, "data_type")) {
                const auto y = stored_int32(year);
                const auto m = stored_int32(month);
                if (y && m) key = archive_key_text(device_id, *y, *m, data_type);
            }
            detail::OwnedValue copy(bson_iter_value(&id));
            selected[key].push_back(std::move(copy));
        }
        detail::check_cursor(found.get());
    }
    // 3. Each computed document is written over its key.
    std::set<std::string> written;
    std::uint64_t count = 0;
    bson_t* upsert = BCON_NEW("upsert", BCON_BOOL(true));
    try {
        while (have) {
            Computed computed;
            build_computed(result, computed);
            Reply reply;
            bson_error_t error;
            if (!mongoc_collection_replace_one(archive.get(), &computed.filter, &computed.document, upsert, &reply.doc,
                                               &error)) {
                detail::throw_error(error, &reply.doc);
            }
            written.insert(computed.key);
            ++count;
            have = mongoc_cursor_next(cursor.get(), &result);
        }
        detail::check_cursor(cursor.get());
    } catch (...) {
        bson_destroy(upsert);
        throw;
    }
    bson_destroy(upsert);

    // 4. The selected documents that were not recomputed are deleted.
    std::vector<const bson_value_t*> stale;
    for (const auto& [key, ids] : selected) {
        if (!key.empty() && written.count(key)) continue;
        for (const auto& id : ids) stale.push_back(id.get());
    }
    constexpr std::size_t batch = 1000;
    for (std::size_t start = 0; start < stale.size(); start += batch) {
        bson_t filter = BSON_INITIALIZER;
        bson_t in, ids;
        bson_append_document_begin(&filter, "_id", 3, &in);
        bson_append_array_begin(&in, "$in", 3, &ids);
        for (std::size_t i = start; i < std::min(stale.size(), start + batch); ++i) {
            const std::string k = std::to_string(i - start);
            bson_append_value(&ids, k.c_str(), static_cast<int>(k.size()), stale[i]);
        }
        bson_append_array_end(&in, &ids);
        bson_append_document_end(&filter, &in);
        Reply reply;
        bson_error_t error;
        const bool ok = mongoc_collection_delete_many(archive.get(), &filter, nullptr, &reply.doc, &error);
        bson_destroy(&filter);
        if (!ok) detail::throw_error(error, &reply.doc);
    }
    return count;
}

}  // namespace

awaitable<void> upsert_archive_status(const Database& db, const zav::records::Reading& reading) {
    const auto civil = reading.timestamp.civil();
    const std::int32_t year = civil.year;
    const auto month = static_cast<std::int32_t>(civil.month);
    const auto hour = static_cast<std::int32_t>(reading.timestamp.hour());
    const std::string data_type(zav::records::poll_data_type_name(reading.data_type));
    Doc update{
        {"$addToSet", Doc{{fmt::format("days.{}", civil.day), hour}}},
        {"$set", Doc{{"updated_at", zav::DateTime::now().to_rfc3339_offset()}}},
        {"$setOnInsert", archive_key(reading.device_id, year, month, data_type)},
    };
    auto archive = db.collection("archive_status");
    auto filter = archive_key(reading.device_id, year, month, data_type);
    auto task = archive.update_one(std::move(filter), std::move(update), true);
    co_await std::move(task);
}

awaitable<std::vector<zav::records::ArchiveStatus>> find_archive_status(const Database& db, const zav::Uuid& device_id,
                                                                        std::int32_t year,
                                                                        std::optional<std::uint32_t> month) {
    Doc filter{{"device_id", Value::uuid(device_id)}, {"year", year}};
    if (month) filter.push_back({"month", static_cast<std::int32_t>(*month)});
    auto archive = db.collection("archive_status");
    auto task = archive.find(std::move(filter));
    const auto documents = co_await std::move(task);
    std::vector<zav::records::ArchiveStatus> result;
    result.reserve(documents.size());
    for (const auto& d : documents) result.push_back(zav::records::archive_status_from_bson(d));
    co_return result;
}

awaitable<std::vector<zav::records::ArchiveStatus>> find_month_archive_status(const Database& db,
                                                                              const std::vector<zav::Uuid>& device_ids,
                                                                              std::int32_t year, std::uint32_t month) {
    Array ids;
    ids.reserve(device_ids.size());
    for (const auto& id : device_ids) ids.push_back(Value::uuid(id));
    Doc filter{{"device_id", Doc{{"$in", std::move(ids)}}},
               {"year", year},
               {"month", static_cast<std::int32_t>(month)}};
    auto archive = db.collection("archive_status");
    auto task = archive.find(std::move(filter));
    const auto documents = co_await std::move(task);
    std::vector<zav::records::ArchiveStatus> result;
    result.reserve(documents.size());
    for (const auto& d : documents) result.push_back(zav::records::archive_status_from_bson(d));
    co_return result;
}

awaitable<std::uint64_t> rebuild_archive_status(const Database& db, Doc delete_filter,
                                                std::optional<Doc> readings_filter, TimestampParser parser) {
    auto stages = to_bson_array(rebuild_pipeline(std::move(readings_filter), parser));
    auto selection = to_bson(delete_filter);
    std::uint64_t count = 0;
    auto task = db.with_client(
        [&, state = db.state()](mongoc_client_t* client) { count = run_rebuild(client, *state, stages, selection); });
    co_await std::move(task);
    log.info("Пересчёт archive_status завершён: {} документов", count);
    co_return count;
}

namespace {

// Wide enough for the year after the last one an int32 holds.
std::string start_text(std::int64_t year, std::uint32_t month) {
    // Stored timestamps write years 0 to 9999 with four digits.
    if (year >= 0 && year <= 9999) return fmt::format("{:04}-{:02}-01T00:00:00", year, month);
    return fmt::format("{}-{:02}-01T00:00:00", year, month);
}

}  // namespace

std::string month_start_text(std::int32_t year, std::uint32_t month) { return start_text(year, month); }

std::string next_month_start_text(std::int32_t year, std::uint32_t month) {
    return month >= 12 ? start_text(std::int64_t{year} + 1, 1) : start_text(year, month + 1);
}

namespace {

// The summaries of the month's archive-status records, in order of first appearance.
class SummaryBuilder {
public:
    SummaryBuilder(std::uint32_t hourly_days, std::uint32_t complete_days)
        : hourly_days_(hourly_days), complete_days_(complete_days) {}

    void add_archive_status(const zav::records::ArchiveStatus& record) {
        using zav::records::PollDataType;
        auto [entry, inserted] = by_device_.try_emplace(record.device_id);
        if (inserted) {
            order_.push_back(record.device_id);
            auto& fresh = entry->second;
            fresh.device_id = record.device_id;
            fresh.hourly_expected = hourly_days_ * 24;
            fresh.daily_expected = complete_days_;
        }
        auto& status = entry->second;
        const auto n = static_cast<std::uint32_t>(zav::records::archive_hour_entries(record));
        if (record.data_type == PollDataType::Hourly) status.hourly_count = n;
        if (record.data_type == PollDataType::Daily) status.daily_count = n;
        if (record.data_type == PollDataType::Monthly) status.monthly_count = n > 0 ? 1 : 0;
        if (!status.last_reading_at || record.updated_at > *status.last_reading_at) {
            status.last_reading_at = record.updated_at;
        }
    }

    // One group of the failed-readings aggregation; other shapes are skipped.
    void add_error_count(const bson_t* group) {
        bson_iter_t id, count;
        if (!bson_iter_init_find(&id, group, "_id") || !BSON_ITER_HOLDS_BINARY(&id)) return;
        if (!bson_iter_init_find(&count, group, "count") || !BSON_ITER_HOLDS_INT32(&count)) return;
        bson_subtype_t subtype;
        std::uint32_t length = 0;
        const std::uint8_t* bytes = nullptr;
        bson_iter_binary(&id, &subtype, &length, &bytes);
        if (length != 16) return;
        auto entry = by_device_.find(zav::Uuid::from_bytes(std::span<const std::uint8_t>(bytes, 16)));
        if (entry != by_device_.end()) entry->second.error_count = static_cast<std::uint32_t>(bson_iter_int32(&count));
    }

    bool empty() const noexcept { return order_.empty(); }

    std::vector<zav::records::DeviceReadingStatus> result() const {
        std::vector<zav::records::DeviceReadingStatus> list;
        list.reserve(order_.size());
        for (const auto& device : order_) list.push_back(by_device_.at(device));
        return list;
    }

private:
    std::uint32_t hourly_days_;
    std::uint32_t complete_days_;
    std::unordered_map<zav::Uuid, zav::records::DeviceReadingStatus> by_device_;
    std::vector<zav::Uuid> order_;
};

Array failed_readings_pipeline(std::int32_t year, std::uint32_t month, const std::optional<zav::Uuid>& device_id) {
    Doc range;
    range.push_back({"$gte", month_start_text(year, month)});
    range.push_back({"$lt", next_month_start_text(year, month)});
    Doc match;
    if (device_id) match.push_back({"device_id", Value::uuid(*device_id)});
    match.push_back({"status", Doc{{"$ne", "ok"}}});
    match.push_back({"timestamp", std::move(range)});
    Doc group;
    group.push_back({"_id", "$device_id"});
    group.push_back({"count", Doc{{"$sum", 1}}});
    return Array{Doc{{"$match", std::move(match)}}, Doc{{"$group", std::move(group)}}};
}

}  // namespace

awaitable<std::vector<zav::records::DeviceReadingStatus>> reading_status_summary(const Database& db, std::int32_t year,
                                                                                 std::uint32_t month,
                                                                                 std::uint32_t hourly_days,
                                                                                 std::uint32_t complete_days,
                                                                                 std::optional<zav::Uuid> device_id) {
    auto archive = db.collection("archive_status");
    auto readings = db.collection("readings");
    Doc month_filter;
    if (device_id) month_filter.push_back({"device_id", Value::uuid(*device_id)});
    month_filter.push_back({"year", year});
    month_filter.push_back({"month", static_cast<std::int32_t>(month)});
    // Each document is counted as the cursor hands it on and then dropped, so what is held at
    // once is one batch and the summaries, however many devices and hours the month holds.
    // The projection keeps the fields the reader checks (and nothing else, not even "_id"),
    // so a document it refuses still fails the call.
    FindOptions options;
    options.projection =
        Doc{{"_id", 0}, {"device_id", 1}, {"year", 1}, {"month", 1}, {"data_type", 1}, {"days", 1}, {"updated_at", 1}};
    SummaryBuilder builder(hourly_days, complete_days);
    auto walk = archive.for_each(
        std::move(month_filter),
        [&builder](const zav::bson::Document& document) {
            builder.add_archive_status(zav::records::archive_status_from_bson(document));
        },
        std::move(options));
    co_await std::move(walk);
    // Failed readings only count for a device already listed: one device without archive
    // status this month has nothing to count.
    if (device_id && builder.empty()) co_return builder.result();
    auto aggregate_task = readings.aggregate(failed_readings_pipeline(year, month, device_id));
    const auto groups = co_await std::move(aggregate_task);
    for (const auto& group : groups) builder.add_error_count(group.get());
    co_return builder.result();
}

std::optional<ExpectedDays> expected_days(std::int32_t year, std::uint32_t month, zav::DateTime now) {
    if (month < 1 || month > 12) return std::nullopt;
    const auto today = now.civil();
    if (today.year == year && today.month == month) return ExpectedDays{today.day, today.day - 1};
    const auto days = zav::days_in_month(year, month);
    return ExpectedDays{days, days};
}

awaitable<std::vector<zav::records::DeviceReadingStatus>> get_reading_statuses(const Database& db,
                                                                               std::optional<std::int32_t> year,
                                                                               std::optional<std::uint32_t> month,
                                                                               zav::DateTime now) {
    const auto today = now.civil();
    const auto y = year.value_or(static_cast<std::int32_t>(today.year));
    const auto m = month.value_or(today.month);
    const auto days = expected_days(y, m, now);
    if (!days) co_return std::vector<zav::records::DeviceReadingStatus>{};
    auto task = reading_status_summary(db, y, m, days->hourly_days, days->complete_days);
    co_return co_await std::move(task);
}

}  // namespace zav::db
