/*
 * Answers a request for event log entries: the query becomes a database filter, the filter opens a
 * cursor, and the cursor's documents are written as a JSON array.
 */
#include "api/event_logs.hpp"

#include "api/array_answer.hpp"
#include "db/logs.hpp"
#include "json/writer.hpp"

namespace zav::api {

db::Doc event_log_filter(const EventLogQuery& q) {
    db::Doc filter;
    const auto equal = [&filter](const char* key, const std::optional<std::string>& text) {
        // A typed text value: it can only ever be compared, never act as an operator.
        if (text) filter.push_back({key, *text});
    };
    // An absent value adds no condition, while a present but empty text still does, since only
    // presence is tested.
    equal("user_id", q.user_id);
    equal("username", q.username);
    equal("action", q.action);
    equal("entity_type", q.entity_type);
    equal("entity_id", q.entity_id);
    // Either bound alone is enough for a time condition.
    if (q.from || q.to) {
        auto time = db::event_time_condition(q.from, q.to);
        for (auto& field : time) filter.push_back(std::move(field));
    }
    return filter;
}

boost::asio::awaitable<Response> list_event_logs(const db::Database& db, AnswerPlaces& places, const Request& request,
                                                 Query<EventLogQuery> query) {
    auto cursor = db::find_event_logs(db, event_log_filter(*query), query->limit.value_or(100), query->offset);
    auto task =
        json_array_answer(places, request, std::move(cursor), [](json::Writer& w, const zav::bson::Document& d) {
            // Each document passes through the typed record, so `write_event_log` decides the
            // answer's form, not the stored document.
            records::write_event_log(w, records::event_log_from_bson(d));
        });
    co_return co_await std::move(task);
}

}  // namespace zav::api
