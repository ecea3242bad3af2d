#pragma once
// The poll-rule endpoints: list, read, create, replace and delete. Rules are stored exactly
// as the client sends them (id and time stamps included). Every change writes one audit
// entry and wakes the scheduler loop, so that a running scheduler sees it at once.

#include "api/answer_places.hpp"
#include "api/handler.hpp"
#include "db/database.hpp"
#include "records/poll_schedule.hpp"
#include "records/rule_ranges.hpp"

#include <boost/asio/awaitable.hpp>

namespace zav::scheduler {
class Scheduler;
}

namespace zav::api {

// A failure of the database (an unreadable rule among them): a bare 500.
inline constexpr RouteFailure schedules_failure{"zav_server::api::schedules", "Ошибка обработки правил опроса"};

// GET /api/schedules: every rule in the database's order; one unreadable rule is a bare 500.
boost::asio::awaitable<Response> list_schedules(const db::Database& db, AnswerPlaces& places, const Request& request);
// GET /api/schedules/{id}: the first rule with that id, or a bare 404.
boost::asio::awaitable<Response> get_schedule(const db::Database& db, PathUuid<"id"> id);
// POST /api/schedules: 201 with the rule as received.
boost::asio::awaitable<Response> create_schedule(const db::Database& db, scheduler::Scheduler& scheduler, Actor actor,
                                                 JsonBody<scheduler::read_poll_schedule_in_ranges> rule);
// PUT /api/schedules/{id}: replaces the rule found by the path's id with the body whole;
// 200 with the body, or a bare 404 (no entry, no wake-up) when no rule has that id.
boost::asio::awaitable<Response> update_schedule(const db::Database& db, scheduler::Scheduler& scheduler, Actor actor,
                                                 PathUuid<"id"> id,
                                                 JsonBody<scheduler::read_poll_schedule_in_ranges> rule);
// DELETE /api/schedules/{id}: deletes one rule with that id; 204 whether or not one was found.
boost::asio::awaitable<Response> delete_schedule(const db::Database& db, scheduler::Scheduler& scheduler, Actor actor,
                                                 PathUuid<"id"> id);

}  // namespace zav::api
