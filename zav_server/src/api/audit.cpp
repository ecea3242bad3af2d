/*
 * Builds audit entries and ties their storing to the change they describe. change_with_audit hands
 * the change and its entry maker to a detached task, change_then_entry, and waits on a one-place
 * channel against a timer. The task runs the change, stores the entry if the change succeeded, and
 * only then sends the outcome, so a caller that leaves at the deadline stops neither step.
 * one_record, entry_of_change and entry_when_changed make the two callables it takes.
 */
#include "api/audit.hpp"

#include "async/channel.hpp"
#include "db/event_log_queue.hpp"
#include "log/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>

namespace zav::api {

records::EventLog audit_entry(std::string user_id, std::string username, records::EventAction action,
                              records::EntityType entity_type, std::string entity_id,
                              std::optional<std::string> entity_name) {
    records::EventLog entry;
    entry.id = Uuid::new_v4();
    entry.user_id = std::move(user_id);
    entry.username = std::move(username);
    entry.action = action;
    entry.entity_type = entity_type;
    entry.entity_id = std::move(entity_id);
    entry.entity_name = std::move(entity_name);
    return entry;
}

// An empty text stays an empty string; only an absent one becomes null.
json::Value text_or_null(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

boost::asio::awaitable<std::optional<std::string>> store_event_log(const db::Database& db, records::EventLog entry) {
    auto task = db::write_event_log(db, std::move(entry));
    co_return co_await std::move(task);
}

records::EventLog change_entry(const Actor& actor, records::EventAction action, records::EntityType entity_type,
                               std::string entity_id, std::optional<std::string> entity_name,
                               std::optional<json::Value> details) {
    auto entry =
        audit_entry(actor.user_id, actor.username, action, entity_type, std::move(entity_id), std::move(entity_name));
    entry.details = std::move(details);
    entry.timestamp = DateTime::now();
    return entry;
}

namespace {

spdlog::logger& log() {
    static auto& logger = zav::log::target("zav_server::api");
    return logger;
}

// What a change and its entry came to: the records changed, or the change's failure.
struct ChangeOutcome {
    std::int64_t changed = 0;
    // Null means the change succeeded, and only then does `changed` count.
    std::exception_ptr failure;
};

// Everything is taken by value because the task may outlive the caller, whose own `db` is only a
// reference.
boost::asio::awaitable<void> change_then_entry(db::Database db, StoredChange change, EntryOfChange entry_of,
                                               async::Sender<ChangeOutcome> done) {
    ChangeOutcome outcome;
    // Held here: the change's calls keep references to it, and to what `change` holds.
    const db::Database completing = db.completing();
    // The task is detached, so an exception leaving it would reach nobody; it is carried to the
    // caller in the outcome instead.
    try {
        auto task = change(completing);
        outcome.changed = co_await std::move(task);
    } catch (...) {
        outcome.failure = std::current_exception();
    }
    if (!outcome.failure) {
        if (auto entry = entry_of(outcome.changed)) {
            auto store = store_event_log(db, std::move(*entry));
            // The change is already stored here, so a failed entry is logged and the caller still
            // gets its count.
            if (auto failure = co_await std::move(store)) log().warn("Не удалось записать запись аудита: {}", *failure);
        }
    }
    done.try_send(outcome);
}

}  // namespace

boost::asio::awaitable<std::int64_t> change_with_audit(const db::Database& db, StoredChange change,
                                                       EntryOfChange entry_of) {
    using namespace boost::asio::experimental::awaitable_operators;
    // Taken once, so that each round of the loop measures the deadline from the same start.
    const auto asked = std::chrono::steady_clock::now();
    auto [done, outcome] = async::make_channel<ChangeOutcome>(1);
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(executor, change_then_entry(db, std::move(change), std::move(entry_of), std::move(done)),
                          boost::asio::detached);
    boost::asio::steady_timer timer(executor);
    // A timer that fires only sends the loop round to ask for the deadline again. With a deadline
    // first given as 10 s after `asked`, a wake at 10 s throws if it is still 10 s, but waits on
    // if deadline_after now gives 14 s.
    for (;;) {
        // Waited for while the database goes on answering others, as a single call is.
        const auto deadline = db.deadline_after(asked);
        if (std::chrono::steady_clock::now() >= deadline) throw db::deadline_error();
        timer.expires_at(deadline);
        boost::system::error_code ignored;
        // Whichever side ends first cancels the other: index 0 is the outcome, index 1 the timer.
        // The timer's error goes into `ignored` and is not thrown.
        auto either =
            outcome.recv() || timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
        auto first = co_await std::move(either);
        if (first.index() == 1) continue;
        auto got = std::get<0>(std::move(first));
        if (!got) throw db::deadline_error();  // the task ended without a word: never, short of a shutdown
        if (got->failure) std::rethrow_exception(got->failure);
        co_return got->changed;
    }
}

StoredChange one_record(std::function<boost::asio::awaitable<void>(const db::Database&)> write) {
    // The coroutine reads `write` from the closure, not from its own frame, so the StoredChange
    // must live until the await ends; change_then_entry keeps it as a parameter for that.
    return [write = std::move(write)](const db::Database& target) -> boost::asio::awaitable<std::int64_t> {
        auto task = write(target);
        co_await std::move(task);
        co_return 1;
    };
}

EntryOfChange entry_of_change(Actor actor, records::EventAction action, records::EntityType entity_type,
                              std::string entity_id, std::optional<std::string> entity_name,
                              std::optional<json::Value> details) {
    // The captures are copies, since this runs in the task after the handler may have ended. The
    // count is ignored: a change of 0 records gets its entry too.
    return [=](std::int64_t) -> std::optional<records::EventLog> {
        return change_entry(actor, action, entity_type, entity_id, entity_name, details);
    };
}

EntryOfChange entry_when_changed(records::EventLog entry) {
    return [entry = std::move(entry)](std::int64_t changed) -> std::optional<records::EventLog> {
        // With nullopt change_then_entry stores nothing.
        if (changed == 0) return std::nullopt;
        return entry;
    };
}

// Both views are kept without copying their text, which must outlive this coroutine.
boost::asio::awaitable<void> spawn_event_log(db::Database db, records::EventLog entry, std::string_view log_target,
                                             std::string_view failure_prefix) {
    auto task = db::journal_event_log(db, std::move(entry), log_target, failure_prefix);
    co_await std::move(task);
}

}  // namespace zav::api
