#pragma once
// The scheduler's stored records: poll rules ("schedules"), the settings
// ("scheduler_config") and journal entries ("scheduler_journal"). Rules are matched by
// their id in its stored form, a 16-byte binary of subtype 0; a rule whose id is stored
// as text is read by the list but never found by id.

#include "db/cursor.hpp"
#include "db/database.hpp"
#include "db/records.hpp"
#include "records/journal_record.hpp"
#include "records/poll_schedule.hpp"
#include "records/scheduler_config.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zav::db {

// The first rule with this id, or none.
awaitable<std::optional<zav::scheduler::PollSchedule>> find_schedule_by_id(const Database& db, zav::Uuid id);
// Every rule in the database's natural order; one unreadable document fails the call.
awaitable<std::vector<zav::scheduler::PollSchedule>> find_all_schedules(const Database& db);
// How many rules are enabled, counted by the database (no rule is read).
awaitable<std::int64_t> count_enabled_schedules(const Database& db);
// The same rules as a cursor (each document read with scheduler::poll_schedule_from_bson).
DocumentCursor find_schedules_cursor(const Database& db);

// A rule as a run needs it, without its list: its "device_ids" cut by the database to the first
// id at most, which tells whether the rule lists devices. A run reads the list itself, a page
// at a time (find_listed_page), so that no rule's list is held whole.
// The rules so read, as a cursor (each document read with scheduler::poll_schedule_from_bson).
DocumentCursor find_schedules_without_lists_cursor(const Database& db);
// The first rule with this id so read, or none.
awaitable<std::optional<zav::scheduler::PollSchedule>> find_schedule_without_list(const Database& db, zav::Uuid id);
// Of the ids the stored rule `rule` lists from position `from` on, at most `most` (`read`: how
// many there were, fewer than `most` at the list's end; 0 when the rule is gone), those not
// listed before (`ids`, each once, in their order). The database finds those listed before
// the page, so that neither the list nor its head is read here.
struct ListedPage {
    std::vector<zav::Uuid> ids;
    std::int64_t read = 0;
};
awaitable<ListedPage> find_listed_page(const Database& db, zav::Uuid rule, std::int64_t from, std::int64_t most);
// The stored settings, or the default settings (a new id each call, nothing stored).
// A stored document that does not read fails the call.
awaitable<zav::scheduler::SchedulerConfig> load_scheduler_config(const Database& db);

// The three writes of the rule endpoints. Each converts the rule to its document first
// (zav::Error when it has none: an unsigned value beyond the signed 64-bit range).
// Inserts the rule unchanged; nothing makes its id unique.
awaitable<void> insert_schedule(const Database& db, const zav::scheduler::PollSchedule& rule);
// Replaces the first rule whose id is `id` by `rule` (its "_id" stays; no insert when none
// matches); gives the number of rules matched, 0 or 1.
awaitable<std::int64_t> replace_schedule(const Database& db, zav::Uuid id, const zav::scheduler::PollSchedule& rule);
// Deletes one rule whose id is `id` (one even when several share it); gives 0 or 1.
awaitable<std::int64_t> delete_schedule_by_id(const Database& db, zav::Uuid id);

// Replaces the single settings document whole, inserting it when there is none. Throws
// zav::Error when the settings have no document form.
awaitable<void> save_scheduler_config(const Database& db, const zav::scheduler::SchedulerConfig& config);

// The stored journal newest first, at most `limit` documents, only those strictly earlier
// than `before` when given. A document that does not read as an entry is skipped with a
// WARN line, so the answer is that much shorter than `limit`.
awaitable<std::vector<zav::scheduler::SchedulerJournalRecord>> find_scheduler_journal(
    const Database& db, std::optional<zav::DateTime> before, std::int64_t limit);
// The filter of the stored entries earlier than `before`. Stored times are texts that sort
// in time order except against their own prefixes: "…10:00:00Z" sorts after
// "…10:00:00.500000000Z". So besides "$lt" on the nine-digit text, the texts of the same
// second cut to fewer digits that name earlier instants are listed under "$in".
Doc journal_before_filter(const zav::DateTime& before);
// Some(ObjectId("…")) for a document's "_id", None when it has none: the form in
// which the journal's WARN line names a skipped document.
std::string debug_document_id(const zav::bson::Document& doc);

// One insert of the entry's insert form (UUIDs as binaries).
awaitable<void> insert_journal_record(const Database& db, const zav::scheduler::SchedulerJournalRecord& record);

// The journal endpoint's entries, one per record, in order.
std::vector<zav::scheduler::SchedulerJournalEntry> build_journal_entries(
    const std::vector<zav::scheduler::SchedulerJournalRecord>& records);

}  // namespace zav::db
