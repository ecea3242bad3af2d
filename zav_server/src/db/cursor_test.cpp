// The batch-by-batch cursor against the test database: it stops where its reader says and
// goes on from there, ends once, hands failures on, and never lets the cursors that keep a
// client between batches take the clients that the other calls need, whose slots go in turn by
// owner; and the order in which
// the database's threads take queued calls.

#include "db/cursor.hpp"

#include "db/driver.hpp"
#include "db/test_database.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <bson/bson.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zav::db {
namespace {

using testing::TestDatabase;

std::int64_t number(const zav::bson::Document& d) {
    bson_iter_t it;
    return bson_iter_init_find(&it, d.get(), "n") ? bson_iter_as_int64(&it) : -1;
}

void seed(TestDatabase& t, int count) {
    std::vector<zav::bson::Document> documents;
    for (int i = 0; i < count; ++i) documents.push_back(to_bson(Doc{{"n", std::int64_t{i}}}));
    t.run(t.db().collection("numbers").insert_many(std::move(documents)));
}

FindOptions by_number() {
    FindOptions options;
    options.sort = Doc{{"n", std::int32_t{1}}};
    return options;
}

// The test server's URI with a pool of two clients: one cursor slot.
std::string pool_of(int clients) {
    const auto base = testing::test_server_uri();
    const auto joint = base.find('?') != std::string::npos ? "&" : base.ends_with('/') ? "?" : "/?";
    return base + joint + "maxPoolSize=" + std::to_string(clients);
}
std::string pool_of_two() { return pool_of(2); }

TEST(DocumentCursor, StopsWhereTheReaderSaysAndGoesOnFromThere) {
    TestDatabase t("cursor");
    seed(t, 1234);  // more than two of the cursor's batches
    DocumentCursor cursor(t.db(), "numbers", {}, by_number());
    std::vector<std::int64_t> got;
    std::vector<std::size_t> per_call;
    for (;;) {
        const auto before = got.size();
        const bool more = t.run(cursor.next([&got](const zav::bson::Document& d) {
            got.push_back(number(d));
            return got.size() % 100 != 0;  // a part of 100 documents
        }));
        per_call.push_back(got.size() - before);
        if (!more) break;
        ASSERT_LT(per_call.size(), 20u);
    }
    std::vector<std::int64_t> want(1234);
    for (int i = 0; i < 1234; ++i) want[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(got, want);
    EXPECT_EQ(per_call.front(), 100u);
    EXPECT_EQ(per_call.back(), 34u);
    // Ended: no document again, and `each` is not called.
    EXPECT_FALSE(t.run(cursor.next([](const zav::bson::Document&) -> bool { throw std::runtime_error("called"); })));
}

TEST(DocumentCursor, FailuresAreThrownAndEndTheCursor) {
    TestDatabase t("cursor_fail");
    seed(t, 10);
    {
        DocumentCursor cursor(t.db(), "numbers", {}, by_number());
        int seen = 0;
        EXPECT_THROW(t.run(cursor.next([&seen](const zav::bson::Document&) -> bool {
            if (++seen == 4) throw zav::Error("does not read");
            return true;
        })),
                     zav::Error);
        EXPECT_FALSE(t.run(cursor.next([](const zav::bson::Document&) { return true; })));
    }
    // The server refuses the find itself.
    DocumentCursor refused(t.db(), "numbers", Doc{{"n", Doc{{"$nosuchoperator", 1}}}});
    EXPECT_THROW(t.run(refused.next([](const zav::bson::Document&) { return true; })), DbError);
}

// With a pool of two clients one cursor may keep a client between batches: a second waits,
// without a thread, while the other client serves every other call; it goes on once the
// first cursor has ended or is dropped unfinished.
TEST(DocumentCursor, CursorsKeepingAClientLeaveClientsForTheOtherCalls) {
    TestDatabase t("cursor_slots", pool_of_two());
    seed(t, 30);
    const auto one = [](const zav::bson::Document&) { return false; };

    boost::asio::io_context io;
    auto first = std::make_unique<DocumentCursor>(t.db(), "numbers", Doc{}, by_number());
    DocumentCursor second(t.db(), "numbers", Doc{}, by_number());
    bool first_read = false, second_read = false, find_done = false, second_done_before_release = false;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            auto read = first->next(one);
            first_read = co_await std::move(read);  // keeps its client: documents follow
            // The second cursor waits for the first; a plain find does not.
            boost::asio::co_spawn(
                io,
                [&]() -> boost::asio::awaitable<void> {
                    auto task = second.next(one);
                    second_read = co_await std::move(task);
                },
                [](std::exception_ptr e) {
                    if (e) std::rethrow_exception(e);
                });
            auto find = t.db().collection("numbers").find({});
            find_done = (co_await std::move(find)).size() == 30;
            boost::asio::steady_timer pause(io, std::chrono::milliseconds(300));
            co_await pause.async_wait(boost::asio::use_awaitable);
            second_done_before_release = second_read;
            first.reset();  // unfinished: closed on the database's threads, its slot given back
        },
        [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    io.run_for(std::chrono::seconds(30));
    EXPECT_TRUE(first_read);
    EXPECT_TRUE(find_done);
    EXPECT_FALSE(second_done_before_release) << "the second cursor took the pool's last client";
    EXPECT_TRUE(second_read) << "the first cursor's slot was never given back";
}

// The slots go in turn by owner: with both slots (a pool of four) held by an owner whose further
// cursor waits, another owner's cursor that came later has the first given back (or taken back
// from a parked holder): it holds none, the first owner one.
TEST(DocumentCursor, AFreedSlotGoesToTheOwnerHoldingNoneBeforeTheHoldersFurtherCursor) {
    TestDatabase t("cursor_slot_turns", pool_of(4));
    seed(t, 30);
    const auto one = [](const zav::bson::Document&) { return false; };
    const auto of = [&](const std::string& owner) {
        auto cursor = std::make_unique<DocumentCursor>(t.db(), "numbers", Doc{}, by_number());
        cursor->take_turns_as(owner);
        return cursor;
    };
    auto holder = of("a");
    auto second_holder = of("a");
    auto further = of("a");
    auto other = of("b");
    boost::asio::io_context io;
    std::string order;
    const auto read = [&](DocumentCursor& cursor, char name) {
        boost::asio::co_spawn(
            io,
            [&cursor, &order, name, one]() -> boost::asio::awaitable<void> {
                auto task = cursor.next(one);
                co_await std::move(task);
                order += name;
            },
            [](std::exception_ptr e) {
                if (e) std::rethrow_exception(e);
            });
    };
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            auto first = holder->next(one);
            co_await std::move(first);  // keeps a slot
            auto second = second_holder->next(one);
            co_await std::move(second);  // keeps the other
            read(*further, 'a');
            boost::asio::steady_timer pause(io, std::chrono::milliseconds(100));
            co_await pause.async_wait(boost::asio::use_awaitable);
            read(*other, 'b');
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(boost::asio::use_awaitable);
            holder.reset();  // its slot given back: b's turn, then a's further one's once b's ends
            while (order.empty()) {
                pause.expires_after(std::chrono::milliseconds(10));
                co_await pause.async_wait(boost::asio::use_awaitable);
            }
            other.reset();
        },
        [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    io.run_for(std::chrono::seconds(8));
    EXPECT_EQ(order, "ba");
}

// A cursor parked with the one slot, its reader not reading, has the slot taken back for an
// owner holding none: after its grace (a quarter of a second by default) when its last batch
// was for a waiting client, at once when it was read ahead (checked with a grace of an hour).
// Then it reads on where it stood, each document once, within its skip and limit. (One of an
// owner holding no fewer never takes it back: TheWaitForASlotEndsAtTheOperationDeadline.)
TEST(DocumentCursor, AParkedCursorsSlotIsTakenBackForAnOwnerHoldingNoneAndItReadsOnWhereItStood) {
    using For = DocumentCursor::For;
    struct Case {
        const char* what;
        std::chrono::milliseconds grace;
        For holder_for;
        std::chrono::milliseconds kept_at_least;
    };
    const Case cases[] = {
        {"its client waits: after the grace", std::chrono::milliseconds(250), For::waiting_client,
         std::chrono::milliseconds(250)},
        {"read ahead: at once", std::chrono::hours(1), For::read_ahead, std::chrono::milliseconds(0)},
    };
    for (const auto& c : cases) {
        TestDatabase t("cursor_take_back", pool_of_two());
        seed(t, 30);
        CursorSettings settings;
        settings.parked_grace = c.grace;
        const auto db = t.run(Database::connect(t.config(), settings));
        FindOptions window = by_number();
        window.skip = 3;
        window.limit = 25;
        DocumentCursor parked(db, "numbers", Doc{}, window);
        parked.take_turns_as("a");
        std::vector<std::int64_t> got;
        const auto ten = [&got](const zav::bson::Document& d) {
            got.push_back(number(d));
            return got.size() % 10 != 0;
        };
        const auto before = std::chrono::steady_clock::now();
        ASSERT_TRUE(t.run(parked.next(ten, c.holder_for))) << c.what;  // keeps the one slot, parked

        DocumentCursor other(db, "numbers", Doc{}, by_number());
        other.take_turns_as("b");
        std::int64_t others = 0;
        EXPECT_FALSE(t.run(other.next([&others](const zav::bson::Document&) {
            ++others;
            return true;
        }))) << c.what;
        EXPECT_EQ(others, 30) << c.what;
        EXPECT_GE(std::chrono::steady_clock::now() - before, c.kept_at_least) << c.what;

        for (int calls = 0; t.run(parked.next(ten, c.holder_for)); ++calls) ASSERT_LT(calls, 5) << c.what;
        std::vector<std::int64_t> want;
        for (std::int64_t n = 3; n < 28; ++n) want.push_back(n);
        EXPECT_EQ(got, want) << c.what;
    }
}

// A cursor that keeps reading (a batch every 50 ms, never parked for its grace) still gives its
// slot way, once it has held it for four times the grace (its client waits: a second), to an
// owner waiting that holds none: that one reads all it asks for before the first ends (at 3 s),
// and the first then reads on where it stood.
TEST(DocumentCursor, ACursorThatKeepsReadingGivesWayInTurnAfterItsGrace) {
    TestDatabase t("cursor_give_way", pool_of_two());
    seed(t, 60);
    DocumentCursor reading(t.db(), "numbers", Doc{}, by_number());
    reading.take_turns_as("a");
    DocumentCursor waiting(t.db(), "numbers", Doc{}, by_number());
    waiting.take_turns_as("b");
    std::vector<std::int64_t> got;
    std::string ends;
    boost::asio::io_context io;
    const auto fail = [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    };
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            const auto one = [&got](const zav::bson::Document& d) {
                got.push_back(number(d));
                return false;
            };
            auto first = reading.next(one);
            co_await std::move(first);  // holds the one slot
            boost::asio::co_spawn(
                io,
                [&]() -> boost::asio::awaitable<void> {
                    std::int64_t read = 0;
                    auto all = waiting.next([&read](const zav::bson::Document&) {
                        ++read;
                        return true;
                    });
                    co_await std::move(all);
                    if (read == 60) ends += 'b';
                },
                fail);
            boost::asio::steady_timer pace(io);
            for (bool more = true; more;) {
                pace.expires_after(std::chrono::milliseconds(50));
                co_await pace.async_wait(boost::asio::use_awaitable);
                auto next = reading.next(one);
                more = co_await std::move(next);
            }
            ends += 'a';
        },
        fail);
    io.run_for(std::chrono::seconds(30));
    EXPECT_EQ(ends, "ba");
    std::vector<std::int64_t> want(60);
    for (int i = 0; i < 60; ++i) want[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(got, want);
}

// The wait for a slot is part of the operation: a cursor that finds every slot held by
// cursors that do not move (of its own owner: none taken back) gives up with the deadline error
// at the operation deadline, as a call waiting for a database thread does, rather than waiting
// for as long as they are kept.
TEST(DocumentCursor, TheWaitForASlotEndsAtTheOperationDeadline) {
    TestDatabase t("cursor_slot_wait", pool_of_two());
    seed(t, 30);
    const auto one = [](const zav::bson::Document&) { return false; };

    DocumentCursor holder(t.db(), "numbers", Doc{}, by_number());
    ASSERT_TRUE(t.run(holder.next(one)));  // keeps the one slot
    DocumentCursor waiter(t.db(), "numbers", Doc{}, by_number());
    const auto asked = std::chrono::steady_clock::now();
    try {
        t.run(waiter.next(one));
        ADD_FAILURE() << "the waiting cursor read while the slot was held";
    } catch (const DbError& e) {
        EXPECT_TRUE(e.is_deadline()) << e.what();
    }
    const auto waited = std::chrono::steady_clock::now() - asked;
    EXPECT_GE(waited, limits::operation_deadline - std::chrono::milliseconds(100));
    EXPECT_LT(waited, limits::operation_deadline + std::chrono::seconds(5));
}

// Jobs that wait for their gate, and the order in which they started.
struct Gates {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> started;
    std::vector<bool> open;
    std::size_t made = 0;
    std::size_t ended = 0;

