/*
 * Decides which database failures deserve another try and runs a write under that decision.
 * retry_db_write awaits the write, sorts a failure with worth_retrying and the caller's optional
 * predicate, then either returns the outcome or waits and loops. A std::exception from the write
 * ends up in the result and is not rethrown.
 */
#include "db/write_retry.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/logger.h>

namespace zav::db {

bool worth_retrying(const std::exception& e) {
    const auto* db_error = dynamic_cast<const DbError*>(&e);
    return db_error &&
           (db_error->passing() || (!db_error->answered_by_server() && !db_error->refused_before_sending()));
}

bool lost_upsert_race(const std::exception& e) {
    const auto* db_error = dynamic_cast<const DbError*>(&e);
    return db_error && db_error->is_duplicate_key();
}

awaitable<RetriedWrite> retry_db_write(DbWriteRetry retry, spdlog::logger& log, std::string_view what,
                                       std::function<awaitable<void>()> write,
                                       bool (*also_retry)(const std::exception&)) {
    RetriedWrite out;
    auto pause = retry.first_pause;
    for (;;) {
        ++out.tries;
        // Carries the decision out of the handler, because co_await is not allowed inside a catch
        // block.
        bool again = false;
        try {
            // Called anew for each try, since an awaitable can be awaited only once.
            auto task = write();
            co_await std::move(task);
            out.failure.reset();
            co_return out;
        } catch (const std::exception& e) {
            out.failure = e.what();
            out.refused = !worth_retrying(e) && !(also_retry && also_retry(e));
            again = out.tries < retry.tries && !out.refused;
        }
        if (!again) co_return out;
        log.warn("{}: попытка {} из {} не удалась, повтор через {} мс: {}", what, out.tries, retry.tries, pause.count(),
                 *out.failure);
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        timer.expires_after(pause);
        auto wait = timer.async_wait(boost::asio::use_awaitable);
        co_await std::move(wait);
        // With the default 500 ms the waits run 500, 1000, 2000 and so on.
        pause *= 2;
    }
}

}  // namespace zav::db
