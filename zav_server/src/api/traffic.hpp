#pragma once
// GET /api/devices/traffic-stats: per device, the meter traffic of a recent window from the
// exchange logs, the devices with the most failed exchanges first.

#include "api/handler.hpp"
#include "async/rw_lock.hpp"
#include "config/config.hpp"
#include "db/database.hpp"
#include "records/traffic.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace zav::api {

// A failure of the aggregation: a bare 500, logged at warn.
inline constexpr RouteFailure traffic_failure{"zav_server::api::traffic", "traffic aggregate failed", FailureForm::bare,
                                              true};

// A window that would start before the calendar's first instant, refused naming the key.
std::optional<Response> refuse_traffic_window(const TrafficStatsQuery& query);

boost::asio::awaitable<Response> get_traffic_stats(const db::Database& db,
                                                   async::RwLock<config::PollConfig>& poll_config,
                                                   Query<TrafficStatsQuery, refuse_traffic_window> query);

using DeviceNames = std::unordered_map<Uuid, std::string>;
// One summary per row in the same order; a device missing from `names` is named by its id text.
std::vector<records::TrafficStats> fold_traffic_rows(const std::vector<records::TrafficRow>& rows,
                                                     const DeviceNames& names, std::uint32_t hours,
                                                     const DateTime& since);

}  // namespace zav::api
