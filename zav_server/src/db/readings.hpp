#pragma once
// Reads and repairs of stored readings for the operators' API: the readings of a device,
// the newest readings, corrections of single values ("reading_overrides") and the removal
// of a device's readings over a period. Readings are handed on one at a time as the
// cursor yields them, so that a caller can write its answer without keeping a list.

#include "db/cursor.hpp"
#include "db/database.hpp"
#include "records/poll_data_type.hpp"
#include "records/reading.hpp"
#include "records/reading_override.hpp"
#include "time/datetime.hpp"
#include "uuid/uuid.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zav::db {

// The whole-second text with which stored times are compared: "2024-03-10T23:00:00Z".
std::string second_text(const zav::DateTime& time);
// The same without the "Z" ("2024-03-10T23:00:00"): every stored time of that second, with
// or without a fraction, sorts at or after it, and every time of the second before sorts below.
std::string second_start_text(const zav::DateTime& time);

// The readings of a device, oldest first, those of one moment by kind (the rest of their unique
// index, on which the cursor pages): "timestamp" within [from, to] by their whole-second
// texts, of one data type when given, at most `limit` when given (0: no limit). The cursor
// gives the stored documents; each is read with records::reading_from_bson.
DocumentCursor find_readings(const Database& db, const zav::Uuid& device_id, std::optional<zav::DateTime> from,
                             std::optional<zav::DateTime> to, std::optional<zav::records::PollDataType> data_type,
                             std::optional<std::uint64_t> limit);
// The `limit` newest readings of every device, newest first.
DocumentCursor find_recent_readings(const Database& db, std::int64_t limit);

// The value and text of the register `name` in the device's reading of `data_type` stored in
// the second of `time`: the reading stamped exactly at that second if there is one, else the
// earliest in it. None when no reading or no register of that name is found.
awaitable<std::optional<std::pair<double, std::optional<std::string>>>> find_reading_value(
    const Database& db, const zav::Uuid& device_id, const zav::DateTime& time, zav::records::PollDataType data_type,
    const std::string& name);

// The corrections of a device whose stored time text lies within [from, to] (whole-second
// texts), in the database's order. The cursor gives the stored documents; each is read with
// records::reading_override_from_bson.
DocumentCursor find_reading_overrides(const Database& db, const zav::Uuid& device_id, const zav::DateTime& from,
                                      const zav::DateTime& to);
// The find-and-modify with upsert; the document as stored afterwards, or none when the
// server returned none.
awaitable<std::optional<zav::records::ReadingOverride>> upsert_reading_override(const Database& db,
                                                                                zav::records::OverrideUpsert upsert);
// Deletes the correction with that id; the number deleted (0 or 1).
awaitable<std::int64_t> delete_reading_override(const Database& db, const zav::Uuid& id);

// Removes the device's readings (of one data type when given) stored in [from, to). The
// bounds are compared as whole-second texts without "Z", so that a reading with a fraction
// of a second falls into the period of its own second. Returns the number removed.
awaitable<std::uint64_t> delete_readings_range(const Database& db, const zav::Uuid& device_id,
                                               std::optional<zav::records::PollDataType> data_type,
                                               std::optional<zav::DateTime> from, std::optional<zav::DateTime> to);

}  // namespace zav::db
