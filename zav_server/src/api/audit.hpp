#pragma once
// Storing audit entries (collection "event_logs") from handlers: inside the request, where the
// answer waits for the write, or journaled without waiting, where a failure is only logged. Both go
// through the event log's one bounded write queue (db/event_log_queue.hpp).

#include "db/database.hpp"
#include "records/event_log.hpp"

#include <boost/asio/awaitable.hpp>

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

// The audit entry of a change (change_entry), stored after it with the time of that moment; a failure to
// store it is dropped.
boost::asio::awaitable<void> audit_change(const db::Database& db, Actor actor, records::EventAction action,
                                          records::EntityType entity_type, std::string entity_id,
                                          std::optional<std::string> entity_name,
                                          std::optional<json::Value> details = std::nullopt);

// Journals `entry` without waiting (db::journal_event_log): queued by itself while its account
// has not had ten such entries in the last five seconds and the queue has room, otherwise counted
// into one entry of its kind that is journaled with the count when the window's count is flushed.
// A failed write is logged at warn on `log_target` as `failure_prefix` followed by the error's text.
boost::asio::awaitable<void> spawn_event_log(db::Database db, records::EventLog entry, std::string_view log_target,
                                             std::string_view failure_prefix);

}  // namespace zav::api
