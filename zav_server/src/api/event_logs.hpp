#pragma once
// GET /api/event-logs: the user event log, filtered by actor, action, entity and time,
// newest first, paged by limit and offset.

#include "api/answer_places.hpp"
#include "api/handler.hpp"
#include "api/http.hpp"
#include "db/database.hpp"
#include "api/query.hpp"
#include "db/value.hpp"

#include <boost/asio/awaitable.hpp>

namespace zav::api {

inline constexpr RouteFailure event_logs_failure{"zav_server::api::event_logs", "Ошибка запроса журнала"};

boost::asio::awaitable<Response> list_event_logs(const db::Database& db, AnswerPlaces& places, const Request& request,
                                                 Query<EventLogQuery> query);

// The filter of a query: each given key one condition, all of them together.
db::Doc event_log_filter(const EventLogQuery& query);

}  // namespace zav::api
