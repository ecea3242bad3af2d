/*
 * Writes one device's reading counts, each beside its expected number where there is one, as a
 * compact JSON object appended to the caller's string.
 */
#include "records/device_reading_status.hpp"

#include "records/codec.hpp"

namespace zav::records {

void write_device_reading_status(json::Writer& w, const DeviceReadingStatus& s) {
    w.begin_object();
    w.key("device_id");
    detail::write_uuid(w, s.device_id);
    w.key("hourly_count").uint64(s.hourly_count);
    w.key("hourly_expected").uint64(s.hourly_expected);
    w.key("daily_count").uint64(s.daily_count);
    w.key("daily_expected").uint64(s.daily_expected);
    w.key("monthly_count").uint64(s.monthly_count);
    w.key("error_count").uint64(s.error_count);
    w.key("last_reading_at");
    // The key is written before this test, so a device without readings still shows
    // "last_reading_at" with null instead of lacking it.
    if (s.last_reading_at) {
        detail::write_datetime(w, *s.last_reading_at);
    } else {
        w.null();
    }
    w.end_object();
}

void device_reading_status_to_json(const DeviceReadingStatus& status, std::string& out) {
    json::Writer w(out);
    write_device_reading_status(w, status);
}

}  // namespace zav::records