    // A job that notes `name` as started and then waits for gate `gate` (none: ends at once).
    detail::BlockingJob job(std::string name, std::optional<std::size_t> gate = std::nullopt) {
        {
            std::lock_guard lock(mutex);
            ++made;
            if (gate && open.size() <= *gate) open.resize(*gate + 1, false);
        }
        return detail::BlockingJob([this, name = std::move(name), gate] {
            std::unique_lock lock(mutex);
            started.push_back(name);
            changed.notify_all();
            if (gate) changed.wait(lock, [&] { return open[*gate]; });
            ++ended;
            changed.notify_all();
        });
    }
    void release(std::size_t gate) {
        std::lock_guard lock(mutex);
        open[gate] = true;
        changed.notify_all();
    }
    bool wait_started(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return started.size() >= count; });
    }
    // With the first `busy` jobs holding every thread, opens their gates one at a time, each
    // start waited for before the next: the `count` jobs that started then, in order.
    std::vector<std::string> next_started(std::size_t busy, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            release(i);
            if (!wait_started(busy + i + 1)) break;
        }
        std::lock_guard lock(mutex);
        return {started.begin() + static_cast<std::ptrdiff_t>(std::min(busy, started.size())), started.end()};
    }
    // Opens every gate and waits for every job to end (they refer to this).
    ~Gates() {
        std::unique_lock lock(mutex);
        open.assign(open.size(), true);
        changed.notify_all();
        changed.wait(lock, [&] { return ended == made; });
    }
};

