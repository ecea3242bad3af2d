/*
 * Answers the requests about the scheduler: its settings, journal and status, its control, and the
 * run of one rule by hand. Reads and the settings update go to the database or the scheduler and
 * turn the result into JSON. Control and the manual run act on the scheduler first, then store an
 * event-log entry naming the caller, and answer after that.
 */
#include "api/scheduler_config.hpp"

#include "api/audit.hpp"
#include "db/schedules.hpp"
#include "scheduler/operations.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace zav::api {

namespace {

// The doubled braces are fmt's escape for literal ones, so a state text X gives {"status":"X"}.
// The text goes in without JSON escaping, so `state_text` must return nothing with a quote or
// backslash.
std::string status_json(scheduler::SchedulerState state) {
    return fmt::format(R"({{"status":"{}"}})", scheduler::state_text(state));
}

}  // namespace

boost::asio::awaitable<Response> get_scheduler_config(const db::Database& db) {
    auto task = db::load_scheduler_config(db);
    const auto config = co_await std::move(task);
    co_return Response::json(scheduler::scheduler_config_to_json(config));
}

boost::asio::awaitable<Response> update_scheduler_config(const db::Database& db,
                                                         JsonBody<scheduler::read_scheduler_config_in_ranges> config) {
    // `config` is a by-value parameter kept in the coroutine's frame, so it stays valid while the
    // save is awaited. The answer is written from it, not read back from the database.
    auto task = db::save_scheduler_config(db, *config);
    co_await std::move(task);
    co_return Response::json(scheduler::scheduler_config_to_json(*config));
}

boost::asio::awaitable<Response> get_scheduler_journal(const db::Database& db, Query<JournalQuery> query) {
    // No limit gives 50; a given one is pulled into 1 to 200 and not refused, so 0 becomes 1 and
    // 500 becomes 200.
    const std::int64_t limit = query->limit ? std::clamp<std::int64_t>(*query->limit, 1, 200) : 50;
    auto task = db::find_scheduler_journal(db, query->before, limit);
    const auto records = co_await std::move(task);
    std::string out;
    // A first guess of the size: 50 records reserve 64 + 50 x 192 = 9,664 bytes. Longer entries
    // just make the string grow.
    out.reserve(64 + records.size() * 192);
    scheduler::journal_entries_to_json(db::build_journal_entries(records), out);
    co_return Response::json(std::move(out));
}

boost::asio::awaitable<Response> get_scheduler_status(scheduler::Scheduler& scheduler) {
    auto task = scheduler::status_report(scheduler);
    const auto report = co_await std::move(task);
    co_return Response::json(scheduler::status_report_to_json(report));
}

boost::asio::awaitable<Response> control_scheduler(const db::Database& db,
                                                   std::shared_ptr<scheduler::Scheduler> scheduler,
                                                   const auth::AuthUser& caller, JsonBody<read_scheduler_action> body) {
    const std::string& action = body->action;
    scheduler::SchedulerState now;
    records::EventAction event;
    // `start` and `resume` do the same, and the comparison is exact, with case. Each branch that
    // goes on must set both `now` and `event`, which have no initial value.
    if (action == "start" || action == "resume") {
        auto task = scheduler::start(scheduler);
        now = co_await std::move(task);
        event = records::EventAction::RuleStart;
    } else if (action == "pause") {
        auto task = scheduler::pause(*scheduler);
        now = co_await std::move(task);
        event = records::EventAction::RuleStop;
    } else if (action == "stop") {
        auto task = scheduler::stop(*scheduler);
        now = co_await std::move(task);
        event = records::EventAction::RuleStop;
    } else {
        // Leaves before the audit entry, so an unknown action changes nothing and is not logged.
        co_return Response::bare(400);
    }
    auto entry = audit_entry(caller.id, caller.username, event, records::EntityType::Auth, "scheduler",
                             std::string("Планировщик"));
    // Keeps the caller's own word, since the event alone does not tell `start` from `resume` or
    // `pause` from `stop`.
    entry.details = json::Value(json::Object{{"action", json::Value(action)},
                                             {"status", json::Value(std::string(scheduler::state_text(now)))}});
    entry.timestamp = DateTime::now();
    auto store = store_event_log(db, std::move(entry));
    co_await std::move(store);  // a failed write does not change the answer
    co_return Response::json(status_json(now));
}

boost::asio::awaitable<Response> run_rule_now(const db::Database& db, std::shared_ptr<scheduler::Scheduler> scheduler,
                                              const auth::AuthUser& caller, PathUuid<"id"> id) {
    auto task = scheduler::run_now(std::move(scheduler), *id);
    const auto run = co_await std::move(task);
    // A UUID's text is 32 hex digits and 4 hyphens, 36 characters. There is no room for a
    // terminator, so the length is given when the string is made.
    char text[36];
    id->write_to(text);
    // Made before the outcome is looked at, so a run that did not start leaves an entry too,
    // without a name when `run.rule` is empty.
    auto entry =
        audit_entry(caller.id, caller.username, records::EventAction::RuleStart, records::EntityType::Schedule,
                    std::string(text, 36), run.rule ? std::optional<std::string>(run.rule->name) : std::nullopt);
    entry.details = json::Value(json::Object{{"trigger", json::Value(std::string("manual"))}});
    entry.timestamp = DateTime::now();
    auto store = store_event_log(db, std::move(entry));
    co_await std::move(store);
    switch (run.outcome) {
        case scheduler::RunNowOutcome::started: co_return Response::json(R"({"status":"started"})");
        case scheduler::RunNowOutcome::not_found: co_return Response::bare(404);
        case scheduler::RunNowOutcome::disabled: co_return Response::bare(409);
        // Shares 409 with a disabled rule; the text tells the two apart.
        case scheduler::RunNowOutcome::under_way:
            co_return Response::text(409, std::string(scheduler::run_under_way_text));
        case scheduler::RunNowOutcome::failed: break;
    }
    // The `failed` outcome breaks out of the switch to here.
    auto failed = Response::bare(500);
    failed.cause = "правило или настройки планировщика не прочитаны (подробности в журнале планировщика)";
    co_return failed;
}

}  // namespace zav::api
