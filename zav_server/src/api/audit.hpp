#pragma once
// Storing audit entries (collection "event_logs") from handlers: inside the request, where the
// answer waits for the write (the entry of a change, with the change itself: change_with_audit),
// or journaled without waiting, where a failure is only logged. Both go
// through the event log's one bounded write queue (db/event_log_queue.hpp).

#include "db/database.hpp"
#include "records/event_log.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zav::api {

// Who made a change, for its audit entry.
struct Actor {
    std::string user_id;
    std::string username;
};

// A new entry with a fresh id; its timestamp and details are the caller's to set.
records::EventLog audit_entry(std::string user_id, std::string username, records::EventAction action,
                              records::EntityType entity_type, std::string entity_id,
                              std::optional<std::string> entity_name);

// A text for an entry's details, null when there is none.
json::Value text_or_null(const std::optional<std::string>& text);

// Stores `entry` and waits (for room in the queue, then for the write); the failure's text, or
// nullopt when it was stored. Never throws.
boost::asio::awaitable<std::optional<std::string>> store_event_log(const db::Database& db, records::EventLog entry);

// The audit entry of a change by `actor`, with the time of this moment.
records::EventLog change_entry(const Actor& actor, records::EventAction action, records::EntityType entity_type,
                               std::string entity_id, std::optional<std::string> entity_name,
                               std::optional<json::Value> details);

// A change of stored records and its audit entry, done as one piece of work that the request's
// wait does not end. `change` runs in a task of its own with the completing handle of `db`
// (Database::completing: its calls, once begun, are waited for to their end) and gives how many
// records it changed; `entry_of` then makes the audit entry of that outcome (none when nothing
// was changed), which is stored (a failure to store it is logged and dropped). The caller waits for both
// within the operation deadline and gets their count, or the change's exception; past the
// deadline it gets the deadline error while the task goes on, so a record stored after it still
// has its entry. A change that no database thread had begun by then stores nothing.
using StoredChange = std::function<boost::asio::awaitable<std::int64_t>(const db::Database&)>;
using EntryOfChange = std::function<std::optional<records::EventLog>(std::int64_t changed)>;
boost::asio::awaitable<std::int64_t> change_with_audit(const db::Database& db, StoredChange change,
                                                       EntryOfChange entry_of);

// `write`, a change of one record that counts nothing, as a StoredChange of 1.
StoredChange one_record(std::function<boost::asio::awaitable<void>(const db::Database&)> write);

// The audit entry of a change by `actor`, whatever the count (change_entry, made as the change has
// ended).
EntryOfChange entry_of_change(Actor actor, records::EventAction action, records::EntityType entity_type,
                              std::string entity_id, std::optional<std::string> entity_name,
                              std::optional<json::Value> details = std::nullopt);

// `entry`, made before the change, stored when the change changed a record.
EntryOfChange entry_when_changed(records::EventLog entry);

// Journals `entry` without waiting (db::journal_event_log): queued by itself while its account
// has not had ten such entries in the last five seconds and the queue has room, otherwise counted
// into one entry of its kind that is journaled with the count when the window's count is flushed.
// A failed write is logged at warn on `log_target` as `failure_prefix` followed by the error's text.
boost::asio::awaitable<void> spawn_event_log(db::Database db, records::EventLog entry, std::string_view log_target,
                                             std::string_view failure_prefix);

}  // namespace zav::api
