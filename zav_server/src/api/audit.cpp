#include "api/audit.hpp"

#include "db/event_log_queue.hpp"

namespace zav::api {

records::EventLog audit_entry(std::string user_id, std::string username, records::EventAction action,
                              records::EntityType entity_type, std::string entity_id,
                              std::optional<std::string> entity_name) {
    records::EventLog entry;
    entry.id = Uuid::new_v4();
    entry.user_id = std::move(user_id);
    entry.username = std::move(username);
    entry.action = action;
    entry.entity_type = entity_type;
    entry.entity_id = std::move(entity_id);
    entry.entity_name = std::move(entity_name);
    return entry;
}

json::Value text_or_null(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

boost::asio::awaitable<std::optional<std::string>> store_event_log(const db::Database& db, records::EventLog entry) {
    auto task = db::write_event_log(db, std::move(entry));
    co_return co_await std::move(task);
}

records::EventLog change_entry(const Actor& actor, records::EventAction action, records::EntityType entity_type,
                               std::string entity_id, std::optional<std::string> entity_name,
                               std::optional<json::Value> details) {
    auto entry =
        audit_entry(actor.user_id, actor.username, action, entity_type, std::move(entity_id), std::move(entity_name));
    entry.details = std::move(details);
    entry.timestamp = DateTime::now();
    return entry;
}

boost::asio::awaitable<void> audit_change(const db::Database& db, Actor actor, records::EventAction action,
                                          records::EntityType entity_type, std::string entity_id,
                                          std::optional<std::string> entity_name, std::optional<json::Value> details) {
    auto entry =
        change_entry(actor, action, entity_type, std::move(entity_id), std::move(entity_name), std::move(details));
    auto task = store_event_log(db, std::move(entry));
    co_await std::move(task);
}

boost::asio::awaitable<void> spawn_event_log(db::Database db, records::EventLog entry, std::string_view log_target,
                                             std::string_view failure_prefix) {
    auto task = db::journal_event_log(db, std::move(entry), log_target, failure_prefix);
    co_await std::move(task);
}

}  // namespace zav::api
