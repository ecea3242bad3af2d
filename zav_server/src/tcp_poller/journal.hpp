#pragma once
// What the polling engine writes into the scheduler journal: the outcome of every regular
// poll (journal_log) and the progress entry of a poll that a rule asked for
// (journal_progress). Neither waits for the database nor fails for its caller: a line goes to
// the journal's writer (db/journal_writer.hpp), a progress entry to its own writer task, and
// every entry is also sent live.

#include "db/database.hpp"
#include "db/journal_writer.hpp"
#include "live/channels.hpp"
#include "live/recent_journal.hpp"
#include "records/journal_record.hpp"
#include "tcp_poller/poll_command.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace zav::tcp_poller {

struct JournalLine {
    std::optional<std::string> rule_name;
    std::optional<std::string> device_name;
    std::optional<Uuid> rule_id;
    std::optional<Uuid> device_id;
    std::string message;
    scheduler::LogLevel level = scheduler::LogLevel::info;
};

// Appends one finished entry: listed in `recent_journal` (when given) unless the newest
// entry there has the same message, handed (under the same condition) to `writer` to be
// stored, and sent live as "scheduler_log" every time. Suspends only for the list's write lock.
boost::asio::awaitable<void> journal_log(JournalLine line, std::shared_ptr<live::Journal> recent_journal,
                                         live::EventSender events, db::JournalWriter& writer);

// One poll as its progress entries and its savers see it: the handles it writes through and
// the device it polls, in place of loose parameters.
struct PollContext {
    db::Database db;
    live::EventSender events;
    Uuid device_id;
    std::string device_name;
    std::optional<JournalContext> journal;  // present when a scheduler rule asked for the poll
};

// Creates, then updates, the one progress entry of a poll that a rule asked for (keyed by
// its context's progress_id; nothing without a context). Never suspends: the value is sent
// live at once and handed to the entry's single writer, which stores the values of one
// progress_id in call order; a value that a newer one replaces before it was written is
// skipped, so the document ends on the last.
void journal_progress(const boost::asio::any_io_executor& executor, const PollContext& poll, const std::string& phase,
                      const std::string& message, std::uint32_t current, std::uint32_t total);

// Stores one record in "scheduler_journal": a record with progress_id by an upsert on it
// (the whole update form under "$set"), any other as a new document. Throws the database
// error. (The detached writers call it and log a failure.)
boost::asio::awaitable<void> store_progress_record(const db::Database& db,
                                                   const scheduler::SchedulerJournalRecord& record);

// Completes once every progress value handed over so far has been written or has failed.
// For tests and an orderly end; polls never call it.
boost::asio::awaitable<void> progress_writes_settled();

}  // namespace zav::tcp_poller
