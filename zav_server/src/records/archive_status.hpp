#pragma once
// On which days and hours of one month readings of one device and data type are
// stored (collection "archive_status", one record per device, year, month, data type).

#include "records/bson.hpp"
#include "records/poll_data_type.hpp"
#include "time/datetime.hpp"
#include "uuid/uuid.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace zav::json {
class Writer;
}  // namespace zav::json

namespace zav::records {

struct ArchiveStatus {
    Uuid device_id;
    std::int32_t year = 1970;
    std::uint32_t month = 1;
    PollDataType data_type = PollDataType::Hourly;
    // Day of the month -> hours of that day that have readings, in stored order.
    std::map<std::uint32_t, std::vector<std::uint32_t>> days;
    DateTime updated_at;

    friend bool operator==(const ArchiveStatus&, const ArchiveStatus&) = default;
};

// Hours listed under all days together.
std::size_t archive_hour_entries(const ArchiveStatus& status) noexcept;

// The stored form with all six fields (the rebuild writes it): year and month as int32,
// days as {"5": [int32 hours]}, updated_at as text with "+00:00".
bson::Document archive_status_to_bson(const ArchiveStatus& status);
// Also reads the older forms: a day stored as a single number n (0..24) meaning the
// hours 0..n-1, and updated_at as a database date-time or {"$date": ...}. A missing
// `days` is empty, a missing `updated_at` is the time of reading.
ArchiveStatus archive_status_from_bson(std::span<const std::uint8_t> bytes);
ArchiveStatus archive_status_from_bson(const bson::Document& doc);

void write_archive_status(json::Writer& w, const ArchiveStatus& status);
void archive_status_to_json(const ArchiveStatus& status, std::string& out);

}  // namespace zav::records
