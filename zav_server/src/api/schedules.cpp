#include "api/schedules.hpp"

#include "api/array_answer.hpp"
#include "api/audit.hpp"
#include "db/schedules.hpp"
#include "error/decode_error.hpp"
#include "scheduler/operations.hpp"

namespace zav::api {

namespace {

using records::EntityType;
using records::EventAction;
using scheduler::PollSchedule;

// The end of the changed or deleted rule's runs under way, the audit entry of the change and
// the wake-up of the loop, in that order.
boost::asio::awaitable<void> record_change(const db::Database& db, scheduler::Scheduler& scheduler, const Actor& actor,
                                           EventAction action, const Uuid& id, std::optional<std::string> name) {
    if (action == EventAction::Update) scheduler::end_rule_runs(scheduler, id, "правило изменено");
    if (action == EventAction::Delete) scheduler::end_rule_runs(scheduler, id, "правило удалено");
    auto entry = audit_change(db, actor, action, EntityType::Schedule, id.to_string(), std::move(name));
    co_await std::move(entry);
    scheduler::wake(scheduler);
}

}  // namespace

boost::asio::awaitable<Response> list_schedules(const db::Database& db, AnswerPlaces& places, const Request& request) {
    auto task = json_array_answer(places, request, db::find_schedules_cursor(db),
                                  [](json::Writer& w, const zav::bson::Document& d) {
                                      scheduler::write_poll_schedule(w, scheduler::poll_schedule_from_bson(d));
                                  });
    co_return co_await std::move(task);
}

boost::asio::awaitable<Response> get_schedule(const db::Database& db, PathUuid<"id"> id) {
    auto task = db::find_schedule_by_id(db, *id);
    const auto rule = co_await std::move(task);
    if (!rule) co_return Response::bare(404);
    co_return Response::json(scheduler::poll_schedule_to_json(*rule));
}

boost::asio::awaitable<Response> create_schedule(const db::Database& db, scheduler::Scheduler& scheduler, Actor actor,
                                                 JsonBody<scheduler::read_poll_schedule_in_ranges> rule) {
    auto task = db::insert_schedule(db, *rule);
    co_await std::move(task);
    auto change = record_change(db, scheduler, actor, EventAction::Create, rule->id, rule->name);
    co_await std::move(change);
    co_return Response::json(scheduler::poll_schedule_to_json(*rule), 201);
}

boost::asio::awaitable<Response> update_schedule(const db::Database& db, scheduler::Scheduler& scheduler, Actor actor,
                                                 PathUuid<"id"> id,
                                                 JsonBody<scheduler::read_poll_schedule_in_ranges> rule) {
    auto task = db::replace_schedule(db, *id, *rule);
    const auto matched = co_await std::move(task);
    // Answering 200 for a rule that does not exist would tell the client its change was
    // kept while nothing was stored.
    if (matched == 0) co_return Response::bare(404);
    auto change = record_change(db, scheduler, actor, EventAction::Update, *id, rule->name);
    co_await std::move(change);
    co_return Response::json(scheduler::poll_schedule_to_json(*rule));
}

boost::asio::awaitable<Response> delete_schedule(const db::Database& db, scheduler::Scheduler& scheduler, Actor actor,
                                                 PathUuid<"id"> id) {
    std::optional<std::string> name;  // only for the audit entry; none when no rule has the id
    try {
        auto find = db::find_schedule_by_id(db, *id);
        if (auto found = co_await std::move(find)) name = std::move(found->name);
    } catch (const DecodeError&) {
        // A stored rule that no longer reads is still deleted, so that the list can be
        // mended; its entry then names no rule.
    }
    auto erase = db::delete_schedule_by_id(db, *id);
    co_await std::move(erase);
    auto change = record_change(db, scheduler, actor, EventAction::Delete, *id, std::move(name));
    co_await std::move(change);
    co_return Response::bare(204);
}

}  // namespace zav::api
