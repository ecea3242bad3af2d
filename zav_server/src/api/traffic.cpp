#include "api/traffic.hpp"

#include "api/guard.hpp"
#include "api/query.hpp"
#include "db/logs.hpp"
#include "db/records.hpp"
#include "json/writer.hpp"
#include "log/log.hpp"
#include "server/app_state.hpp"

#include <algorithm>

namespace zav::api {

namespace {
auto& log = zav::log::target("zav_server::api::traffic");
}  // namespace

DeviceNames collect_device_names(std::vector<records::Device> devices) {
    DeviceNames names;
    for (auto& device : devices) names[device.id] = std::move(device.name);
    return names;
}

std::vector<records::TrafficStats> fold_traffic_rows(const std::vector<records::TrafficRow>& rows,
                                                     const DeviceNames& names, std::uint32_t hours,
                                                     const DateTime& since) {
    std::vector<records::TrafficStats> out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
        const auto it = names.find(row.device_id);
        out.push_back(records::traffic_stats_from_row(row, it != names.end() ? it->second : row.device_id.to_string(),
                                                      hours, since));
    }
    return out;
}

boost::asio::awaitable<Response> get_traffic_stats(server::AppState& state, Request& request) {
    auto parsed = read_query<TrafficStatsQuery>(request.query);
    if (auto* refused = std::get_if<Response>(&parsed)) co_return std::move(*refused);
    const auto query = std::get<TrafficStatsQuery>(std::move(parsed));
    // The window start in whole seconds (a nanosecond span overflows past 292 years); a start
    // before the calendar's first instant is refused naming the key.
    const auto now = DateTime::now();
    if (query.hours && *query.hours > 0) {
        const auto start =
            DateTime::from_unix(now.unix_seconds() - std::int64_t{*query.hours} * 3600, now.subsec_nanos());
        if (start < DateTime::min()) co_return query_rejection("hours: window starts before the earliest date");
    }
    if (auto refused = co_await require_route_permission(state, request)) co_return std::move(*refused);

    std::uint32_t hours = query.hours.value_or(0);
    if (hours == 0) {
        {
            auto guard = co_await state.poll_config->read();
            hours = guard->traffic_stats_period_hours;
        }
        if (hours == 0) hours = 1;
    }
    const std::int64_t limit = query.limit ? std::clamp<std::int64_t>(*query.limit, 1, 100) : 10;
    const auto since = DateTime::from_unix(now.unix_seconds() - std::int64_t{hours} * 3600, now.subsec_nanos());

    std::vector<records::TrafficRow> rows;
    try {
        auto task = db::aggregate_traffic(state.db, since, limit);
        rows = co_await std::move(task);
    } catch (const std::exception& e) {
        log.warn("traffic aggregate failed: {}", e.what());
        co_return Response::bare(500);
    }
    std::vector<records::Device> devices;
    try {
        auto task = db::find_all_devices(state.db);
        devices = co_await std::move(task);
    } catch (const std::exception&) {
        devices.clear();  // every device is then named by its id
    }
    const auto stats = fold_traffic_rows(rows, collect_device_names(std::move(devices)), hours, since);
    std::string out;
    json::Writer w(out);
    w.begin_array();
    for (const auto& s : stats) records::write_traffic_stats(w, s);
    w.end_array();
    co_return Response::json(std::move(out));
}

}  // namespace zav::api
