#pragma once
// The poll-rule endpoints: list, read, create, replace and delete. Rules are stored exactly
// as the client sends them (id and time stamps included). Every change writes one audit
// entry and wakes the scheduler loop, so that a running scheduler sees it at once.

#include "api/http.hpp"

#include <boost/asio/awaitable.hpp>

namespace zav::api {

// GET /api/schedules: every rule in the database's order; one unreadable rule is a bare 500.
boost::asio::awaitable<Response> list_schedules(server::AppState& state, Request& request);
// GET /api/schedules/{id}: the first rule with that id, or a bare 404.
boost::asio::awaitable<Response> get_schedule(server::AppState& state, Request& request);
// POST /api/schedules: 201 with the rule as received.
boost::asio::awaitable<Response> create_schedule(server::AppState& state, Request& request);
// PUT /api/schedules/{id}: replaces the rule found by the path's id with the body whole;
// 200 with the body, or a bare 404 (no entry, no wake-up) when no rule has that id.
boost::asio::awaitable<Response> update_schedule(server::AppState& state, Request& request);
// DELETE /api/schedules/{id}: deletes one rule with that id; 204 whether or not one was found.
boost::asio::awaitable<Response> delete_schedule(server::AppState& state, Request& request);

}  // namespace zav::api
