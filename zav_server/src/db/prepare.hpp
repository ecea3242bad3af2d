#pragma once
// Start-up preparation of the database: connection, the indexes, the normalisation
// of stored users, roles and scheduler-journal records, and the system role "admin".

#include "db/database.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zav::db {

// Connects and runs, in order: users and roles indexes, normalize_account_dates,
// sync_admin_role, the event_logs, readings, reading_overrides, archive_status and
// scheduler_journal indexes, normalize_scheduler_journal, the protocol_logs index, the
// devices index, the look-up indexes.
// The first failure is thrown; what was done before it stays.
awaitable<Database> prepare_database(const zav::config::MongoConfig& config);
inline awaitable<Database> connect_database(const zav::config::MongoConfig& config) {
    return Database::connect(config);
}

// The keys of the unique index the preparation creates on `collection` (users, roles, readings,
// reading_overrides, archive_status), in the index's order, each ascending; empty for any other.
// No two stored documents hold the same values of all of them (a missing one counts as null):
// start-up ends when they do.
std::span<const std::string_view> unique_keys_of(std::string_view collection);

// One index each; creating an index that exists with the same definition changes nothing.
awaitable<void> ensure_users_index(const Database& db);              // username_1, unique
awaitable<void> ensure_roles_index(const Database& db);              // name_1, unique
awaitable<void> ensure_event_logs_index(const Database& db);         // timestamp_-1_entity_type_1
awaitable<void> ensure_readings_index(const Database& db);           // device_id_1_timestamp_1_data_type_1, unique
awaitable<void> ensure_reading_overrides_index(const Database& db);  // reading_override_key, unique
awaitable<void> ensure_archive_status_index(const Database& db);     // device_id_1_year_1_month_1_data_type_1, unique
awaitable<void> ensure_scheduler_journal_index(const Database& db);  // timestamp_-1
awaitable<void> ensure_protocol_logs_index(const Database& db);      // device_id_1_timestamp_-1
// id_1, not unique: a device created again with an id already stored is a second document.
// Every poll and device endpoint looks devices up by this field. And
// device_type_1_serial_number_1, not unique: the device-server link looks its devices up by
// type and key, and a new key's look-up reads the index, never the whole collection.
awaitable<void> ensure_devices_index(const Database& db);

// The fields by which one record of a collection is found, changed or deleted: the "id" of
// accounts, roles, rules, facilities and corrections, an account's "role_id" (a deleted
// role is cleared from its accounts) and a journal entry's "progress_id" (every poll under
// way rewrites its progress entry by it, up to once a second each: without the index each
// rewrite scans the whole journal). An authenticated request reads nothing stored (its
// token carries its permissions); an account's own answer reads its record and its role by
// these ids.
struct LookupIndex {
    const char* collection;
    const char* field;
};
inline constexpr std::array<LookupIndex, 7> lookup_indexes{{{"users", "id"},
                                                            {"roles", "id"},
                                                            {"schedules", "id"},
                                                            {"facilities", "id"},
                                                            {"reading_overrides", "id"},
                                                            {"users", "role_id"},
                                                            {"scheduler_journal", "progress_id"}}};
// "<field>_1" on each, not unique: stored records repeating an id keep the server starting,
// as the devices' id_1. An index the server refuses (the same key indexed under another name
// or with other options) is named in a warning and start-up goes on: its look-ups scan.
awaitable<void> ensure_lookup_indexes(const Database& db);

// BSON dates under created_at/updated_at of users and roles become RFC 3339 text;
// returns the number of documents rewritten.
awaitable<std::uint64_t> normalize_account_dates(const Database& db);
// Upserts the system role "admin" with every permission and checks it is there.
awaitable<void> sync_admin_role(const Database& db);
// 16-byte binary ids (id, rule_id, device_id, progress_id) become UUID text and a BSON
// date under timestamp RFC 3339 text; returns the number of documents rewritten.
awaitable<std::uint64_t> normalize_scheduler_journal(const Database& db);

// The text that the normalisations write for a BSON date: "2024-03-05T07:08:09.12Z"
// (fraction without trailing zeros, none when zero); empty for a year outside 0..9999.
std::string normalized_date_text(std::int64_t millis);

inline constexpr const char* admin_role_description = "Системная роль администратора. Все права. Не редактируется.";

}  // namespace zav::db
