#pragma once
// The scheduler's endpoints: its settings, its status, its stored journal, the control of
// its loop, and a run of one rule by hand.

#include "api/bodies.hpp"
#include "api/handler.hpp"
#include "db/database.hpp"
#include "records/rule_ranges.hpp"
#include "records/scheduler_config.hpp"

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace zav::scheduler {
class Scheduler;
}

namespace zav::api {

// A failure of the database or of the scheduler's loading: a bare 500.
inline constexpr RouteFailure scheduler_failure{"zav_server::api::scheduler", "Ошибка обработки планировщика"};

// GET /api/scheduler/config: the stored settings, or fresh defaults when none are stored.
boost::asio::awaitable<Response> get_scheduler_config(const db::Database& db);
// PUT /api/scheduler/config: stores the body whole as the settings (the first save inserts
// them) and answers it as received. The loop takes them from its next pass on.
boost::asio::awaitable<Response> update_scheduler_config(const db::Database& db,
                                                         JsonBody<scheduler::read_scheduler_config_in_ranges> config);
// GET /api/scheduler/journal?limit=&before=: stored journal lines newest first, `limit`
// clamped to 1..200 (50 when absent), only those strictly earlier than `before`.
boost::asio::awaitable<Response> get_scheduler_journal(const db::Database& db, Query<JournalQuery> query);
// GET /api/scheduler/status: {"state", "active_rules", "running_polls", "journal"}.
boost::asio::awaitable<Response> get_scheduler_status(scheduler::Scheduler& scheduler);
// POST /api/scheduler/control {"action": "start" | "resume" | "pause" | "stop"}: the new
// state as {"status": ...}; any other action text is a bare 400.
boost::asio::awaitable<Response> control_scheduler(const db::Database& db,
                                                   std::shared_ptr<scheduler::Scheduler> scheduler,
                                                   const auth::AuthUser& caller, JsonBody<read_scheduler_action> body);
// POST /api/scheduler/run/{id}: {"status": "started"} at once while the run goes on in its
// own task; a bare 404 for an unknown rule, 409 for a disabled one, 500 when the rule or the
// settings cannot be loaded.
boost::asio::awaitable<Response> run_rule_now(const db::Database& db, std::shared_ptr<scheduler::Scheduler> scheduler,
                                              const auth::AuthUser& caller, PathUuid<"id"> id);

}  // namespace zav::api
