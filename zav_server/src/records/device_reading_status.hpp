#pragma once
// How completely one device's archives of one month have been read; computed on
// demand and sent as JSON only ("statuses" of the reading-status endpoint, the live
// "reading_status_updated" message).

#include "time/datetime.hpp"
#include "uuid/uuid.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace zav::json {
class Writer;
}  // namespace zav::json

namespace zav::records {

struct DeviceReadingStatus {
    Uuid device_id;
    std::uint32_t hourly_count = 0;
    std::uint32_t hourly_expected = 0;
    std::uint32_t daily_count = 0;
    std::uint32_t daily_expected = 0;
    std::uint32_t monthly_count = 0;
    std::uint32_t error_count = 0;
    std::optional<DateTime> last_reading_at;

    friend bool operator==(const DeviceReadingStatus&, const DeviceReadingStatus&) = default;
};

// The eight keys in order; last_reading_at as text or null.
void write_device_reading_status(json::Writer& w, const DeviceReadingStatus& status);
void device_reading_status_to_json(const DeviceReadingStatus& status, std::string& out);

}  // namespace zav::records
