// The batch-by-batch cursor against the test database: it stops where its reader says and
// goes on from there, ends once, hands failures on, never lets its reads take the clients that
// the other calls need, whose slots go in turn by owner, and holds nothing between two reads.

#include "db/cursor.hpp"

#include "db/driver.hpp"
#include "db/test_database.hpp"
#include "db/test_wire_proxy.hpp"
#include "testing/eventually.hpp"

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

// The test's database seeded with 30 numbers, connected again with `slots` cursor slots.
Database seeded_with_slots(TestDatabase& t, std::size_t slots) {
    seed(t, 30);
    CursorSettings settings;
    settings.slots = slots;
    return t.run(Database::connect(t.config(), settings));
}

// A cursor over the numbers whose reads take their turns as `owner`.
std::unique_ptr<DocumentCursor> numbers_of(const Database& db, const std::string& owner) {
    auto cursor = std::make_unique<DocumentCursor>(db, "numbers", Doc{}, by_number());
    cursor->take_turns_as(owner);
    return cursor;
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

// `light` documents of a few bytes, then `heavy` of `heavy_bytes`, numbered in that order.
void insert_light_then_heavy(TestDatabase& t, int light, int heavy, std::size_t heavy_bytes) {
    std::vector<zav::bson::Document> documents;
    for (int i = 0; i < light + heavy; ++i) {
        const auto pad = std::string(i < light ? 16 : heavy_bytes, 'x');
        documents.push_back(to_bson(Doc{{"n", std::int64_t{i}}, {"pad", pad}}));
    }
    t.run(t.db().collection("numbers").insert_many(std::move(documents)));
}

// A read holds a page's bytes and one document at most, whatever its documents weigh: read one
// document a call, each cursor holds between two calls no more than that, and hands over every
// document once, in order, and no more than its limit. Heavy documents from the first, after
// light ones (whose weight sets a page of 500), and one document heavier than a page among light
// ones.
TEST(DocumentCursor, APageHoldsItsBytesAndOneDocumentWhateverTheDocumentsWeigh) {
    struct Run {
        int light, heavy;
        std::size_t heavy_bytes;
        std::int64_t limit;  // 0: none
    };
    const Run cases[] = {
        {0, 40, 100 * 1024, 0},
        {600, 40, 100 * 1024, 0},
        {600, 40, 100 * 1024, 620},
        {300, 1, 1024 * 1024, 0},
    };
    for (const auto& c : cases) {
        TestDatabase t("cursor_page_bytes");
        insert_light_then_heavy(t, c.light, c.heavy, c.heavy_bytes);
        auto options = by_number();
        if (c.limit) options.limit = c.limit;
        DocumentCursor cursor(t.db(), "numbers", {}, options);
        std::vector<std::int64_t> got;
        std::size_t most_held = 0;
        for (bool more = true; more;) {
            more = t.run(cursor.next([&got](const zav::bson::Document& d) {
                got.push_back(number(d));
                return false;
            }));
            most_held = std::max(most_held, cursor.held_bytes());
            ASSERT_LE(got.size(), 2000u);
        }
        const auto all = c.limit ? c.limit : c.light + c.heavy;
        std::vector<std::int64_t> want(static_cast<std::size_t>(all));
        for (std::int64_t n = 0; n < all; ++n) want[static_cast<std::size_t>(n)] = n;
        EXPECT_EQ(got, want) << c.light << " light, " << c.heavy << " heavy";
        EXPECT_LE(most_held, detail::page_bytes + c.heavy_bytes + 64) << c.light << " light, " << c.heavy << " heavy";
    }
}

// What the database sends a page is bounded before the documents' weight is known: a first page
// of one document, then at most four times the page before. Heavy documents from the first, and
// after two light ones (facilities created empty before those linking thousands of devices),
// came all twelve in one reply (a first page asked for 101); now four to a reply at most.
TEST(DocumentCursor, APagesReplyHoldsFewDocumentsBeforeTheirWeightIsKnown) {
    constexpr std::size_t heavy_bytes = 100 * 1024;
    for (const int light : {0, 2}) {
        testing::WireProxy proxy(testing::test_server_uri());
        TestDatabase t("cursor_reply_bytes", proxy.uri());
        insert_light_then_heavy(t, light, 12, heavy_bytes);
        DocumentCursor cursor(t.db(), "numbers", {}, by_number());
        std::int64_t read = 0;
        EXPECT_FALSE(t.run(cursor.next([&read](const zav::bson::Document&) {
            ++read;
            return true;
        })));
        EXPECT_EQ(read, light + 12);
        EXPECT_LE(proxy.largest_reply(), 4 * heavy_bytes + 4096) << light << " light documents first";
    }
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

using shell::eventually;

// Runs `io` on `threads` threads until it runs out of work, or `most`. A read held at a test's
// gate holds its caller's link, which a thread of the context may wait for as it begins to wait
// for that read: the other threads go on.
void run_on_threads(boost::asio::io_context& io, int threads, std::chrono::seconds most) {
    std::vector<std::thread> runners;
    for (int i = 0; i < threads; ++i) runners.emplace_back([&] { io.run_for(most); });
    for (auto& runner : runners) runner.join();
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
// slot freed goes to b, holding none, before a's further cursor, which asked first. The test's
// steps run on a thread of their own, and the context on three (run_on_threads).
TEST(DocumentCursor, AFreedSlotGoesToTheOwnerHoldingNoneBeforeTheHoldersFurtherCursor) {
    TestDatabase t("cursor_slot_turns");
    const auto db = seeded_with_slots(t, 2);
    auto holder = numbers_of(db, "a"), other_holder = numbers_of(db, "x"), further = numbers_of(db, "a"),
         other = numbers_of(db, "b");
    Gate held, other_held;
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::mutex order_mutex;
    std::string order;  // the further reads' owners, as each reads its first document (holding its slot)
    int ended = 0;
    std::string failures;
    const auto ended_reads = [&] {
        std::lock_guard lock(order_mutex);
        return ended;
    };
    const auto read = [&](DocumentCursor& cursor, std::function<bool(const zav::bson::Document&)> each) {
        boost::asio::co_spawn(
            io,
            [&, each = std::move(each)]() -> boost::asio::awaitable<void> {
                auto task = cursor.next(each);
                co_await std::move(task);
                std::lock_guard lock(order_mutex);
                ++ended;
            },
            [&](std::exception_ptr e) {
                if (!e) return;
                std::lock_guard lock(order_mutex);
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& failed) {
                    failures += failed.what();
                }
                ++ended;
            });
    };
    // One document, its owner noted: the order in which the further reads held a slot.
    const auto one_of = [&](std::string owner) {
        return [&, owner](const zav::bson::Document&) {
            std::lock_guard lock(order_mutex);
            order += owner;
            return false;
        };
    };
    read(*holder, held.one_then_wait());
    read(*other_holder, other_held.one_then_wait());
    std::thread steps([&] {
        const auto& slots = db.state()->cursor_slots;
        if (held.wait_inside(1) && other_held.wait_inside(1)) {
            boost::asio::post(io, [&] {
                read(*further, one_of("a"));
                read(*other, one_of("b"));
            });
            // Both wait before x's slot is freed; then b's turn comes before a's.
            if (eventually([&] { return slots->waiting("a") && slots->waiting("b"); })) {
                other_held.let_through();
                eventually([&] { return ended_reads() >= 2; });
            }
        }
        held.let_through();
        other_held.let_through();
        eventually([&] { return ended_reads() >= 4; });
        work.reset();
    });
    run_on_threads(io, 3, std::chrono::seconds(120));
    steps.join();
    EXPECT_EQ(order, "ba");
    EXPECT_EQ(failures, "");
}

// Reads ahead of their clients (answers' spools) hold at most three quarters of the slots: four
// owners' spools at a gate leave one of four slots free, the fourth spool waiting for a place
// among the reads ahead, and a client's own read takes that slot while they hold theirs. The
// test's own steps run on a thread of their own, and the context on five (run_on_threads).
TEST(DocumentCursor, ReadsAheadOfTheirClientsLeaveAQuarterOfTheSlotsToTheReadsClientsWaitFor) {
    TestDatabase t("cursor_read_ahead_share");
    const auto db = seeded_with_slots(t, 4);
    auto& slots = *db.state()->cursor_slots;
    std::vector<std::unique_ptr<DocumentCursor>> cursors;
    for (const char* owner : {"s1", "s2", "s3", "s4", "client"}) cursors.push_back(numbers_of(db, owner));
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
    run_on_threads(io, 5, std::chrono::seconds(90));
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

}  // namespace
}  // namespace zav::db
