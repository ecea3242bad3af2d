#include "api/scheduler_config.hpp"

#include "api/audit.hpp"
#include "api/bodies.hpp"
#include "api/guard.hpp"
#include "api/json_body.hpp"
#include "api/query.hpp"
#include "db/schedules.hpp"
#include "scheduler/operations.hpp"
#include "server/app_state.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace zav::api {

namespace {

std::string status_json(scheduler::SchedulerState state) {
    return fmt::format(R"({{"status":"{}"}})", scheduler::state_text(state));
}

}  // namespace

boost::asio::awaitable<Response> get_scheduler_config(server::AppState& state, Request& request) {
    if (auto refused = co_await require_route_permission(state, request)) co_return std::move(*refused);
    scheduler::SchedulerConfig config;
    try {
        auto task = db::load_scheduler_config(state.db);
        config = co_await std::move(task);
    } catch (const std::exception&) {
        co_return Response::bare(500);
    }
    co_return Response::json(scheduler::scheduler_config_to_json(config));
}

boost::asio::awaitable<Response> update_scheduler_config(server::AppState& state, Request& request) {
    auto body = read_json_body(request, scheduler::read_scheduler_config);
    if (auto* refused = std::get_if<Response>(&body)) co_return std::move(*refused);
    if (auto refused = co_await require_route_permission(state, request)) co_return std::move(*refused);
    const auto& config = std::get<scheduler::SchedulerConfig>(body);
    try {
        auto task = db::save_scheduler_config(state.db, config);
        co_await std::move(task);
    } catch (const std::exception&) {
        co_return Response::bare(500);
    }
    co_return Response::json(scheduler::scheduler_config_to_json(config));
}

boost::asio::awaitable<Response> get_scheduler_journal(server::AppState& state, Request& request) {
    auto query = read_query<JournalQuery>(request.query);
    if (auto* refused = std::get_if<Response>(&query)) co_return std::move(*refused);
    if (auto refused = co_await require_route_permission(state, request)) co_return std::move(*refused);
    const auto& journal = std::get<JournalQuery>(query);
    const std::int64_t limit = journal.limit ? std::clamp<std::int64_t>(*journal.limit, 1, 200) : 50;
    std::vector<scheduler::SchedulerJournalRecord> records;
    try {
        auto task = db::find_scheduler_journal(state.db, journal.before, limit);
        records = co_await std::move(task);
    } catch (const std::exception&) {
        co_return Response::bare(500);
    }
    std::string out;
    out.reserve(64 + records.size() * 192);
    scheduler::journal_entries_to_json(db::build_journal_entries(records), out);
    co_return Response::json(std::move(out));
}

boost::asio::awaitable<Response> get_scheduler_status(server::AppState& state, Request& request) {
    if (auto refused = co_await require_route_permission(state, request)) co_return std::move(*refused);
    auto task = scheduler::status_report(*state.scheduler);
    const auto report = co_await std::move(task);
    co_return Response::json(scheduler::status_report_to_json(report));
}

boost::asio::awaitable<Response> control_scheduler(server::AppState& state, Request& request) {
    auto body = read_json_body(request, read_scheduler_action);
    if (auto* refused = std::get_if<Response>(&body)) co_return std::move(*refused);
    if (auto refused = co_await require_route_permission(state, request)) co_return std::move(*refused);
    const std::string& action = std::get<SchedulerAction>(body).action;
    scheduler::SchedulerState now;
    records::EventAction event;
    if (action == "start" || action == "resume") {
        auto task = scheduler::start(state.scheduler);
        now = co_await std::move(task);
        event = records::EventAction::RuleStart;
    } else if (action == "pause") {
        auto task = scheduler::pause(*state.scheduler);
        now = co_await std::move(task);
        event = records::EventAction::RuleStop;
    } else if (action == "stop") {
        auto task = scheduler::stop(*state.scheduler);
        now = co_await std::move(task);
        event = records::EventAction::RuleStop;
    } else {
        co_return Response::bare(400);
    }
    auto entry = audit_entry(request.auth->id, request.auth->username, event, records::EntityType::Auth, "scheduler",
                             std::string("Планировщик"));
    entry.details = json::Value(json::Object{{"action", json::Value(action)},
                                             {"status", json::Value(std::string(scheduler::state_text(now)))}});
    entry.timestamp = DateTime::now();
    auto store = store_event_log(state.db, std::move(entry));
    co_await std::move(store);  // a failed write does not change the answer
    co_return Response::json(status_json(now));
}

boost::asio::awaitable<Response> run_rule_now(server::AppState& state, Request& request) {
    auto id_param = path_uuid(request, "id");
    if (auto* refused = std::get_if<Response>(&id_param)) co_return std::move(*refused);
    if (auto refused = co_await require_route_permission(state, request)) co_return std::move(*refused);
    const Uuid id = std::get<Uuid>(id_param);
    auto task = scheduler::run_now(state.scheduler, id);
    const auto run = co_await std::move(task);
    char text[36];
    id.write_to(text);
    auto entry = audit_entry(request.auth->id, request.auth->username, records::EventAction::RuleStart,
                             records::EntityType::Schedule, std::string(text, 36),
                             run.rule ? std::optional<std::string>(run.rule->name) : std::nullopt);
    entry.details = json::Value(json::Object{{"trigger", json::Value(std::string("manual"))}});
    entry.timestamp = DateTime::now();
    auto store = store_event_log(state.db, std::move(entry));
    co_await std::move(store);
    switch (run.outcome) {
        case scheduler::RunNowOutcome::started: co_return Response::json(R"({"status":"started"})");
        case scheduler::RunNowOutcome::not_found: co_return Response::bare(404);
        case scheduler::RunNowOutcome::disabled: co_return Response::bare(409);
        case scheduler::RunNowOutcome::failed: break;
    }
    co_return Response::bare(500);
}

}  // namespace zav::api