// With every thread busy, queued calls start in their turns as threads come free one at a
// time: batches read ahead, and batches a client waits for (the answer begun last first), up to
// their kept share of threads; then single operations in the order asked; then the other
// batches a client waits for; and read-ahead beyond its share last.
TEST(BlockingTurns, EachKindInItsTurnAndBatchesKeepTheirShare) {
    using Kind = detail::Turn::Kind;
    const auto share = static_cast<std::size_t>(detail::batch_share());
    if (static_cast<std::size_t>(detail::cursor_turn_limit()) < 2 * share + 2) {
        GTEST_SKIP() << "needs room for " << 2 * share + 2 << " cursor batches at once; this machine's processors give "
                     << detail::cursor_turn_limit();
    }
    Gates gates;
    const auto threads = static_cast<std::size_t>(detail::blocking_thread_count);
    for (std::size_t i = 0; i < threads; ++i) detail::queue_blocking({}, gates.job("busy", i));
    ASSERT_TRUE(gates.wait_started(threads));

    // Each batch keeps its thread until its gate opens; the single operations end at once.
    std::size_t gate = threads;
    for (std::size_t i = 1; i <= share + 1; ++i) {
        detail::queue_blocking({Kind::read_ahead, i}, gates.job("ahead " + std::to_string(i), gate++));
    }
    std::vector<std::size_t> answers;
    for (std::size_t k = 0; k <= share; ++k) answers.push_back(100 + (k * 7) % (share + 1));  // in no order
    for (std::size_t k = 0; k <= share; ++k) {
        detail::queue_blocking({Kind::waited_for, answers[k]},
                               gates.job("waited " + std::to_string(answers[k]), gate++));
        if (k == 0) detail::queue_blocking({}, gates.job("single 1"));
    }
    detail::queue_blocking({}, gates.job("single 2"));

    std::vector<std::string> want;
    for (std::size_t i = 1; i <= share; ++i) want.push_back("ahead " + std::to_string(i));
    for (std::size_t k = share; k >= 1; --k) want.push_back("waited " + std::to_string(100 + k));
    want.insert(want.end(), {"single 1", "single 2", "waited 100", "ahead " + std::to_string(share + 1)});
    // One thread freed at a time; each start is waited for before the next.
    for (std::size_t i = 0; i < 2 * share + 2; ++i) {
        gates.release(i);
        ASSERT_TRUE(gates.wait_started(threads + std::min(want.size(), i + 1 + (i >= 2 * share ? 2 : 0))));
    }
    std::lock_guard lock(gates.mutex);
    EXPECT_EQ(std::vector<std::string>(gates.started.begin() + static_cast<std::ptrdiff_t>(threads),
                                       gates.started.end()),
              want);
}

