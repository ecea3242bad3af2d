// The batch-by-batch cursor against the test database: it stops where its reader says and
// goes on from there, ends once, hands failures on, never lets its reads take the clients that
// the other calls need, whose slots go in turn by owner, and holds nothing between two reads;
// and the order in which the database's threads take queued calls.

#include "db/cursor.hpp"

#include "db/driver.hpp"
#include "db/test_database.hpp"
#include "db/test_wire_proxy.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <bson/bson.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zav::db {
namespace {

using testing::TestDatabase;

std::int64_t number(const zav::bson::Document& d) { return testing::number_field(d); }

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
std::string pool_of_two() {
    const auto base = testing::test_server_uri();
    const auto joint = base.find('?') != std::string::npos ? "&" : base.ends_with('/') ? "?" : "/?";
    return base + joint + "maxPoolSize=2";
}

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

// A gate that reads on the database's threads wait at, holding their slot and their client,
// until the test opens it.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<int> inside{0};
    bool open = false;

    // A reader's `each` that takes one document and waits at the gate.
    std::function<bool(const zav::bson::Document&)> one_then_wait() {
        return [this](const zav::bson::Document&) {
            std::unique_lock lock(mutex);
            ++inside;
            changed.notify_all();
            changed.wait(lock, [this] { return open; });
            return false;
        };
    }
    bool wait_inside(int count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return inside >= count; });
    }
    void let_through() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

// Waits on `io`'s timers until `done` holds, or 30 s.
boost::asio::awaitable<bool> until(std::function<bool()> done) {
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
    for (int i = 0; i < 3000 && !done(); ++i) {
        pause.expires_after(std::chrono::milliseconds(10));
        co_await pause.async_wait(boost::asio::use_awaitable);
    }
    co_return done();
}

// Waits on this thread until `done` holds, or 30 s; whether it holds.
bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
}

const auto rethrow = [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
};

// With a pool of two clients one cursor's read holds a client at once: while a read holds it
// (its reader's `each` waits), a second cursor's read waits, without a thread, and a plain
// find is served by the other client; the second goes on once the first read has ended.
TEST(DocumentCursor, ReadsHoldingAClientAtOnceStayWithinTheSlots) {
    TestDatabase t("cursor_slots", pool_of_two());
    seed(t, 30);
    Gate gate;
    DocumentCursor first(t.db(), "numbers", Doc{}, by_number());
    DocumentCursor second(t.db(), "numbers", Doc{}, by_number());
    boost::asio::io_context io;
    bool first_read = false, second_read = false, find_done = false, second_read_while_first_held = true;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            auto read = first.next(gate.one_then_wait());
            first_read = co_await std::move(read);
        },
        rethrow);
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            auto inside = until([&] { return gate.inside == 1; });
            if (!co_await std::move(inside)) co_return;
            boost::asio::co_spawn(
                io,
                [&]() -> boost::asio::awaitable<void> {
                    auto task = second.next([](const zav::bson::Document&) { return false; });
                    second_read = co_await std::move(task);
                },
                rethrow);
            auto find = t.db().collection("numbers").find({});
            find_done = (co_await std::move(find)).size() == 30;
            second_read_while_first_held = second_read;
            gate.let_through();
        },
        rethrow);
    io.run_for(std::chrono::seconds(30));
    gate.let_through();
    EXPECT_TRUE(first_read);
    EXPECT_TRUE(find_done);
    EXPECT_FALSE(second_read_while_first_held) << "the second cursor took the pool's last client";
    EXPECT_TRUE(second_read) << "the first read's slot was never given back";
}

