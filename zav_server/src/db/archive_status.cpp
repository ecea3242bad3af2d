/*
 * Keeps one status document per device, year, month and data type, whose days hold the hours that
 * have readings, and answers questions about those documents. The upsert marks the hour of a
 * reading, and two finders read the marks back, by device or by month. The summary path starts
 * from an optional year and month, works out how many days can be expected, folds the month's
 * status documents into one entry per device and then adds the counts of failed readings. That
 * order matters, because failures are only attached to devices the status documents have already
 * listed.
 */
#include "db/archive_status.hpp"

#include <bson/bson.h>

#include <fmt/format.h>

#include <cstdint>
#include <unordered_map>

namespace zav::db {

namespace {

// Serves as both the filter and the inserted fields of the upsert, so a document created by it is
// found again by the same key. Year and month are int32 here.
Doc archive_key(const zav::Uuid& device_id, std::int32_t year, std::int32_t month, const std::string& data_type) {
    return Doc{{"device_id", Value::uuid(device_id)}, {"year", year}, {"month", month}, {"data_type", data_type}};
}

}  // namespace

// Marks the reading's hour under its day: a reading of 2026-03-07T10:05:00Z puts 10 into days.7 of
// the document for 2026, month 3. $addToSet keeps one 10 however many readings fall in that hour,
// and it creates the day's array when there is none. The day key has no leading zero. updated_at
// moves on every call, even when the hour was marked before.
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
    // The last argument asks for an upsert; without it the first reading of a month would match no
    // document and leave no mark.
    auto task = archive.update_one(std::move(filter), std::move(update), true);
    co_await std::move(task);
}

awaitable<std::vector<zav::records::ArchiveStatus>> find_archive_status(const Database& db, const zav::Uuid& device_id,
                                                                        std::int32_t year,
                                                                        std::optional<std::uint32_t> month) {
    Doc filter{{"device_id", Value::uuid(device_id)}, {"year", year}};
    // Without a month the filter covers the whole year of the device.
    if (month) filter.push_back({"month", static_cast<std::int32_t>(*month)});
    auto archive = db.collection("archive_status");
    auto task = archive.find(std::move(filter));
    const auto documents = co_await std::move(task);
    std::vector<zav::records::ArchiveStatus> result;
    result.reserve(documents.size());
    for (const auto& d : documents) result.push_back(zav::records::archive_status_from_bson(d));
    co_return result;
}

// An empty device list gives an empty $in, which matches nothing, so the result is empty. Devices
// without a status that month simply do not appear, and no order is requested.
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

namespace {

// Wide enough for the year after the last one an int32 holds.
std::string start_text(std::int64_t year, std::uint32_t month) {
    // Stored timestamps write years 0 to 9999 with four digits.
    if (year >= 0 && year <= 9999) return fmt::format("{:04}-{:02}-01T00:00:00", year, month);
    // Other years are written as they are, so 10000 gives "10000-01-01T00:00:00".
    return fmt::format("{}-{:02}-01T00:00:00", year, month);
}

}  // namespace

// The text ends at the seconds, without a zone. As a plain string it therefore sorts before
// "2026-03-01T00:00:00Z", and a $gte on it includes a reading taken exactly at the start of the
// month.
std::string month_start_text(std::int32_t year, std::uint32_t month) { return start_text(year, month); }

// The exclusive upper bound that pairs with month_start_text. December rolls over: 2025 and 12
// give "2026-01-01T00:00:00". The year is widened before adding 1, so the largest int32 year does
// not overflow.
std::string next_month_start_text(std::int32_t year, std::uint32_t month) {
    return month >= 12 ? start_text(std::int64_t{year} + 1, 1) : start_text(year, month + 1);
}

namespace {

// The summaries of the month's archive-status records, in order of first appearance.
class SummaryBuilder {
public:
    SummaryBuilder(std::uint32_t hourly_days, std::uint32_t complete_days)
        : hourly_days_(hourly_days), complete_days_(complete_days) {}