// The owners of batches read ahead take their turns round: an owner's batch waits for at most
// one batch of each other owner, whatever the order of their answers. One owner's three batches
// and then another's one are queued behind busy threads, which come free one at a time: the
// second to start is the other owner's (of one owner, the answer begun first first); oldest
// first alone would start it last. Batches a client waits for stay the answer begun last first,
// whoever its owner.
TEST(BlockingTurns, OwnersOfReadAheadTakeTheirTurnsRound) {
    using Kind = detail::Turn::Kind;
    struct Case {
        Kind kind;
        std::vector<std::uint64_t> flood;  // one owner's answers, queued first
        std::uint64_t other;               // another owner's answer, queued after them
        std::vector<std::string> first_two;
    };
    const Case cases[] = {
        {Kind::read_ahead, {11, 12, 13}, 14, {"flood 11", "other 14"}},
        {Kind::waited_for, {11, 12, 13}, 1, {"flood 13", "flood 12"}},
    };
    const auto threads = static_cast<std::size_t>(detail::blocking_thread_count);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind == Kind::waited_for ? "waited for" : "read ahead");
        Gates gates;
        for (std::size_t i = 0; i < threads; ++i) detail::queue_blocking({}, gates.job("busy", i));
        ASSERT_TRUE(gates.wait_started(threads));
        std::size_t gate = threads;
        for (const auto answer : c.flood) {
            detail::queue_blocking({c.kind, answer, "flood"}, gates.job("flood " + std::to_string(answer), gate++));
        }
        detail::queue_blocking({c.kind, c.other, "other"}, gates.job("other " + std::to_string(c.other), gate++));
        EXPECT_EQ(gates.next_started(threads, 2), c.first_two);
    }
}