// Between two reads a cursor holds no slot, no client and no cursor of the server: eight
// owners' cursors, each stopped after one document of a page of four and never read again,
// leave the one slot of a pool of two to a ninth that reads its whole find, and the server
// holds none of their cursors open (through a proxy that follows the server's cursors). Read
// on later, each hands over the rest, each document once.
TEST(DocumentCursor, AReaderThatDoesNotReadHoldsNoSlotNoClientAndNoServerCursor) {
    testing::WireProxy proxy(testing::test_server_uri());
    const auto joint = proxy.uri().find('?') != std::string::npos ? "&" : proxy.uri().ends_with('/') ? "?" : "/?";
    TestDatabase t("cursor_idle", proxy.uri() + joint + "maxPoolSize=2");
    seed(t, 30);
    FindOptions pages = by_number();
    pages.batch_size = 4;
    std::vector<std::unique_ptr<DocumentCursor>> idle;
    std::vector<std::vector<std::int64_t>> got(8);
    for (std::size_t i = 0; i < got.size(); ++i) {
        idle.push_back(std::make_unique<DocumentCursor>(t.db(), "numbers", Doc{}, pages));
        idle.back()->take_turns_as("idle " + std::to_string(i));
        ASSERT_TRUE(t.run(idle.back()->next([&got, i](const zav::bson::Document& d) {
            got[i].push_back(number(d));
            return false;
        })));
    }
    EXPECT_EQ(proxy.open_cursors(), 0);
    DocumentCursor whole(t.db(), "numbers", Doc{}, pages);
    whole.take_turns_as("whole");
    std::int64_t read = 0;
    EXPECT_FALSE(t.run(whole.next([&read](const zav::bson::Document&) {
        ++read;
        return true;
    })));
    EXPECT_EQ(read, 30);
    std::vector<std::int64_t> want(30);
    for (int n = 0; n < 30; ++n) want[static_cast<std::size_t>(n)] = n;
    for (std::size_t i = 0; i < got.size(); ++i) {
        for (int calls = 0; t.run(idle[i]->next([&got, i](const zav::bson::Document& d) {
                 got[i].push_back(number(d));
                 return got[i].size() % 3 != 0;
             }));
             ++calls) {
            ASSERT_LT(calls, 20);
        }
        EXPECT_EQ(got[i], want) << "cursor " << i;
    }
    EXPECT_EQ(proxy.open_cursors(), 0);
}

// The slots go in turn by owner: of two slots, one held by owner a's read and one by x's, a
// slot freed goes to b, holding none, before a's further cursor, which asked first.
TEST(DocumentCursor, AFreedSlotGoesToTheOwnerHoldingNoneBeforeTheHoldersFurtherCursor) {
    TestDatabase t("cursor_slot_turns");
    seed(t, 30);
    CursorSettings two;
    two.slots = 2;
    const auto db = t.run(Database::connect(t.config(), two));
    const auto of = [&](const std::string& owner) {
        auto cursor = std::make_unique<DocumentCursor>(db, "numbers", Doc{}, by_number());
        cursor->take_turns_as(owner);
        return cursor;
    };
    auto holder = of("a"), other_holder = of("x"), further = of("a"), other = of("b");
    Gate held, other_held;
    boost::asio::io_context io;
    std::string order;
    const auto read = [&](DocumentCursor& cursor, std::function<bool(const zav::bson::Document&)> each,
                          std::string name) {
        boost::asio::co_spawn(
            io,
            [&cursor, &order, each = std::move(each), name]() -> boost::asio::awaitable<void> {
                auto task = cursor.next(each);
                co_await std::move(task);
                order += name;
            },
            rethrow);
    };
    const auto one = [](const zav::bson::Document&) { return false; };
    read(*holder, held.one_then_wait(), "");
    read(*other_holder, other_held.one_then_wait(), "");
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            auto both = until([&] { return held.inside == 1 && other_held.inside == 1; });
            if (!co_await std::move(both)) co_return;
            read(*further, one, "a");
            read(*other, one, "b");
            // Both wait before x's slot is freed.
            const auto& slots = db.state()->cursor_slots;
            auto waiting = until([&] { return slots->waiting("a") && slots->waiting("b"); });
            if (!co_await std::move(waiting)) co_return;
            other_held.let_through();  // x's slot freed: b's turn
            auto first = until([&] { return !order.empty(); });
            co_await std::move(first);
            held.let_through();
        },
        rethrow);
    io.run_for(std::chrono::seconds(30));
    held.let_through();
    other_held.let_through();
    EXPECT_EQ(order, "ba");
}

