#include "api/event_logs.hpp"

#include "api/array_answer.hpp"
#include "api/guard.hpp"
#include "db/logs.hpp"
#include "json/writer.hpp"
#include "log/log.hpp"
#include "server/app_state.hpp"

namespace zav::api {

namespace {
auto& log = zav::log::target("zav_server::api::event_logs");
}  // namespace

db::Doc event_log_filter(const EventLogQuery& q) {
    db::Doc filter;
    const auto equal = [&filter](const char* key, const std::optional<std::string>& text) {
        // A typed text value: it can only ever be compared, never act as an operator.
        if (text) filter.push_back({key, *text});
    };
    equal("user_id", q.user_id);
    equal("username", q.username);
    equal("action", q.action);
    equal("entity_type", q.entity_type);
    equal("entity_id", q.entity_id);
    if (q.from || q.to) {
        auto time = db::event_time_condition(q.from, q.to);
        for (auto& field : time) filter.push_back(std::move(field));
    }
    return filter;
}

boost::asio::awaitable<Response> list_event_logs(server::AppState& state, Request& request) {
    auto parsed = read_query<EventLogQuery>(request.query);
    if (auto* refused = std::get_if<Response>(&parsed)) co_return std::move(*refused);
    const auto query = std::get<EventLogQuery>(std::move(parsed));
    if (auto refused = co_await require_route_permission(state, request)) co_return std::move(*refused);
    try {
        auto cursor = db::find_event_logs(state.db, event_log_filter(query), query.limit.value_or(100), query.offset);
        auto task = json_array_answer(std::move(cursor), [](json::Writer& w, const zav::bson::Document& d) {
            records::write_event_log(w, records::event_log_from_bson(d));
        });
        co_return co_await std::move(task);
    } catch (const std::exception& e) {
        log.error("Ошибка запроса журнала: {}", e.what());
        co_return Response::bare(500);
    }
}

}  // namespace zav::api
