#pragma once
// GET /api/devices/traffic-stats: per device, the meter traffic of a recent window from the
// exchange logs, the devices with the most failed exchanges first.

#include "api/http.hpp"
#include "records/device.hpp"
#include "records/traffic.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace zav::api {

boost::asio::awaitable<Response> get_traffic_stats(server::AppState& state, Request& request);

using DeviceNames = std::unordered_map<Uuid, std::string>;
// Device id to name; a later device with the same id replaces the earlier one.
DeviceNames collect_device_names(std::vector<records::Device> devices);
// One summary per row in the same order; a device missing from `names` is named by its id text.
std::vector<records::TrafficStats> fold_traffic_rows(const std::vector<records::TrafficRow>& rows,
                                                     const DeviceNames& names, std::uint32_t hours,
                                                     const DateTime& since);

}  // namespace zav::api
