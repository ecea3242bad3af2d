#pragma once
// The scheduler's stored records: poll rules ("schedules"), the settings
// ("scheduler_config") and journal entries ("scheduler_journal"). Rules are matched by
// their id in its stored form, a 16-byte binary of subtype 0; a rule whose id is stored
// as text is read by the list but never found by id.

#include "db/database.hpp"
#include "db/records.hpp"
#include "scheduler/journal_record.hpp"
#include "scheduler/poll_schedule.hpp"
#include "scheduler/scheduler_config.hpp"

#include <optional>
#include <vector>

namespace zav::db {

// The first rule with this id, or none.
awaitable<std::optional<zav::scheduler::PollSchedule>> find_schedule_by_id(const Database& db, zav::Uuid id);
// Every rule in the database's natural order; one unreadable document fails the call.
awaitable<std::vector<zav::scheduler::PollSchedule>> find_all_schedules(const Database& db);
// The stored settings, or the default settings (a new id each call, nothing stored).
// A stored document that does not read fails the call.
awaitable<zav::scheduler::SchedulerConfig> load_scheduler_config(const Database& db);

// One insert of the entry's insert form (UUIDs as binaries).
awaitable<void> insert_journal_record(const Database& db, const zav::scheduler::SchedulerJournalRecord& record);

// The journal endpoint's entries, one per record, in order.
std::vector<zav::scheduler::SchedulerJournalEntry> build_journal_entries(
    const std::vector<zav::scheduler::SchedulerJournalRecord>& records);

}  // namespace zav::db
