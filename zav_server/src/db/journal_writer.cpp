#include "db/journal_writer.hpp"

#include "log/log.hpp"

#include <bson/bson.h>
#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zav::db {

namespace {

auto& log = zav::log::target("zav_server::db");

struct Line {
    zav::bson::Document document;  // with its own "_id"
    std::size_t bytes = 0;
};

}  // namespace

struct JournalWriter::State {
    State(Database db, JournalWriterSettings settings) : db(std::move(db)), settings(settings) {}

    const Database db;
    const JournalWriterSettings settings;
    std::mutex mutex;
    std::deque<Line> queue;
    std::size_t held_lines = 0;  // queued and being written
    std::size_t held_bytes = 0;
    std::int64_t overflowed = 0;  // lines past the bound, not yet journaled as a count
    std::int64_t given_up = 0;    // lines of inserts given up, not yet journaled as a count
    bool writing = false;         // the writer runs
};

namespace {

using State = JournalWriter::State;

// The count's line: a warning of the writer's own.
zav::bson::Document count_line(std::int64_t count, std::string_view why) {
    zav::scheduler::SchedulerJournalRecord record;
    record.id = Uuid::new_v4();
    record.timestamp = DateTime::now();
    record.level = zav::scheduler::LogLevel::warning;
    record.message = fmt::format("{} записей журнала не сохранено: {}", count, why);
    return with_own_id(zav::scheduler::journal_record_to_bson(record));
}

constexpr std::string_view overflow_text = "очередь записи переполнена";
constexpr std::string_view given_up_text = "база данных недоступна";

// The counts' lines, and up to a batch of the queued lines (which stay held until written).
struct Batch {
    std::vector<zav::bson::Document> counts;
    std::int64_t overflowed = 0;
    std::int64_t given_up = 0;
    std::vector<zav::bson::Document> lines;
    std::size_t bytes = 0;
};

// The next batch, the counts taken; called with the mutex held.
Batch take_batch(State& s) {
    Batch batch;
    batch.overflowed = std::exchange(s.overflowed, 0);
    batch.given_up = std::exchange(s.given_up, 0);
    if (batch.overflowed > 0) batch.counts.push_back(count_line(batch.overflowed, overflow_text));
    if (batch.given_up > 0) batch.counts.push_back(count_line(batch.given_up, given_up_text));
    while (!s.queue.empty() && batch.lines.size() < s.settings.batch) {
        auto& line = s.queue.front();
        batch.bytes += line.bytes;
        batch.lines.push_back(std::move(line.document));
        s.queue.pop_front();
    }
    return batch;
}

// Inserts `documents` under the retry; the number given up (the database away past the retry).
// A refusal (the lines the database refuses, the others stored) is looked at line by line, and
// each refused line logged: those would be refused again, and are not counted as given up.
awaitable<std::int64_t> insert(const State& s, std::vector<zav::bson::Document> documents) {
    if (documents.empty()) co_return 0;
    auto shared = std::make_shared<const std::vector<zav::bson::Document>>(std::move(documents));
    auto write = [&s, shared]() -> awaitable<void> {
        auto task = s.db.collection("scheduler_journal").insert_many_repeatable(shared);
        co_await std::move(task);
    };
    auto retried = retry_db_write(s.settings.retry, log, "Журнал планировщика: запись", write);
    const auto result = co_await std::move(retried);
    if (!result.failure) co_return 0;
    if (result.refused && shared->size() > 1) {
        std::int64_t given_up = 0;
        for (const auto& document : *shared) {
            auto one = insert(s, {document});
            given_up += co_await std::move(one);
        }
        co_return given_up;
    }
    if (shared->size() == 1) {
        log.warn("Не удалось сохранить запись журнала в БД: {}", *result.failure);
    } else {
        log.warn("Не удалось сохранить {} записей журнала в БД: {}", shared->size(), *result.failure);
    }
    co_return result.refused ? 0 : static_cast<std::int64_t>(shared->size());
}

// Writes batches until the queue is empty and nothing is counted; the one writer.
boost::asio::awaitable<void> write_lines(std::shared_ptr<State> s) {
    for (;;) {
        Batch batch;
        {
            std::lock_guard lock(s->mutex);
            batch = take_batch(*s);
            if (batch.counts.empty() && batch.lines.empty()) {
                s->writing = false;
                co_return;
            }
        }
        const auto lines = batch.lines.size();
        auto counts = insert(*s, std::move(batch.counts));
        const bool counts_lost = co_await std::move(counts) > 0;
        auto write = insert(*s, std::move(batch.lines));
        const auto given_up = co_await std::move(write);
        std::lock_guard lock(s->mutex);
        s->held_lines -= lines;
        s->held_bytes -= batch.bytes;
        if (counts_lost) {
            // Counted again, for the next batch's count lines.
            s->overflowed += batch.overflowed;
            s->given_up += batch.given_up;
        }
        s->given_up += given_up;
    }
}

}  // namespace

JournalWriter::JournalWriter(const Database& db, JournalWriterSettings settings)
    : state_(std::make_shared<State>(db.in_background(), settings)) {}

JournalWriter::~JournalWriter() = default;

awaitable<bool> JournalWriter::write(const zav::scheduler::SchedulerJournalRecord& record) {
    const auto executor = co_await boost::asio::this_coro::executor;
    Line line{with_own_id(zav::scheduler::journal_record_to_bson(record)), 0};
    line.bytes = line.document.get()->len;
    bool start = false;
    bool queued = false;
    {
        auto& s = *state_;
        std::lock_guard lock(s.mutex);
        if (s.held_lines == 0 || (s.held_lines < s.settings.lines && s.held_bytes + line.bytes <= s.settings.bytes)) {
            s.held_lines += 1;
            s.held_bytes += line.bytes;
            s.queue.push_back(std::move(line));
            queued = true;
        } else if (s.overflowed++ == 0) {
            log.warn(
                "Журнал планировщика: очередь записи переполнена ({} записей, {} байт): записи не сохраняются, "
                "пока она не освободится; их число будет записано в журнал",
                s.held_lines, s.held_bytes);
        }
        start = !s.writing;
        s.writing = true;
    }
    if (start) boost::asio::co_spawn(executor, write_lines(state_), boost::asio::detached);
    co_return queued;
}

awaitable<void> JournalWriter::settled() const {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->writing) co_return;
        }
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

}  // namespace zav::db
