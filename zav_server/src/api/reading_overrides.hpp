#pragma once
// Operators' corrections of single reading values: GET /api/readings/overrides (a device's
// corrections over a period), PUT /api/readings/override (create or change the correction
// of one register value) and DELETE /api/readings/override/{id}. Readings themselves are
// never changed. Database failures are a bare 500, logged at error.

#include "api/http.hpp"

#include <boost/asio/awaitable.hpp>

namespace zav::api {

boost::asio::awaitable<Response> list_reading_overrides(server::AppState& state, Request& request);
boost::asio::awaitable<Response> upsert_reading_override(server::AppState& state, Request& request);
boost::asio::awaitable<Response> delete_reading_override(server::AppState& state, Request& request);

}  // namespace zav::api