    // Merges a device's records, one per data type, into a single summary. Each type sets its own
    // count, so the records may arrive in any order; a type without a record leaves its count
    // untouched.
    void add_archive_status(const zav::records::ArchiveStatus& record) {
        using zav::records::PollDataType;
        auto [entry, inserted] = by_device_.try_emplace(record.device_id);
        if (inserted) {
            order_.push_back(record.device_id);
            auto& fresh = entry->second;
            fresh.device_id = record.device_id;
            // Every expected day should bring 24 hourly readings, so 7 days expect 168.
            fresh.hourly_expected = hourly_days_ * 24;
            fresh.daily_expected = complete_days_;
        }
        auto& status = entry->second;
        const auto n = static_cast<std::uint32_t>(zav::records::archive_hour_entries(record));
        if (record.data_type == PollDataType::Hourly) status.hourly_count = n;
        if (record.data_type == PollDataType::Daily) status.daily_count = n;
        // A month needs one monthly reading, so several marked hours still count as 1.
        if (record.data_type == PollDataType::Monthly) status.monthly_count = n > 0 ? 1 : 0;
        // Keeps the latest updated_at among the device's records, which is when a mark was last
        // written, not the timestamp of the reading.
        if (!status.last_reading_at || record.updated_at > *status.last_reading_at) {
            status.last_reading_at = record.updated_at;
        }
    }

    // One group of the failed-readings aggregation; other shapes are skipped.
    void add_error_count(const bson_t* group) {
        bson_iter_t id, count;
        // Readings can be stored under ids that are no binaries, and $group returns those as
        // groups too.
        if (!bson_iter_init_find(&id, group, "_id") || !BSON_ITER_HOLDS_BINARY(&id)) return;
        if (!bson_iter_init_find(&count, group, "count") || !BSON_ITER_HOLDS_INT32(&count)) return;
        bson_subtype_t subtype;
        std::uint32_t length = 0;
        const std::uint8_t* bytes = nullptr;
        bson_iter_binary(&id, &subtype, &length, &bytes);
        // Must come before the span below, which reads exactly 16 bytes.
        if (length != 16) return;
        // Looks up without inserting, so a device that has failures but no status document stays
        // out of the result.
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
    // The map has no stable order, so this list supplies it. A device enters both together, which
    // is why result() can use at().
    std::vector<zav::Uuid> order_;
};

Array failed_readings_pipeline(std::int32_t year, std::uint32_t month, const std::optional<zav::Uuid>& device_id) {
    Doc range;
    range.push_back({"$gte", month_start_text(year, month)});
    range.push_back({"$lt", next_month_start_text(year, month)});
    Doc match;
    if (device_id) match.push_back({"device_id", Value::uuid(*device_id)});
    // $ne also matches readings that have no status field, so those count as failed.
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
    // The handler holds the builder by reference, so the walk has to finish before the builder is
    // read or goes away; the co_await below ensures that.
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

// For the current month, today still counts for hourly readings but not as a complete day: on
// 2026-03-07, March gives 7 and 6, and on the first of a month 1 and 0. Any other month, future
// ones included, gives its full length twice, such as 28 and 28 for February 2026. A month outside
// 1 to 12 gives nullopt.
std::optional<ExpectedDays> expected_days(std::int32_t year, std::uint32_t month, zav::DateTime now) {
    if (month < 1 || month > 12) return std::nullopt;
    const auto today = now.civil();
    if (today.year == year && today.month == month) return ExpectedDays{today.day, today.day - 1};
    const auto days = zav::days_in_month(year, month);
    return ExpectedDays{days, days};
}

// Year and month fall back to now separately, so a month given alone means that month of the
// current year.
awaitable<std::vector<zav::records::DeviceReadingStatus>> get_reading_statuses(const Database& db,
                                                                               std::optional<std::int32_t> year,
                                                                               std::optional<std::uint32_t> month,
                                                                               zav::DateTime now) {
    const auto today = now.civil();
    const auto y = year.value_or(static_cast<std::int32_t>(today.year));
    const auto m = month.value_or(today.month);
    const auto days = expected_days(y, m, now);
    // An invalid month ends here with an empty list, before any query is made.
    if (!days) co_return std::vector<zav::records::DeviceReadingStatus>{};
    auto task = reading_status_summary(db, y, m, days->hourly_days, days->complete_days);
    co_return co_await std::move(task);
}

}  // namespace zav::db