// Background operations (the polls') go behind single operations once they hold their share of
// threads, and up to that share ahead of them. Every thread is busy, with background operations
// in the first case and with single operations in the second; two background operations and a
// single one are queued behind them (in the order given), and threads come free one at a time.
TEST(BlockingTurns, BackgroundOperationsKeepTheirShareAndGoBehindTheRest) {
    using Kind = detail::Turn::Kind;
    struct Case {
        const char* name;
        Kind busy;
        std::vector<std::pair<std::string, Kind>> queued;
        std::vector<std::string> first_two;
    };
    const Case cases[] = {
        {"threads held by background operations",
         Kind::background,
         {{"background 1", Kind::background}, {"background 2", Kind::background}, {"single", Kind::single}},
         {"single", "background 1"}},
        {"threads held by single operations",
         Kind::single,
         {{"single 1", Kind::single}, {"single 2", Kind::single}, {"background", Kind::background}},
         {"background", "single 1"}},
    };
    const auto threads = static_cast<std::size_t>(detail::blocking_thread_count);
    ASSERT_LT(static_cast<std::size_t>(detail::background_share()), threads);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Gates gates;
        for (std::size_t i = 0; i < threads; ++i) detail::queue_blocking({c.busy, 0}, gates.job("busy", i));
        ASSERT_TRUE(gates.wait_started(threads));
        std::size_t gate = threads;
        for (const auto& [name, kind] : c.queued) detail::queue_blocking({kind, 0}, gates.job(name, gate++));
        EXPECT_EQ(gates.next_started(threads, 2), c.first_two);
    }
}

// Cursor batches run on at most their limit of threads at once, though more are free: one more
// waits for one of them to end, while a single operation queued after it runs at once.
TEST(BlockingTurns, CursorBatchesRunOnAtMostTheirLimitOfThreads) {
    using Kind = detail::Turn::Kind;
    Gates gates;
    const auto limit = static_cast<std::size_t>(detail::cursor_turn_limit());
    ASSERT_LT(limit, static_cast<std::size_t>(detail::blocking_thread_count));
    for (std::size_t i = 0; i <= limit; ++i) {
        detail::queue_blocking({Kind::waited_for, 100 + i}, gates.job("batch " + std::to_string(i), i));
    }
    detail::queue_blocking({}, gates.job("single"));
    ASSERT_TRUE(gates.wait_started(limit + 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::size_t waiting = limit + 1;
    {
        std::lock_guard lock(gates.mutex);
        EXPECT_EQ(gates.started.size(), limit + 1);
        EXPECT_NE(std::find(gates.started.begin(), gates.started.end(), "single"), gates.started.end());
        for (std::size_t i = 0; i <= limit; ++i) {
            if (std::find(gates.started.begin(), gates.started.end(), "batch " + std::to_string(i)) ==
                gates.started.end()) {
                waiting = i;
            }
        }
    }
    ASSERT_LE(waiting, limit);
    gates.release(waiting == 0 ? 1 : 0);  // a batch that runs ends
    ASSERT_TRUE(gates.wait_started(limit + 2));
    std::lock_guard lock(gates.mutex);
    EXPECT_EQ(gates.started.back(), "batch " + std::to_string(waiting));
}

}  // namespace
}  // namespace zav::db
