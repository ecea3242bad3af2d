#pragma once
// Stored-record operations on the catalogue and log collections: device and facility
// lookups, the bulk device insert, and the writes of readings, protocol logs, event-log
// entries and scheduler-journal records. Identifiers are matched in their stored form,
// 16-byte binaries of subtype 0.

#include "db/cursor.hpp"
#include "db/database.hpp"
#include "records/device.hpp"
#include "records/event_log.hpp"
#include "records/facility.hpp"
#include "records/protocol_log.hpp"
#include "records/reading.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zav::db {

awaitable<std::optional<zav::records::Device>> find_device_by_id(const Database& db, zav::Uuid id);
awaitable<std::vector<zav::records::Device>> find_all_devices(const Database& db);
// A find with `filter`; the limit and the skip are sent only when given, no sort, the
// database's order. An unreadable document fails the whole call. A skip above
// 9223372036854775807 cannot be sent and fails as a database error (never wrapped).
awaitable<std::vector<zav::records::Device>> find_devices(const Database& db, Doc filter,
                                                          std::optional<std::int64_t> limit,
                                                          std::optional<std::uint64_t> skip);
// The same find as a cursor, read a batch at a time (each document read with
// records::device_from_bson by its reader); the out-of-range skip fails here, before any call.
DocumentCursor find_devices_cursor(const Database& db, Doc filter, std::optional<std::int64_t> limit,
                                   std::optional<std::uint64_t> skip);
// A page of the devices a rule's run polls, read through a cursor with only the "_id" and "id"
// of each: at most `most` devices of `filter` in the order of their "_id" (the order in which
// they were stored), after the device that `after` names (none: from the first). The answer's
// `after` names its last device, for the next page; a device whose id does not read fails the
// call.
struct DeviceIdPage {
    std::vector<zav::Uuid> ids;
    std::optional<zav::bson::Document> after;  // {"$gt": the last document's "_id"}
};
awaitable<DeviceIdPage> find_device_id_page(const Database& db, Doc filter, std::optional<zav::bson::Document> after,
                                            std::int64_t most);
// Those of `ids` that name a device of `filter`, in the order of `ids`, read through a cursor
// with only the "id" of each; a device whose id does not read fails the call. No ids: no call.
awaitable<std::vector<zav::Uuid>> find_listed_device_ids(const Database& db, std::vector<zav::Uuid> ids, Doc filter);
// Id to name of the devices with these ids, reading only those two fields of each (a device
// whose id or name does not read is left out); a later device with the same id replaces the
// earlier one. No ids: no call.
awaitable<std::unordered_map<zav::Uuid, std::string>> find_device_names(const Database& db, std::vector<zav::Uuid> ids);
struct DeviceTypeCount {
    zav::records::DeviceType type;
    std::int64_t count = 0;
};
// How many devices are stored of each named model, counted at the database: the devices whose
// "device_type" is a named model's stored form grouped by it, one row a stored form (at most the
// named models' number), each read with the device's decoder; a row that does not read fails the
// whole call. Devices of a Custom type or of a type that does not read are not counted.
awaitable<std::vector<DeviceTypeCount>> count_named_device_types(const Database& db);
// The filter of the device list: "$or" of six case-insensitive literal-substring
// conditions {field: /escaped search/i} when `search` is given and not empty, then
// "resource_type" with the text as sent when given and not empty; empty otherwise.
Doc device_search_filter(const std::optional<std::string>& search, const std::optional<std::string>& resource_type);

// {"device_type": {"$in": the types in their stored form}}: a named model as its name, Custom
// as {"custom": text}, as device_to_bson writes them.
Doc device_types_filter(const std::vector<zav::records::DeviceType>& types);

// Insert-one; no duplicate check (the collection has no unique index on "id").
awaitable<void> insert_device(const Database& db, const zav::records::Device& device);
// Replace-one of the document with that id by the whole device, no upsert; matching
// nothing stores nothing and is no error. Returns the matched count.
awaitable<std::int64_t> replace_device(const Database& db, zav::Uuid id, const zav::records::Device& device);
// Delete-one; deleting nothing is no error. Returns the deleted count.
awaitable<std::int64_t> delete_device_by_id(const Database& db, zav::Uuid id);
// One ordered insert-many; an empty list sends nothing. Returns the number inserted;
// the documents before a refused one stay stored.
awaitable<std::int64_t> insert_devices(const Database& db, const std::vector<zav::records::Device>& devices);

awaitable<std::optional<zav::records::Facility>> find_facility_by_id(const Database& db, zav::Uuid id);
awaitable<std::vector<zav::records::Facility>> find_all_facilities(const Database& db);
// Every facility, in the database's natural order as find_all_facilities, as a cursor.
DocumentCursor find_facilities_cursor(const Database& db);
awaitable<void> insert_facility(const Database& db, const zav::records::Facility& facility);
awaitable<std::int64_t> replace_facility(const Database& db, zav::Uuid id, const zav::records::Facility& facility);
awaitable<std::int64_t> delete_facility_by_id(const Database& db, zav::Uuid id);
awaitable<std::int64_t> insert_facilities(const Database& db, const std::vector<zav::records::Facility>& facilities);

enum class SaveOutcome : std::uint8_t {
    Inserted,   // a new document was written
    Updated,    // overwrite mode: the document with the same key was replaced
    Duplicate,  // plain mode: a document with the same device, timestamp and data type exists
};

// Plain mode inserts and reports a duplicate key as Duplicate; overwrite mode replaces
// the document with the same key (device_id, timestamp text, data_type), or inserts it.
awaitable<SaveOutcome> save_reading(const Database& db, const zav::records::Reading& reading, bool overwrite);

// A protocol log's insert, written so that it may be sent again, as insert_event_log_repeatable:
// `document` is the log's document with an "_id" of its own, the same in every try.
awaitable<void> insert_protocol_log_repeatable(const Database& db, zav::bson::Document document);
awaitable<void> insert_event_log(const Database& db, const zav::records::EventLog& entry);
// insert_event_log for a write that may be sent again after a try the database did not
// answer: `document` is the entry's document with an "_id" of its own (with_own_id), the same
// in every try, and the entry an earlier try stored counts as stored.
awaitable<void> insert_event_log_repeatable(const Database& db, zav::bson::Document document);
// The scheduler journal record in its document form.
awaitable<void> insert_journal_record(const Database& db, zav::bson::Document record);

// The first value named exactly `name`, or none.
std::optional<zav::records::RegisterValue> find_entry_by_name(std::vector<zav::records::RegisterValue> values,
                                                              std::string_view name);

}  // namespace zav::db
