#pragma once
// POST and DELETE /api/devices/{id}/poll: an operator starts an interactive poll of one
// device, or stops the interactive polls of one device. Neither waits for a poll; the
// engine reports progress live and forgets a session when its poll ends. Failures are
// plain text (403 "Недостаточно прав", 404, 400, 500).

#include "api/http.hpp"

#include <boost/asio/awaitable.hpp>

namespace zav::api {

// 201 {"session_id": ...} once the command is queued for the engine.
boost::asio::awaitable<Response> start_device_poll(server::AppState& state, Request& request);
// 200 {"stopped": true} when at least one session of the device was cancelled, else false.
boost::asio::awaitable<Response> stop_device_poll(server::AppState& state, Request& request);

}  // namespace zav::api
