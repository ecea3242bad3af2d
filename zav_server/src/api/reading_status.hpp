#pragma once
// GET /api/devices/reading-status: per device, how complete a month's stored archives are.

#include "api/http.hpp"

#include <boost/asio/awaitable.hpp>

namespace zav::api {

boost::asio::awaitable<Response> get_reading_status(server::AppState& state, Request& request);

}  // namespace zav::api
