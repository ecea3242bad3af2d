#include "api/event_logs.hpp"

#include "api/guard.hpp"
#include "db/logs.hpp"
#include "json/writer.hpp"
#include "log/log.hpp"
#include "main/app_state.hpp"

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
    std::string out;
    json::Writer w(out);
    w.begin_array();
    try {
        auto task = db::find_event_logs(state.db, event_log_filter(query), query.limit.value_or(100), query.offset,
                                        [&w](const records::EventLog& entry) { records::write_event_log(w, entry); });
        co_await std::move(task);
    } catch (const std::exception& e) {
        log.error("Ошибка запроса журнала: {}", e.what());
        co_return Response::bare(500);
    }
    w.end_array();
    co_return Response::json(std::move(out));
}

}  // namespace zav::api
