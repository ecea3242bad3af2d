#pragma once
// Stored-record operations on the catalogue and log collections: device and facility
// lookups, the bulk device insert, and the writes of readings, protocol logs, event-log
// entries and scheduler-journal records. Identifiers are matched in their stored form,
// 16-byte binaries of subtype 0.

#include "db/database.hpp"
#include "records/device.hpp"
#include "records/event_log.hpp"
#include "records/facility.hpp"
#include "records/protocol_log.hpp"
#include "records/reading.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zav::db {

awaitable<std::optional<zav::records::Device>> find_device_by_id(const Database& db, zav::Uuid id);
awaitable<std::vector<zav::records::Device>> find_all_devices(const Database& db);
awaitable<std::optional<zav::records::Facility>> find_facility_by_id(const Database& db, zav::Uuid id);
// One ordered insert-many; an empty list sends nothing. Returns the number inserted.
awaitable<std::int64_t> insert_devices(const Database& db, const std::vector<zav::records::Device>& devices);

enum class SaveOutcome : std::uint8_t {
    Inserted,   // a new document was written
    Updated,    // overwrite mode: the document with the same key was replaced
    Duplicate,  // plain mode: a document with the same device, timestamp and data type exists
};

// Plain mode inserts and reports a duplicate key as Duplicate; overwrite mode replaces
// the document with the same key (device_id, timestamp text, data_type), or inserts it.
awaitable<SaveOutcome> save_reading(const Database& db, const zav::records::Reading& reading, bool overwrite);

awaitable<void> insert_protocol_log(const Database& db, const zav::records::ProtocolLog& log);
awaitable<void> insert_event_log(const Database& db, const zav::records::EventLog& entry);
// The scheduler journal record in its document form.
awaitable<void> insert_journal_record(const Database& db, zav::bson::Document record);

// The first value named exactly `name`, or none.
std::optional<zav::records::RegisterValue> find_entry_by_name(std::vector<zav::records::RegisterValue> values,
                                                              std::string_view name);

}  // namespace zav::db
