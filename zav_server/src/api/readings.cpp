#include "api/readings.hpp"

#include "api/guard.hpp"
#include "api/query.hpp"
#include "db/readings.hpp"
#include "json/writer.hpp"
#include "main/app_state.hpp"

#include <algorithm>

namespace zav::api {

std::int64_t recent_readings_count(std::optional<std::uint64_t> limit) noexcept {
    // A limit of 0 would ask the database for every stored reading of every device: it is
    // taken as no limit given.
    if (!limit || *limit == 0) return 20;
    return static_cast<std::int64_t>(std::min<std::uint64_t>(*limit, 100));
}

boost::asio::awaitable<Response> list_readings(server::AppState& state, Request& request) {
    auto parsed = read_query<ReadingsQuery>(request.query);
    if (auto* refused = std::get_if<Response>(&parsed)) co_return std::move(*refused);
    const auto query = std::get<ReadingsQuery>(std::move(parsed));
    if (auto refused = co_await require_route_permission(state, request)) co_return std::move(*refused);
    std::string out;
    json::Writer w(out);
    w.begin_array();
    try {
        auto task = db::find_readings(state.db, query.device_id, query.from, query.to, query.data_type, query.limit,
                                      [&w](const records::Reading& reading) { records::write_reading(w, reading); });
        co_await std::move(task);
    } catch (const std::exception&) {
        co_return Response::bare(500);
    }
    w.end_array();
    co_return Response::json(std::move(out));
}

boost::asio::awaitable<Response> recent_readings(server::AppState& state, Request& request) {
    auto parsed = read_query<RecentReadingsQuery>(request.query);
    if (auto* refused = std::get_if<Response>(&parsed)) co_return std::move(*refused);
    const auto query = std::get<RecentReadingsQuery>(std::move(parsed));
    if (auto refused = co_await require_route_permission(state, request)) co_return std::move(*refused);
    std::string out;
    json::Writer w(out);
    w.begin_array();
    try {
        auto task = db::find_recent_readings(state.db, recent_readings_count(query.limit),
                                             [&w](const records::Reading& reading) { records::write_reading(w, reading); });
        co_await std::move(task);
    } catch (const std::exception&) {
        co_return Response::bare(500);
    }
    w.end_array();
    co_return Response::json(std::move(out));
}

}  // namespace zav::api
