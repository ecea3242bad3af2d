#pragma once
// The scheduler's endpoints: its status, the control of its loop, and a run of one rule
// by hand.

#include "api/http.hpp"

#include <boost/asio/awaitable.hpp>

namespace zav::api {

// GET /api/scheduler/status: {"state", "active_rules", "running_polls", "journal"}.
boost::asio::awaitable<Response> get_scheduler_status(server::AppState& state, Request& request);
// POST /api/scheduler/control {"action": "start" | "resume" | "pause" | "stop"}: the new
// state as {"status": ...}; any other action text is a bare 400.
boost::asio::awaitable<Response> control_scheduler(server::AppState& state, Request& request);
// POST /api/scheduler/run/{id}: {"status": "started"} at once while the run goes on in its
// own task; a bare 404 for an unknown rule, 409 for a disabled one, 500 when the rule or the
// settings cannot be loaded.
boost::asio::awaitable<Response> run_rule_now(server::AppState& state, Request& request);

}  // namespace zav::api
