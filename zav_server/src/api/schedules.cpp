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

// The change of a stored rule (`write`, counting the rules it matched) and then, when it matched
// one, the end of the rule's runs under way and its audit entry, as one piece of work that the
// request's deadline does not end (change_with_audit); then the wake-up of the loop, unless a
// replacement matched nothing. How many rules matched.
boost::asio::awaitable<std::int64_t> change_rule(const db::Database& db, scheduler::Scheduler& scheduler,
                                                 const Actor& actor, EventAction action, const Uuid& id,
                                                 std::optional<std::string> name, StoredChange write) {
    auto ended = [&scheduler, action, id,
                  write = std::move(write)](const db::Database& target) -> boost::asio::awaitable<std::int64_t> {
        auto task = write(target);
        const auto matched = co_await std::move(task);
        if (matched > 0 && action == EventAction::Update) scheduler::end_rule_runs(scheduler, id, "правило изменено");
        if (action == EventAction::Delete) scheduler::end_rule_runs(scheduler, id, "правило удалено");
        co_return matched;
    };
    auto audit = entry_of_change(actor, action, EntityType::Schedule, id.to_string(), std::move(name));
    // A replacement that matched no rule changed nothing: no entry.
    auto entry = [audit = std::move(audit), action](std::int64_t matched) -> std::optional<records::EventLog> {
        if (matched == 0 && action == EventAction::Update) return std::nullopt;
        return audit(matched);
    };
    auto task = change_with_audit(db, std::move(ended), std::move(entry));
    const auto matched = co_await std::move(task);
    if (matched > 0 || action != EventAction::Update) scheduler::wake(scheduler);
    co_return matched;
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
    auto change = change_rule(db, scheduler, actor, EventAction::Create, rule->id, rule->name,
                              one_record([stored = *rule](const db::Database& target) {
                                  return db::insert_schedule(target, stored);
                              }));
    co_await std::move(change);
    co_return Response::json(scheduler::poll_schedule_to_json(*rule), 201);
}

boost::asio::awaitable<Response> update_schedule(const db::Database& db, scheduler::Scheduler& scheduler, Actor actor,
                                                 PathUuid<"id"> id,
                                                 JsonBody<scheduler::read_poll_schedule_in_ranges> rule) {
    auto change = change_rule(db, scheduler, actor, EventAction::Update, *id, rule->name,
                              [id = *id, stored = *rule](const db::Database& target) {
                                  return db::replace_schedule(target, id, stored);
                              });
    const auto matched = co_await std::move(change);
    // Answering 200 for a rule that does not exist would tell the client its change was
    // kept while nothing was stored.
    if (matched == 0) co_return Response::bare(404);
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
    auto change = change_rule(db, scheduler, actor, EventAction::Delete, *id, std::move(name),
                              [id = *id](const db::Database& target) { return db::delete_schedule_by_id(target, id); });
    co_await std::move(change);
    co_return Response::bare(204);
}

}  // namespace zav::api
