#include "api/audit.hpp"

#include "db/records.hpp"
#include "log/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>

namespace zav::api {
namespace {

boost::asio::awaitable<void> write_and_warn(db::Database db, records::EventLog entry, std::string target,
                                            std::string prefix) {
    auto task = store_event_log(db, std::move(entry));
    if (auto failure = co_await std::move(task)) zav::log::target(target).warn("{}{}", prefix, *failure);
}

}  // namespace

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
    try {
        auto task = db::insert_event_log(db, entry);
        co_await std::move(task);
    } catch (const std::exception& e) {
        co_return std::string(e.what());
    }
    co_return std::nullopt;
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
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(executor,
                          write_and_warn(std::move(db), std::move(entry), std::string(log_target),
                                         std::string(failure_prefix)),
                          boost::asio::detached);
}

}  // namespace zav::api
