#include "api/readings.hpp"

#include "api/array_answer.hpp"
#include "api/guard.hpp"
#include "api/query.hpp"
#include "db/readings.hpp"
#include "json/writer.hpp"
#include "server/app_state.hpp"

#include <algorithm>

namespace zav::api {

namespace {
void write_stored_reading(json::Writer& w, const zav::bson::Document& d) {
    records::write_reading(w, records::reading_from_bson(d));
}
}  // namespace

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
    try {
        auto cursor = db::find_readings(state.db, query.device_id, query.from, query.to, query.data_type, query.limit);
        auto task = json_array_answer(std::move(cursor), write_stored_reading);
        co_return co_await std::move(task);
    } catch (const std::exception&) {
        co_return Response::bare(500);
    }
}

boost::asio::awaitable<Response> recent_readings(server::AppState& state, Request& request) {
    auto parsed = read_query<RecentReadingsQuery>(request.query);
    if (auto* refused = std::get_if<Response>(&parsed)) co_return std::move(*refused);
    const auto query = std::get<RecentReadingsQuery>(std::move(parsed));
    if (auto refused = co_await require_route_permission(state, request)) co_return std::move(*refused);
    try {
        auto cursor = db::find_recent_readings(state.db, recent_readings_count(query.limit));
        auto task = json_array_answer(std::move(cursor), write_stored_reading);
        co_return co_await std::move(task);
    } catch (const std::exception&) {
        co_return Response::bare(500);
    }
}

}  // namespace zav::api
