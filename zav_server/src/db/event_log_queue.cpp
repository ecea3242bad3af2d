#include "db/event_log_queue.hpp"

#include "async/channel.hpp"
#include "async/notify.hpp"
#include "db/driver.hpp"
#include "db/records.hpp"
#include "json/writer.hpp"
#include "log/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zav::db {

// The outcome of a write that its caller waits for.
struct EventLogOutcome {
    async::Notify done;
    std::optional<std::string> failure;  // set before `done` is notified
};

struct EventLogItem {
    zav::records::EventLog entry;
    std::shared_ptr<EventLogOutcome> outcome;  // null: nobody waits, a failure is logged
    std::string log_target;
    std::string failure_prefix;
};

struct EventLogQueue {
    EventLogQueue() {
        auto [sender, receiver] = async::make_channel<EventLogItem>(event_log_limits::queue_capacity);
        tx = std::move(sender);
        rx = std::move(receiver);
    }

    // Entries of one kind counted in the flush's period.
    struct Counted {
        zav::records::EventLog first;
        std::int64_t count = 0;
        std::string log_target;
        std::string failure_prefix;
    };
    struct Account {
        std::chrono::steady_clock::time_point window_start;
        unsigned alone = 0;  // entries queued by themselves in this window
        std::unordered_map<std::string, Counted> counted;
    };

    async::Sender<EventLogItem> tx;
    async::Receiver<EventLogItem> rx;  // taken from under `mutex`, by any writer

    std::mutex mutex;
    std::size_t writing = 0;  // writers running
    std::unordered_map<std::string, Account> accounts;
    std::size_t counted_kinds = 0;  // over all accounts
    std::int64_t uncounted = 0;     // entries past the bounds of the ledger since the last flush
    bool flushing = false;          // the flusher runs
};

