/*
 * Fills the router with the API's route table: each entry joins a method and path to an adapted
 * handler, an access rule and a door that states what one call may cost. `build_router` makes one
 * Router over the application state and passes it through the group functions in turn, some of
 * them defined in other units. The small helpers at the top build the options and doors that
 * several routes share. At request time the router finds the entry, checks the token, and the
 * adapter calls the handler; nothing here runs again except the status answer, the month-summary
 * callback and the live channel's lambda.
 */
#include "api/routes.hpp"

#include "api/accounts.hpp"
#include "api/archive_status.hpp"
#include "api/catalogue_routes.hpp"
#include "api/event_logs.hpp"
#include "api/polling/poll_control.hpp"
#include "api/polling/protocol_logs.hpp"
#include "api/reading_overrides.hpp"
#include "api/reading_status.hpp"
#include "api/readings.hpp"
#include "api/route.hpp"
#include "api/traffic.hpp"
#include "api/roles.hpp"
#include "api/scheduler_config.hpp"
#include "api/schedules.hpp"
#include "api/users.hpp"
#include "api/ws/endpoint.hpp"

namespace zav::api {

namespace {

using auth::Permission;

// The status answer reads nothing and cannot fail.
constexpr RouteFailure status_failure{"zav_server::api", "Ошибка ответа о состоянии"};

// The routes' options: a token alone, or a token that grants `p` (`r`: how a refusal reads).
RouteOptions token(Door door) { return RouteOptions{.access = Access::token(), .door = door}; }
// Sets the access rule and the door alone, so the body limit and `oversize_to_handler` keep the
// defaults of RouteOptions. A route that names no `r` refuses with `Refusal::empty`.
RouteOptions need(Permission p, Door door, Refusal r = Refusal::empty) {
    return RouteOptions{.access = Access::need(p, r), .door = door};
}
// A short name for the last argument of `need`; the routes for account and role changes, polls and
// protocol logs pass it.
constexpr auto text = Refusal::text;

// The doors most routes share. A list grows with what it lists; the accounts, roles, rules and
// corrections are found by their ids through an index (api/door.hpp).
constexpr auto list = Door::list();
// The growth is fixed here because an indexed lookup costs the same however many records there
// are. `list` above carries none, so each route that uses it adds its own with `growing`, which
// gives a new door and leaves the shared constant as it was.
constexpr auto by_id = Door::cheap(read_by_id_line).growing(Growth::nothing);
constexpr auto delete_by_id = Door::cheap(delete_by_id_line).growing(Growth::nothing);
// A record's body: the reader's tokens (about its bytes) and its free values (4 a byte), the
// stored form and the answer.
constexpr auto record =
    Door::body(record_parsed_multiple, "one record stored, its audit entry").growing(Growth::nothing);
// The multiple is the room for the parsed form, taken on top of the body itself: a multiple of 2
// on a 16 MiB body means 16 + 32 = 48 MiB. It has to match what the handler's reader really
// builds, or the client budget counts too little.
constexpr auto update = Door::body(update_parsed_multiple, update_by_id_line).growing(Growth::nothing);
constexpr auto nothing = Growth::nothing;

// Login, registration, the status and the caller's own account.
void register_session_routes(Router& router) {
    // No access rule is given, so it stays `Access::open()`: a caller who logs in has no token
    // yet. The hashing door is what bounds this work for callers without one.
    router.post("/api/auth/login", adapt(login, accounts_failure),
                {.door = Door::hashing("the password checked in the hashing's turns by client").growing(nothing)});
    // Open for the same reason as login.
    router.post("/api/auth/register", adapt(register_user, accounts_failure),
                {.door = Door::hashing("the password hashed in the hashing's turns by client").growing(nothing)});
    // Open too, so the state of the server can be asked without an account.
    router.get("/api/status", adapt(get_status, status_failure),
               {.door = Door::cheap("one text written once").growing(nothing)});
    // Any valid token will do, whatever permissions it carries, so an account without a role can
    // still read itself.
    router.get("/api/auth/me", adapt(current_user, accounts_failure), token(by_id));
}

// The accounts, the roles and the permission catalogue.
void register_account_routes(Router& router) {
    // Has its own door instead of `list`, because besides the page of accounts it holds the id and
    // name of every role while the answer is written.
    router.get("/api/users", adapt(list_users, users_read_failure),
               need(Permission::users_read,
                    Door::list("the owner's places of a list answer; every role's id and name held while it is written")
                        .growing(Growth::accounts)));
    router.post("/api/users", adapt(create_user, users_change_failure),
                need(Permission::users_manage,
                     Door::hashing("the password hashed in the hashing's turns by client").growing(nothing), text));
    router.get("/api/users/{id}", adapt(get_user, users_read_failure), need(Permission::users_read, by_id));
    // A door belongs to the method, not to one request, so it is declared for the dearest case, a
    // change that brings a new password, even though other changes hash nothing.
    router.patch("/api/users/{id}", adapt(update_user, users_change_failure),
                 need(Permission::users_manage,
                      Door::hashing(
                          "a new password hashed in the hashing's turns by client; the account found by its id")
                          .growing(nothing),
                      text));
    router.del("/api/users/{id}", adapt(delete_user, users_change_failure),
               need(Permission::users_manage, delete_by_id, text));
    // Needs `users_manage` and not `roles_manage`, since it changes an account and leaves the role
    // alone. The extra segment keeps it apart from `/api/users/{id}`, as a parameter takes exactly
    // one segment.
    router.put(
        "/api/users/{id}/role", adapt(assign_user_role, users_change_failure),
        need(Permission::users_manage,
             Door::body(record_parsed_multiple, "one account's role set, the account found by its id").growing(nothing),
             text));
    router.get("/api/roles", adapt(list_roles, list_roles_failure),
               need(Permission::roles_read, list.growing(Growth::roles)));
    router.post("/api/roles", adapt(create_role, roles_change_failure), need(Permission::roles_manage, record, text));
    router.get("/api/roles/{id}", adapt(get_role, get_role_failure), need(Permission::roles_read, by_id));
    router.patch("/api/roles/{id}", adapt(update_role, roles_change_failure),
                 need(Permission::roles_manage, update, text));
    // Not `delete_by_id`: one role may be held by many accounts and the database clears it from
    // each, so the work grows with the accounts.
    router.del("/api/roles/{id}", adapt(delete_role, roles_change_failure),
               need(Permission::roles_manage,
                    Door::cheap("one record deleted by its id, its audit entry; the role cleared from its accounts by "
                                "the database, through their role's index")
                        .growing(Growth::accounts),
                    text));
    // A token alone is enough, without `roles_read`, for the text is the same for every caller.
    router.get("/api/permissions", adapt(get_permissions, accounts_failure),
               token(Door::cheap("the permission catalogue, a fixed text").growing(nothing)));
}

// The scheduler's settings, status, journal and control, and the polling rules.
void register_scheduler_routes(Router& router) {
    router.get("/api/scheduler/config", adapt(get_scheduler_config, scheduler_failure),
               need(Permission::server_config_read, Door::cheap("one settings record").growing(nothing)));
    // Reading and changing the settings are separate permissions, so `server_config_read` alone
    // does not let a caller store them.
    router.put("/api/scheduler/config", adapt(update_scheduler_config, scheduler_failure),
               need(Permission::server_config_update,
                    Door::body(record_parsed_multiple, "one settings record stored; settings are not audited")
                        .growing(nothing)));
    router.get("/api/scheduler/status", adapt(get_scheduler_status, scheduler_failure),
               need(Permission::schedules_read,
                    Door::cheap("the enabled rules counted in the database").growing(Growth::rules)));
    // The bound comes to 200 x 2 KiB = 400 KiB of entries. The 200 is enforced by the clamp in
    // `get_scheduler_journal`; change both together.
    router.get(
        "/api/scheduler/journal", adapt(get_scheduler_journal, scheduler_failure),
        need(Permission::schedules_read,
             Door::cheap("at most 200 journal entries of 2 KiB, the newest by their time's index").growing(nothing)));
    router.post("/api/scheduler/control", adapt(control_scheduler, scheduler_failure),
                need(Permission::scheduler_control,
                     Door::cheap("the one scheduler loop started, paused or stopped").growing(nothing)));
    // Only a page of ids is held at a time, so the memory stays level while the duration grows
    // with the devices: a rule over 3,000 of them goes through three pages, 1,024 + 1,024 + 952.
    router.post(
        "/api/scheduler/run/{id}", adapt(run_rule_now, scheduler_failure),
        need(Permission::schedules_run,
             Door::run(
                 "one run of a rule at a time, holding a page of 1,024 device ids; its polls in the rules' places")
                 .growing(Growth::devices)));
    router.get("/api/schedules", adapt(list_schedules, schedules_failure),
               need(Permission::schedules_read, list.growing(Growth::rules)));
    router.post("/api/schedules", adapt(create_schedule, schedules_failure),
                need(Permission::schedules_create, record));
    router.get("/api/schedules/{id}", adapt(get_schedule, schedules_failure), need(Permission::schedules_read, by_id));
    router.put("/api/schedules/{id}", adapt(update_schedule, schedules_failure),
               need(Permission::schedules_update,
                    Door::body(record_parsed_multiple, "the rule stored by its id; its run ended").growing(nothing)));
    router.del("/api/schedules/{id}", adapt(delete_schedule, schedules_failure),
               need(Permission::schedules_delete,
                    Door::cheap("one rule deleted by its id; its run and polls ended").growing(nothing)));
}

// The readings and what is derived from them: overrides, archive statuses, the reading-status
// summary (made from the process's bounds) and the traffic figures.
void register_reading_routes(Router& router, server::AppState& state) {
    router.get("/api/readings", adapt(list_readings, readings_failure),
               need(Permission::readings_read, list.growing(Growth::readings)));
    // Grows with the readings although it returns at most 100, because the sort goes over all of
    // them before the newest are taken.
    router.get("/api/readings/recent", adapt(recent_readings, readings_failure),
               need(Permission::readings_read,
                    Door::list("at most 100, the newest: the database sorts every reading (no index on time alone)")
                        .growing(Growth::readings)));
    router.get("/api/readings/overrides", adapt(list_reading_overrides, list_overrides_failure),
               need(Permission::readings_read, list.growing(Growth::corrections)));
    // Storing or deleting a correction takes `readings_export`, while listing them above takes
    // `readings_read`. The path is `override` for the changes and `overrides` for the list, so the
    // two are different routes.
    router.put("/api/readings/override", adapt(upsert_reading_override, upsert_override_failure),
               need(Permission::readings_export, record));
    router.del("/api/readings/override/{id}", adapt(delete_reading_override, delete_override_failure),
               need(Permission::readings_export, delete_by_id));
    router.get("/api/archive-status", adapt(get_archive_status, archive_status_failure),
               need(Permission::archives_read,
                    Door::cheap("one device's statuses of one year or month").growing(nothing)));
    // A rebuild replaces stored statuses, so it asks for the permission of the deletion below and
    // not for `archives_read`.
    router.post("/api/archive-status/rebuild", adapt(rebuild_archive_status_api, rebuild_failure),
                need(Permission::archives_delete,
                     Door::database("one an account and two in sum under way, the next waiting its turn 10 s "
                                    "(RebuildPlaces); an aggregation over the readings a page of 64 devices at a "
                                    "time; that page's stored statuses' keys held while it is written")
                         .growing(Growth::readings)));
    router.del("/api/archive", adapt(delete_archive, delete_archive_failure),
               need(Permission::archives_delete,
                    Door::database("one deletion of a device's readings by a period").growing(Growth::readings)));
    // One text of a month's summary for its callers of a few seconds (api/month_summaries.hpp).
    auto summaries = MonthSummaries::make(state.bounds.settings.month_summaries,
                                          [&db = state.db](std::int32_t year, std::uint32_t month) {
                                              // Runs long after this function has returned,
                                              // whenever a summary has to be built. It holds a
                                              // reference into `state`, not a copy, which is why
                                              // `state` must outlive the router that keeps this
                                              // handler.
                                              return reading_status_text(db, year, month);
                                          });
    // The summaries move into the adapted handler and live as long as the route; the local must
    // not be used after this. The literal last segment wins over a pattern such as
    // `/api/devices/{id}`, so `reading-status` is not taken for a device id, whichever was
    // registered first.
    router.get("/api/devices/reading-status", adapt(std::move(summaries), get_reading_status, reading_status_failure),
               need(Permission::readings_read,
                    Door::list("one shared summary a month, built once for its callers: an entry a device, read whole")
                        .growing(Growth::devices)));
    // Made from the exchange logs and not from readings, hence `schedules_read`, the same
    // permission as the protocol logs.
    router.get("/api/devices/traffic-stats", adapt(get_traffic_stats, traffic_failure),
               need(Permission::schedules_read,
                    Door::cheap(
                        "at most 100 rows and their devices' names, grouped from the period's logs at the database")
                        .growing(Growth::exchange_logs)));
}

// The operators' polls and their protocol logs, the event log, and the live channel.
void register_poll_and_live_routes(Router& router) {
    // Start and stop are two methods of one path: they share its body limit, but each has its own
    // door. Both need `schedules_run`, so whoever may start a poll may also stop one.
    router.post("/api/devices/{id}/poll", adapt(start_device_poll, poll_control_failure),
                need(Permission::schedules_run,
                     Door::poll("the account's interactive polls").growing(Growth::walk_records), text));
    router.del("/api/devices/{id}/poll", adapt(stop_device_poll, poll_control_failure),
               need(Permission::schedules_run, Door::cheap("one session's stop").growing(nothing), text));
    router.get("/api/devices/{id}/protocol-logs", adapt(list_protocol_logs, protocol_logs_failure),
               need(Permission::schedules_read, list.growing(Growth::exchange_logs), text));
    router.get("/api/event-logs", adapt(list_event_logs, event_logs_failure),
               need(Permission::journal_read, list.growing(Growth::journal_entries)));
    // The token comes in the query string and is checked after the handshake; the handshake has
    // no body to read.
    // Its connections' subscriptions are counted together in the process's ledger.
    router.get("/ws",
               {[](server::AppState& state, Request& request) {
                    // A plain handler, not passed through `adapt`, so the `false` after it has to
                    // say that no body is read; otherwise it would be taken to read one. The
                    // lambda is no coroutine itself: it returns the awaitable of `ws_upgrade`
                    // directly.
                    return ws_upgrade(state, request, state.bounds.subscriptions);
                },
                false},
               {.door = Door::live("the live connections' bounds per owner and in sum").growing(nothing)});
}

}  // namespace

// The static text is initialised under the language's own guard, so first requests arriving
// together still build it once, and later ones only read it.
boost::asio::awaitable<Response> get_status() {
    // The same for every request: written once.
    static const std::string body = to_json(ServerStatus{});
    co_return Response::json(body);
}

// The order of the calls decides the order in which `routes()` lists the table, not which route
// wins a match.
std::shared_ptr<Router> build_router(server::AppState& state) {
    auto router = std::make_shared<Router>(state);
    // In the order of the route table; groups of endpoints are mounted here as they come.
    register_session_routes(*router);
    register_catalogue_routes(*router);  // rows 5 to 17
    register_settings_routes(*router);   // rows 33 to 38
    register_account_routes(*router);
    register_scheduler_routes(*router);
    // Takes `state` as well, because the month summaries are set up during registration from its
    // bounds; the other groups called here need it only per request.
    register_reading_routes(*router, state);
    register_poll_and_live_routes(*router);
    return router;
}

}  // namespace zav::api
