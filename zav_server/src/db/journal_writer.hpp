#pragma once
// The one writer of the scheduler journal's lines (collection "scheduler_journal"): the rules'
// steps and the outcome of every regular poll. A line is handed over without waiting and queued,
// within a bound in lines and in bytes; one writer task at a time drains the queue, a batch of
// lines in each insert, every insert under the retry of the readings' writes (DbWriteRetry), each
// line with an "_id" of its own kept over the tries, so that a line is never stored twice and
// none is lost to a database that is away for less than the retry outlasts.
//
// What cannot be kept is counted, never silently lost: a line past the bound (the database away
// for long while lines keep coming), and the lines of an insert given up (the database away for
// longer than the retry). Each count is written as one warning line of its own before the next
// batch, "N записей журнала не сохранено: очередь записи переполнена" (or "…: база данных
// недоступна"), once the writer can write again; an overflow is also logged when it begins. A
// line the database refuses (every try would meet the refusal) is logged at warn level, the other
// lines of its insert stored, each tried alone.
//
// The writer ends when the queue is empty and starts again with the next line, on the executor of
// the one that handed it over. (The progress entries of a rule's polls have a writer of their own,
// tcp_poller/journal.cpp.)

#include "db/database.hpp"
#include "db/write_retry.hpp"
#include "records/journal_record.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zav::db {

struct JournalWriterSettings {
    // Lines held (queued or being written), at most: a rule's run of 2,000 polls ending while
    // the database is away fits twice over.
    std::size_t lines = 4096;
    // Their bytes (as stored documents), at most: 4,096 lines of 1 KiB, about five times an
    // ordinary poll's line; a line of the longest texts (about 3 KiB) fits 1,300 times. A line
    // heavier than the bound goes alone.
    std::size_t bytes = std::size_t{4} << 20;
    // Lines in one insert: one round trip for many lines, small enough that a batch retried is
    // cheap to send again.
    std::size_t batch = 64;
    // Each insert's tries: the readings' own, so the journal outlasts the pauses a poll does.
    DbWriteRetry retry{};
};

class JournalWriter {
public:
    // Writes into `db` (in the database's background line: the journal is the rules' work).
    explicit JournalWriter(const Database& db, JournalWriterSettings settings = {});
    JournalWriter(const JournalWriter&) = delete;
    JournalWriter& operator=(const JournalWriter&) = delete;
    ~JournalWriter();

    // Queues `record` (its texts already bounded) for its write, starting the writer on the
    // caller's executor when none runs. Never suspends for the database and never throws: true
    // when queued, false when past the bound (then counted).
    awaitable<bool> write(const zav::scheduler::SchedulerJournalRecord& record);

    // Completes once nothing is queued or being written. For tests and an orderly end.
    awaitable<void> settled() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace zav::db
