#pragma once
// The event log's one writer (collection "event_logs"). Every entry the server journals as it
// serves (audit entries of changes, refusals, failed logins) is queued here and written by a few
// writers that drain the queues, so that what waits for its write is bounded whoever causes it.
//
// Two ways in, each with a queue of its own:
// - write_event_log: a handler that waits for its entry (an audit entry of a change, a rule run,
//   a login) waits for room in the waited-for queue, then for the write. Such writers are bounded
//   by the requests in flight, and served in the order they came (async/channel.hpp). The writers
//   take these before any other entry: a waited-for entry waits for the writes under way and the
//   waited-for entries queued before it, never for a refusal's entry, however many are queued.
// - journal_event_log: an entry that a client may cause at any pace (a refusal, a failed login)
//   is never waited for. Within a window of `event_log_limits::window` an account's first
//   `event_log_limits::alone` such entries are queued each by itself, while its queue has room
//   (the account's window is a WindowedCount,
//   time/windowed_count.hpp). The rest, and any that find the queue full, are counted by kind (entries alike but for their id and time) and
//   journaled as one entry when the window's count is flushed: the first one counted, with
//   "refusals" (how many it stands for) and "since" (the time of the first of them) added to its
//   details, and the time of the flush as its timestamp. A count of one is journaled as the entry
//   itself. So a flood of refusals costs entries and memory in proportion to time, not to the
//   bytes the client sends.
//
// Nothing is left out of every entry, whatever the number of accounts and kinds: past the kinds'
// bound an account's entries are counted by class (the action, and a refusal's missing permission
// or a failed login's reason), so that its entry still names it; past the classes' bound, or when
// the table of accounts is full, by class over accounts, journaled the same way without what
// names an account (user id, user name and the other details empty or null), and the number of
// entries so pooled is logged at warn level. The classes are texts of the server's own, so the
// pool is bounded by them. The counts' entries are written in room of their own: a flush takes the counts only once the last flush's entries are written, so they
// hold one flush at most, and the counts go on meanwhile. Past the waited-for entries, the writers
// take the counts' entries and the journaled queue's in turn, so that an entry queued waits behind
// at most as many counts' entries as queued entries. So every entry is kept, each class (the
// waited-for, the journaled, the counts') is taken in the order it came, and the classes are
// taken in that order of precedence.
//
// The order of storing is not the order of the entries' times: a waited-for entry is stored
// before the journaled ones queued before it, a journaled one carries the time of its refusal, a
// count's entry the time of its flush (and "since", the first counted), and the writers' inserts
// overlap. The only reader, the event-log list (db/logs.hpp find_event_logs), sorts by
// "timestamp", newest first, so it shows each entry by its own time whatever the order it was
// stored in.
//
// The queue is made by start-up, one for the process (server::ProcessBounds::event_log), and
// carried by the database handle the handlers use (Database::with_event_log; copies share it); a
// test makes its own. Its writers and its flusher run on the executor of the caller that started
// them and end when they have nothing left to do.

#include "db/database.hpp"
#include "records/event_log.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zav::db {

// The queue's bounds, given as it is made (make_event_log_queue).
struct EventLogSettings {
    // Entries waiting for their write, at most, in each of the two queues (the waited-for and the
    // journaled): about 256 KiB of ordinary entries each, a few seconds of the writes of the
    // busiest server.
    std::size_t queue_capacity = 256;
    // Writes at once: enough to keep up with a flood's entries, few beside the database's 16
    // threads.
    std::size_t writers = 4;
};

namespace event_log_limits {
// The window of an account's entries that are journaled each by itself, and the period of the
// flush of those counted.
inline constexpr std::chrono::seconds window{5};
// An account's entries journaled each by itself in one window.
inline constexpr unsigned alone = 10;
// Accounts whose window is open, at most; past it an entry is counted by class over accounts.
inline constexpr std::size_t accounts = 4096;
// Counted kinds held until the flush, over all accounts; past it an entry is counted by class.
inline constexpr std::size_t counted = 1024;
// Counted classes held until the flush, over all accounts (an account has a few dozen at most);
// past it an entry is counted by class over accounts.
inline constexpr std::size_t classes = 4096;
}  // namespace event_log_limits

// A new queue, empty, its writers not started.
std::shared_ptr<EventLogQueue> make_event_log_queue(EventLogSettings settings = {});

// Queues `entry` in the waited-for queue of the writer `db` carries, waiting for room, and waits for its write (taken
// before any journaled entry): the failure's text, or nullopt when it was stored. Never throws.
awaitable<std::optional<std::string>> write_event_log(const Database& db, zav::records::EventLog entry);

// Journals `entry` in the queue `db` carries, as the top of this file says, without waiting for room or for the write. The
// account is the entry's user id with its user name. A failed write is logged at warn level on
// `log_target` as `failure_prefix` followed by the error's text. Never throws.
awaitable<void> journal_event_log(const Database& db, zav::records::EventLog entry, std::string_view log_target,
                                  std::string_view failure_prefix);

}  // namespace zav::db
