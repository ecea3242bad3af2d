/*
 * Reads, corrects and deletes stored meter readings and their overrides in the "readings" and
 * "reading_overrides" collections. Timestamps are stored as text, so time limits are turned into
 * text of whole seconds and compared as strings. The range searches only build a filter and hand
 * it to a DocumentCursor, while the single-value look-up, the upsert and the deletions await the
 * database themselves. Two forms of a second serve as limits, with and without the final "Z", and
 * the choice decides which records at the edge are matched.
 */
#include "db/readings.hpp"

#include "db/records.hpp"

namespace zav::db {

namespace {
using zav::records::PollDataType;
using zav::records::Reading;

Value data_type_value(PollDataType type) { return Value(std::string(zav::records::poll_data_type_name(type))); }
}  // namespace

std::string second_text(const zav::DateTime& time) { return time.to_rfc3339_seconds(); }

// Without its "Z" the text is a prefix of each stored form of that second, and a prefix sorts
// before what it begins: "2026-03-07T10:00:00" is below both "2026-03-07T10:00:00Z" and
// "2026-03-07T10:00:00.5Z".
std::string second_start_text(const zav::DateTime& time) {
    auto text = time.to_rfc3339_seconds();
    if (!text.empty() && text.back() == 'Z') text.pop_back();
    return text;
}

// An absent argument adds no condition; device_id always applies. The readings come oldest first.
DocumentCursor find_readings(const Database& db, const zav::Uuid& device_id, std::optional<zav::DateTime> from,
                             std::optional<zav::DateTime> to, std::optional<PollDataType> data_type,
                             std::optional<std::uint64_t> limit) {
    Doc filter{{"device_id", Value::uuid(device_id)}};
    if (from || to) {
        Doc range;
        if (from) range.push_back({"$gte", second_text(*from)});
        if (to) range.push_back({"$lte", second_text(*to)});
        // Both limits go into one sub-document, so they form a single condition on timestamp.
        filter.push_back({"timestamp", std::move(range)});
    }
    if (data_type) filter.push_back({"data_type", data_type_value(*data_type)});
    FindOptions options;
    options.sort = Doc{{"timestamp", std::int32_t{1}}};
    if (limit) options.limit = static_cast<std::int64_t>(*limit);
    return DocumentCursor(db, "readings", std::move(filter), std::move(options));
}

// Newest first and with an empty filter, so the limit is shared by the readings of all devices.
DocumentCursor find_recent_readings(const Database& db, std::int64_t limit) {
    FindOptions options;
    options.sort = Doc{{"timestamp", std::int32_t{-1}}};
    options.limit = limit;
    return DocumentCursor(db, "readings", {}, std::move(options));
}

awaitable<std::optional<std::pair<double, std::optional<std::string>>>> find_reading_value(const Database& db,
                                                                                           const zav::Uuid& device_id,
                                                                                           const zav::DateTime& time,
                                                                                           PollDataType data_type,
                                                                                           const std::string& name) {
    // The fraction of the requested time is dropped: 10:00:00.7 looks for the second 10:00:00,
    // from "…10:00:00" up to but not including "…10:00:01".
    const auto second = time.trunc_seconds();
    Doc filter{{"device_id", Value::uuid(device_id)},
               {"timestamp",
                Doc{{"$gte", second_start_text(second)}, {"$lt", second_start_text(second + std::chrono::seconds(1))}}},
               {"data_type", data_type_value(data_type)}};
    auto task = db.collection("readings").find(std::move(filter));
    const auto found = co_await std::move(task);
    std::optional<Reading> chosen;
    for (const auto& d : found) {
        auto reading = zav::records::reading_from_bson(d);
        // Several readings may share a second, as "…00Z" and "…00.5Z" are different texts to the
        // unique index. The one exactly on the second wins and ends the search; otherwise the
        // earliest is kept.
        if (reading.timestamp == second) {
            chosen = std::move(reading);
            break;
        }
        if (!chosen || reading.timestamp < chosen->timestamp) chosen = std::move(reading);
    }
    if (!chosen) co_return std::nullopt;
    auto entry = find_entry_by_name(std::move(chosen->values), name);
    // A missing reading and a reading without an entry of this name give the same empty result.
    if (!entry) co_return std::nullopt;
    co_return std::pair{entry->value, std::move(entry->text_value)};
}

DocumentCursor find_reading_overrides(const Database& db, const zav::Uuid& device_id, const zav::DateTime& from,
                                      const zav::DateTime& to) {
    Doc filter{{"device_id", Value::uuid(device_id)},
               {"timestamp", Doc{{"$gte", second_text(from)}, {"$lte", second_text(to)}}}};
    return DocumentCursor(db, "reading_overrides", std::move(filter));
}

awaitable<std::optional<zav::records::ReadingOverride>> upsert_reading_override(const Database& db,
                                                                                zav::records::OverrideUpsert upsert) {
    auto task = db.collection("reading_overrides")
                    .find_one_and_update(std::move(upsert.filter), std::move(upsert.update), true);
    auto stored = co_await std::move(task);
    // No returned document gives an empty result, not an error.
    if (!stored) co_return std::nullopt;
    co_return zav::records::reading_override_from_bson(*stored);
}

awaitable<std::int64_t> delete_reading_override(const Database& db, const zav::Uuid& id) {
    auto task = db.collection("reading_overrides").delete_one(Doc{{"id", Value::uuid(id)}});
    co_return co_await std::move(task);
}

// Deletes from `from` up to but not including `to`. With `to` at 11:00:00 the limit is
// "…11:00:00", and a stored "…11:00:00Z" is longer, hence greater, and stays. Without times and
// type, every reading of the device is deleted.
awaitable<std::uint64_t> delete_readings_range(const Database& db, const zav::Uuid& device_id,
                                               std::optional<PollDataType> data_type, std::optional<zav::DateTime> from,
                                               std::optional<zav::DateTime> to) {
    Doc filter{{"device_id", Value::uuid(device_id)}};
    if (from || to) {
        Doc range;
        if (from) range.push_back({"$gte", second_start_text(*from)});
        if (to) range.push_back({"$lt", second_start_text(*to)});
        filter.push_back({"timestamp", std::move(range)});
    }
    if (data_type) filter.push_back({"data_type", data_type_value(*data_type)});
    auto task = db.collection("readings").delete_many(std::move(filter));
    const auto deleted = co_await std::move(task);
    // A negative count becomes 0; cast directly, it would turn into a huge unsigned number.
    co_return deleted < 0 ? 0 : static_cast<std::uint64_t>(deleted);
}

}  // namespace zav::db
