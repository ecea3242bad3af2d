/*
 * Sends poll outcomes and progress to the live channel and to the database, by two paths. A
 * finished line passes through the recent list, which decides whether it also goes to the journal
 * writer. A progress value goes into a mutex-guarded map of slots shared by the whole process, and
 * a detached task per progress_id drains its slot at a limited pace. A slot's presence means that
 * its task is running, so slots are added and erased only under the mutex.
 */
#include "tcp_poller/journal.hpp"

#include "db/schedules.hpp"
#include "db/write_retry.hpp"
#include "live/messages.hpp"
#include "log/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <mutex>
#include <unordered_map>

namespace zav::tcp_poller {

namespace {

spdlog::logger& log() {
    static auto& logger = zav::log::target("zav_server::tcp_poller");
    return logger;
}

void send_live(const live::EventSender& events, const scheduler::SchedulerJournalRecord& record) {
    live::EventSender sender = events;
    sender.send(std::make_shared<const live::WsServerMessage>(live::WsServerMessage{live::scheduler_log_of(record)}));
}

// The single writer of each progress entry: the latest value not yet written, per
// progress_id, and whether a writer task is running for it.
struct ProgressSlot {
    // The writer task receives only a progress_id, so the slot carries the handle it writes
    // through.
    db::Database db;
    std::optional<scheduler::SchedulerJournalRecord> pending;
};

struct ProgressWriters {
    std::mutex mutex;
    std::unordered_map<Uuid, ProgressSlot> slots;  // a slot exists while its writer runs
};

ProgressWriters& writers() {
    static ProgressWriters w;
    return w;
}

// A poll's progress record is rewritten at most once a second: the records that come meanwhile
// replace each other, and the last is stored once the second has passed.
constexpr auto progress_write_pace = std::chrono::seconds(1);

boost::asio::awaitable<void> progress_writer_task(Uuid progress_id) {
    auto& w = writers();
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer pace(executor);
    // The first value is written without delay. Later rounds wait out the rest of the second
    // counted from the start of the previous write: after a 300 ms write, about 700 ms.
    for (bool first = true;; first = false) {
        if (!first) {
            co_await pace.async_wait(boost::asio::use_awaitable);
        }
        // Filled under the lock and used after it, so the mutex is never held across a suspension.
        std::optional<scheduler::SchedulerJournalRecord> record;
        std::optional<db::Database> db;
        {
            std::lock_guard lock(w.mutex);
            auto it = w.slots.find(progress_id);
            if (it == w.slots.end()) co_return;
            // The check and the erase share one lock: a value handed over before them is seen
            // here, and one handed over after them finds no slot and starts a new writer.
            if (!it->second.pending) {
                w.slots.erase(it);
                co_return;
            }
            // The exchange empties the slot; merely moving from the optional would leave it
            // engaged, and the loop would never end.
            record = std::exchange(it->second.pending, std::nullopt);
            db = it->second.db;
        }
        // An upsert by its progress_id: a try repeated after one the database did not answer
        // updates what that one stored.
        pace.expires_after(progress_write_pace);
        // The captured locals live in the coroutine's frame, so they outlast every retry awaited
        // below.
        auto store = [&db, &record]() { return store_progress_record(*db, *record); };
        auto retried = db::retry_db_write({}, log(), "Журнал планировщика: ход опроса", store, &db::lost_upsert_race);
        const auto result = co_await std::move(retried);
        if (result.failure) log().warn("Не удалось сохранить progress в журнал: {}", *result.failure);
    }
}

}  // namespace

boost::asio::awaitable<void> journal_log(JournalLine line, std::shared_ptr<live::Journal> recent_journal,
                                         live::EventSender events, db::JournalWriter& writer) {
    scheduler::SchedulerJournalRecord record;
    record.id = Uuid::new_v4();
    record.timestamp = DateTime::now();
    record.rule_id = line.rule_id;
    record.rule_name = std::move(line.rule_name);
    record.device_id = line.device_id;
    record.device_name = std::move(line.device_name);
    record.message = std::move(line.message);
    record.level = line.level;
    scheduler::bound_journal_texts(record);

    // Without a recent list, every line is stored.
    bool store = true;
    if (recent_journal) store = co_await live::append_to_journal(*recent_journal, record);
    if (store) {
        auto write = writer.write(record);
        co_await std::move(write);
    }
    send_live(events, record);
}

void journal_progress(const boost::asio::any_io_executor& executor, const PollContext& poll, const std::string& phase,
                      const std::string& message, std::uint32_t current, std::uint32_t total) {
    if (!poll.journal) return;
    const JournalContext& journal = *poll.journal;
    scheduler::SchedulerJournalRecord record;
    record.id = Uuid::new_v4();
    record.timestamp = DateTime::now();
    record.rule_id = journal.rule_id;
    record.rule_name = journal.rule_name;
    record.device_id = poll.device_id;
    record.device_name = poll.device_name;
    record.message = message;
    record.level = scheduler::LogLevel::info;
    record.progress = scheduler::JournalProgress{phase, current, total};
    record.progress_id = journal.progress_id;
    scheduler::bound_journal_texts(record);

    bool start_writer = false;
    {
        auto& w = writers();
        std::lock_guard lock(w.mutex);
        auto [it, inserted] = w.slots.try_emplace(journal.progress_id, ProgressSlot{poll.db, std::nullopt});
        // Replaces any value still waiting: if 1/10 is being written while 2/10 and 3/10 arrive,
        // 2/10 is never stored, though all three go live.
        it->second.pending = record;
        start_writer = inserted;
    }
    // Spawned after the lock is released, because the task takes the same non-recursive mutex.
    if (start_writer) {
        boost::asio::co_spawn(executor, progress_writer_task(journal.progress_id), boost::asio::detached);
    }
    send_live(poll.events, record);
}

boost::asio::awaitable<void> store_progress_record(const db::Database& db,
                                                   const scheduler::SchedulerJournalRecord& record) {
    if (!record.progress_id) {
        co_await db::insert_journal_record(db, record);
        co_return;
    }
    db::Doc filter{{"progress_id", db::Value::uuid_text(*record.progress_id)}};
    db::Doc update{{"$set", db::Value(scheduler::journal_record_to_update_bson(record))}};
    auto collection = db.collection("scheduler_journal");
    // The final argument requests the upsert: the first value creates the document, later ones
    // update it.
    auto task = collection.update_one(std::move(filter), std::move(update), true);
    co_await std::move(task);
}

boost::asio::awaitable<void> progress_writes_settled() {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor);
    for (;;) {
        {
            auto& w = writers();
            std::lock_guard lock(w.mutex);
            // A slot outlives its write and is erased only after the following pace wait, so an
            // empty map means nothing is pending or in flight; this can take about a second after
            // the last write.
            if (w.slots.empty()) co_return;
        }
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

}  // namespace zav::tcp_poller
