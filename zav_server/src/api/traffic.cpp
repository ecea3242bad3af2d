/*
 * Answers the traffic query in three steps: it settles the window and the row limit, has the
 * database aggregate the exchange logs from the window's start, then joins device names to the
 * rows and writes them as a JSON array. refuse_traffic_window is tied to the query's type and
 * guards the start time that the handler computes again. A failed aggregation leaves the handler
 * as an exception, while a failed name lookup costs only the names.
 */
#include "api/traffic.hpp"

#include "config/ranges.hpp"
#include "db/logs.hpp"
#include "db/records.hpp"
#include "json/writer.hpp"

#include <algorithm>

namespace zav::api {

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

// Absent or zero hours pass, since the handler then takes the configured period.
std::optional<Response> refuse_traffic_window(const TrafficStatsQuery& query) {
    // The window start in whole seconds (a nanosecond span overflows past 292 years).
    if (query.hours && *query.hours > 0) {
        const auto now = DateTime::now();
        // Widened to 64 bits before multiplying: 2,000,000 hours are 7,200,000,000 seconds, more
        // than 32 bits hold.
        const auto start =
            DateTime::from_unix(now.unix_seconds() - std::int64_t{*query.hours} * 3600, now.subsec_nanos());
        if (start < DateTime::min()) return query_rejection("hours: window starts before the earliest date");
    }
    return std::nullopt;
}

boost::asio::awaitable<Response> get_traffic_stats(const db::Database& db,
                                                   async::RwLock<config::PollConfig>& poll_config,
                                                   Query<TrafficStatsQuery, refuse_traffic_window> parsed) {
    const auto& query = *parsed;
    const auto now = DateTime::now();
    std::uint32_t hours = query.hours.value_or(0);
    if (hours == 0) {
        {
            // The read lock ends with this block, before the database is waited for, so a slow
            // query does not hold up a change of the settings.
            auto guard = co_await poll_config.read();
            // A setting of the configuration file is taken into its range here.
            hours = static_cast<std::uint32_t>(
                config::ranges::traffic_stats_period_hours.clamp(guard->traffic_stats_period_hours));
        }
        // A window of 0 hours would start at this moment and cover no past exchange.
        if (hours == 0) hours = 1;
    }
    // Out-of-range limits are bent, not refused: 0 becomes 1 and 500 becomes 100.
    const std::int64_t limit = query.limit ? std::clamp<std::int64_t>(*query.limit, 1, 100) : 10;
    const auto since = DateTime::from_unix(now.unix_seconds() - std::int64_t{hours} * 3600, now.subsec_nanos());

    auto aggregate = db::aggregate_traffic(db, since, limit);
    const auto rows = co_await std::move(aggregate);
    // The names of the devices the rows name, and nothing else of them.
    DeviceNames names;
    // Without rows the lookup is skipped and the answer is an empty array.
    if (!rows.empty()) {
        std::vector<Uuid> ids;
        ids.reserve(rows.size());
        for (const auto& row : rows) ids.push_back(row.device_id);
        try {
            auto task = db::find_device_names(db, std::move(ids));
            names = co_await std::move(task);
        } catch (const std::exception&) {
            names.clear();  // every device is then named by its id
        }
    }
    const auto stats = fold_traffic_rows(rows, names, hours, since);
    std::string out;
    json::Writer w(out);
    w.begin_array();
    for (const auto& s : stats) records::write_traffic_stats(w, s);
    w.end_array();
    co_return Response::json(std::move(out));
}

}  // namespace zav::api
