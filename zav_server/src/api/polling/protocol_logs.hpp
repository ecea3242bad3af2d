#pragma once
// GET /api/devices/{id}/protocol-logs: the newest exchange logs of one device. Failures
// here are plain text: 403 "Недостаточно прав", and a database failure as its own text.

#include "api/http.hpp"

#include <boost/asio/awaitable.hpp>

namespace zav::api {

boost::asio::awaitable<Response> list_protocol_logs(server::AppState& state, Request& request);

}  // namespace zav::api
