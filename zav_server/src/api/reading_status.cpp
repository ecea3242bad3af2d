#include "api/reading_status.hpp"

#include "api/guard.hpp"
#include "api/query.hpp"
#include "db/archive_status.hpp"
#include "log/log.hpp"
#include "records/device_reading_status.hpp"
#include "server/app_state.hpp"

namespace zav::api {

namespace {
auto& log = zav::log::target("zav_server::api::reading_status");
}  // namespace

boost::asio::awaitable<Response> get_reading_status(server::AppState& state, Request& request) {
    auto parsed = read_query<ReadingStatusQuery>(request.query);
    if (auto* refused = std::get_if<Response>(&parsed)) co_return std::move(*refused);
    const auto query = std::get<ReadingStatusQuery>(std::move(parsed));
    // A month or a year the calendar cannot count days of is refused like any unreadable value.
    if (query.month && (*query.month < 1 || *query.month > 12)) co_return query_rejection("month: out of range 1..12");
    if (query.year) {
        // The month after must be a calendar month too (December of the last year is not).
        const bool december = query.month.value_or(DateTime::now().month()) == 12;
        if (*query.year < DateTime::min_year || *query.year > DateTime::max_year ||
            (december && *query.year == DateTime::max_year))
            co_return query_rejection("year: out of range");
    }
    if (auto refused = co_await require_route_permission(state, request)) co_return std::move(*refused);
    std::vector<records::DeviceReadingStatus> statuses;
    try {
        auto task = db::get_reading_statuses(state.db, query.year, query.month);
        statuses = co_await std::move(task);
    } catch (const std::exception& e) {
        log.error("Ошибка получения reading statuses: {}", e.what());
        co_return Response::bare(500);
    }
    co_return Response::json(array_response_json("statuses", statuses, records::write_device_reading_status));
}

}  // namespace zav::api
