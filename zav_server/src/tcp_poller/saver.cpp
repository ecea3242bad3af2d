// The saver of the polling engine and the retry of its database writes.

#include "tcp_poller/saver.hpp"

#include "async/cpu_pool.hpp"
#include "db/archive_status.hpp"
#include "tcp_poller/poller_common.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>

namespace zav::tcp_poller::detail {

boost::asio::awaitable<RetriedWrite> retry_db_write(DbWriteRetry retry, std::string_view what,
                                                    std::function<boost::asio::awaitable<void>()> write,
                                                    bool (*also_retry)(const std::exception&)) {
    return db::retry_db_write(retry, log(), what, std::move(write), also_retry);
}

boost::asio::awaitable<std::optional<db::SaveOutcome>> save_and_announce(const PollContext& poll,
                                                                         const records::Reading& reading,
                                                                         const SaveRules& rules, DbWriteRetry retry) {
    db::SaveOutcome outcome{};
    int tries = 0;
    auto write = [&]() -> boost::asio::awaitable<void> {
        ++tries;
        auto task = db::save_reading(poll.db, reading, rules.overwrite);
        outcome = co_await std::move(task);
        // An earlier try got no answer: its insert may have landed since. Stored, then.
        if (outcome == db::SaveOutcome::Duplicate && tries > 1) outcome = db::SaveOutcome::Inserted;
    };
    auto saved = retry_db_write(retry, "Сохранение показания", write);
    const auto result = co_await std::move(saved);
    if (result.failure) {
        log().error("{} (не сохранено: прибор {}, {}, {}; попыток: {})",
                    fmt::format(fmt::runtime(rules.save_error), *result.failure), reading.device_id.to_string(),
                    reading.timestamp.to_rfc3339(), records::poll_data_type_name(reading.data_type), result.tries);
        co_return std::nullopt;
    }
    if (outcome == db::SaveOutcome::Duplicate) co_return outcome;
    auto mark = mark_archive_status(poll.db, reading, rules.mark_error, retry);
    co_await std::move(mark);
    send_live(poll.events, live::WsServerMessage{live::NewReading{reading}});
    co_return outcome;
}

boost::asio::awaitable<bool> mark_archive_status(const db::Database& db, const records::Reading& reading,
                                                 std::string_view mark_error, DbWriteRetry retry) {
    auto write = [&]() -> boost::asio::awaitable<void> {
        auto task = db::upsert_archive_status(db, reading);
        co_await std::move(task);
    };
    // Two savers creating the same month's archive-status document: the loser's upsert meets
    // the winner's document, and its next try updates it.
    auto marked = retry_db_write(retry, "archive_status", write, &db::lost_upsert_race);
    const auto result = co_await std::move(marked);
    if (!result.failure) co_return true;
    const auto civil = reading.timestamp.civil();
    log().error("{} (не отмечено: прибор {}, {}-{:02}, {}, день {}, час {}; попыток: {})",
                fmt::format(fmt::runtime(mark_error), *result.failure), reading.device_id.to_string(), civil.year,
                static_cast<unsigned>(civil.month), records::poll_data_type_name(reading.data_type),
                static_cast<unsigned>(civil.day), static_cast<unsigned>(reading.timestamp.hour()), result.tries);
    co_return false;
}

namespace {

// The savers under way in the process. A walk's records are stored as they are read, on the
// threads of many polls at once, and what they freed stays in those threads' heaps: when the
// last saver ends, the heaps' free memory goes back to the system (at most once in 10 s).
class SaversUnderWay {
public:
    SaversUnderWay() { count().fetch_add(1, std::memory_order_relaxed); }
    SaversUnderWay(const SaversUnderWay&) = delete;
    SaversUnderWay& operator=(const SaversUnderWay&) = delete;
    ~SaversUnderWay() {
        if (count().fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        auto last = last_return().load(std::memory_order_relaxed);
        const auto pace = std::chrono::duration_cast<std::chrono::steady_clock::duration>(return_pace).count();
        if (now - last < pace || !last_return().compare_exchange_strong(last, now)) return;
        async::return_free_memory();
    }

private:
    static constexpr auto return_pace = std::chrono::seconds(10);
    static std::atomic<std::size_t>& count() {
        static std::atomic<std::size_t> n{0};
        return n;
    }
    static std::atomic<std::chrono::steady_clock::rep>& last_return() {
        static std::atomic<std::chrono::steady_clock::rep> at{0};
        return at;
    }
};

// The month's reading-status summary of a device, sent live: one database aggregation, so a
// saver sends it at most once a second (the first at once); one skipped since is sent when the
// saver ends, so the last state is always told.
constexpr auto reading_status_pace = std::chrono::seconds(1);

boost::asio::awaitable<SaverResult> saver_task(async::Receiver<driver::HandOverItem> items, PollContext poll,
                                               SaveRules rules) {
    const SaversUnderWay under_way;
    SaverResult result;
    auto executor = co_await boost::asio::this_coro::executor;
    std::chrono::steady_clock::time_point next_status{};
    bool status_owed = false;
    while (auto item = co_await items.recv()) {
        if (auto* text = std::get_if<std::string>(&*item)) {
            if (rules.on_text) {
                rules.on_text(std::move(*text));
            } else {
                result.lines.push_back(std::move(*text));
            }
            continue;
        }
        auto& reading = std::get<records::Reading>(*item);
        reading.data_type = rules.kind;
        auto save = save_and_announce(poll, reading, rules);
        const auto outcome = co_await std::move(save);
        if (!outcome) continue;
        if (*outcome == db::SaveOutcome::Duplicate) {
            ++result.duplicates;
            if (rules.log_duplicates) log().debug("Дубликат показания пропущен");
            continue;
        }
        ++result.saved;
        if (!rules.progress) continue;
        const auto& progress = *rules.progress;
        const std::uint32_t current = progress.base + result.saved;
        const std::uint32_t total = std::max(progress.expected, current);
        journal_progress(executor, poll, progress.label,
                         fmt::format("{}: {} {}/{}", poll.device_name, progress.label, current, total), current, total);
        const auto now = std::chrono::steady_clock::now();
        status_owed = now < next_status;
        if (status_owed) continue;
        next_status = now + reading_status_pace;
        auto tell = tell_reading_status(poll.db, poll.events, poll.device_id, spdlog::level::debug);
        co_await std::move(tell);
    }
    if (status_owed) {
        auto tell = tell_reading_status(poll.db, poll.events, poll.device_id, spdlog::level::debug);
        co_await std::move(tell);
    }
    co_return result;
}

}  // namespace

Saver::Saver(const boost::asio::any_io_executor& executor, PollContext poll, SaveRules rules) {
    auto [item_tx, item_rx] = driver::make_hand_over_channel();
    task_.emplace(executor, saver_task(std::move(item_rx), std::move(poll), std::move(rules)));
    hand_over_.emplace(std::move(item_tx));
}

boost::asio::awaitable<std::optional<SaverResult>> Saver::finish() {
    hand_over_.reset();  // the channel closes: the saver drains it and ends
    auto join = task_->join();
    co_return co_await std::move(join);
}

boost::asio::awaitable<std::optional<SaverResult>> save_readings(PollContext poll, SaveRules rules,
                                                                 std::vector<records::Reading> readings) {
    auto executor = co_await boost::asio::this_coro::executor;
    Saver saver(executor, std::move(poll), std::move(rules));
    for (auto& reading : readings) {
        auto send = saver.hand_over().reading(std::move(reading));
        co_await std::move(send);
    }
    auto finish = saver.finish();
    co_return co_await std::move(finish);
}

}  // namespace zav::tcp_poller::detail
