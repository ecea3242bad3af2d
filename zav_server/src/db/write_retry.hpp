#pragma once
// The one retry policy of database writes whose data cannot simply be asked for again: the
// readings a poll stores (and their archive-status marks) and the devices of a spreadsheet
// import (with the count and the audit entry that say what landed).
//
//     auto task = db::retry_db_write({}, log, "Сохранение показания", [&]() -> db::awaitable<void> { ... });
//     const auto result = co_await std::move(task);   // result.failure: given up

#include "db/database.hpp"

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace spdlog {
class logger;
}

namespace zav::db {

// A write lost to a database that is briefly away (stopped, restarted, frozen by a stall or
// a failover) is data lost. So a write is tried again while the way to the database fails,
// and given up only when the database has been away for longer than a short outage. The
// pauses alone (0.5, 1, 2, 4, 8, 16 s: 31.5 s) outlast a database away for 30 s even when
// every try fails at once; each try also takes up to its own deadline (limits), so a
// stopped database is waited for about a minute (7 tries of 5 s of server selection) and a
// frozen one about 100 s (7 deadlines of 10 s) before the write is given up.
struct DbWriteRetry {
    int tries = 7;
    std::chrono::milliseconds first_pause{500};  // doubled after each failed try

    // The pauses between the tries, added up.
    std::chrono::milliseconds total_pause() const {
        std::chrono::milliseconds sum{0};
        auto pause = first_pause;
        for (int i = 1; i < tries; ++i, pause *= 2) sum += pause;
        return sum;
    }
};

// A failure worth another try: the way to the database failed (no server, a lost or silent
// connection, the deadline), or the server answered that it is passing through a change
// (DbError::passing: a failover, a shutdown, a write concern not met in time), which may
// heal. A refusal would come again on every try and is final: the server's other answers
// (DbError::answered_by_server: a duplicate key, a document the validation refuses) and the
// driver's refusal of what it was given before sending it (DbError::refused_before_sending:
// a document larger than the server takes, one the driver cannot encode, a name refused). So
// is anything else than a DbError.
//
// A write answered as passing may have been applied (a write concern's time-out comes after
// the write), as may one whose connection was lost: a write under the retry is made so that
// its next try finds what an earlier one stored (its own "_id" kept over the tries, an
// upsert by its key, or a duplicate of its own earlier try counted as stored).
bool worth_retrying(const std::exception& e);

// For retry_db_write's `also_retry`: a duplicate key, which an upsert of a new key meets when
// another upsert of that key stored it first (another writer's, or an earlier try of its own
// that the database did not answer); its next try updates what was stored.
bool lost_upsert_race(const std::exception& e);

// How a write under DbWriteRetry ended: `failure` holds the last error's text when it was
// given up; `tries` counts the tries made; `refused` says that the last error was not worth
// another try (a refusal that would come again), so that the write was given up for it and
// not for the tries spent.
struct RetriedWrite {
    std::optional<std::string> failure;
    int tries = 0;
    bool refused = false;
};

// Runs `write` until it succeeds, or fails with an error that is not worth another try
// (`also_retry` may add to worth_retrying), or `retry.tries` are spent. (Parameters by
// value: the coroutine keeps them; `log` lives as long as the process.) Each failed try but
// the last is logged on `log` at WARN: "{what}: попытка {} из {} не удалась, повтор через {} мс: {}".
awaitable<RetriedWrite> retry_db_write(DbWriteRetry retry, spdlog::logger& log, std::string_view what,
                                       std::function<awaitable<void>()> write,
                                       bool (*also_retry)(const std::exception&) = nullptr);

}  // namespace zav::db