// Reads ahead of their clients (answers' spools) hold at most three quarters of the slots: four
// owners' spools at a gate leave one of four slots free, the fourth spool waiting for a place
// among the reads ahead, and a client's own read takes that slot while they hold theirs. The
// test's own steps run on a thread of their own: a read at the gate holds its caller's link,
// which the context's thread would wait for at the operation deadline.
TEST(DocumentCursor, ReadsAheadOfTheirClientsLeaveAQuarterOfTheSlotsToTheReadsClientsWaitFor) {
    TestDatabase t("cursor_read_ahead_share");
    seed(t, 30);
    CursorSettings four;
    four.slots = 4;
    const auto db = t.run(Database::connect(t.config(), four));
    auto& slots = *db.state()->cursor_slots;
    std::vector<std::unique_ptr<DocumentCursor>> cursors;
    for (const char* owner : {"s1", "s2", "s3", "s4", "client"}) {
        cursors.push_back(std::make_unique<DocumentCursor>(db, "numbers", Doc{}, by_number()));
        cursors.back()->take_turns_as(owner);
    }
    Gate spools;
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::atomic<int> ended{0};
    const auto read = [&](DocumentCursor& cursor, std::function<bool(const zav::bson::Document&)> each,
                          DocumentCursor::For whom) {
        boost::asio::co_spawn(
            io,
            [&cursor, &ended, each = std::move(each), whom]() -> boost::asio::awaitable<void> {
                auto task = cursor.next(each, whom);
                co_await std::move(task);
                ++ended;
            },
            rethrow);
    };
    for (std::size_t i = 0; i < 4; ++i) read(*cursors[i], spools.one_then_wait(), DocumentCursor::For::read_ahead);
    bool three_held = false, client_held_a_slot = false;
    std::size_t spools_holding = 0;
    std::thread steps([&] {
        three_held = eventually([&] { return slots.read_ahead.free() == 0 && slots.free() == 1; });
        if (three_held) {
            boost::asio::post(io, [&] {
                read(
                    *cursors[4], [](const zav::bson::Document&) { return false; }, DocumentCursor::For::waiting_client);
            });
            client_held_a_slot = eventually([&] { return slots.held("client") == 1 || ended > 0; });
            for (const char* owner : {"s1", "s2", "s3", "s4"}) spools_holding += slots.held(owner);
        }
        spools.let_through();
        eventually([&] { return ended == (three_held ? 5 : 4); });
        work.reset();
    });
    io.run_for(std::chrono::seconds(90));
    steps.join();
    EXPECT_TRUE(three_held) << "the spools did not hold three of the four slots, leaving one free";
    EXPECT_TRUE(client_held_a_slot) << "the client's read found no slot while the spools held theirs";
    EXPECT_EQ(spools_holding, 3u);
    EXPECT_EQ(ended, 5);
}

// The wait for a slot is part of the operation: a cursor that finds the one slot held by a
// read that does not end gives up with the deadline error at the operation deadline, as a call
// waiting for a database thread does, rather than waiting for as long as it is held.
TEST(DocumentCursor, TheWaitForASlotEndsAtTheOperationDeadline) {
    TestDatabase t("cursor_slot_wait", pool_of_two());
    seed(t, 30);
    Gate gate;
    DocumentCursor holder(t.db(), "numbers", Doc{}, by_number());
    std::thread holding([&] {
        try {
            testing::run(holder.next(gate.one_then_wait()));
        } catch (const DbError&) {
            // its own deadline, once the gate opens
        }
    });
    ASSERT_TRUE(gate.wait_inside(1));
    DocumentCursor waiter(t.db(), "numbers", Doc{}, by_number());
    const auto asked = std::chrono::steady_clock::now();
    try {
        t.run(waiter.next([](const zav::bson::Document&) { return false; }));
        ADD_FAILURE() << "the waiting cursor read while the slot was held";
    } catch (const DbError& e) {
        EXPECT_TRUE(e.is_deadline()) << e.what();
    }
    const auto waited = std::chrono::steady_clock::now() - asked;
    gate.let_through();
    holding.join();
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
