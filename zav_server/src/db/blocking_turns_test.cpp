// The order in which the database's threads take queued calls: each kind in its turn, single
// operations and reads ahead by owner in turn, cursor batches within their share and limit of
// threads, background operations behind the rest.

#include "db/driver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zav::db {
namespace {

// Jobs that wait for their gate, and the order in which they started.
struct Gates {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> started;
    std::vector<std::optional<std::size_t>> started_gates;  // of each started job, its gate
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
            started_gates.push_back(gate);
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
    // With the first `busy` jobs holding every thread and the jobs queued after them each held
    // by a gate too, frees one thread at a time, the job that started first first, each start
    // waited for before the next: the `count` jobs that started after the busy ones, in order.
    std::vector<std::string> started_one_at_a_time(std::size_t busy, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            std::optional<std::size_t> gate;
            {
                std::lock_guard lock(mutex);
                gate = started_gates.at(i);
            }
            if (gate) release(*gate);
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

// Single operations take their turns by owner (the request's: an account, or an address): a
// thread freed goes to the owner with the fewest single operations running; of owners running as
// few, to the one that has waited longest (from its oldest waiting operation, or from its last
// taking when that came later); of one owner, the operation asked first first. Operations of no
// owner ("") are one owner's. Every thread is busy, some of them (`running`) with operations of
// the row's owners, the others with an owner of no row's; the row's operations are queued in
// the order given ("owner:n"), each holding its thread once started, and the other busy threads
// come free one at a time. The rows marked "not a round" fail where the owners go round, an owner
// joining at the round's end: there an owner running operations goes before a newcomer that asked
// after it.
TEST(BlockingTurns, SingleOperationsTakeTheirTurnsByOwner) {
    struct Case {
        const char* name;
        std::vector<std::string> running;  // owners each running one operation at the start
        std::vector<std::string> queued;
        std::vector<std::string> started;
    };
    std::vector<Case> cases = {
        {"a tie: the owner that asked first first", {}, {"a:1", "b:1"}, {"a:1", "b:1"}},
        {"a tie the other way, the owners' names the other way too", {}, {"b:1", "a:1"}, {"b:1", "a:1"}},
        {"a tie of owners running one each, in both orders", {"a", "b"}, {"b:1", "a:1"}, {"b:1", "a:1"}},
        {"not a round: an owner running operations goes behind a newcomer",
         {"a", "a"},
         {"a:1", "a:2", "b:1"},
         {"b:1", "a:1", "a:2"}},
        {"not a round: the fewest running first, whoever asked first",
         {"a", "a", "b"},
         {"a:1", "b:1", "c:1"},
         {"c:1", "b:1", "a:1"}},
        {"an owner that queues many waits behind one of each other owner",
         {},
         {"a:1", "a:2", "a:3", "b:1", "c:1"},
         {"a:1", "b:1", "c:1", "a:2", "a:3"}},
        {"an owner taken rejoins behind those already waiting that run as few",
         {"b"},
         {"a:1", "a:2", "b:1"},
         {"a:1", "b:1", "a:2"}},
        {"operations of no owner are one owner's", {}, {":1", ":2", "a:1", ":3"}, {":1", "a:1", ":2", ":3"}},
    };
    // More owners than threads: a flood of one owner, then one operation of each of them. The
    // flood's first, once it ends, leaves the flood running none but taken after every other
    // owner asked: the others still go first.
    const auto threads = static_cast<std::size_t>(detail::blocking_thread_count);
    Case many{"more owners than threads", {}, {"flood:1", "flood:2", "flood:3"}, {"flood:1"}};
    for (std::size_t i = 0; i < threads + 4; ++i) {
        many.queued.push_back("o" + std::to_string(i) + ":1");
        many.started.push_back(many.queued.back());
    }
    many.started.insert(many.started.end(), {"flood:2", "flood:3"});
    cases.push_back(many);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Gates gates;
        // The others' busy threads start first, so that they are the first freed.
        const std::size_t others = threads - c.running.size();
        std::size_t gate = 0;
        for (; gate < others; ++gate)
            detail::queue_blocking({detail::Turn::Kind::single, 0, "busy"}, gates.job("busy", gate));
        ASSERT_TRUE(gates.wait_started(others));
        for (const auto& owner : c.running) {
            detail::queue_blocking({detail::Turn::Kind::single, 0, owner}, gates.job(owner + ":running", gate++));
        }
        ASSERT_TRUE(gates.wait_started(threads));
        for (const auto& name : c.queued) {
            const auto owner = name.substr(0, name.find(':'));
            detail::queue_blocking({detail::Turn::Kind::single, 0, owner}, gates.job(name, gate++));
        }
        EXPECT_EQ(gates.started_one_at_a_time(threads, c.queued.size()), c.started);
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
