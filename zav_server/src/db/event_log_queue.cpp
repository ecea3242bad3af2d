#include "db/event_log_queue.hpp"

#include "async/channel.hpp"
#include "async/notify.hpp"
#include "db/driver.hpp"
#include "db/records.hpp"
#include "error/error.hpp"
#include "json/writer.hpp"
#include "log/log.hpp"
#include "time/windowed_count.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <deque>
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
    explicit EventLogQueue(EventLogSettings settings) : settings(settings) {
        auto [sender, receiver] = async::make_channel<EventLogItem>(settings.queue_capacity);
        tx = std::move(sender);
        rx = std::move(receiver);
        auto [audit_sender, audit_receiver] = async::make_channel<EventLogItem>(settings.queue_capacity);
        audit_tx = std::move(audit_sender);
        audit_rx = std::move(audit_receiver);
    }

    const EventLogSettings settings;

    // Entries of one kind (or one class) counted in the flush's period.
    struct Counted {
        zav::records::EventLog first;
        std::int64_t count = 0;
        std::string log_target;
        std::string failure_prefix;
    };
    using Counts = std::unordered_map<std::string, Counted>;
    struct Account {
        // Its window: the first `alone` entries by themselves.
        WindowedCount window{event_log_limits::window, event_log_limits::alone};
        Counts counted;  // by kind, and past the kinds' bound by class
    };

    // The waited-for entries (write_event_log), taken before any other.
    async::Sender<EventLogItem> audit_tx;
    async::Receiver<EventLogItem> audit_rx;  // taken from under `mutex`, by any writer
    // The journaled entries queued each by itself (journal_event_log).
    async::Sender<EventLogItem> tx;
    async::Receiver<EventLogItem> rx;  // taken from under `mutex`, by any writer

    std::mutex mutex;
    std::size_t writing = 0;  // writers running
    std::unordered_map<std::string, Account> accounts;
    // With the table full, the accounts that ended are looked for again from then on.
    std::chrono::steady_clock::time_point next_forget{};
    std::size_t counted_kinds = 0;    // over all accounts
    std::size_t counted_classes = 0;  // over all accounts
    Counts pooled;                    // by class, of entries past the accounts' bounds
    std::int64_t pooled_entries = 0;  // since the last flush
    // The last flush's entries, written before the queue's; the next flush takes the counts only
    // once these are all written, so that they hold one flush at most.
    std::deque<EventLogItem> due;
    bool due_next = true;   // whose turn is next with the writers: the counts' entries or the queue's
    bool flushing = false;  // the flusher runs
};

