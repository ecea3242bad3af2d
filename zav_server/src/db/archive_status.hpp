#pragma once
// The collection "archive_status": per device, UTC month and data type, the hours of each
// day that have a stored reading. Marked one reading at a time by the savers, recomputed
// from the readings by the rebuild, and counted by the reading-status summary.

#include "db/database.hpp"
#include "records/archive_status.hpp"
#include "records/device_reading_status.hpp"
#include "records/reading.hpp"
#include "time/datetime.hpp"
#include "uuid/uuid.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zav::db {

// Adds the UTC hour of the reading's timestamp to its day in the month's document of the
// device and data type, creating the document when missing; sets "updated_at" to now
// (+00:00 form). Only device_id, timestamp and data_type of the reading are used.
awaitable<void> upsert_archive_status(const Database& db, const zav::records::Reading& reading);

// The documents of one device for a year, or for one month of it.
awaitable<std::vector<zav::records::ArchiveStatus>> find_archive_status(const Database& db, const zav::Uuid& device_id,
                                                                        std::int32_t year,
                                                                        std::optional<std::uint32_t> month);
// The documents of one month for several devices at once: {"device_id": {"$in": [ids]},
// "year": Y, "month": M}, ids as 16-byte binaries, year and month as int32. One find, no
// sort; one unreadable document fails the call.
awaitable<std::vector<zav::records::ArchiveStatus>> find_month_archive_status(const Database& db,
                                                                              const std::vector<zav::Uuid>& device_ids,
                                                                              std::int32_t year, std::uint32_t month);

// How the rebuild turns the stored timestamp text into a date. MongoDB's $dateFromString
// is the one used; $toDate parses these texts alike and serves servers without it.
enum class TimestampParser { date_from_string, to_date };

// Recomputes archive-status documents from the readings (those matching `readings_filter`
// when given) in one aggregation, whose first reply arrives before anything is changed.
// Each computed document is written with an upsert on its key; then the documents that
// match `delete_filter` and were not recomputed are deleted. Returns the number written and
// logs "Пересчёт archive_status завершён: {} документов".
awaitable<std::uint64_t> rebuild_archive_status(const Database& db, Doc delete_filter,
                                                std::optional<Doc> readings_filter,
                                                TimestampParser parser = TimestampParser::date_from_string);

// The devices of one page of the rebuild of every status.
inline constexpr std::size_t archive_rebuild_page_devices = 64;

// Every archive-status document recomputed from every reading, as rebuild_archive_status
// with no filters would, but a page of `page_devices` devices at a time: their ids, each once,
// come in order from the device_id indexes of the readings and of the statuses (a look-up
// through the index each), and each page is one rebuild_archive_status of those devices alone
// (readings and statuses filtered by {"device_id": {"$in": [page]}}), so what is held at once
// is the keys of one page's stored statuses, however many devices and months are stored.
// Last, where the ends of those indexes show any, the documents whose device_id is no binary
// (or none) as one part (a scan of both collections at the database). A failure ends the
// rebuild with the pages before it done and the rest unchanged. Returns the number written
// and logs "Пересчёт archive_status завершён: {} документов".
awaitable<std::uint64_t> rebuild_every_archive_status(const Database& db,
                                                      TimestampParser parser = TimestampParser::date_from_string,
                                                      std::size_t page_devices = archive_rebuild_page_devices);

// The text with which stored reading timestamps of a month are compared: "2025-03-01T00:00:00".
// It carries no "Z", so that every timestamp of the month's first second ("...T00:00:00Z",
// "...T00:00:00.500Z") sorts at or after it and every one of the month before sorts below.
// The year has four digits, as in the stored timestamps ("0999-03-01T00:00:00").
std::string month_start_text(std::int32_t year, std::uint32_t month);
// The start text of the month after (January of the next year after December).
std::string next_month_start_text(std::int32_t year, std::uint32_t month);

// One summary per device with an archive-status document in the month, in no defined order.
// With `device_id` both queries look at that device alone, so its entry (equal to its entry
// in the whole summary) costs the same however many devices there are; a device without
// archive status that month gets an empty list without the failed-readings query.
awaitable<std::vector<zav::records::DeviceReadingStatus>> reading_status_summary(
    const Database& db, std::int32_t year, std::uint32_t month, std::uint32_t hourly_days, std::uint32_t complete_days,
    std::optional<zav::Uuid> device_id = std::nullopt);

// The days counted for a month as seen at `now`: in the current UTC month today's day
// (hours) and the day before (completed days); any other month its length for both.
// nullopt for a month outside 1..12.
struct ExpectedDays {
    std::uint32_t hourly_days;
    std::uint32_t complete_days;
};
std::optional<ExpectedDays> expected_days(std::int32_t year, std::uint32_t month, zav::DateTime now);

// The summaries of a month (the current UTC month for what is not given), counted against
// the days expected at `now`. A month outside 1..12 is the caller's to refuse; here it gives
// an empty list.
awaitable<std::vector<zav::records::DeviceReadingStatus>> get_reading_statuses(
    const Database& db, std::optional<std::int32_t> year, std::optional<std::uint32_t> month,
    zav::DateTime now = zav::DateTime::now());

}  // namespace zav::db