namespace {

auto& log = zav::log::target("zav_server::db");

std::shared_ptr<EventLogQueue> queue_of(const Database& db) {
    const auto& state = *db.state();
    std::call_once(state.event_log_queue_made, [&state] { state.event_log_queue = std::make_shared<EventLogQueue>(); });
    return state.event_log_queue;
}

// Writes the queued entries until there are none; one of at most event_log_limits::writers.
boost::asio::awaitable<void> drain(Database db, std::shared_ptr<EventLogQueue> q) {
    for (;;) {
        std::optional<EventLogItem> item;
        {
            std::lock_guard lock(q->mutex);
            item = q->rx.try_recv();
            if (!item) {
                --q->writing;
                break;
            }
        }
        std::optional<std::string> failure;
        try {
            auto task = insert_event_log(db, item->entry);
            co_await std::move(task);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (item->outcome) {
            item->outcome->failure = std::move(failure);
            item->outcome->done.notify();
        } else if (failure) {
            zav::log::target(item->log_target).warn("{}{}", item->failure_prefix, *failure);
        }
    }
}

// Whether a writer is to be started after a value was queued (fewer than the most run); called
// with q->mutex held. The caller starts it once the mutex is let go: a coroutine spawned from an
// I/O thread may begin at once, on the spawner's thread.
bool claim_writer(EventLogQueue& q) {
    if (q.writing >= event_log_limits::writers) return false;
    ++q.writing;
    return true;
}

void start_writer(const Database& db, const std::shared_ptr<EventLogQueue>& q,
                  const boost::asio::any_io_executor& executor) {
    boost::asio::co_spawn(executor, drain(db, q), boost::asio::detached);
}

// The kind of an entry: everything but its id and its time.
std::string kind_of(const zav::records::EventLog& entry) {
    auto alike = entry;
    alike.id = Uuid();
    alike.timestamp = DateTime();
    std::string out;
    json::Writer w(out);
    zav::records::write_event_log(w, alike);
    return out;
}

// The one entry of a kind's count: the first counted, with the count and the time of the first.
zav::records::EventLog counted_entry(zav::records::EventLog entry, std::int64_t count, const DateTime& now) {
    if (count == 1) return entry;
    const auto since = entry.timestamp.to_rfc3339();
    json::Object details;
    if (entry.details && entry.details->is_object()) {
        details = std::move(entry.details->as_object());
    } else if (entry.details) {
        details.emplace_back("details", std::move(*entry.details));
    }
    details.emplace_back("refusals", json::Value(count));
    details.emplace_back("since", json::Value(since));
    entry.details = json::Value(std::move(details));
    entry.id = Uuid::new_v4();
    entry.timestamp = now;
    return entry;
}

// The open windows' accounts whose window has ended and that hold no count; called with the mutex held.
void forget_ended(EventLogQueue& q, std::chrono::steady_clock::time_point now) {
    std::erase_if(q.accounts, [now](const auto& pair) {
        return pair.second.counted.empty() && now - pair.second.window_start >= event_log_limits::window;
    });
}

// Every flush's period: the counts taken so far are journaled, waiting for room in the queue (one
// flusher runs at a time). Ends after a flush past which nothing more was counted.
boost::asio::awaitable<void> flush_every_window(Database db, std::shared_ptr<EventLogQueue> q) {
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor);
    for (;;) {
        timer.expires_after(event_log_limits::window);
        co_await timer.async_wait(boost::asio::use_awaitable);
        std::vector<EventLogQueue::Counted> taken;
        std::int64_t uncounted = 0;
        {
            std::lock_guard lock(q->mutex);
            for (auto& [name, account] : q->accounts) {
                for (auto& [kind, counted] : account.counted) taken.push_back(std::move(counted));
                account.counted.clear();
            }
            q->counted_kinds = 0;
            uncounted = std::exchange(q->uncounted, 0);
            forget_ended(*q, std::chrono::steady_clock::now());
        }
        if (uncounted > 0) {
            log.warn("Журнал событий: {} записей не учтено: учёт повторов за {} с переполнен", uncounted,
                     event_log_limits::window.count());
        }
        const auto now = DateTime::now();
        for (auto& counted : taken) {
            EventLogItem item{counted_entry(std::move(counted.first), counted.count, now), nullptr,
                              std::move(counted.log_target), std::move(counted.failure_prefix)};
            auto send = q->tx.send(std::move(item));
            co_await std::move(send);
            if (std::lock_guard lock(q->mutex); !claim_writer(*q)) continue;
            start_writer(db, q, executor);
        }
        std::lock_guard lock(q->mutex);
        if (q->counted_kinds == 0 && q->uncounted == 0) {
            q->flushing = false;
            break;
        }
    }
}

// flush_every_window; should its wait fail (a cancelled timer), the next count starts another.
boost::asio::awaitable<void> flush_counts(Database db, std::shared_ptr<EventLogQueue> q) {
    try {
        auto flush = flush_every_window(std::move(db), q);
        co_await std::move(flush);
    } catch (const std::exception& e) {
        log.warn("Журнал событий: учёт повторов прерван: {}", e.what());
        std::lock_guard lock(q->mutex);
        q->flushing = false;
    }
}

// What a note asks its caller to start once the mutex is let go.
struct Started {
    bool writer = false;
    bool flusher = false;
};

// Queues `entry` by itself, or counts it, as journal_event_log says; called with q.mutex held.
Started note(EventLogQueue& q, zav::records::EventLog entry, std::string_view log_target,
             std::string_view failure_prefix) {
    Started started;
    const auto now = std::chrono::steady_clock::now();
    std::string account_name = entry.user_id;
    account_name += '\x1f';
    account_name += entry.username;
    auto at = q.accounts.find(account_name);
    if (at == q.accounts.end()) {
        if (q.accounts.size() >= event_log_limits::accounts) forget_ended(q, now);
        if (q.accounts.size() < event_log_limits::accounts) {
            at = q.accounts.emplace(std::move(account_name), EventLogQueue::Account{now, 0, {}}).first;
        }
    } else if (now - at->second.window_start >= event_log_limits::window) {
        at->second.window_start = now;
        at->second.alone = 0;
    }
    if (at != q.accounts.end() && at->second.alone < event_log_limits::alone) {
        ++at->second.alone;
        EventLogItem item{std::move(entry), nullptr, std::string(log_target), std::string(failure_prefix)};
        if (q.tx.try_send(item) == async::Sender<EventLogItem>::TrySend::sent) {
            started.writer = claim_writer(q);
            return started;
        }
        entry = std::move(item.entry);  // the queue is full: counted like the rest
    }
    if (at == q.accounts.end()) {
        ++q.uncounted;
    } else {
        auto kind = kind_of(entry);
        auto& counted = at->second.counted;
        auto same = counted.find(kind);
        if (same != counted.end()) {
            ++same->second.count;
        } else if (q.counted_kinds < event_log_limits::counted) {
            ++q.counted_kinds;
            counted.emplace(std::move(kind), EventLogQueue::Counted{std::move(entry), 1, std::string(log_target),
                                                                    std::string(failure_prefix)});
        } else {
            ++q.uncounted;
        }
    }
    if (!q.flushing) {
        q.flushing = true;
        started.flusher = true;
    }
    return started;
}

}  // namespace

awaitable<std::optional<std::string>> write_event_log(const Database& db, zav::records::EventLog entry) {
    try {
        const auto executor = co_await boost::asio::this_coro::executor;
        auto q = queue_of(db);
        auto outcome = std::make_shared<EventLogOutcome>();
        auto send = q->tx.send(EventLogItem{std::move(entry), outcome, {}, {}});
        co_await std::move(send);
        bool start = false;
        {
            std::lock_guard lock(q->mutex);
            start = claim_writer(*q);
        }
        if (start) start_writer(db, q, executor);
        auto done = outcome->done.notified();
        co_await std::move(done);
        co_return std::move(outcome->failure);
    } catch (const std::exception& e) {
        co_return std::string(e.what());
    }
}

awaitable<void> journal_event_log(const Database& db, zav::records::EventLog entry, std::string_view log_target,
                                  std::string_view failure_prefix) {
    const auto executor = co_await boost::asio::this_coro::executor;
    auto q = queue_of(db);
    Started started;
    {
        std::lock_guard lock(q->mutex);
        started = note(*q, std::move(entry), log_target, failure_prefix);
    }
    if (started.writer) start_writer(db, q, executor);
    if (started.flusher) boost::asio::co_spawn(executor, flush_counts(db, q), boost::asio::detached);
}

}  // namespace zav::db