namespace {

auto& log = zav::log::target("zav_server::db");

// The queue `db` carries; a handle that carries none is a fault of its maker.
const std::shared_ptr<EventLogQueue>& queue_of(const Database& db) {
    if (!db.event_log()) throw zav::Error("журнал событий: у соединения с базой нет очереди записи");
    return db.event_log();
}

// The next entry to write: a waited-for entry while one is queued; else the last flush's and the
// journaled queue's in turn, either when the other has none; called with the mutex held.
std::optional<EventLogItem> next_item(EventLogQueue& q) {
    if (auto audit = q.audit_rx.try_recv()) return audit;
    const bool due_first = q.due_next;
    q.due_next = !q.due_next;
    if (!due_first) {
        if (auto item = q.rx.try_recv()) return item;
    }
    if (!q.due.empty()) {
        std::optional<EventLogItem> item(std::move(q.due.front()));
        q.due.pop_front();
        return item;
    }
    return due_first ? q.rx.try_recv() : std::nullopt;
}

// Writes the waited-for entries, the last flush's and the journaled ones until there are none; one
// of at most the settings' writers.
boost::asio::awaitable<void> drain(Database db, std::shared_ptr<EventLogQueue> q) {
    for (;;) {
        std::optional<EventLogItem> item;
        {
            std::lock_guard lock(q->mutex);
            item = next_item(*q);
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
    if (q.writing >= q.settings.writers) return false;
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

// The reason of a failed login: a text of the server's own.
const json::Value* reason_of(const zav::records::EventLog& entry) {
    if (entry.action != zav::records::EventAction::LoginFailed || !entry.details || !entry.details->is_object()) {
        return nullptr;
    }
    const auto* reason = entry.details->find("reason");
    return reason != nullptr && reason->is_string() ? reason : nullptr;
}

// The class of an entry: its action and entity type, and a refusal's missing permission or a failed
// login's reason. Texts of the server's own, never a client's, so there are a few hundred at
// most. Never a kind: a kind is a JSON object.
std::string class_of(const zav::records::EventLog& entry) {
    std::string out = "class\x1f";
    out += zav::records::event_action_name(entry.action);
    out += '\x1f';
    out += zav::records::entity_type_name(entry.entity_type);
    out += '\x1f';
    if (entry.action == zav::records::EventAction::AccessDenied) out += entry.entity_id;
    if (const auto* reason = reason_of(entry)) out += reason->as_string();
    return out;
}

// The one entry of a count: the first counted, with the count and the time of the first.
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

// The one entry of a class's count over accounts: the first counted, without what names an
// account (its user, the name a failed login tried, the other details but the class's), with the
// count and the time of the first.
zav::records::EventLog pooled_entry(zav::records::EventLog entry, std::int64_t count, const DateTime& now) {
    if (count == 1) return entry;
    entry.user_id.clear();
    entry.username.clear();
    if (entry.action == zav::records::EventAction::LoginFailed) entry.entity_id.clear();
    if (entry.details && entry.details->is_object()) {
        for (auto& [key, value] : entry.details->as_object()) {
            if (key != "missing_permission" && key != "reason") value = json::Value();
        }
    }
    return counted_entry(std::move(entry), count, now);
}

// The open windows' accounts whose window has ended and that hold no count; called with the mutex held.
void forget_ended(EventLogQueue& q, std::chrono::steady_clock::time_point now) {
    std::erase_if(q.accounts,
                  [now](const auto& pair) { return pair.second.counted.empty() && pair.second.window.ended(now); });
}

// Whether the counts were taken: when the last flush's entries are all written. Moves the counts
// taken to `taken` and `pooled`; called with the mutex held.
bool take_counts(EventLogQueue& q, std::vector<EventLogQueue::Counted>& taken,
                 std::vector<EventLogQueue::Counted>& pooled) {
    if (!q.due.empty()) return false;
    for (auto& [name, account] : q.accounts) {
        for (auto& [kind, counted] : account.counted) taken.push_back(std::move(counted));
        account.counted.clear();
    }
    for (auto& [kind, counted] : q.pooled) pooled.push_back(std::move(counted));
    q.pooled.clear();
    q.counted_kinds = q.counted_classes = 0;
    forget_ended(q, std::chrono::steady_clock::now());
    return true;
}

// The counts taken, each as its entry, to be written before the queue's.
std::vector<EventLogItem> count_entries(std::vector<EventLogQueue::Counted> taken,
                                        std::vector<EventLogQueue::Counted> pooled) {
    const auto now = DateTime::now();
    std::vector<EventLogItem> items;
    items.reserve(taken.size() + pooled.size());
    for (auto* counts : {&taken, &pooled}) {
        for (auto& c : *counts) {
            auto entry = counts == &taken ? counted_entry(std::move(c.first), c.count, now)
                                          : pooled_entry(std::move(c.first), c.count, now);
            items.push_back(
                EventLogItem{std::move(entry), nullptr, std::move(c.log_target), std::move(c.failure_prefix)});
        }
    }
    return items;
}

// One flush: the counts taken so far are journaled, in turn with the queue's entries; none while the last
// flush's entries are still being written (the counts go on counting meanwhile).
void flush_counts_once(const Database& db, const std::shared_ptr<EventLogQueue>& q,
                       const boost::asio::any_io_executor& executor) {
    std::vector<EventLogQueue::Counted> taken, pooled;
    std::int64_t pooled_entries = 0;
    {
        std::lock_guard lock(q->mutex);
        if (!take_counts(*q, taken, pooled)) return;
        pooled_entries = std::exchange(q->pooled_entries, 0);
    }
    if (pooled_entries > 0) {
        log.warn(
            "Журнал событий: {} записей учтено вместе по действию и недостающему праву, без учётной записи: "
            "учёт повторов за {} с переполнен",
            pooled_entries, event_log_limits::window.count());
    }
    auto items = count_entries(std::move(taken), std::move(pooled));
    std::size_t writers = 0;
    {
        std::lock_guard lock(q->mutex);
        for (auto& item : items) q->due.push_back(std::move(item));
        while (!q->due.empty() && claim_writer(*q)) ++writers;
    }
    for (; writers > 0; --writers) start_writer(db, q, executor);
}

// Whether anything is counted that a flush is still to take; called with the mutex held.
bool holds_counts(const EventLogQueue& q) {
    return q.counted_kinds != 0 || q.counted_classes != 0 || !q.pooled.empty();
}

// Every flush's period, a flush (one flusher runs at a time). Ends after a flush past which nothing
// more was counted.
boost::asio::awaitable<void> flush_every_window(Database db, std::shared_ptr<EventLogQueue> q) {
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor);
    for (;;) {
        timer.expires_after(event_log_limits::window);
        co_await timer.async_wait(boost::asio::use_awaitable);
        flush_counts_once(db, q, executor);
        std::lock_guard lock(q->mutex);
        if (!holds_counts(*q)) {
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

// The account of `entry` with its window, or null when the accounts' table is full; called with the
// mutex held.
EventLogQueue::Account* account_of(EventLogQueue& q, const zav::records::EventLog& entry,
                                   std::chrono::steady_clock::time_point now) {
    std::string name = entry.user_id;
    name += '\x1f';
    name += entry.username;
    if (auto at = q.accounts.find(name); at != q.accounts.end()) return &at->second;
    if (q.accounts.size() >= event_log_limits::accounts && now >= q.next_forget) {
        forget_ended(q, now);
        // Still full: a look over the table at most every 100 ms, not one for each entry.
        if (q.accounts.size() >= event_log_limits::accounts) q.next_forget = now + std::chrono::milliseconds(100);
    }
    if (q.accounts.size() >= event_log_limits::accounts) return nullptr;
    return &q.accounts.emplace(std::move(name), EventLogQueue::Account{}).first->second;
}

// Counts `entry` into `counts` under `key`; false, `entry` untouched, when the key is new there and
// `held` (when given) has reached `most`, else counted with it.
bool count_in(EventLogQueue::Counts& counts, std::string key, zav::records::EventLog& entry, std::size_t* held,
              std::size_t most, std::string_view log_target, std::string_view failure_prefix) {
    if (auto same = counts.find(key); same != counts.end()) {
        ++same->second.count;
        return true;
    }
    if (held != nullptr) {
        if (*held >= most) return false;
        ++*held;
    }
    counts.emplace(std::move(key),
                   EventLogQueue::Counted{std::move(entry), 1, std::string(log_target), std::string(failure_prefix)});
    return true;
}

// Counts `entry`: by its account's kind, else by its account's class, else (no place for its
// account, or for more kinds and classes) by its class over accounts; called with the mutex held.
void count(EventLogQueue& q, EventLogQueue::Account* account, zav::records::EventLog entry, std::string_view log_target,
           std::string_view failure_prefix) {
    if (account != nullptr) {
        auto& counted = account->counted;
        if (count_in(counted, kind_of(entry), entry, &q.counted_kinds, event_log_limits::counted, log_target,
                     failure_prefix) ||
            count_in(counted, class_of(entry), entry, &q.counted_classes, event_log_limits::classes, log_target,
                     failure_prefix)) {
            return;
        }
    }
    // The classes are a few hundred at most: the pool needs no bound of its own.
    count_in(q.pooled, class_of(entry), entry, nullptr, 0, log_target, failure_prefix);
    ++q.pooled_entries;
}

// Queues `entry` by itself, or counts it, as journal_event_log says; called with q.mutex held.
Started note(EventLogQueue& q, zav::records::EventLog entry, std::string_view log_target,
             std::string_view failure_prefix) {
    Started started;
    const auto now = std::chrono::steady_clock::now();
    auto* account = account_of(q, entry, now);
    if (account != nullptr && account->window.note(now).alone) {
        EventLogItem item{std::move(entry), nullptr, std::string(log_target), std::string(failure_prefix)};
        if (q.tx.try_send(item) == async::Sender<EventLogItem>::TrySend::sent) {
            started.writer = claim_writer(q);
            return started;
        }
        entry = std::move(item.entry);  // the queue is full: counted like the rest
    }
    count(q, account, std::move(entry), log_target, failure_prefix);
    if (!q.flushing) {
        q.flushing = true;
        started.flusher = true;
    }
    return started;
}

}  // namespace

std::shared_ptr<EventLogQueue> make_event_log_queue(EventLogSettings settings) {
    return std::make_shared<EventLogQueue>(settings);
}

awaitable<std::optional<std::string>> write_event_log(const Database& db, zav::records::EventLog entry) {
    try {
        const auto executor = co_await boost::asio::this_coro::executor;
        auto q = queue_of(db);
        auto outcome = std::make_shared<EventLogOutcome>();
        auto send = q->audit_tx.send(EventLogItem{std::move(entry), outcome, {}, {}});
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
    if (!db.event_log()) {
        zav::log::target(log_target).warn("{}журнал событий: у соединения с базой нет очереди записи", failure_prefix);
        co_return;
    }
    auto q = db.event_log();
    Started started;
    {
        std::lock_guard lock(q->mutex);
        started = note(*q, std::move(entry), log_target, failure_prefix);
    }
    if (started.writer) start_writer(db, q, executor);
    if (started.flusher) boost::asio::co_spawn(executor, flush_counts(db, q), boost::asio::detached);
}

}  // namespace zav::db
