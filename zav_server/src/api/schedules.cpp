#include "api/schedules.hpp"

#include "api/audit.hpp"
#include "api/guard.hpp"
#include "api/json_body.hpp"
#include "api/query.hpp"
#include "db/schedules.hpp"
#include "error/decode_error.hpp"
#include "scheduler/operations.hpp"
#include "server/app_state.hpp"

#include <variant>

namespace zav::api {

namespace {

using records::EntityType;
using records::EventAction;
using scheduler::PollSchedule;

Actor actor_of(const Request& request) { return Actor{request.auth->id, request.auth->username}; }

// The audit entry of a change and the wake-up of the loop, in that order.
boost::asio::awaitable<void> record_change(server::AppState& state, const Request& request, EventAction action,
                                           const Uuid& id, std::optional<std::string> name) {
    auto entry =
        audit_change(state.db, actor_of(request), action, EntityType::Schedule, id.to_string(), std::move(name));
    co_await std::move(entry);
    scheduler::wake(*state.scheduler);
}

}  // namespace

boost::asio::awaitable<Response> list_schedules(server::AppState& state, Request& request) {
    if (auto refused = co_await require_route_permission(state, request)) co_return std::move(*refused);
    std::vector<PollSchedule> rules;
    try {
        auto task = db::find_all_schedules(state.db);
        rules = co_await std::move(task);
    } catch (const std::exception&) {
        co_return Response::bare(500);
    }
    co_return Response::json(scheduler::poll_schedules_to_json(rules));
}

boost::asio::awaitable<Response> get_schedule(server::AppState& state, Request& request) {
    auto id = path_uuid(request, "id");
    if (auto* refused = std::get_if<Response>(&id)) co_return std::move(*refused);
    if (auto refused = co_await require_route_permission(state, request)) co_return std::move(*refused);
    std::optional<PollSchedule> rule;
    try {
        auto task = db::find_schedule_by_id(state.db, std::get<Uuid>(id));
        rule = co_await std::move(task);
    } catch (const std::exception&) {
        co_return Response::bare(500);
    }
    if (!rule) co_return Response::bare(404);
    co_return Response::json(scheduler::poll_schedule_to_json(*rule));
}

boost::asio::awaitable<Response> create_schedule(server::AppState& state, Request& request) {
    auto body = read_json_body(request, scheduler::read_poll_schedule);
    if (auto* refused = std::get_if<Response>(&body)) co_return std::move(*refused);
    if (auto refused = co_await require_route_permission(state, request)) co_return std::move(*refused);
    const auto& rule = std::get<PollSchedule>(body);
    try {
        auto task = db::insert_schedule(state.db, rule);
        co_await std::move(task);
    } catch (const std::exception&) {
        co_return Response::bare(500);
    }
    auto change = record_change(state, request, EventAction::Create, rule.id, rule.name);
    co_await std::move(change);
    co_return Response::json(scheduler::poll_schedule_to_json(rule), 201);
}

boost::asio::awaitable<Response> update_schedule(server::AppState& state, Request& request) {
    auto id_param = path_uuid(request, "id");
    if (auto* refused = std::get_if<Response>(&id_param)) co_return std::move(*refused);
    auto body = read_json_body(request, scheduler::read_poll_schedule);
    if (auto* refused = std::get_if<Response>(&body)) co_return std::move(*refused);
    if (auto refused = co_await require_route_permission(state, request)) co_return std::move(*refused);
    const Uuid id = std::get<Uuid>(id_param);
    const auto& rule = std::get<PollSchedule>(body);
    std::int64_t matched = 0;
    try {
        auto task = db::replace_schedule(state.db, id, rule);
        matched = co_await std::move(task);
    } catch (const std::exception&) {
        co_return Response::bare(500);
    }
    // Answering 200 for a rule that does not exist would tell the client its change was
    // kept while nothing was stored.
    if (matched == 0) co_return Response::bare(404);
    auto change = record_change(state, request, EventAction::Update, id, rule.name);
    co_await std::move(change);
    co_return Response::json(scheduler::poll_schedule_to_json(rule));
}

boost::asio::awaitable<Response> delete_schedule(server::AppState& state, Request& request) {
    auto id_param = path_uuid(request, "id");
    if (auto* refused = std::get_if<Response>(&id_param)) co_return std::move(*refused);
    if (auto refused = co_await require_route_permission(state, request)) co_return std::move(*refused);
    const Uuid id = std::get<Uuid>(id_param);
    std::optional<std::string> name;  // only for the audit entry; none when no rule has the id
    try {
        try {
            auto find = db::find_schedule_by_id(state.db, id);
            if (auto found = co_await std::move(find)) name = std::move(found->name);
        } catch (const DecodeError&) {
            // A stored rule that no longer reads is still deleted, so that the list can
            // be mended; its entry then names no rule.
        }
        auto erase = db::delete_schedule_by_id(state.db, id);
        co_await std::move(erase);
    } catch (const std::exception&) {
        co_return Response::bare(500);
    }
    auto change = record_change(state, request, EventAction::Delete, id, std::move(name));
    co_await std::move(change);
    co_return Response::bare(204);
}

}  // namespace zav::api
