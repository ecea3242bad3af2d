#include "db/schedules.hpp"

namespace zav::db {

namespace sch = zav::scheduler;

// The public operations are plain functions that hand their arguments by value to the
// coroutines below, so that nothing the caller passed by reference is read after a
// suspension.
namespace {

awaitable<std::optional<sch::PollSchedule>> find_schedule(Collection schedules, Doc filter) {
    auto found = co_await schedules.find_one(std::move(filter));
    if (!found) co_return std::nullopt;
    co_return sch::poll_schedule_from_bson(*found);
}

awaitable<std::vector<sch::PollSchedule>> find_schedules(Collection schedules) {
    const auto documents = co_await schedules.find({});
    std::vector<sch::PollSchedule> rules;
    rules.reserve(documents.size());
    for (const auto& d : documents) rules.push_back(sch::poll_schedule_from_bson(d));
    co_return rules;
}

awaitable<sch::SchedulerConfig> load_config(Collection configs) {
    auto found = co_await configs.find_one({});
    if (!found) co_return sch::default_scheduler_config();
    co_return sch::scheduler_config_from_bson(*found);
}

}  // namespace

awaitable<std::optional<sch::PollSchedule>> find_schedule_by_id(const Database& db, zav::Uuid id) {
    return find_schedule(db.collection("schedules"), Doc{{"id", Value::uuid(id)}});
}

awaitable<std::vector<sch::PollSchedule>> find_all_schedules(const Database& db) {
    return find_schedules(db.collection("schedules"));
}

awaitable<sch::SchedulerConfig> load_scheduler_config(const Database& db) {
    return load_config(db.collection("scheduler_config"));
}

awaitable<void> insert_journal_record(const Database& db, const sch::SchedulerJournalRecord& record) {
    return insert_journal_record(db, sch::journal_record_to_bson(record));
}

std::vector<sch::SchedulerJournalEntry> build_journal_entries(const std::vector<sch::SchedulerJournalRecord>& records) {
    std::vector<sch::SchedulerJournalEntry> entries;
    entries.reserve(records.size());
    for (const auto& record : records) entries.push_back(sch::to_journal_entry(record));
    return entries;
}

}  // namespace zav::db
